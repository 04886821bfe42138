// The CRB transport over a scripted control area: the poll at its bounds,
// the order of the exchange, how idle bypass shapes each exit, the cancel
// paths and the response checks.
#include "dtpm/crb_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "tests/support/dtpm_fixture.h"

namespace {

using namespace tpmtest;

const RegisterWrite kReq1{kCrbReq, 4, 1}, kReq2{kCrbReq, 4, 2}, kStart1{kCrbStart, 4, 1}, kCancel1{kCrbCancel, 4, 1},
    kCancel0{kCrbCancel, 4, 0};
// Everything from the ready request to the start, in order.
const std::vector<RegisterWrite> kExchange = {
    kReq1,
    {kCrbCmdHaddr, 4, 0},
    {kCrbCmdLaddr, 4, 0xFED40080},
    {kCrbCmdSize, 4, 3968},
    {kCrbRspAddr, 4, 0xFED40080},
    {kCrbRspAddrHigh, 4, 0},
    {kCrbRspSize, 4, 3968},
    kStart1,
};

std::vector<RegisterWrite> Then(std::vector<RegisterWrite> a, const std::vector<RegisterWrite>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CrbTransport : public DiscreteFixture {
 protected:
  // A CRB TPM that takes the ready request, leaves idle, runs and completes
  // at once, with a 10-byte response.
  CrbTransport() {
    env.SetPcd8(IdleBypassCache, 0xFF);
    regs.Set(kCrbReq, 0);
    regs.Set(kCrbSts, 0);
    regs.Set(kCrbStart, 0);
    regs.SetBuffer(ResponseBlock(0x8001, 10, 3968));
  }

  // Reads of `offset` before the first write of `write` (or all of them).
  uint32_t ReadsBefore(uint32_t offset, const RegisterWrite& write) const {
    uint32_t n = 0;
    for (const auto& e : regs.Events()) {
      if (e.write && e.offset == write.offset && e.value == write.value) break;
      if (!e.write && e.offset == offset) n += e.repeat;
    }
    return n;
  }
  // Reads of `offset` after the last write of any register.
  uint32_t ReadsAfterLastWrite(uint32_t offset) const {
    uint32_t n = 0;
    for (const auto& e : regs.Events()) {
      if (e.write) n = 0;
      if (!e.write && e.offset == offset) n += e.repeat;
    }
    return n;
  }
  uint32_t BufferByteReads() const {
    uint32_t n = 0;
    for (const auto& e : regs.Events())
      if (!e.write && e.offset >= 0x80 && e.offset < 0x1000) n += e.repeat;
    return n;
  }
};

// --- the poll

struct WaitCase {
  const char* label;
  uint32_t timeout;
  uint32_t late_reads;  // reads that do not show the condition; ~0u: none shows it
  EFI_STATUS status;
  uint32_t reads;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.label; }

class CrbWait : public CrbTransport, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(CrbWait, ReadsCountedInThirtyMicrosecondPolls) {
  const WaitCase& c = GetParam();
  // Awaited: bit 1 set and bit 0 clear. The late value shows both wrong
  // ways at once.
  if (c.late_reads == ~0u) {
    regs.Set(kCrbSts, 0x1);
  } else {
    regs.Hold(kCrbSts, 0x1, c.late_reads, 0x2);
  }
  EXPECT_EQ(WaitRegister(TPM_CRB_CTRL_STS, 0x2, 0x1, c.timeout), c.status);
  EXPECT_EQ(regs.ReadsOf(kCrbSts), c.reads);
  EXPECT_EQ(regs.AccessCount(), c.reads);
  if (c.status == EFI_TIMEOUT && c.reads != 0) {
    // The last poll ends in its delay, not in a read.
    EXPECT_GE(env.machine.NowNs() - regs.LastAccessNs(), 29'000u);
  }
}

const WaitCase kWaitCases[] = {
    {"ZeroTimeoutReadsNothing", 0, 0, EFI_TIMEOUT, 0},
    {"ShowsAtOnce", 30, 0, EFI_SUCCESS, 1},
    {"Thirty", 30, ~0u, EFI_TIMEOUT, 1},
    {"ThirtyOne", 31, ~0u, EFI_TIMEOUT, 2},
    {"Sixty", 60, ~0u, EFI_TIMEOUT, 2},
    {"SixtyOne", 61, ~0u, EFI_TIMEOUT, 3},
    {"IdleBound", 200000, ~0u, EFI_TIMEOUT, 6667},
    {"IdleBoundLastRead", 200000, 6666, EFI_SUCCESS, 6667},
    {"IdleBoundOneLate", 200000, 6667, EFI_TIMEOUT, 6667},
    {"LocalityBound", 750000, ~0u, EFI_TIMEOUT, 25000},
    {"LocalityBoundLastRead", 750000, 24999, EFI_SUCCESS, 25000},
};

INSTANTIATE_TEST_SUITE_P(Table, CrbWait, ::testing::ValuesIn(kWaitCases), Label<WaitCase>);

// --- the exchange

TEST_F(CrbTransport, ExchangeOrderWithoutIdleBypass) {
  env.SetPcd8(IdleBypassCache, 0);
  regs.Script(kCrbSts, {{0x2, 1}, {0x0}});  // idle, then out of idle once asked
  regs.SetBuffer(ResponseBlock(0x8001, 19, 3968));
  uint8_t out[64];
  uint32_t size = sizeof(out);
  ASSERT_EQ(CrbSubmitCommand(kStartup.data(), 12, out, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 19u);
  EXPECT_TRUE(std::equal(out, out + 19, regs.buffer.begin()));
  EXPECT_EQ(regs.ControlWrites(), Then(kExchange, {kReq2}));

  // The command goes in byte by byte, in ascending order, after the ready
  // request and before the addresses; the response comes out the same way,
  // after the start.
  const auto& e = regs.Events();
  size_t req1 = e.size(), haddr = e.size(), start = e.size();
  std::vector<uint32_t> data_writes, data_reads;
  for (size_t i = 0; i < e.size(); ++i) {
    if (e[i].write && e[i].offset == kCrbReq && e[i].value == 1) req1 = i;
    if (e[i].write && e[i].offset == kCrbCmdHaddr) haddr = i;
    if (e[i].write && e[i].offset == kCrbStart) start = i;
    if (e[i].offset >= 0x80 && e[i].offset < 0x1000) {
      EXPECT_EQ(e[i].width, 1);
      if (e[i].write) {
        EXPECT_GT(i, req1);
        EXPECT_LT(i, haddr);
        data_writes.push_back(e[i].offset);
      } else {
        EXPECT_GT(i, start);
        for (uint32_t r = 0; r < e[i].repeat; ++r) data_reads.push_back(e[i].offset);
      }
    }
  }
  ASSERT_EQ(data_writes.size(), 12u);
  ASSERT_EQ(data_reads.size(), 19u);
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(data_writes[i], 0x80 + i);
  for (uint32_t i = 0; i < 19; ++i) EXPECT_EQ(data_reads[i], 0x80 + i);
  EXPECT_TRUE(std::equal(kStartup.begin(), kStartup.end(), regs.written.begin()));
}

TEST_F(CrbTransport, CommandSizeBoundsOfTheDataBuffer) {
  std::vector<uint8_t> command(3969, 0x5A);
  uint8_t out[64];
  uint32_t size = sizeof(out);
  // Nothing reaches the TPM for a command the buffer cannot hold.
  EXPECT_EQ(CrbSubmitCommand(command.data(), 3969, out, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(regs.AccessCount(), 0u);
  EXPECT_EQ(size, sizeof(out));

  EXPECT_EQ(CrbSubmitCommand(command.data(), 3968, out, &size), EFI_SUCCESS);
  EXPECT_TRUE(std::all_of(regs.written.begin(), regs.written.end(), [](uint8_t b) { return b == 0x5A; }));

  regs.ClearEvents();
  size = sizeof(out);
  EXPECT_EQ(CrbSubmitCommand(command.data(), 0, out, &size), EFI_SUCCESS);
  EXPECT_EQ(regs.ControlWrites(), Then(kExchange, {kReq2}));
  for (const auto& e : regs.Events()) EXPECT_FALSE(e.write && e.offset >= 0x80) << e.offset;
}

// --- idle bypass and the exits

struct BypassCase {
  const char* label;
  uint8_t cache;
  std::vector<Step> req;
  std::vector<Step> sts;
  uint32_t response_size;
  uint16_t tag;
  uint32_t capacity;
  EFI_STATUS status;
  std::vector<RegisterWrite> writes;
  uint32_t sts_reads_before_ready;  // reads of TPM_CRB_CTRL_STS before the ready request
  uint32_t sts_reads_after_exit;    // after the last write: the idle wait of the go-idle exit
};
void PrintTo(const BypassCase& c, std::ostream* os) { *os << c.label; }

class CrbIdleBypass : public CrbTransport, public ::testing::WithParamInterface<BypassCase> {};

TEST_P(CrbIdleBypass, EntryCheckAndExitRequest) {
  const BypassCase& c = GetParam();
  env.SetPcd8(IdleBypassCache, c.cache);
  regs.Script(kCrbReq, c.req);
  regs.Script(kCrbSts, c.sts);
  regs.SetBuffer(ResponseBlock(c.tag, c.response_size, 3968));
  std::vector<uint8_t> out(c.capacity, 0xCC);
  uint32_t size = c.capacity;
  EXPECT_EQ(CrbSubmitCommand(kStartup.data(), 12, out.data(), &size), c.status);
  EXPECT_EQ(regs.ControlWrites(), c.writes);
  EXPECT_EQ(ReadsBefore(kCrbSts, kReq1), c.sts_reads_before_ready);
  EXPECT_EQ(ReadsAfterLastWrite(kCrbSts), c.sts_reads_after_exit);
  EXPECT_EQ(env.Pcd8(IdleBypassCache), c.cache);
}

const std::vector<Step> kTaken = {{0}};
const std::vector<Step> kNeverTaken = {{1}};
const std::vector<Step> kOutOfIdle = {{0}};

const BypassCase kBypassCases[] = {
    // Without idle bypass: idle awaited before the request, go idle after.
    {"NoBypassAlreadyIdle", 0, kTaken, {{0x2, 1}, {0}}, 10, 0x8001, 64, EFI_SUCCESS, Then(kExchange, {kReq2}), 1, 0},
    {"NoBypassIdleAfterFourPolls",
     0,
     kTaken,
     {{0, 4}, {0x2, 1}, {0}},
     10,
     0x8001,
     64,
     EFI_SUCCESS,
     Then(kExchange, {kReq2}),
     5,
     0},
    {"NoBypassNeverIdle", 0, kTaken, {{0}}, 10, 0x8001, 64, EFI_DEVICE_ERROR, {kReq2}, 1 + 6667, 0},
    {"NoBypassReadyNotTaken", 0, kNeverTaken, {{0x2}}, 10, 0x8001, 64, EFI_DEVICE_ERROR, {kReq1, kReq2}, 1, 0},
    {"NoBypassTooSmall",
     0,
     kTaken,
     {{0x2, 1}, {0}},
     65,
     0x8001,
     64,
     EFI_BUFFER_TOO_SMALL,
     Then(kExchange, {kReq2}),
     1,
     0},
    // Not yet read (0xFF): no idle check, always go idle without a wait.
    {"UnknownNoIdleCheck", 0xFF, kTaken, kOutOfIdle, 10, 0x8001, 64, EFI_SUCCESS, Then(kExchange, {kReq2}), 0, 0},
    {"UnknownFailureNoIdleWait", 0xFF, kNeverTaken, {{0x2}}, 10, 0x8001, 64, EFI_DEVICE_ERROR, {kReq1, kReq2}, 0, 0},
    {"OtherValueLikeUnknown", 7, kTaken, kOutOfIdle, 10, 0x8001, 64, EFI_SUCCESS, Then(kExchange, {kReq2}), 0, 0},
    // Idle bypass: stay ready after success and a too-small buffer; go idle
    // and await idle after a failure.
    {"BypassSuccessStaysReady", 1, kTaken, kOutOfIdle, 10, 0x8001, 64, EFI_SUCCESS, Then(kExchange, {kReq1}), 0, 0},
    {"BypassTooSmallStaysReady", 1, kTaken, kOutOfIdle, 65, 0x8001, 64, EFI_BUFFER_TOO_SMALL, Then(kExchange, {kReq1}),
     0, 0},
    {"BypassReadyNotTakenIdleLater",
     1,
     kNeverTaken,
     {{0, 3}, {0x2}},
     10,
     0x8001,
     64,
     EFI_DEVICE_ERROR,
     {kReq1, kReq2},
     0,
     4},
    {"BypassReadyNotTakenNeverIdle", 1, kNeverTaken, {{0}}, 10, 0x8001, 64, EFI_DEVICE_ERROR, {kReq1, kReq2}, 0, 6667},
    {"BypassNeverOutOfIdle", 1, kTaken, {{0x2}}, 10, 0x8001, 64, EFI_DEVICE_ERROR, {kReq1, kReq2}, 0, 1},
    {"BypassWrongTag", 1, kTaken, {{0, 1}, {0x2}}, 10, 0x00C4, 64, EFI_UNSUPPORTED, Then(kExchange, {kReq2}), 0, 1},
    {"BypassSizeBeyondDataBuffer",
     1,
     kTaken,
     {{0, 1}, {0x2}},
     3969,
     0x8001,
     8192,
     EFI_DEVICE_ERROR,
     Then(kExchange, {kReq2}),
     0,
     1},
};

INSTANTIATE_TEST_SUITE_P(Table, CrbIdleBypass, ::testing::ValuesIn(kBypassCases), Label<BypassCase>);

// Each wait before the command runs 200000 microseconds: 6667 polls.
TEST_F(CrbTransport, EachWaitBeforeTheCommandRunsToItsBound) {
  struct {
    const char* label;
    std::vector<Step> req, sts;
    uint32_t reg;
    uint32_t reads;  // of `reg`, from the ready request on (the idle wait: from the start)
  } cases[] = {
      {"Idle", {{0}}, {{0}}, kCrbSts, 1 + 6667},
      {"ReadyTaken", {{1}}, {{0x2}}, kCrbReq, 6667},
      {"OutOfIdle", {{0}}, {{0x2}}, kCrbSts, 1 + 6667},
  };
  for (const auto& c : cases) {
    regs.ClearEvents();
    env.SetPcd8(IdleBypassCache, 0);
    regs.Script(kCrbReq, c.req);
    regs.Script(kCrbSts, c.sts);
    uint8_t out[16];
    uint32_t size = sizeof(out);
    EXPECT_EQ(CrbSubmitCommand(kStartup.data(), 12, out, &size), EFI_DEVICE_ERROR) << c.label;
    EXPECT_EQ(regs.ReadsOf(c.reg), c.reads) << c.label;
    EXPECT_EQ(regs.WritesTo(kCrbStart), 0u) << c.label;
  }
}

// --- cancel

struct CancelCase {
  const char* label;
  uint8_t cache;
  std::vector<Step> start;
  EFI_STATUS status;
  std::vector<RegisterWrite> writes;
  uint32_t start_reads;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.label; }

class CrbCancel : public CrbTransport, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CrbCancel, CancelRaisedAndAlwaysWithdrawn) {
  const CancelCase& c = GetParam();
  CoarseTimer();
  env.SetPcd8(IdleBypassCache, c.cache);
  regs.Script(kCrbStart, c.start);
  regs.Script(kCrbSts, {{0, 1}, {0x2}});  // out of idle; idle again when asked
  regs.SetBuffer(ResponseBlock(0x8001, 10, 3968));
  uint8_t out[32];
  std::memset(out, 0xCC, sizeof(out));
  uint32_t size = sizeof(out);
  EXPECT_EQ(CrbSubmitCommand(kStartup.data(), 12, out, &size), c.status);
  EXPECT_EQ(regs.ControlWrites(), c.writes);
  EXPECT_EQ(regs.ReadsOf(kCrbStart), c.start_reads);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(size, 10u);
    EXPECT_TRUE(std::equal(out, out + 10, regs.buffer.begin()));
  } else {
    EXPECT_EQ(size, sizeof(out));
    for (uint8_t b : out) EXPECT_EQ(b, 0xCC);
  }
}

const CancelCase kCancelCases[] = {
    // 90000000 microseconds are 3000000 polls.
    {"DoneInTheLastPoll", 0xFF, {{1, 2999999}, {0}}, EFI_SUCCESS, Then(kExchange, {kReq2}), 3000000},
    {"CancelCompletes", 0xFF, {{1, 3000000}, {0}}, EFI_SUCCESS, Then(kExchange, {kCancel1, kCancel0, kReq2}), 3000001},
    {"CancelCompletesLate",
     0xFF,
     {{1, 3000000 + 66666}, {0}},
     EFI_SUCCESS,
     Then(kExchange, {kCancel1, kCancel0, kReq2}),
     3000000 + 66667},
    {"CancelTimesOut", 0xFF, {{1}}, EFI_DEVICE_ERROR, Then(kExchange, {kCancel1, kCancel0, kReq2}), 3000000 + 66667},
    {"CancelCompletesWithBypass",
     1,
     {{1, 3000000}, {0}},
     EFI_SUCCESS,
     Then(kExchange, {kCancel1, kCancel0, kReq1}),
     3000001},
};

INSTANTIATE_TEST_SUITE_P(Table, CrbCancel, ::testing::ValuesIn(kCancelCases), Label<CancelCase>);

// --- the response checks

constexpr uint32_t kUntouched = ~0u;

struct ResponseCase {
  const char* label;
  uint32_t capacity;
  uint16_t tag;
  uint32_t size_field;
  EFI_STATUS status;
  uint32_t output_size;  // kUntouched: the capacity stays
  uint32_t placed;       // leading bytes of OutputBlock taken from the data buffer
  uint32_t byte_reads;
};
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.label; }

class CrbResponse : public CrbTransport, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(CrbResponse, StatusSizeAndBytesPlaced) {
  const ResponseCase& c = GetParam();
  regs.SetBuffer(ResponseBlock(c.tag, c.size_field, 3968));
  std::vector<uint8_t> out(c.capacity + 16, 0xCC);
  uint32_t size = c.capacity;
  EXPECT_EQ(CrbSubmitCommand(kStartup.data(), 12, out.data(), &size), c.status);
  EXPECT_EQ(size, c.output_size == kUntouched ? c.capacity : c.output_size);
  EXPECT_EQ(BufferByteReads(), c.byte_reads);
  for (uint32_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], i < c.placed ? regs.buffer[i] : 0xCC) << "OutputBlock byte " << i;
  }
}

const ResponseCase kResponseCases[] = {
    {"SizeEqualsCapacity", 20, 0x8001, 20, EFI_SUCCESS, 20, 20, 20},
    {"OneByteMore", 20, 0x8001, 21, EFI_BUFFER_TOO_SMALL, kUntouched, 10, 10},
    {"HeaderOnly", 64, 0x8001, 10, EFI_SUCCESS, 10, 10, 10},
    // A size below the header already read is malformed: refused, with the
    // exit of a delivered response.
    {"SizeBelowHeader", 64, 0x8001, 9, EFI_DEVICE_ERROR, kUntouched, 10, 10},
    {"SizeZero", 64, 0x8001, 0, EFI_DEVICE_ERROR, kUntouched, 10, 10},
    {"WrongTag", 64, 0x00C4, 10, EFI_UNSUPPORTED, kUntouched, 10, 10},
    {"WholeDataBuffer", 8192, 0x8001, 3968, EFI_SUCCESS, 3968, 3968, 3968},
    // A size the data buffer cannot hold is no response of this TPM, even
    // when the caller could take it: nothing beyond the header is read.
    {"BeyondDataBuffer", 8192, 0x8001, 3969, EFI_DEVICE_ERROR, kUntouched, 10, 10},
    {"HugeSizeField", 64, 0x8001, 0xFFFFFFFF, EFI_BUFFER_TOO_SMALL, kUntouched, 10, 10},
    {"HeaderIntoTenBytes", 10, 0x8001, 10, EFI_SUCCESS, 10, 10, 10},
    // A buffer that cannot take the header is refused before the TPM is
    // touched.
    {"CapacityBelowHeader", 9, 0x8001, 10, EFI_BUFFER_TOO_SMALL, kUntouched, 0, 0},
    {"CapacityZero", 0, 0x8001, 10, EFI_BUFFER_TOO_SMALL, kUntouched, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, CrbResponse, ::testing::ValuesIn(kResponseCases), Label<ResponseCase>);

TEST_F(CrbTransport, CapacityBelowHeaderTouchesNoRegister) {
  uint8_t out[9];
  uint32_t size = sizeof(out);
  EXPECT_EQ(CrbSubmitCommand(kStartup.data(), 12, out, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(regs.AccessCount(), 0u);
}

}  // namespace
