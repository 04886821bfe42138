#include "board/verdict.h"

#include "core/lockdown_commands.h"

namespace board {
namespace {

constexpr uint32_t TPM_RC_SUCCESS = 0x000;
constexpr uint32_t TPM_RC_INITIALIZE = 0x100;
constexpr uint8_t kKnownInterfaceTypes = 3;  // 0 TIS, 1 PTP FIFO, 2 PTP CRB

Verdict Open(const char* reason) { return {false, reason, nullptr, 0, false, 0}; }

// A lockdown step fails on a transport error or on a response code the
// module does not accept (TPM_RC_INITIALIZE is an earlier start-up).
bool Failed(const ObservedCall& call) {
  if (EfiError(call.status)) return true;
  if (call.request_use || !call.responded) return false;
  if (call.command == TPM_CC_Startup && call.response_code == TPM_RC_INITIALIZE) return false;
  return call.response_code != TPM_RC_SUCCESS;
}

}  // namespace

const char* StepName(const ObservedCall& call) {
  if (call.request_use) return "RequestUse";
  switch (call.command) {
    case TPM_CC_Startup:
      return "TPM2_Startup";
    case TPM_CC_Shutdown:
      return "TPM2_Shutdown";
    case TPM_CC_HierarchyControl:
      if (call.hierarchy == TPM_RH_ENDORSEMENT) return "TPM2_HierarchyControl(endorsement)";
      if (call.hierarchy == TPM_RH_OWNER) return "TPM2_HierarchyControl(owner)";
      if (call.hierarchy == TPM_RH_PLATFORM) return "TPM2_HierarchyControl(platform)";
      return "TPM2_HierarchyControl";
    default:
      return "a command";
  }
}

Verdict Judge(const BootFacts& facts) {
  const TPM_USER_QUERY* query = facts.query;
  const bool read_back = query != nullptr && !EfiError(query->UseStatus) && query->HaveAttributes;
  constexpr uint32_t kEnabled = TPM_USER_PH_ENABLE | TPM_USER_SH_ENABLE | TPM_USER_EH_ENABLE;
  if (read_back && (query->StartupClear & kEnabled) == 0) return {true, nullptr, nullptr, 0, false, 0};
  if (!facts.module_dispatched) return Open("not-triggered");
  if (facts.crb_only_enabled != 1 && facts.discrete_enabled == 0) return Open("no-tpm-enabled");
  if (facts.device_selected) return Open("device-selected");
  const ObservedCalls& calls = *facts.calls;
  if (calls.count == 0) return Open("no-device");
  const uint32_t kept = calls.count < kMaxObservedCalls ? calls.count : kMaxObservedCalls;
  for (uint32_t i = 0; i < kept; ++i) {
    const ObservedCall& call = calls.calls[i];
    if (!Failed(call)) continue;
    if (call.request_use && i == 0) {
      if (call.device == kObservedDiscrete && facts.interface_type >= kKnownInterfaceTypes) {
        return Open("interface-type-not-cached");
      }
      if (call.device == kObservedCrbOnly && (facts.presence & 0xF) == 0xF) return Open("crb-only-absent");
    }
    // The module turns a response code it does not accept into
    // EFI_DEVICE_ERROR.
    const bool transport = EfiError(call.status);
    return {false,
            "step-failed",
            StepName(call),
            transport ? call.status : EFI_DEVICE_ERROR,
            !transport && call.responded,
            call.response_code};
  }
  // Every step went through, yet the TPM says otherwise (or could not be
  // asked).
  return Open(read_back ? "hierarchies-enabled" : "hierarchies-unread");
}

}  // namespace board
