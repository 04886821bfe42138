// FIFO transport of the discrete instance, for TIS and PTP FIFO TPMs alike:
// the command goes byte by byte into the data FIFO of locality 0, paced by
// the TPM's burst count, and the response comes back the same way. Inside
// the discrete instance: not included by other module folders.
#pragma once

#include "dtpm/transport_common.h"
#include "platform/efi.h"
#include "platform/tpm_registers.h"

// Requests locality 0: EFI_SUCCESS, EFI_NOT_FOUND (TPM_ACCESS reads 0xFF,
// nothing written) or EFI_TIMEOUT (not granted within 750000 microseconds;
// the request is not withdrawn).
EFI_STATUS FifoRequestUse();

// Exchanges one command. *OutputSize holds the capacity of OutputBlock on
// entry and the response size on success. Statuses:
//   EFI_SUCCESS           the whole response is in OutputBlock, *OutputSize
//                         holds its size.
//   EFI_BUFFER_TOO_SMALL  the response is larger than the capacity in
//                         *OutputSize (unchanged; header in OutputBlock); the
//                         TPM did not take the whole command (status valid /
//                         expect); or a capacity below the 10-byte header,
//                         refused before any register access.
//   EFI_UNSUPPORTED       the response is tagged TPM_ST_RSP_COMMAND.
//   EFI_DEVICE_ERROR      the TPM was not ready, the burst count stayed 0, or
//                         neither the response nor the cancelled command's
//                         response came in time.
// Every exit after the TPM became ready writes command ready again.
EFI_STATUS FifoSubmitCommand(const uint8_t* InputBlock, uint32_t InputSize, uint8_t* OutputBlock, uint32_t* OutputSize);

// Reads the 16-bit burst count (low byte, then high byte) until it is
// non-zero, for up to 750000 microseconds. EFI_SUCCESS, EFI_TIMEOUT (0
// stored) or EFI_INVALID_PARAMETER for a null BurstCount (nothing read).
EFI_STATUS FifoReadBurstCount(uint16_t* BurstCount);

// Waits, in microseconds.
inline constexpr uint32_t FifoLocalityTimeout = 750000;
inline constexpr uint32_t FifoReadyTimeout = 2000000;
inline constexpr uint32_t FifoBurstCountTimeout = 750000;
inline constexpr uint32_t FifoCommandTakenTimeout = 750000;
inline constexpr uint32_t FifoResponseTimeout = 90000000;
inline constexpr uint32_t FifoCancelTimeout = 2000000;
