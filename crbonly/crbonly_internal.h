// Inside the CRB-only TPM device, for its tests: not included by other
// module folders.
#pragma once

#include <stdint.h>

// Every wait polls in steps of this many microseconds and counts the steps,
// not real time.
inline constexpr uint32_t CrbOnlyPollStepMicroseconds = 140;

// Time-outs of the waits, in microseconds: a wait goes on while its elapsed
// count of steps is below its time-out (so the register-valid wait while it
// is at most 30000).
inline constexpr uint32_t CrbOnlyRegisterValidTimeout = 30000 + 1;
inline constexpr uint32_t CrbOnlyLocalityTimeout = 750000;
inline constexpr uint32_t CrbOnlyCommandReadyTimeout = 200000;
inline constexpr uint32_t CrbOnlyCompletionTimeout = 3500000;

// Copies Count bytes of the response from the data buffer into OutputBlock in
// 32-bit reads; a partial last word is read whole and only its first bytes
// are stored. Returns OutputBlock.
uint8_t* CrbOnlyCopyResponse(uint32_t Count, uint8_t* OutputBlock);
