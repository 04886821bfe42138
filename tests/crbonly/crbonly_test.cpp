// The CRB-only device against a scripted register block: every way a command
// can end (status, end mark, OutputSize, what reached the registers and the
// caller's buffer), the locality-state recording, the word moves and the
// presence test.
#include "crbonly/crbonly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "crbonly/crbonly_internal.h"
#include "perf/perf_log.h"
#include "sim/pei_environment.h"
#include "sim/perf_records.h"
#include "sim/tpm_register_map.h"
#include "tests/support/scripted_registers.h"

namespace {

using tpmtest::RegisterWrite;
using tpmtest::ScriptedRegisters;

// Register offsets (sim/tpm_register_map.h).
constexpr uint32_t kLocState = sim::crb::kLocState.offset, kLocCtrl = sim::crb::kLocCtrl.offset,
                   kInterfaceId = sim::crb::kInterfaceId.offset, kReq = sim::crb::kCtrlReq.offset,
                   kSts = sim::crb::kCtrlSts.offset, kCancel = sim::crb::kCtrlCancel.offset,
                   kStart = sim::crb::kCtrlStart.offset;
// The absolute address of the data buffer, not its offset: this is the value the device has to
// store in both address registers, since command and response share one buffer.
constexpr uint32_t kBuffer = sim::kTpmBaseAddress + sim::crb::kDataBuffer.offset;

// The writes the tables expect, each as offset, width and value. The size 3968 is what is left of
// a 4096-byte page behind the 0x80 bytes of control registers. kReq1 asks for command ready and
// kReq2 for idle; a cancel is kCancel1 followed by kCancel0.
const RegisterWrite kLaddr{sim::crb::kCtrlCmdLaddr.offset, 4, kBuffer},
    kCmdSize{sim::crb::kCtrlCmdSize.offset, 4, 3968}, kRspAddr{sim::crb::kCtrlRspAddr.offset, 4, kBuffer},
    kRspSize{sim::crb::kCtrlRspSize.offset, 4, 3968}, kReq1{kReq, 4, 1}, kReq2{kReq, 4, 2}, kStart1{kStart, 4, 1},
    kCancel1{kCancel, 4, 1}, kCancel0{kCancel, 4, 0}, kLocCtrl1{kLocCtrl, 4, 1};

// Takes the first list by value, so appending changes a copy and the shared lists below stay as
// they are.
std::vector<RegisterWrite> Cat(std::vector<RegisterWrite> a, const std::vector<RegisterWrite>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// These four come first in a send, before the device tests whether the TPM is busy; the TpmBusy
// row therefore expects exactly this list. The order counts, because the lists are compared as
// whole vectors.
const std::vector<RegisterWrite> kControlArea = {kLaddr, kCmdSize, kRspAddr, kRspSize};
// The control writes of a send that went through. The command's own words go to the data buffer
// and are not part of this list.
const std::vector<RegisterWrite> kSent = Cat(kControlArea, {kReq1, kStart1});

// TPM2_Startup(SU_CLEAR).
const std::vector<uint8_t> kStartup = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44, 0x00, 0x00};

// A response as the data buffer shows it: header, then a recognisable body
// filling the rest of the buffer.
std::vector<uint8_t> Response(uint16_t tag, uint32_t size) {
  // The full 3968 bytes are filled whatever size the header announces, so a device that copies too
  // much puts pattern bytes where the test expects its filler.
  std::vector<uint8_t> bytes(3968);
  // The step of 7 gives 256 neighbouring bytes 256 different values, so a word copied from the
  // wrong place shows. Bytes 6 to 9, where a response carries its code, keep the pattern (0x2D,
  // 0x34, 0x3B, 0x42): the statuses expected below do not depend on that code.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  // TPM headers are big-endian: the tag goes into bytes 0 and 1, the size into bytes 2 to 5. A
  // size of 3969 (0xF81) is stored as 00 00 0F 81.
  bytes[0] = static_cast<uint8_t>(tag >> 8);
  bytes[1] = static_cast<uint8_t>(tag);
  for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return bytes;
}

// A simulated machine with two scripted register blocks: the TPM's locality 0 and the presence
// register. It starts with a TPM on which a command succeeds, so a test scripts just the register
// whose behaviour it is about.
class CrbOnlyFixture {
 public:
  // The boot mode has to be set before a command is sent, because an S3 resume adds the go-idle
  // request to the expected writes.
  explicit CrbOnlyFixture(EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION)
      : env(mode), regs(env.machine), pcie(env.machine) {
    // One locality stride from the base address, so the offsets the block records count from the
    // start of locality 0.
    env.machine.Map(sim::kTpmBaseAddress, sim::kTpmLocalityStride, &regs);
    env.machine.Map(0xF00B0040, 4, &pcie);
    // A TPM with locality 0 granted that takes and completes a command at
    // once and answers TPM_RC_SUCCESS in 10 bytes.
    regs.Set(kLocState, 0x82);
    // CTRL_START is read twice in a quick exchange: before the send as the busy test and after it
    // as the completion test. A constant 0 answers both, although the device writes 1 in between.
    regs.Set(kStart, 0);
    // Reads as 0 right after the command-ready request, which the device takes as the request
    // being done.
    regs.Set(kReq, 0);
    // Bit 0 clear: no TPM error. The TpmError row sets it and the send stops before the start.
    regs.Set(kSts, 0);
    regs.SetBuffer(Response(0x8001, 10));
  }
  // The blocks are members of this object, so they leave the machine's map before they are
  // destroyed. When a presence case has already unmapped pcie, it is unmapped here a second time.
  ~CrbOnlyFixture() {
    env.machine.Unmap(&regs);
    env.machine.Unmap(&pcie);
  }

  // Counts the 32-bit reads at or above offset 0x80, where the data buffer begins. The event list
  // folds repeated reads into one entry, so the repeat counts are added up, not the entries.
  uint32_t BufferWordReads() const {
    uint32_t n = 0;
    for (const auto& e : regs.Events())
      if (!e.write && e.offset >= 0x80 && e.width == 4) n += e.repeat;
    return n;
  }

