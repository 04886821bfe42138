// The locality-0 register block of the TCG PC Client platform TPM profile at
// physical address 0xFED40000, with the FIFO (TIS) and CRB layouts.
//
// Each register constant carries its offset and its access width, so an
// access of the wrong width cannot be written by mistake: ReadRegister of an
// 8-bit register is an 8-bit MMIO read, and so on. Where a location is used
// at two widths (TPM_STS, TPM_INTERFACE_ID, offset 0x00) each use has its
// own constant.
#pragma once

#include "platform/port.h"

inline constexpr uint32_t TPM_BASE_ADDRESS = 0xFED40000;

template <typename Width>
struct TpmRegister {
  static_assert(sizeof(Width) == 1 || sizeof(Width) == 4, "TPM registers are accessed 8 or 32 bits wide");
  uint32_t Offset;

  constexpr uint32_t Address() const { return TPM_BASE_ADDRESS + Offset; }
  // The register of the same width ByteOffset bytes further on (data buffer
  // and FIFO runs).
  constexpr TpmRegister At(uint32_t ByteOffset) const { return {Offset + ByteOffset}; }
};

using TpmRegister8 = TpmRegister<uint8_t>;
using TpmRegister32 = TpmRegister<uint32_t>;

inline uint8_t ReadRegister(TpmRegister8 reg) { return port::MmioRead8(reg.Address()); }
inline uint32_t ReadRegister(TpmRegister32 reg) { return port::MmioRead32(reg.Address()); }
inline void WriteRegister(TpmRegister8 reg, uint8_t value) { port::MmioWrite8(reg.Address(), value); }
inline void WriteRegister(TpmRegister32 reg, uint32_t value) { port::MmioWrite32(reg.Address(), value); }

// Offset 0x00: TPM_ACCESS of the FIFO layout, TPM_LOC_STATE of the CRB
// layout. The presence tests read its byte; 0xFF means no TPM answers.
inline constexpr TpmRegister8 TPM_ACCESS{0x00};
inline constexpr uint8_t NoDeviceByte = 0xFF;  // what any byte reads when no TPM answers
inline constexpr TpmRegister32 TPM_LOC_STATE{0x00};
inline constexpr TpmRegister32 TPM_LOC_CTRL{0x08};
inline constexpr TpmRegister32 TPM_LOC_STS{0x0C};
inline constexpr TpmRegister32 TPM_INTF_CAPABILITY{0x14};

// FIFO layout.
inline constexpr TpmRegister8 TPM_STS{0x18};      // low byte of TPM_STS
inline constexpr TpmRegister32 TPM_STS_32{0x18};  // whole register, for the cancel bit
inline constexpr TpmRegister8 TPM_BURST_COUNT_LOW{0x19};
inline constexpr TpmRegister8 TPM_BURST_COUNT_HIGH{0x1A};
inline constexpr TpmRegister8 TPM_DATA_FIFO{0x24};

// Offset 0x30, in both layouts.
inline constexpr TpmRegister32 TPM_INTERFACE_ID{0x30};
inline constexpr TpmRegister8 TPM_INTERFACE_ID_LOW_BYTE{0x30};

// CRB control area.
inline constexpr TpmRegister32 TPM_CRB_CTRL_REQ{0x40};
inline constexpr TpmRegister32 TPM_CRB_CTRL_STS{0x44};
inline constexpr TpmRegister32 TPM_CRB_CTRL_CANCEL{0x48};
inline constexpr TpmRegister32 TPM_CRB_CTRL_START{0x4C};
inline constexpr TpmRegister32 TPM_CRB_CTRL_CMD_SIZE{0x58};
inline constexpr TpmRegister32 TPM_CRB_CTRL_CMD_LADDR{0x5C};
inline constexpr TpmRegister32 TPM_CRB_CTRL_CMD_HADDR{0x60};
inline constexpr TpmRegister32 TPM_CRB_CTRL_RSP_SIZE{0x64};
inline constexpr TpmRegister32 TPM_CRB_CTRL_RSP_ADDR{0x68};       // low half
inline constexpr TpmRegister32 TPM_CRB_CTRL_RSP_ADDR_HIGH{0x6C};  // high half
inline constexpr TpmRegister8 TPM_CRB_DATA_BUFFER_8{0x80};        // byte access (discrete CRB)
inline constexpr TpmRegister32 TPM_CRB_DATA_BUFFER_32{0x80};      // word access (CRB-only)

