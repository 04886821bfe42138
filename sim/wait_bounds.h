// The module's waits as the host side reckons with them: each wait's bound
// and the poll steps, and what one exchange's waits add up to. The tests,
// the fuzz targets and the cost report take their time allowances from
// here, never from figures of their own. Written from the PTP's time-outs
// and the module's design, on its own like the host register map;
// tests/sim/models/wait_bounds_test.cpp holds every figure against the
// module's constants.
//
// A wait polls: it tests the register, and while the condition does not
// show it delays one step and counts it, giving up once the count of
// delays reaches the bound. Polls(bound, step) is how many delays that is.
#pragma once

#include <cstdint>

namespace sim::waits {

// Poll steps, in microseconds.
inline constexpr uint32_t kDiscretePollUs = 30;
inline constexpr uint32_t kCrbOnlyPollUs = 140;

constexpr uint32_t Polls(uint64_t bound_us, uint32_t step_us) {
  return static_cast<uint32_t>((bound_us + step_us - 1) / step_us);
}

// The discrete TPM through the FIFO interface, in microseconds.
inline constexpr uint32_t kFifoLocalityUs = 750'000;      // activeLocality (TIMEOUT_A)
inline constexpr uint32_t kFifoReadyUs = 2'000'000;       // commandReady (TIMEOUT_B)
inline constexpr uint32_t kFifoBurstCountUs = 750'000;    // a burst count other than 0, at each read of it
inline constexpr uint32_t kFifoCommandTakenUs = 750'000;  // stsValid with Expect clear after the last byte
inline constexpr uint32_t kFifoResponseUs = 90'000'000;   // dataAvail: the longest command
inline constexpr uint32_t kFifoCancelUs = 2'000'000;      // dataAvail after a cancel

// The discrete TPM through the CRB interface, in microseconds.
inline constexpr uint32_t kCrbLocalityUs = 750'000;    // TPM_LOC_STS.Granted
inline constexpr uint32_t kCrbIdleUs = 200'000;        // tpmIdle set (TIMEOUT_C)
inline constexpr uint32_t kCrbReadyUs = 200'000;       // cmdReady taken, tpmIdle clear (TIMEOUT_C)
inline constexpr uint32_t kCrbCommandUs = 90'000'000;  // START clear: the longest command
inline constexpr uint32_t kCrbCancelUs = 2'000'000;    // START clear after a cancel

// The CRB-only TPM, in microseconds. Its register-valid wait goes on while
// the count is at most 30 ms.
inline constexpr uint32_t kCrbOnlyRegisterValidUs = 30'000 + 1;
inline constexpr uint32_t kCrbOnlyLocalityUs = 750'000;
inline constexpr uint32_t kCrbOnlyCommandReadyUs = 200'000;
inline constexpr uint32_t kCrbOnlyCompletionUs = 3'500'000;

// What one command's waits add up to at their bounds, in microseconds,
// besides the locality request (RequestUse):
// FIFO: ready, command taken, the response and its cancel; and one
// burst-count wait per read of the burst count (kFifoBurstCountUs each).
inline constexpr uint64_t kFifoCommandWaitsUs =
    uint64_t{kFifoReadyUs} + kFifoCommandTakenUs + kFifoResponseUs + kFifoCancelUs;
// CRB: idle before the command, the two ready waits, the command and its
// cancel, and idle after it.
inline constexpr uint64_t kCrbCommandWaitsUs =
    uint64_t{kCrbIdleUs} + 2 * uint64_t{kCrbReadyUs} + kCrbCommandUs + kCrbCancelUs + kCrbIdleUs;
// CRB-only, whose exchange requests locality 0 itself: register valid,
// locality, command ready and completion, each at its whole polls.
inline constexpr uint64_t kCrbOnlyExchangeWaitsUs =
    uint64_t{Polls(kCrbOnlyRegisterValidUs, kCrbOnlyPollUs) + Polls(kCrbOnlyLocalityUs, kCrbOnlyPollUs) +
             Polls(kCrbOnlyCommandReadyUs, kCrbOnlyPollUs) + Polls(kCrbOnlyCompletionUs, kCrbOnlyPollUs)} *
    kCrbOnlyPollUs;

}  // namespace sim::waits
