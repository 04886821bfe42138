// Whole boots of the module on the simulated platform against the real TPM
// engine: the PEI foundation dispatches the entry point with the board's PCD
// configuration, then installs the lockdown trigger PPI. Every result is read
// from the outside: router HOBs, tokens, register writes, the performance
// log, and the TPM's own state straight from the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include "core/lockdown.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "perf/perf_log.h"
#include "router/router.h"
#include "sim/engine/tpm_client.h"
#include "sim/pei_environment.h"
#include "sim/perf_records.h"
#include "tools/boot_run.h"
#include "tools/run_report.h"

namespace {

using tool::BootHooks;
using tool::BootReport;
using tool::Hardware;
using tool::RunOptions;

constexpr uint32_t kTpmRcFailure = 0x101;
constexpr uint32_t kRhEndorsement = 0x4000000B;
constexpr uint32_t kRhOwner = 0x40000001;
constexpr uint32_t kRhPlatform = 0x4000000C;
constexpr EFI_GUID kOtherDeviceGuid = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

// --- the boards, as their makers describe them

enum class Board { Tis, Fifo, Crb, CrbIdleBypass, CrbOnly, None };

struct BoardFacts {
  const char* name;
  Hardware hardware;
  bool idle_bypass;
  // What the discrete instance's probe of 0xFED40000 finds. The CRB-only
  // TPM decodes no 8-bit read of offset 0x00, so to the discrete probe it
  // reads as nothing.
  uint8_t interface_type;
  // The register block passes the CRB or the PTP FIFO identification test,
  // so the interface selector can be locked.
  bool lockable;
  bool crb_only_fitted;  // the PCIe presence register shows the CRB-only TPM
};

BoardFacts Facts(Board board) {
  switch (board) {
    case Board::Tis:
      return {"Tis", Hardware::Tis, false, InterfaceTis, false, false};
    case Board::Fifo:
      return {"Fifo", Hardware::Fifo, false, InterfaceFifo, true, false};
    case Board::Crb:
      return {"Crb", Hardware::Crb, false, InterfaceCrb, true, false};
    case Board::CrbIdleBypass:
      return {"CrbIdleBypass", Hardware::Crb, true, InterfaceCrb, true, false};
    case Board::CrbOnly:
      return {"CrbOnly", Hardware::CrbOnly, true, InterfaceAbsent, true, true};
    case Board::None:
      return {"None", Hardware::None, false, InterfaceAbsent, false, false};
  }
  return {};
}

constexpr Board kAllBoards[] = {Board::Tis, Board::Fifo, Board::Crb, Board::CrbIdleBypass, Board::CrbOnly, Board::None};
constexpr Board kTpmBoards[] = {Board::Tis, Board::Fifo, Board::Crb, Board::CrbIdleBypass, Board::CrbOnly};

enum class Selection { Zero, Discrete, CrbOnly, Other };

const char* SelectionName(Selection selection) {
  switch (selection) {
    case Selection::Zero:
      return "SelectNone";
    case Selection::Discrete:
      return "SelectDiscrete";
    case Selection::CrbOnly:
      return "SelectCrbOnly";
    case Selection::Other:
      return "SelectOther";
  }
  return "?";
}

EFI_GUID SelectionGuid(Selection selection) {
  switch (selection) {
    case Selection::Zero:
      return ZeroGuid;
    case Selection::Discrete:
      return DiscreteTpmGuid;
    case Selection::CrbOnly:
      return CrbOnlyTpmGuid;
    case Selection::Other:
      return kOtherDeviceGuid;
  }
  return ZeroGuid;
}

RunOptions OptionsFor(Board board) {
  const BoardFacts facts = Facts(board);
  RunOptions options;
  options.hardware = facts.hardware;
  options.idle_bypass = facts.idle_bypass;
  options.interface_type_cache = PcdNotYetKnown;
  return options;
}

// One line per device call: "discrete TPM2_Startup EFI_SUCCESS".
std::vector<std::string> CallLines(const BootReport& report) {
  std::vector<std::string> lines;
  for (const tool::DeviceCall& call : report.calls) {
    std::string operation = call.request_use ? "RequestUse" : sim::CommandName(call.command_code.value_or(0));
    lines.push_back(call.device + " " + operation + " " + tool::EfiStatusName(call.status));
  }
  return lines;
}

std::vector<std::string> Names(const std::vector<EFI_GUID>& guids) {
  std::vector<std::string> names;
  for (const EFI_GUID& guid : guids) names.push_back(tool::DeviceName(guid));
  return names;
}

std::vector<uint16_t> PerfIds(const BootReport& report) {
  std::vector<uint16_t> ids;
  for (const tool::PerfMark& mark : report.perf_records) ids.push_back(mark.id);
  return ids;
}

std::vector<uint32_t> EngineCommandCodes(const BootReport& report) {
  std::vector<uint32_t> codes;
  for (const auto& exchange : report.tpm_exchanges) codes.push_back(sim::CommandCodeOf(exchange.command).value_or(0));
  return codes;
}

bool IsZeroGuid(const std::optional<EFI_GUID>& guid) {
  return guid && std::memcmp(&*guid, &ZeroGuid, sizeof(EFI_GUID)) == 0;
}

BootReport Boot(const RunOptions& options, const BootHooks& hooks = {}) {
  BootReport report;
  std::string error;
  EXPECT_TRUE(tool::RunBoot(options, &report, &error, hooks)) << error;
  EXPECT_EQ(report.entry_status, EFI_SUCCESS);
  EXPECT_EQ(report.trigger_status, EFI_SUCCESS);
  return report;
}

std::vector<std::string> FullLockdown(const char* device, bool shutdown) {
  std::vector<std::string> calls = {std::string(device) + " RequestUse EFI_SUCCESS",
                                    std::string(device) + " TPM2_Startup EFI_SUCCESS",
                                    std::string(device) + " TPM2_HierarchyControl EFI_SUCCESS",
                                    std::string(device) + " TPM2_HierarchyControl EFI_SUCCESS",
                                    std::string(device) + " TPM2_HierarchyControl EFI_SUCCESS"};
  if (shutdown) calls.push_back(std::string(device) + " TPM2_Shutdown EFI_SUCCESS");
  return calls;
}

// ============================================================================
// Every PCD combination against every board. The expected outcome of each
// row is stated from the platform's point of view: which device the
// platform selected and enabled, and what the board answers.

struct PcdCase {
  Board board;
  Selection selection;
  bool discrete_enabled;  // token 35
  bool crb_only_enabled;  // token 48
  bool type_preset;       // token 3 holds what the board has; else 0xFF
  bool rounded_hobs;      // the foundation rounds HOB lengths up to 8, as real ones do
};

std::string CaseName(const PcdCase& c) {
  return std::string(Facts(c.board).name) + "_" + SelectionName(c.selection) + "_Discrete" +
         (c.discrete_enabled ? "1" : "0") + "_CrbOnly" + (c.crb_only_enabled ? "1" : "0") + "_Type" +
         (c.type_preset ? "Preset" : "Unknown") + (c.rounded_hobs ? "_RoundedHobs" : "");
}

void PrintTo(const PcdCase& c, std::ostream* os) { *os << CaseName(c); }

std::vector<PcdCase> AllPcdCases() {
  std::vector<PcdCase> cases;
  for (Board board : kAllBoards) {
    for (Selection selection : {Selection::Zero, Selection::Discrete, Selection::CrbOnly, Selection::Other}) {
      for (bool discrete : {false, true}) {
        for (bool crb_only : {false, true}) {
          for (bool preset : {true, false}) {
            for (bool rounded : {false, true}) cases.push_back({board, selection, discrete, crb_only, preset, rounded});
          }
        }
      }
    }
  }
  return cases;
}

struct Outcome {
  std::optional<std::string> active;
  bool pending_hob;
  std::vector<std::string> candidates;
  std::vector<std::string> calls;
  bool locked;
  bool disabled;  // TPM started with all three hierarchies disabled
  bool shutdown;
  uint8_t type_after;
  uint8_t idle_bypass_after;
  std::vector<uint16_t> perf_ids;
  bool entry_reads_registers;  // the start-up probes the type or the idle-bypass bit
};

Outcome Expected(const PcdCase& c) {
  const BoardFacts board = Facts(c.board);
  Outcome out{};
  const uint8_t type_before = c.type_preset ? board.interface_type : PcdNotYetKnown;

  // Start-up: the router HOBs follow the selection; only a selected discrete
  // instance probes and caches.
  const bool discrete_selected = c.selection == Selection::Discrete;
  out.type_after = discrete_selected && type_before == PcdNotYetKnown ? board.interface_type : type_before;
  out.idle_bypass_after =
      discrete_selected && out.type_after == InterfaceCrb ? (board.idle_bypass ? 1 : 0) : PcdNotYetKnown;
  out.entry_reads_registers = discrete_selected && (type_before == PcdNotYetKnown || out.type_after == InterfaceCrb);
  switch (c.selection) {
    case Selection::Zero:
      out.pending_hob = true;
      out.candidates = {"discrete", "crb-only"};
      break;
    case Selection::Discrete:
      out.active = "discrete";
      break;
    case Selection::CrbOnly:
      out.active = "crb-only";
      break;
    case Selection::Other:
      break;
  }

  // Lockdown: the CRB-only TPM wins when both are enabled.
  const char* chosen = c.crb_only_enabled ? "crb-only" : c.discrete_enabled ? "discrete" : nullptr;
  if (chosen == nullptr) return out;
  out.locked = board.lockable;
  if (c.selection != Selection::Zero) return out;

  if (c.crb_only_enabled) {
    if (!board.crb_only_fitted) {
      out.calls = {"crb-only RequestUse EFI_DEVICE_ERROR"};
      return out;
    }
    out.calls = FullLockdown("crb-only", false);
    out.disabled = true;
    out.perf_ids = {0x3400, 0x3401, 0x3400, 0x3401, 0x3400, 0x3401, 0x3400, 0x3401};
    return out;
  }
  if (out.type_after > InterfaceCrb) {
    out.calls = {"discrete RequestUse EFI_NOT_FOUND"};
    return out;
  }
  out.calls = FullLockdown("discrete", true);
  out.disabled = true;
  out.shutdown = true;
  return out;
}

class PcdCombinations : public testing::TestWithParam<PcdCase> {};

TEST_P(PcdCombinations, BootLeavesWhatThePlatformAskedFor) {
  const PcdCase& c = GetParam();
  const Outcome expected = Expected(c);
  RunOptions options = OptionsFor(c.board);
  options.selection = SelectionGuid(c.selection);
  options.discrete_enabled = c.discrete_enabled;
  options.crb_only_enabled = c.crb_only_enabled;
  options.interface_type_cache = c.type_preset ? Facts(c.board).interface_type : PcdNotYetKnown;
  options.round_hob_lengths = c.rounded_hobs;

  // The active device's HOB holds a whole copy of the device's record.
  std::optional<bool> active_is_copy;
  std::vector<uint16_t> log_hob_lengths;
  BootHooks hooks;
  hooks.after_boot = [&](sim::PeiEnvironment& env) {
    for (const sim::PerfLogHob& log : sim::DecodePerformanceLogHobs(env)) log_hob_lengths.push_back(log.hob_length);
    auto hobs = env.GuidHobs(ActiveDeviceHobGuid);
    if (hobs.empty()) return;
    const TpmDeviceEntry& expected_entry = c.selection == Selection::Discrete ? DiscreteTpmEntry : CrbOnlyTpmEntry;
    active_is_copy = std::memcmp(reinterpret_cast<uint8_t*>(hobs[0]) + GUID_HOB_DATA_OFFSET, &expected_entry,
                                 sizeof(TpmDeviceEntry)) == 0;
  };
  const BootReport report = Boot(options, hooks);

  EXPECT_EQ(report.active ? std::optional(tool::DeviceName(*report.active)) : std::nullopt, expected.active);
  if (expected.active) {
    EXPECT_EQ(active_is_copy, true);
  }
  EXPECT_EQ(report.pending.has_value(), expected.pending_hob);
  if (report.pending) {
    EXPECT_TRUE(IsZeroGuid(report.pending)) << "the pending selection is not put back";
  }
  EXPECT_EQ(Names(report.candidates), expected.candidates);
  EXPECT_EQ(CallLines(report), expected.calls);
  EXPECT_EQ(report.selector_locked, expected.locked);
  EXPECT_EQ(report.pcd.interface_type_cache, expected.type_after);
  EXPECT_EQ(report.pcd.idle_bypass_cache, expected.idle_bypass_after);
  EXPECT_EQ(PerfIds(report), expected.perf_ids);
  // One log HOB for the whole lockdown, as long as the foundation made it.
  if (!expected.perf_ids.empty()) {
    EXPECT_EQ(log_hob_lengths, std::vector<uint16_t>{uint16_t(c.rounded_hobs ? 10400 : 10396)});
  }
  EXPECT_EQ(report.shutdown_reached, expected.shutdown);
  size_t entry_accesses = 0;
  for (const sim::MmioAccess& access : report.trace) {
    if (access.time_ns >= report.entry_start_ns && access.time_ns < report.entry_end_ns) {
      ++entry_accesses;
      EXPECT_FALSE(access.write) << "the start-up writes no register";
    }
  }
  EXPECT_EQ(entry_accesses > 0, expected.entry_reads_registers) << entry_accesses << " accesses";
  if (expected.disabled) {
    ASSERT_TRUE(report.tpm_state.has_value()) << report.tpm_state_error;
    EXPECT_FALSE(report.tpm_state->ph_enable);
    EXPECT_FALSE(report.tpm_state->sh_enable);
    EXPECT_FALSE(report.tpm_state->eh_enable);
  } else {
    // No Startup was sent: the TPM still waits for one.
    EXPECT_FALSE(report.tpm_state.has_value());
    EXPECT_TRUE(report.tpm_exchanges.empty());
  }
  // The enable tokens and the selection are the platform's; nothing writes them.
  EXPECT_EQ(report.pcd.discrete_enabled, c.discrete_enabled);
  EXPECT_EQ(report.pcd.crb_only_enabled, c.crb_only_enabled);
  EXPECT_EQ(std::memcmp(&report.pcd.selection, &options.selection, sizeof(EFI_GUID)), 0);
}

INSTANTIATE_TEST_SUITE_P(Boots, PcdCombinations, testing::ValuesIn(AllPcdCases()),
                         [](const testing::TestParamInfo<PcdCase>& row) { return CaseName(row.param); });

// ============================================================================
// The headline: on each board with a TPM, the lockdown of an enabled but
// unselected TPM as the TPM itself saw it.

struct HeadlineCase {
  Board board;
  bool crb_only;  // token 48 (else 35)
};

class Headline : public testing::TestWithParam<HeadlineCase> {};

// The hierarchy named by a TPM2_HierarchyControl block (`enable`, after the
// handle and the authorisation area) and the state it asks for.
std::pair<uint32_t, uint8_t> HierarchyControlArguments(const std::vector<uint8_t>& command) {
  auto be32 = [&](size_t at) {
    return (uint32_t{command[at]} << 24) | (uint32_t{command[at + 1]} << 16) | (uint32_t{command[at + 2]} << 8) |
           command[at + 3];
  };
  const size_t enable_at = 18 + be32(14);
  if (command.size() < enable_at + 5) return {0, 0xFF};
  return {be32(enable_at), command[enable_at + 4]};
}

TEST_P(Headline, TpmIsLeftStartedWithItsHierarchiesDisabledPlatformLast) {
  const HeadlineCase& c = GetParam();
  RunOptions options = OptionsFor(c.board);
  options.interface_type_cache = Facts(c.board).interface_type;
  options.discrete_enabled = !c.crb_only;
  options.crb_only_enabled = c.crb_only;
  const BootReport report = Boot(options);

  // What reached the engine, in order, and how it answered.
  std::vector<uint32_t> expected_codes = {sim::kTpmCcStartup, sim::kTpmCcHierarchyControl, sim::kTpmCcHierarchyControl,
                                          sim::kTpmCcHierarchyControl};
  if (!c.crb_only) expected_codes.push_back(sim::kTpmCcShutdown);
  ASSERT_EQ(EngineCommandCodes(report), expected_codes);
  std::vector<uint32_t> hierarchies;
  for (const auto& exchange : report.tpm_exchanges) {
    EXPECT_EQ(sim::ParseResponseHeader(exchange.response)->code, sim::kTpmRcSuccess);
    EXPECT_EQ(exchange.locality, 0);
    if (sim::CommandCodeOf(exchange.command) != sim::kTpmCcHierarchyControl) continue;
    const auto [hierarchy, state] = HierarchyControlArguments(exchange.command);
    hierarchies.push_back(hierarchy);
    EXPECT_EQ(state, 0) << "HierarchyControl must disable";
  }
  EXPECT_EQ(hierarchies, (std::vector<uint32_t>{kRhEndorsement, kRhOwner, kRhPlatform}));

  ASSERT_TRUE(report.tpm_state.has_value()) << report.tpm_state_error;
  EXPECT_FALSE(report.tpm_state->ph_enable);
  EXPECT_FALSE(report.tpm_state->sh_enable);
  EXPECT_FALSE(report.tpm_state->eh_enable);
  EXPECT_EQ(report.shutdown_reached, !c.crb_only);
  EXPECT_TRUE(IsZeroGuid(report.pending));
  // Only the CRB-only device keeps a performance log: a start and a
  // success mark for each of its four commands.
  EXPECT_EQ(report.perf_records.size(), c.crb_only ? 8u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Boots, Headline,
                         testing::Values(HeadlineCase{Board::Tis, false}, HeadlineCase{Board::Fifo, false},
                                         HeadlineCase{Board::Crb, false}, HeadlineCase{Board::CrbIdleBypass, false},
                                         HeadlineCase{Board::CrbOnly, true}),
                         [](const testing::TestParamInfo<HeadlineCase>& row) {
                           return std::string(Facts(row.param.board).name);
                         });

// ============================================================================
// A failure at each step of the lockdown ends it there: nothing after the
// failing step is sent, and the pending selection is still put back.

enum class Step { RequestUse, Startup, Endorsement, Owner, Platform, Shutdown };
// A command step fails by its response code (the TPM refuses), or by a
// response the transport refuses (tagged TPM_ST_RSP_COMMAND).
enum class Fault { ResponseCode, ResponseTag };

struct FaultCase {
  Board board;
  Step step;
  Fault fault;
};

const char* StepName(Step step) {
  static const char* const kNames[] = {"RequestUse", "Startup", "Endorsement", "Owner", "Platform", "Shutdown"};
  return kNames[static_cast<int>(step)];
}

std::string FaultName(const FaultCase& c) {
  return std::string(Facts(c.board).name) + "_" + StepName(c.step) +
         (c.step == Step::RequestUse       ? ""
          : c.fault == Fault::ResponseCode ? "_ResponseCode"
                                           : "_ResponseTag");
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << FaultName(c); }

std::vector<FaultCase> AllFaultCases() {
  std::vector<FaultCase> cases;
  for (Board board : kTpmBoards) {
    if (board == Board::CrbIdleBypass) continue;  // the same transport as Crb
    cases.push_back({board, Step::RequestUse, Fault::ResponseCode});
    for (Step step : {Step::Startup, Step::Endorsement, Step::Owner, Step::Platform, Step::Shutdown}) {
      if (board == Board::CrbOnly && step == Step::Shutdown) continue;  // never sent to it
      for (Fault fault : {Fault::ResponseCode, Fault::ResponseTag}) cases.push_back({board, step, fault});
    }
  }
  return cases;
}

class FailedStep : public testing::TestWithParam<FaultCase> {};

TEST_P(FailedStep, EndsTheLockdownThere) {
  const FaultCase& c = GetParam();
  const bool crb_only = c.board == Board::CrbOnly;
  const std::string device = crb_only ? "crb-only" : "discrete";
  RunOptions options = OptionsFor(c.board);
  options.interface_type_cache = Facts(c.board).interface_type;
  options.discrete_enabled = !crb_only;
  options.crb_only_enabled = crb_only;

  BootHooks hooks;
  const int failing_command = static_cast<int>(c.step) - 1;  // 0: Startup ... 4: Shutdown
  if (c.step == Step::RequestUse) {
    switch (c.board) {
      case Board::Tis:
      case Board::Fifo:
        hooks.configure_model = [](sim::TpmModelConfig& config) {
          config.lateness[sim::TpmSignal::AccessActiveLocality] = sim::Lateness::Never();
        };
        break;
      case Board::Crb:
        hooks.configure_model = [](sim::TpmModelConfig& config) {
          config.lateness[sim::TpmSignal::LocStsGranted] = sim::Lateness::Never();
        };
        break;
      default:
        options.presence = 0x0000000F;  // the function reports the TPM absent
        break;
    }
  } else {
    // The engine runs every command; the model then delivers the faulty
    // response for the failing one.
    const std::vector<uint8_t> faulty = c.fault == Fault::ResponseCode
                                            ? std::vector<uint8_t>{0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x01, 0x01}
                                            : std::vector<uint8_t>{0x00, 0xC4, 0, 0, 0, 10, 0, 0, 0, 0};
    hooks.configure_model = [failing_command, faulty](sim::TpmModelConfig& config) {
      auto seen = std::make_shared<int>(0);
      config.response_override = [failing_command, faulty, seen](std::span<const uint8_t>,
                                                                 std::vector<uint8_t> response) {
        return (*seen)++ == failing_command ? faulty : response;
      };
    };
  }
  const BootReport report = Boot(options, hooks);

  // The expected calls: everything up to the failing step, which ends with
  // the device's status (a refused response code is the caller's to judge).
  std::vector<std::string> expected = FullLockdown(device.c_str(), !crb_only);
  std::string failed_status;
  if (c.step == Step::RequestUse) {
    failed_status = c.board == Board::CrbOnly ? "EFI_DEVICE_ERROR" : "EFI_TIMEOUT";
  } else if (c.fault == Fault::ResponseCode) {
    failed_status = "EFI_SUCCESS";
  } else {
    failed_status = crb_only ? "EFI_DEVICE_ERROR" : "EFI_UNSUPPORTED";
  }
  const size_t failing_call = static_cast<size_t>(c.step);
  expected.resize(failing_call + 1);
  expected.back() = expected.back().substr(0, expected.back().rfind(' ') + 1) + failed_status;
  EXPECT_EQ(CallLines(report), expected);
  if (c.step != Step::RequestUse && c.fault == Fault::ResponseCode) {
    EXPECT_EQ(report.calls.back().response_code, kTpmRcFailure);
  }
  EXPECT_TRUE(IsZeroGuid(report.pending));

  // The engine ran each command that was sent, the failing one included.
  EXPECT_EQ(report.tpm_exchanges.size(), static_cast<size_t>(failing_command + 1));
  if (c.step == Step::RequestUse) {
    EXPECT_FALSE(report.tpm_state.has_value());
  } else {
    ASSERT_TRUE(report.tpm_state.has_value()) << report.tpm_state_error;
    EXPECT_EQ(report.tpm_state->eh_enable, c.step < Step::Endorsement);
    EXPECT_EQ(report.tpm_state->sh_enable, c.step < Step::Owner);
    EXPECT_EQ(report.tpm_state->ph_enable, c.step < Step::Platform);
  }
  EXPECT_EQ(report.shutdown_reached, c.step == Step::Shutdown);

  if (crb_only && c.step != Step::RequestUse) {
    // A start and an end mark per command; the refused response's end mark
    // says the receive failed.
    std::vector<uint16_t> ids;
    for (int k = 0; k <= failing_command; ++k) {
      ids.push_back(CrbOnlyMarkStart);
      ids.push_back(k == failing_command && c.fault == Fault::ResponseTag ? CrbOnlyMarkReceiveFailed
                                                                          : CrbOnlyMarkSuccess);
    }
    EXPECT_EQ(PerfIds(report), ids);
  }
}

INSTANTIATE_TEST_SUITE_P(Boots, FailedStep, testing::ValuesIn(AllFaultCases()),
                         [](const testing::TestParamInfo<FaultCase>& row) { return FaultName(row.param); });

// ============================================================================
// The platform itself misbehaving around the module.

struct PlatformCase {
  const char* name;
  Board board;
  bool crb_only_enabled;
  BootHooks hooks;
  std::vector<std::string> calls;
  bool locked;
  std::vector<std::string> candidates;
  bool pending_hob;
  bool disabled;
  bool shutdown;
};

void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.name; }

BootHooks BeforeEntry(std::function<void(sim::PeiEnvironment&)> hook) {
  BootHooks hooks;
  hooks.before_entry = std::move(hook);
  return hooks;
}

BootHooks BeforeTrigger(std::function<void(sim::PeiEnvironment&)> hook) {
  BootHooks hooks;
  hooks.before_trigger = std::move(hook);
  return hooks;
}

// Stores raw bytes in the BOOLEAN tokens 35 and 48 before the trigger: a
// platform's database may hold any byte there.
BootHooks BooleanBytesBeforeTrigger(uint8_t discrete, uint8_t crb_only) {
  return BeforeTrigger([discrete, crb_only](sim::PeiEnvironment& env) {
    env.foundation().FindPcd(DiscreteTpmEnabled)->data[0] = discrete;
    env.foundation().FindPcd(CrbOnlyTpmEnabled)->data[0] = crb_only;
  });
}

std::vector<PlatformCase> PlatformCases() {
  return {
      // Token 48 chooses the CRB-only TPM only when it reads exactly 1, and
      // suppresses the Shutdown whenever it reads other than 0; token 35
      // counts as enabled when it reads anything but 0.
      {"CrbOnlyTokenTwoChoosesTheDiscreteTpmWithoutShutdown",
       Board::Crb,
       false,
       BooleanBytesBeforeTrigger(1, 2),
       FullLockdown("discrete", false),
       true,
       {"discrete", "crb-only"},
       true,
       true,
       false},
      {"CrbOnlyTokenTwoAloneEnablesNothing",
       Board::Crb,
       false,
       BooleanBytesBeforeTrigger(0, 2),
       {},
       false,
       {"discrete", "crb-only"},
       true,
       false,
       false},
      {"DiscreteTokenTwoIsEnabled",
       Board::Crb,
       false,
       BooleanBytesBeforeTrigger(2, 0),
       FullLockdown("discrete", true),
       true,
       {"discrete", "crb-only"},
       true,
       true,
       true},
      // The lockdown is never armed: nothing happens when the PPI arrives.
      {"NotifyPpiFails",
       Board::Crb,
       false,
       BeforeEntry([](sim::PeiEnvironment& env) { env.foundation().FailNextNotifyPpi(); }),
       {},
       false,
       {"discrete", "crb-only"},
       true,
       false,
       false},
      // The selected discrete TPM's start-up fails (its ActiveDeviceHob
      // cannot be made): the entry goes on and still arms the lockdown,
      // which only locks the selector since a device is selected.
      {"DiscreteStartupFailsTheLockdownIsStillArmed",
       Board::Crb,
       false,
       BeforeEntry([](sim::PeiEnvironment& env) {
         env.SetSelection(DiscreteTpmGuid);
         env.foundation().FailCreateHob(0, 100);
       }),
       {},
       true,
       {},
       false,
       false,
       false},
      // No router HOB could be made: the selector is still locked, but no
      // device can be reached and nothing is written.
      {"NoRouterHobs",
       Board::Crb,
       false,
       BeforeEntry([](sim::PeiEnvironment& env) { env.foundation().FailCreateHob(0, 100); }),
       {},
       true,
       {},
       false,
       false,
       false},
      // The CRB-only TPM's candidate is missing: the chosen device cannot be
      // found, nothing is sent, and the pending selection is put back.
      {"ChosenDeviceNeverBecameCandidate",
       Board::CrbOnly,
       true,
       BeforeEntry([](sim::PeiEnvironment& env) { env.foundation().FailCreateHob(2, 100); }),
       {},
       true,
       {"discrete"},
       true,
       false,
       false},
      // An active device takes precedence over the choice: the discrete TPM
      // is chosen, the CRB-only TPM's record is active, and it receives the
      // whole discrete sequence, Shutdown included (token 48 is 0).
      {"ActiveDeviceHobTakesPrecedence",
       Board::CrbOnly,
       false,
       BeforeTrigger([](sim::PeiEnvironment& env) {
         env.AddGuidHob(ActiveDeviceHobGuid, &CrbOnlyTpmEntry, sizeof(TpmDeviceEntry));
       }),
       FullLockdown("crb-only", true),
       true,
       {"discrete", "crb-only"},
       true,
       true,
       true},
      // The pending selection already names the chosen device.
      {"PendingAlreadyHoldsChosenDevice",
       Board::Crb,
       false,
       BeforeTrigger([](sim::PeiEnvironment& env) {
         auto hobs = env.GuidHobs(PendingSelectionHobGuid);
         ASSERT_EQ(hobs.size(), 1u);
         std::memcpy(reinterpret_cast<uint8_t*>(hobs[0]) + GUID_HOB_DATA_OFFSET, &DiscreteTpmGuid, sizeof(EFI_GUID));
       }),
       FullLockdown("discrete", true),
       true,
       {"discrete", "crb-only"},
       true,
       true,
       true},
  };
}

class PlatformAnomaly : public testing::TestWithParam<PlatformCase> {};

TEST_P(PlatformAnomaly, LockdownCopesAsThePlatformLeftIt) {
  const PlatformCase& c = GetParam();
  RunOptions options = OptionsFor(c.board);
  options.interface_type_cache = Facts(c.board).interface_type;
  // Token 35 as these cases were written for, on CRB-only hardware too.
  options.discrete_enabled = true;
  options.crb_only_enabled = c.crb_only_enabled;
  const BootReport report = Boot(options, c.hooks);

  EXPECT_EQ(CallLines(report), c.calls);
  EXPECT_EQ(report.selector_locked, c.locked);
  EXPECT_EQ(Names(report.candidates), c.candidates);
  EXPECT_EQ(report.pending.has_value(), c.pending_hob);
  if (report.pending) {
    EXPECT_TRUE(IsZeroGuid(report.pending));
  }
  EXPECT_EQ(report.tpm_state.has_value(), c.disabled) << report.tpm_state_error;
  if (report.tpm_state) {
    EXPECT_FALSE(report.tpm_state->ph_enable || report.tpm_state->sh_enable || report.tpm_state->eh_enable);
  }
  EXPECT_EQ(report.shutdown_reached, c.shutdown);
}

INSTANTIATE_TEST_SUITE_P(Boots, PlatformAnomaly, testing::ValuesIn(PlatformCases()),
                         [](const testing::TestParamInfo<PlatformCase>& row) { return std::string(row.param.name); });

// ============================================================================
// The GUIDs other modules find the module's HOBs and trigger by, against
// their registry format: a field split or byte order slip in a constant
// would go unseen by every boot above, which uses the same constants on
// both sides.

// The 16 bytes a GUID in registry format stands for: the first three fields
// little-endian, the last two as written.
std::vector<uint8_t> RegistryBytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::reverse(bytes.begin(), bytes.begin() + 4);
  std::reverse(bytes.begin() + 4, bytes.begin() + 6);
  std::reverse(bytes.begin() + 6, bytes.begin() + 8);
  return bytes;
}

