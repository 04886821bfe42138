// PEI services and the token-number PCD service, looked up anew on every
// call: the module keeps no pointer of its own between calls.
#include "platform/pei_services.h"

#include "platform/port.h"

PeiServicesPointer GetPeiServices() {
  // IA-32 PEI keeps the services pointer in the 32-bit word just below the
  // interrupt descriptor table.
  const auto* idtBase = static_cast<const uint8_t*>(port::InterruptDescriptorTableBase());
  return *reinterpret_cast<const PeiServicesPointer*>(idtBase - sizeof(PeiServicesPointer));
}

const PCD_SERVICE* GetPcdService() {
  PeiServicesPointer services = GetPeiServices();
  void* interface = nullptr;
  if (EfiError((*services)->LocatePpi(services, &PcdServiceGuid, 0, nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<const PCD_SERVICE*>(interface);
}

uint8_t PcdRead8(uint32_t TokenNumber) {
  const PCD_SERVICE* pcd = GetPcdService();
  return pcd != nullptr ? pcd->PcdRead8(TokenNumber) : 0;
}

BOOLEAN PcdReadBoolean(uint32_t TokenNumber) {
  const PCD_SERVICE* pcd = GetPcdService();
  return pcd != nullptr ? pcd->PcdReadBoolean(TokenNumber) : 0;
}

void* PcdReadPointer(uint32_t TokenNumber) {
  const PCD_SERVICE* pcd = GetPcdService();
  return pcd != nullptr ? pcd->PcdReadPointer(TokenNumber) : nullptr;
}

EFI_STATUS PcdWrite8(uint32_t TokenNumber, uint8_t Value) {
  const PCD_SERVICE* pcd = GetPcdService();
  return pcd != nullptr ? pcd->PcdWrite8(TokenNumber, Value) : EFI_NOT_FOUND;
}

EFI_BOOT_MODE QueryBootMode() {
  PeiServicesPointer services = GetPeiServices();
  EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION;
  // Not examined: the foundation always knows the boot mode.
  IgnoreStatus((*services)->GetBootMode(services, &mode));
  return mode;
}
