// The board's one walk of the HOB list, by the rule the module walks it:
// from the PHIT HOB to the end-of-list HOB, never past the end the PHIT
// records, ending early at a HOB too short to step over or one running past
// that end.
#pragma once

#include <stdint.h>

#include "platform/pi.h"

namespace board {

// Calls `visit(hob, name)` for each GUID-extension HOB of the list that
// holds at least its name.
template <typename Visit>
void ForEachGuidHob(const EFI_HOB_GENERIC_HEADER* list, Visit visit) {
  const uintptr_t end =
      static_cast<uintptr_t>(reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list)->EfiEndOfHobList);
  const EFI_HOB_GENERIC_HEADER* hob = list;
  for (uintptr_t at = reinterpret_cast<uintptr_t>(hob); at < end && hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
       at = reinterpret_cast<uintptr_t>(hob)) {
    if (hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || hob->HobLength > end - at) return;
    if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && hob->HobLength >= GUID_HOB_DATA_OFFSET) {
      visit(hob, reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob)->Name);
    }
    hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const uint8_t*>(hob) + hob->HobLength);
  }
}

}  // namespace board
