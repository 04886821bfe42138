// The header of TPM 2.0 command and response blocks: tag (2 bytes), size of
// the whole block (4), command or response code (4), all big-endian
// (platform/byte_order.h reads and writes them).
#pragma once

#include <stdint.h>

inline constexpr uint32_t TPM_RESPONSE_HEADER_SIZE = 10;  // a command's header is as long
inline constexpr uint32_t TpmHeaderTagOffset = 0;
inline constexpr uint32_t TpmHeaderSizeOffset = 2;
inline constexpr uint32_t TpmHeaderCodeOffset = 6;  // commandCode or responseCode

inline constexpr uint16_t TPM_ST_NO_SESSIONS = 0x8001;
inline constexpr uint16_t TPM_ST_SESSIONS = 0x8002;
// The tag of a TPM 1.2-style error response: the TPM did not take the block
// as a TPM 2.0 command.
inline constexpr uint16_t TPM_ST_RSP_COMMAND = 0x00C4;
