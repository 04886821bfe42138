// Faults a run can put into the platform from the command line: a TPM that
// answers one lockdown step with an error code or a wrong response size, a
// register signal that shows late or never, a TPM that stops answering
// partway through, a PM timer that never counts, a trigger PPI that is
// never installed.
//
// Each kind of fault is one entry of FaultKinds(): its option, its value,
// its help, how it is parsed, described and made on the simulated platform,
// and why a QEMU run cannot make it. The option table, the summary, the
// JSON document and the matrix all read that table, so a new kind of fault
// is one more entry there (and, for the matrix, one more value of its fault
// dimension).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/models/tpm_model.h"

namespace tool {

// A step of the lockdown that a fault can be aimed at.
enum class Step { Startup, Endorsement, Owner, Platform, Shutdown };

// "startup", "endorsement", ... as the options write it.
const char* StepOptionName(Step step);
// "TPM2_Startup", "TPM2_HierarchyControl(endorsement)", ... as reports write it.
const char* StepReportName(Step step);
// The step a command block stands for; none for any other command.
std::optional<Step> StepOfCommand(std::span<const uint8_t> command);

struct FaultKind;

// What one fault of a kind bends, and so how often the kind may be given:
// once, or once for each step or signal.
enum class FaultTarget { Once, PerStep, PerSignal };

// One fault as given: its kind, the value as written, and what was parsed
// from it (which fields mean something depends on the kind).
struct Fault {
  const FaultKind* kind = nullptr;
  std::string value;
  Step step = Step::Startup;
  uint64_t number = 0;  // a response code, a size, a time in ns, a byte count
  sim::TpmSignal signal = sim::TpmSignal::AccessValid;
  bool never = false;
};

// What a fault can bend on the simulated platform, before the boot.
struct SimulatedPlatformKnobs {
  sim::TpmModelConfig& model;
  sim::Machine& machine;
  // Rewrites the engine's responses, applied after any earlier ones.
  std::vector<sim::ResponseOverride>& response_overrides;
  // The TPM stops answering once this many data bytes have moved.
  std::optional<uint64_t>& vanish_after_bytes;
  bool& install_trigger;
};

struct FaultKind {
  const char* option;    // "--fault-response-code"
  const char* value;     // the value's form in --help ("STEP:RC"); null for an option without a value
  const char* help;      // for --help
  const char* expected;  // what the value must be, for the message that refuses one
  FaultTarget target;
  // Fills `fault` from the value; false when the value is not acceptable.
  bool (*parse)(const std::string& value, Fault* fault);
  // One clause for the summary and the document: "the TPM answers
  // TPM2_HierarchyControl(owner) with TPM_RC_FAILURE (0x00000101)".
  std::string (*describe)(const Fault& fault);
  void (*make_simulated)(const Fault& fault, SimulatedPlatformKnobs& knobs);
  // Why a QEMU run cannot make this fault; null when it can.
  const char* qemu_refusal;
};

std::span<const FaultKind> FaultKinds();

// The kind with this option name, or null.
const FaultKind* FindFaultKind(const std::string& option);

// The fault of this kind that the value, as written after the option,
// gives; nothing when the kind does not take the value.
std::optional<Fault> ParseFault(const FaultKind& kind, const std::string& value);

// Two faults of one kind that would bend the same thing (one step, one
// signal, or a kind given once): the later would silently win.
bool SameTarget(const Fault& a, const Fault& b);

// Makes every fault on the simulated platform.
void MakeSimulatedFaults(const std::vector<Fault>& faults, SimulatedPlatformKnobs& knobs);

// "--fault-response-code owner:TPM_RC_FAILURE", as it would be given.
std::string FaultOptionText(const Fault& fault);

}  // namespace tool
