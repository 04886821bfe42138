// CRB transport of the discrete instance: one command through the control
// area and the data buffer of locality 0, moved one byte per access. The
// locality is obtained beforehand (CrbRequestUse).
#pragma once

#include "platform/efi.h"
#include "platform/tpm_registers.h"

// Exchanges one command. InputSize bytes of InputBlock go into the data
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

// Polls a 32-bit register in 30-microsecond steps until every bit of SetMask
// reads 1 and every bit of ClearMask reads 0. EFI_SUCCESS or EFI_TIMEOUT
// once the elapsed count of steps reaches TimeoutMicroseconds; a time-out of
// 0 gives EFI_TIMEOUT without a read. No read follows the last delay.
EFI_STATUS CrbWaitRegister(TpmRegister32 Register, uint32_t SetMask, uint32_t ClearMask, uint32_t TimeoutMicroseconds);

// Waits of the exchange, in microseconds.
inline constexpr uint32_t CrbIdleTimeout = 200000;
inline constexpr uint32_t CrbReadyTimeout = 200000;
inline constexpr uint32_t CrbCommandTimeout = 90000000;
inline constexpr uint32_t CrbCancelTimeout = 2000000;
