/*
 * Turns an offset within a locality page into the register name a trace shows, and tells whether
 * the offset lies in a data register. Both lookups choose by layout first, because one offset can
 * mean different registers: 0x08 is TPM_INT_ENABLE in the FIFO layout and TPM_LOC_CTRL in the CRB
 * layout. Names are sought by exact offset before the buffer ranges are tried, and an offset that
 * matches neither gives an empty string.
 */
#include "sim/tpm_register_map.h"

#include <cstdio>
#include <initializer_list>

namespace sim {
namespace {

// The format must consume exactly one unsigned value. The longest suffix made here, "+0xF7F" for
// the last byte of the CRB buffer, fits the 16 bytes; snprintf would cut a longer one.
std::string WithSuffix(const char* name, const char* format, uint32_t value) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, format, value);
  return std::string(name) + suffix;
}

// Matches a field's first byte only and ignores its width, so FIFO offset 0x09, inside the
// four-byte TPM_INT_ENABLE, gives nullptr.
const char* Find(std::initializer_list<TpmRegisterField> fields, uint32_t offset) {
  for (const TpmRegisterField& field : fields) {
    if (field.offset == offset) return field.name;
  }
  return nullptr;
}

}  // namespace

std::string TpmRegisterName(TpmLayout layout, uint32_t offset) {
  switch (layout) {
    case TpmLayout::Crb: {
      using namespace crb;
      if (const char* name =
              Find({kLocState, kLocCtrl, kLocSts, kIntfCapability, kInterfaceId, kInterfaceIdHigh, kCtrlExt, kCtrlReq,
                    kCtrlSts, kCtrlCancel, kCtrlStart, kIntEnable, kIntSts, kCtrlCmdSize, kCtrlCmdLaddr, kCtrlCmdHaddr,
                    kCtrlRspSize, kCtrlRspAddr, kCtrlRspAddrHigh},
                   offset)) {
        return name;
      }
      if (offset == kDataBuffer.offset) return kDataBuffer.name;
      // The first byte has already returned the bare name. Offset 0x8C becomes "+0x0C", and the
      // range ends at 0x80 + 3968 = 0x1000.
      if (offset > kDataBuffer.offset && offset < kDataBuffer.offset + kDataBufferSize) {
        return WithSuffix(kDataBuffer.name, "+0x%02X", offset - kDataBuffer.offset);
      }
      return "";
    }
    case TpmLayout::Fifo: {
      using namespace fifo;
      if (const char* name =
              Find({kAccess, kIntEnable, kIntVector, kIntStatus, kIntfCapability, kSts, kBurstCountLow, kBurstCountHigh,
                    kStsByte3, kDataFifo, kInterfaceId, kInterfaceIdHigh, kDidVid, kRid},
                   offset)) {
        return name;
      }
      if (offset > kDataFifo.offset && offset < kDataFifo.offset + kDataFifoSize) {
        return WithSuffix(kDataFifo.name, "+%u", offset - kDataFifo.offset);
      }
      // Offsets 0x80 to 0x7FF all share the bare name, without a suffix.
      if (offset >= kXDataFifo.offset && offset < kXDataFifo.offset + kXDataFifoSize) return kXDataFifo.name;
      return "";
    }
    case TpmLayout::Unknown:
      // What the interface probe reads before the layout is known.
      if (offset == fifo::kAccess.offset) return std::string(fifo::kAccess.name) + "/" + crb::kLocState.name;
      // From here the two layouts agree on the name, so one stands for both.
      if (offset == fifo::kIntfCapability.offset) return fifo::kIntfCapability.name;
      if (offset == fifo::kInterfaceId.offset) return fifo::kInterfaceId.name;
      return "";
  }
  return "";
}

bool IsDataRegister(TpmLayout layout, uint32_t offset) {
  auto within = [offset](const TpmRegisterField& field, uint32_t size) {
    return offset >= field.offset && offset < field.offset + size;
  };
  switch (layout) {
    case TpmLayout::Crb:
      return within(crb::kDataBuffer, crb::kDataBufferSize);
    case TpmLayout::Fifo:
      return within(fifo::kDataFifo, fifo::kDataFifoSize) || within(fifo::kXDataFifo, fifo::kXDataFifoSize);
    case TpmLayout::Unknown:
      break;
  }
  return false;
}

}  // namespace sim
