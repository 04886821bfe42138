// The cost report's figures on real boots: the floor is never above what a
// working module did, the burst-count rule of the floor matches a module
// that reads the count only when a run is used up, the time split adds up,
// and late completion shows up as poll overshoot, not as anything else.
#include "costs/costs.h"

#include <gtest/gtest.h>

#include <cctype>

#include "costs/platform.h"

namespace costs {
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }
}  // namespace costs

namespace {

struct Boot {
  tool::BootReport report;
  uint64_t calibrations = 0;
};

Boot RunScenario(const tool::RunOptions& options, const tool::BootHooks& extra = {}) {
  Boot boot;
  tool::BootHooks hooks = extra;
  hooks.after_boot = [&](sim::PeiEnvironment& env) { boot.calibrations = env.machine.interrupt_disables; };
  std::string error;
  EXPECT_TRUE(tool::RunBoot(options, &boot.report, &error, hooks)) << error;
  return boot;
}

class ScenarioCosts : public ::testing::TestWithParam<costs::Scenario> {};

TEST_P(ScenarioCosts, FloorIsNeverAboveTheModuleOnAnyRegister) {
  const Boot boot = RunScenario(GetParam().options);
  ASSERT_FALSE(boot.report.tpm_commands.empty());
  const costs::Traffic module = costs::CountAccesses(boot.report);
  const costs::Traffic floor = costs::ProtocolFloor(boot.report, 32);
  for (const auto& [key, need] : floor) {
    auto it = module.find(key);
    const costs::AccessCounts did = it == module.end() ? costs::AccessCounts{} : it->second;
    EXPECT_LE(need.reads, did.reads) << key.name << " " << int(key.width * 8);
    EXPECT_LE(need.writes, did.writes) << key.name << " " << int(key.width * 8);
  }
  // Every completion poll made during an execution is a read of a register
  // the floor reads too, and there is at least one per command.
  EXPECT_GE(costs::PollsDuringExecution(boot.report), boot.report.tpm_commands.size());
  EXPECT_LE(costs::PollsDuringExecution(boot.report) + costs::TotalAccesses(floor),
            costs::TotalAccesses(module) + boot.report.tpm_commands.size());
}

TEST_P(ScenarioCosts, TimeSplitAddsUpAndFloorIsBelowTheModule) {
  const Boot boot = RunScenario(GetParam().options);
  const sim::Timing timing;
  // Calibration windows measured on this machine: at least the nominal
  // 363 ticks, at most two ticks and a few port reads more.
  const uint64_t window = costs::kNominalCalibrationNs + 3000;
  const costs::TimeSplit split = costs::SplitTime(boot.report, timing, boot.calibrations, window);
  EXPECT_EQ(split.total_ns,
            split.execution_ns + split.register_ns + split.overshoot_ns + split.calibration_ns + split.other_ns);
  uint64_t execution = 0;
  for (const auto& c : boot.report.tpm_commands) execution += c.complete_ns - c.start_ns;
  EXPECT_EQ(split.execution_ns, execution);
  EXPECT_EQ(split.execution_ns, boot.report.tpm_commands.size() * sim::TpmModelConfig{}.execution_ns);
  // Register time outside the executions is the accesses less the polls
  // hidden under them; a poll that starts before the response is due and
  // ends after it counts in part.
  const uint64_t outside = boot.report.trace.size() - costs::PollsDuringExecution(boot.report);
  EXPECT_GE(split.register_ns, outside * timing.mmio_access_ns);
  EXPECT_LE(split.register_ns, (outside + boot.report.tpm_commands.size()) * timing.mmio_access_ns);

  const costs::TimeSplit floor = costs::FloorTime(boot.report, timing, boot.calibrations, 32);
  EXPECT_EQ(floor.execution_ns, split.execution_ns);
  EXPECT_LE(floor.register_ns, split.register_ns);
  // The floor's polling phase may fall better or worse than the module's
  // by up to one step per command; the total may not fall below it by more.
  const uint64_t step = GetParam().options.hardware == tool::Hardware::CrbOnly ? 141'000 : 31'000;
  EXPECT_LE(floor.total_ns, split.total_ns + step * boot.report.tpm_commands.size());
}

INSTANTIATE_TEST_SUITE_P(Lockdowns, ScenarioCosts, ::testing::ValuesIn(costs::LockdownScenarios()),
                         [](const auto& test_case) {
                           std::string name;
                           for (char c : std::string(test_case.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// The module reads the burst count afresh only when a run is used up, so
// its burst-count reads meet the floor exactly at any burst count.
class BurstFloor : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BurstFloor, BurstCountReadsMeetTheFloor) {
  tool::RunOptions options;
  options.hardware = tool::Hardware::Fifo;
  options.burst_count = GetParam();
  const Boot boot = RunScenario(options);
  ASSERT_EQ(boot.report.tpm_commands.size(), 5u);
  const costs::Traffic module = costs::CountAccesses(boot.report);
  const costs::Traffic floor = costs::ProtocolFloor(boot.report, GetParam());
  for (const char* name : {"TPM_STS+1", "TPM_STS+2"}) {
    const costs::RegisterKey key{name, 1};
    ASSERT_TRUE(floor.count(key)) << name;
    EXPECT_EQ(module.at(key).reads, floor.at(key).reads) << name;
  }
  EXPECT_EQ(module.at({"TPM_DATA_FIFO", 1}).Total(), floor.at({"TPM_DATA_FIFO", 1}).Total());
}

// 1: one byte per run; 7 and 12 split the 10-byte header; 4096: one run.
INSTANTIATE_TEST_SUITE_P(Counts, BurstFloor, ::testing::Values(1u, 7u, 12u, 32u, 4096u));

// A completion that shows k polls late costs that command k poll steps of
// overshoot; the TPM's execution time stays as it was.
struct LateCase {
  const char* name;
  tool::Hardware hardware;
  sim::TpmSignal signal;
  uint64_t step_ns;  // one poll: the delay and the read
};

void PrintTo(const LateCase& c, std::ostream* out) { *out << c.name; }

class LateCompletion : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateCompletion, ShowsAsOvershoot) {
  const LateCase& c = GetParam();
  constexpr uint32_t kPolls = 10;
  tool::RunOptions options;
  options.hardware = c.hardware;
  options.crb_only_enabled = c.hardware == tool::Hardware::CrbOnly;
  const Boot on_time = RunScenario(options);
  tool::BootHooks hooks;
  hooks.configure_model = [&](sim::TpmModelConfig& config) {
    config.lateness[c.signal] = sim::Lateness::Late(kPolls, 1, 1);  // the second command only
  };
  const Boot late = RunScenario(options, hooks);
  const sim::Timing timing;
  const auto a = costs::SplitTime(on_time.report, timing, on_time.calibrations, 0);
  const auto b = costs::SplitTime(late.report, timing, late.calibrations, 0);
  EXPECT_EQ(a.execution_ns, b.execution_ns);
  ASSERT_EQ(a.overshoot_per_command_ns.size(), 5u - (c.hardware == tool::Hardware::CrbOnly));
  ASSERT_EQ(b.overshoot_per_command_ns.size(), a.overshoot_per_command_ns.size());
  const uint64_t extra = b.overshoot_per_command_ns[1] - a.overshoot_per_command_ns[1];
  EXPECT_GE(extra, kPolls * c.step_ns - c.step_ns);
  EXPECT_LE(extra, kPolls * c.step_ns + c.step_ns);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, LateCompletion,
                         ::testing::Values(LateCase{"Fifo", tool::Hardware::Fifo, sim::TpmSignal::StsDataAvail, 31'000},
                                           LateCase{"Crb", tool::Hardware::Crb, sim::TpmSignal::CtrlStartClear, 31'000},
                                           LateCase{"CrbOnly", tool::Hardware::CrbOnly, sim::TpmSignal::CtrlStartClear,
                                                    141'000}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
