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
//
// What the path costs depends on the platform: the time of one TPM register
// access (by width: an LPC TPM takes one bus cycle per byte), of one
// PM-timer read, and of the processor's own steps. AccessTimes holds them;
// the simulator's, and typical LPC and SPI figures derived from the buses'
// timing (worst_case.cpp names each figure and where it comes from).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/efi.h"
#include "sim/machine.h"
#include "tools/boot_run.h"

namespace costs {

// What one step costs on a platform, in nanoseconds.
struct AccessTimes {
  std::string name;
  uint32_t tpm_byte_ns = 0;       // one 8-bit TPM register access
  uint32_t tpm_word_ns = 0;       // one 32-bit TPM register access
  uint32_t pm_timer_read_ns = 0;  // one read of the PM timer's I/O port
  uint32_t config_read_ns = 0;    // one PCI Express configuration read (the CRB-only TPM's presence)
  uint32_t tsc_read_ns = 0;
  uint32_t spin_hint_ns = 0;
  uint32_t interrupt_flag_ns = 0;
};

// The simulated machine's costs: every register access alike.
AccessTimes SimulatorTimes(const sim::Timing& timing);
// A TPM on the LPC bus, and one on the TCG SPI bus, with the figures that
// worst_case.cpp derives; the chipset's own reads (PM timer, PCIe
// configuration) and the processor's steps as the simulator has them.
AccessTimes LpcTimes();
AccessTimes SpiTimes();
// The simulator's, LPC's and SPI's, in that order.
std::vector<AccessTimes> PlatformTimes(const sim::Timing& timing);
// Lines that name each bus figure, how it is derived and where it comes
// from, for the report.
std::vector<std::string> BusFigureNotes();

// One wait of the path, made `times` times in a row alike (one per byte for
// the burst count).
struct PathWait {
  std::string name;
  uint32_t bound_us = 0;
  uint32_t step_us = 0;
  bool crb_only = false;  // the CRB-only device's poll: the value in hand is tested before each read
  bool ran_out = false;   // otherwise answered at its last poll
  uint32_t reads_per_poll = 1;
  uint8_t width = 4;        // bytes per register read
  bool first_read = false;  // the value it starts from is a read of its register just before it
  uint64_t times = 1;

  uint64_t Delays() const;  // poll delays of one wait
  uint64_t Reads() const;   // register reads of one wait, the first read included
};

// TPM register accesses, by width.
struct RegisterAccesses {
  uint64_t bytes = 0;  // 8-bit
  uint64_t words = 0;  // 32-bit
  bool operator==(const RegisterAccesses&) const = default;
};

struct WorstCasePath {
  std::string name;
  std::vector<PathWait> waits;
  uint64_t calibrations = 0;  // TSC calibration windows (the CRB-only device's marks)
  RegisterAccesses other;     // TPM register accesses outside the waits
  uint64_t config_reads = 0;  // PCI Express configuration reads

  uint64_t WaitCount() const;  // waits made, each repetition counted
  uint64_t Delays() const;
  RegisterAccesses Accesses() const;  // every TPM register access: the waits' reads and the others
  // TSC reads: each calibration window's two and its mark's own reading.
  uint64_t TscReads() const;
  uint64_t CountedNs() const;  // the delays at their nominal step: what the module counts against its bounds
  // What the path can take at `times`: each delay at most one PM-timer tick
  // beyond its ticks plus a spin hint and two port reads, each calibration
  // window likewise, every register access at its cost.
  uint64_t BoundNs(const AccessTimes& times) const;
  uint64_t BoundNs(const sim::Timing& timing) const { return BoundNs(SimulatorTimes(timing)); }
  // The least the delays and calibration windows alone take.
  uint64_t LeastNs() const;
  // With a PM timer that does not count: every delay and calibration window
  // ends after PM_TIMER_DEAD_READS unchanged reads instead.
  uint64_t DeadTimerNs(const AccessTimes& times) const;
  uint64_t DeadTimerNs(const sim::Timing& timing) const { return DeadTimerNs(SimulatorTimes(timing)); }

  // Adds `part`'s waits, windows and accesses to this path.
  void Append(const WorstCasePath& part);
};

// A command of the lockdown: its size, and the most its response may hold
// (LockdownCommands in costs/platform.h).
struct CommandShape {
  uint32_t command_code = 0;
  uint32_t command_size = 0;
  uint32_t response_capacity = 0;
};

// ModuleEntry on any hardware: no wait; at most the discrete instance's
// detection of a PTP CRB TPM with both caches still to fill.
WorstCasePath EntryPath();

// LockdownCallback on `hardware` with `commands` sent, the idle-bypass cache
// (token 25) as the module reads it and the boot mode. The boot mode changes
// no wait: the discrete instance does not read it, and during an S3 resume
// the CRB-only device only adds a go-idle write per response read.
WorstCasePath LockdownPath(tool::Hardware hardware, uint8_t idle_bypass_cache,
                           const std::vector<CommandShape>& commands,
                           EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION);

// The parts LockdownPath joins: the interface-selector lock and RequestUse,
// then each command; `last`: the command takes its longest way out.
WorstCasePath LockdownOpening(tool::Hardware hardware);
WorstCasePath CommandPath(tool::Hardware hardware, uint8_t idle_bypass_cache, const CommandShape& command, bool last,
                          EFI_BOOT_MODE boot_mode);

// The discrete instance's poll step, in microseconds (its header is private
// to dtpm/).
uint32_t DiscretePollStepMicroseconds();

// One delay of `step_us`: at most, at least, and with a dead PM timer.
uint64_t DelayAtMostNs(uint32_t step_us, const AccessTimes& times);
inline uint64_t DelayAtMostNs(uint32_t step_us, const sim::Timing& timing) {
  return DelayAtMostNs(step_us, SimulatorTimes(timing));
}
uint64_t DelayAtLeastNs(uint32_t step_us);
uint64_t DeadTimerWaitNs(const AccessTimes& times);
inline uint64_t DeadTimerWaitNs(const sim::Timing& timing) { return DeadTimerWaitNs(SimulatorTimes(timing)); }

}  // namespace costs
