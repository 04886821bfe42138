#include "report/worst_case.h"

#include "crbonly/crbonly.h"
#include "crbonly/crbonly_internal.h"
#include "dtpm/crb_transport.h"
#include "dtpm/discrete.h"
#include "dtpm/fifo_transport.h"
#include "dtpm/transport_common.h"
#include "timer/timer.h"

namespace costs {
namespace {

using tool::Hardware;

constexpr uint64_t kNsPerS = 1'000'000'000;
constexpr uint64_t kUsPerS = 1'000'000;

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// What DelayMicroseconds waits for `step_us`: the ticks, rounded down.
uint64_t DelayTicks(uint32_t step_us) { return uint64_t{step_us} * PM_TIMER_FREQUENCY / kUsPerS; }

uint64_t TicksAtMostNs(uint64_t ticks) { return CeilDiv(ticks * kNsPerS, PM_TIMER_FREQUENCY); }

// A wait of n ticks lasts until the first reading past its target, at most
// n + 1 tick periods after the reading it started from, plus the spin hint
// and the read that see it (and the first read itself).
uint64_t PieceAtMostNs(uint64_t ticks, const sim::Timing& timing) {
  return TicksAtMostNs(ticks + 1) + timing.spin_hint_ns + 2ull * timing.io_read_ns;
}

// A calibration window, with its interrupt-flag changes and TSC reads and
// the mark's own TSC reading.
uint64_t CalibrationAtMostNs(const sim::Timing& timing) {
  return PieceAtMostNs(PM_TIMER_CALIBRATION_TICKS, timing) + 3ull * timing.tsc_read_ns +
         2ull * timing.interrupt_flag_ns;
}

PathWait DiscreteWait(const char* name, uint32_t bound_us, bool ran_out, uint64_t times = 1,
                      uint32_t reads_per_poll = 1) {
  return PathWait{name, bound_us, PollStepMicroseconds, false, ran_out, reads_per_poll, times};
}

PathWait CrbOnlyWait(const char* name, uint32_t limit_us, bool ran_out) {
  return PathWait{name, limit_us, CrbOnlyPollStepMicroseconds, true, ran_out, 1, 1};
}

// The FIFO transport (TIS and PTP FIFO alike): locality, then per command
// the ready wait, a burst-count wait per command byte, the command taken,
// the response wait run out, the cancel answered, a burst-count wait per
// response byte. The last command's last burst-count wait runs out.
void FifoPath(WorstCasePath& path, const std::vector<CommandShape>& commands) {
  path.waits.push_back(DiscreteWait("TPM_ACCESS locality granted", FifoLocalityTimeout, false));
  path.other_accesses += 4 + 2;  // selector lock, locality request
  for (size_t i = 0; i < commands.size(); ++i) {
    const CommandShape& c = commands[i];
    const bool last = i + 1 == commands.size();
    path.waits.push_back(DiscreteWait("TPM_STS command ready", FifoReadyTimeout, false));
    path.waits.push_back(DiscreteWait("burst count, sending", FifoBurstCountTimeout, false, c.command_size, 2));
    path.waits.push_back(DiscreteWait("TPM_STS command taken", FifoCommandTakenTimeout, false));
    path.waits.push_back(DiscreteWait("TPM_STS response", FifoResponseTimeout, true));
    path.waits.push_back(DiscreteWait("TPM_STS response after the cancel", FifoCancelTimeout, false));
    const uint64_t receive = c.response_capacity;
    path.waits.push_back(DiscreteWait("burst count, receiving", FifoBurstCountTimeout, false, receive - last, 2));
    if (last) path.waits.push_back(DiscreteWait("burst count, receiving", FifoBurstCountTimeout, true, 1, 2));
    // ready, go, cancel and exit writes; the bytes moved
    path.other_accesses += c.command_size + c.response_capacity + 8;
  }
}

// The discrete CRB transport: locality, then per command the idle wait
// (without idle bypass), the ready request taken, the TPM out of idle, the
// completion run out and the cancel answered. The last command's cancel
// runs out; with idle bypass its go-idle exit then waits for idle.
void CrbPath(WorstCasePath& path, uint8_t idle_bypass_cache, const std::vector<CommandShape>& commands) {
  constexpr uint8_t kIdleBypassAbsent = 0, kIdleBypassSupported = 1;
  path.waits.push_back(DiscreteWait("TPM_LOC_STS locality granted", CrbLocalityTimeout, false));
  path.other_accesses += 4 + 2;
  for (size_t i = 0; i < commands.size(); ++i) {
    const CommandShape& c = commands[i];
    const bool last = i + 1 == commands.size();
    if (idle_bypass_cache == kIdleBypassAbsent) {
      path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_STS idle", CrbIdleTimeout, false));
    }
    path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_REQ ready request taken", CrbReadyTimeout, false));
    path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_STS out of idle", CrbReadyTimeout, false));
    path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_START completion", CrbCommandTimeout, true));
    path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_START cancel", CrbCancelTimeout, last));
    if (last && idle_bypass_cache == kIdleBypassSupported) {
      path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_STS back to idle", CrbIdleTimeout, true));
    }
    // idle check, ready, six address writes, start, cancel twice, exit; the bytes moved
    path.other_accesses += c.command_size + c.response_capacity + 16;
  }
}

// The CRB-only device: per command two marks (a calibration window each),
// the register-valid wait run out (the device goes on), locality 0 granted,
// command ready and completion answered; the last command's completion
// runs out. The boot mode adds only a go-idle write per command.
void CrbOnlyPath(WorstCasePath& path, const std::vector<CommandShape>& commands) {
  path.other_accesses += 2 + 4;  // presence test, selector lock
  for (size_t i = 0; i < commands.size(); ++i) {
    const CommandShape& c = commands[i];
    const bool last = i + 1 == commands.size();
    path.calibrations += 2;
    path.waits.push_back(CrbOnlyWait("TPM_LOC_STATE register valid", CrbOnlyRegisterValidTimeout, true));
    path.waits.push_back(CrbOnlyWait("TPM_LOC_STATE locality 0 granted", CrbOnlyLocalityTimeout, false));
    path.waits.push_back(CrbOnlyWait("TPM_CRB_CTRL_REQ command ready", CrbOnlyCommandReadyTimeout, false));
    path.waits.push_back(CrbOnlyWait("TPM_CRB_CTRL_START completion", CrbOnlyCompletionTimeout, last));
    // the state read, the request, four control-area writes, the busy, first-value and error
    // reads, start, cancel twice, go idle; the words moved
    path.other_accesses += CeilDiv(c.command_size, 4) + CeilDiv(c.response_capacity, 4) + 3 + 20;
  }
}

}  // namespace

uint64_t PathWait::Delays() const {
  if (crb_only) {
    // The value in hand is tested before each poll; a condition that shows
    // in the read of the last poll is not looked at.
    const uint64_t polls = CeilDiv(bound_us, step_us);
    return ran_out ? polls : polls - 1;
  }
  // Read, then delay while the condition does not show; no read follows the
  // last delay.
  const uint64_t reads = CeilDiv(bound_us, step_us);
  return ran_out ? reads : reads - 1;
}

uint64_t PathWait::Reads() const {
  const uint64_t polls = CeilDiv(bound_us, step_us);
  const uint64_t reads = crb_only && !ran_out ? polls - 1 : polls;
  return reads * reads_per_poll;
}

uint64_t WorstCasePath::WaitCount() const {
  uint64_t n = 0;
  for (const PathWait& w : waits) n += w.times;
  return n;
}

uint64_t WorstCasePath::Delays() const {
  uint64_t n = 0;
  for (const PathWait& w : waits) n += w.times * w.Delays();
  return n;
}

uint64_t WorstCasePath::CountedNs() const {
  uint64_t ns = 0;
  for (const PathWait& w : waits) ns += w.times * w.Delays() * w.step_us * 1000ull;
  return ns;
}

uint64_t WorstCasePath::BoundNs(const sim::Timing& timing) const {
  uint64_t ns = calibrations * CalibrationAtMostNs(timing) + other_accesses * timing.mmio_access_ns;
  for (const PathWait& w : waits) {
    ns += w.times * (w.Reads() * timing.mmio_access_ns + w.Delays() * DelayAtMostNs(w.step_us, timing));
  }
  return ns;
}

uint64_t WorstCasePath::LeastNs() const {
  uint64_t ns = calibrations * (uint64_t{PM_TIMER_CALIBRATION_TICKS} * kNsPerS / PM_TIMER_FREQUENCY);
  for (const PathWait& w : waits) ns += w.times * w.Delays() * DelayAtLeastNs(w.step_us);
  return ns;
}

uint64_t WorstCasePath::DeadTimerNs(const sim::Timing& timing) const {
  uint64_t ns = (Delays() + calibrations) * DeadTimerWaitNs(timing) + other_accesses * timing.mmio_access_ns;
  for (const PathWait& w : waits) ns += w.times * w.Reads() * timing.mmio_access_ns;
  return ns;
}

uint32_t DiscretePollStepMicroseconds() { return PollStepMicroseconds; }

uint64_t DelayAtMostNs(uint32_t step_us, const sim::Timing& timing) {
  return PieceAtMostNs(DelayTicks(step_us), timing);
}

uint64_t DelayAtLeastNs(uint32_t step_us) { return DelayTicks(step_us) * kNsPerS / PM_TIMER_FREQUENCY; }

// The first reading, then PM_TIMER_DEAD_READS spin hints and reads that
// show the counter where it was.
uint64_t DeadTimerWaitNs(const sim::Timing& timing) {
  return timing.io_read_ns + uint64_t{PM_TIMER_DEAD_READS} * (timing.spin_hint_ns + timing.io_read_ns);
}

WorstCasePath EntryPath() { return WorstCasePath{"entry (ModuleEntry), any hardware", {}, 0, 8}; }

WorstCasePath LockdownPath(Hardware hardware, uint8_t idle_bypass_cache, const std::vector<CommandShape>& commands) {
  WorstCasePath path;
  switch (hardware) {
    case Hardware::Tis:
    case Hardware::Fifo:
      FifoPath(path, commands);
      break;
    case Hardware::Crb:
      CrbPath(path, idle_bypass_cache, commands);
      break;
    case Hardware::CrbOnly:
      CrbOnlyPath(path, commands);
      break;
    case Hardware::None:
      break;
  }
  return path;
}

}  // namespace costs
