// The board as a later TPM user: given the device record it picked from the
// router HOBs, it asks the TPM about its hierarchies through the record's
// own operations, never through the module's code directly.
#pragma once

#include "router/router.h"

namespace board {

struct LaterUserReading {
  EFI_STATUS use;          // the record's RequestUse
  bool needed_startup;     // the TPM answered TPM_RC_INITIALIZE: nobody had started it
  bool startup_answered;   // ... and the board's TPM2_Startup got a response
  uint32_t startup_code;   // its response code
  bool answered;           // TPM2_GetCapability got a response header
  EFI_STATUS status;       // the exchange's status when it did not
  uint32_t response_code;  // its response code when it did
  // TPM_PT_STARTUP_CLEAR read back: 1 enabled, 0 disabled, -1 not read.
  int8_t ph, sh, eh;
};

// RequestUse, then TPM2_GetCapability(TPM_CAP_TPM_PROPERTIES,
// TPM_PT_STARTUP_CLEAR, 1), starting the TPM first if it answers
// TPM_RC_INITIALIZE.
LaterUserReading ReadHierarchies(const TpmDeviceEntry* device);

}  // namespace board
