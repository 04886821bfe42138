// CRB transport of the discrete instance: one command through the control
// area and the data buffer of locality 0, moved one byte per access. The
// locality is obtained beforehand (CrbRequestUse).
#pragma once

#include "platform/efi.h"

// Exchanges one command. Statuses:
//   EFI_SUCCESS           the whole response is in OutputBlock, *OutputSize
//                         holds its size.
//   EFI_BUFFER_TOO_SMALL  the response is larger than the capacity in
//                         *OutputSize (unchanged); also a capacity below the
//                         10-byte header, refused before any register access.
//   EFI_UNSUPPORTED       the response is tagged TPM_ST_RSP_COMMAND.
//   EFI_DEVICE_ERROR      the TPM did not become idle or ready, did not
//                         complete the command nor its cancel in time, or
//                         announced a response larger than the 3968-byte data
//                         buffer (header in OutputBlock, go-idle exit).
//   EFI_INVALID_PARAMETER the command does not fit the data buffer, refused
//                         before any register access.
EFI_STATUS CrbSubmitCommand(const uint8_t* InputBlock, uint32_t InputSize, uint8_t* OutputBlock,
                            uint32_t* OutputSize);

// Polls a 32-bit register in 30-microsecond steps until every bit of SetMask
// reads 1 and every bit of ClearMask reads 0. EFI_SUCCESS or EFI_TIMEOUT
// (immediately, without a read, for a time-out of 0).
EFI_STATUS CrbWaitRegister(uint32_t Register, uint32_t SetMask, uint32_t ClearMask, uint32_t TimeoutMicroseconds);
