// The module's road to the PEI foundation and the PCD service.
//
// Nothing is cached (the module has no writable data): every call looks up
// the PEI services pointer anew, and every PCD access the PCD service.
#pragma once

#include "platform/pi.h"

// The PEI services pointer, read from the 32-bit word just below the base of
// the interrupt descriptor table.
PeiServicesPointer GetPeiServices();

// The PCD service interface, located anew (LocatePpi, instance 0); null
// when it cannot be located. The platform installs the PCD service before
// this module runs, and the module's dependency expression asks for it; a
// platform that dispatches the module without it gets no crash.
const PCD_SERVICE* GetPcdService();

// Token-number PCD accesses through GetPcdService. Without a PCD service
// nothing is called: the reads give 0 (a null pointer) and the write
// EFI_NOT_FOUND. PcdWrite8's status is returned for completeness; no caller
// in the module examines it.
uint8_t PcdRead8(uint32_t TokenNumber);
BOOLEAN PcdReadBoolean(uint32_t TokenNumber);
void* PcdReadPointer(uint32_t TokenNumber);
EFI_STATUS PcdWrite8(uint32_t TokenNumber, uint8_t Value);

// The current boot mode (BOOT_ON_S3_RESUME is 0x11). The status of
// GetBootMode is not examined.
EFI_BOOT_MODE QueryBootMode();
