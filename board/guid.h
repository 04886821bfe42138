// GUID comparison for the board's images, which link none of the module's
// helpers: each image carries what it uses.
#pragma once

#include "platform/efi.h"

namespace board {

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  for (uint32_t i = 0; i < sizeof(EFI_GUID); ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace board
