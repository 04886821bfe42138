// The host side's register map (sim/tpm_register_map.h), which the models,
// tests and tools use, against the module's own (platform/tpm_registers.h):
// written apart, they must agree on every register the module touches, in
// offset and in access width.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/tpm_registers.h"
#include "sim/tpm_register_map.h"

namespace {

// One register as both maps describe it. The module's side is flattened to plain numbers because
// its registers differ in type with their width, and a test parameter needs a single type.
struct Pair {
  const char* module_name;
  uint32_t module_offset;
  uint32_t module_width;
  sim::TpmRegisterField host;
};

// Deduces Width from the register's own type, so the width compared is the one the module's
// declaration carries, in bytes, and not a number repeated by hand in the list below.
template <typename Width>
Pair Entry(const char* name, TpmRegister<Width> reg, sim::TpmRegisterField host) {
  return {name, reg.Offset, sizeof(Width), host};
}
// Expands to two arguments, the register's spelling and the register itself, which fill the first
// two parameters of Entry. It has to be a macro, since a function cannot see how its argument was
// written.
#define MODULE_REGISTER(reg) #reg, reg

// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Pair& p) { return out << p.module_name; }

class RegisterMaps : public testing::TestWithParam<Pair> {};

TEST_P(RegisterMaps, AgreeOnOffsetAndWidth) {
  const Pair& p = GetParam();
  // Both names are printed because the maps name registers independently, and one module register
  // may be paired with more than one host field.
  EXPECT_EQ(p.module_offset, p.host.offset) << p.module_name << " / " << p.host.name;
  EXPECT_EQ(p.module_width, p.host.width) << p.module_name << " / " << p.host.name;
}

// The list is kept by hand: a register added to the module is compared only once it has an Entry
// here. TPM_INTERFACE_ID appears twice because the host map declares it under both fifo and crb,
// and each declaration must match. Registers with a second view, such as TPM_STS and TPM_STS_32,
// get an entry for each, as every entry checks one width.
INSTANTIATE_TEST_SUITE_P(EveryModuleRegister, RegisterMaps,
                         testing::Values(Entry(MODULE_REGISTER(TPM_ACCESS), sim::fifo::kAccess),
                                         Entry(MODULE_REGISTER(TPM_LOC_STATE), sim::crb::kLocState),
                                         Entry(MODULE_REGISTER(TPM_LOC_CTRL), sim::crb::kLocCtrl),
                                         Entry(MODULE_REGISTER(TPM_LOC_STS), sim::crb::kLocSts),
                                         Entry(MODULE_REGISTER(TPM_INTF_CAPABILITY), sim::fifo::kIntfCapability),
                                         Entry(MODULE_REGISTER(TPM_STS), sim::fifo::kSts),
                                         Entry(MODULE_REGISTER(TPM_STS_32), sim::fifo::kStsWord),
                                         Entry(MODULE_REGISTER(TPM_BURST_COUNT_LOW), sim::fifo::kBurstCountLow),
                                         Entry(MODULE_REGISTER(TPM_BURST_COUNT_HIGH), sim::fifo::kBurstCountHigh),
                                         Entry(MODULE_REGISTER(TPM_DATA_FIFO), sim::fifo::kDataFifo),
                                         Entry(MODULE_REGISTER(TPM_INTERFACE_ID), sim::fifo::kInterfaceId),
                                         Entry(MODULE_REGISTER(TPM_INTERFACE_ID), sim::crb::kInterfaceId),
                                         Entry(MODULE_REGISTER(TPM_INTERFACE_ID_LOW_BYTE),
                                               sim::crb::kInterfaceIdLowByte),
                                         Entry(MODULE_REGISTER(TPM_CRB_CTRL_REQ), sim::crb::kCtrlReq),
                                         Entry(MODULE_REGISTER(TPM_CRB_CTRL_STS), sim::crb::kCtrlSts),
                                         Entry(MODULE_REGISTER(TPM_CRB_CTRL_CANCEL), sim::crb::kCtrlCancel),
                                         Entry(MODULE_REGISTER(TPM_CRB_CTRL_START), sim::crb::kCtrlStart),
                                         Entry(MODULE_REGISTER(TPM_CRB_CTRL_CMD_SIZE), sim::crb::kCtrlCmdSize),
                                         Entry(MODULE_REGISTER(TPM_CRB_CTRL_CMD_LADDR), sim::crb::kCtrlCmdLaddr),
                                         Entry(MODULE_REGISTER(TPM_CRB_CTRL_CMD_HADDR), sim::crb::kCtrlCmdHaddr),
                                         Entry(MODULE_REGISTER(TPM_CRB_CTRL_RSP_SIZE), sim::crb::kCtrlRspSize),
                                         Entry(MODULE_REGISTER(TPM_CRB_CTRL_RSP_ADDR), sim::crb::kCtrlRspAddr),
                                         Entry(MODULE_REGISTER(TPM_CRB_CTRL_RSP_ADDR_HIGH), sim::crb::kCtrlRspAddrHigh),
                                         Entry(MODULE_REGISTER(TPM_CRB_DATA_BUFFER_8), sim::crb::kDataBuffer),
                                         Entry(MODULE_REGISTER(TPM_CRB_DATA_BUFFER_32), sim::crb::kDataBufferWord)));

TEST(RegisterMaps, AgreeOnTheBlockAndTheDataBuffer) {
  EXPECT_EQ(TPM_BASE_ADDRESS, sim::kTpmBaseAddress);
  EXPECT_EQ(TPM_CRB_DATA_BUFFER_SIZE, sim::crb::kDataBufferSize);
  // The module holds the buffer's absolute address and the host only its offset in the page, so
  // the base is added before comparing.
  EXPECT_EQ(TPM_CRB_DATA_BUFFER_ADDRESS, sim::kTpmBaseAddress + sim::crb::kDataBuffer.offset);
  // The data buffer runs to the end of locality 0's page.
  EXPECT_EQ(sim::crb::kDataBuffer.offset + sim::crb::kDataBufferSize, sim::kTpmLocalityStride);
}

// The tool's trace names a register by the layout it is read in; bytes
// inside a register or a buffer by their distance from its start.
TEST(RegisterMaps, NameEachAccessByItsLayout) {
  using sim::TpmLayout;
  using sim::TpmRegisterName;
  // The offset is taken from one layout's map and looked up in the other, here and in the next
  // check: both layouts use the same place for different registers, so the layout alone must
  // decide the name.
  EXPECT_EQ(TpmRegisterName(TpmLayout::Fifo, sim::crb::kLocCtrl.offset), "TPM_INT_ENABLE");
  EXPECT_EQ(TpmRegisterName(TpmLayout::Crb, sim::fifo::kIntEnable.offset), "TPM_LOC_CTRL");
  // The host map has a field of its own for this byte, yet the trace must name it by its distance
  // into the status register that contains it.
  EXPECT_EQ(TpmRegisterName(TpmLayout::Fifo, sim::fifo::kBurstCountHigh.offset), "TPM_STS+2");
  EXPECT_EQ(TpmRegisterName(TpmLayout::Fifo, sim::fifo::kDataFifo.offset + 2), "TPM_DATA_FIFO+2");
  // Even the last byte of this range gets the bare name, unlike TPM_DATA_FIFO above, which gets a
  // distance.
  EXPECT_EQ(TpmRegisterName(TpmLayout::Fifo, sim::fifo::kXDataFifo.offset + sim::fifo::kXDataFifoSize - 1),
            "TPM_XDATA_FIFO");
  EXPECT_EQ(TpmRegisterName(TpmLayout::Crb, sim::crb::kDataBuffer.offset), "TPM_CRB_DATA_BUFFER");
  EXPECT_EQ(TpmRegisterName(TpmLayout::Crb, sim::crb::kDataBuffer.offset + 0x0C), "TPM_CRB_DATA_BUFFER+0x0C");
  // The last byte of the page is also the last of the buffer: its distance 0xF7F is one less than
  // the buffer's size of 0xF80 (3968) bytes.
  EXPECT_EQ(TpmRegisterName(TpmLayout::Crb, sim::kTpmLocalityStride - 1), "TPM_CRB_DATA_BUFFER+0xF7F");
  EXPECT_EQ(TpmRegisterName(TpmLayout::Crb, sim::fifo::kSts.offset), "");
  // With the layout unknown, an offset that has a different name in each layout can be given both;
  // the interface ID below has the same name in both and is given once.
  EXPECT_EQ(TpmRegisterName(TpmLayout::Unknown, sim::fifo::kAccess.offset), "TPM_ACCESS/TPM_LOC_STATE");
  EXPECT_EQ(TpmRegisterName(TpmLayout::Unknown, sim::crb::kInterfaceId.offset), "TPM_INTERFACE_ID");
  EXPECT_EQ(TpmRegisterName(TpmLayout::Unknown, sim::crb::kLocCtrl.offset), "");
}

// The data registers, which the vanishing TPM counts bytes through and the
// trace's waits leave out, are the offsets the trace names as a data FIFO
// or the data buffer: every byte of the page, in each layout.
TEST(RegisterMaps, DataRegistersAreTheOnesNamedAsData) {
  using sim::TpmLayout;
  for (TpmLayout layout : {TpmLayout::Fifo, TpmLayout::Crb, TpmLayout::Unknown}) {
    for (uint32_t offset = 0; offset < sim::kTpmLocalityStride; ++offset) {
      const std::string name = sim::TpmRegisterName(layout, offset);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // and accepts names with a distance, such as TPM_DATA_FIFO+2. The XDATA name needs its own
      // test because TPM_DATA_FIFO is not a prefix of it.
      const bool named_as_data = name.rfind("TPM_DATA_FIFO", 0) == 0 || name.rfind("TPM_XDATA_FIFO", 0) == 0 ||
                                 name.rfind("TPM_CRB_DATA_BUFFER", 0) == 0;
      // Equality checks both directions: a data register without a data name fails, and so does a
      // data name on another register. ASSERT stops at the first mismatch instead of reporting
      // thousands of bytes.
      ASSERT_EQ(sim::IsDataRegister(layout, offset), named_as_data)
          << "offset 0x" << std::hex << offset << " (" << name << ") in layout " << static_cast<int>(layout);
    }
  }
}

}  // namespace
