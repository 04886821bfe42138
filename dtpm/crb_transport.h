// CRB transport of the discrete instance: the locality request, and one
// command through the control area and the data buffer of locality 0, moved
// one byte per access. Inside the discrete instance: not included by other
// module folders.
#pragma once

#include "dtpm/transport_common.h"
#include "platform/efi.h"
#include "platform/tpm_registers.h"

// Requests locality 0: EFI_SUCCESS, EFI_NOT_FOUND (no TPM answers, nothing
// written) or EFI_TIMEOUT (not granted within 750000 microseconds).
EFI_STATUS CrbRequestUse();

// Exchanges one command. The locality is obtained beforehand
// (CrbRequestUse). InputSize bytes of InputBlock go into the data
// buffer; *OutputSize holds the capacity of OutputBlock on entry and the
// response size on success. Statuses:
//   EFI_SUCCESS           the whole response is in OutputBlock, *OutputSize
//                         holds its size.
//   EFI_BUFFER_TOO_SMALL  the response is larger than the capacity in
//                         *OutputSize (unchanged; header in OutputBlock); also
//                         a capacity below the 10-byte header, refused before
//                         any register access.
//   EFI_UNSUPPORTED       the response is tagged TPM_ST_RSP_COMMAND (header in
//                         OutputBlock, *OutputSize unchanged).
//   EFI_DEVICE_ERROR      the TPM did not become idle or ready, did not
//                         complete the command nor its cancel in time, or
//                         announced a response larger than the 3968-byte data
//                         buffer (header in OutputBlock, *OutputSize
//                         unchanged, go-idle exit).
//   EFI_INVALID_PARAMETER the command does not fit the 3968-byte data buffer,
//                         refused before any register access.
// The TPM is left asked to go idle, or, with idle bypass after a success or
// EFI_BUFFER_TOO_SMALL, asked to be ready again; a cancel written during the
// call is always withdrawn.
EFI_STATUS CrbSubmitCommand(const uint8_t* InputBlock, uint32_t InputSize, uint8_t* OutputBlock, uint32_t* OutputSize);

// Waits, in microseconds.
inline constexpr uint32_t CrbLocalityTimeout = 750000;
inline constexpr uint32_t CrbIdleTimeout = 200000;
inline constexpr uint32_t CrbReadyTimeout = 200000;
inline constexpr uint32_t CrbCommandTimeout = 90000000;
inline constexpr uint32_t CrbCancelTimeout = 2000000;
