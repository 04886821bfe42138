// The parts of the worst-case figure, each against the module's own code
// on a scripted register block that answers every wait at its last poll:
// one command of each transport, the selector lock and RequestUse of each
// hardware, and the entry. Every wait of the run is held against the
// figure's, in order, by its register reads and its poll delays, exactly;
// so are the accesses outside the waits (by width), the calibration windows
// and the TSC reads. And the arithmetic the figure is built from: a wait
// made three times costs three waits, and a delay started in the PM
// timer's worst phase takes the figure's bound to within one poll.
//
// The PM timer is read coarsely here (a delay is two reads): polls are
// counted, not timed, so no count depends on it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/lockdown.h"
#include "core/lockdown_commands.h"
#include "costs/worst_case.h"
#include "crbonly/crbonly.h"
#include "crbonly/crbonly_internal.h"
#include "dtpm/crb_transport.h"
#include "dtpm/discrete.h"
#include "dtpm/fifo_transport.h"
#include "sim/models/pci_config_register.h"
#include "tests/support/dtpm_fixture.h"
#include "timer/timer.h"

namespace {

using namespace tpmtest;
using tool::Hardware;

// Polls of a discrete wait (30-us steps) and of a CRB-only wait (140 us).
uint32_t Polls(uint32_t bound_us) { return (bound_us + PollStepMicroseconds - 1) / PollStepMicroseconds; }
uint32_t CrbOnlyPolls(uint32_t limit_us) {
  return (limit_us + CrbOnlyPollStepMicroseconds - 1) / CrbOnlyPollStepMicroseconds;
}

// A wait as the run made it: reads of one register (the FIFO's burst-count
// bytes count as one), with poll delays among or right after them.
struct RunWait {
  uint32_t offset = 0;
  uint8_t width = 0;
  uint64_t reads = 0;
  uint64_t delays = 0;
  bool operator==(const RunWait&) const = default;
};

void PrintTo(const RunWait& w, std::ostream* os) {
  *os << "{0x" << std::hex << w.offset << std::dec << " width " << int{w.width} << ": " << w.reads << " reads, "
      << w.delays << " delays}";
}

// Watches every access of the register block and every PM-timer delay:
// the run's waits in order, and the accesses outside them.
class WaitRecorder {
 public:
  WaitRecorder(sim::Machine& machine, ScriptedRegisters& regs) : machine_(machine) {
    machine.SetReadFilter([this](const sim::MmioAccess& access, uint32_t value) {
      if (access.address == CrbOnlyPresenceRegister) {
        ++config_reads;
      } else {
        Access(access.address - sim::kTpmBaseAddress, access.width, false);
      }
      return value;
    });
    regs.on_write = [this](uint32_t offset, unsigned width, uint32_t) {
      Access(offset, static_cast<uint8_t>(width), true);
    };
  }
  ~WaitRecorder() { machine_.SetReadFilter(nullptr); }

  // What the run made, up to now.
  void Finish() { Close(); }
  std::vector<RunWait> waits;
  costs::RegisterAccesses outside;
  uint64_t config_reads = 0;

 private:
  // Delays so far: each starts with one PM-timer read that follows no spin
  // hint; so does each calibration window, which disables interrupts once.
  uint64_t DelaysSoFar() const { return machine_.io_reads - machine_.spin_hints - machine_.interrupt_disables; }

  static uint32_t Group(uint32_t offset) { return offset == kBurstHigh ? kBurstLow : offset; }

  void Access(uint32_t offset, uint8_t width, bool write) {
    const uint64_t now = DelaysSoFar();
    if (open_ && !write && Group(offset) == current_.offset && width == current_.width) {
      current_.delays += now - mark_;
      ++current_.reads;
      mark_ = now;
      return;
    }
    Close();
    if (write) {
      Count(width, 1);
      return;
    }
    current_ = {Group(offset), width, 1, 0};
    open_ = true;
    mark_ = now;
  }

  // A run of reads with no delay is no wait: plain reads.
  void Close() {
    if (!open_) return;
    current_.delays += DelaysSoFar() - mark_;
    if (current_.delays > 0) {
      waits.push_back(current_);
    } else {
      Count(current_.width, current_.reads);
    }
    open_ = false;
  }

