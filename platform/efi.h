// Basic UEFI/PI types for a 32-bit x86 PEI module.
//
// The module is IA-32 code everywhere, host tests included: UINTN and every
// pointer are 32 bits wide, which is what makes the HOB layouts and the
// 24-byte device record come out at their fixed sizes.
#pragma once

#include <stddef.h>
#include <stdint.h>

static_assert(sizeof(void*) == 4, "the module is IA-32 code: build with -m32");

// PI calling convention for IA-32: cdecl.
#define EFIAPI __attribute__((cdecl))

using BOOLEAN = uint8_t;      // 1 true, 0 false
using EFI_STATUS = uint32_t;  // UINTN on IA-32
using EFI_BOOT_MODE = uint32_t;

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = 0x80000003;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = 0x80000005;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = 0x80000007;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x80000009;
inline constexpr EFI_STATUS EFI_NOT_FOUND = 0x8000000E;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = 0x8000000F;
inline constexpr EFI_STATUS EFI_TIMEOUT = 0x80000012;

// A status counts as failed exactly when its top bit is set. Every test of a
// status in the module goes through this one helper.
constexpr bool EfiError(EFI_STATUS status) { return (status & 0x80000000u) != 0; }

// Marks a status that the design drops on purpose, so that the reader never
// has to wonder whether it was forgotten.
constexpr void IgnoreStatus(EFI_STATUS) {}

inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
inline constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;

struct EFI_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(alignof(EFI_GUID) == 4, "GUIDs are compared as four 32-bit words");

inline constexpr EFI_GUID ZeroGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
