// The worst-case hold times of the cost report against simulated boots on a
// TPM that answers every wait at its last poll (a command's completion runs
// out and its cancel is answered at the last poll; the last command takes
// its longest way out): the delays the module made agree with the figure's
// polls to within one per wait, the calibration windows match, and the
// virtual time lies between the least the delays take and the figure's
// bound at the simulated machine's timing. A PM timer that does not count
// costs each delay what the dead-timer figure says.
#include "report/worst_case.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/lockdown.h"
#include "core/lockdown_commands.h"
#include "crbonly/crbonly.h"
#include "crbonly/crbonly_internal.h"
#include "dtpm/crb_transport.h"
#include "dtpm/discrete.h"
#include "dtpm/fifo_transport.h"
#include "report/platform.h"
#include "sim/models/crb_model.h"
#include "sim/tpm_register_map.h"

namespace {

using tool::Hardware;

uint32_t Address(const sim::TpmRegisterField& field) { return sim::kTpmBaseAddress + field.offset; }

uint32_t Reads(uint32_t bound_us, uint32_t step_us) { return (bound_us + step_us - 1) / step_us; }
uint32_t DiscreteReads(uint32_t bound_us) { return Reads(bound_us, costs::DiscretePollStepMicroseconds()); }
uint32_t CrbOnlyPolls(uint32_t limit_us) { return Reads(limit_us, CrbOnlyPollStepMicroseconds); }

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

// The padding that makes a HierarchyControl response as large as the
// module's buffer for it: the engine's response, zeros after it, its size
// field raised.
std::vector<uint8_t> PadToCapacity(std::vector<uint8_t> response) {
  response.resize(HierarchyControlResponseSize, 0);
  response[2] = 0;
  response[3] = 0;
  response[4] = 0;
  response[5] = static_cast<uint8_t>(HierarchyControlResponseSize);
  return response;
}

uint32_t CommandCode(std::span<const uint8_t> command) {
  return uint32_t{command[6]} << 24 | uint32_t{command[7]} << 16 | uint32_t{command[8]} << 8 | command[9];
}

// Hides a condition in runs of consecutive reads of one register: the
// first `count` reads of a run have `set` bits set and `clear` bits clear.
struct Hiding {
  uint32_t count = 0, set = 0, clear = 0;
};
struct RunFilter {
  uint32_t address;
  std::function<Hiding(uint32_t previous_address)> for_run;  // from the register read before the run
  Hiding hiding{};
  uint32_t run = 0;
};

// The TPM of a worst-case run: every wait answered at its last poll.
void MakeLastPollTpm(costs::Platform& platform, const tool::RunOptions& options, size_t commands) {
  sim::TpmModelConfig& config = platform.model()->config();
  sim::TpmModel* model = platform.model();
  using sim::Lateness;
  using sim::TpmSignal;
  auto& late = config.lateness;
  config.cancel_too_late = true;
  auto filters = std::make_shared<std::vector<RunFilter>>();
  // The override sees each command as the TPM starts it: the last one
  // takes its longest way out.
  auto started = std::make_shared<size_t>(0);
  std::function<void()> at_last_command;

  switch (options.hardware) {
    case Hardware::Tis:
    case Hardware::Fifo:
      late[TpmSignal::AccessActiveLocality] = Lateness::Late(DiscreteReads(FifoLocalityTimeout) - 1);
      late[TpmSignal::StsCommandReady] = Lateness::Late(DiscreteReads(FifoReadyTimeout) - 1);
      late[TpmSignal::BurstCountSend] = Lateness::Late(DiscreteReads(FifoBurstCountTimeout) - 1);
      late[TpmSignal::StsExpectClear] = Lateness::Late(DiscreteReads(FifoCommandTakenTimeout) - 1);
      late[TpmSignal::StsDataAvail] = Lateness::Late(DiscreteReads(FifoCancelTimeout) - 1);
      late[TpmSignal::BurstCountReceive] = Lateness::Late(DiscreteReads(FifoBurstCountTimeout) - 1);
      break;
    case Hardware::Crb: {
      late[TpmSignal::LocStsGranted] = Lateness::Late(DiscreteReads(CrbLocalityTimeout) - 1);
      late[TpmSignal::CtrlReqCmdReadyClear] = Lateness::Late(DiscreteReads(CrbReadyTimeout) - 1);
      late[TpmSignal::CtrlStartClear] = Lateness::Late(DiscreteReads(CrbCancelTimeout) - 1);
      // TPM_CRB_CTRL_STS: right after the ready request is taken the TPM
      // stays idle until the last poll; before a ready request it is not
      // idle until the last poll (the check read included), and after the
      // last command's failed cancel never.
      const uint32_t out_of_idle = DiscreteReads(CrbReadyTimeout) - 1;
      const uint32_t to_idle = DiscreteReads(CrbIdleTimeout);
      filters->push_back(RunFilter{Address(sim::crb::kCtrlSts), [=](uint32_t previous) {
                                     return previous == Address(sim::crb::kCtrlReq)
                                                ? Hiding{out_of_idle, sim::kCrbStsIdle, 0}
                                                : Hiding{to_idle, 0, sim::kCrbStsIdle};
                                   }});
      at_last_command = [model] { model->config().lateness[TpmSignal::CtrlStartClear] = Lateness::Never(); };
      break;
    }
    case Hardware::CrbOnly: {
      // Each command finds locality 0 neither valid nor granted: the
      // register-valid wait runs out, the grant shows at the last poll.
      const uint32_t hidden = 1 + CrbOnlyPolls(CrbOnlyRegisterValidTimeout) + CrbOnlyPolls(CrbOnlyLocalityTimeout) - 2;
      filters->push_back(RunFilter{Address(sim::crb::kLocState), [=](uint32_t) {
                                     return Hiding{hidden, 0, sim::kCrbLocStateValid | sim::kCrbLocStateAssigned};
                                   }});
      late[TpmSignal::CtrlReqCmdReadyClear] = Lateness::Late(CrbOnlyPolls(CrbOnlyCommandReadyTimeout) - 1);
      late[TpmSignal::CtrlStartClear] = Lateness::Late(CrbOnlyPolls(CrbOnlyCompletionTimeout) - 1);
      at_last_command = [model] { model->config().lateness[TpmSignal::CtrlStartClear] = Lateness::Never(); };
      break;
    }
    case Hardware::None:
      break;
  }
  config.response_override = [=](std::span<const uint8_t> command, std::vector<uint8_t> response) {
    if (++*started == commands && at_last_command) at_last_command();
    const bool fifo = options.hardware == Hardware::Tis || options.hardware == Hardware::Fifo;
    return fifo && CommandCode(command) == TPM_CC_HierarchyControl ? PadToCapacity(std::move(response)) : response;
  };
  auto previous = std::make_shared<uint32_t>(0);
  platform.env.machine.SetReadFilter([=](const sim::MmioAccess& access, uint32_t value) {
    for (RunFilter& f : *filters) {
      if (access.address != f.address) continue;
      if (*previous != f.address) {
        f.run = 0;
        f.hiding = f.for_run(*previous);
      }
      if (f.run++ < f.hiding.count) value = (value | f.hiding.set) & ~f.hiding.clear;
    }
    *previous = access.address;
    return value;
  });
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
      if (s.options.hardware == Hardware::Tis || s.options.hardware == Hardware::Fifo) s.options.burst_count = 1;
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
  const uint64_t execution_ns = crb_only ? 0 : 1'000'000'000'000'000ull;
  std::unique_ptr<costs::Platform> platform = costs::Platform::Make(options, execution_ns, &error);
  ASSERT_TRUE(platform) << error;
  sim::Machine& machine = platform->env.machine;
  machine.record_trace = false;  // millions of polls
  MakeLastPollTpm(*platform, options, commands);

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
