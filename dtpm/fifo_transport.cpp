// FIFO transport: command ready, the command byte by byte into the data
// FIFO in runs of the burst count, go, and the response back the same way.
// Every exit once the TPM has become ready writes command ready again, so
// the TPM drops whatever is left of the exchange.
#include "dtpm/fifo_transport.h"

#include "dtpm/transport_common.h"
#include "platform/byte_order.h"
#include "timer/timer.h"

namespace {

EFI_STATUS ReadyExit(EFI_STATUS Status) {
  WriteRegister(TPM_STS, TPM_STS_COMMAND_READY);
  return Status;
}

// Status valid and data available: the response can be read.
constexpr uint8_t TPM_STS_RESPONSE_READY = TPM_STS_VALID | TPM_STS_DATA_AVAILABLE;

}  // namespace

EFI_STATUS FifoReadBurstCount(uint16_t* BurstCount) {
  if (BurstCount == nullptr) return EFI_INVALID_PARAMETER;
  uint32_t elapsed = 0;
  for (;;) {
    const uint8_t low = ReadRegister(TPM_BURST_COUNT_LOW);
    const uint8_t high = ReadRegister(TPM_BURST_COUNT_HIGH);
    *BurstCount = static_cast<uint16_t>(high * 256u + low);
    if (*BurstCount != 0) return EFI_SUCCESS;
    DelayMicroseconds(PollStepMicroseconds);
    elapsed += PollStepMicroseconds;
    if (elapsed >= FifoBurstCountTimeout) return EFI_TIMEOUT;
  }
}

EFI_STATUS FifoRequestUse() {
  if (ReadRegister(TPM_ACCESS) == NoDeviceByte) return EFI_NOT_FOUND;
  WriteRegister(TPM_ACCESS, TPM_ACCESS_REQUEST_USE);
  return WaitRegister(TPM_ACCESS, TPM_ACCESS_VALID | TPM_ACCESS_ACTIVE_LOCALITY, 0, FifoLocalityTimeout);
}

EFI_STATUS FifoSubmitCommand(const uint8_t* InputBlock, uint32_t InputSize, uint8_t* OutputBlock,
                             uint32_t* OutputSize) {
  // A buffer that cannot take the header is refused before the TPM is
  // touched: the header is read before the capacity can be compared.
  if (*OutputSize < TPM_RESPONSE_HEADER_SIZE) return EFI_BUFFER_TOO_SMALL;

  WriteRegister(TPM_STS, TPM_STS_COMMAND_READY);
  if (EfiError(WaitRegister(TPM_STS, TPM_STS_COMMAND_READY, 0, FifoReadyTimeout))) return EFI_DEVICE_ERROR;

  uint16_t burst = 0;
  uint32_t sent = 0;
  while (sent < InputSize) {
    if (EfiError(FifoReadBurstCount(&burst))) return ReadyExit(EFI_DEVICE_ERROR);
    for (; burst != 0 && sent < InputSize; --burst) WriteRegister(TPM_DATA_FIFO, InputBlock[sent++]);
  }

  // The TPM has taken the whole command only when it expects no more bytes.
  if (EfiError(WaitRegister(TPM_STS, TPM_STS_VALID, TPM_STS_EXPECT, FifoCommandTakenTimeout))) {
    return ReadyExit(EFI_BUFFER_TOO_SMALL);
  }

  WriteRegister(TPM_STS, TPM_STS_GO);
  if (EfiError(WaitRegister(TPM_STS, TPM_STS_RESPONSE_READY, 0, FifoResponseTimeout))) {
    // A cancel that completes leaves a response for the cancelled command,
    // read as any.
    WriteRegister(TPM_STS_32, TPM_STS_CANCEL);
    if (EfiError(WaitRegister(TPM_STS, TPM_STS_RESPONSE_READY, 0, FifoCancelTimeout))) {
      return ReadyExit(EFI_DEVICE_ERROR);
    }
  }

  // The header; what is left of the last burst count carries over to the
  // body. The capacity is at least the header (checked above).
  burst = 0;
  uint32_t received = 0;
  while (received < TPM_RESPONSE_HEADER_SIZE) {
    if (EfiError(FifoReadBurstCount(&burst))) return ReadyExit(EFI_DEVICE_ERROR);
    for (; burst != 0 && received < TPM_RESPONSE_HEADER_SIZE; --burst) {
      OutputBlock[received++] = ReadRegister(TPM_DATA_FIFO);
    }
  }

  if (ReadBigEndian16(OutputBlock + TpmHeaderTagOffset) == TPM_ST_RSP_COMMAND) {
    return ReadyExit(EFI_UNSUPPORTED);
  }
  const uint32_t responseSize = ReadBigEndian32(OutputBlock + TpmHeaderSizeOffset);
  if (*OutputSize < responseSize) return ReadyExit(EFI_BUFFER_TOO_SMALL);
  *OutputSize = responseSize;

  // The body, within the capacity just checked.
  while (received < responseSize) {
    if (burst == 0) {
      if (EfiError(FifoReadBurstCount(&burst))) return ReadyExit(EFI_DEVICE_ERROR);
    }
    for (; burst != 0 && received < responseSize; --burst) OutputBlock[received++] = ReadRegister(TPM_DATA_FIFO);
  }
  return ReadyExit(EFI_SUCCESS);
}
