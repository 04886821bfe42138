// The simulated machine's PM timer: however the reads are spaced, whatever
// else moves the clock between them and however the timer is configured,
// each reading is the exact scaled clock at the time of the read, as
// PmTimerTicksAt computes it from scratch. The timer keeps its count
// incrementally (sim/machine.h), so this holds it to the formula.
//
// The MMIO bus: each access reaches the device that holds all of its bytes,
// and a lane a device opens answers exactly the accesses it may, as the
// device would, counted, timed, traced and filtered as any other.
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sim/port_backend.h"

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
        // a wait's first reading after the poll's own step, the steps of
        // the polls changing, and a busy-wait's step changing
        {.name = "PollsOfChangingSteps",
         .steps = {1000, 40, 40, 40, 40, 2000, 40, 40, 40, 2000, 40, 40, 3000, 40, 40, 40, 100, 100, 100, 100, 40}},
        // exactly 2^32 ns later than the busy-wait's next reading
        {.name = "TwoToTheThirtyTwoNanosecondsLate", .steps = {40, 40, 40, 40, 40 + (uint64_t{1} << 32)}},
        // ... after a reading just below 2^32 ns whose next is above it
        {.name = "LateAcrossTheHalves", .steps = {(uint64_t{1} << 32) - 3640, 40, 40, 40, 40 + (uint64_t{1} << 32)}},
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

