// What one lockdown boot costs on the simulated platform, read from the boot
// report: register accesses by register and width beside the protocol's
// floor, and the virtual time split into what the TPM, the registers, the
// polling and the TSC calibration took, beside the floor that the module's
// polling steps allow.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "timer/timer.h"
#include "tools/boot_run.h"

namespace costs {

// One row of the access table: a register (every offset of the CRB data
// buffer folds into "TPM_CRB_DATA_BUFFER") at one width.
struct RegisterKey {
  std::string name;
  uint8_t width;  // bytes
  auto operator<=>(const RegisterKey&) const = default;
};

struct AccessCounts {
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t Total() const { return reads + writes; }
};

using Traffic = std::map<RegisterKey, AccessCounts>;

uint64_t TotalAccesses(const Traffic& traffic);

// The module's register accesses in the boot, by register and width.
Traffic CountAccesses(const tool::BootReport& report);

// The least any driver must do to carry the same commands (as the TPM took
// them and answered them) through the same interface; see costs.cpp for the
// rules. `burst_count`: the FIFO TPM's burst count.
Traffic ProtocolFloor(const tool::BootReport& report, uint32_t burst_count);

// Reads of the completion register (TPM_CRB_CTRL_START, TPM_STS) made while
// a command executed. The module polls in fixed steps, so their number
// follows from the execution time and the step; no status they carry is
// needed.
uint64_t PollsDuringExecution(const tool::BootReport& report);

// The virtual time of a boot, split without overlap. The parts add up to
// `total_ns`.
struct TimeSplit {
  uint64_t total_ns = 0;
  uint64_t execution_ns = 0;                       // the TPM executing commands (start to response due)
  uint64_t register_ns = 0;                        // register accesses outside the executions
  uint64_t overshoot_ns = 0;                       // response due, module not yet on to its next step
  uint64_t calibration_ns = 0;                     // TSC calibration windows
  uint64_t other_ns = 0;                           // everything else: delays of other waits, port and TSC reads
  std::vector<uint64_t> overshoot_per_command_ns;  // SplitTime only, in command order
};

// `calibrations`: calibration windows the boot spent; `calibration_window_ns`
// what one takes on this machine.
TimeSplit SplitTime(const tool::BootReport& report, const sim::Timing& timing, uint64_t calibrations,
                    uint64_t calibration_window_ns);

// The same split for a driver that does only the floor's accesses and polls
// as the module's polling is designed (30-microsecond steps for the discrete
// TPM, read then 140-microsecond delay for the CRB-only TPM) with exact
// delays: the TPM's execution, the floor's register time, the polling
// quantum after each response is due, the calibration windows at their
// nominal 363 PM-timer ticks, and the one delay the CRB-only locality wait
// always makes.
TimeSplit FloorTime(const tool::BootReport& report, const sim::Timing& timing, uint64_t calibrations,
                    uint32_t burst_count);

// The calibration window's nominal length in PM-timer ticks.
inline constexpr uint64_t kNominalCalibrationNs =
    uint64_t{PM_TIMER_CALIBRATION_TICKS} * 1'000'000'000ull / PM_TIMER_FREQUENCY;

}  // namespace costs
