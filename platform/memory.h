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
