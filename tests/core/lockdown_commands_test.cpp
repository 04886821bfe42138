// The lockdown's command blocks, byte for byte, how their responses are
// judged, that nothing of a HierarchyControl exchange is left on the stack,
// and that a real TPM 2.0 accepts the blocks and ends up locked.
#include "core/lockdown_commands.h"

#include <gtest/gtest.h>
#include <ucontext.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "router/router.h"
#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "sim/pei_environment.h"

namespace {

constexpr EFI_GUID kFakeDevice = {0x5E1F0A11, 0x3333, 0x4C4C, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}};

using Bytes = std::vector<uint8_t>;

// What the fake device answers and what it saw.
struct Script {
  // Returned only after the response has been written, so a device that reports an error still
  // leaves bytes in the caller's buffer.
  EFI_STATUS status = EFI_SUCCESS;
  Bytes header = {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0, 0};  // written first
  // Set apart from the size field in the header, so that a row can make the two disagree.
  uint32_t returned_size = 10;                           // stored in *OutputSize
  uint8_t filler = 0x5A;                                 // bytes 10..returned_size-1
};
// One call as the device saw it. The command is copied because the sender's buffer may be gone or
// cleared later; input and output are kept as addresses and read only when they lie in op_stack.
struct Seen {
  Bytes command;
  uint32_t capacity;
  const uint8_t* input;
  uint8_t* output;
};
// Globals, since the entry holds plain function pointers with no context argument. They keep their
// contents between tests, so each test has to reset what it relies on.
Script script;
std::vector<Seen> seen;

EFI_STATUS EFIAPI FakeSubmit(uint32_t input_size, const uint8_t* input, uint32_t* output_size, uint8_t* output) {
  seen.push_back({Bytes(input, input + input_size), *output_size, input, output});
  const uint32_t capacity = *output_size;
  // At least the whole header is written, but never more than the caller's capacity. With
  // returned_size 148 and a capacity of 147, 147 bytes are written while 148 is still reported, so
  // an oversized claim can be tested without an overrun.
  const uint32_t written = std::min(capacity, std::max<uint32_t>(script.returned_size, script.header.size()));
  for (uint32_t i = 0; i < written; ++i) output[i] = i < script.header.size() ? script.header[i] : script.filler;
  *output_size = script.returned_size;
  return script.status;
}
EFI_STATUS EFIAPI FakeRequestUse() { return EFI_SUCCESS; }
const TpmDeviceEntry kFakeEntry = {kFakeDevice, FakeSubmit, FakeRequestUse};

enum class Op { Startup, Shutdown, Endorsement, Owner, Platform };

EFI_STATUS Send(Op op) {
  switch (op) {
    case Op::Startup:
      return StartupClear();
    case Op::Shutdown:
      return ShutdownClear();
    case Op::Endorsement:
      return DisableHierarchy(TPM_RH_ENDORSEMENT);
    case Op::Owner:
      return DisableHierarchy(TPM_RH_OWNER);
    case Op::Platform:
      return DisableHierarchy(TPM_RH_PLATFORM);
  }
  return EFI_INVALID_PARAMETER;
}

// A response header: tag 0x8001, then the size field and the code as bytes.
Bytes Header(Bytes size_field, Bytes code) {
  // Both arguments must be four bytes in wire order, most significant first; neither length is
  // checked. A size field of {0, 0, 0, 148} with kRc0 gives a ten-byte header that claims 148
  // bytes.
  Bytes header = {0x80, 0x01};
  header.insert(header.end(), size_field.begin(), size_field.end());
  header.insert(header.end(), code.begin(), code.end());
  return header;
}
// Objects in one source file are initialised in the order they are defined, so these two must stay
// above the case tables that copy them.
const Bytes kSize10 = {0, 0, 0, 10};
const Bytes kRc0 = {0, 0, 0, 0};

class LockdownCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = Script{};
    seen.clear();
    // The selection comes first: registering while nothing is selected returns EFI_UNSUPPORTED and
    // leaves no active device for the commands to reach.
    env.SetSelection(kFakeDevice);
    ASSERT_EQ(RegisterTpmDevice(&kFakeEntry), EFI_SUCCESS);
  }
  sim::PeiEnvironment env;
};

// --- The blocks on the wire

struct BlockCase {
  // Becomes part of the GoogleTest name, so it must be unique in its table and hold no spaces or
  // punctuation.
  const char* name;
  Op op;
  Bytes expected;
  uint32_t capacity;
};

class CommandBlockTest : public LockdownCommandsTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(CommandBlockTest, SendsExactlyTheseBytes) {
  const BlockCase& c = GetParam();
  ASSERT_EQ(Send(c.op), EFI_SUCCESS);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].command, c.expected);
  EXPECT_EQ(seen[0].capacity, c.capacity);
}

