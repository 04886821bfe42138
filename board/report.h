// The run's result line: what the module left in the HOB list and PCD
// tokens, and what the TPM says about its hierarchies when asked through
// the device entry that the router HOBs hold.
#pragma once

#include "board/scenario.h"
#include "pei/foundation.h"

namespace board {

inline constexpr uint32_t kResultLineSize = 512;

// Fields, space-separated, always in this order:
//   result scenario=NAME bootmode=HEX
//   router=active:DEV | router=pending:DEV;candidates:DEV,DEV | router=empty
//   device=DEV use=STATUS        the entry asked and its RequestUse status
//   startup=none|RC|-            none: the TPM answered at once; RC: it was
//                                not started, and the TPM user started it
//   rc=RC ph=B sh=B eh=B         TPM2_GetCapability of TPM_PT_STARTUP_CLEAR;
//                                rc=status:STATUS when the exchange failed
//   pcd3=HEX pcd25=HEX
//   ifid=HEX lock=B              TPM_INTERFACE_ID and its selector lock bit
//   crbidle=B|-                  a CRB TPM's idle bit at the end; - for FIFO
//   locstate=HEX|-               the LocalityStateHob's recorded state; - without one
//   perf=ID,ID,...|none
// DEV is discrete, crbonly, zero or other; a field the run could not reach
// reads "-".
void QueryAndDescribe(pei::Foundation* foundation, const Scenario& scenario, char* line, uint32_t size);

}  // namespace board
