// Whether the boot left the TPM locked, and if not, why, in the shared
// verdict vocabulary: locked when the platform, owner and endorsement
// hierarchies all read back disabled from the TPM itself; otherwise open
// with one reason.
#pragma once

#include "board/observer.h"
#include "tpm_user/tpm_user.h"

namespace board {

struct BootFacts {
  bool module_dispatched;
  BOOLEAN discrete_enabled;  // tokens after the boot
  BOOLEAN crb_only_enabled;
  bool device_selected;    // token 208 not the zero GUID
  uint8_t interface_type;  // token 3 after the boot
  uint32_t presence;       // the CRB-only TPM's presence register
  const ObservedCalls* calls;
  // What the later TPM user read back; null when it found no device record.
  const TPM_USER_QUERY* query;
};

struct Verdict {
  bool locked;
  const char* reason;  // the slug when open, else null
  // For "step-failed": the step, its status, and its response code when
  // the TPM answered.
  const char* step;
  EFI_STATUS status;
  bool has_response_code;
  uint32_t response_code;
};

Verdict Judge(const BootFacts& facts);

// The step a lockdown call stands for: RequestUse, TPM2_Startup,
// TPM2_HierarchyControl(endorsement) ...
const char* StepName(const ObservedCall& call);

}  // namespace board