// The clock's time is kept as two 32-bit halves: every way the clock moves
// carries into the upper half. Each step starts 500 ns below 2^32 ns, after
// a busy-wait, so that a PM-timer read takes the busy-wait's way.
TEST(VirtualClock, EveryStepCarriesIntoTheUpperHalf) {
  struct Step {
    const char* name;
    void (*take)(sim::Machine&);
    uint64_t ns;
  };
  const Step steps[] = {
      {"spin hint", [](sim::Machine& m) { m.SpinHint(); }, 40},
      {"PM-timer read", [](sim::Machine& m) { (void)m.IoRead32(kPmTimerPort); }, 1000},
      {"other port read", [](sim::Machine& m) { (void)m.IoRead32(0x80); }, 1000},
      {"TSC read", [](sim::Machine& m) { (void)m.ReadTsc(); }, 10},
      {"interrupt flag", [](sim::Machine& m) { m.SetInterruptFlag(false); }, 10},
      {"register read", [](sim::Machine& m) { (void)m.MmioRead(0x1000, 4); }, 1000},
      {"register write", [](sim::Machine& m) { m.MmioWrite(0x1000, 1, 0); }, 1000},
      {"advance", [](sim::Machine& m) { m.AdvanceNs(700); }, 700},
  };
  constexpr uint64_t kHalf = uint64_t{1} << 32;
  for (const Step& step : steps) {
    for (bool traced : {false, true}) {
      sim::Machine m;
      m.record_trace = traced;
      m.AdvanceNs(kHalf - 500 - 6 * 1040);
      for (int i = 0; i < 6; ++i) {
        (void)m.IoRead32(kPmTimerPort);
        m.SpinHint();
      }
      ASSERT_EQ(m.NowNs(), kHalf - 500);
      step.take(m);
      EXPECT_EQ(m.NowNs(), kHalf - 500 + step.ns) << step.name << (traced ? ", traced" : "");
      const uint64_t at = m.NowNs();
      EXPECT_EQ(m.IoRead32(kPmTimerPort), Expected(m, at)) << step.name;
    }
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

// The port backend's busy-wait entry points reach the machine directly, and
// the entry they are given while a backend diverts the seam: for a machine
// made before the diversion and for one made during it.
int diverted_reads = 0;
int diverted_spins = 0;
uint32_t DivertedRead(uint16_t) {
  ++diverted_reads;
  return 0x5EA4u;
}
void DivertedSpin() { ++diverted_spins; }

TEST(PortSeam, ReachesTheMachineUnlessDiverted) {
  diverted_reads = diverted_spins = 0;
  auto use = [] {
    (void)sim::backend::IoRead32(0x80, DivertedRead);
    sim::backend::SpinHint(DivertedSpin);
  };
  {
    sim::Machine m;
    EXPECT_EQ(sim::backend::IoRead32(0x80, DivertedRead), 0xFFFFFFFFu);
    sim::backend::SpinHint(DivertedSpin);
    sim::Machine::DivertSeam(true);
    EXPECT_EQ(sim::backend::IoRead32(0x80, DivertedRead), 0x5EA4u);
    sim::backend::SpinHint(DivertedSpin);
    sim::Machine::DivertSeam(false);
    use();
    EXPECT_EQ(m.io_reads, 2u);
    EXPECT_EQ(m.spin_hints, 2u);
    EXPECT_EQ(diverted_reads, 1);
    EXPECT_EQ(diverted_spins, 1);
  }
  sim::Machine::DivertSeam(true);
  {
    sim::Machine m;
    use();
    EXPECT_EQ(m.io_reads + m.spin_hints, 0u);
    sim::Machine::DivertSeam(false);
    use();
    EXPECT_EQ(m.io_reads + m.spin_hints, 2u);
  }
  EXPECT_EQ(diverted_reads, 2);
  EXPECT_EQ(diverted_spins, 2);
}

// Memory behind the bus that counts the calls it gets.
class Memory final : public sim::MmioDevice {
 public:
  uint32_t Read(uint32_t offset, unsigned width) override {
    ++reads;
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    ++writes;
    for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  std::array<uint8_t, 0x100> bytes{};
  int reads = 0;
  int writes = 0;
};

constexpr uint32_t kBase = 0x1000;

Memory Filled() {
  Memory memory;
  for (size_t i = 0; i < memory.bytes.size(); ++i) memory.bytes[i] = static_cast<uint8_t>(0xA0 ^ i);
  return memory;
}

// A machine that records its accesses, and one that does not: an access
// takes a way of its own in each.
class MmioBus : public ::testing::TestWithParam<bool> {
 protected:
  MmioBus() { m.record_trace = GetParam(); }
  sim::Machine m;
};
class MmioLane : public MmioBus {};

std::string TraceName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Traced" : "Untraced"; }

// Each access goes to the device whose range holds all its bytes, however
// the accesses alternate between devices; elsewhere, and across the end of
// a range, reads are all ones and writes are lost.
TEST_P(MmioBus, SendsEachAccessToTheDeviceThatHoldsIt) {
  Memory low = Filled();
  Memory high = Filled();
  high.bytes[0] = 0x11;
  m.Map(kBase, 0x100, &low);
  m.Map(kBase + 0x100, 0x100, &high);
  EXPECT_EQ(m.MmioRead(kBase, 1), 0xA0u);
  EXPECT_EQ(m.MmioRead(kBase + 0x100, 1), 0x11u);
  EXPECT_EQ(m.MmioRead(kBase + 1, 1), 0xA1u);
  EXPECT_EQ(m.MmioRead(kBase + 0xFE, 4), 0xFFFFFFFFu);  // two bytes in each
  EXPECT_EQ(m.MmioRead(kBase + 0x200, 1), 0xFFu);
  m.MmioWrite(kBase + 0x1FF, 1, 0x5A);
  EXPECT_EQ(high.bytes[0xFF], 0x5A);
  m.Unmap(&high);
  EXPECT_EQ(m.MmioRead(kBase + 0x100, 1), 0xFFu);
  EXPECT_EQ(m.MmioRead(kBase + 2, 1), 0xA2u);
  EXPECT_EQ(low.reads, 3);
  EXPECT_EQ(high.reads, 1);
  EXPECT_EQ(m.mmio_accesses, 8u);
}

// Byte reads within the lane come from the device's memory without a call;
// a word access, an address outside the lane, and an access once the lane
// has answered its number go to the device. Every access counts and takes
// its time alike.
TEST_P(MmioLane, AnswersItsByteAccessesAndNoOthers) {
  m.timing.mmio_access_ns = 300;
  Memory memory = Filled();
  m.Map(kBase, 0x100, &memory);
  m.OpenLane(sim::LaneKind::Read, &memory, {0x10, 0x20, 33, memory.bytes.data() + 0x10, 0});
  for (uint32_t at = 0x10; at < 0x30; ++at) EXPECT_EQ(m.MmioRead(kBase + at, 1), memory.bytes[at]) << at;
  EXPECT_EQ(memory.reads, 0);
  EXPECT_EQ(m.MmioRead(kBase + 0x0F, 1), memory.bytes[0x0F]);
  EXPECT_EQ(m.MmioRead(kBase + 0x30, 1), memory.bytes[0x30]);
  EXPECT_EQ(m.MmioRead(kBase + 0x10, 4), 0xB3B2B1B0u);
  EXPECT_EQ(memory.reads, 3);
  EXPECT_EQ(m.MmioRead(kBase + 0x12, 1), 0xB2u);  // the 33rd
  EXPECT_EQ(m.MmioRead(kBase + 0x12, 1), 0xB2u);  // the device's
  EXPECT_EQ(memory.reads, 4);
  EXPECT_EQ(m.LaneAccesses(), 33u);
  EXPECT_EQ(m.mmio_accesses, 37u);
  EXPECT_EQ(m.NowNs(), 37u * 300);
  EXPECT_EQ(m.CloseLane(sim::LaneKind::Read, &memory), 33u);
  EXPECT_EQ(m.CloseLane(sim::LaneKind::Read, &memory), 0u);
}

// A data port: one address, each access the next byte. Writes store.
TEST_P(MmioLane, DataPortMovesOneByteAfterAnother) {
  Memory memory = Filled();
  m.Map(kBase, 0x100, &memory);
  m.OpenLane(sim::LaneKind::Read, &memory, {0x24, 1, 3, memory.bytes.data() + 0x40, 1});
  m.OpenLane(sim::LaneKind::Write, &memory, {0x24, 1, 2, memory.bytes.data() + 0x80, 1});
  EXPECT_EQ(m.MmioRead(kBase + 0x24, 1), memory.bytes[0x40]);
  m.MmioWrite(kBase + 0x24, 1, 0x01);
  EXPECT_EQ(m.MmioRead(kBase + 0x24, 1), memory.bytes[0x41]);
  m.MmioWrite(kBase + 0x24, 1, 0x02);
  EXPECT_EQ(m.MmioRead(kBase + 0x24, 1), memory.bytes[0x42]);
  m.MmioWrite(kBase + 0x24, 1, 0x03);                          // the device's
  EXPECT_EQ(m.MmioRead(kBase + 0x24, 1), memory.bytes[0x24]);  // the device's
  EXPECT_EQ(memory.bytes[0x80], 0x01);
  EXPECT_EQ(memory.bytes[0x81], 0x02);
  EXPECT_EQ(memory.bytes[0x24], 0x03);
  EXPECT_EQ(memory.reads, 1);
  EXPECT_EQ(memory.writes, 1);
  EXPECT_EQ(m.CloseLane(sim::LaneKind::Read, &memory), 3u);
  EXPECT_EQ(m.CloseLane(sim::LaneKind::Write, &memory), 2u);
}

// A word lane stores each aligned word write's bytes, low byte first, at its
// place; a misaligned word, a byte write, any read and an address past the
// lane go to the device.
TEST_P(MmioLane, WordLaneStoresAlignedWordWritesOnly) {
  m.timing.mmio_access_ns = 300;
  Memory memory = Filled();
  m.Map(kBase, 0x100, &memory);
  m.OpenLane(sim::LaneKind::WordWrite, &memory, {0x58, 8, 0xFFFFFFFF, memory.bytes.data() + 0x80, 0});
  m.MmioWrite(kBase + 0x58, 4, 0x11223344);
  m.MmioWrite(kBase + 0x5C, 4, 0x55667788);
  EXPECT_EQ(memory.writes, 0);
  EXPECT_EQ(memory.bytes[0x80], 0x44);
  EXPECT_EQ(memory.bytes[0x83], 0x11);
  EXPECT_EQ(memory.bytes[0x84], 0x88);
  EXPECT_EQ(memory.bytes[0x87], 0x55);
  m.MmioWrite(kBase + 0x5A, 4, 0xAABBCCDD);  // misaligned
  m.MmioWrite(kBase + 0x58, 1, 0xEE);
  m.MmioWrite(kBase + 0x60, 4, 0x01020304);             // past the lane
  EXPECT_EQ(m.MmioRead(kBase + 0x58, 4), 0xCCDDF9EEu);  // 0xEE, the filling, then the misaligned word
  EXPECT_EQ(memory.writes, 3);
  EXPECT_EQ(memory.reads, 1);
  EXPECT_EQ(memory.bytes[0x82], 0x22);  // the lane's memory held only the lane's words
  EXPECT_EQ(m.LaneAccesses(), 2u);
  EXPECT_EQ(m.mmio_accesses, 6u);
  EXPECT_EQ(m.NowNs(), 6u * 300);
  EXPECT_EQ(m.CloseLane(sim::LaneKind::WordWrite, &memory), 2u);
  m.MmioWrite(kBase + 0x58, 4, 0);
  EXPECT_EQ(memory.writes, 4);
}

// A filter for a range of addresses sees the reads there alone, with the
// address of the read before each (any read: one outside the range, one a
// lane answered; writes do not count); the others reach the module as the
// device answered them, and every access is counted, timed and traced.
TEST_P(MmioBus, FilterForARangeSeesItsReadsAndTheOneBefore) {
  Memory memory = Filled();
  m.Map(kBase, 0x100, &memory);
  (void)m.MmioRead(kBase + 0x40, 1);                // before the filter: not the first one's previous read
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // address, previous read's
  m.SetReadFilter(
      [&](const sim::MmioAccess& access, uint32_t value) {
        seen.emplace_back(access.address, m.PreviousReadAddress());
        return value ^ 0x5A;
      },
      {kBase + 0x10, 2});
  m.OpenLane(sim::LaneKind::Read, &memory, {0x30, 1, 1, memory.bytes.data() + 0x30, 0});
  std::vector<uint32_t> values;
  for (uint32_t at : {0x10u, 0x0Fu, 0x11u, 0x12u, 0x30u, 0x10u, 0x10u}) {
    values.push_back(m.MmioRead(kBase + at, 1));
    m.MmioWrite(kBase + 0x20, 1, 0);
  }
  values.push_back(m.MmioRead(kBase + 0x0C, 4));
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {kBase + 0x10, 0}, {kBase + 0x11, kBase + 0x0F}, {kBase + 0x10, kBase + 0x30}, {kBase + 0x10, kBase + 0x10}};
  EXPECT_EQ(seen, expected);
  const std::vector<uint32_t> want = {0xB0u ^ 0x5A, 0xAFu,        0xB1u ^ 0x5A, 0xB2u,
                                      0x90u,        0xB0u ^ 0x5A, 0xB0u ^ 0x5A, 0xAFAEADACu};
  EXPECT_EQ(values, want);
  EXPECT_EQ(m.LaneAccesses(), 1u);
  EXPECT_EQ(m.mmio_accesses, 1u + 2 * 7 + 1);
  EXPECT_EQ(m.NowNs(), (1u + 2 * 7 + 1) * m.timing.mmio_access_ns);
  if (GetParam()) {
    ASSERT_EQ(m.Trace().size(), 1u + 2 * 7 + 1);
    EXPECT_EQ(m.Trace()[1].value, 0xB0u ^ 0x5A);
    EXPECT_EQ(m.Trace()[3].value, 0xAFu);
  }
  // Set anew, a filter's first read has none before it; without one,
  // nothing is filtered.
  seen.clear();
  m.SetReadFilter([&](const sim::MmioAccess& access, uint32_t value) {
    seen.emplace_back(access.address, m.PreviousReadAddress());
    return value;
  });
  (void)m.MmioRead(0xFFFFFFFF, 1);  // everywhere: the last address too
  (void)m.MmioRead(kBase + 0x10, 1);
  const std::vector<std::pair<uint32_t, uint32_t>> everywhere = {{0xFFFFFFFF, 0}, {kBase + 0x10, 0xFFFFFFFF}};
  EXPECT_EQ(seen, everywhere);
  m.SetReadFilter(nullptr);
  EXPECT_EQ(m.MmioRead(kBase + 0x10, 1), 0xB0u);
  EXPECT_EQ(seen.size(), 2u);
}

// What the trace and a read filter see of a lane's accesses is what they see
// of the device's own.
TEST(MmioLaneSeen, IsTracedAndFilteredAsTheDevice) {
  std::vector<sim::MmioAccess> traces[2];
  std::vector<uint32_t> values[2];
  for (int lane = 0; lane < 2; ++lane) {
    sim::Machine m;
    Memory memory = Filled();
    m.Map(kBase, 0x100, &memory);
    m.SetReadFilter([](const sim::MmioAccess& access, uint32_t value) {
      return access.address == kBase + 0x21 ? value ^ 0xFFFF : value;  // beyond the byte: masked
    });
    if (lane == 1) {
      m.OpenLane(sim::LaneKind::Read, &memory, {0x20, 4, 100, memory.bytes.data() + 0x20, 0});
      m.OpenLane(sim::LaneKind::Write, &memory, {0x20, 4, 100, memory.bytes.data() + 0x20, 0});
    }
    for (uint32_t at = 0x1F; at < 0x25; ++at) {
      values[lane].push_back(m.MmioRead(kBase + at, 1));
      m.MmioWrite(kBase + at, 1, at);
    }
    values[lane].push_back(m.MmioRead(kBase + 0x20, 4));
    traces[lane] = m.Trace();
    EXPECT_EQ(m.LaneAccesses(), lane == 1 ? 8u : 0u);
  }
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(values[0][2], (0xA0u ^ 0x21u) ^ 0xFFu);
  ASSERT_EQ(traces[0].size(), traces[1].size());
  for (size_t i = 0; i < traces[0].size(); ++i) {
    const sim::MmioAccess& a = traces[0][i];
    const sim::MmioAccess& b = traces[1][i];
    EXPECT_TRUE(a.time_ns == b.time_ns && a.address == b.address && a.width == b.width && a.write == b.write &&
                a.value == b.value)
        << "access " << i;
  }
}

// A lane answers only while the bus sends its addresses to the device that
// opened it: not for a device that is not mapped, not beyond the device's
// range, not once it has left the bus (what the lane answered till then
// still counts).
TEST_P(MmioLane, AnswersOnlyForTheDeviceOnTheBus) {
  Memory memory = Filled();
  Memory other = Filled();
  m.OpenLane(sim::LaneKind::Read, &memory, {0, 4, 10, memory.bytes.data(), 0});
  m.Map(kBase, 0x100, &memory);
  EXPECT_EQ(m.MmioRead(kBase, 1), 0xA0u);
  EXPECT_EQ(memory.reads, 1);
  m.OpenLane(sim::LaneKind::Read, &memory, {0xF0, 0x20, 10, memory.bytes.data(), 0});
  EXPECT_EQ(m.MmioRead(kBase + 0xF0, 1), 0xA0u ^ 0xF0u);
  EXPECT_EQ(memory.reads, 2);
  m.OpenLane(sim::LaneKind::Read, &memory, {0, 4, 10, memory.bytes.data(), 0});
  EXPECT_EQ(m.MmioRead(kBase + 1, 1), 0xA1u);
  EXPECT_EQ(memory.reads, 2);
  m.Unmap(&memory);
  m.Map(kBase, 0x100, &other);
  other.bytes[1] = 0x77;
  EXPECT_EQ(m.MmioRead(kBase + 1, 1), 0x77u);
  EXPECT_EQ(other.reads, 1);
  EXPECT_EQ(m.CloseLane(sim::LaneKind::Read, &other), 0u);
  EXPECT_EQ(m.CloseLane(sim::LaneKind::Read, &memory), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, MmioBus, ::testing::Bool(), TraceName);
INSTANTIATE_TEST_SUITE_P(Ways, MmioLane, ::testing::Bool(), TraceName);

}  // namespace
