// Register-level model of a TPM 2.0 behind the PTP Command Response Buffer
// (CRB) interface, in two flavours:
//
//  - CrbFlavour::Ptp: a discrete PTP CRB TPM. Registers read at 8 or 32
//    bits (a byte read takes one lane of the 32-bit register); locality and
//    control registers are written 32 bits wide; the data buffer is taken at
//    8 or 32 bits.
//  - CrbFlavour::CrbOnly: a TPM reached through CRB alone that decodes only
//    32-bit accesses, plus an 8-bit read of the low byte of
//    TPM_INTERFACE_ID. Any other width is a protocol error: reads give all
//    ones, writes are dropped.
//
// Layout of each locality page (locality L at kTpmBaseAddress + 0x1000 * L):
//   0x00 TPM_LOC_STATE        RO  bit 0 tpmEstablished, bit 1 locAssigned,
//                                 bits 4..2 activeLocality, bit 7 tpmRegValidSts
//                                 (one value, the same in every page)
//   0x08 TPM_LOC_CTRL         WO  bit 0 requestAccess, bit 1 relinquish,
//                                 bit 2 seize, bit 3 resetEstablishmentBit
//   0x0C TPM_LOC_STS          RO  bit 0 Granted, bit 1 beenSeized (this page's locality)
//   0x14                      RO  reserved in CRB; reads the configured
//                                 intf_capability override, else 0
//   0x30 TPM_INTERFACE_ID     RW  type 1, version 1, CapLocality, CapCRBIdleBypass
//                                 (option), 64-byte transfers, CapCRB, selector CRB,
//                                 bit 19 IntfSelLock (sticks until power cycle), RID
//   0x34                      RO  DID/VID
//   0x40 TPM_CRB_CTRL_REQ     RW  bit 0 cmdReady, bit 1 goIdle; cleared when taken
//   0x44 TPM_CRB_CTRL_STS     RO  bit 0 tpmSts (fatal error), bit 1 tpmIdle
//   0x48 TPM_CRB_CTRL_CANCEL  RW  bit 0: cancel the running command
//   0x4C TPM_CRB_CTRL_START   RW  bit 0: write 1 to start; reads 1 until done
//   0x50 / 0x54               interrupt enable / status (interrupts not modelled)
//   0x58 CMD_SIZE, 0x5C CMD_LADDR, 0x60 CMD_HADDR,
//   0x64 RSP_SIZE, 0x68 RSP_ADDR low, 0x6C RSP_ADDR high
//                             RW  reset to the data buffer of locality 0 and 3968
//   0x80 TPM_CRB_DATA_BUFFER  RW  3968 bytes
//
// There is one control area and one data buffer behind all pages, as there
// is one command engine. The TPM takes control-area and data-buffer writes
// only through the page of the active locality; writes through another page
// are protocol errors and are dropped.
//
// The control area's state machine:
//   Idle --cmdReady--> Ready --START--> Executing --(execution time)--> Completed
//   Completed --cmdReady--> Ready   only with idle bypass; without it the
//                                   request stays pending (bit 0 reads 1)
//   any state but Executing --goIdle--> Idle
// The data buffer takes writes in Ready only; START is taken in Ready only.
// A response becomes visible in the buffer when it is due; a cancel of a
// running command replaces it by TPM_RC_CANCELED, due cancel_ns later.
//
// An absent TPM is no model at all: leave the block unmapped and every
// register reads all ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/models/tpm_model.h"

