// Whether the boot left the TPM locked, and when not, why, in the
// platform's terms: the vocabulary the tool, its JSON document and the QEMU
// board share.
#pragma once

#include <optional>
#include <string>

#include "tools/boot_run.h"

namespace tool {

struct Verdict {
  Outcome outcome = Outcome::Open;
  // When open: the reason as a slug for scripts ("interface-type-not-cached")
  // and as a sentence for people. Both empty when locked.
  std::string reason;
  std::string detail;
};

// Locked when the platform, owner and endorsement hierarchies all read back
// disabled from the TPM itself after the boot; otherwise open, with the
// first reason that applies:
//   no-tpm-enabled             neither token 48 nor token 35 enables a TPM
//   not-triggered              the lockdown callback never ran
//   device-selected            token 208 names a device
//   foreign-device             the lockdown called an operation that is not
//                              the module's (never called; EFI_DEVICE_ERROR)
//   hob-memory-full            no device reached, and the entry left too
//                              little HOB memory for a router HOB
//   hob-list-broken            no device reached, and the HOB list breaks
//                              before the module's HOBs (where walks end, or
//                              a given HOB that covers them)
//   no-device                  the lockdown reached no device
//   interface-type-not-cached  discrete RequestUse failed on token 3
//   crb-only-absent            CRB-only RequestUse failed on the presence register
//   step-failed                a step of the lockdown failed (its status, response code)
//   not-read-back              every step succeeded, the TPM did not answer the query
//   hierarchies-enabled        every step succeeded, a hierarchy reads back enabled
Verdict Judge(const BootReport& report);

const char* OutcomeName(Outcome outcome);  // "locked", "open"

// "verdict: locked" or "verdict: open: <detail>".
std::string VerdictLine(const Verdict& verdict);

// The status with which the lockdown judges a device call, as it does:
// the device's own status when it failed, else the response's verdict by the
// command's rule (TPM2_Startup takes TPM_RC_SUCCESS and TPM_RC_INITIALIZE,
// TPM2_Shutdown only TPM_RC_SUCCESS, TPM2_HierarchyControl also refuses a
// response larger than its 147-byte buffer).
EFI_STATUS StepStatus(const DeviceCall& call);

// The first device call the lockdown judges failed by StepStatus (a call of
// a foreign operation is one: it was never made), or null when every step
// succeeded.
const DeviceCall* FirstFailedStep(const BootReport& report);

// The step's name: "RequestUse", "TPM2_Startup",
// "TPM2_HierarchyControl(endorsement)", ...
std::string StepName(const DeviceCall& call);

// "endorsement", "owner", "platform"; the handle in hex for another.
std::string HierarchyWord(uint32_t handle);

}  // namespace tool
