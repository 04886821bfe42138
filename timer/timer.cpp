#include "timer/timer.h"

#include "platform/port.h"
#include "timer/timer_internal.h"

// The calibration and the conversion stay separate calls even when the module
// is optimised as a whole: inlined, they share one frame, and the conversion's
// temporaries would then sit on the stack during the calibration's wait.
#define TIME_BASE_OUT_OF_LINE __attribute__((noinline))

namespace {

constexpr uint32_t MicrosecondsPerSecond = 1000000;
constexpr uint64_t NanosecondsPerSecond = 1000000000;

constexpr uint32_t LongestWaitTicks = 0x400000;  // about 1.17 s
constexpr uint32_t PartialPieceMask = 0x3FFFFF;
// Set in Target - reading once the counter has passed Target. A piece is at
// most 0x400000 ticks, so the difference starts with this bit clear; a borrow
// only travels upwards, so the 24-bit wrap and bits 24..31 of the port do not
// disturb it.
constexpr uint32_t PassedTargetBit = 0x800000;

constexpr uint32_t CalibrationWindowTicks = PM_TIMER_CALIBRATION_TICKS;
constexpr uint64_t CalibrationMultiplier = 9861;  // 3579545 / 363, rounded down
constexpr int32_t HighestRemainderBit = 33;

// See PM_TIMER_DEAD_READS.
constexpr uint32_t DeadTimerReads = PM_TIMER_DEAD_READS;

// The 24-bit counter value of a port reading.
uint32_t Counter(uint32_t reading) { return reading & PM_TIMER_MASK; }

// Polls the PM timer until the counter has passed Target. FirstReading is the
// reading Target was formed from. Returns false when the counter stood still
// for DeadTimerReads consecutive reads instead.
bool PollPastTarget(uint32_t Target, uint32_t FirstReading) {
  uint32_t previous = Counter(FirstReading);
  uint32_t unchanged = 0;
  for (;;) {
    port::SpinHint();
    const uint32_t reading = port::IoRead32(PM_TIMER_PORT);
    if (((Target - reading) & PassedTargetBit) != 0) return true;
    if (Counter(reading) == previous) {
      if (++unchanged >= DeadTimerReads) return false;
    } else {
      previous = Counter(reading);
      unchanged = 0;
    }
  }
}

void WaitPiece(uint32_t Ticks) {
  const uint32_t first = port::IoRead32(PM_TIMER_PORT);
  // The sum is deliberately not masked again: the bit-23 test handles a
  // target beyond 0xFFFFFF.
  (void)PollPastTarget(Counter(first) + Ticks, first);
}

// Divides (High:Low) by Divisor when High < Divisor, so that the quotient
// fits in 32 bits; restoring shift-and-subtract division keeps the IA-32
// build free of compiler runtime helpers.
uint32_t Divide64By32(uint32_t High, uint32_t Low, uint32_t Divisor, uint32_t* Remainder) {
  if (High == 0) {
    // The common case of every poll delay: one native 32-bit division.
    *Remainder = Low % Divisor;
    return Low / Divisor;
  }
  uint32_t rest = High;
  uint32_t quotient = 0;
  for (int bit = 31; bit >= 0; --bit) {
    // rest < Divisor, so 2 * rest + 1 < 2^33: the bit shifted out is the
    // only overflow and means the partial dividend exceeds Divisor.
    const bool carry = (rest & 0x80000000u) != 0;
    rest = (rest << 1) | ((Low >> bit) & 1u);
    quotient <<= 1;
    if (carry || rest >= Divisor) {
      rest -= Divisor;
      quotient |= 1u;
    }
  }
  *Remainder = rest;
  return quotient;
}

// 64-by-32-bit division in two steps: the upper half, then that step's
// remainder joined with the lower half.
uint64_t Divide64ByU32(uint64_t Dividend, uint32_t Divisor, uint32_t* Remainder) {
  const uint32_t high = static_cast<uint32_t>(Dividend >> 32);
  const uint32_t quotientHigh = high / Divisor;
  uint32_t rest = high % Divisor;
  const uint32_t quotientLow = Divide64By32(rest, static_cast<uint32_t>(Dividend), Divisor, &rest);
  *Remainder = rest;
  return (static_cast<uint64_t>(quotientHigh) << 32) | quotientLow;
}

int32_t HighestSetBit32(uint32_t Value) {
  if (Value == 0) return -1;
  int32_t index = 31;
  while ((Value & 0x80000000u) == 0) {
    Value <<= 1;
    --index;
  }
  return index;
}

// Ticks * 10^9 / Frequency as whole seconds and a fraction. Kept out of
// line: its 64-bit temporaries make the largest frame of the time base.
TIME_BASE_OUT_OF_LINE uint64_t ScaleToNanoseconds(uint64_t Ticks, uint64_t Frequency) {
  // A counter that did not advance (or a timer that did not count) gives no
  // time base; 0 instead of a division by zero.
  if (Frequency == 0) return 0;
  uint64_t remainder;
  const uint64_t quotient = DivideWithRemainder64(Ticks, Frequency, &remainder);
  const uint64_t whole = quotient * NanosecondsPerSecond;
  // Keep R below 2^34 so that R * 10^9 fits in 64 bits; the divisor loses
  // the same low bits.
  int32_t shift = HighestSetBit(remainder) - HighestRemainderBit;
  if (shift < 0) shift = 0;
  const uint64_t fraction =
      DivideWithRemainder64((remainder >> shift) * NanosecondsPerSecond, Frequency >> shift, nullptr);
  return whole + fraction;
}

}  // namespace

