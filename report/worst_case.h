// The longest time the module can hold the boot, per phase and hardware:
// every wait on the phase's longest path takes as many polls as its bound
// allows while the phase still goes on, computed from the module's own
// bounds and poll steps (dtpm/, crbonly/, timer/), not measured.
//
// On that path the TPM answers each wait at its last poll, with two
// exceptions that make the path longer still: a command's completion wait
// runs out and the cancel that follows is answered at its last poll (the
// TPM finished the command as the cancel came, so the lockdown goes on),
// and the phase's last command takes its longest way out (a wait that runs
// out, and on a CRB TPM with idle bypass the idle wait of the go-idle exit).
// A FIFO TPM gives a burst count of 1 and each response is as large as the
// module's buffer for it, so every byte is a burst-count wait of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "tools/boot_run.h"

namespace costs {

// One wait of the path, made `times` times in a row alike (one per byte for
// the burst count).
struct PathWait {
  std::string name;
  uint32_t bound_us = 0;
  uint32_t step_us = 0;
  bool crb_only = false;  // the CRB-only device's poll: the value in hand is tested before each read
  bool ran_out = false;   // otherwise answered at its last poll
  uint32_t reads_per_poll = 1;
  uint64_t times = 1;

  uint64_t Delays() const;  // poll delays of one wait
  uint64_t Reads() const;   // register reads of one wait
};

struct WorstCasePath {
  std::string name;
  std::vector<PathWait> waits;
  uint64_t calibrations = 0;    // TSC calibration windows (the CRB-only device's marks)
  uint64_t other_accesses = 0;  // register accesses outside the waits, at most

  uint64_t WaitCount() const;  // waits made, each repetition counted
  uint64_t Delays() const;
  uint64_t CountedNs() const;  // the delays at their nominal step: what the module counts against its bounds
  // What the path can take at `timing`: each delay at most one PM-timer tick
  // beyond its ticks plus a spin hint and two port reads, each calibration
  // window likewise, every register access at its cost.
  uint64_t BoundNs(const sim::Timing& timing) const;
  // The least the delays and calibration windows alone take.
  uint64_t LeastNs() const;
  // With a PM timer that does not count: every delay and calibration window
  // ends after PM_TIMER_DEAD_READS unchanged reads instead.
  uint64_t DeadTimerNs(const sim::Timing& timing) const;
};

// A command of the lockdown: its size, and the most its response may hold
// (LockdownCommands in report/platform.h).
struct CommandShape {
  uint32_t command_code = 0;
  uint32_t command_size = 0;
  uint32_t response_capacity = 0;
};

// ModuleEntry on any hardware: no wait at all.
WorstCasePath EntryPath();

// LockdownCallback on `hardware` with `commands` sent and the idle-bypass
// cache (token 25) as the module reads it. The boot mode changes no wait:
// the discrete instance does not read it, and during an S3 resume the
// CRB-only device only adds a go-idle write per command.
WorstCasePath LockdownPath(tool::Hardware hardware, uint8_t idle_bypass_cache,
                           const std::vector<CommandShape>& commands);

// The discrete instance's poll step, in microseconds (its header is private
// to dtpm/).
uint32_t DiscretePollStepMicroseconds();

// One delay of `step_us` at `timing`: at most, at least, and with a dead PM
// timer.
uint64_t DelayAtMostNs(uint32_t step_us, const sim::Timing& timing);
uint64_t DelayAtLeastNs(uint32_t step_us);
uint64_t DeadTimerWaitNs(const sim::Timing& timing);

}  // namespace costs
