// What the register-level TPM models share: where they sit on the bus, the
// virtual execution time of a command, the fault knobs that make an awaited
// bit late or absent or a response malformed, and the log of the commands
// the TPM executed.
//
// A model is an MmioDevice for the whole register block of localities 0..4
// (0xFED40000, 0x5000 bytes; locality L at 0xFED40000 + 0x1000 * L). It runs
// the TPM's register state machine itself and hands whole command blocks to
// a TpmEngine. Time comes from the machine's virtual clock: a command
// started at time T has its response visible to the first access at or
// after T + execution_ns. Every state change happens at a register access,
// so nothing runs behind the module's back.
//
// Fault knobs work per awaited bit or field (TpmSignal). A bit becomes "due"
// when the state machine would show it (a command-ready bit after the
// request, data-available once the response is due, a cleared START once the
// command is done...). A Lateness for that signal hides it for the next N
// reads of its register after it becomes due, or for ever, or for a stretch
// of virtual time after it becomes due. Reads count, so a test states a fault
// in polls; a real TPM's slowness is stated in time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/machine.h"
#include "sim/tpm_register_map.h"

namespace sim {

// TPM_RC_CANCELED: the response code of a command cancelled while it ran.
inline constexpr uint32_t kTpmRcCanceled = 0x909;

// The bits and fields a driver waits for, one knob each. Each names the
// register whose reads are counted and the event that makes it due.
enum class TpmSignal {
  // FIFO, TPM_ACCESS
  AccessValid,           // tpmRegValidSts (bit 7): due at reset and after every write to TPM_ACCESS
  AccessActiveLocality,  // activeLocality (bit 5): due when the locality is granted
  // FIFO, TPM_STS (reads of any of its bytes, or of the whole register, count)
  StsCommandReady,    // commandReady (bit 6): due when a command-ready request in idle is taken
  StsValid,           // stsValid (bit 7): due after the last command byte and at completion
  StsExpectClear,     // Expect (bit 3) clearing: due after the last command byte; hidden = still 1
  StsDataAvail,       // dataAvail (bit 4): due once the response is due
  BurstCountSend,     // burstCount not 0 while the TPM takes a command: due at each new run
  BurstCountReceive,  // burstCount not 0 while the response is read: due at each new run
  // CRB, locality registers
  LocStateValid,     // TPM_LOC_STATE.tpmRegValidSts (bit 7): due at reset and after each TPM_LOC_CTRL write
  LocStateAssigned,  // TPM_LOC_STATE locAssigned and activeLocality showing a grant; hidden = not assigned
  LocStsGranted,     // TPM_LOC_STS.Granted (bit 0): due when the locality is granted
  // CRB, control area
  CtrlReqCmdReadyClear,  // TPM_CRB_CTRL_REQ.cmdReady clearing once the request is taken; hidden = still 1
  CtrlReqGoIdleClear,    // TPM_CRB_CTRL_REQ.goIdle clearing once the request is taken; hidden = still 1
  CtrlStsIdleClear,      // TPM_CRB_CTRL_STS.tpmIdle clearing after a command-ready request; hidden = still 1
  CtrlStsIdleSet,        // TPM_CRB_CTRL_STS.tpmIdle setting after a go-idle request; hidden = still 0
  CtrlStartClear,        // TPM_CRB_CTRL_START clearing once the response is due; hidden = still 1
};

// How late one signal shows. A signal becomes due again and again (one
// command after another); `skip` and `times` pick which of those occasions
// the fault applies to.
struct Lateness {
  uint32_t polls = 0;  // reads of the register that still miss the signal once it is due
  bool never = false;  // the signal does not show at all (until it falls and is due afresh)
  uint32_t skip = 0;   // the first `skip` occasions come on time
  uint32_t times = 0;  // then the fault applies to this many occasions; 0: to all of them
  // Reads within this much virtual time after it became due miss it as
  // well, however many there are: a signal late by a time rather than by
  // a number of polls.
  uint64_t ns = 0;

