// FIFO transport of the discrete instance, for TIS and PTP FIFO TPMs alike:
// the command goes byte by byte into the data FIFO of locality 0, paced by
// the TPM's burst count, and the response comes back the same way.
#pragma once

#include "platform/efi.h"

// Requests locality 0: EFI_SUCCESS, EFI_NOT_FOUND (TPM_ACCESS reads 0xFF,
// nothing written) or EFI_TIMEOUT (not granted within 750000 microseconds).
EFI_STATUS FifoRequestUse();

// Exchanges one command. Statuses:
//   EFI_SUCCESS           the whole response is in OutputBlock, *OutputSize
//                         holds its size.
//   EFI_BUFFER_TOO_SMALL  the response is larger than the capacity in
//                         *OutputSize (unchanged); the TPM did not take the
//                         whole command (status valid / expect); or a capacity
//                         below the 10-byte header, refused before any
//                         register access.
//   EFI_UNSUPPORTED       the response is tagged TPM_ST_RSP_COMMAND.
//   EFI_DEVICE_ERROR      the TPM was not ready, the burst count stayed 0, or
//                         neither the response nor the cancelled command's
//                         response came in time.
EFI_STATUS FifoSubmitCommand(const uint8_t* InputBlock, uint32_t InputSize, uint8_t* OutputBlock,
                             uint32_t* OutputSize);

// Polls an 8-bit register (physical address) in 30-microsecond steps.
// EFI_SUCCESS or EFI_TIMEOUT (immediately, without a read, for 0).
EFI_STATUS FifoWaitStatus(uint32_t Register, uint8_t SetMask, uint8_t ClearMask, uint32_t TimeoutMicroseconds);

// Reads the 16-bit burst count until it is non-zero, for up to 750000
// microseconds. EFI_SUCCESS, EFI_TIMEOUT (0 stored) or EFI_INVALID_PARAMETER
// for a null BurstCount.
EFI_STATUS FifoReadBurstCount(uint16_t* BurstCount);