namespace sim {

enum class CrbFlavour {
  Ptp,
  CrbOnly,
};

// Offsets within a locality page (sim/tpm_register_map.h).
inline constexpr uint32_t kCrbLocState = crb::kLocState.offset;
inline constexpr uint32_t kCrbLocCtrl = crb::kLocCtrl.offset;
inline constexpr uint32_t kCrbLocSts = crb::kLocSts.offset;
inline constexpr uint32_t kCrbIntfCapability = crb::kIntfCapability.offset;
inline constexpr uint32_t kCrbInterfaceId = crb::kInterfaceId.offset;
inline constexpr uint32_t kCrbInterfaceIdHigh = crb::kInterfaceIdHigh.offset;
inline constexpr uint32_t kCrbCtrlReq = crb::kCtrlReq.offset;
inline constexpr uint32_t kCrbCtrlSts = crb::kCtrlSts.offset;
inline constexpr uint32_t kCrbCtrlCancel = crb::kCtrlCancel.offset;
inline constexpr uint32_t kCrbCtrlStart = crb::kCtrlStart.offset;
inline constexpr uint32_t kCrbIntEnable = crb::kIntEnable.offset;
inline constexpr uint32_t kCrbIntSts = crb::kIntSts.offset;
inline constexpr uint32_t kCrbCtrlCmdSize = crb::kCtrlCmdSize.offset;
inline constexpr uint32_t kCrbCtrlCmdLaddr = crb::kCtrlCmdLaddr.offset;
inline constexpr uint32_t kCrbCtrlCmdHaddr = crb::kCtrlCmdHaddr.offset;
inline constexpr uint32_t kCrbCtrlRspSize = crb::kCtrlRspSize.offset;
inline constexpr uint32_t kCrbCtrlRspAddr = crb::kCtrlRspAddr.offset;
inline constexpr uint32_t kCrbCtrlRspAddrHigh = crb::kCtrlRspAddrHigh.offset;
inline constexpr uint32_t kCrbDataBuffer = crb::kDataBuffer.offset;
inline constexpr uint32_t kCrbDataBufferSize = crb::kDataBufferSize;

// Register bits.
inline constexpr uint32_t kCrbLocStateEstablished = 1u << 0;
inline constexpr uint32_t kCrbLocStateAssigned = 1u << 1;
inline constexpr uint32_t kCrbLocStateActiveShift = 2;
inline constexpr uint32_t kCrbLocStateValid = 1u << 7;
inline constexpr uint32_t kCrbLocCtrlRequest = 1u << 0;
inline constexpr uint32_t kCrbLocCtrlRelinquish = 1u << 1;
inline constexpr uint32_t kCrbLocCtrlSeize = 1u << 2;
inline constexpr uint32_t kCrbLocCtrlResetEstablishment = 1u << 3;
inline constexpr uint32_t kCrbLocStsGranted = 1u << 0;
inline constexpr uint32_t kCrbLocStsBeenSeized = 1u << 1;
inline constexpr uint32_t kCrbIdTypeCrb = 0x1;
inline constexpr uint32_t kCrbIdVersionCrb = 0x1u << 4;
inline constexpr uint32_t kCrbIdCapLocality = 1u << 8;
inline constexpr uint32_t kCrbIdCapIdleBypass = 1u << 9;
inline constexpr uint32_t kCrbIdCapDataXfer64 = 0x3u << 11;
inline constexpr uint32_t kCrbIdCapFifo = 1u << 13;
inline constexpr uint32_t kCrbIdCapCrb = 1u << 14;
inline constexpr uint32_t kCrbIdSelectorMask = 0x3u << 17;
inline constexpr uint32_t kCrbIdSelectorCrb = 0x1u << 17;
inline constexpr uint32_t kCrbIdSelectorLock = 1u << 19;
inline constexpr uint32_t kCrbIdRidShift = 24;
inline constexpr uint32_t kCrbReqCmdReady = 1u << 0;
inline constexpr uint32_t kCrbReqGoIdle = 1u << 1;
inline constexpr uint32_t kCrbStsError = 1u << 0;
inline constexpr uint32_t kCrbStsIdle = 1u << 1;
inline constexpr uint32_t kCrbCancel = 1u << 0;
inline constexpr uint32_t kCrbStart = 1u << 0;

// Settings of the CRB model beyond the common ones. They may be changed
// while the model runs and apply from the next access on.
struct CrbModelOptions {
  CrbFlavour flavour = CrbFlavour::Ptp;
  // CapCRBIdleBypass: a command-ready request is taken straight from the
  // completed state, without going idle first.
  bool idle_bypass = true;
  // TPM_CRB_CTRL_STS.tpmSts: the TPM reports a fatal error.
  bool fatal_error = false;
};

class CrbTpmModel final : public TpmModel {
 public:
  CrbTpmModel(Machine& machine, TpmEngine& engine, TpmModelConfig config = {}, CrbModelOptions options = {});