inline constexpr uint32_t TPM_CRB_DATA_BUFFER_ADDRESS = TPM_BASE_ADDRESS + 0x80;
inline constexpr uint32_t TPM_CRB_DATA_BUFFER_SIZE = 3968;  // 0x80 .. 0xFFF
static_assert(0x80 + TPM_CRB_DATA_BUFFER_SIZE == 0x1000);

// A mask of one or more contiguous bits, always evaluated at compile time. A
// field with high < low or a bit beyond 31 fails to compile: the call of the
// non-constexpr function below cannot be evaluated in a constant expression.
void InvalidBitField();
consteval uint32_t BitField(unsigned high, unsigned low) {
  if (high >= 32 || low > high) InvalidBitField();
  return (high == 31 ? 0xFFFFFFFFu : ((1u << (high + 1)) - 1)) & ~((1u << low) - 1);
}
consteval uint32_t Bit(unsigned index) { return BitField(index, index); }

// TPM_ACCESS (FIFO).
inline constexpr uint8_t TPM_ACCESS_REQUEST_USE = 0x02;
inline constexpr uint8_t TPM_ACCESS_ACTIVE_LOCALITY = 0x20;
inline constexpr uint8_t TPM_ACCESS_VALID = 0x80;

// TPM_STS low byte (FIFO).
inline constexpr uint8_t TPM_STS_VALID = 0x80;
inline constexpr uint8_t TPM_STS_COMMAND_READY = 0x40;
inline constexpr uint8_t TPM_STS_GO = 0x20;
inline constexpr uint8_t TPM_STS_DATA_AVAILABLE = 0x10;
inline constexpr uint8_t TPM_STS_EXPECT = 0x08;
inline constexpr uint32_t TPM_STS_CANCEL = Bit(24);  // 32-bit write

// TPM_INTERFACE_ID.
inline constexpr uint32_t TPM_INTERFACE_ID_TYPE = BitField(3, 0);
inline constexpr uint32_t TPM_INTERFACE_ID_TYPE_CRB = 1;  // the value of the type field
inline constexpr uint32_t TPM_INTERFACE_ID_VERSION = BitField(7, 4);
inline constexpr uint32_t TPM_INTERFACE_ID_CAP_CRB_IDLE_BYPASS = Bit(9);
inline constexpr uint32_t TPM_INTERFACE_ID_CAP_FIFO = Bit(13);
inline constexpr uint32_t TPM_INTERFACE_ID_CAP_CRB = Bit(14);
inline constexpr uint32_t TPM_INTERFACE_ID_INT_SEL_LOCK = Bit(19);

// TPM_INTF_CAPABILITY (FIFO): interface version, bits 30..28.
inline constexpr uint32_t TPM_INTF_CAPABILITY_VERSION = BitField(30, 28);
inline constexpr uint32_t TPM_INTF_CAPABILITY_VERSION_TPM20 = 0x30000000;

// TPM_LOC_STATE (CRB).
inline constexpr uint32_t TPM_LOC_STATE_ASSIGNED = Bit(1);
inline constexpr uint32_t TPM_LOC_STATE_ACTIVE_LOCALITY = BitField(4, 2);
inline constexpr uint32_t TPM_LOC_STATE_VALID = Bit(7);
inline constexpr uint32_t TPM_LOC_CTRL_REQUEST_ACCESS = Bit(0);
inline constexpr uint32_t TPM_LOC_STS_GRANTED = Bit(0);

// CRB control area bits.
inline constexpr uint32_t TPM_CRB_CTRL_REQ_CMD_READY = Bit(0);
inline constexpr uint32_t TPM_CRB_CTRL_REQ_GO_IDLE = Bit(1);
inline constexpr uint32_t TPM_CRB_CTRL_STS_ERROR = Bit(0);
inline constexpr uint32_t TPM_CRB_CTRL_STS_IDLE = Bit(1);
inline constexpr uint32_t TPM_CRB_CTRL_CANCEL_CMD = Bit(0);
inline constexpr uint32_t TPM_CRB_CTRL_START_CMD = Bit(0);