  static Lateness Late(uint32_t polls, uint32_t skip = 0, uint32_t times = 0) { return {polls, false, skip, times}; }
  static Lateness Never(uint32_t skip = 0, uint32_t times = 0) { return {0, true, skip, times}; }
  static Lateness LateBy(uint64_t ns, uint32_t skip = 0, uint32_t times = 0) { return {0, false, skip, times, ns}; }
};

// Rewrites the response the engine gave for `command`; the model delivers
// what it returns (any length, any content, header fields need not agree
// with the length). The engine always executes the command first, so its
// state moves on as for an ordinary command.
using ResponseOverride =
    std::function<std::vector<uint8_t>(std::span<const uint8_t> command, std::vector<uint8_t> engine_response)>;

// A ResponseOverride that replaces every response with `bytes`.
ResponseOverride ReplaceResponse(std::vector<uint8_t> bytes);

// What the TPM's own firmware makes of a command as it starts, before the
// engine: an answer of its own (TPM_RC_RETRY, TPM_RC_TESTING, a failure...),
// in which case the engine never sees the command, and how long the command
// takes instead of execution_ns.
struct CommandTreatment {
  std::optional<std::vector<uint8_t>> answer;
  std::optional<uint64_t> execution_ns;
};
using CommandHook = std::function<CommandTreatment(std::span<const uint8_t> command)>;

// Settings common to both interface models. They may be changed while the
// model runs: execution time and response override apply from the next
// command on, a Lateness from the next occasion its signal becomes due.
struct TpmModelConfig {
  // Virtual time between the start of a command (tpmGo, START) and its
  // response becoming visible.
  uint64_t execution_ns = 1'000'000;
  // Virtual time between a cancel of a running command and the cancelled
  // response (TPM_RC_CANCELED) becoming visible.
  uint64_t cancel_ns = 0;
  // The cancel reaches the TPM only as the command finishes: the command's
  // own response stays (not TPM_RC_CANCELED) and shows cancel_ns after the
  // cancel, as from a TPM that completed the command before it acted on it.
  bool cancel_too_late = false;
  std::map<TpmSignal, Lateness> lateness;
  ResponseOverride response_override;  // empty: the engine's response as it is
  CommandHook command_hook;            // empty: every command runs on the engine in execution_ns
  // The locality that is active after reset; none by default, as after
  // TPM_Init.
  std::optional<uint8_t> initial_locality;
  // The TPM has been established by a dynamic launch (tpmEstablished in
  // TPM_LOC_STATE; TPM_ACCESS.tpmEstablishment, which is active low, reads 0).
  bool established = false;
  // When set, TPM_INTERFACE_ID (low 32 bits) / TPM_INTF_CAPABILITY read this
  // value instead of the one the model's kind shows (the selector lock is
  // still ORed in once written). For tests of interface detection.
  std::optional<uint32_t> interface_id;
  std::optional<uint32_t> intf_capability;
  // Vendor and device id (TPM_DID_VID for FIFO at 0xF00; the upper half of
  // TPM_INTERFACE_ID for CRB at 0x34) and revision id.
  uint32_t did_vid = 0x0001'5453;
  uint8_t rid = 0x01;
  // Whether the command log keeps every command. A run that never reads it
  // may keep only the command executing or answered last: each command then
  // reuses that record's memory instead of holding on to new memory.
  bool keep_command_log = true;
};

// One command the TPM executed.
struct TpmCommandRecord {
  std::vector<uint8_t> command;   // the bytes the TPM took (as far as the header's size)
  std::vector<uint8_t> response;  // the bytes it delivered: after the override; TPM_RC_CANCELED if cancelled
  uint8_t locality = 0;
  uint64_t start_ns = 0;     // virtual time of tpmGo / START
  uint64_t complete_ns = 0;  // virtual time at which the response became due
  bool cancelled = false;
};

// Whether more than one bit is set: a request register takes one request
// at a time. (std::popcount is a library call on IA-32 without POPCNT.)
inline bool SeveralBits(uint32_t bits) { return (bits & (bits - 1)) != 0; }

// The common part of the FIFO and CRB models. Map it with
//   machine.Map(kTpmBaseAddress, kTpmRegionSize, &model);
// The engine and the machine must outlive the model.
class TpmModel : public MmioDevice {
 public:
  TpmModel(Machine& machine, TpmEngine& engine, TpmModelConfig config);
  ~TpmModel() override;
  TpmModel(const TpmModel&) = delete;
  TpmModel& operator=(const TpmModel&) = delete;

  TpmModelConfig& config() { return config_; }
  const std::vector<TpmCommandRecord>& CommandLog() const { return log_; }
  void ClearCommandLog() { log_.clear(); }

  // Accesses that a real TPM of this kind would not accept or that break
  // its protocol (a width it does not decode, a write to a read-only
  // register, data written while it executes, START while idle...). The
  // model goes on as the hardware would (ignoring the access); tests of a
  // driver may expect this to stay empty.
  const std::vector<std::string>& ProtocolErrors() const { return errors_; }

  // TPM_Init: the engine is power-cycled and every register returns to its
  // reset value (the interface-selector lock included).
  void PowerCycle();

 protected:
  // Called by PowerCycle after the engine has been power-cycled.
  virtual void ResetRegisters() = 0;

  // Runs `command` on the engine at `locality` and logs it; returns the
  // index of its record. The response is due at now + execution_ns.
  size_t StartCommand(std::span<const uint8_t> command, uint8_t locality);
  // Replaces the pending response of record `index` by TPM_RC_CANCELED, due
  // at now + cancel_ns, and asserts the engine's cancel line.
  void CancelCommand(size_t index);
  void SetEngineCancel(bool asserted);
  bool ResponseDue(size_t index) const { return index < log_.size() && Now() >= log_[index].complete_ns; }

  void ProtocolError(std::string what);
  uint64_t Now() const { return machine_.NowNs(); }

  // Tracks one signal's occasions and hidden reads.
  class Awaited {
   public:
    Awaited(TpmModel& model, TpmSignal signal) : model_(model), signal_(signal) {}
    // The signal has just become due.
    void Due() {
      ++occasions_;
      Fall();
      if (!model_.config_.lateness.empty()) [[unlikely]]
        ApplyLateness();
    }
    // The state that showed it is gone.
    void Fall() {
      hidden_left_ = 0;
      hidden_until_ns_ = 0;
      hide_forever_ = false;
    }
    // Called at each read of the signal's register while the signal is due:
    // true when this read must not show it.
    bool HideOnRead() {
      if (hidden_left_ == 0 && hidden_until_ns_ == 0 && !hide_forever_) [[likely]]
        return false;
      return Hidden();
    }
    void Reset();

   private:
    void ApplyLateness();
    bool Hidden();

    TpmModel& model_;
    TpmSignal signal_;
    uint32_t occasions_ = 0;
    uint32_t hidden_left_ = 0;
    uint64_t hidden_until_ns_ = 0;
    bool hide_forever_ = false;
  };

  Machine& machine_;
  TpmEngine& engine_;
  TpmModelConfig config_;
  std::vector<TpmCommandRecord> log_;
  std::vector<std::string> errors_;
  bool engine_cancel_ = false;
};

}  // namespace sim
