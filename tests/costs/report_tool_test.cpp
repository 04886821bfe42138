// The report tool as it runs: the painted stack of each entry point is the
// module's own (a painted run that let the simulator or the engine onto the
// painted stack would show kilobytes; one that marked nothing, zero); every
// scenario prints its traffic and time figures, each verdict beside the
// target it judges; the worst-case table holds the figures the worst-case
// tests check; the options are checked before anything runs; and no colour
// code reaches a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "costs/platform.h"
#include "costs/worst_case.h"
#include "tests/support/subprocess.h"

namespace {

struct Outcome {
  std::string out;
  int status = -1;
};

// Runs the tool with standard error on standard output.
Outcome RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TPMPEI_REPORT};
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProcessRun run = test_support::RunProcess(argv, {.merge_err = true});
  return {run.out, run.exit_status};
}

const std::string& Report() {
  static const Outcome report = RunTool({"--no-benchmark"});
  EXPECT_EQ(report.status, 0);
  return report.out;
}

// The part of the report from `heading` to the next "== " heading.
std::string Section(const std::string& out, const std::string& heading) {
  const size_t at = out.find(heading);
  if (at == std::string::npos) return "";
  const size_t next = out.find("\n== ", at + heading.size());
  return out.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

TEST(ReportTool, PaintedStackHoldsOnlyTheModulesFrames) {
  const std::string& out = Report();
  const std::regex line(R"(  (\S.{0,20}\S) +ModuleEntry +(\d+) bytes, LockdownCallback +(\d+) bytes)");
  int scenarios = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    if ((*it)[1].str() == "deepest painted") continue;
    ++scenarios;
    const int entry = std::stoi((*it)[2]);
    const int callback = std::stoi((*it)[3]);
    SCOPED_TRACE((*it)[1].str());
    // The lockdown's HierarchyControl alone keeps a 160-byte command and a
    // 147-byte response buffer on the stack.
    EXPECT_GT(callback, 307);
    EXPECT_GT(entry, 0);
    EXPECT_LT(entry, callback);
    EXPECT_LT(callback, 2048);
  }
  EXPECT_EQ(scenarios, 5) << out;
}

// The 512-byte target judges the firmware's call-graph figure alone; the
// painted host figure is shown without a verdict.
TEST(ReportTool, StackTargetJudgesTheFirmwareFigureOnly) {
  const std::string figures = testing::TempDir() + "/stack_figures";
  std::ofstream(figures) << "ModuleEntry 200\nLockdownCallback 600\n";
  const Outcome run = RunTool({"--no-benchmark", "--static-stack", figures});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string stack = Section(run.out, "== stack");
  std::istringstream lines(stack);
  int judged = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(target") == std::string::npos) continue;
    ++judged;
    EXPECT_EQ(line.find("painted"), std::string::npos) << line;
  }
  EXPECT_EQ(judged, 2) << stack;
  EXPECT_NE(stack.find("ModuleEntry        200 bytes (target at most 512: met)"), std::string::npos) << stack;
  EXPECT_NE(stack.find("LockdownCallback   600 bytes (target at most 512: MISSED)"), std::string::npos) << stack;
}

// The traffic target judges the accesses besides the completion polls; the
// polls are reported on their own.
TEST(ReportTool, EveryScenarioPrintsTrafficAndTime) {
  const std::string& out = Report();
  const std::regex judged(R"(accesses besides the completion polls (\d+), floor (\d+): [0-9.]+ x floor \(target 1.10)");
  for (const char* scenario : {"-- TIS", "-- PTP FIFO", "-- PTP CRB\n", "-- PTP CRB, idle bypass", "-- CRB-only"}) {
    const std::string section = Section(out, scenario);
    const std::string own = section.substr(0, section.find("\n-- ", 4));
    SCOPED_TRACE(scenario);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(own, m, judged)) << own;
    EXPECT_GE(std::stoi(m[1]), std::stoi(m[2]));
    EXPECT_NE(own.find("completion polls while the TPM executed: "), std::string::npos);
    EXPECT_NE(own.find("(one per poll step; not judged)"), std::string::npos);
    EXPECT_NE(own.find("x floor (target 1.05"), std::string::npos);
    EXPECT_EQ(own.find("not run"), std::string::npos);
  }
}

// Each row holds the figure of the path that the worst-case tests check
// against their simulated runs, for both boot modes: counted, then at most
// on the simulator, LPC and SPI.
TEST(ReportTool, WorstCaseTableHoldsEachPath) {
  const std::string table = Section(Report(), "== worst-case time");
  ASSERT_FALSE(table.empty());
  for (const costs::Scenario& scenario : costs::LockdownScenarios()) {
    tool::BootReport boot;
    std::string error;
    ASSERT_TRUE(tool::RunBoot(scenario.options, &boot, &error)) << error;
    const costs::WorstCasePath path = costs::LockdownPath(scenario.options.hardware, scenario.options.idle_bypass_cache,
                                                          costs::LockdownCommands(boot.tpm_commands));
    for (const char* mode : {"normal", "S3 resume"}) {
      const std::regex row("  lockdown, " + std::string(scenario.name) + " +" + mode + " +" +
                           std::to_string(path.WaitCount()) + " +" + std::to_string(path.Delays()) +
                           " +[0-9.]+ s( +[0-9.]+ s){3}\n");
      EXPECT_TRUE(std::regex_search(table, row)) << scenario.name << " " << mode << "\n" << table;
    }
  }
  EXPECT_NE(table.find("entry (ModuleEntry), any hardware    normal          0          0"), std::string::npos)
      << table;
  EXPECT_NE(table.find("With a PM timer that does not count"), std::string::npos);
}

TEST(ReportTool, HelpRunsNothing) {
  const Outcome run = RunTool({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("usage: tpmpei-report", 0), 0u) << run.out;
  EXPECT_EQ(run.out.find("== "), std::string::npos) << run.out;
}

TEST(ReportTool, RefusesWhatItDoesNotKnow) {
  const std::vector<std::string> refused[] = {
      {"--no-benchmrk"}, {"--benchmark_filtr=x"}, {"--no-benchmark", "--benchmark_filter=x"}, {"extra"}};
  for (const std::vector<std::string>& args : refused) {
    const Outcome run = RunTool(args);
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out.find("== "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.rfind("tpmpei-report: ", 0), 0u) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  }
}

// Into a pipe: no colour code, Google Benchmark's table included; the
// throughput is judged on the median of the repetitions, with the spread.
TEST(ReportTool, ThroughputIsRepeatedAndUncolouredIntoAPipe) {
  const Outcome run = RunTool(
      {"--benchmark_filter=^repeatable/(TIS|engine)", "--benchmark_repetitions=3", "--benchmark_min_time=0.01"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  const std::string throughput = Section(run.out, "== host throughput");
  EXPECT_NE(throughput.find("repeatable/TIS_median"), std::string::npos) << throughput;
  const std::regex judged(R"(repeatable, TIS +[0-9]+/s +3 +[0-9]+ to [0-9]+ \([0-9]+ %\), [0-9.]+ x the engine alone)");
  EXPECT_TRUE(std::regex_search(throughput, judged)) << throughput;
}

}  // namespace
