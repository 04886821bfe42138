// The worst-case hold times of the cost report against simulated boots on a
// TPM that answers every wait at its last poll (a command's completion runs
// out and its cancel is answered at the last poll; the last command takes
// its longest way out): the delays the module made agree with the figure's
// polls to within one per wait, the calibration windows match, and the
// virtual time lies between the least the delays take and the figure's
// bound at the simulated machine's timing. A PM timer that does not count
// costs each delay what the dead-timer figure says.
#include "costs/worst_case.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/lockdown.h"
#include "core/lockdown_commands.h"
#include "costs/last_poll_tpm.h"
#include "costs/platform.h"
#include "crbonly/crbonly.h"
#include "crbonly/crbonly_internal.h"
#include "dtpm/crb_transport.h"
#include "dtpm/discrete.h"
#include "dtpm/fifo_transport.h"
#include "sim/models/crb_model.h"
#include "sim/tpm_register_map.h"

namespace {

using tool::Hardware;

struct Counters {
  uint64_t io_reads = 0, spin_hints = 0, calibrations = 0, now_ns = 0;
  static Counters Of(const sim::Machine& m) { return {m.io_reads, m.spin_hints, m.interrupt_disables, m.NowNs()}; }
};

struct Phase {
  uint64_t delays = 0;  // PM-timer waits other than calibration windows
  uint64_t calibrations = 0;
  uint64_t time_ns = 0;
};

// Every PM-timer wait starts with a reading that follows no spin hint; so
// does each calibration window.
Phase Between(const Counters& a, const Counters& b) {
  Phase p;
  p.calibrations = b.calibrations - a.calibrations;
  p.delays = (b.io_reads - a.io_reads) - (b.spin_hints - a.spin_hints) - p.calibrations;
  p.time_ns = b.now_ns - a.now_ns;
  return p;
}

struct Case {
  const char* name;
  tool::RunOptions options;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Under the sanitizers, where a discrete path takes a minute, the S3 resume
// runs only where the boot mode is read at all (the CRB-only device).
std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (EFI_BOOT_MODE mode : {EFI_BOOT_MODE{BOOT_WITH_FULL_CONFIGURATION}, BOOT_ON_S3_RESUME}) {
    for (costs::Scenario s : costs::LockdownScenarios()) {
#ifdef TPMPEI_SHORT_WORST_CASE
      if (mode == BOOT_ON_S3_RESUME && s.options.hardware != Hardware::CrbOnly) continue;
#endif
      s.options.boot_mode = mode;
      if (sim::IsFifo(s.options.hardware)) s.options.burst_count = 1;
      cases.push_back({s.name, s.options});
    }
  }
  return cases;
}

class LastPollLockdown : public ::testing::TestWithParam<Case> {};

TEST_P(LastPollLockdown, TakesTheFiguresTime) {
  const tool::RunOptions& options = GetParam().options;
  const bool crb_only = options.hardware == Hardware::CrbOnly;
  const size_t commands = crb_only ? 4 : 5;
  std::string error;
  // The discrete TPM never completes on its own: the completion wait runs
  // out and the cancel brings the response. The CRB-only TPM completes at
  // once and shows it at the last poll.
  const uint64_t execution_ns = costs::LastPollExecutionNs(options.hardware);
  std::unique_ptr<costs::Platform> platform = costs::Platform::Make(options, execution_ns, &error);
  ASSERT_TRUE(platform) << error;
  sim::Machine& machine = platform->env.machine;
  machine.record_trace = false;  // millions of polls
  costs::MakeLastPollTpm(*platform, options, commands);

  (void)ModuleEntry(nullptr, platform->env.services());
  const Counters before = Counters::Of(machine);
  (void)platform->env.InstallPpi(LockdownTriggerGuid);
  const Phase run = Between(before, Counters::Of(machine));

  // The whole lockdown went through, every command answered.
  const auto& log = platform->model()->CommandLog();
  ASSERT_EQ(log.size(), commands);
  EXPECT_TRUE(platform->model()->ProtocolErrors().empty()) << platform->model()->ProtocolErrors().front();

  const costs::WorstCasePath path =
      costs::LockdownPath(options.hardware, options.idle_bypass_cache, costs::LockdownCommands(log));
  const uint64_t delays = path.Delays();
  SCOPED_TRACE(testing::Message() << "figure " << delays << " delays, run " << run.delays);
  EXPECT_LE(run.delays, delays + path.WaitCount());
  EXPECT_GE(run.delays + path.WaitCount(), delays);
  EXPECT_EQ(run.calibrations, path.calibrations);
  EXPECT_GE(run.time_ns, path.LeastNs());
  EXPECT_LE(run.time_ns, path.BoundNs(machine.timing));
}

INSTANTIATE_TEST_SUITE_P(Paths, LastPollLockdown, ::testing::ValuesIn(Cases()), [](const auto& test_case) {
  std::string name;
  for (char c : std::string(test_case.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name + (test_case.param.options.boot_mode == BOOT_ON_S3_RESUME ? "S3" : "");
});

// The entry makes no wait: the discrete device selected, both caches to be
// filled, the detection reads only.
TEST(WorstCaseEntry, MakesNoWait) {
  tool::RunOptions options;
  options.hardware = Hardware::Crb;
  options.selection = DiscreteTpmGuid;
  options.interface_type_cache = 0xFF;
  std::string error;
  std::unique_ptr<costs::Platform> platform = costs::Platform::Make(options, 0, &error);
  ASSERT_TRUE(platform) << error;
  const Counters before = Counters::Of(platform->env.machine);
  (void)ModuleEntry(nullptr, platform->env.services());
  const Phase run = Between(before, Counters::Of(platform->env.machine));
  ASSERT_EQ(platform->env.Pcd8(InterfaceTypeCache), InterfaceCrb);  // it did detect
  const costs::WorstCasePath path = costs::EntryPath();
  EXPECT_EQ(run.delays, path.Delays());
  EXPECT_EQ(run.calibrations, 0u);
  EXPECT_LE(run.time_ns, path.BoundNs(platform->env.machine.timing));
}

// With a PM timer that does not count, each delay and calibration window
// lasts what the dead-timer figure gives, whatever the TPM does.
class DeadTimer : public ::testing::TestWithParam<costs::Scenario> {};

TEST_P(DeadTimer, EveryDelayTakesTheDeadTimersBound) {
  std::string error;
  std::unique_ptr<costs::Platform> platform = costs::Platform::Make(GetParam().options, 1'000'000, &error);
  ASSERT_TRUE(platform) << error;
  sim::Machine& machine = platform->env.machine;
  machine.pm_timer.dead = true;
  (void)ModuleEntry(nullptr, platform->env.services());
  const Counters before = Counters::Of(machine);
  (void)platform->env.InstallPpi(LockdownTriggerGuid);
  const Phase run = Between(before, Counters::Of(machine));
  ASSERT_GT(run.delays, 0u);
  const uint64_t waits = (run.delays + run.calibrations) * costs::DeadTimerWaitNs(machine.timing);
  EXPECT_GE(run.time_ns, waits);
  // Besides the waits only register accesses, a few hundred at most.
  EXPECT_LE(run.time_ns, waits + 1000 * uint64_t{machine.timing.mmio_access_ns});
}

INSTANTIATE_TEST_SUITE_P(Interfaces, DeadTimer, ::testing::ValuesIn(costs::LockdownScenarios()),
                         [](const auto& test_case) {
                           std::string name;
                           for (char c : std::string(test_case.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace

namespace costs {
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }
}  // namespace costs
