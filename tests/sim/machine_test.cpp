// The simulated machine's PM timer: however the reads are spaced, whatever
// else moves the clock between them and however the timer is configured,
// each reading is the exact scaled clock at the time of the read, as
// PmTimerTicksAt computes it from scratch. The timer keeps its count
// incrementally (sim/machine.h), so this holds it to the formula.
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr uint16_t kPmTimerPort = 0x1808;

struct Spacing {
  const char* name;
  std::vector<uint64_t> steps;  // extra virtual time before each read, in turn
  uint32_t io_read_ns = 1000;
};

void PrintTo(const Spacing& s, std::ostream* out) { *out << s.name; }

// What the port returns for a read at `time_ns`.
uint32_t Expected(const sim::Machine& m, uint64_t time_ns) {
  return m.PmTimerTicksAt(time_ns) | (m.pm_timer.high_bits & 0xFF000000u);
}

class PmTimerReading : public ::testing::TestWithParam<Spacing> {};

TEST_P(PmTimerReading, IsTheScaledClockAtEveryRead) {
  sim::Machine m;
  m.timing.io_read_ns = GetParam().io_read_ns;
  m.pm_timer.start_ticks = 0xFFFF00;  // wraps early on
  const std::vector<uint64_t>& steps = GetParam().steps;
  for (size_t i = 0; i < 20'000; ++i) {
    m.AdvanceNs(steps[i % steps.size()]);
    if (i == 9'000) m.pm_timer.high_bits = 0xA5000000;
    const uint64_t at = m.NowNs();
    ASSERT_EQ(m.IoRead32(kPmTimerPort), Expected(m, at)) << "read " << i << " at " << at << " ns";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PmTimerReading,
    ::testing::ValuesIn(std::vector<Spacing>{
        {.name = "BusyWait", .steps = {40}},  // spin hint and read, over and over
        {.name = "PollOfThirtyReads", .steps = {1000, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40}},
        {.name = "ThreeStepsInTurn", .steps = {40, 1000, 40, 2000}},        // more steps than the timer keeps
        {.name = "NoTimeBetweenReads", .steps = {0}, .io_read_ns = 0},      // a zero-length step
        {.name = "AroundTheStepLimit", .steps = {3999, 4000, 4001, 5000}},  // io_read_ns 1000 on top
        {.name = "LongGaps", .steps = {1'000'000'007, 40, 3'000'000'000'000}},
        {.name = "OddNanoseconds", .steps = {1, 3, 7, 11, 13, 17, 19, 23}, .io_read_ns = 1},
    }),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Random spacing, a changing read cost, and the timer stopped and restarted
// in between.
TEST(PmTimerReading, SeededSweepIsTheScaledClock) {
  sim::Machine m;
  std::mt19937 random(23);
  for (size_t i = 0; i < 200'000; ++i) {
    const uint32_t kind = random() % 100;
    if (kind < 2) {
      m.AdvanceNs(random() % 10'000'000'000ull);
    } else if (kind < 60) {
      m.AdvanceNs(40);
    } else {
      m.AdvanceNs(random() % 6000);
    }
    if (kind == 99) m.timing.io_read_ns = random() % 3000;
    if (i % 50'000 == 25'000) m.pm_timer.dead = !m.pm_timer.dead;
    const uint64_t at = m.NowNs();
    ASSERT_EQ(m.IoRead32(kPmTimerPort), Expected(m, at)) << "read " << i << " at " << at << " ns";
  }
}

// Each read and spin hint is counted and costs its configured time; another
// port reads all ones.
TEST(PortRead, CountsAndCostsItsTime) {
  sim::Machine m;
  m.timing.io_read_ns = 700;
  m.timing.spin_hint_ns = 30;
  m.SpinHint();
  EXPECT_EQ(m.IoRead32(0x80), 0xFFFFFFFFu);
  (void)m.IoRead32(kPmTimerPort);
  EXPECT_EQ(m.io_reads, 2u);
  EXPECT_EQ(m.spin_hints, 1u);
  EXPECT_EQ(m.NowNs(), 1430u);
}

}  // namespace
