// The FIFO transport over a scripted FIFO: the polls at their bounds, the
// locality request, burst pacing in both directions, and every way an
// exchange ends.
#include "dtpm/fifo_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "tests/support/dtpm_fixture.h"

namespace {

using namespace tpmtest;

// Ready and go fit in the low status byte and are written 8 bits wide. The cancel bit is bit 24,
// outside that byte, so its write is 32 bits wide.
const RegisterWrite kReady{kSts, 1, 0x40}, kGo{kSts, 1, 0x20}, kCancel{kSts, 4, 0x01000000};

class FifoTransport : public DiscreteFixture {
 protected:
  // Ready at once, takes the whole command, answers at once; a burst count
  // of 64.
  FifoTransport() {
    // Each step is a value and the number of reads that see it; a last step without a count stays.
    // One read finds the TPM ready (0x40), one finds the command taken (0x80: valid, expect
    // clear), and all later ones find a response (0x90: valid, data available). Reads use the
    // script up, so a second exchange needs a new one.
    regs.Script(kSts, {{0x40, 1}, {0x80, 1}, {0x90}});
    regs.Set(kBurstLow, 64);
    regs.Set(kBurstHigh, 0);
  }
  // The size field and the number of bytes supplied are separate, so a test can make a header that
  // disagrees with its data, such as a size of 9 in front of ten bytes.
  void Respond(uint16_t tag, uint32_t size, uint32_t length) {
    const auto bytes = ResponseBlock(tag, size, length);
    regs.fifo_out.assign(bytes.begin(), bytes.end());
  }
  // Bytes moved through the data FIFO between successive reads of the
  // burst count's low byte, writes (send) or reads (receive).
  std::vector<uint32_t> Runs(bool writes) const {
    std::vector<uint32_t> runs;
    bool open = false;
    for (const auto& e : regs.Events()) {
      // Each read of the low byte starts a new run, whichever direction the exchange is in at that
      // moment.
      if (!e.write && e.offset == kBurstLow) {
        runs.push_back(0);
        // Guards back() below: FIFO traffic before the first burst-count read has no run to be
        // added to.
        open = true;
      } else if (open && e.offset == kFifo && e.write == writes) {
        // One recorded event can stand for several accesses, so its repeat count is added, not
        // one.
        runs.back() += e.repeat;
      }
    }
    // Polls that found a zero count, and burst reads made for the other direction, leave empty
    // runs. For a 12-byte command sent as 5 and 7, the read before the response header adds a 0
    // that is dropped here, leaving {5, 7}.
    std::erase(runs, 0u);
    return runs;
  }
};

// --- polls

TEST_F(FifoTransport, WaitStatusCountsPollsOnAnEightBitRegister) {
  struct {
    uint32_t timeout;
    uint32_t late;  // reads that miss the condition; ~0u: all
    EFI_STATUS status;
    uint32_t reads;
  } cases[] = {{0, 0, EFI_TIMEOUT, 0},
               {30, 0, EFI_SUCCESS, 1},
               {30, ~0u, EFI_TIMEOUT, 1},
               {31, ~0u, EFI_TIMEOUT, 2},
               {750000, ~0u, EFI_TIMEOUT, 25000},
               {750000, 24999, EFI_SUCCESS, 25000},
               {2000000, ~0u, EFI_TIMEOUT, 66667}};
  for (const auto& c : cases) {
    regs.ClearEvents();
    // Awaited: 0x80 set and 0x08 clear; the late value gets both wrong.
    if (c.late == ~0u) {
      regs.Set(kSts, 0x08);
    } else {
      regs.Hold(kSts, 0x08, c.late, 0x80);
    }
    EXPECT_EQ(WaitRegister(TPM_STS, 0x80, 0x08, c.timeout), c.status) << c.timeout << "/" << c.late;
    EXPECT_EQ(regs.ReadsOf(kSts), c.reads) << c.timeout << "/" << c.late;
    // A wider read would also touch the burst-count bytes that follow the status byte.
    for (const auto& e : regs.Events()) EXPECT_EQ(e.width, 1);
  }
}

TEST_F(FifoTransport, BurstCountLowByteFirstAndBoundedAtZero) {
  // A non-zero start value makes it visible whether the call wrote the count.
  uint16_t count = 0x1234;
  // The null pointer is refused before any register is read.
  EXPECT_EQ(FifoReadBurstCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(regs.AccessCount(), 0u);

  regs.Set(kBurstLow, 0x02);
  regs.Set(kBurstHigh, 0x01);
  EXPECT_EQ(FifoReadBurstCount(&count), EFI_SUCCESS);
  // The high byte counts 256 each: 0x01 * 256 + 0x02 = 258.
  EXPECT_EQ(count, 258);
  ASSERT_EQ(regs.Events().size(), 2u);
  EXPECT_EQ(regs.Events()[0].offset, kBurstLow);
  EXPECT_EQ(regs.Events()[1].offset, kBurstHigh);

  regs.ClearEvents();
  // Five zero reads and then 16: a zero count is polled again, not returned, so the low byte is
  // read six times.
  regs.Hold(kBurstLow, 0, 5, 0x10);
  regs.Set(kBurstHigh, 0);
  EXPECT_EQ(FifoReadBurstCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, 0x10);
  EXPECT_EQ(regs.ReadsOf(kBurstLow), 6u);

  regs.ClearEvents();
  regs.Set(kBurstLow, 0);
  count = 0x1234;
  EXPECT_EQ(FifoReadBurstCount(&count), EFI_TIMEOUT);
  // On a timeout the count is written as zero; the caller's old value does not survive.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(regs.ReadsOf(kBurstLow), 25000u);
  // Both halves are read in every poll, since a count such as 0x0100 has a zero low byte and is
  // still not zero.
  EXPECT_EQ(regs.ReadsOf(kBurstHigh), 25000u);
  // The delay follows the last poll too. The limit sits 1 microsecond under the 30 microsecond
  // step.
  EXPECT_GE(env.machine.NowNs() - regs.LastAccessNs(), 29'000u);
}

TEST_F(FifoTransport, LocalityRequest) {
  struct {
    const char* label;
    // The first value answers the presence check, the later ones answer the polls for the grant.
    std::vector<tpmtest::Step> access;
    EFI_STATUS status;
    bool writes;
    uint32_t reads;
  } cases[] = {
      {"Absent", {{0xFF}}, EFI_NOT_FOUND, false, 1},
      {"GrantedAtOnce", {{0x81, 1}, {0xA1}}, EFI_SUCCESS, true, 2},
      {"GrantedLate", {{0x81, 1}, {0x81, 7}, {0xA1}}, EFI_SUCCESS, true, 9},
      {"ActiveButNotValid", {{0x81, 1}, {0x20}}, EFI_TIMEOUT, true, 1 + 25000},
      {"NeverGranted", {{0x81, 1}, {0x80}}, EFI_TIMEOUT, true, 1 + 25000},
  };
  for (const auto& c : cases) {
    regs.ClearEvents();
    regs.Script(kAccess, c.access);
    EXPECT_EQ(FifoRequestUse(), c.status) << c.label;
    EXPECT_EQ(regs.ReadsOf(kAccess), c.reads) << c.label;
    // One request, never withdrawn.
    const std::vector<RegisterWrite> expected =
        c.writes ? std::vector<RegisterWrite>{{kAccess, 1, 0x02}} : std::vector<RegisterWrite>{};
    EXPECT_EQ(regs.Writes(), expected) << c.label;
  }
}

// --- the exchange

TEST_F(FifoTransport, ExchangeOrder) {
  Respond(0x8001, 19, 19);
  uint8_t out[64];
  uint32_t size = sizeof(out);
  ASSERT_EQ(FifoSubmitCommand(kStartup.data(), 12, out, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 19u);
  const auto expected = ResponseBlock(0x8001, 19, 19);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out));
  EXPECT_EQ(regs.fifo_in, kStartup);
  // The second ready comes after the response has been read and ends the exchange.
  EXPECT_EQ(regs.ControlWrites(), (std::vector<RegisterWrite>{kReady, kGo, kReady}));
  // The command bytes lie between command ready and go, the response reads
  // after go; all accesses but the cancel are 8 bits wide.
  const auto& e = regs.Events();
  // Both directions share the one FIFO offset, so only the position relative to go tells command
  // bytes from response bytes.
  bool go_seen = false;
  for (const auto& ev : e) {
    EXPECT_EQ(ev.width, 1);
    if (ev.write && ev.offset == kSts && ev.value == 0x20) go_seen = true;
    if (ev.offset == kFifo) {
      // Before go each FIFO access must be a write, after it a read.
      EXPECT_EQ(ev.write, !go_seen);
    }
  }
  // Exactly the size in the header is drained: 10 header bytes and 9 of the body.
  EXPECT_EQ(regs.fifo_reads, 19u);
}

TEST_F(FifoTransport, BurstPacingWhileSending) {
  struct {
    const char* label;
    std::vector<tpmtest::Step> low, high;
    uint32_t length;
    std::vector<uint32_t> runs;
  } cases[] = {
      {"Burst258", {{0x02}}, {{0x01}}, 300, {258, 42}},
      {"ShortFirstBurst", {{5, 1}, {64}}, {{0}}, 12, {5, 7}},
      {"OneByteBursts", {{1}}, {{0}}, 4, {1, 1, 1, 1}},
      {"BurstExactlyTheCommand", {{12}}, {{0}}, 12, {12}},
  };
  for (const auto& c : cases) {
    regs.ClearEvents();
    // The fixture is shared by all cases and fifo_in collects across exchanges, so it is emptied
    // before each one.
    regs.fifo_in.clear();
    // The previous exchange left the status script on its last step, which does not show ready.
    regs.Script(kSts, {{0x40, 1}, {0x80, 1}, {0x90}});
    regs.Script(kBurstLow, c.low);
    regs.Script(kBurstHigh, c.high);
    Respond(0x8001, 10, 10);
    std::vector<uint8_t> command(c.length);
    // A running pattern exposes lost or reordered bytes; it wraps at 256 in the 300-byte case.
    for (uint32_t i = 0; i < c.length; ++i) command[i] = static_cast<uint8_t>(i);
    uint8_t out[16];
    uint32_t size = sizeof(out);
    ASSERT_EQ(FifoSubmitCommand(command.data(), c.length, out, &size), EFI_SUCCESS) << c.label;
    EXPECT_EQ(regs.fifo_in, command) << c.label;
    EXPECT_EQ(Runs(true), c.runs) << c.label;
  }
}

TEST_F(FifoTransport, BurstOfTwelveCarriesTwoBodyBytesPastTheHeader) {
  // Sending 12 bytes uses the first count of 64. The count of 12 covers the 10-byte header and
  // leaves 2, which must be spent on the body before the count is read again. The remaining 28
  // bytes then fit in the last 64.
  regs.Script(kBurstLow, {{64, 1}, {12, 1}, {64}});  // send, then receive
  Respond(0x8001, 40, 40);
  uint8_t out[64];
  uint32_t size = sizeof(out);
  ASSERT_EQ(FifoSubmitCommand(kStartup.data(), 12, out, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(Runs(false), (std::vector<uint32_t>{12, 28}));
  // One read for sending and two for receiving. A fresh read at the start of the body would make
  // it four.
  EXPECT_EQ(regs.ReadsOf(kBurstLow), 3u);
  const auto expected = ResponseBlock(0x8001, 40, 40);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out));
}

TEST_F(FifoTransport, EmptyCommandGoesStraightToTheTakenWait) {
  Respond(0x8001, 10, 10);
  uint8_t out[16];
  uint32_t size = sizeof(out);
  // With length zero no burst count is awaited for sending, yet the wait for the command to be
  // taken and the go still happen.
  ASSERT_EQ(FifoSubmitCommand(kStartup.data(), 0, out, &size), EFI_SUCCESS);
  EXPECT_TRUE(regs.fifo_in.empty());
  // The only burst-count read is the one for the response header.
  EXPECT_EQ(regs.ReadsOf(kBurstLow), 1u);
  EXPECT_EQ(regs.ControlWrites(), (std::vector<RegisterWrite>{kReady, kGo, kReady}));
}

// --- every way an exchange ends

constexpr uint32_t kSizeUntouched = ~0u;
constexpr uint32_t kAnyCount = ~0u;

struct EndCase {
  const char* label;
  std::vector<tpmtest::Step> sts;
  std::vector<tpmtest::Step> burst;
  uint16_t tag;
  uint32_t size_field;
  uint32_t length;  // bytes the FIFO gives
  uint32_t capacity;
  EFI_STATUS status;
  // The size is stored once the header has been accepted and before the body is read. A burst
  // failure in the body therefore leaves 40 here with only 12 bytes placed, while a refused header
  // leaves the capacity.
  uint32_t output_size;  // kSizeUntouched: the capacity stays
  // Also the exact number of bytes taken from the FIFO, so none may be read and then discarded.
  uint32_t placed;       // leading bytes of OutputBlock from the response
  // A TPM that never becomes ready gets a single ready write. Once it has been ready, each exit
  // ends with another ready, and a refused capacity causes no write at all.
  std::vector<RegisterWrite> writes;
  bool long_waits = false;
  // The sum over the waits in order. Without any response it is 1 for ready, 1 for taken, 3000000
  // polls for the answer and 66667 more after the cancel.
  uint32_t sts_reads = kAnyCount;  // reads of TPM_STS, where a wait runs to its bound
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

// FifoTransport is already a test fixture, so only the parameter interface is added, not a second
// test base.
class FifoEnd : public FifoTransport, public ::testing::WithParamInterface<EndCase> {};

TEST_P(FifoEnd, StatusOutputAndWritesOnTheWayOut) {
  const EndCase& c = GetParam();
  // These cases run through about three million polls each.
  if (c.long_waits) CoarseTimer();
  // Replaces the well-behaved script of the fixture's constructor; the high byte of the burst
  // count stays zero from there.
  regs.Script(kSts, c.sts);
  regs.Script(kBurstLow, c.burst);
  Respond(c.tag, c.size_field, c.length);
  const auto response = ResponseBlock(c.tag, c.size_field, c.length);
  // Sixteen bytes past the stated capacity are filled as well, so a write beyond it shows up in
  // the loop below.
  std::vector<uint8_t> out(c.capacity + 16, 0xCC);
  uint32_t size = c.capacity;
  EXPECT_EQ(FifoSubmitCommand(kStartup.data(), 12, out.data(), &size), c.status);
  EXPECT_EQ(size, c.output_size == kSizeUntouched ? c.capacity : c.output_size);
  EXPECT_EQ(regs.ControlWrites(), c.writes);
  for (uint32_t i = 0; i < out.size(); ++i) {
    // Bytes up to placed must match the response even when the exchange failed, and everything
    // behind them must still hold the fill value.
    ASSERT_EQ(out[i], i < c.placed ? response[i] : 0xCC) << "OutputBlock byte " << i;
  }
  EXPECT_EQ(regs.fifo_reads, c.placed);
  if (c.sts_reads != kAnyCount) {
    EXPECT_EQ(regs.ReadsOf(kSts), c.sts_reads);
  }
}

// These vectors are copied into kEndCases when it is initialised. Within one source file that
// happens in order of definition, so they must stay above the table.
const std::vector<tpmtest::Step> kFine = {{0x40, 1}, {0x80, 1}, {0x90}};
const std::vector<tpmtest::Step> kBurst = {{64}};
const std::vector<RegisterWrite> kAll = {kReady, kGo, kReady};
// The exchange was given up after ready but before go: the closing ready follows directly, and the
// TPM never starts the command.
const std::vector<RegisterWrite> kBeforeGo = {kReady, kReady};

// The cases follow an exchange from the ready wait to the end of the body, then cover sizes at the
// limits. ResponseInTheLastPoll and ResponseAfterCancel differ by one read: after 2999999 late
// polls the 3000000th still sees the answer and no cancel is written, while one more late poll
// brings the cancel, after which the first read finds the response and the exchange still
// succeeds.
const EndCase kEndCases[] = {
    {.label = "NotReady",
     .sts = {{0x00}},
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 10,
     .length = 10,
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .output_size = kSizeUntouched,
     .placed = 0,
     .writes = {kReady},
     .sts_reads = 66667},
    {.label = "BurstZeroWhileSending",
     .sts = {{0x40}},
     .burst = {{0}},
     .tag = 0x8001,
     .size_field = 10,
     .length = 10,
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .output_size = kSizeUntouched,
     .placed = 0,
     .writes = kBeforeGo},
    {.label = "ExpectStillSet",
     .sts = {{0x40, 1}, {0x88}},
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 10,
     .length = 10,
     .capacity = 64,
     .status = EFI_BUFFER_TOO_SMALL,
     .output_size = kSizeUntouched,
     .placed = 0,
     .writes = kBeforeGo,
     .sts_reads = 1 + 25000},
    {.label = "StatusNeverValid",
     .sts = {{0x40, 1}, {0x00}},
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 10,
     .length = 10,
     .capacity = 64,
     .status = EFI_BUFFER_TOO_SMALL,
     .output_size = kSizeUntouched,
     .placed = 0,
     .writes = kBeforeGo,
     .sts_reads = 1 + 25000},
    {.label = "NoResponseNorAfterCancel",
     .sts = {{0x40, 1}, {0x80}},
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 10,
     .length = 10,
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .output_size = kSizeUntouched,
     .placed = 0,
     .writes = {kReady, kGo, kCancel, kReady},
     .long_waits = true,
     .sts_reads = 1 + 1 + 3000000 + 66667},
    {.label = "ResponseInTheLastPoll",
     .sts = {{0x40, 1}, {0x80, 1}, {0x80, 2999999}, {0x90}},
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 10,
     .length = 10,
     .capacity = 64,
     .status = EFI_SUCCESS,
     .output_size = 10,
     .placed = 10,
     .writes = kAll,
     .long_waits = true,
     .sts_reads = 1 + 1 + 3000000},
    {.label = "ResponseAfterCancel",
     .sts = {{0x40, 1}, {0x80, 1}, {0x80, 3000000}, {0x90}},
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 10,
     .length = 10,
     .capacity = 64,
     .status = EFI_SUCCESS,
     .output_size = 10,
     .placed = 10,
     .writes = {kReady, kGo, kCancel, kReady},
     .long_waits = true,
     .sts_reads = 1 + 1 + 3000000 + 1},
    {.label = "BurstZeroInHeader",
     .sts = kFine,
     .burst = {{64, 1}, {4, 1}, {0}},
     .tag = 0x8001,
     .size_field = 10,
     .length = 10,
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .output_size = kSizeUntouched,
     .placed = 4,
     .writes = kAll},
    {.label = "WrongTag",
     .sts = kFine,
     .burst = kBurst,
     .tag = 0x00C4,
     .size_field = 10,
     .length = 10,
     .capacity = 64,
     .status = EFI_UNSUPPORTED,
     .output_size = kSizeUntouched,
     .placed = 10,
     .writes = kAll},
    {.label = "LargerThanCapacity",
     .sts = kFine,
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 21,
     .length = 21,
     .capacity = 20,
     .status = EFI_BUFFER_TOO_SMALL,
     .output_size = kSizeUntouched,
     .placed = 10,
     .writes = kAll},
    {.label = "BurstZeroInBody",
     .sts = kFine,
     .burst = {{64, 1}, {12, 1}, {0}},
     .tag = 0x8001,
     .size_field = 40,
     .length = 40,
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .output_size = 40,
     .placed = 12,
     .writes = kAll},
    {.label = "SizeEqualsCapacity",
     .sts = kFine,
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 20,
     .length = 20,
     .capacity = 20,
     .status = EFI_SUCCESS,
     .output_size = 20,
     .placed = 20,
     .writes = kAll},
    {.label = "HeaderOnly",
     .sts = kFine,
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 10,
     .length = 10,
     .capacity = 64,
     .status = EFI_SUCCESS,
     .output_size = 10,
     .placed = 10,
     .writes = kAll},
    // A size below the header already read is malformed: refused, with the
    // same exit.
    {.label = "SizeBelowHeader",
     .sts = kFine,
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 9,
     .length = 10,
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .output_size = kSizeUntouched,
     .placed = 10,
     .writes = kAll},
    {.label = "SizeZero",
     .sts = kFine,
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 0,
     .length = 10,
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .output_size = kSizeUntouched,
     .placed = 10,
     .writes = kAll},
    {.label = "HeaderIntoTenBytes",
     .sts = kFine,
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 10,
     .length = 10,
     .capacity = 10,
     .status = EFI_SUCCESS,
     .output_size = 10,
     .placed = 10,
     .writes = kAll},
    // A buffer that cannot take the header is refused before the TPM is
    // touched.
    {.label = "CapacityBelowHeader",
     .sts = kFine,
     .burst = kBurst,
     .tag = 0x8001,
     .size_field = 10,
     .length = 10,
     .capacity = 9,
     .status = EFI_BUFFER_TOO_SMALL,
     .output_size = kSizeUntouched,
     .placed = 0,
     .writes = {},
     .sts_reads = 0},
};

INSTANTIATE_TEST_SUITE_P(Table, FifoEnd, ::testing::ValuesIn(kEndCases), Label<EndCase>);

}  // namespace