uint32_t DelayMicroseconds(uint32_t Microseconds) {
  const uint64_t product = static_cast<uint64_t>(Microseconds) * PM_TIMER_FREQUENCY;
  uint32_t unused;
  WaitPmTimerTicks(static_cast<uint32_t>(Divide64ByU32(product, MicrosecondsPerSecond, &unused)));
  return Microseconds;
}

void WaitPmTimerTicks(uint32_t Ticks) {
  WaitPiece(Ticks & PartialPieceMask);
  for (uint32_t pieces = Ticks >> 22; pieces != 0; --pieces) WaitPiece(LongestWaitTicks);
}

TIME_BASE_OUT_OF_LINE uint64_t MeasureTscFrequency() {
  const bool wasEnabled = port::InterruptsEnabled();
  port::DisableInterrupts();
  const uint32_t first = port::IoRead32(PM_TIMER_PORT);
  // The start is held, and the elapsed count formed, in 32-bit words: a
  // 64-bit value kept across the wait costs an aligned stack slot on IA-32.
  const uint64_t t0 = port::ReadTimeStampCounter();
  const uint32_t startLow = static_cast<uint32_t>(t0);
  const uint32_t startHigh = static_cast<uint32_t>(t0 >> 32);
  const bool counted = PollPastTarget(Counter(first) + CalibrationWindowTicks, first);
  const uint64_t t1 = port::ReadTimeStampCounter();
  if (wasEnabled) port::EnableInterrupts();
  // Without a counting PM timer the window has no known length: report no
  // frequency rather than a wrong one.
  if (!counted) return 0;
  const uint32_t endLow = static_cast<uint32_t>(t1);
  const uint32_t elapsedLow = endLow - startLow;
  const uint32_t elapsedHigh = static_cast<uint32_t>(t1 >> 32) - startHigh - (endLow < startLow ? 1u : 0u);
  return ((static_cast<uint64_t>(elapsedHigh) << 32) | elapsedLow) * CalibrationMultiplier;
}

uint64_t TicksToNanoseconds(uint64_t Ticks) {
  // The calibration returns before the conversion starts, so its wait never
  // runs under the conversion's frame.
  return ScaleToNanoseconds(Ticks, MeasureTscFrequency());
}

int32_t HighestSetBit(uint64_t Value) {
  const uint32_t high = static_cast<uint32_t>(Value >> 32);
  if (high != 0) return 32 + HighestSetBit32(high);
  return HighestSetBit32(static_cast<uint32_t>(Value));
}

uint64_t DivideWithRemainder64(uint64_t Dividend, uint64_t Divisor, uint64_t* Remainder) {
  // Restoring shift-and-subtract division, one quotient bit per step: the
  // smallest code and frame for a division that runs twice per time stamp.
  // The dividend leaves the word at the top as the quotient's bits enter at
  // the bottom, so one 64-bit value serves as both.
  uint64_t quotient = Dividend;
  uint64_t rest = 0;
  for (int step = 0; step < 64; ++step) {
    // rest < Divisor, so the bit shifted out of rest is the only overflow and
    // means the partial dividend exceeds Divisor.
    const bool carry = (rest >> 63) != 0;
    rest = (rest << 1) | (quotient >> 63);
    quotient <<= 1;
    if (carry || rest >= Divisor) {
      rest -= Divisor;
      quotient |= 1u;
    }
  }
  if (Remainder != nullptr) *Remainder = rest;
  return quotient;
}