// The size field counts the whole block: 0x0C is 12 bytes, 0x20 is 32. The three HierarchyControl
// rows differ in one byte, the last but one (0x0B, 0x01, 0x0C), which picks the hierarchy to
// disable; each contains the nine bytes that AppendPasswordSession writes.
const BlockCase kBlockCases[] = {
    {"Startup", Op::Startup, {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x44, 0, 0}, 10},
    {"Shutdown", Op::Shutdown, {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x45, 0, 0}, 10},
    {"DisableEndorsement",
     Op::Endorsement,
     {0x80, 0x02, 0,    0, 0, 0x20, 0, 0, 0x01, 0x21, 0x40, 0,    0, 0x0C, 0,    0,
      0,    0x09, 0x40, 0, 0, 0x09, 0, 0, 0,    0,    0,    0x40, 0, 0,    0x0B, 0},
     147},
    {"DisableOwner",
     Op::Owner,
     {0x80, 0x02, 0,    0, 0, 0x20, 0, 0, 0x01, 0x21, 0x40, 0,    0, 0x0C, 0,    0,
      0,    0x09, 0x40, 0, 0, 0x09, 0, 0, 0,    0,    0,    0x40, 0, 0,    0x01, 0},
     147},
    {"DisablePlatform",
     Op::Platform,
     {0x80, 0x02, 0,    0, 0, 0x20, 0, 0, 0x01, 0x21, 0x40, 0,    0, 0x0C, 0,    0,
      0,    0x09, 0x40, 0, 0, 0x09, 0, 0, 0,    0,    0,    0x40, 0, 0,    0x0C, 0},
     147},
};
INSTANTIATE_TEST_SUITE_P(Blocks, CommandBlockTest, ::testing::ValuesIn(kBlockCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(AppendPasswordSession, WritesNineBytesAndNoMore) {
  uint8_t buffer[12];
  std::memset(buffer, 0xEE, sizeof(buffer));
  // Starting at offset 1 leaves one marker byte in front and two behind (1 + 9 + 2 = 12), so a
  // write just outside the nine bytes shows on either side.
  EXPECT_EQ(AppendPasswordSession(buffer + 1), 9u);
  const uint8_t expected[12] = {0xEE, 0x40, 0, 0, 0x09, 0, 0, 0, 0, 0, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof(buffer)), 0);
}

// --- Judging the response

struct JudgeCase {
  const char* name;
  Op op;
  EFI_STATUS device_status;
  Bytes header;
  uint32_t returned_size;
  EFI_STATUS expected;
};

class JudgementTest : public LockdownCommandsTest, public ::testing::WithParamInterface<JudgeCase> {};

TEST_P(JudgementTest, GivesTheExpectedStatus) {
  const JudgeCase& c = GetParam();
  script.status = c.device_status;
  script.header = c.header;
  script.returned_size = c.returned_size;
  EXPECT_EQ(Send(c.op), c.expected);
  EXPECT_EQ(seen.size(), 1u);  // never retried
}

// The rows fix the order of the checks: device error, then sizes, then response code.
// HierarchyDeviceTimeout claims 148 bytes twice and still gives EFI_TIMEOUT. They also show where
// commands differ: code 0x100 is success for Startup but EFI_DEVICE_ERROR for Shutdown, and a
// device warning of 4 becomes EFI_SUCCESS for Startup but is passed on by DisableHierarchy.
const JudgeCase kJudgeCases[] = {
    {"StartupSuccess", Op::Startup, EFI_SUCCESS, Header(kSize10, kRc0), 10, EFI_SUCCESS},
    {"StartupAlreadyStarted", Op::Startup, EFI_SUCCESS, Header(kSize10, {0, 0, 1, 0}), 10, EFI_SUCCESS},
    {"StartupFailure", Op::Startup, EFI_SUCCESS, Header(kSize10, {0, 0, 1, 1}), 10, EFI_DEVICE_ERROR},
    // 0x00010000: read in the wrong byte order it would look like
    // TPM_RC_INITIALIZE.
    {"StartupCodeIsBigEndian", Op::Startup, EFI_SUCCESS, Header(kSize10, {0, 1, 0, 0}), 10, EFI_DEVICE_ERROR},
    {"StartupCodeHighByte", Op::Startup, EFI_SUCCESS, Header(kSize10, {0x80, 0, 0, 0}), 10, EFI_DEVICE_ERROR},
    {"StartupDeviceTimeout", Op::Startup, EFI_TIMEOUT, Header(kSize10, kRc0), 10, EFI_TIMEOUT},
    {"StartupDeviceTooSmall", Op::Startup, EFI_BUFFER_TOO_SMALL, Header(kSize10, kRc0), 10, EFI_BUFFER_TOO_SMALL},
    // A warning from the device is not a failure; the code decides.
    {"StartupDeviceWarning", Op::Startup, 0x00000004, Header(kSize10, kRc0), 10, EFI_SUCCESS},
    {"StartupWarningWithFailureCode", Op::Startup, 0x00000004, Header(kSize10, {0, 0, 1, 1}), 10, EFI_DEVICE_ERROR},

    {"ShutdownSuccess", Op::Shutdown, EFI_SUCCESS, Header(kSize10, kRc0), 10, EFI_SUCCESS},
    {"ShutdownNotStarted", Op::Shutdown, EFI_SUCCESS, Header(kSize10, {0, 0, 1, 0}), 10, EFI_DEVICE_ERROR},
    {"ShutdownFailure", Op::Shutdown, EFI_SUCCESS, Header(kSize10, {0, 0, 0x09, 0x22}), 10, EFI_DEVICE_ERROR},
    {"ShutdownDeviceError", Op::Shutdown, EFI_DEVICE_ERROR, Header(kSize10, kRc0), 10, EFI_DEVICE_ERROR},
    {"ShutdownDeviceUnsupported", Op::Shutdown, EFI_UNSUPPORTED, Header(kSize10, kRc0), 10, EFI_UNSUPPORTED},

    {"HierarchyPlainSuccess", Op::Endorsement, EFI_SUCCESS, Header(kSize10, kRc0), 10, EFI_SUCCESS},
    {"HierarchyFullBuffer", Op::Owner, EFI_SUCCESS, Header({0, 0, 0, 147}, kRc0), 147, EFI_SUCCESS},
    {"HierarchySizeFieldTooLarge", Op::Owner, EFI_SUCCESS, Header({0, 0, 0, 148}, kRc0), 10, EFI_BUFFER_TOO_SMALL},
    // 0x93000000 read in the wrong byte order would be 147.
    {"HierarchySizeFieldIsBigEndian", Op::Owner, EFI_SUCCESS, Header({0x93, 0, 0, 0}, kRc0), 10, EFI_BUFFER_TOO_SMALL},
    {"HierarchyReturnedSizeTooLarge", Op::Platform, EFI_SUCCESS, Header(kSize10, kRc0), 148, EFI_BUFFER_TOO_SMALL},
    // The size checks come before the code.
    {"HierarchyTooLargeAndFailed", Op::Platform, EFI_SUCCESS, Header({0, 0, 0, 148}, {0, 0, 0x09, 0xA2}), 10,
     EFI_BUFFER_TOO_SMALL},
    {"HierarchyBadAuth", Op::Platform, EFI_SUCCESS, Header(kSize10, {0, 0, 0x09, 0xA2}), 10, EFI_DEVICE_ERROR},
    {"HierarchyCodeLowByteOnly", Op::Endorsement, EFI_SUCCESS, Header(kSize10, {0, 0, 0, 1}), 10, EFI_DEVICE_ERROR},
    {"HierarchyDeviceTimeout", Op::Endorsement, EFI_TIMEOUT, Header({0, 0, 0, 148}, kRc0), 148, EFI_TIMEOUT},
    // With every check passed the exchange's own status is the result.
    {"HierarchyDeviceWarning", Op::Endorsement, 0x00000004, Header(kSize10, kRc0), 10, 0x00000004},
};
INSTANTIATE_TEST_SUITE_P(Responses, JudgementTest, ::testing::ValuesIn(kJudgeCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(LockdownCommandsNoDevice, EveryCommandIsUnsupportedAndNothingIsSent) {
  sim::PeiEnvironment env;
  // This test does not use the fixture, so calls recorded by an earlier test would otherwise fail
  // the check at the end.
  seen.clear();
  // Registered while nothing is selected: a candidate, not chosen.
  ASSERT_EQ(RegisterTpmDevice(&kFakeEntry), EFI_UNSUPPORTED);
  for (Op op : {Op::Startup, Op::Shutdown, Op::Endorsement, Op::Owner, Op::Platform}) {
    EXPECT_EQ(Send(op), EFI_UNSUPPORTED);
  }
  EXPECT_TRUE(seen.empty());
}

// --- Nothing of a HierarchyControl exchange stays on the stack
//
// DisableHierarchy runs on a stack of the test's own, filled with a marker,
// so that its buffers can be read after it has returned and nothing else
// has reused that memory.

constexpr size_t kStackSize = 64 * 1024;
// Static storage, so the buffers can still be read after DisableHierarchy has returned, which
// would not hold for an ordinary stack frame.
alignas(16) uint8_t op_stack[kStackSize];
ucontext_t test_context;
ucontext_t op_context;
// makecontext takes a function that returns void, so the status comes back through this variable.
EFI_STATUS op_status;

void RunDisableOwner() { op_status = DisableHierarchy(TPM_RH_OWNER); }

EFI_STATUS RunOnOwnStack() {
  // Filled again on every run, so a zero found afterwards was written by that run and is not left
  // from the one before.
  std::memset(op_stack, 0xCC, sizeof(op_stack));
  // makecontext only modifies a context that getcontext has already filled in, so this must come
  // first.
  getcontext(&op_context);
  op_context.uc_stack.ss_sp = op_stack;
  op_context.uc_stack.ss_size = sizeof(op_stack);
  // When RunDisableOwner returns, control goes on to test_context, which swapcontext saved; with a
  // null link the thread would exit instead.
  op_context.uc_link = &test_context;
  makecontext(&op_context, RunDisableOwner, 0);
  swapcontext(&test_context, &op_context);
  return op_status;
}

bool InStack(const uint8_t* p, size_t size) { return p >= op_stack && p + size <= op_stack + kStackSize; }
bool AllZero(const uint8_t* p, size_t size) {
  return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

struct ClearCase {
  const char* name;
  bool active;  // false: the router finds no device
  EFI_STATUS device_status;
  Bytes header;
  uint32_t returned_size;
  EFI_STATUS expected;
};

class BufferClearTest : public ::testing::TestWithParam<ClearCase> {};

// Works in two runs: the first learns the buffers' addresses from what the fake saw, the second
// plays the case, and the same addresses are then read. In the NoDevice row the fake is not called
// the second time and could not report them.
TEST_P(BufferClearTest, BothBuffersHoldOnlyZerosAfterwards) {
  const ClearCase& c = GetParam();
  sim::PeiEnvironment env;
  script = Script{};
  seen.clear();
  env.SetSelection(kFakeDevice);
  ASSERT_EQ(RegisterTpmDevice(&kFakeEntry), EFI_SUCCESS);

  // A first run finds where the two buffers lie; the layout of the frame
  // does not depend on the outcome.
  script.returned_size = 147;
  ASSERT_EQ(RunOnOwnStack(), EFI_SUCCESS);
  ASSERT_EQ(seen.size(), 1u);
  const uint8_t* command = seen[0].input;
  const uint8_t* response = seen[0].output;
  ASSERT_TRUE(InStack(command, 160));
  ASSERT_TRUE(InStack(response, 147));
  seen.clear();

  if (!c.active) {
    // Rename the ActiveDeviceHob, so that the router finds no device.
    auto active = env.GuidHobs(ActiveDeviceHobGuid);
    ASSERT_EQ(active.size(), 1u);
    // Any GUID other than ActiveDeviceHobGuid would do; the HOB stays in the list but a search by
    // name no longer finds it.
    reinterpret_cast<EFI_HOB_GUID_TYPE*>(active[0])->Name = kFakeDevice;
    ASSERT_EQ(FindActiveDevice(), nullptr);
  }
  script.status = c.device_status;
  script.header = c.header;
  script.returned_size = c.returned_size;
  // Nonzero, so response bytes from 10 on that were left behind are seen.
  script.filler = 0x77;
  EXPECT_EQ(RunOnOwnStack(), c.expected);
  if (c.active) {
    ASSERT_EQ(seen.size(), 1u);
    // Confirms the assumption of the first run; with moved buffers the zero check would look at
    // the wrong memory.
    EXPECT_EQ(seen[0].input, command);
    EXPECT_EQ(seen[0].output, response);
  }
  // The stack was filled with 0xCC, so a buffer that was merely left unused fails too: all 160
  // bytes have to be zeroed, not just the 32 that the command takes up.
  EXPECT_TRUE(AllZero(command, 160));
  EXPECT_TRUE(AllZero(response, 147));
}

// Each row after the first makes DisableHierarchy fail for a different reason, so clearing the
// buffers on the success path alone is not enough.
const ClearCase kClearCases[] = {
    {"Success", true, EFI_SUCCESS, Header({0, 0, 0, 147}, kRc0), 147, EFI_SUCCESS},
    {"ResponseCode", true, EFI_SUCCESS, Header({0, 0, 0, 147}, {0, 0, 0x09, 0xA2}), 147, EFI_DEVICE_ERROR},
    {"SizeField", true, EFI_SUCCESS, Header({0, 0, 0, 148}, kRc0), 147, EFI_BUFFER_TOO_SMALL},
    {"ReturnedSize", true, EFI_SUCCESS, Header({0, 0, 0, 147}, kRc0), 148, EFI_BUFFER_TOO_SMALL},
    {"DeviceFailed", true, EFI_DEVICE_ERROR, Header({0, 0, 0, 147}, kRc0), 147, EFI_DEVICE_ERROR},
    {"NoDevice", false, EFI_SUCCESS, Header({0, 0, 0, 147}, kRc0), 147, EFI_UNSUPPORTED},
};
INSTANTIATE_TEST_SUITE_P(Outcomes, BufferClearTest, ::testing::ValuesIn(kClearCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