  void Count(uint8_t width, uint64_t n) { (width == 1 ? outside.bytes : outside.words) += n; }

  sim::Machine& machine_;
  RunWait current_;
  bool open_ = false;
  uint64_t mark_ = 0;
};

// The figure's waits, each repetition on its own, as the run should show
// them. The burst count is read as two bytes a poll.
std::vector<RunWait> Expected(const costs::WorstCasePath& path,
                              const std::function<uint32_t(const std::string&)>& reg) {
  std::vector<RunWait> out;
  for (const costs::PathWait& w : path.waits) {
    for (uint64_t i = 0; i < w.times; ++i) out.push_back({reg(w.name), w.width, w.Reads(), w.Delays()});
  }
  return out;
}

uint32_t RegisterOf(const std::string& name) {
  if (name.rfind("burst count", 0) == 0) return kBurstLow;
  if (name.rfind("TPM_ACCESS", 0) == 0 || name.rfind("TPM_LOC_STATE", 0) == 0) return kAccess;
  if (name.rfind("TPM_STS", 0) == 0) return kSts;
  if (name.rfind("TPM_LOC_STS", 0) == 0) return kLocSts;
  if (name.rfind("TPM_CRB_CTRL_REQ", 0) == 0) return kCrbReq;
  if (name.rfind("TPM_CRB_CTRL_STS", 0) == 0) return kCrbSts;
  if (name.rfind("TPM_CRB_CTRL_START", 0) == 0) return kCrbStart;
  ADD_FAILURE() << "no register for the wait " << name;
  return 0;
}

// A response as large as the module's buffer for it: the size field says
// so, the rest is filler.
std::vector<uint8_t> FullResponse(uint32_t capacity) { return ResponseBlock(0x8001, capacity, capacity); }

std::vector<uint8_t> CommandOf(const costs::CommandShape& shape) {
  std::vector<uint8_t> command(shape.command_size, 0);
  command[0] = 0x80;
  command[1] = 0x01;
  command[5] = static_cast<uint8_t>(shape.command_size);
  command[9] = static_cast<uint8_t>(shape.command_code);
  command[8] = static_cast<uint8_t>(shape.command_code >> 8);
  return command;
}

// The lockdown's two kinds of command: TPM2_Startup (a 10-byte response)
// and TPM2_HierarchyControl (147 bytes at most).
constexpr costs::CommandShape kStartupShape{TPM_CC_Startup, 12, SuResponseSize};
constexpr costs::CommandShape kHierarchyControlShape{TPM_CC_HierarchyControl, 35, HierarchyControlResponseSize};
// Over FIFO every byte is a burst-count wait of 25,000 polls: a response
// with a short body shows the same per-byte figure in fewer polls.
constexpr costs::CommandShape kShortBodyShape{TPM_CC_HierarchyControl, 35, 20};

struct CommandCase {
  const char* label;
  Hardware hardware;
  uint8_t idle_bypass_cache;
  costs::CommandShape shape;
  bool last;
  EFI_BOOT_MODE boot_mode;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

class WorstCaseCommand : public DiscreteFixture, public testing::WithParamInterface<CommandCase> {
 protected:
  WorstCaseCommand() {
    env.machine.timing.io_read_ns = 200'000;
    env.machine.record_trace = false;
  }

  // Every wait answered at its last poll; the completion runs out, the
  // cancel is answered at its last poll; the last command takes its longest
  // way out.
  void ScriptFifo(const CommandCase& c) {
    regs.Script(kSts, {{0x00, Polls(FifoReadyTimeout) - 1},
                       {0x40, 1},
                       {0x88, Polls(FifoCommandTakenTimeout) - 1},
                       {0x80, 1 + Polls(FifoResponseTimeout) + Polls(FifoCancelTimeout) - 1},
                       {0x90}});
    std::vector<Step> burst;
    const uint32_t bytes = c.shape.command_size + c.shape.response_capacity;
    for (uint32_t i = 0; i < bytes; ++i) {
      const bool never = c.last && i + 1 == bytes;
      burst.push_back({0, Polls(FifoBurstCountTimeout) - (never ? 0 : 1)});
      if (!never) burst.push_back({1, 1});
    }
    burst.push_back({0});
    regs.Script(kBurstLow, burst);
    regs.Set(kBurstHigh, 0);
    const auto response = FullResponse(c.shape.response_capacity);
    regs.fifo_out.assign(response.begin(), response.end());
  }

