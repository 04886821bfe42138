// A discrete TPM with a FIFO interface: the TIS kind or the PTP FIFO kind,
// register for register.
//
// Per locality (base 0xFED40000 + 0x1000 * L):
//   0x00 TPM_ACCESS          8-bit; a 32-bit read gives it in the low byte
//   0x08 TPM_INT_ENABLE      stored, interrupts are not raised
//   0x0C TPM_INT_VECTOR      stored
//   0x10 TPM_INT_STATUS      reads 0
//   0x14 TPM_INTF_CAPABILITY read-only
//   0x18 TPM_STS             bytes 0..3; burstCount in bytes 1 and 2
//   0x24 TPM_DATA_FIFO       1 or 4 bytes per access (0x80 TPM_XDATA_FIFO too on PTP)
//   0x30 TPM_INTERFACE_ID    PTP: FIFO identifier, selector lock bit 19; TIS: not decoded (all ones)
//   0xF00 TPM_DID_VID, 0xF04 TPM_RID
//
// The TPM goes Idle -> Ready (commandReady) -> Reception (command bytes,
// Expect until the header's size is in) -> Execution (tpmGo) -> Completion
// (dataAvail while response bytes remain) -> Ready (commandReady). TPM_STS
// and the FIFO answer only the active locality; other localities read all
// ones there, and their writes are ignored and reported as protocol errors.
//
// While a command executes, stsValid reads 0: dataAvail has no meaning yet.
//
// Knobs count these reads: AccessValid, TPM_ACCESS of any locality;
// AccessActiveLocality, TPM_ACCESS of the active locality; the Sts* signals,
// TPM_STS of the active locality (any byte, or all four); the BurstCount*
// signals, reads that take a burst count (below). A hidden burst count reads
// 0 and takes no value from a sequence.
//
// Burst count: the most bytes the FIFO takes or gives before the driver has
// to read the count again. By default a fixed number capped by what the
// command still needs or the response still holds; a test can give a
// sequence instead, one value per read of the count's low byte (0x19, or a
// 32-bit read of TPM_STS), taken as it is (0 included) and used only while
// the TPM takes or gives bytes; when it is used up the fixed number applies
// again. The high byte (0x1A) reads from the value latched by the last
// low-byte read, so the two 8-bit reads of one count always agree.
//
// Cancel (TPM_STS bit 24) acts while the command executes and also while its
// response is due but its dataAvail has not been shown yet (a late or
// absent dataAvail looks exactly like a command still running): the TPM then
// answers TPM_RC_CANCELED after cancel_ns. Once dataAvail has been seen, the
// response stands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sim/models/tpm_model.h"

namespace sim {

enum class FifoKind {
  Tis,      // TIS 1.3: interface version 2 in TPM_INTF_CAPABILITY, TPM_INTERFACE_ID not decoded
  PtpFifo,  // PTP FIFO for TPM 2.0: interface version 3, TPM_INTERFACE_ID type 0 with CapFIFO
};

// Identification values the kinds show (TPM_INTERFACE_ID before the RID in
// bits 31..24 and the selector lock are added).
inline constexpr uint32_t kPtpFifoInterfaceId = 0x00003900;  // CapLocality, 64-byte transfers, CapFIFO
inline constexpr uint32_t kPtpFifoIntfCapability = 0x30000600;
inline constexpr uint32_t kTisIntfCapability = 0x20000600;
inline constexpr uint32_t kInterfaceSelectorLock = 1u << 19;

// Room of the command and response buffer.
inline constexpr uint32_t kFifoBufferSize = 4096;

enum class FifoState { Idle, Ready, Reception, Execution, Completion };

class FifoTpmModel : public TpmModel {
 public:
  FifoTpmModel(Machine& machine, TpmEngine& engine, FifoKind kind, TpmModelConfig config = {});

  FifoKind kind() const { return kind_; }

  // A fixed burst count (at least 1 for a TPM that works).
  void SetBurstCount(uint16_t count) { burst_count_ = count; }
  // Values for the next reads of the burst count, one per read; then the
  // fixed count again.
  void SetBurstSequence(std::vector<uint16_t> values) {
    burst_sequence_ = std::move(values);
    burst_next_ = 0;
  }

  // For tests that look behind the registers.
  FifoState state() const { return state_; }
  std::optional<uint8_t> active_locality() const { return active_; }
  bool selector_locked() const { return selector_lock_; }

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;

 protected:
  void ResetRegisters() override;

 private:
  // The state changes time brings happen only while a command executes.
  void Tick() {
    if (state_ == FifoState::Execution) [[unlikely]]
      EndExecution();
  }
  void EndExecution();
  // Lanes (Machine::OpenLane) for the data FIFO's bytes within a run,
  // closed, with the bytes they moved taken into account, before anything
  // else the model does.
  void CloseLanes() {
    if (reading_lane_ || writing_lane_) TakeLanes();
  }
  void TakeLanes();
  void OpenReadLane(uint32_t offset);
  void OpenWriteLane(uint32_t offset);
  // Whether a byte access at `offset` is one of the data FIFO's of the
  // active locality: the register most accesses go to.
  bool ActiveDataFifoByte(uint32_t offset, unsigned width) const {
    return width == 1 && offset % kTpmLocalityStride == fifo::kDataFifo.offset &&
           active_ == offset / kTpmLocalityStride;
  }
  void GoIdle();
  void EnterReady();
  uint32_t CommandSize() const;  // the header's size field; at least its 6 bytes are in
  bool CommandComplete() const;
  bool Sending() const;
  bool Receiving() const;

  uint8_t ReadAccess(uint8_t locality);
  void WriteAccess(uint8_t locality, uint8_t value);
  void Grant(uint8_t locality);
  void GrantHighestPending();

  uint32_t ReadSts(bool reads_burst_low);
  uint16_t NextBurstCount();
  void WriteStsLow(uint8_t value);
  void WriteStsHigh(uint8_t locality, uint8_t value);

  uint8_t ReadFifo();
  void WriteFifo(uint8_t byte);
  void UseRunByte(const char* what);
  // The general paths of a register access (Read and Write take the data
  // FIFO's bytes of the active locality themselves).
  uint32_t ReadRegister(uint32_t offset, unsigned width);
  void WriteRegister(uint32_t offset, unsigned width, uint32_t value);

  uint32_t InterfaceId() const;
  void WriteInterfaceId(uint32_t value);

  FifoKind kind_;
  uint16_t burst_count_ = 32;
  std::vector<uint16_t> burst_sequence_;
  size_t burst_next_ = 0;

  FifoState state_ = FifoState::Idle;
  std::optional<uint8_t> active_;
  std::array<bool, kTpmLocalities> pending_{};
  std::array<bool, kTpmLocalities> seized_{};
  std::array<uint8_t, kFifoBufferSize> command_{};
  size_t command_size_ = 0;
  bool overflow_reported_ = false;
  size_t current_ = 0;  // log index of the command executing or answered
  bool abort_at_completion_ = false;
  std::vector<uint8_t> response_;
  size_t response_pos_ = 0;
  bool data_avail_seen_ = false;
  uint32_t run_left_ = 0;
  bool reading_lane_ = false;
  bool writing_lane_ = false;
  uint16_t latched_burst_ = 0;
  bool selector_lock_ = false;
  uint32_t int_enable_ = 0;
  uint8_t int_vector_ = 0;

  Awaited access_valid_;
  Awaited access_active_;
  Awaited command_ready_;
  Awaited sts_valid_;
  Awaited expect_clear_;
  Awaited data_avail_;
  Awaited burst_send_;
  Awaited burst_receive_;
};

}  // namespace sim
