// CRB transport: locality 0 is requested through TPM_LOC_CTRL; the command
// is written into the data buffer, its address and size announced in the
// control area, and started; the response is read back from the same buffer.
// Idle bypass (token 25) decides whether the TPM is sent idle or kept ready
// between commands.
#include "dtpm/crb_transport.h"

#include "dtpm/transport_common.h"
#include "platform/byte_order.h"
#include "platform/pei_services.h"
#include "timer/timer.h"

namespace {

constexpr uint8_t IdleBypassSupported = 1;
constexpr uint8_t IdleBypassAbsent = 0;

// Go-idle exit: ask the TPM to go idle. With idle bypass this exit only
// follows a failure, and the TPM is given time to reach idle; the outcome of
// that wait does not change the status.
EFI_STATUS GoIdleExit(EFI_STATUS Status) {
  WriteRegister(TPM_CRB_CTRL_REQ, TPM_CRB_CTRL_REQ_GO_IDLE);
  if (PcdRead8(IdleBypassCache) == IdleBypassSupported) {
    IgnoreStatus(WaitRegister(TPM_CRB_CTRL_STS, TPM_CRB_CTRL_STS_IDLE, 0, CrbIdleTimeout));
  }
  return Status;
}

// Final exit, after a delivered response or EFI_BUFFER_TOO_SMALL: with idle
// bypass the TPM is asked to stay ready for the next command, otherwise it
// goes idle.
EFI_STATUS FinalExit(EFI_STATUS Status) {
  if (PcdRead8(IdleBypassCache) == IdleBypassSupported) {
    WriteRegister(TPM_CRB_CTRL_REQ, TPM_CRB_CTRL_REQ_CMD_READY);
    return Status;
  }
  return GoIdleExit(Status);
}

}  // namespace

EFI_STATUS CrbRequestUse() {
  // TPM_LOC_STATE shares offset 0x00 with TPM_ACCESS; its byte is the
  // presence test.
  if (ReadRegister(TPM_ACCESS) == NoDeviceByte) return EFI_NOT_FOUND;
  WriteRegister(TPM_LOC_CTRL, TPM_LOC_CTRL_REQUEST_ACCESS);
  return WaitRegister(TPM_LOC_STS, TPM_LOC_STS_GRANTED, 0, CrbLocalityTimeout);
}

EFI_STATUS CrbSubmitCommand(const uint8_t* InputBlock, uint32_t InputSize, uint8_t* OutputBlock, uint32_t* OutputSize) {
  // Refused before the TPM is touched: a buffer that cannot take the header,
  // and a command that the data buffer cannot hold.
  if (*OutputSize < TPM_RESPONSE_HEADER_SIZE) return EFI_BUFFER_TOO_SMALL;
  if (InputSize > TPM_CRB_DATA_BUFFER_SIZE) return EFI_INVALID_PARAMETER;

  if (PcdRead8(IdleBypassCache) == IdleBypassAbsent) {
    // Without idle bypass the ready request is only taken from idle.
    if ((ReadRegister(TPM_CRB_CTRL_STS) & TPM_CRB_CTRL_STS_IDLE) == 0 &&
        EfiError(WaitRegister(TPM_CRB_CTRL_STS, TPM_CRB_CTRL_STS_IDLE, 0, CrbIdleTimeout))) {
      return GoIdleExit(EFI_DEVICE_ERROR);
    }
  }

  WriteRegister(TPM_CRB_CTRL_REQ, TPM_CRB_CTRL_REQ_CMD_READY);
  if (EfiError(WaitRegister(TPM_CRB_CTRL_REQ, 0, TPM_CRB_CTRL_REQ_CMD_READY, CrbReadyTimeout)) ||
      EfiError(WaitRegister(TPM_CRB_CTRL_STS, 0, TPM_CRB_CTRL_STS_IDLE, CrbReadyTimeout))) {
    return GoIdleExit(EFI_DEVICE_ERROR);
  }

  for (uint32_t i = 0; i < InputSize; ++i) WriteRegister(TPM_CRB_DATA_BUFFER_8.At(i), InputBlock[i]);

  // Command and response both use the whole data buffer, whatever the
  // command's length.
  WriteRegister(TPM_CRB_CTRL_CMD_HADDR, 0);
  WriteRegister(TPM_CRB_CTRL_CMD_LADDR, TPM_CRB_DATA_BUFFER_ADDRESS);
  WriteRegister(TPM_CRB_CTRL_CMD_SIZE, TPM_CRB_DATA_BUFFER_SIZE);
  WriteRegister(TPM_CRB_CTRL_RSP_ADDR, TPM_CRB_DATA_BUFFER_ADDRESS);
  WriteRegister(TPM_CRB_CTRL_RSP_ADDR_HIGH, 0);
  WriteRegister(TPM_CRB_CTRL_RSP_SIZE, TPM_CRB_DATA_BUFFER_SIZE);

  WriteRegister(TPM_CRB_CTRL_START, TPM_CRB_CTRL_START_CMD);
  if (EfiError(WaitRegister(TPM_CRB_CTRL_START, 0, TPM_CRB_CTRL_START_CMD, CrbCommandTimeout))) {
    // Cancel, and withdraw the cancel whatever came of it. A cancel that
    // completes leaves a response for the cancelled command, read as any.
    WriteRegister(TPM_CRB_CTRL_CANCEL, TPM_CRB_CTRL_CANCEL_CMD);
    const EFI_STATUS cancelled = WaitRegister(TPM_CRB_CTRL_START, 0, TPM_CRB_CTRL_START_CMD, CrbCancelTimeout);
    WriteRegister(TPM_CRB_CTRL_CANCEL, 0);
    if (EfiError(cancelled)) return GoIdleExit(EFI_DEVICE_ERROR);
  }

  // The capacity is at least the header (checked above).
  for (uint32_t i = 0; i < TPM_RESPONSE_HEADER_SIZE; ++i) OutputBlock[i] = ReadRegister(TPM_CRB_DATA_BUFFER_8.At(i));

  if (ReadBigEndian16(OutputBlock + TpmHeaderTagOffset) == TPM_ST_RSP_COMMAND) {
    return GoIdleExit(EFI_UNSUPPORTED);
  }
  const uint32_t responseSize = ReadBigEndian32(OutputBlock + TpmHeaderSizeOffset);
  if (*OutputSize < responseSize) return FinalExit(EFI_BUFFER_TOO_SMALL);
  // A size beyond the data buffer cannot be a response of this TPM; reading
  // it would run past the register block.
  if (responseSize > TPM_CRB_DATA_BUFFER_SIZE) return GoIdleExit(EFI_DEVICE_ERROR);

  *OutputSize = responseSize;
  for (uint32_t i = TPM_RESPONSE_HEADER_SIZE; i < responseSize; ++i) {
    OutputBlock[i] = ReadRegister(TPM_CRB_DATA_BUFFER_8.At(i));
  }
  return FinalExit(EFI_SUCCESS);
}
