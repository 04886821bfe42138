// The time base on the simulated machine: delays measured in virtual PM-timer
// ticks, the calibration's interrupt handling, and the arithmetic checked
// against independent references (native 64-bit division, a 128-bit long
// division written here).
#include "timer/timer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "timer/timer_internal.h"

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kPmHz = 3'579'545;

// --- an independent 128-bit reference --------------------------------------

struct U128 {
  uint64_t high;
  uint64_t low;
};

U128 Multiply(uint64_t a, uint32_t b) {
  const uint64_t low = (a & 0xFFFFFFFFu) * b;
  const uint64_t mid = (a >> 32) * b + (low >> 32);
  return {mid >> 32, (mid << 32) | (low & 0xFFFFFFFFu)};
}

// floor(value / divisor), truncated to 64 bits; plain bitwise long division.
uint64_t DivideTruncated(U128 value, uint64_t divisor) {
  uint64_t rest_high = 0;  // the remainder needs 65 bits: rest_high is bit 64
  uint64_t rest = 0;
  uint64_t quotient = 0;
  for (int bit = 127; bit >= 0; --bit) {
    const uint64_t in = bit >= 64 ? (value.high >> (bit - 64)) & 1 : (value.low >> bit) & 1;
    rest_high = rest >> 63;
    rest = (rest << 1) | in;
    quotient <<= 1;
    if (rest_high != 0 || rest >= divisor) {
      rest -= divisor;
      quotient |= 1;
    }
  }
  return quotient;
}

