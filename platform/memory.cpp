// Memory primitives. The module runs without a C runtime, so these are the
// only copy, clear and compare routines it has.
#include "platform/memory.h"

// Words are moved with LoadUnaligned and StoreUnaligned: the areas lie at any
// byte address (IA-32 handles unaligned word accesses in hardware) and may
// overlay objects of any type.

// Buffers that held authorisation data are cleared just before they go out
// of scope. An optimiser that sees through the clearing (inlining it, or
// learning that it only writes through its argument) drops those stores as
// dead, as a whole-module build at -O2 does. The clearing stays opaque to its
// callers, so that every call is kept.
#if defined(__has_attribute) && __has_attribute(noipa)
#define OPAQUE_TO_CALLERS __attribute__((noipa))
#else
#define OPAQUE_TO_CALLERS __attribute__((noinline))
#endif

void* CopyBytes(void* Dest, const void* Src, uint32_t Count) {
  uint8_t* dest = static_cast<uint8_t*>(Dest);
  const uint8_t* src = static_cast<const uint8_t*>(Src);
  const uintptr_t destAddress = reinterpret_cast<uintptr_t>(dest);
  const uintptr_t srcAddress = reinterpret_cast<uintptr_t>(src);

  if (srcAddress >= destAddress || srcAddress + Count - 1 < destAddress) {
    // Forward: every word is read before the bytes it lands on would be
    // needed again, also when the destination overlaps below the source.
    uint32_t words = Count / 4;
    while (words-- != 0) {
      StoreUnaligned<uint32_t>(dest, LoadUnaligned<uint32_t>(src));
      dest += 4;
      src += 4;
    }
    uint32_t bytes = Count % 4;
    while (bytes-- != 0) {
      *dest++ = *src++;
    }
  } else {
    // The destination starts inside the source: backward, byte by byte, so
    // that no source byte is overwritten before it has been copied.
    while (Count != 0) {
      --Count;
      dest[Count] = src[Count];
    }
  }
  return Dest;
}

OPAQUE_TO_CALLERS void* ZeroBytes(void* Buffer, uint32_t Count) {
  uint8_t* at = static_cast<uint8_t*>(Buffer);
  uint32_t words = Count / 4;
  while (words-- != 0) {
    StoreUnaligned<uint32_t>(at, 0);
    at += 4;
  }
  uint32_t bytes = Count % 4;
  while (bytes-- != 0) {
    *at++ = 0;
  }
  return Buffer;
}

// GUIDs reach here from HOB data and PCD tokens that other modules laid
// out, so they are read as unaligned words.
BOOLEAN GuidEquals(const EFI_GUID* A, const EFI_GUID* B) {
  const auto* a = reinterpret_cast<const uint8_t*>(A);
  const auto* b = reinterpret_cast<const uint8_t*>(B);
  for (uint32_t i = 0; i < 16; i += 4) {
    if (LoadUnaligned<uint32_t>(a + i) != LoadUnaligned<uint32_t>(b + i)) {
      return 0;
    }
  }
  return 1;
}

EFI_GUID* GuidCopy(EFI_GUID* Dest, const EFI_GUID* Src) {
  auto* dest = reinterpret_cast<uint8_t*>(Dest);
  const auto* src = reinterpret_cast<const uint8_t*>(Src);
  for (uint32_t i = 0; i < 16; i += 4) {
    StoreUnaligned<uint32_t>(dest + i, LoadUnaligned<uint32_t>(src + i));
  }
  return Dest;
}
