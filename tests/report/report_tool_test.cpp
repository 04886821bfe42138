// The report tool as it runs: the painted stack of each entry point is the
// module's own (a painted run that let the simulator or the engine onto the
// painted stack would show kilobytes; one that marked nothing, zero), and
// every scenario prints its traffic and time figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

std::string RunReport() {
  std::string out;
  FILE* pipe = popen(TPMPEI_REPORT " --no-benchmark 2>&1", "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0);
  return out;
}

TEST(ReportTool, PaintedStackHoldsOnlyTheModulesFrames) {
  const std::string out = RunReport();
  const std::regex line(R"(  (\S.{0,20}\S) +ModuleEntry +(\d+) bytes, LockdownCallback +(\d+) bytes)");
  int scenarios = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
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

TEST(ReportTool, EveryScenarioPrintsTrafficAndTime) {
  const std::string out = RunReport();
  for (const char* scenario : {"-- TIS", "-- PTP FIFO", "-- PTP CRB\n", "-- PTP CRB, idle bypass", "-- CRB-only"}) {
    const size_t at = out.find(scenario);
    ASSERT_NE(at, std::string::npos) << scenario;
    const size_t next = out.find("\n-- ", at + 4);
    const std::string section = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    EXPECT_NE(section.find("x floor (target 1.10"), std::string::npos) << scenario;
    EXPECT_NE(section.find("x floor (target 1.05"), std::string::npos) << scenario;
    EXPECT_EQ(section.find("not run"), std::string::npos) << scenario;
  }
}

}  // namespace