  // Declared first because both register blocks are built on its machine; members are destroyed in
  // reverse order, so the machine also outlives them.
  sim::PeiEnvironment env;
  ScriptedRegisters regs;
  // Kept apart from regs, so that accesses to the presence register do not mix with the TPM's
  // events and counts.
  ScriptedRegisters pcie;
};

// --- every way a command ends

enum class Args { Valid, NullInput, NullOutput, ZeroSize, NullOutputSize, OversizeCommand };
// A marker for the expected OutputSize: the test then compares with the capacity it passed in. No
// row may use this number as an announced size.
constexpr uint32_t kUntouched = 0xDEADBEEF;
// Stands for a command that leaves its start mark without an end mark, as when locality 0 is not
// granted.
constexpr uint16_t kNoEndMark = 0;

// One way a command can end: what the TPM shows, what the caller passes, and all that must be seen
// afterwards. The rows use designated initializers, which must keep the order of these fields.
struct PathCase {
  const char* label;
  // Runs on top of the fixture's answering TPM, so it holds just the difference from a successful
  // exchange.
  std::function<void(ScriptedRegisters&)> tpm;
  // The value OutputSize has going in. The memory behind OutputBlock is 16 bytes larger, which
  // makes an overrun visible.
  uint32_t capacity;
  EFI_STATUS status;
  uint16_t end_mark;
  // The size is stored before it is judged: an announced 9 or 3969 reaches the caller along with
  // the error. A wrong tag is refused earlier and leaves the value alone.
  uint32_t output_size;  // kUntouched: as the caller left it
  std::vector<RegisterWrite> writes;
  // Can be above 0 on failure, since the header goes to the caller's buffer before it is checked.
  // Three header words give 12 bytes, cut to the capacity: 6 for a capacity of 6.
  uint32_t placed;      // leading bytes of OutputBlock that hold the data buffer's bytes
  // The header takes 3 reads. A longer response is then read again from its start, so 19 bytes
  // cost 3 + 5 reads (20 / 4 = 5); a response of exactly 10 bytes needs no second pass.
  uint32_t words_read;  // 32-bit reads of the data buffer
  Args args = Args::Valid;
  EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION;
};
// Makes GoogleTest print the label in place of the raw bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

// Gives a setup step to be run later. It captures by value because tag and size are gone by the
// time the test calls it.
std::function<void(ScriptedRegisters&)> Answer(uint16_t tag, uint32_t size) {
  return [=](ScriptedRegisters& r) { r.SetBuffer(Response(tag, size)); };
}
// Leaves the answering TPM in place: a device that failed to refuse a bad argument would get a
// response and succeed, so the refusal cannot be mistaken for a TPM failure.
void Nothing(ScriptedRegisters&) {}

class CrbOnlyPaths : public ::testing::TestWithParam<PathCase> {};

// Sends one command per row and compares everything it leaves behind: status, OutputSize, ordered
// control writes, buffer reads, the caller's bytes and the performance marks.
TEST_P(CrbOnlyPaths, StatusMarksOutputAndRegisterWrites) {
  const PathCase& c = GetParam();
  CrbOnlyFixture f(c.mode);
  // Must follow the fixture's constructor, which sets the same registers to their defaults.
  c.tpm(f.regs);

  std::vector<uint8_t> command = kStartup;
  // The 16 extra bytes also keep the pointer valid at capacity 0, so the CapacityZero row tests a
  // size of zero and not a null buffer.
  std::vector<uint8_t> out(c.capacity + 16, 0xCC);
  uint32_t output_size = c.capacity;
  uint32_t input_size = static_cast<uint32_t>(command.size());
  const uint8_t* input = command.data();
  uint8_t* output = out.data();
  uint32_t* size_ptr = &output_size;
  // One byte more than the data buffer's 3968, the smallest command that has to be refused.
  std::vector<uint8_t> big(3969, 0);
  // Spoils a single argument and leaves the others valid, so the refusal can come from that
  // argument alone.
  switch (c.args) {
    case Args::Valid:
      break;
    case Args::NullInput:
      input = nullptr;
      break;
    case Args::NullOutput:
      output = nullptr;
      break;
    case Args::ZeroSize:
      input_size = 0;
      break;
    case Args::NullOutputSize:
      size_ptr = nullptr;
      break;
    case Args::OversizeCommand:
      input = big.data();
      input_size = 3969;
      break;
  }

  EXPECT_EQ(CrbOnlyTpmEntry.SubmitCommand(input_size, input, size_ptr, output), c.status);

  // With kUntouched the variable must still hold the capacity. This covers the NullOutputSize row
  // too, where the device never gets its address.
  EXPECT_EQ(output_size, c.output_size == kUntouched ? c.capacity : c.output_size);
  EXPECT_EQ(f.regs.ControlWrites(), c.writes);
  EXPECT_EQ(f.BufferWordReads(), c.words_read);
  // The caller's buffer: the data buffer's bytes where they were placed, and
  // nothing written past them (the capacity in particular).
  for (uint32_t i = 0; i < out.size(); ++i) {
    // Bytes below placed must equal the buffer the TPM showed, the rest the 0xCC filler. With
    // capacity 19 and a 19-byte response, byte 18 is data and byte 19, though read as part of the
    // fifth word, must stay filler.
    const uint8_t expected = i < c.placed ? f.regs.buffer[i] : 0xCC;
    // ASSERT rather than EXPECT: one misplaced copy would otherwise report up to 4112 bytes one by
    // one.
    ASSERT_EQ(out[i], expected) << "OutputBlock byte " << i;
  }

  // The start mark is expected in each row, refused arguments included, so it has to be logged
  // before the arguments are checked.
  std::vector<uint16_t> marks = {CrbOnlyMarkStart};
  if (c.end_mark != kNoEndMark) marks.push_back(c.end_mark);
  EXPECT_EQ(sim::PerformanceRecordIds(f.env), marks);
  for (const auto& record : sim::DecodePerformanceRecords(f.env)) EXPECT_EQ(record.name, "EventRec");

  // The comparison of writes above would not notice a stray read; the access counts do, for the
  // TPM and the presence register alike.
  if (c.args != Args::Valid) {
    EXPECT_EQ(f.regs.AccessCount(), 0u);
    EXPECT_EQ(f.pcie.AccessCount(), 0u);
  }
}

const std::vector<RegisterWrite> kNone;

// The accepted rows show how OutputSize is chosen. A response above 10 bytes is rounded up to
// whole words if the capacity allows: 19 gives 20 with capacity 64 or 20, but 19 with capacity 19.
// A header-only response stays at 10. The exact size, not the rounded one, decides whether it
// fits: 20 bytes into 19 fail. The refusals differ as well: a size below 10 is a device error, one
// beyond the capacity or the data buffer is too small a buffer.
const PathCase kPathCases[] = {
    // Refused arguments: nothing reaches the TPM.
    {.label = "NullInputBlock",
     .tpm = Nothing,
     .capacity = 64,
     .status = EFI_INVALID_PARAMETER,
     .end_mark = 0x3403,
     .output_size = kUntouched,
     .writes = kNone,
     .placed = 0,
     .words_read = 0,
     .args = Args::NullInput},
    {.label = "NullOutputBlock",
     .tpm = Nothing,
     .capacity = 64,
     .status = EFI_INVALID_PARAMETER,
     .end_mark = 0x3403,
     .output_size = kUntouched,
     .writes = kNone,
     .placed = 0,
     .words_read = 0,
     .args = Args::NullOutput},
    {.label = "ZeroInputSize",
     .tpm = Nothing,
     .capacity = 64,
     .status = EFI_INVALID_PARAMETER,
     .end_mark = 0x3403,
     .output_size = kUntouched,
     .writes = kNone,
     .placed = 0,
     .words_read = 0,
     .args = Args::ZeroSize},
    {.label = "NullOutputSize",
     .tpm = Nothing,
     .capacity = 64,
     .status = EFI_INVALID_PARAMETER,
     .end_mark = 0x3403,
     .output_size = kUntouched,
     .writes = kNone,
     .placed = 0,
     .words_read = 0,
     .args = Args::NullOutputSize},
    {.label = "CommandBeyondDataBuffer",
     .tpm = Nothing,
     .capacity = 64,
     .status = EFI_INVALID_PARAMETER,
     .end_mark = 0x3403,
     .output_size = kUntouched,
     .writes = kNone,
     .placed = 0,
     .words_read = 0,
     .args = Args::OversizeCommand},
    // Locality 0 never granted: no end mark.
    {.label = "LocalityNotGranted",
     .tpm = [](ScriptedRegisters& r) { r.Set(kLocState, 0x80); },
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = kNoEndMark,
     .output_size = kUntouched,
     .writes = {kLocCtrl1},
     .placed = 0,
     .words_read = 0},
    // Send failures.
    {.label = "TpmBusy",
     .tpm = [](ScriptedRegisters& r) { r.Set(kStart, 1); },
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3404,
     .output_size = kUntouched,
     .writes = kControlArea,
     .placed = 0,
     .words_read = 0},
    {.label = "NotReady",
     .tpm = [](ScriptedRegisters& r) { r.Set(kReq, 1); },
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3404,
     .output_size = kUntouched,
     .writes = Cat(kControlArea, {kReq1}),
     .placed = 0,
     .words_read = 0},
    {.label = "TpmError",
     .tpm = [](ScriptedRegisters& r) { r.Set(kSts, 1); },
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3404,
     .output_size = kUntouched,
     .writes = Cat(kControlArea, {kReq1}),
     .placed = 0,
     .words_read = 0},
    // Receive failures.
    {.label = "NoCompletion",
     .tpm = [](ScriptedRegisters& r) { r.Hold(kStart, 0, 1, 1); },
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3405,
     .output_size = kUntouched,
     .writes = Cat(kSent, {kCancel1, kCancel0}),
     .placed = 0,
     .words_read = 0},
    {.label = "CompletionOnlyInTheLastPoll",
     .tpm =
         [](ScriptedRegisters& r) {
           // The 0 answers the busy test before the start. The 25000 ones cover the read that
           // begins the receive and 24999 polls, so the register clears in the read of poll 25000,
           // which comes too late to count.
           r.Script(kStart, {{0, 1}, {1, 25000}, {0}});
         },
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3405,
     .output_size = kUntouched,
     .writes = Cat(kSent, {kCancel1, kCancel0}),
     .placed = 0,
     .words_read = 0},
    {.label = "CompletionOnePollEarlier",
     .tpm =
         [](ScriptedRegisters& r) {
           // One busy reading fewer: the opening read and 24998 polls see 1, poll 24999 sees 0,
           // and the command succeeds without a cancel.
           r.Script(kStart, {{0, 1}, {1, 24999}, {0}});
           r.SetBuffer(Response(0x8001, 10));
         },
     .capacity = 64,
     .status = EFI_SUCCESS,
     .end_mark = 0x3401,
     .output_size = 10,
     .writes = kSent,
     .placed = 12,
     .words_read = 3},
    {.label = "WrongTag",
     .tpm = Answer(0x00C4, 10),
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3405,
     .output_size = kUntouched,
     .writes = kSent,
     .placed = 12,
     .words_read = 3},
    {.label = "SizeBelowHeader",
     .tpm = Answer(0x8001, 9),
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3405,
     .output_size = 9,
     .writes = kSent,
     .placed = 12,
     .words_read = 3},
    {.label = "SizeZero",
     .tpm = Answer(0x8001, 0),
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3405,
     .output_size = 0,
     .writes = kSent,
     .placed = 12,
     .words_read = 3},
    {.label = "SizeBeyondDataBuffer",
     .tpm = Answer(0x8001, 3969),
     .capacity = 4096,
     .status = EFI_BUFFER_TOO_SMALL,
     .end_mark = 0x3405,
     .output_size = 3969,
     .writes = kSent,
     .placed = 12,
     .words_read = 3},
    {.label = "SizeHuge",
     .tpm = Answer(0x8001, 0xFFFFFFF0u),
     .capacity = 4096,
     .status = EFI_BUFFER_TOO_SMALL,
     .end_mark = 0x3405,
     .output_size = 0xFFFFFFF0u,
     .writes = kSent,
     .placed = 12,
     .words_read = 3},
    // Accepted responses.
    {.label = "HeaderOnly",
     .tpm = Answer(0x8001, 10),
     .capacity = 64,
     .status = EFI_SUCCESS,
     .end_mark = 0x3401,
     .output_size = 10,
     .writes = kSent,
     .placed = 12,
     .words_read = 3},
    {.label = "Size11RoundsTo12",
     .tpm = Answer(0x8001, 11),
     .capacity = 64,
     .status = EFI_SUCCESS,
     .end_mark = 0x3401,
     .output_size = 12,
     .writes = kSent,
     .placed = 12,
     .words_read = 3 + 3},
    {.label = "Size19RoundsTo20",
     .tpm = Answer(0x8001, 19),
     .capacity = 64,
     .status = EFI_SUCCESS,
     .end_mark = 0x3401,
     .output_size = 20,
     .writes = kSent,
     .placed = 20,
     .words_read = 3 + 5},
    {.label = "Size3965RoundsTo3968",
     .tpm = Answer(0x8001, 3965),
     .capacity = 4096,
     .status = EFI_SUCCESS,
     .end_mark = 0x3401,
     .output_size = 3968,
     .writes = kSent,
     .placed = 3968,
     .words_read = 3 + 992},
    {.label = "Size3968",
     .tpm = Answer(0x8001, 3968),
     .capacity = 4096,
     .status = EFI_SUCCESS,
     .end_mark = 0x3401,
     .output_size = 3968,
     .writes = kSent,
     .placed = 3968,
     .words_read = 3 + 992},
    // The caller's capacity bounds every byte placed.
    {.label = "HeaderOnlyIntoTenBytes",
     .tpm = Answer(0x8001, 10),
     .capacity = 10,
     .status = EFI_SUCCESS,
     .end_mark = 0x3401,
     .output_size = 10,
     .writes = kSent,
     .placed = 10,
     .words_read = 3},
    {.label = "ExactSizeFitsRoundedDoesNot",
     .tpm = Answer(0x8001, 19),
     .capacity = 19,
     .status = EFI_SUCCESS,
     .end_mark = 0x3401,
     .output_size = 19,
     .writes = kSent,
     .placed = 19,
     .words_read = 3 + 5},
    {.label = "RoundedSizeFitsExactly",
     .tpm = Answer(0x8001, 19),
     .capacity = 20,
     .status = EFI_SUCCESS,
     .end_mark = 0x3401,
     .output_size = 20,
     .writes = kSent,
     .placed = 20,
     .words_read = 3 + 5},
    {.label = "ResponseDoesNotFit",
     .tpm = Answer(0x8001, 20),
     .capacity = 19,
     .status = EFI_BUFFER_TOO_SMALL,
     .end_mark = 0x3405,
     .output_size = 20,
     .writes = kSent,
     .placed = 12,
     .words_read = 3},
    {.label = "CapacityBelowHeader",
     .tpm = Answer(0x8001, 10),
     .capacity = 6,
     .status = EFI_BUFFER_TOO_SMALL,
     .end_mark = 0x3405,
     .output_size = 10,
     .writes = kSent,
     .placed = 6,
     .words_read = 3},
    {.label = "WrongTagIntoFourBytes",
     .tpm = Answer(0x00C4, 10),
     .capacity = 4,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3405,
     .output_size = kUntouched,
     .writes = kSent,
     .placed = 4,
     .words_read = 3},
    {.label = "CapacityZero",
     .tpm = Answer(0x8001, 10),
     .capacity = 0,
     .status = EFI_BUFFER_TOO_SMALL,
     .end_mark = 0x3405,
     .output_size = 10,
     .writes = kSent,
     .placed = 0,
     .words_read = 3},
    // During an S3 resume every read response is followed by a go-idle
    // request; a completion time-out is not.
    {.label = "S3WrongTag",
     .tpm = Answer(0x00C4, 10),
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3405,
     .output_size = kUntouched,
     .writes = Cat(kSent, {kReq2}),
     .placed = 12,
     .words_read = 3,
     .args = Args::Valid,
     .mode = BOOT_ON_S3_RESUME},
    {.label = "S3SizeBelowHeader",
     .tpm = Answer(0x8001, 9),
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3405,
     .output_size = 9,
     .writes = Cat(kSent, {kReq2}),
     .placed = 12,
     .words_read = 3,
     .args = Args::Valid,
     .mode = BOOT_ON_S3_RESUME},
    {.label = "S3SizeBeyondDataBuffer",
     .tpm = Answer(0x8001, 3969),
     .capacity = 4096,
     .status = EFI_BUFFER_TOO_SMALL,
     .end_mark = 0x3405,
     .output_size = 3969,
     .writes = Cat(kSent, {kReq2}),
     .placed = 12,
     .words_read = 3,
     .args = Args::Valid,
     .mode = BOOT_ON_S3_RESUME},
    {.label = "S3HeaderOnly",
     .tpm = Answer(0x8001, 10),
     .capacity = 64,
     .status = EFI_SUCCESS,
     .end_mark = 0x3401,
     .output_size = 10,
     .writes = Cat(kSent, {kReq2}),
     .placed = 12,
     .words_read = 3,
     .args = Args::Valid,
     .mode = BOOT_ON_S3_RESUME},
    {.label = "S3Size19",
     .tpm = Answer(0x8001, 19),
     .capacity = 64,
     .status = EFI_SUCCESS,
     .end_mark = 0x3401,
     .output_size = 20,
     .writes = Cat(kSent, {kReq2}),
     .placed = 20,
     .words_read = 8,
     .args = Args::Valid,
     .mode = BOOT_ON_S3_RESUME},
    {.label = "S3NoCompletion",
     .tpm = [](ScriptedRegisters& r) { r.Hold(kStart, 0, 1, 1); },
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3405,
     .output_size = kUntouched,
     .writes = Cat(kSent, {kCancel1, kCancel0}),
     .placed = 0,
     .words_read = 0,
     .args = Args::Valid,
     .mode = BOOT_ON_S3_RESUME},
    {.label = "S3TpmBusy",
     .tpm = [](ScriptedRegisters& r) { r.Set(kStart, 1); },
     .capacity = 64,
     .status = EFI_DEVICE_ERROR,
     .end_mark = 0x3404,
     .output_size = kUntouched,
     .writes = kControlArea,
     .placed = 0,
     .words_read = 0,
     .args = Args::Valid,
     .mode = BOOT_ON_S3_RESUME},
};

// The labels become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, CrbOnlyPaths, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.label); });

// --- the waits at their bounds, in 140-microsecond polls

// Each wait, its register held so that it never ends: the reads of that
// register it makes, counted from the read that begins it. The register-valid
// wait merely ends, and the locality request goes out all the same.
struct WaitBoundCase {
  const char* label;
  std::function<void(ScriptedRegisters&)> tpm;
  EFI_STATUS status;
  // The test counts reads of this register over the whole command, unless then_written is set.
  uint32_t polled;                            // the register the wait reads
  // The Completion row carries one more read than its wait makes: the busy test before the start
  // reads the same register.
  uint32_t reads;                             // its reads, the first one and every poll's
  // Set for a wait whose end does not fail the command. The test then looks at the first two
  // events alone, since the same register is read again later for the grant.
  std::optional<uint32_t> then_written = {};  // the register written next, right after the wait
  bool last_delay_served = false;             // the last poll's delay passes before the wait gives up
};
void PrintTo(const WaitBoundCase& c, std::ostream* os) { *os << c.label; }

// At 140 microseconds a poll the bounds come to about 750 ms for the grant (5358 polls), 200 ms
// for command ready (1429), 3.5 s for completion (25000) and 30 ms for register valid (215).
const WaitBoundCase kWaitBounds[] = {
    // Locality granted: 5358 polls after the request.
    {.label = "LocalityGranted",
     .tpm = [](ScriptedRegisters& r) { r.Set(kLocState, 0x80); },
     .status = EFI_DEVICE_ERROR,
     .polled = kLocState,
     .reads = 1 + 5358,
     .last_delay_served = true},
    // Command ready: 1429 polls after the read that follows the request.
    {.label = "CommandReady",
     .tpm = [](ScriptedRegisters& r) { r.Set(kReq, 1); },
     .status = EFI_DEVICE_ERROR,
     .polled = kReq,
     .reads = 1 + 1429},
    // Completion: 25000 polls after the read that begins the receive step.
    {.label = "Completion",
     .tpm = [](ScriptedRegisters& r) { r.Hold(kStart, 0, 1, 1); },
     .status = EFI_DEVICE_ERROR,
     .polled = kStart,
     .reads = 1 + 1 + 25000},
    // Register valid: 215 polls, then the request goes out all the same.
    {.label = "RegisterValid",
     .tpm =
         [](ScriptedRegisters& r) {
           // 216 zeros, one for the first reading of the state and 215 for the polls, let the wait
           // run out. The next reading, 0x82, then grants locality 0 so that the command can
           // succeed.
           r.Script(kLocState, {{0, 1 + 215}, {0x82}});
         },
     .status = EFI_SUCCESS,
     .polled = kLocState,
     .reads = 1 + 215,
     .then_written = kLocCtrl},
};

class CrbOnlyWaits : public ::testing::TestWithParam<WaitBoundCase> {};

// Runs a command against a register that keeps one wait going and checks the number of reads,
// which changes if a bound moves by a single poll.
TEST_P(CrbOnlyWaits, EachWaitPollsToItsBound) {
  const WaitBoundCase& c = GetParam();
  CrbOnlyFixture f;
  c.tpm(f.regs);
  uint32_t size = 64;
  uint8_t out[64];
  EXPECT_EQ(CrbOnlySubmitCommand(12, kStartup.data(), &size, out), c.status);
  // The wait is the first thing the command does, so its reads fold into event 0 and the locality
  // request must be event 1. The total for the register would be too high here, because the grant
  // is read from it as well.
  if (c.then_written) {
    const auto& events = f.regs.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].offset, c.polled);
    EXPECT_EQ(events[0].repeat, c.reads);
    EXPECT_TRUE(events[1].write);
    EXPECT_EQ(events[1].offset, *c.then_written);
  } else {
    EXPECT_EQ(f.regs.ReadsOf(c.polled), c.reads);
  }
  // Nothing touches the TPM after this wait has failed, so the time since the last access is the
  // final delay. The limit of 139 microseconds leaves a little room below the nominal 140.
  if (c.last_delay_served) {
    EXPECT_GE(f.env.machine.NowNs() - f.regs.LastAccessNs(), 139'000u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CrbOnlyWaits, ::testing::ValuesIn(kWaitBounds),
                         [](const ::testing::TestParamInfo<WaitBoundCase>& p) { return std::string(p.param.label); });

// Fixes the two poll shapes: the grant wait delays after each read, even one that already shows
// the grant, while the command-ready wait looks once before it delays at all.
TEST(CrbOnlyWaits, ReadyAtOnceStillPollsOnceAndCommandReadyNeedsNoDelay) {
  CrbOnlyFixture f;
  // The first reading has bit 7 (valid) without bit 1 (assigned), so a request is needed; the
  // second has both and grants it.
  f.regs.Script(kLocState, {{0x80, 1}, {0x82}});
  uint32_t size = 64;
  uint8_t out[64];
  ASSERT_EQ(CrbOnlySubmitCommand(12, kStartup.data(), &size, out), EFI_SUCCESS);
  const auto& e = f.regs.Events();
  // Starting state 0x80: the register-valid wait is over at once, the
  // request is written, and the grant is seen in one read followed by one
  // delay before the control area is written.
  ASSERT_GE(e.size(), 4u);
  EXPECT_EQ(e[0].offset, kLocState);
  EXPECT_EQ(e[0].repeat, 1u);
  EXPECT_TRUE(e[1].write && e[1].offset == kLocCtrl);
  EXPECT_EQ(e[2].offset, kLocState);
  EXPECT_EQ(e[2].repeat, 1u);
  EXPECT_EQ(e[2].value, 0x82u);
  // Event 3 is the first access after the grant was read, so the gap between the two is the delay
  // of that one poll.
  EXPECT_GE(e[3].first_ns - e[2].last_ns, 139'000u);
  // CTRL_REQ read clear right after the request: no delay before STS.
  for (size_t i = 0; i + 1 < e.size(); ++i) {
    // Picks the reads of CTRL_REQ and skips the request itself, which is a write to the same
    // offset. Less than 20 microseconds to the next access rules out a 140-microsecond delay.
    if (!e[i].write && e[i].offset == kReq) {
      EXPECT_EQ(e[i + 1].offset, kSts);
      EXPECT_LT(e[i + 1].first_ns - e[i].last_ns, 20'000u);
    }
  }
}

// --- the recorded locality state

constexpr uint32_t kNoHob = 0xFFFFFFFF;

// One starting content of the locality-state HOB and the readings of the live register, with the
// accesses two successive commands must make. The counts tell whether the device went by the
// record or by the register.
struct LocalityCase {
  const char* label;
  uint32_t recorded;  // kNoHob: no LocalityStateHob
  std::vector<tpmtest::Step> loc_state;
  // What the HOB's first word holds after the first command; it is not compared when there is no
  // HOB.
  uint32_t recorded_after;
  // 0 when the state already showed locality 0 granted, 1 when it had to be requested.
  uint32_t loc_ctrl_writes_first;
  uint32_t loc_state_reads_first;
  // Without a usable record it is 3: the state (0), the valid wait (0x82) and the grant (0x82). A
  // recorded 0x80 saves the first two, leaving the grant polls 0 and 0x82. A recorded 0x82 leaves
  // none.
  uint32_t loc_state_reads_second;  // the register then reads 0 once, then 0x82
};
void PrintTo(const LocalityCase& c, std::ostream* os) { *os << c.label; }

class CrbOnlyLocality : public ::testing::TestWithParam<LocalityCase> {};

// Sends two commands with the same HOB and changes the register in between, so that a decision
// taken from the record can be told from one taken from a new reading.
TEST_P(CrbOnlyLocality, RecordingRulesOverTwoCommands) {
  const LocalityCase& c = GetParam();
  CrbOnlyFixture f;
  uint8_t* hob = nullptr;
  if (c.recorded != kNoHob) {
    // The second word is a guard behind the 32-bit field; a store wider than the field would
    // change it.
    const uint32_t data[2] = {c.recorded, 0x5A5A5A5A};
    hob = static_cast<uint8_t*>(f.env.AddGuidHob(LocalityStateHobGuid, data, sizeof(data)));
    ASSERT_NE(hob, nullptr);
  }
  f.regs.Script(kLocState, c.loc_state);
  uint32_t size = 64;
  uint8_t out[64];
  ASSERT_EQ(CrbOnlySubmitCommand(12, kStartup.data(), &size, out), EFI_SUCCESS);
  EXPECT_EQ(f.regs.WritesTo(kLocCtrl), c.loc_ctrl_writes_first);
  EXPECT_EQ(f.regs.ReadsOf(kLocState), c.loc_state_reads_first);
  if (hob != nullptr) {
    uint32_t data[2];
    std::memcpy(data, hob, sizeof(data));
    EXPECT_EQ(data[0], c.recorded_after);
    EXPECT_EQ(data[1], 0x5A5A5A5Au);  // the rest of the HOB is not the device's
  }

  // Second command: the register has changed meanwhile.
  f.regs.ClearEvents();
  // A single 0 reading first: a device that trusts a granted record does not see it, one that
  // reads the register has to go through the request again.
  f.regs.Script(kLocState, {{0, 1}, {0x82}});
  // The first command stored its response size here, so the capacity has to be set again.
  size = 64;
  EXPECT_EQ(CrbOnlySubmitCommand(12, kStartup.data(), &size, out), EFI_SUCCESS);
  EXPECT_EQ(f.regs.ReadsOf(kLocState), c.loc_state_reads_second);
}

// In these values bit 7 marks the register valid, bit 1 a locality assigned, and bits 2 to 4 give
// its number. Thus 0x82 and 0x83 grant locality 0, 0x8A (binary 1000 1010) names locality 2, and
// 0x02 lacks the valid bit.
const LocalityCase kLocalityCases[] = {
    // No HOB: every command reads the register; 0x83 shows a grant.
    {"NoHobGranted", kNoHob, {{0x83}}, 0, 0, 1, 3},
    // HOB holding 0: the first reading is recorded; a granted one ends all
    // locality handling for the boot.
    {"RecordsGrantedState", 0, {{0x82}}, 0x82, 0, 1, 0},
    {"RecordsUngrantedState", 0, {{0x8A, 1}, {0x82}}, 0x8A, 1, 2, 2},
    // A reading of 0 leaves nothing recorded; the register-valid wait polls.
    {"ReadingZeroNotRecorded", 0, {{0, 2}, {0x80, 1}, {0x82}}, 0, 1, 4, 3},
    // Recorded 0x80: valid, not assigned. The register-valid wait passes at
    // once, the request goes out, the grant is polled on the live register;
    // the record stays.
    {"Recorded0x80", 0x80, {{0x82}}, 0x80, 1, 1, 2},
    // Recorded without bit 7: the register-valid wait polls the live
    // register.
    {"RecordedWithoutValid", 0x02, {{0x80, 1}, {0x82}}, 0x02, 1, 2, 3},
    // Active locality 2 is no grant of locality 0.
    {"ActiveLocalityTwo", kNoHob, {{0x8A, 1}, {0x82}}, 0, 1, 2, 3},
};

INSTANTIATE_TEST_SUITE_P(Table, CrbOnlyLocality, ::testing::ValuesIn(kLocalityCases),
                         [](const ::testing::TestParamInfo<LocalityCase>& p) { return std::string(p.param.label); });

// A HOB without room for the 32-bit state must be neither read nor written; the commands still
// succeed by reading the register.
TEST(CrbOnlyLocalityHob, TooShortForItsFieldIsTreatedAsAbsent) {
  CrbOnlyFixture f;
  // A HOB of its header alone (a length that keeps the next HOB aligned).
  ASSERT_NE(f.env.AddGuidHob(LocalityStateHobGuid, nullptr, 0), nullptr);
  EFI_HOB_GENERIC_HEADER* hob = f.env.GuidHobs(LocalityStateHobGuid).at(0);
  // The HOB after it, whose header a 4-byte store into the short HOB would
  // hit.
  const uint32_t sentinel[2] = {0x11111111, 0x22222222};
  ASSERT_NE(f.env.AddGuidHob(ModuleGuid, sentinel, sizeof(sentinel)), nullptr);
  EFI_HOB_GENERIC_HEADER* next = f.env.GuidHobs(ModuleGuid).at(0);
  // The check below means something only if the two HOBs touch, so that the first byte past the
  // short one is the second one's header.
  ASSERT_EQ(reinterpret_cast<uint8_t*>(next), reinterpret_cast<uint8_t*>(hob) + GUID_HOB_DATA_OFFSET);
  // The 32 bytes are the whole neighbour: an 8-byte HOB header, a 16-byte GUID and the two
  // sentinel words.
  const std::vector<uint8_t> next_before(reinterpret_cast<uint8_t*>(next), reinterpret_cast<uint8_t*>(next) + 32);
  uint32_t size = 64;
  uint8_t out[64];
  // Two commands, because a state wrongly recorded by the first would show in the second as a
  // missing register read.
  for (int i = 0; i < 2; ++i) {
    size = 64;
    ASSERT_EQ(CrbOnlySubmitCommand(12, kStartup.data(), &size, out), EFI_SUCCESS);
  }
  // One read per command: 0x82 shows the grant at once, and nothing was kept from the first
  // command.
  EXPECT_EQ(f.regs.ReadsOf(kLocState), 2u);
  EXPECT_EQ(hob->HobLength, GUID_HOB_DATA_OFFSET);
  EXPECT_TRUE(std::equal(next_before.begin(), next_before.end(), reinterpret_cast<uint8_t*>(next)));
}

// The first HOB is empty and the second holds a grant. Had the device gone on to the second, it
// would not have read the register at all.
TEST(CrbOnlyLocalityHob, OnlyTheFirstHobIsUsed) {
  CrbOnlyFixture f;
  const uint32_t zero = 0, granted = 0x82;
  auto* first = static_cast<uint8_t*>(f.env.AddGuidHob(LocalityStateHobGuid, &zero, 4));
  auto* second = static_cast<uint8_t*>(f.env.AddGuidHob(LocalityStateHobGuid, &granted, 4));
  // 0x83 is a grant like 0x82 but a different number, so the value found in a HOB tells where it
  // came from.
  f.regs.Set(kLocState, 0x83);
  uint32_t size = 64;
  uint8_t out[64];
  ASSERT_EQ(CrbOnlySubmitCommand(12, kStartup.data(), &size, out), EFI_SUCCESS);
  EXPECT_EQ(f.regs.ReadsOf(kLocState), 1u);
  uint32_t value = 0;
  std::memcpy(&value, first, 4);
  EXPECT_EQ(value, 0x83u);
  std::memcpy(&value, second, 4);
  EXPECT_EQ(value, 0x82u);
}

// --- the command in 32-bit words

TEST(CrbOnlyWords, CommandMovesInWholeWordsWithZeroFiller) {
  // The lengths 13, 14 and 15 leave one, two and three bytes in the last word, 12 and 16 leave
  // none, and 1 is less than a word. The bytes form no valid TPM command, and the device sends
  // them all the same.
  for (uint32_t length : {12u, 13u, 14u, 15u, 16u, 1u}) {
    CrbOnlyFixture f;
    // The command sits in a larger buffer whose bytes beyond it must not
    // reach the TPM.
    std::vector<uint8_t> block(length + 8, 0xEE);
    // Bytes from 0x10 to 0x1F, different from both the zero filler and the 0xEE behind the
    // command.
    for (uint32_t i = 0; i < length; ++i) block[i] = static_cast<uint8_t>(0x10 + i);
    uint32_t size = 64;
    uint8_t out[64];
    ASSERT_EQ(CrbOnlySubmitCommand(length, block.data(), &size, out), EFI_SUCCESS) << length;

    std::vector<uint32_t> offsets;
    for (const auto& e : f.regs.Events()) {
      // Leaves the writes to the data buffer; reads and the control registers below 0x80 are
      // passed over.
      if (!e.write || e.offset < 0x80) continue;
      EXPECT_EQ(e.width, 4) << length;
      offsets.push_back(e.offset);
    }
    // Rounds up to whole words: 13 bytes give (13 + 3) / 4 = 4 words, 12 bytes give 3.
    const uint32_t words = (length + 3) / 4;
    ASSERT_EQ(offsets.size(), words) << length;
    for (uint32_t i = 0; i < words; ++i) EXPECT_EQ(offsets[i], 0x80 + 4 * i);
    for (uint32_t i = 0; i < 4 * words; ++i) {
      // For 13 bytes, bytes 13 to 15 must be 0. A 0xEE there would mean the device read past the
      // end of the command.
      EXPECT_EQ(f.regs.written[i], i < length ? block[i] : 0) << "length " << length << " byte " << i;
    }
  }
}

// Calls the copy step by itself, without a command around it: it returns the destination and reads
// the buffer in ascending order, each word once.
TEST(CrbOnlyWords, ResponseCopyIsWordByWordInMemoryOrder) {
  CrbOnlyFixture f;
  f.regs.SetBuffer(Response(0x8001, 40));
  uint8_t out[40];
  EXPECT_EQ(CrbOnlyCopyResponse(40, out), out);
  EXPECT_TRUE(std::equal(out, out + 40, f.regs.buffer.begin()));
  uint32_t reads = 0;
  for (const auto& e : f.regs.Events()) {
    EXPECT_EQ(e.width, 4);
    // The expected offset follows from the reads counted so far, so a skipped, repeated or
    // reordered word fails here.
    EXPECT_EQ(e.offset, 0x80 + 4 * reads);
    reads += e.repeat;
  }
  EXPECT_EQ(reads, 10u);
  f.regs.ClearEvents();
  // A length of 0 must not touch the TPM, not even to read one word.
  CrbOnlyCopyResponse(0, out);
  EXPECT_EQ(f.regs.AccessCount(), 0u);
}

// --- presence

struct PresenceCase {
  const char* label;
  bool mapped;  // false: nothing answers at 0xF00B0040
  uint32_t presence;
  // The lowest byte of the interface identifier; 0xFF there means no TPM answers.
  uint8_t interface_id_byte;
  EFI_STATUS status;
  uint32_t interface_id_reads;
};
void PrintTo(const PresenceCase& c, std::ostream* os) { *os << c.label; }

class CrbOnlyPresence : public ::testing::TestWithParam<PresenceCase> {};

// The presence test must leave no trace: no writes to the TPM, no access except one byte-wide read
// of the identifier, and no performance marks.
TEST_P(CrbOnlyPresence, RequestUseTestsOnly) {
  const PresenceCase& c = GetParam();
  CrbOnlyFixture f;
  if (!c.mapped) f.env.machine.Unmap(&f.pcie);
  f.pcie.Set(0, c.presence);
  // The upper bytes are not all ones, so the NoTpmBehind row is refused on the strength of the low
  // byte alone (0x123456FF).
  f.regs.Set(kInterfaceId, 0x12345600u | c.interface_id_byte);
  EXPECT_EQ(CrbOnlyTpmEntry.RequestUse(), c.status);
  EXPECT_EQ(f.regs.ReadsOf(kInterfaceId), c.interface_id_reads);
  for (const auto& e : f.regs.Events()) {
    EXPECT_FALSE(e.write);
    EXPECT_EQ(e.width, 1);
  }
  // Together with the count above, this shows that no other TPM register was read.
  EXPECT_EQ(f.regs.Events().size(), c.interface_id_reads);
  EXPECT_TRUE(sim::DecodePerformanceRecords(f.env).empty());
}

// The pairs sit on both sides of each limit. A low nibble of 0xF means absent, while 0xE and 0x7
// pass whatever the upper bits are; an identifier byte of 0xFF fails and 0xFE passes. An address
// where nothing answers ends the same way as all ones.
const PresenceCase kPresenceCases[] = {
    {"AllOnes", true, 0xFFFFFFFF, 0x00, EFI_DEVICE_ERROR, 0},
    {"NothingAnswers", false, 0, 0x00, EFI_DEVICE_ERROR, 0},
    {"LowNibbleSet", true, 0x0000000F, 0x00, EFI_DEVICE_ERROR, 0},
    {"LowNibbleE", true, 0x0000000E, 0x00, EFI_SUCCESS, 1},
    {"HighBitsIgnored", true, 0xFFFFFFF7, 0x00, EFI_SUCCESS, 1},
    {"NoTpmBehind", true, 0x00000000, 0xFF, EFI_DEVICE_ERROR, 1},
    {"TpmBehind", true, 0x00000000, 0xFE, EFI_SUCCESS, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, CrbOnlyPresence, ::testing::ValuesIn(kPresenceCases),
                         [](const ::testing::TestParamInfo<PresenceCase>& p) { return std::string(p.param.label); });

// Checks the device record's GUID and that a successful command leaves exactly two marks, start
// and success, in that order.
TEST(CrbOnlyEntry, RecordIsTheDevicesAndTheSuccessfulCommandIsBracketed) {
  EXPECT_EQ(std::memcmp(&CrbOnlyTpmEntry.DeviceGuid, &CrbOnlyTpmGuid, sizeof(EFI_GUID)), 0);
  CrbOnlyFixture f;
  uint32_t size = 64;
  uint8_t out[64];
  // Moves the clock 5 ms on before the command, so a time stamp left at zero falls short of the 4
  // ms limit below.
  f.env.machine.AdvanceNs(5'000'000);
  ASSERT_EQ(CrbOnlyTpmEntry.SubmitCommand(12, kStartup.data(), &size, out), EFI_SUCCESS);
  const auto records = sim::DecodePerformanceRecords(f.env);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].measurement_id, 0x3400);
  EXPECT_EQ(records[1].measurement_id, 0x3401);
  // Both time stamps come from real counter readings taken around the
  // exchange.
  EXPECT_GT(records[0].timestamp_ns, 4'000'000u);
  EXPECT_GT(records[1].timestamp_ns, records[0].timestamp_ns);
}

}  // namespace