  // (The lanes rest on the flavour: they close when the settings are
  // taken to be changed.)
  CrbModelOptions& options() {
    CloseLanes();
    return options_;
  }
  const CrbModelOptions& options() const { return options_; }

  // For tests and behaviour profiles that look behind the registers.
  bool idle() const { return state_ == State::Idle; }
  std::optional<uint8_t> active_locality() const { return active_; }

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;

 protected:
  void ResetRegisters() override;

 private:
  enum class State { Idle, Ready, Executing, Completed };

  // The value of the 32-bit register at `reg` (aligned) as seen through
  // `locality`'s page; counts the read for the signals it shows.
  // (Inline in Read, its one caller.)
  [[gnu::always_inline]] inline uint32_t ReadRegister(uint8_t locality, uint32_t reg);
  void WriteRegister(uint8_t locality, uint32_t reg, uint32_t value);
  bool WidthDecoded(uint32_t reg, unsigned width, bool write) const;

  uint32_t LocState();
  uint32_t InterfaceId() const;
  void WriteLocCtrl(uint8_t locality, uint32_t value);
  void WriteCtrlReq(uint32_t value);
  void WriteCancel(uint32_t value);
  void WriteStart(uint32_t value);
  void WriteBuffer(uint32_t offset, unsigned width, uint32_t value);

  void Grant(uint8_t locality);
  void Release();
  void OpenTransferLane(uint8_t locality);
  void EnterIdle();
  void EnterReady();
  // Lanes (Machine::OpenLane) for the data buffer's bytes, closed before
  // anything else the model does.
  void CloseLanes() {
    if (lanes_open_) TakeLanes();
  }
  void OpenLanes(uint8_t locality);
  void TakeLanes();
  bool lanes_open_ = false;

  // Moves a running command whose response is due to the completed state.
  // (A poll of a command that runs on asks inline whether it is done.)
  void Settle() {
    if (state_ == State::Executing && ResponseDue(running_)) [[unlikely]]
      SettleExecution();
  }
  void SettleExecution();

  CrbModelOptions options_;

  // Locality arbitration.
  std::optional<uint8_t> active_;
  std::array<bool, kTpmLocalities> pending_request_{};
  std::array<bool, kTpmLocalities> been_seized_{};

  // Control area.
  State state_ = State::Idle;
  bool cmd_ready_pending_ = false;  // a command-ready request not taken (no idle bypass)
  uint32_t cancel_ = 0;
  uint32_t int_enable_ = 0;
  // TPM_CRB_CTRL_CMD_SIZE to TPM_CRB_CTRL_RSP_ADDR's high half, in register
  // order: stored as written, so that a word lane stores into them.
  enum Transfer { kCmdSize, kCmdLaddr, kCmdHaddr, kRspSize, kRspLaddr, kRspHaddr, kTransferRegisters };
  std::array<uint32_t, kTransferRegisters> transfer_{};
  bool selector_locked_ = false;
  size_t running_ = 0;  // command-log index of the command in Executing
  bool running_cancelled_ = false;
  std::array<uint8_t, kCrbDataBufferSize> buffer_{};

  // Whether each awaited signal is due now (it would show but for a knob).
  bool assigned_due_ = false;
  bool granted_due_ = false;
  bool cmd_ready_clear_due_ = false;
  bool go_idle_clear_due_ = false;
  bool idle_clear_due_ = false;
  bool idle_set_due_ = false;
  bool start_clear_due_ = false;

  Awaited loc_valid_{*this, TpmSignal::LocStateValid};
  Awaited loc_assigned_{*this, TpmSignal::LocStateAssigned};
  Awaited loc_granted_{*this, TpmSignal::LocStsGranted};
  Awaited cmd_ready_clear_{*this, TpmSignal::CtrlReqCmdReadyClear};
  Awaited go_idle_clear_{*this, TpmSignal::CtrlReqGoIdleClear};
  Awaited idle_clear_{*this, TpmSignal::CtrlStsIdleClear};
  Awaited idle_set_{*this, TpmSignal::CtrlStsIdleSet};
  Awaited start_clear_{*this, TpmSignal::CtrlStartClear};
};

}  // namespace sim
