// CRB-only TPM device: a TPM 2.0 reached through the PTP CRB interface of
// locality 0 alone, moved in 32-bit words, with every command bracketed by
// performance marks.
#pragma once

#include "router/router.h"

inline constexpr EFI_GUID CrbOnlyTpmGuid = {
    0x93D66F66, 0x55DA, 0x4F03, {0x9B, 0x5F, 0x32, 0xCF, 0x9E, 0x54, 0x3B, 0x3A}};

// Found, never created: its first data word is RecordedLocalityState.
inline constexpr EFI_GUID LocalityStateHobGuid = {
    0x1E94F097, 0x5ACD, 0x4089, {0xB2, 0xE3, 0xB9, 0xA5, 0xC8, 0x79, 0xA7, 0x0C}};

// PCI Express configuration dword of 00:16.0 offset 0x40 through the ECAM
// window at 0xF0000000. Low nibble all ones: the TPM is absent.
inline constexpr uint32_t CrbOnlyPresenceRegister = 0xF00B0040;

// Performance-mark measurement ids.
inline constexpr uint16_t CrbOnlyMarkStart = 0x3400;
inline constexpr uint16_t CrbOnlyMarkSuccess = 0x3401;
inline constexpr uint16_t CrbOnlyMarkBadArguments = 0x3403;
inline constexpr uint16_t CrbOnlyMarkSendFailed = 0x3404;
inline constexpr uint16_t CrbOnlyMarkReceiveFailed = 0x3405;

extern const TpmDeviceEntry CrbOnlyTpmEntry;

// SubmitCommand of CrbOnlyTpmEntry. EFI_SUCCESS, EFI_INVALID_PARAMETER (null
// blocks or OutputSize, InputSize 0 or above 3968), EFI_DEVICE_ERROR (also
// when the header copied with the whole response differs from the header
// first read and judged) or EFI_BUFFER_TOO_SMALL (the response fits neither
// the caller's capacity nor the data buffer).
EFI_STATUS EFIAPI CrbOnlySubmitCommand(uint32_t InputSize, const uint8_t* InputBlock, uint32_t* OutputSize,
                                       uint8_t* OutputBlock);

// RequestUse of CrbOnlyTpmEntry: the presence test only. EFI_SUCCESS or
// EFI_DEVICE_ERROR. Writes nothing.
EFI_STATUS EFIAPI CrbOnlyRequestUse();
