// The run's result line: what the module left in the HOB list and PCD
// tokens, what the TPM says about its hierarchies when asked through the
// device entry that the router HOBs hold, and the verdict.
#pragma once

#include "board/dispatcher.h"
#include "board/scenario.h"
#include "board/verdict.h"
#include "pei/foundation.h"

namespace board {

inline constexpr uint32_t kResultLineSize = 640;

// Fields, space-separated, always in this order:
//   result scenario=NAME bootmode=normal|s3|HEX
//   dispatched=NAME,NAME,...     the PEIMs called, in order (user-interface names)
//   router=active:DEV | router=pending:DEV;candidates:DEV,DEV | router=empty
//   device=DEV use=STATUS        the entry asked and its RequestUse status
//   startup=none|RC|-            none: the TPM answered at once; RC: it was
//                                not started, and the TPM user started it
//   rc=RC ph=B sh=B eh=B         TPM2_GetCapability of TPM_PT_STARTUP_CLEAR;
//                                rc=status:STATUS when the exchange failed
//   pcd3=HEX pcd25=HEX pcd35=B pcd48=B pcd208=DEV|GUID   the tokens after the boot
//   ifid=HEX lock=B              TPM_INTERFACE_ID and its selector lock bit
//   crbidle=B|-                  a CRB TPM's idle bit at the end; - for FIFO
//   locstate=HEX|-               the LocalityStateHob's recorded state; - without one
//   perf=HEX,HEX,...|none        the performance records' measurement ids
//   presence=HEX                 the CRB-only TPM's presence register (0:22.0, 0x40)
//   verdict=locked|open:REASON   REASON: no-tpm-enabled, device-selected,
//                                interface-type-not-cached, crb-only-absent,
//                                no-device, step-failed, not-triggered,
//                                hierarchies-enabled, hierarchies-unread
//   failed=STEP:STATUS[:RC]      only with step-failed
//   expect=locked|open           what the scenario expected
// DEV is discrete, crb-only, none (the zero GUID) or other; STATUS an EFI
// status name, RC a TPM response code name (hexadecimal without one); HEX
// is 0x-prefixed. A field the run could not reach reads "-".
Verdict QueryAndDescribe(pei::Foundation* foundation, const Scenario& scenario, const Dispatcher& dispatcher,
                         char* line, uint32_t size);

}  // namespace board
