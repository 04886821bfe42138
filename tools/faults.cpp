/*
 * Turns fault options into changes to the simulated platform, driven by one table with a row per
 * fault kind. An option name is looked up in that table, the row's parser turns the value text
 * into a Fault, and the Fault keeps a pointer to its row. That row later words the fault for a
 * report and writes it into the platform knobs, so parsing must come before describing or
 * applying. Response faults work as overrides that recognise the lockdown step from the command
 * bytes, while the others set a knob directly. The step and signal tables translate between
 * enumerators, option words and report words in both directions.
 */
#include "tools/faults.h"

#include <cstdio>

#include "sim/engine/tpm_client.h"
#include "tools/boot_run.h"
#include "tools/run_options.h"

namespace tool {
namespace {

// Pads to at least eight hex digits, so 0x101 becomes "0x00000101". A wider value prints in full:
// 16 digits, the prefix and the terminator still fit the buffer.
std::string Hex8(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

// One lockdown step with the word the command line takes for it and the name a report prints.
struct StepWords {
  Step step;
  const char* option;
  const char* report;
};

// A step without a row here cannot be parsed and prints as "?". The option words are also spelled
// out in the help texts of kFaultKinds, so a change here needs one there.
constexpr StepWords kSteps[] = {
    {Step::Startup, "startup", "TPM2_Startup"},
    {Step::Endorsement, "endorsement", "TPM2_HierarchyControl(endorsement)"},
    {Step::Owner, "owner", "TPM2_HierarchyControl(owner)"},
    {Step::Platform, "platform", "TPM2_HierarchyControl(platform)"},
    {Step::Shutdown, "shutdown", "TPM2_Shutdown"},
};

// One awaited register signal. `meaning` is the subject of the sentence DescribeLate builds, so it
// has to read well before "never shows" and "shows 5 ms late".
struct SignalName {
  sim::TpmSignal signal;
  const char* name;
  const char* meaning;
};

// The register models' awaited signals (sim/models/tpm_model.h), by the
// names the option takes.
constexpr SignalName kSignals[] = {
    {sim::TpmSignal::AccessValid, "access-valid", "TPM_ACCESS.tpmRegValidSts"},
    {sim::TpmSignal::AccessActiveLocality, "active-locality", "TPM_ACCESS.activeLocality"},
    {sim::TpmSignal::StsCommandReady, "command-ready", "TPM_STS.commandReady"},
    {sim::TpmSignal::StsValid, "sts-valid", "TPM_STS.stsValid"},
    {sim::TpmSignal::StsExpectClear, "expect-clear", "TPM_STS.Expect clearing"},
    {sim::TpmSignal::StsDataAvail, "data-avail", "TPM_STS.dataAvail"},
    {sim::TpmSignal::BurstCountSend, "burst-count-send", "a burst count while the TPM takes a command"},
    {sim::TpmSignal::BurstCountReceive, "burst-count-receive", "a burst count while the response is read"},
    {sim::TpmSignal::LocStateValid, "loc-state-valid", "TPM_LOC_STATE.tpmRegValidSts"},
    {sim::TpmSignal::LocStateAssigned, "loc-state-assigned", "TPM_LOC_STATE.locAssigned"},
    {sim::TpmSignal::LocStsGranted, "loc-granted", "TPM_LOC_STS.Granted"},
    {sim::TpmSignal::CtrlReqCmdReadyClear, "cmd-ready-clear", "TPM_CRB_CTRL_REQ.cmdReady clearing"},
    {sim::TpmSignal::CtrlReqGoIdleClear, "go-idle-clear", "TPM_CRB_CTRL_REQ.goIdle clearing"},
    {sim::TpmSignal::CtrlStsIdleClear, "idle-clear", "TPM_CRB_CTRL_STS.tpmIdle clearing"},
    {sim::TpmSignal::CtrlStsIdleSet, "idle-set", "TPM_CRB_CTRL_STS.tpmIdle setting"},
    {sim::TpmSignal::CtrlStartClear, "start-clear", "TPM_CRB_CTRL_START clearing"},
};

const SignalName& SignalOf(sim::TpmSignal signal) {
  for (const SignalName& s : kSignals) {
    if (s.signal == signal) return s;
  }
  // Reached only for a signal that has no row. ParseLate takes its signals from the same table, so
  // a parsed fault finds its own row.
  return kSignals[0];
}

// The match is exact, case included. On failure `*step` keeps its earlier value.
bool ParseStep(const std::string& text, Step* step) {
  for (const StepWords& s : kSteps) {
    if (text == s.option) {
      *step = s.step;
      return true;
    }
  }
  return false;
}

// "STEP:VALUE" split at the first colon.
bool SplitPair(const std::string& text, std::string* first, std::string* second) {
  // Either half may come out empty, and later colons stay in the second: "owner:1:2" gives "owner"
  // and "1:2".
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  *first = text.substr(0, colon);
  *second = text.substr(colon + 1);
  return true;
}

// A time: a number with us, ms or s.
bool ParseTime(const std::string& text, uint64_t* ns) {
  static const struct {
    const char* unit;
    uint64_t ns;
  } kUnits[] = {{"us", 1000}, {"ms", 1000 * 1000}, {"s", 1000 * 1000 * 1000}};
  for (const auto& unit : kUnits) {
    const std::string suffix = unit.unit;
    // Requiring more text than the suffix rejects a bare unit such as "ms", which has no number in
    // front.
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    // "ms" also ends in "s": the number must be all digits.
    uint64_t count;
    // The limit is one hour expressed in the unit at hand: 3,600,000,000 us, 3,600,000 ms or 3,600
    // s. A count within it cannot overflow the multiplication below.
    if (!ParseNumber(text.substr(0, text.size() - suffix.size()), 3600ull * 1000 * 1000 * 1000 / unit.ns, &count)) {
      continue;
    }
    *ns = count * unit.ns;
    return true;
  }
  return false;
}

// Picks the largest unit that divides the time evenly, so nothing is rounded between units:
// 2,000,000,000 ns gives "2 s", but 1,500,000 ns gives "1500 us". ParseTime yields whole
// microseconds, so the last division loses nothing for its results.
std::string TimeText(uint64_t ns) {
  char text[32];
  if (ns % 1'000'000'000 == 0) {
    std::snprintf(text, sizeof(text), "%llu s", static_cast<unsigned long long>(ns / 1'000'000'000));
  } else if (ns % 1'000'000 == 0) {
    std::snprintf(text, sizeof(text), "%llu ms", static_cast<unsigned long long>(ns / 1'000'000));
  } else {
    std::snprintf(text, sizeof(text), "%llu us", static_cast<unsigned long long>(ns / 1000));
  }
  return text;
}

// --- the kinds

bool ParseResponseCode(const std::string& value, Fault* fault) {
  std::string step, code;
  if (!SplitPair(value, &step, &code) || !ParseStep(step, &fault->step)) return false;
  // Names are tried before numbers, so "startup:TPM_RC_FAILURE" is settled here and only other
  // text goes on to ParseNumber.
  if (const std::optional<uint32_t> named = sim::ResponseCodeByName(code)) {
    fault->number = *named;
    return true;
  }
  return ParseNumber(code, 0xFFFFFFFF, &fault->number);
}

std::string DescribeResponseCode(const Fault& fault) {
  const uint32_t code = static_cast<uint32_t>(fault.number);
  return std::string("the TPM answers ") + StepReportName(fault.step) + " with " + sim::ResponseCodeName(code) + " (" +
         Hex8(code) + ")";
}

// Adds an override instead of setting a single value, so faults for several steps can stand side
// by side.
void MakeResponseCode(const Fault& fault, SimulatedPlatformKnobs& knobs) {
  const Step step = fault.step;
  const uint32_t code = static_cast<uint32_t>(fault.number);
  // Step and code are captured by value, so the override does not depend on the Fault staying
  // alive. A command that is no lockdown step yields no value, which never equals `step`, and its
  // response passes through unchanged.
  knobs.response_overrides.push_back([step, code](std::span<const uint8_t> command, std::vector<uint8_t> response) {
    return StepOfCommand(command) == step ? sim::BuildBareResponse(code) : response;
  });
}

bool ParseResponseSize(const std::string& value, Fault* fault) {
  std::string step, size;
  return SplitPair(value, &step, &size) && ParseStep(step, &fault->step) &&
         ParseNumber(size, 0xFFFFFFFF, &fault->number);
}

std::string DescribeResponseSize(const Fault& fault) {
  return std::string("the size field of the TPM's response to ") + StepReportName(fault.step) + " reads " +
         std::to_string(fault.number) + " (its bytes are the engine's)";
}

void MakeResponseSize(const Fault& fault, SimulatedPlatformKnobs& knobs) {
  const Step step = fault.step;
  const uint32_t size = static_cast<uint32_t>(fault.number);
  knobs.response_overrides.push_back([step, size](std::span<const uint8_t> command, std::vector<uint8_t> response) {
    // The size field occupies bytes 2 to 5, after the two-byte tag, so a response under six bytes
    // has no complete field to overwrite.
    if (StepOfCommand(command) != step || response.size() < 6) return response;
    // TPM headers are big-endian, so the top byte goes first: size 4096 is written as 00 00 10 00.
    // The vector keeps its length, which leaves the stated size and the delivered bytes free to
    // disagree.
    for (int i = 0; i < 4; ++i) response[2 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    return response;
  });
}

bool ParseLate(const std::string& value, Fault* fault) {
  std::string signal, time;
  if (!SplitPair(value, &signal, &time)) return false;
  bool found = false;
  for (const SignalName& s : kSignals) {
    if (signal == s.name) {
      fault->signal = s.signal;
      found = true;
    }
  }
  if (!found) return false;
  // "never" sets a flag and leaves `number` alone, so code that uses the fault must test `never`
  // first, as DescribeLate and MakeLate do.
  if (time == "never") {
    fault->never = true;
    return true;
  }
  // A delay of zero is refused because it would change nothing: "data-avail:0ms" fails, while
  // "data-avail:5ms" stores 5,000,000 ns.
  return ParseTime(time, &fault->number) && fault->number > 0;
}

std::string DescribeLate(const Fault& fault) {
  const SignalName& s = SignalOf(fault.signal);
  if (fault.never) return std::string(s.meaning) + " never shows";
  return std::string(s.meaning) + " shows " + TimeText(fault.number) + " late each time it is due";
}

void MakeLate(const Fault& fault, SimulatedPlatformKnobs& knobs) {
  // Lateness is kept per signal, so a second fault for the same signal replaces the first instead
  // of adding to it.
  knobs.model.lateness[fault.signal] = fault.never ? sim::Lateness::Never() : sim::Lateness::LateBy(fault.number);
}

bool ParseVanish(const std::string& value, Fault* fault) { return ParseNumber(value, 0xFFFFFFFF, &fault->number); }

std::string DescribeVanish(const Fault& fault) {
  return "the TPM stops answering once " + std::to_string(fault.number) +
         " bytes have moved through its data registers (every register reads all ones from then on)";
}

void MakeVanish(const Fault& fault, SimulatedPlatformKnobs& knobs) { knobs.vanish_after_bytes = fault.number; }

// Parser for the options that take no value. It accepts any text and leaves the Fault's other
// fields as they are.
bool ParseNothing(const std::string&, Fault*) { return true; }

std::string DescribeDeadPmTimer(const Fault&) { return "the ACPI PM timer at port 0x1808 never counts"; }

void MakeDeadPmTimer(const Fault&, SimulatedPlatformKnobs& knobs) { knobs.machine.pm_timer.dead = true; }

std::string DescribeNoTrigger(const Fault&) { return "the platform never installs the lockdown trigger PPI"; }

void MakeNoTrigger(const Fault&, SimulatedPlatformKnobs& knobs) { knobs.install_trigger = false; }

constexpr const char* kNoFaultKnobs = "QEMU's TPM models have no fault knobs";

// Each row gives the option, its value placeholder (null for a plain flag), the help text, the
// expected form of the value, how far the fault reaches, its three functions and the reason QEMU
// cannot provide it. The last is null for --no-trigger, which has no such reason.
constexpr FaultKind kFaultKinds[] = {
    {"--fault-response-code", "STEP:RC",
     "the TPM answers lockdown step STEP (startup, endorsement, owner, platform, shutdown) with response code RC, a "
     "number or a name such as TPM_RC_FAILURE, in a bare 10-byte response; the engine still runs the command. May "
     "be given for several steps.",
     "STEP:RC, STEP one of startup, endorsement, owner, platform, shutdown, RC a number or a TPM_RC_ name",
     FaultTarget::PerStep, ParseResponseCode, DescribeResponseCode, MakeResponseCode, kNoFaultKnobs},
    {"--fault-response-size", "STEP:SIZE",
     "the size field of the TPM's response to lockdown step STEP reads SIZE (0 to 0xFFFFFFFF); the bytes delivered "
     "are the engine's. May be given for several steps.",
     "STEP:SIZE, STEP one of startup, endorsement, owner, platform, shutdown, SIZE a 32-bit number",
     FaultTarget::PerStep, ParseResponseSize, DescribeResponseSize, MakeResponseSize, kNoFaultKnobs},
    {"--fault-late", "SIGNAL:TIME",
     "register signal SIGNAL shows TIME late (a number with us, ms or s) each time it becomes due, or never (TIME "
     "never). Signals: access-valid, active-locality, command-ready, sts-valid, expect-clear, data-avail, "
     "burst-count-send, burst-count-receive (FIFO); loc-state-valid, loc-state-assigned, loc-granted, "
     "cmd-ready-clear, go-idle-clear, idle-clear, idle-set, start-clear (CRB). May be given for several signals.",
     "SIGNAL:TIME, TIME a number with us, ms or s, or never (see --help for the signals)", FaultTarget::PerSignal,
     ParseLate, DescribeLate, MakeLate, kNoFaultKnobs},
    {"--fault-vanish-after-byte", "N",
     "the TPM stops answering once N bytes of commands and responses have moved through its data registers "
     "(TPM_DATA_FIFO, TPM_XDATA_FIFO or the CRB data buffer): every register then reads all ones and writes are "
     "lost. 0: no TPM answers at all.",
     "a number of bytes", FaultTarget::Once, ParseVanish, DescribeVanish, MakeVanish, kNoFaultKnobs},
    {"--fault-dead-pm-timer", nullptr, "the ACPI PM timer (I/O port 0x1808) never counts.", "", FaultTarget::Once,
     ParseNothing, DescribeDeadPmTimer, MakeDeadPmTimer, "QEMU's ACPI PM timer always counts"},
    {"--no-trigger", nullptr,
     "the platform never installs the lockdown trigger PPI, so the module's lockdown callback never runs.", "",
     FaultTarget::Once, ParseNothing, DescribeNoTrigger, MakeNoTrigger, nullptr},
};

}  // namespace

// The fallback is a printable string and not null, so callers can append the result to a
// std::string without a check.
const char* StepOptionName(Step step) {
  for (const StepWords& s : kSteps) {
    if (s.step == step) return s.option;
  }
  return "?";
}

const char* StepReportName(Step step) {
  for (const StepWords& s : kSteps) {
    if (s.step == step) return s.report;
  }
  return "?";
}

// Startup and shutdown are told by command code alone. The three hierarchy steps share one code,
// so the hierarchy named in the command's `enable` parameter separates them. Other commands, other
// hierarchies and blocks too short to read give none.
std::optional<Step> StepOfCommand(std::span<const uint8_t> command) {
  const std::optional<uint32_t> code = sim::CommandCodeOf(command);
  if (!code) return std::nullopt;
  if (*code == sim::kTpmCcStartup) return Step::Startup;
  if (*code == sim::kTpmCcShutdown) return Step::Shutdown;
  if (*code != sim::kTpmCcHierarchyControl) return std::nullopt;
  const std::optional<uint32_t> hierarchy = HierarchyOf(command);
  if (hierarchy == sim::kTpmRhEndorsement) return Step::Endorsement;
  if (hierarchy == sim::kTpmRhOwner) return Step::Owner;
  if (hierarchy == sim::kTpmRhPlatform) return Step::Platform;
  return std::nullopt;
}

std::span<const FaultKind> FaultKinds() { return kFaultKinds; }

// The pointer refers to the static table, so it stays valid for the whole run. Null means the
// option is not a fault option.
const FaultKind* FindFaultKind(const std::string& option) {
  for (const FaultKind& kind : kFaultKinds) {
    if (option == kind.option) return &kind;
  }
  return nullptr;
}

// The Fault stores the address of `kind`, so pass an entry of the table and not a copy: a copy
// could go out of scope, and SameTarget compares these addresses.
std::optional<Fault> ParseFault(const FaultKind& kind, const std::string& value) {
  Fault fault;
  fault.kind = &kind;
  fault.value = value;
  if (!kind.parse(value, &fault)) return std::nullopt;
  return fault;
}

// Tells whether two faults aim at the same thing, whatever their values. Two response codes for
// "owner" do, and so do vanish counts of 10 and 20. A response code and a response size for
// "owner" do not, since their kinds differ.
bool SameTarget(const Fault& a, const Fault& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind->target) {
    case FaultTarget::Once:
      return true;
    case FaultTarget::PerStep:
      return a.step == b.step;
    case FaultTarget::PerSignal:
      return a.signal == b.signal;
  }
  return true;
}

// Applies the faults in list order, so response overrides are queued in that order too.
void MakeSimulatedFaults(const std::vector<Fault>& faults, SimulatedPlatformKnobs& knobs) {
  for (const Fault& fault : faults) fault.kind->make_simulated(fault, knobs);
}

// Rebuilds the option as typed, for example "--fault-late data-avail:5ms". The kind decides
// whether a value follows, so a plain flag prints alone.
std::string FaultOptionText(const Fault& fault) {
  std::string text = fault.kind->option;
  if (fault.kind->value != nullptr) text += " " + fault.value;
  return text;
}

}  // namespace tool
