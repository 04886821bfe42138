// Inside the CRB-only TPM device, for its tests: not included by other
// module folders.
#pragma once

#include <stdint.h>

// Copies Count bytes of the response from the data buffer into OutputBlock in
// 32-bit reads; a partial last word is read whole and only its first bytes
// are stored. Returns OutputBlock.
uint8_t* CrbOnlyCopyResponse(uint32_t Count, uint8_t* OutputBlock);
