// Module entry and the lockdown of an enabled but unselected TPM.
#pragma once

#include "platform/pi.h"

inline constexpr EFI_GUID LockdownTriggerGuid = {
    0x18DF1DFE, 0x6321, 0x4722, {0xA3, 0xE1, 0xA9, 0x46, 0x71, 0x1D, 0x55, 0xCE}};

// One-element notification list: callback on LockdownTriggerGuid.
extern const EFI_PEI_NOTIFY_DESCRIPTOR NotifyDescriptor;

// The PEI module entry point. Registers both device instances with the
// router, discrete first, then arms the notification: EFI_SUCCESS, whatever
// each step gave. EFI_NOT_FOUND, with nothing registered and nothing armed,
// when the PCD service cannot be located.
extern "C" EFI_STATUS EFIAPI ModuleEntry(const void* FileHandle, PeiServicesPointer PeiServices);

// Notification callback: locks an enabled TPM down when no device is
// selected. Always EFI_SUCCESS.
EFI_STATUS EFIAPI LockdownCallback(PeiServicesPointer PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                   void* Ppi);

// RequestUse, Startup, the endorsement, owner and platform hierarchies
// disabled in that order, and Shutdown unless the CRB-only TPM is enabled.
// EFI_SUCCESS, EFI_UNSUPPORTED (no active device) or the first failing
// step's status.
EFI_STATUS LockdownTpm();
