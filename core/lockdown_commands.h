// The TPM 2.0 commands of the lockdown, built byte for byte, sent through
// the router and judged. None is retried.
#pragma once

#include "platform/efi.h"
#include "platform/tpm20.h"

inline constexpr uint32_t TPM_CC_HierarchyControl = 0x00000121;
inline constexpr uint32_t TPM_CC_Startup = 0x00000144;
inline constexpr uint32_t TPM_CC_Shutdown = 0x00000145;
inline constexpr uint16_t TPM_SU_CLEAR = 0x0000;
inline constexpr uint32_t TPM_RC_SUCCESS = 0x000;
inline constexpr uint32_t TPM_RC_INITIALIZE = 0x100;
inline constexpr uint32_t TPM_RH_OWNER = 0x40000001;
inline constexpr uint32_t TPM_RS_PW = 0x40000009;
inline constexpr uint32_t TPM_RH_ENDORSEMENT = 0x4000000B;
inline constexpr uint32_t TPM_RH_PLATFORM = 0x4000000C;

// The blocks' sizes: Startup and Shutdown are a header and TPM_SU (their
// responses a bare header); the HierarchyControl response may be at most
// HierarchyControlResponseSize bytes.
inline constexpr uint32_t SuCommandSize = 12;
inline constexpr uint32_t SuResponseSize = TPM_RESPONSE_HEADER_SIZE;
inline constexpr uint32_t HierarchyControlResponseSize = 147;

// TPM2_Startup(TPM_SU_CLEAR). EFI_SUCCESS for response code 0 or
// TPM_RC_INITIALIZE (already started), EFI_DEVICE_ERROR for any other code,
// or the router's failing status unchanged.
EFI_STATUS StartupClear();

// TPM2_Shutdown(TPM_SU_CLEAR). EFI_SUCCESS only for response code 0.
EFI_STATUS ShutdownClear();

// TPM2_HierarchyControl disabling Hierarchy (TPM_RH_ENDORSEMENT, TPM_RH_OWNER
// or TPM_RH_PLATFORM) under platform authorisation with an empty password.
// EFI_BUFFER_TOO_SMALL when the returned size or the response's size field
// exceeds 147, EFI_DEVICE_ERROR for a non-zero response code. The command and
// response buffers are cleared on every path.
EFI_STATUS DisableHierarchy(uint32_t Hierarchy);

// Writes the 9-byte password authorisation area (TPM_RS_PW, no nonce, no
// attributes, empty password) at Buffer and returns 9.
uint32_t AppendPasswordSession(uint8_t* Buffer);