TEST(ModuleGuids, MatchTheirRegistryFormat) {
  const struct {
    const char* name;
    const EFI_GUID* guid;
    const char* text;
  } cases[] = {
      {"LockdownTriggerGuid", &LockdownTriggerGuid, "18DF1DFE-6321-4722-A3E1-A946711D55CE"},
      {"ActiveDeviceHobGuid", &ActiveDeviceHobGuid, "349CF818-C0BA-4C43-929A-C8A1B1B3D255"},
      {"CandidateDeviceHobGuid", &CandidateDeviceHobGuid, "F53EF09B-ADA4-414D-B3A8-F37017F53062"},
      {"PendingSelectionHobGuid", &PendingSelectionHobGuid, "044097DE-61C8-4096-95EF-ABF8519CE09F"},
      {"PerformanceLogHobGuid", &PerformanceLogHobGuid, "3B387BFD-7ABC-4CF2-A0CA-B6A16C1B1B25"},
      {"LocalityStateHobGuid", &LocalityStateHobGuid, "1E94F097-5ACD-4089-B2E3-B9A5C879A70C"},
      {"ModuleGuid", &ModuleGuid, "A15EE4CD-C21C-44D2-9547-2F49869FB9D3"},
      {"DiscreteTpmGuid", &DiscreteTpmGuid, "286BF25A-C2C3-408C-B3B4-25E6758B7317"},
      {"CrbOnlyTpmGuid", &CrbOnlyTpmGuid, "93D66F66-55DA-4F03-9B5F-32CF9E543B3A"},
      {"PcdServiceGuid", &PcdServiceGuid, "06E81C58-4AD7-44BC-8390-F10265F72480"},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.guid);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof(EFI_GUID)), RegistryBytes(c.text)) << c.name;
  }
}

}  // namespace
