// Time base: busy-wait delays on the ACPI PM timer, and time-stamp-counter
// readings converted to nanoseconds by a calibration against that timer.
// No state is kept between calls and no operation reports a failure.
#pragma once

#include <stdint.h>

inline constexpr uint16_t PM_TIMER_PORT = 0x1808;
inline constexpr uint32_t PM_TIMER_FREQUENCY = 3579545;  // ticks per second
inline constexpr uint32_t PM_TIMER_MASK = 0xFFFFFF;      // 24-bit counter
// The TSC calibration window: about 101.4 microseconds.
inline constexpr uint32_t PM_TIMER_CALIBRATION_TICKS = 363;

// A PM timer that does not count must not hang the boot: a wait also ends
// after this many consecutive polling reads showing the same 24-bit counter
// value. A live counter moves every 279 ns; even at 10 ns per port read (real
// chipsets take about a microsecond) it changes within 28 reads, so a live
// timer never gets near the bound. A dead timer costs about 65 ms per wait
// at 1 us per read; the calibration then reports a frequency of 0. The
// bound ends each wait, not a poll loop: the transports count their polls,
// so with a dead timer and a TPM that never answers, a 90-s wait (3,000,000
// polls of 30 us) still takes 3,000,000 bounds, about 55 hours.
inline constexpr uint32_t PM_TIMER_DEAD_READS = 0x10000;

// Busy-waits Microseconds (converted to PM-timer ticks, rounded down) and
// returns Microseconds unchanged.
uint32_t DelayMicroseconds(uint32_t Microseconds);

// Time-stamp-counter ticks per second, measured over one 363-tick PM-timer
// window (about 101.4 microseconds) with maskable interrupts disabled; the
// earlier interrupt state is restored. 0 when the PM timer did not count.
uint64_t MeasureTscFrequency();

// Converts a time-stamp-counter reading to nanoseconds, measuring the
// frequency anew. Returns 0 when the counter did not advance during the
// calibration or the PM timer did not count (frequency 0).
uint64_t TicksToNanoseconds(uint64_t Ticks);
