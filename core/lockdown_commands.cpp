// The lockdown's TPM 2.0 commands. Blocks are built field by field in
// big-endian order, sent through the router to whichever device is active,
// and judged by their response code. The device instances already check the
// response tag and size against the buffer they were given.
#include "core/lockdown_commands.h"

#include "platform/byte_order.h"
#include "platform/memory.h"
#include "router/router.h"

namespace {

inline constexpr uint32_t HierarchyControlBufferSize = 160;
inline constexpr uint32_t PasswordSessionSize = 9;

inline constexpr uint32_t ParametersOffset = TPM_RESPONSE_HEADER_SIZE;  // after a command's header

void WriteHeader(uint8_t* Block, uint16_t Tag, uint32_t Size, uint32_t CommandCode) {
  WriteBigEndian16(Block + TpmHeaderTagOffset, Tag);
  WriteBigEndian32(Block + TpmHeaderSizeOffset, Size);
  WriteBigEndian32(Block + TpmHeaderCodeOffset, CommandCode);
}

// Startup and Shutdown share one 12-byte shape: header, then TPM_SU_CLEAR.
// Returns the exchange's status, or the response code when it succeeded.
EFI_STATUS SendSuClear(uint32_t CommandCode, uint32_t* ResponseCode) {
  uint8_t command[SuCommandSize];
  uint8_t response[SuResponseSize];
  WriteHeader(command, TPM_ST_NO_SESSIONS, SuCommandSize, CommandCode);
  WriteBigEndian16(command + ParametersOffset, TPM_SU_CLEAR);

  uint32_t responseSize = sizeof(response);
  EFI_STATUS status = RouterSubmitCommand(SuCommandSize, command, &responseSize, response);
  if (EfiError(status)) {
    return status;
  }
  *ResponseCode = ReadBigEndian32(response + TpmHeaderCodeOffset);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS StartupClear() {
  uint32_t responseCode = 0;
  EFI_STATUS status = SendSuClear(TPM_CC_Startup, &responseCode);
  if (EfiError(status)) {
    return status;
  }
  // TPM_RC_INITIALIZE: an earlier phase already started the TPM.
  if (responseCode == TPM_RC_SUCCESS || responseCode == TPM_RC_INITIALIZE) {
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS ShutdownClear() {
  uint32_t responseCode = 0;
  EFI_STATUS status = SendSuClear(TPM_CC_Shutdown, &responseCode);
  if (EfiError(status)) {
    return status;
  }
  return responseCode == TPM_RC_SUCCESS ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS DisableHierarchy(uint32_t Hierarchy) {
  uint8_t command[HierarchyControlBufferSize];
  uint8_t response[HierarchyControlResponseSize];

  // authHandle, authorizationSize, password area, enable, state.
  uint32_t offset = ParametersOffset;
  WriteBigEndian32(command + offset, TPM_RH_PLATFORM);
  offset += 4;
  const uint32_t authorizationSizeOffset = offset;
  offset += 4;
  const uint32_t authorizationSize = AppendPasswordSession(command + offset);
  WriteBigEndian32(command + authorizationSizeOffset, authorizationSize);
  offset += authorizationSize;
  WriteBigEndian32(command + offset, Hierarchy);
  offset += 4;
  command[offset] = 0;  // state: NO
  const uint32_t commandSize = offset + 1;
  WriteHeader(command, TPM_ST_SESSIONS, commandSize, TPM_CC_HierarchyControl);

  uint32_t responseSize = sizeof(response);
  EFI_STATUS status = RouterSubmitCommand(commandSize, command, &responseSize, response);
  if (!EfiError(status)) {
    if (responseSize > HierarchyControlResponseSize ||
        ReadBigEndian32(response + TpmHeaderSizeOffset) > HierarchyControlResponseSize) {
      status = EFI_BUFFER_TOO_SMALL;
    } else if (ReadBigEndian32(response + TpmHeaderCodeOffset) != TPM_RC_SUCCESS) {
      status = EFI_DEVICE_ERROR;
    }
  }

  // The command carried an authorisation; neither buffer outlives the call
  // with it.
  ZeroBytes(command, sizeof(command));
  ZeroBytes(response, sizeof(response));
  return status;
}

uint32_t AppendPasswordSession(uint8_t* Buffer) {
  WriteBigEndian32(Buffer, TPM_RS_PW);  // sessionHandle
  WriteBigEndian16(Buffer + 4, 0);      // nonce: empty
  Buffer[6] = 0;                        // sessionAttributes
  WriteBigEndian16(Buffer + 7, 0);      // hmac: empty password
  return PasswordSessionSize;
}