  void ScriptCrb(const CommandCase& c) {
    constexpr uint32_t kIdle = 0x2;
    // TPM_CRB_CTRL_STS: without idle bypass, not idle at the check and
    // until the idle wait's last poll; then idle until the out-of-idle
    // wait's last poll; never idle again (the last command's go-idle wait
    // with idle bypass runs out).
    if (c.idle_bypass_cache == 0) {
      regs.Script(kCrbSts, {{0, 1 + Polls(CrbIdleTimeout) - 1}, {kIdle, 1 + Polls(CrbReadyTimeout) - 1}, {0}});
    } else {
      regs.Script(kCrbSts, {{kIdle, Polls(CrbReadyTimeout) - 1}, {0}});
    }
    regs.Script(kCrbReq, {{1, Polls(CrbReadyTimeout) - 1}, {0}});
    // TPM_CRB_CTRL_START: running through the completion wait and the
    // cancel's, done at the cancel's last poll (the last command: never).
    const uint32_t cancel = Polls(CrbCancelTimeout) - (c.last ? 0 : 1);
    regs.Script(kCrbStart, {{1, Polls(CrbCommandTimeout) + cancel}, {c.last ? 1u : 0u}});
    regs.SetBuffer(FullResponse(c.shape.response_capacity));
  }

