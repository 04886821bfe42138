/*
 * Explains a boot's outcome from its report. Judge trusts the TPM's own read-back first, then
 * looks for the earliest condition that kept the lockdown from starting, then for a failed device
 * call, and last for the reason no device was reached. FirstFailedStep finds that call by applying
 * StepStatus to the calls in order, and the helpers word the sentences. The order of the tests in
 * Judge matters, because later ones rely on what earlier ones have ruled out.
 */
#include "tools/verdict.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "router/router.h"
#include "sim/engine/tpm_client.h"
#include "tools/run_report.h"

namespace tool {
namespace {

// The format must take exactly one unsigned int. "0x%08X" gives 10 characters, which fit the
// buffer with the terminator; longer text would be cut off.
std::string Hex(const char* format, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

Verdict Open(const char* reason, std::string detail) { return Verdict{Outcome::Open, reason, std::move(detail)}; }

// The sentence of interface-type-not-cached for what token 3 held.
std::string CacheSentence(uint8_t value) {
  // The parenthesis opened here is closed by each of the returns below.
  const std::string held = "(InterfaceTypeCache " + Hex("0x%02X", value);
  if (value == PcdNotYetKnown)
    return "the discrete TPM's interface type is not cached yet " + held + ": the first boot)";
  if (value == InterfaceAbsent) {
    return "the discrete TPM is cached as absent " + held + ": no TPM was found when it was detected)";
  }
  return "the discrete TPM's interface type is cached as no known type " + held + ")";
}

// A call the simulator did not make: the operation is not the module's.
std::string ForeignDetail(const DeviceCall& call) {
  // The caller must have checked that call.foreign is set, as Judge does.
  const ForeignOperation& foreign = *call.foreign;
  return "a router entry the module did not make holds the device's operations: " +
         std::string(call.request_use ? "RequestUse" : "SubmitCommand") + " at " + Hex("0x%08X", foreign.address) +
         " (" + foreign.hob + " at offset " + Hex("0x%X", foreign.hob_offset) + ", device " + call.device +
         ") is not an operation of this module, so the simulator did not call it and answered EFI_DEVICE_ERROR";
}

// The list was broken before the HOBs the entry created (the router's): no
// lookup could reach them. Either a walk ends at a HOB before them, or a
// given HOB that ran past the end of the list has come to cover them.
bool BrokenBeforeModuleHobs(const BootReport& report) {
  const HobListState& state = report.hob_list_state;
  // An intact list, or an entry whose HOBs have no recorded offset, can't be this case.
  if (state.complete || !report.module_hobs_offset) return false;
  const uint32_t module_hobs = *report.module_hobs_offset;
  if (state.cut_reason != kCutCovers) return state.cut_offset < module_hobs;
  // The covered bytes are the last unreachable_bytes of the oversized HOB. With offset 0x100,
  // length 0x80 and 0x20 unreachable bytes, the range is 0x160 up to but not including 0x180, so
  // module HOBs at 0x160 are covered and at 0x180 are not.
  const uint32_t covered_end = state.cut_offset + state.cut_length;
  const uint32_t covered_start = covered_end - state.unreachable_bytes;
  return covered_start <= module_hobs && module_hobs < covered_end;
}

std::string BrokenDetail(const BootReport& report) {
  const HobListState& state = report.hob_list_state;
  // Ends inside an open parenthesis: the covering case closes it at once, the other adds the cut
  // reason first.
  const std::string hob = "offset " + Hex("0x%X", state.cut_offset) + " (type " + Hex("0x%04X", state.cut_type) +
                          ", length " + std::to_string(state.cut_length);
  if (state.cut_reason == kCutCovers) {
    return "the HOB list is broken before the module's HOBs: the given HOB at " + hob +
           ") ran past the end of the list and now covers them, so no lookup reaches the router HOBs";
  }
  return "the HOB list is broken before the module's HOBs: walks end at " + hob + ": " + state.cut_reason +
         "), so no lookup reaches the router HOBs";
}

// Needs at least one enabled hierarchy, or the sentence would have no name in it; Judge has
// returned Locked before that can happen. Three names give "the platform, owner and endorsement
// hierarchies", one gives "the owner hierarchy".
std::string EnabledList(const sim::StartupClearState& state) {
  std::vector<const char*> names;
  if (state.ph_enable) names.push_back("platform");
  if (state.sh_enable) names.push_back("owner");
  if (state.eh_enable) names.push_back("endorsement");
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
    list += names[i];
  }
  return "the " + list + (names.size() == 1 ? " hierarchy" : " hierarchies");
}

}  // namespace

const char* OutcomeName(Outcome outcome) { return outcome == Outcome::Locked ? "locked" : "open"; }

std::string VerdictLine(const Verdict& verdict) {
  if (verdict.outcome == Outcome::Locked) return "verdict: locked";
  return "verdict: open: " + verdict.detail;
}

std::string HierarchyWord(uint32_t handle) {
  switch (handle) {
    case sim::kTpmRhEndorsement:
      return "endorsement";
    case sim::kTpmRhOwner:
      return "owner";
    case sim::kTpmRhPlatform:
      return "platform";
  }
  return Hex("0x%08X", handle);
}

// RequestUse is tested first because it carries no TPM command; a submission without a command
// code is named after the operation instead.
std::string StepName(const DeviceCall& call) {
  if (call.request_use) return "RequestUse";
  if (!call.command_code) return "SubmitCommand";
  std::string name = sim::CommandName(*call.command_code);
  if (call.hierarchy) name += "(" + HierarchyWord(*call.hierarchy) + ")";
  return name;
}

EFI_STATUS StepStatus(const DeviceCall& call) {
  // RequestUse has no TPM response to judge, and after a failed submission the device's status is
  // the answer, so neither reads the response.
  if (call.request_use || EfiError(call.status)) return call.status;
  const std::optional<sim::ResponseHeader> header = sim::ParseResponseHeader(call.response);
  // The device reported success but the response has no readable header, which counts as a device
  // error.
  if (!header) return EFI_DEVICE_ERROR;
  // A missing command code becomes 0 and takes the default rule, where only TPM_RC_SUCCESS passes.
  switch (call.command_code.value_or(0)) {
    case sim::kTpmCcStartup:
      // TPM_RC_INITIALIZE means the TPM had already been started, so the startup's purpose is met.
      return header->code == sim::kTpmRcSuccess || header->code == sim::kTpmRcInitialize ? EFI_SUCCESS
                                                                                         : EFI_DEVICE_ERROR;
    case sim::kTpmCcHierarchyControl:
      // Size is judged before the response code, and both the reported size and the header's own
      // size count: with a capacity of 147, a header that states 148 fails even when its code is
      // TPM_RC_SUCCESS.
      if (call.response_size.value_or(0) > call.response_capacity || header->size > call.response_capacity) {
        return EFI_BUFFER_TOO_SMALL;
      }
      return header->code == sim::kTpmRcSuccess ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    default:
      return header->code == sim::kTpmRcSuccess ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
}

// The pointer refers into report.calls, so it is valid only while the report lives and its calls
// are unchanged.
const DeviceCall* FirstFailedStep(const BootReport& report) {
  for (const DeviceCall& call : report.calls) {
    if (call.foreign || EfiError(StepStatus(call))) return &call;
  }
  return nullptr;
}

Verdict Judge(const BootReport& report) {
  // All three hierarchies disabled means locked, whatever failed on the way. Without a read-back
  // the boot is never called locked, even when every step succeeded.
  if (report.tpm_state && !report.tpm_state->ph_enable && !report.tpm_state->sh_enable &&
      !report.tpm_state->eh_enable) {
    return Verdict{Outcome::Locked, "", ""};
  }
  // The settings as they stood before the boot are judged, not what they became during it.
  const PcdState& pcd = report.pcd_before;
  if (!pcd.crb_only_enabled && !pcd.discrete_enabled) {
    return Open("no-tpm-enabled", "no TPM is enabled (DiscreteTpmEnabled 0, CrbOnlyTpmEnabled 0)");
  }
  if (!report.trigger_installed) return Open("not-triggered", "the lockdown trigger was not installed");
  if (!report.entry_called) {
    return Open("not-triggered", "the module was not dispatched, so its lockdown callback was never armed");
  }
  // The module's lockdown callback is the one notification waiting for the
  // trigger.
  if (EfiError(report.trigger_status) || report.trigger_callbacks == 0) {
    return Open("not-triggered",
                "the lockdown trigger was installed, but no callback was waiting for it: the module's notification "
                "was never armed");
  }
  // A nonzero selection means the lockdown is left to the selected device. The name only chooses
  // the sentence; the reason is the same for a device the module knows and one it does not.
  if (!sim::IsZeroGuid(pcd.selection)) {
    const std::string name = DeviceName(pcd.selection);
    if (name != "discrete" && name != "crb-only") {
      return Open("device-selected", "TpmDeviceSelection names a device this module does not have (" + name +
                                         "): neither of its TPMs is registered, and the lockdown is left to that "
                                         "device");
    }
    return Open("device-selected",
                "a device is selected (TpmDeviceSelection " + name + "), so the lockdown is left to it");
  }

  if (const DeviceCall* failed = FirstFailedStep(report)) {
    const DeviceCall& call = *failed;
    // This comes before the other explanations because the status of a foreign call is the
    // simulator's answer, not a device's.
    if (call.foreign) return Open("foreign-device", ForeignDetail(call));
    const EFI_STATUS status = StepStatus(call);
    // A failed discrete RequestUse is put down to the cache only when the cached value is none of
    // the three usable types; with a usable type it is reported as a plain failed step.
    if (call.request_use && call.device == "discrete" && pcd.interface_type_cache != InterfaceTis &&
        pcd.interface_type_cache != InterfaceFifo && pcd.interface_type_cache != InterfaceCrb) {
      return Open("interface-type-not-cached", CacheSentence(pcd.interface_type_cache));
    }
    // The low four bits all set mean absent: 0xFFFFFFFF masks to 0xF and matches, while 0x00000001
    // masks to 1 and goes on to step-failed.
    if (call.request_use && call.device == "crb-only" && (report.presence_register & 0xF) == 0xF) {
      return Open("crb-only-absent",
                  "the CRB-only TPM is absent (presence register " + Hex("0x%08X", report.presence_register) + ")");
    }
    std::string detail = StepName(call) + " failed with " + EfiStatusName(status);
    // A success code is left out, since the failure then came from elsewhere, such as an oversized
    // response.
    if (call.response_code && *call.response_code != sim::kTpmRcSuccess) {
      // A code without a name is already written in hexadecimal.
      const std::string name = sim::ResponseCodeName(*call.response_code);
      const std::string hex = Hex("0x%08X", *call.response_code);
      // The hexadecimal value is added only when the name does not already contain it, so an
      // unnamed code is not printed twice.
      detail += " and response code " + name + (name.find(hex) == std::string::npos ? " (" + hex + ")" : "");
    }
    return Open("step-failed", detail);
  }
  // No call failed, but that also holds when none was made; the lack of a RequestUse shows that no
  // device was reached.
  const bool requested =
      std::any_of(report.calls.begin(), report.calls.end(), [](const DeviceCall& call) { return call.request_use; });
  if (!requested) {
    // The entry's registrations fail silently when CreateHob does.
    if (report.hob_free_after_entry && *report.hob_free_after_entry < CandidateDeviceHobLength) {
      return Open("hob-memory-full", "the HOB memory is used up: " + std::to_string(*report.hob_free_after_entry) +
                                         " bytes were left after the entry, too few for the router HOBs (a "
                                         "CandidateDeviceHob takes " +
                                         std::to_string(CandidateDeviceHobLength) + ")");
    }
    // Tested after the memory check and before the missing HOBs: a broken list hides the router
    // HOBs from lookups, so it is the more basic cause.
    if (BrokenBeforeModuleHobs(report)) return Open("hob-list-broken", BrokenDetail(report));
    // The lockdown names the chosen TPM through the first PendingSelectionHob;
    // without one (and without an ActiveDeviceHob) there is nothing to name
    // it in, whatever the candidates are.
    if (!report.pending && !report.active) {
      return Open("no-device",
                  "no device could be reached: the HOB list holds no PendingSelectionHob through which the lockdown "
                  "could name the chosen TPM, and no ActiveDeviceHob");
    }
    // With the other causes ruled out, what is left is that the chosen TPM was not among the
    // candidates.
    return Open("no-device", "no device could be reached: the chosen TPM is not a candidate");
  }
  // Every step succeeded, yet the outcome stays open because the TPM itself did not confirm it.
  if (!report.tpm_state) {
    return Open("not-read-back",
                "the TPM's hierarchies could not be read back after the boot (" + report.tpm_state_error + ")");
  }
  // The first test has ruled out all three being disabled, so the list names at least one
  // hierarchy.
  return Open("hierarchies-enabled", "the TPM reports " + EnabledList(*report.tpm_state) + " enabled after the boot");
}

}  // namespace tool
