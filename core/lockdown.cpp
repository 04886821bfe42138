// Module entry and the lockdown of a TPM that the platform enabled but did
// not select.
//
// The entry registers both device instances with the router, discrete
// first, and only then arms the notification: the callback relies on the
// PendingSelectionHob and both candidates being in place when it runs.
#include "core/lockdown.h"

#include "core/lockdown_commands.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "platform/memory.h"
#include "platform/pei_services.h"
#include "router/router.h"

// Constant: the PEI foundation keeps a pointer to it, so it may lie in flash.
const EFI_PEI_NOTIFY_DESCRIPTOR NotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &LockdownTriggerGuid,
    LockdownCallback,
};
static_assert((EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) == 0x80000020);

// The PI arguments are not needed: the services pointer is found through the
// IDT like everywhere else in the module.
extern "C" EFI_STATUS EFIAPI ModuleEntry(const void* /*FileHandle*/, PeiServicesPointer /*PeiServices*/) {
  // Everything below reads PCD tokens. A platform that dispatches the module
  // before its PCD service (a dependency expression without it) gets the
  // module's refusal, with nothing registered and nothing armed.
  if (GetPcdService() == nullptr) {
    return EFI_NOT_FOUND;
  }

  // No failure stops the start-up. A failed discrete start-up or
  // registration leaves that instance unknown to the router; EFI_UNSUPPORTED
  // is the ordinary answer for a device that is not the selected one.
  IgnoreStatus(DiscreteInstanceStart());
  IgnoreStatus(RegisterTpmDevice(&CrbOnlyTpmEntry));

  // A failed NotifyPpi leaves the lockdown unarmed; nothing to report it to.
  PeiServicesPointer services = GetPeiServices();
  IgnoreStatus((*services)->NotifyPpi(services, &NotifyDescriptor));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockdownCallback(PeiServicesPointer /*PeiServices*/,
                                   const EFI_PEI_NOTIFY_DESCRIPTOR* /*NotifyDescriptor*/, void* /*Ppi*/) {
  // The CRB-only TPM wins when both are enabled. Only an exact 1 selects it.
  const EFI_GUID* chosen;
  if (PcdReadBoolean(CrbOnlyTpmEnabled) == 1) {
    chosen = &CrbOnlyTpmGuid;
  } else if (PcdReadBoolean(DiscreteTpmEnabled) != 0) {
    chosen = &DiscreteTpmGuid;
  } else {
    return EFI_SUCCESS;  // no TPM enabled: nothing is locked or written
  }

  // Freeze the discrete TPM's interface selection whichever TPM was chosen.
  // A TIS TPM or an empty register block answers EFI_UNSUPPORTED; that does
  // not stop the lockdown.
  IgnoreStatus(LockInterfaceSelector());

  // A selected device is left to its own users.
  if (!GuidEquals(static_cast<const EFI_GUID*>(PcdReadPointer(TpmDeviceSelection)), &ZeroGuid)) {
    return EFI_SUCCESS;
  }

  // Make the chosen candidate act as the active device for the lockdown.
  // Every router lookup inside LockdownTpm, one per command, reaches it
  // through the pending selection (an ActiveDeviceHob would take precedence).
  // The lookup is the router's own, so the HOB written is the one its
  // lookups read.
  EFI_GUID* pending = FindPendingSelection();
  if (pending != nullptr && !GuidEquals(pending, chosen)) {
    CopyBytes(pending, chosen, sizeof(EFI_GUID));
  }

  // The lockdown's outcome has no reader here: a TPM that could not be
  // locked stays as it is, and the boot goes on.
  IgnoreStatus(LockdownTpm());

  // Back to the pending state with nothing chosen.
  if (pending != nullptr && !GuidEquals(pending, &ZeroGuid)) {
    CopyBytes(pending, &ZeroGuid, sizeof(EFI_GUID));
  }
  return EFI_SUCCESS;
}

EFI_STATUS LockdownTpm() {
  TpmDeviceEntry* active = FindActiveDevice();
  if (active == nullptr) {
    return EFI_UNSUPPORTED;
  }

  EFI_STATUS status = RequestUseOf(active)();
  if (EfiError(status)) {
    return status;
  }
  status = StartupClear();
  if (EfiError(status)) {
    return status;
  }

  // The platform hierarchy goes last: disabling it first would take away
  // the platform authorisation the other two commands are sent under.
  static constexpr uint32_t hierarchies[] = {TPM_RH_ENDORSEMENT, TPM_RH_OWNER, TPM_RH_PLATFORM};
  for (uint32_t hierarchy : hierarchies) {
    status = DisableHierarchy(hierarchy);
    if (EfiError(status)) {
      return status;
    }
  }

  // The CRB-only TPM is left running; the discrete TPM is shut down. A
  // failed Shutdown changes nothing about the hierarchies already disabled.
  if (PcdReadBoolean(CrbOnlyTpmEnabled) == 0) {
    IgnoreStatus(ShutdownClear());
  }
  return EFI_SUCCESS;
}