  void ScriptCrbOnly(const CommandCase& c) {
    // Neither valid nor granted: the register-valid wait runs out from the
    // state read, the grant shows in the read of the last poll.
    const uint32_t not_granted =
        1 + CrbOnlyPolls(CrbOnlyRegisterValidTimeout) + CrbOnlyPolls(CrbOnlyLocalityTimeout) - 2;
    regs.Script(kAccess, {{0, not_granted}, {0x82}});
    regs.Script(kCrbReq, {{1, CrbOnlyPolls(CrbOnlyCommandReadyTimeout) - 1}, {0}});
    regs.Set(kCrbSts, 0);
    // The busy test finds it idle; from the completion wait's first read it
    // runs until the read of the last poll (the last command: past it).
    const uint32_t polls = CrbOnlyPolls(CrbOnlyCompletionTimeout);
    regs.Script(kCrbStart, {{0, 1}, {1, c.last ? 1 + polls : polls - 1}, {c.last ? 1u : 0u}});
    regs.SetBuffer(FullResponse(c.shape.response_capacity));
  }
};

TEST_P(WorstCaseCommand, MatchesTheFigureWaitByWait) {
  const CommandCase& c = GetParam();
  env.SetBootMode(c.boot_mode);
  env.SetPcd8(IdleBypassCache, c.idle_bypass_cache);
  const std::vector<uint8_t> command = CommandOf(c.shape);
  std::vector<uint8_t> response(c.shape.response_capacity);
  uint32_t size = c.shape.response_capacity;
  switch (c.hardware) {
    case Hardware::Tis:
    case Hardware::Fifo:
      ScriptFifo(c);
      break;
    case Hardware::Crb:
      ScriptCrb(c);
      break;
    default:
      ScriptCrbOnly(c);
      break;
  }
  // Away from time 0: a mark whose TSC reading is 0 would ask the log to
  // read the counter itself.
  env.machine.AdvanceNs(1'000'000);
  const uint64_t tsc_before = env.machine.tsc_reads, windows_before = env.machine.interrupt_disables;
  WaitRecorder recorder(env.machine, regs);
  EFI_STATUS status = EFI_SUCCESS;
  switch (c.hardware) {
    case Hardware::Tis:
    case Hardware::Fifo:
      status = FifoSubmitCommand(command.data(), static_cast<uint32_t>(command.size()), response.data(), &size);
      break;
    case Hardware::Crb:
      status = CrbSubmitCommand(command.data(), static_cast<uint32_t>(command.size()), response.data(), &size);
      break;
    default:
      status = CrbOnlySubmitCommand(static_cast<uint32_t>(command.size()), command.data(), &size, response.data());
      break;
  }
  recorder.Finish();
  // The command went through (its cancel answered), or took its longest
  // way out and failed.
  EXPECT_EQ(status, c.last ? EFI_DEVICE_ERROR : EFI_SUCCESS);

  const costs::WorstCasePath path = costs::CommandPath(c.hardware, c.idle_bypass_cache, c.shape, c.last, c.boot_mode);
  const std::vector<RunWait> expected = Expected(path, RegisterOf);
  ASSERT_EQ(recorder.waits.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(recorder.waits[i], expected[i]) << "wait " << i;
  EXPECT_EQ(recorder.outside, path.other);
  EXPECT_EQ(env.machine.interrupt_disables - windows_before, path.calibrations);
  EXPECT_EQ(env.machine.tsc_reads - tsc_before, path.TscReads());
}

constexpr EFI_BOOT_MODE kNormal = BOOT_WITH_FULL_CONFIGURATION;
INSTANTIATE_TEST_SUITE_P(
    Transports, WorstCaseCommand,
    testing::Values(CommandCase{"Fifo", Hardware::Fifo, 0xFF, kShortBodyShape, false, kNormal},
                    CommandCase{"FifoLast", Hardware::Fifo, 0xFF, kStartupShape, true, kNormal},
                    CommandCase{"CrbWithoutIdleBypass", Hardware::Crb, 0, kHierarchyControlShape, false, kNormal},
                    CommandCase{"CrbWithoutIdleBypassLast", Hardware::Crb, 0, kStartupShape, true, kNormal},
                    CommandCase{"CrbIdleBypass", Hardware::Crb, 1, kHierarchyControlShape, false, kNormal},
                    CommandCase{"CrbIdleBypassLast", Hardware::Crb, 1, kStartupShape, true, kNormal},
                    CommandCase{"CrbOnly", Hardware::CrbOnly, 0xFF, kHierarchyControlShape, false, kNormal},
                    CommandCase{"CrbOnlyHeaderOnly", Hardware::CrbOnly, 0xFF, kStartupShape, false, kNormal},
                    CommandCase{"CrbOnlyLast", Hardware::CrbOnly, 0xFF, kStartupShape, true, kNormal},
                    CommandCase{"CrbOnlyS3", Hardware::CrbOnly, 0xFF, kHierarchyControlShape, false,
                                BOOT_ON_S3_RESUME}),
    [](const testing::TestParamInfo<CommandCase>& p) { return std::string(p.param.label); });

// The selector lock and RequestUse that open the lockdown: the locality
// grant at its last poll.

class WorstCaseOpening : public DiscreteFixture, public testing::WithParamInterface<Hardware> {};

TEST_P(WorstCaseOpening, MatchesTheFigure) {
  const Hardware hardware = GetParam();
  env.machine.timing.io_read_ns = 200'000;
  // TPM_INTERFACE_ID and TPM_INTF_CAPABILITY as each interface shows them.
  const uint32_t interface_id = hardware == Hardware::Tis ? 0 : hardware == Hardware::Fifo ? 0x2000 : 0x4011;
  regs.Set(kInterfaceId, interface_id);
  regs.Set(kIntfCapability, hardware == Hardware::Fifo ? 0x30000000 : 0);
  regs.Script(kAccess, {{0x80, 1 + Polls(FifoLocalityTimeout) - 1}, {0xA0}});
  regs.Script(kLocSts, {{0, Polls(CrbLocalityTimeout) - 1}, {1}});
  const sim::PciConfigRegister presence(env.machine, 0);  // the CRB-only TPM fitted
  env.SetPcd8(InterfaceTypeCache, hardware == Hardware::Tis    ? InterfaceTis
                                  : hardware == Hardware::Fifo ? InterfaceFifo
                                                               : InterfaceCrb);
  WaitRecorder recorder(env.machine, regs);
  IgnoreStatus(LockInterfaceSelector());
  const EFI_STATUS use = hardware == Hardware::CrbOnly ? CrbOnlyRequestUse() : DiscreteRequestUse();
  recorder.Finish();
  EXPECT_EQ(use, EFI_SUCCESS);

  const costs::WorstCasePath path = costs::LockdownOpening(hardware);
  EXPECT_EQ(recorder.waits, Expected(path, RegisterOf));
  EXPECT_EQ(recorder.outside, path.other);
  EXPECT_EQ(recorder.config_reads, path.config_reads);
}

INSTANTIATE_TEST_SUITE_P(Hardware, WorstCaseOpening,
                         testing::Values(Hardware::Tis, Hardware::Fifo, Hardware::Crb, Hardware::CrbOnly),
                         [](const testing::TestParamInfo<Hardware>& p) {
                           return std::string(tool::HardwareName(p.param)) == "crb-only"
                                      ? std::string("CrbOnly")
                                      : std::string(tool::HardwareName(p.param));
                         });

// The entry's worst: the discrete instance selected on a PTP CRB TPM, both
// caches still to fill.
class WorstCaseEntry : public DiscreteFixture {};

TEST_F(WorstCaseEntry, MatchesTheFigure) {
  regs.Set(kAccess, 0x80);
  regs.Set(kInterfaceId, 0x4011);
  env.SetSelection(DiscreteTpmGuid);
  WaitRecorder recorder(env.machine, regs);
  (void)ModuleEntry(nullptr, env.services());
  recorder.Finish();
  ASSERT_EQ(env.Pcd8(InterfaceTypeCache), InterfaceCrb);
  ASSERT_NE(env.Pcd8(IdleBypassCache), PcdNotYetKnown);
  const costs::WorstCasePath path = costs::EntryPath();
  EXPECT_TRUE(recorder.waits.empty());
  EXPECT_EQ(recorder.outside, path.other);
}

// A wait made three times in a row costs what three such waits cost, in
// every figure the path gives.
TEST(WorstCasePath, AWaitMadeThreeTimesCostsThreeWaits) {
  for (const bool crb_only : {false, true}) {
    for (const bool ran_out : {false, true}) {
      costs::PathWait wait{"w", 750000, crb_only ? 140u : 30u, crb_only, ran_out, 2, 1, true, 1};
      costs::WorstCasePath once, thrice, three;
      once.waits = {wait};
      three.waits = {wait, wait, wait};
      wait.times = 3;
      thrice.waits = {wait};
      SCOPED_TRACE(testing::Message() << "crb_only " << crb_only << " ran_out " << ran_out);
      EXPECT_EQ(thrice.WaitCount(), three.WaitCount());
      EXPECT_EQ(thrice.Delays(), three.Delays());
      EXPECT_EQ(thrice.Delays(), 3 * once.Delays());
      EXPECT_EQ(thrice.Accesses(), three.Accesses());
      EXPECT_EQ(thrice.CountedNs(), three.CountedNs());
      EXPECT_EQ(thrice.LeastNs(), three.LeastNs());
      EXPECT_EQ(thrice.LeastNs(), 3 * once.LeastNs());
      for (const costs::AccessTimes& times : costs::PlatformTimes(sim::Timing{})) {
        EXPECT_EQ(thrice.BoundNs(times), three.BoundNs(times)) << times.name;
        EXPECT_EQ(thrice.DeadTimerNs(times), three.DeadTimerNs(times)) << times.name;
      }
    }
  }
}

// A delay that starts as the PM timer ticks over runs longest: up to the
// figure's bound, and within one poll (a spin hint and a port read) of it.
// So does a calibration window.
TEST(WorstCaseDelay, StartedInTheTimersWorstPhaseReachesTheBound) {
  for (const uint32_t step : {PollStepMicroseconds, CrbOnlyPollStepMicroseconds}) {
    sim::Machine machine;
    const costs::AccessTimes times = costs::SimulatorTimes(machine.timing);
    uint64_t longest = 0;
    // Starts at a tick's first nanosecond, and half a tick later.
    for (uint64_t tick = 1000; tick < 10000; tick += 1000) {
      const uint64_t edge = (tick * 1'000'000'000 + PM_TIMER_FREQUENCY - 1) / PM_TIMER_FREQUENCY;
      for (const uint64_t start : {edge, edge + 139}) {
        machine.AdvanceNs(start - machine.NowNs());
        (void)DelayMicroseconds(step);
        longest = std::max(longest, machine.NowNs() - start);
      }
    }
    SCOPED_TRACE(step);
    EXPECT_LE(longest, costs::DelayAtMostNs(step, times));
    EXPECT_GT(longest + times.spin_hint_ns + times.pm_timer_read_ns, costs::DelayAtMostNs(step, times));
  }
}

}  // namespace
