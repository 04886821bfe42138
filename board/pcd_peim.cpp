// The board's PCD PEIM: publishes the token-number PCD service over the
// PCD database the PEI core filled from the scenario. It lies after the
// module in the volume, so the module's dependency on the service is what
// orders the two.
#include "pei_foundation/foundation.h"

extern "C" EFI_STATUS EFIAPI PcdPeimEntry(const void* /*FileHandle*/, PeiServicesPointer PeiServices) {
  pei::Foundation::FromServices(PeiServices)->InstallPcdService();
  return EFI_SUCCESS;
}
