// Names of EFI statuses and TPM response codes, as a person reads them in
// the result line; a code without a name here is written in hexadecimal.
#pragma once

#include "platform/efi.h"

namespace board {

// Null for a status or code with no name here.
const char* EfiStatusName(EFI_STATUS status);
const char* TpmResponseCodeName(uint32_t response_code);

}  // namespace board
