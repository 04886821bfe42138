// What the SEC core hands the PEI core, in the PI layout: where the boot
// firmware volume lies, and the temporary memory and stack PEI runs in.
#pragma once

#include "platform/pi.h"

namespace board {

struct EFI_SEC_PEI_HAND_OFF {
  uint16_t DataSize;
  void* BootFirmwareVolumeBase;
  uint32_t BootFirmwareVolumeSize;
  void* TemporaryRamBase;
  uint32_t TemporaryRamSize;
  void* PeiTemporaryRamBase;
  uint32_t PeiTemporaryRamSize;
  void* StackBase;
  uint32_t StackSize;
};

using PeiCoreEntryPoint = void(EFIAPI*)(const EFI_SEC_PEI_HAND_OFF* SecCoreData, const EFI_PEI_PPI_DESCRIPTOR* PpiList);

}  // namespace board
