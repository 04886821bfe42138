// Memory primitives used by every part of the module.
#pragma once

#include "platform/efi.h"

// Copies Count bytes, correct for overlapping areas: forward in 32-bit words
// then bytes, or backward byte by byte when Dest lies inside the source.
void* CopyBytes(void* Dest, const void* Src, uint32_t Count);

// Clears Count bytes: 32-bit words, then the remaining bytes.
void* ZeroBytes(void* Buffer, uint32_t Count);

// Compares two GUIDs as four 32-bit words: 1 when equal, else 0.
BOOLEAN GuidEquals(const EFI_GUID* A, const EFI_GUID* B);

// Copies a GUID as four 32-bit words and returns Dest.
EFI_GUID* GuidCopy(EFI_GUID* Dest, const EFI_GUID* Src);

// A field of type T at any byte address. Every HOB after one whose length
// another module left at a value that is not a multiple of 8 is misaligned,
// so HOB fields are loaded and stored through these, never through a typed
// pointer. On IA-32 each is one plain load or store.
template <typename T>
inline T LoadUnaligned(const void* At) {
  T value;
  __builtin_memcpy(&value, At, sizeof(T));
  return value;
}

template <typename T>
inline void StoreUnaligned(void* At, T Value) {
  __builtin_memcpy(At, &Value, sizeof(T));
}
