// The TPM's register block as the host side knows it. The simulator's
// register models, the tests' scripted registers and checks, the tool's
// trace and the cost report take offsets, access widths and names from here
// and nowhere else.
//
// It is written from the TCG PC Client platform TPM profile on its own, not
// from the module's platform/tpm_registers.h: the models are an independent
// check on the driver only while a wrong offset in the driver cannot move
// the models with it. tests/sim/models/register_map_test.cpp holds the two maps
// against each other.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Five locality pages of 4 KiB from 0xFED40000.
inline constexpr uint32_t kTpmBaseAddress = 0xFED40000;
inline constexpr uint32_t kTpmLocalityStride = 0x1000;
inline constexpr uint32_t kTpmLocalities = 5;
inline constexpr uint32_t kTpmRegionSize = kTpmLocalityStride * kTpmLocalities;

// One register of a locality page: offset, width of one access in bytes,
// name. Where a location is accessed at two widths, each has an entry.
struct TpmRegisterField {
  uint32_t offset;
  uint32_t width;
  const char* name;
};

// FIFO layout (TIS and PTP FIFO).
namespace fifo {
inline constexpr TpmRegisterField kAccess{0x00, 1, "TPM_ACCESS"};
inline constexpr TpmRegisterField kIntEnable{0x08, 4, "TPM_INT_ENABLE"};
inline constexpr TpmRegisterField kIntVector{0x0C, 1, "TPM_INT_VECTOR"};
inline constexpr TpmRegisterField kIntStatus{0x10, 4, "TPM_INT_STATUS"};
inline constexpr TpmRegisterField kIntfCapability{0x14, 4, "TPM_INTF_CAPABILITY"};
inline constexpr TpmRegisterField kSts{0x18, 1, "TPM_STS"};      // status byte
inline constexpr TpmRegisterField kStsWord{0x18, 4, "TPM_STS"};  // whole register: cancel, family
inline constexpr TpmRegisterField kBurstCountLow{0x19, 1, "TPM_STS+1"};
inline constexpr TpmRegisterField kBurstCountHigh{0x1A, 1, "TPM_STS+2"};
inline constexpr TpmRegisterField kStsByte3{0x1B, 1, "TPM_STS+3"};
inline constexpr TpmRegisterField kDataFifo{0x24, 1, "TPM_DATA_FIFO"};  // also at 0x25..0x27
inline constexpr uint32_t kDataFifoSize = 4;
inline constexpr TpmRegisterField kInterfaceId{0x30, 4, "TPM_INTERFACE_ID"};
inline constexpr TpmRegisterField kInterfaceIdHigh{0x34, 4, "TPM_INTERFACE_ID+4"};
inline constexpr TpmRegisterField kXDataFifo{0x80, 1, "TPM_XDATA_FIFO"};
inline constexpr uint32_t kXDataFifoSize = 0x780;
inline constexpr TpmRegisterField kDidVid{0xF00, 4, "TPM_DID_VID"};
inline constexpr TpmRegisterField kRid{0xF04, 1, "TPM_RID"};
}  // namespace fifo

// CRB layout (PTP CRB and the CRB-only TPM).
namespace crb {
inline constexpr TpmRegisterField kLocState{0x00, 4, "TPM_LOC_STATE"};
inline constexpr TpmRegisterField kLocStateLowByte{0x00, 1, "TPM_LOC_STATE"};  // read as TPM_ACCESS
inline constexpr TpmRegisterField kLocCtrl{0x08, 4, "TPM_LOC_CTRL"};
inline constexpr TpmRegisterField kLocSts{0x0C, 4, "TPM_LOC_STS"};
inline constexpr TpmRegisterField kIntfCapability{0x14, 4, "TPM_INTF_CAPABILITY"};  // reserved in CRB
inline constexpr TpmRegisterField kInterfaceId{0x30, 4, "TPM_INTERFACE_ID"};
inline constexpr TpmRegisterField kInterfaceIdLowByte{0x30, 1, "TPM_INTERFACE_ID"};
inline constexpr TpmRegisterField kInterfaceIdHigh{0x34, 4, "TPM_INTERFACE_ID+4"};
inline constexpr TpmRegisterField kCtrlExt{0x38, 4, "TPM_CRB_CTRL_EXT"};
inline constexpr TpmRegisterField kCtrlReq{0x40, 4, "TPM_CRB_CTRL_REQ"};
inline constexpr TpmRegisterField kCtrlSts{0x44, 4, "TPM_CRB_CTRL_STS"};
inline constexpr TpmRegisterField kCtrlCancel{0x48, 4, "TPM_CRB_CTRL_CANCEL"};
inline constexpr TpmRegisterField kCtrlStart{0x4C, 4, "TPM_CRB_CTRL_START"};
inline constexpr TpmRegisterField kIntEnable{0x50, 4, "TPM_CRB_INT_ENABLE"};
inline constexpr TpmRegisterField kIntSts{0x54, 4, "TPM_CRB_INT_STS"};
inline constexpr TpmRegisterField kCtrlCmdSize{0x58, 4, "TPM_CRB_CTRL_CMD_SIZE"};
inline constexpr TpmRegisterField kCtrlCmdLaddr{0x5C, 4, "TPM_CRB_CTRL_CMD_LADDR"};
inline constexpr TpmRegisterField kCtrlCmdHaddr{0x60, 4, "TPM_CRB_CTRL_CMD_HADDR"};
inline constexpr TpmRegisterField kCtrlRspSize{0x64, 4, "TPM_CRB_CTRL_RSP_SIZE"};
inline constexpr TpmRegisterField kCtrlRspAddr{0x68, 4, "TPM_CRB_CTRL_RSP_ADDR"};
inline constexpr TpmRegisterField kCtrlRspAddrHigh{0x6C, 4, "TPM_CRB_CTRL_RSP_ADDR+4"};
inline constexpr TpmRegisterField kDataBuffer{0x80, 1, "TPM_CRB_DATA_BUFFER"};      // byte access
inline constexpr TpmRegisterField kDataBufferWord{0x80, 4, "TPM_CRB_DATA_BUFFER"};  // word access
inline constexpr uint32_t kDataBufferSize = 3968;                                   // to the end of the page
}  // namespace crb

// Which layout a trace is read in: the interface the hardware has, or
// Unknown when nothing answers (the probe's offsets are named for both).
enum class TpmLayout { Fifo, Crb, Unknown };

// The name of the register at Offset of a locality page ("TPM_STS+1",
// "TPM_CRB_DATA_BUFFER+0x0C", ...), or "" when the layout names none there.
std::string TpmRegisterName(TpmLayout layout, uint32_t offset);

// Whether Offset of a locality page lies in one of the layout's data
// registers, the ones a command and its response move through:
// TPM_DATA_FIFO (all four bytes) and TPM_XDATA_FIFO in the FIFO layout,
// TPM_CRB_DATA_BUFFER in the CRB layout; none while the layout is Unknown.
bool IsDataRegister(TpmLayout layout, uint32_t offset);

}  // namespace sim
