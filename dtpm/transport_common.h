// Private to the discrete instance: what its two transports and its locality
// requests share. Not included outside dtpm/.
#pragma once

#include <stdint.h>

// Every wait of the discrete instance polls in steps of this many
// microseconds (DelayMicroseconds) and counts the steps, not real time.
inline constexpr uint32_t PollStepMicroseconds = 30;

// The part of a TPM 2.0 response both transports read before judging it:
// tag (2 bytes), size of the whole response (4), response code (4), all
// big-endian.
inline constexpr uint32_t TPM_RESPONSE_HEADER_SIZE = 10;
inline constexpr uint32_t TpmResponseTagOffset = 0;
inline constexpr uint32_t TpmResponseSizeOffset = 2;
inline constexpr uint16_t TPM_ST_RSP_COMMAND = 0x00C4;