// Exact floor(ticks * 10^9 / frequency), modulo 2^64.
uint64_t ExactNanoseconds(uint64_t ticks, uint64_t frequency) {
  return DivideTruncated(Multiply(ticks, 1'000'000'000u), frequency);
}

// PM-timer ticks elapsed by virtual time t, not wrapped at 24 bits.
uint64_t TicksAt(uint64_t t_ns) { return DivideTruncated(Multiply(t_ns, kPmHz), kNsPerSecond); }

// A machine whose reads come faster than the counter moves (250 ns < one
// tick of 279 ns), so a wait's end is visible to the tick.
void UseFineReads(sim::Machine& m) {
  m.timing.io_read_ns = 250;
  m.timing.spin_hint_ns = 0;
}

// Runs a wait and returns the ticks from its first port read to its last.
template <typename Wait>
uint64_t TicksWaited(sim::Machine& m, Wait wait) {
  const uint64_t first_read = m.NowNs();
  wait();
  const uint64_t last_read = m.NowNs() - m.timing.io_read_ns;
  return TicksAt(last_read) - TicksAt(first_read);
}

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}

// --- delays -------------------------------------------------------------------

struct DelayCase {
  const char* name;
  uint32_t microseconds;
  uint32_t ticks;  // what DelayMicroseconds must wait
};

class DelayMicrosecondsTest : public testing::TestWithParam<DelayCase> {};

// A single wait of n ticks ends at the first reading past Target: n + 1
// ticks after the first reading, never earlier and, with reads finer than a
// tick, never later.
TEST_P(DelayMicrosecondsTest, WaitsTheConvertedTickCountExactly) {
  const DelayCase& c = GetParam();
  sim::Machine m;
  UseFineReads(m);
  uint32_t returned = 0;
  const uint64_t ticks = TicksWaited(m, [&] { returned = DelayMicroseconds(c.microseconds); });
  EXPECT_EQ(returned, c.microseconds);
  EXPECT_EQ(ticks, uint64_t{c.ticks} + 1);
  EXPECT_EQ(m.interrupt_disables, 0u);
  EXPECT_TRUE(m.interrupts_enabled);
}

INSTANTIATE_TEST_SUITE_P(Table, DelayMicrosecondsTest,
                         testing::Values(DelayCase{"zero", 0, 0}, DelayCase{"one", 1, 3},
                                         DelayCase{"discrete_poll", 30, 107}, DelayCase{"crb_only_poll", 140, 501},
                                         DelayCase{"one_millisecond", 1000, 3579},
                                         DelayCase{"product_above_32_bits", 1200, 4295},
                                         DelayCase{"nearly_a_full_piece", 1171740, 0x3FFFF8},
                                         // Beyond 2^32 ticks only the low 32 bits are waited.
                                         DelayCase{"ticks_wrap_to_zero", 1199864032, 0},
                                         DelayCase{"ticks_wrap_past_zero", 1199864400, 1317}),
                         CaseName<DelayCase>);

// Longer waits are cut into pieces; each piece adds its own "+1" tick and
// may start one tick after the previous piece ended.
struct PieceCase {
  const char* name;
  uint32_t ticks;
  uint32_t pieces;
  uint32_t io_read_ns;  // coarse reads keep the longest case quick
};

class WaitPmTimerTicksTest : public testing::TestWithParam<PieceCase> {};

TEST_P(WaitPmTimerTicksTest, SplitsIntoPiecesAndWaitsEachOne) {
  const PieceCase& c = GetParam();
  sim::Machine m;
  m.timing.io_read_ns = c.io_read_ns;
  m.timing.spin_hint_ns = 0;
  const uint64_t ticks_per_read = (uint64_t{c.io_read_ns} * kPmHz + kNsPerSecond - 1) / kNsPerSecond;
  const uint64_t ticks = TicksWaited(m, [&] { WaitPmTimerTicks(c.ticks); });
  const uint64_t least = uint64_t{c.ticks} + c.pieces;
  EXPECT_GE(ticks, least);
  // Each piece may end up to one read late and the next piece's first
  // read comes one read later.
  EXPECT_LE(ticks, least + c.pieces * 2 * ticks_per_read);
}

INSTANTIATE_TEST_SUITE_P(Table, WaitPmTimerTicksTest,
                         testing::Values(PieceCase{"largest_partial_piece", 0x3FFFFF, 1, 250},
                                         PieceCase{"zero_then_one_full_piece", 0x400000, 2, 250},
                                         PieceCase{"partial_then_two_full_pieces", 0x800123, 3, 250},
                                         // 100 us per read is still far more often than once per
                                         // 0x800000 ticks, which the bit-23 test needs.
                                         PieceCase{"all_bits_set", 0xFFFFFFFF, 1024, 100'000}),
                         CaseName<PieceCase>);

// The counter wraps from 0xFFFFFF to 0 and the port may return anything in
// bits 24..31: neither may end the wait at once or a whole wrap later.
struct WrapCase {
  const char* name;
  uint32_t start_ticks;
  uint32_t high_bits;
};

class PmTimerWrapTest : public testing::TestWithParam<WrapCase> {};

TEST_P(PmTimerWrapTest, WaitEndsJustPastTheTarget) {
  const WrapCase& c = GetParam();
  for (const uint32_t n : {0u, 1u, 107u, 501u}) {
    sim::Machine m;
    UseFineReads(m);
    m.pm_timer.start_ticks = c.start_ticks;
    m.pm_timer.high_bits = c.high_bits;
    EXPECT_EQ(TicksWaited(m, [&] { WaitPmTimerTicks(n); }), uint64_t{n} + 1) << "n=" << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PmTimerWrapTest,
                         testing::Values(WrapCase{"no_wrap", 0, 0}, WrapCase{"target_beyond_top", 0xFFFFFF - 50, 0},
                                         WrapCase{"at_top", 0xFFFFFF, 0}, WrapCase{"target_is_top", 0xFFFFFF - 107, 0},
                                         WrapCase{"high_bits_all_set", 0xFFFFFF - 50, 0xFF000000},
                                         WrapCase{"high_bits_set_no_wrap", 0x123456, 0xFF000000},
                                         WrapCase{"high_bit_31", 0xFFFFFF, 0x80000000},
                                         WrapCase{"high_bits_pattern", 0x7FFFF0, 0x5A000000}),
                         CaseName<WrapCase>);

// Reads far faster than the counter moves (1 ns each, so about 280 equal
// readings per tick) must not be taken for a dead timer.
TEST(PmTimerDeadBound, FastReadsOfALiveTimerDoNotEndTheWaitEarly) {
  sim::Machine m;
  m.timing.io_read_ns = 1;
  m.timing.spin_hint_ns = 0;
  EXPECT_EQ(TicksWaited(m, [] { WaitPmTimerTicks(501); }), 502u);
}

TEST(PmTimerDeadBound, EveryPieceOfADeadTimerEndsAtTheBound) {
  struct Case {
    uint32_t ticks;
    uint32_t pieces;
    uint32_t high_bits;
  };
  for (const Case& c : {Case{0, 1, 0}, Case{107, 1, 0}, Case{107, 1, 0xFF000000}, Case{0xC00005, 4, 0}}) {
    sim::Machine m;
    m.pm_timer.dead = true;
    m.pm_timer.start_ticks = 0x123456;
    m.pm_timer.high_bits = c.high_bits;
    WaitPmTimerTicks(c.ticks);
    EXPECT_EQ(m.io_reads, uint64_t{c.pieces} * (1 + PM_TIMER_DEAD_READS)) << "ticks=" << c.ticks;
  }
}

// --- calibration ----------------------------------------------------------------

TEST(MeasureTscFrequency, RestoresTheInterruptStateItFound) {
  for (const bool enabled : {true, false}) {
    sim::Machine m;
    m.interrupts_enabled = enabled;
    const uint64_t frequency = MeasureTscFrequency();
    EXPECT_EQ(m.interrupts_enabled, enabled);
    // Interrupts are off for the window in both cases: disabled once when
    // they were on, never re-enabled when they were off.
    EXPECT_EQ(m.interrupt_disables, enabled ? 1u : 0u);
    EXPECT_NE(frequency, 0u);
  }
}

// The 363-tick window scaled by 9861 gives the TSC frequency to within the
// read granularity (one port read of about a microsecond in 101 us).
TEST(MeasureTscFrequency, MeasuresTheConfiguredFrequency) {
  for (const uint64_t hz :
       {25'000'000ull, 1'000'000'000ull, 2'000'000'000ull, 3'300'000'000ull, 5'000'000'000'000ull}) {
    sim::Machine m;
    m.tsc.frequency_hz = hz;
    m.tsc.start = 0xFFFFFFFF00000000ull;  // the reading may be anywhere
    const uint64_t frequency = MeasureTscFrequency();
    EXPECT_GE(frequency, hz - hz / 100) << hz;
    EXPECT_LE(frequency, hz + hz / 50) << hz;
    EXPECT_EQ(frequency % 9861, 0u);
  }
}

// The window's start and end readings lie on either side of a carry out of
// the counter's low word, or of the counter's wrap at 2^64: the elapsed count,
// and so the frequency, must be the one measured where nothing carries.
struct CarryCase {
  const char* name;
  uint64_t boundary;  // the counter passes this value halfway through the window
  uint64_t hz;
};

class CalibrationCarryTest : public testing::TestWithParam<CarryCase> {};

TEST_P(CalibrationCarryTest, ElapsedCountIsTheSameAsWithoutACarry) {
  const CarryCase& c = GetParam();
  uint64_t reference = 0;
  {
    sim::Machine m;
    m.tsc.frequency_hz = c.hz;
    reference = MeasureTscFrequency();
  }
  ASSERT_NE(reference, 0u);

  sim::Machine m;
  m.tsc.frequency_hz = c.hz;
  const uint64_t half_window = c.hz / 20'000;  // the counter's advance in 50 us
  m.tsc.start = c.boundary - half_window;
  const uint64_t began = m.NowNs();
  EXPECT_EQ(MeasureTscFrequency(), reference);
  // The window did straddle the boundary: its first reading comes within
  // 10 us of the start, its last one after the boundary.
  EXPECT_LT(m.TscAt(began + 10'000) - m.tsc.start, half_window);
  EXPECT_GT(m.TscAt(m.NowNs()) - m.tsc.start, half_window);
}

INSTANTIATE_TEST_SUITE_P(Table, CalibrationCarryTest,
                         testing::Values(CarryCase{"low_word_carries_2GHz", 1ull << 32, 2'000'000'000},
                                         CarryCase{"low_word_carries_25MHz", 1ull << 32, 25'000'000},
                                         CarryCase{"carry_into_a_nonzero_high_word", 3ull << 32, 3'300'000'000},
                                         CarryCase{"counter_wraps_to_zero", 0, 2'000'000'000}),
                         CaseName<CarryCase>);

TEST(MeasureTscFrequency, StuckCounterOrDeadTimerGiveNoFrequency) {
  for (const bool dead_timer : {false, true}) {
    sim::Machine m;
    m.tsc.stuck = !dead_timer;
    m.pm_timer.dead = dead_timer;
    m.tsc.start = 123456789;
    EXPECT_EQ(MeasureTscFrequency(), 0u);
    EXPECT_EQ(TicksToNanoseconds(5'000'000'000ull), 0u);
    EXPECT_TRUE(m.interrupts_enabled);
  }
}

// --- conversion -----------------------------------------------------------------

// The virtual clock is deterministic: a fresh machine with the same settings
// measures the same frequency that TicksToNanoseconds will measure on the
// next fresh machine.
void Configure(sim::Machine& m, uint64_t hz) { m.tsc.frequency_hz = hz; }

uint64_t FrequencyOnFreshMachine(uint64_t hz) {
  sim::Machine m;
  Configure(m, hz);
  return MeasureTscFrequency();
}

uint64_t NanosecondsOnFreshMachine(uint64_t hz, uint64_t ticks) {
  sim::Machine m;
  Configure(m, hz);
  return TicksToNanoseconds(ticks);
}

// Frequencies below 2^34 keep the whole remainder, so the result is exact;
// above, the remainder and the frequency lose the same low bits and the
// fraction may be off by a nanosecond or two either way.
bool Close(uint64_t got, uint64_t exact, uint64_t frequency) {
  const uint64_t tolerance = frequency < (1ull << 34) ? 0 : 2;
  return got - exact <= tolerance || exact - got <= tolerance;
}

struct ConversionCase {
  const char* name;
  uint64_t hz;
};

class TicksToNanosecondsTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(TicksToNanosecondsTest, MatchesTheExactQuotient) {
  const uint64_t hz = GetParam().hz;
  const uint64_t f = FrequencyOnFreshMachine(hz);
  ASSERT_NE(f, 0u);
  const std::vector<uint64_t> ticks = {0,
                                       1,
                                       f - 1,
                                       f,
                                       f + 1,
                                       2 * f - 1,
                                       0xFFFFFFFFull,
                                       0x100000000ull,
                                       (1ull << 34) - 1,
                                       1ull << 40,
                                       0x8000000000000000ull,
                                       0xFFFFFFFFFFFFFFFFull - 1,
                                       0xFFFFFFFFFFFFFFFFull};
  for (const uint64_t t : ticks) {
    const uint64_t exact = ExactNanoseconds(t, f);
    const uint64_t got = NanosecondsOnFreshMachine(hz, t);
    EXPECT_TRUE(Close(got, exact, f)) << "ticks=" << t << " f=" << f << " got=" << got << " exact=" << exact;
  }
}

TEST_P(TicksToNanosecondsTest, SeededSweepMatchesTheExactQuotient) {
  const uint64_t hz = GetParam().hz;
  const uint64_t f = FrequencyOnFreshMachine(hz);
  std::mt19937_64 random(0x7153C0DEull ^ hz);
  for (int i = 0; i < 300; ++i) {
    const uint64_t t = random() >> (random() % 64);
    const uint64_t exact = ExactNanoseconds(t, f);
    const uint64_t got = NanosecondsOnFreshMachine(hz, t);
    EXPECT_TRUE(Close(got, exact, f)) << "ticks=" << t << " f=" << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TicksToNanosecondsTest,
                         testing::Values(ConversionCase{"slow_25MHz", 25'000'000},
                                         ConversionCase{"typical_2GHz", 2'000'000'000},
                                         ConversionCase{"fast_4_7GHz", 4'700'000'000},
                                         // A TSC that moves once per window: the frequency is 9861
                                         // and whole seconds times 10^9 wrap at 64 bits.
                                         ConversionCase{"one_tick_per_window", 12'000},
                                         // Beyond 2^34 ticks per second the remainder is shifted.
                                         ConversionCase{"remainder_shifted_30GHz", 30'000'000'000},
                                         ConversionCase{"remainder_shifted_5THz", 5'000'000'000'000}),
                         CaseName<ConversionCase>);

// --- HighestSetBit and the division ---------------------------------------------

TEST(HighestSetBit, Table) {
  struct Case {
    uint64_t value;
    int32_t index;
  };
  for (const Case& c : {Case{0, -1}, Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{0x80000000ull, 31},
                        Case{0xFFFFFFFFull, 31}, Case{0x100000000ull, 32}, Case{0x1FFFFFFFFull, 32},
                        Case{0x8000000000000000ull, 63}, Case{0xFFFFFFFFFFFFFFFFull, 63}}) {
    EXPECT_EQ(HighestSetBit(c.value), c.index) << std::hex << c.value;
  }
  for (int bit = 0; bit < 64; ++bit) {
    EXPECT_EQ(HighestSetBit(1ull << bit), bit);
    EXPECT_EQ(HighestSetBit((1ull << bit) | 1), bit);
    EXPECT_EQ(HighestSetBit(~0ull >> (63 - bit)), bit);
  }
}

void ExpectNativeDivision(uint64_t dividend, uint64_t divisor) {
  uint64_t remainder = ~0ull;
  EXPECT_EQ(DivideWithRemainder64(dividend, divisor, &remainder), dividend / divisor)
      << std::hex << dividend << " / " << divisor;
  EXPECT_EQ(remainder, dividend % divisor) << std::hex << dividend << " % " << divisor;
  EXPECT_EQ(DivideWithRemainder64(dividend, divisor, nullptr), dividend / divisor);
}

TEST(DivideWithRemainder64, TableMatchesNativeDivision) {
  struct Case {
    uint64_t dividend;
    uint64_t divisor;
  };
  const uint64_t max = 0xFFFFFFFFFFFFFFFFull;
  for (const Case& c : {
           Case{0, 1},
           Case{max, 1},
           Case{max, 2},
           Case{max, 3},
           Case{max, 10},
           Case{1'000'000ull * 3579545, 1'000'000},
           Case{0xFFFFFFFFull * 3579545, 1'000'000},
           Case{max, 0xFFFFFFFFull},
           Case{0xFFFFFFFE00000001ull, 0xFFFFFFFFull},  // quotient 2^32 - 1
           Case{max, 0x100000000ull},
           Case{max, 0x100000001ull},
           Case{0xFFFFFFFF00000000ull, 0x100000001ull},
           Case{max, 0x8000000000000000ull},
           Case{0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull},
           Case{max, max},
           Case{max - 1, max},
           Case{5, max},
           Case{0x123456789ABCDEFull, 0x123456789ABCDEFull},
           // Estimates one too large: the discarded low divisor bits matter.
           Case{0x8000000000000000ull, 0x80000000FFFFFFFFull},
           Case{max, 0x1FFFFFFFFull},
           Case{0xFFFFFFFF00000000ull, 0x1FFFFFFFFull},
           Case{0x00000001FFFFFFFEull, 0x1FFFFFFFFull},
           Case{0xFEDCBA9876543210ull, 0x00000002FFFFFFFFull},
           Case{0xFFFFFFFFFFFFFFFEull, 0x00000003FFFFFFFFull},
       }) {
    ExpectNativeDivision(c.dividend, c.divisor);
  }
}

TEST(DivideWithRemainder64, SeededSweepMatchesNativeDivision) {
  std::mt19937_64 random(0xD1F1DEull);
  for (int i = 0; i < 200'000; ++i) {
    const uint64_t dividend = random() >> (random() % 64);
    uint64_t divisor = random() >> (random() % 64);
    if (divisor == 0) divisor = 1;
    ExpectNativeDivision(dividend, divisor);
  }
}

}  // namespace
