// What only the QEMU board shows, through the tool's own QEMU platform: the
// dispatcher's order (the module deferred until the PCD service is there),
// modules whose dependency expression never holds or is malformed (never
// called, so never armed), and runs the board must end with its fail code
// (a CPU exception, a scenario setting it refuses). The scenarios both
// platforms run are compared in platforms_test.py.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/models/crb_model.h"
#include "tools/qemu_run.h"
#include "tools/run_report.h"
#include "tools/verdict.h"

namespace tool {
namespace {

struct QemuRun {
  bool finished = false;
  std::string error;
  BootReport report;
};

QemuRun Boot(const std::vector<std::string>& args, const char* flash = TPMPEI_FLASH_IMAGE,
             const QemuTestKnobs& knobs = {}) {
  QemuRun run;
  RunOptions options;
  options.platform = Platform::Qemu;
  std::string error;
  EXPECT_EQ(ParseOptions(args, &options, &error), ParseOutcome::Run) << error;
  options.flash_file = flash;
  run.finished = RunQemuBoot(options, &run.report, &run.error, knobs);
  return run;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

size_t Find(const std::vector<std::string>& lines, const std::string& start) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(start, 0) == 0) return i;
  }
  return lines.size();
}

TEST(QemuBoard, ModuleWaitsForThePcdService) {
  const QemuRun run = Boot({"--hardware", "fifo"});
  ASSERT_TRUE(run.finished) << run.error;
  const std::vector<std::string>& log = run.report.dispatch_log;
  const size_t deferred = Find(log, "TpmPei: deferred");
  const size_t pcd = Find(log, "BoardPcd at ");
  const size_t module = Find(log, "TpmPei at ");
  ASSERT_LT(module, log.size()) << testing::PrintToString(log);
  EXPECT_LT(deferred, pcd);
  EXPECT_LT(pcd, module);
  EXPECT_EQ(run.report.dispatched, (std::vector<std::string>{"BoardPcd", "TpmPei"}));
  EXPECT_EQ(Judge(run.report).outcome, Outcome::Locked);
}

// Test volumes whose module is never dispatched: its dependency expression
// never holds, is malformed or has a byte after its END; its file is
// deleted, or its data checksum fails. It arms nothing (no router HOB, no
// selector lock), the boot goes on to its facts, the console says why once
// (a refused PEIM is not tried again on the pass after the trigger), and
// the verdict says what that means.
struct NeverCalled {
  const char* name;
  const char* flash;
  const char* console_once;   // a console line that must appear exactly once
  const char* console_never;  // text that must not appear on the console
};

void PrintTo(const NeverCalled& c, std::ostream* os) { *os << c.name; }

class ModuleNeverCalled : public testing::TestWithParam<NeverCalled> {};

TEST_P(ModuleNeverCalled, LeavesTheTpmOpenAndSaysWhy) {
  const QemuRun run = Boot({"--hardware", "fifo"}, GetParam().flash);
  ASSERT_TRUE(run.finished) << run.error;
  const BootReport& report = run.report;
  EXPECT_EQ(report.dispatched, (std::vector<std::string>{"BoardPcd"}));
  EXPECT_EQ(Occurrences(report.board_console, GetParam().console_once), 1u) << report.board_console;
  EXPECT_EQ(report.board_console.find(GetParam().console_never), std::string::npos) << report.board_console;
  EXPECT_FALSE(report.entry_called);
  EXPECT_TRUE(report.calls.empty());
  EXPECT_FALSE(report.active);
  EXPECT_FALSE(report.pending);
  EXPECT_TRUE(report.candidates.empty());
  ASSERT_TRUE(report.interface_id);
  EXPECT_EQ(*report.interface_id & sim::kCrbIdSelectorLock, 0u);
  const Verdict verdict = Judge(report);
  EXPECT_EQ(verdict.reason, "not-triggered");
  EXPECT_EQ(verdict.detail, "the module was not dispatched, so its lockdown callback was never armed");
}

INSTANTIATE_TEST_SUITE_P(
    Images, ModuleNeverCalled,
    testing::Values(NeverCalled{"UnsatisfiableDependency", TPMPEI_NEVER_IMAGE, "board: PEIM BoardPcd at ",
                                "board: PEIM TpmPei at "},
                    NeverCalled{"MalformedDependency", TPMPEI_MALFORMED_IMAGE,
                                "board: PEIM TpmPei: malformed dependency expression, never dispatched\n",
                                "board: PEIM TpmPei at "},
                    NeverCalled{"ByteAfterDependencyEnd", TPMPEI_TRAILING_IMAGE,
                                "board: PEIM TpmPei: malformed dependency expression, never dispatched\n",
                                "board: PEIM TpmPei at "},
                    NeverCalled{"DeletedModuleFile", TPMPEI_DELETED_IMAGE,
                                "board: firmware volume: 1 deleted or invalid file(s) passed over\n", "TpmPei"},
                    NeverCalled{"CorruptModuleFile", TPMPEI_CORRUPT_IMAGE,
                                "board: PEIM TpmPei: file data checksum does not hold, never dispatched\n",
                                "board: PEIM TpmPei at "}),
    [](const testing::TestParamInfo<NeverCalled>& row) { return std::string(row.param.name); });

// Runs that end with the board's fail code: no facts, and the reason from
// the console.
struct FailCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> qemu_arguments;
  const char* error;
  const char* flash = TPMPEI_FLASH_IMAGE;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class BoardFails : public testing::TestWithParam<FailCase> {};

constexpr const char kTooOld[] =
    "board: fail: the processor lacks CPUID, CMOV or the time-stamp counter; the module needs a P6-class (i686) "
    "processor";

TEST_P(BoardFails, WithTheConsolesReason) {
  const QemuRun run =
      Boot({"--hardware", "fifo"}, GetParam().flash, QemuTestKnobs{GetParam().settings, GetParam().qemu_arguments});
  EXPECT_FALSE(run.finished);
  EXPECT_NE(run.error.find(GetParam().error), std::string::npos) << run.error;
  EXPECT_EQ(run.report.board_exit_status, (0x2D << 1) | 1);  // board::kFailCode through isa-debug-exit
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, BoardFails,
    testing::ValuesIn(std::vector<FailCase>{
        // A CPU exception after the module ran reaches the board's handler
        // through the IDT instead of becoming a triple fault.
        {"ExceptionEndsWithFailCode", {{"fault", "1"}}, {}, "the board did not finish: board: exception vector=6 "},
        {"NumberOutOfRangeIsRefused",
         {{"localityhob", "4294967296"}},
         {},
         "board: fail: bad scenario setting: opt/tpmpei/localityhob"},
        {"UnknownSettingIsRefused", {{"pcd49", "1"}}, {}, "board: fail: bad scenario setting: opt/tpmpei/pcd49"},
        // The board judges nothing: a verdict expected of it is refused.
        {"ExpectIsNotTheBoards", {{"expect", "locked"}}, {}, "board: fail: bad scenario setting: opt/tpmpei/expect"},
        // A sound file whose image cannot run in place is a fault of the
        // volume: the boot ends before any PEIM runs.
        {"ModuleImageNotIa32FailsTheBoot", {}, {}, "board: fail: PEIM image: not an IA-32 image", TPMPEI_BAD_IMAGE},
        // Older than P6: no CMOV (a Pentium), nor the time-stamp counter (a
        // 486). The reset code says so before anything else runs.
        {"PentiumIsTooOld", {}, {"-cpu", "pentium"}, kTooOld},
        {"I486IsTooOld", {}, {"-cpu", "486"}, kTooOld},
    }),
    [](const testing::TestParamInfo<FailCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tool
