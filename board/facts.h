// What the board saw, written as facts on the debug console for the tool to
// read (tools/qemu_run.cpp): the tokens before and after the boot, the
// PEIMs dispatched and the module's entry status, the trigger's
// installation, every device call of the lockdown with its bytes, a later
// TPM user's query of the hierarchies, the registers it can read back and
// the HOB list itself. The board judges nothing: the verdict is drawn from
// these facts by the tool, as for a simulated boot.
#pragma once

#include "board/dispatcher.h"
#include "board/scenario.h"
#include "pei_foundation/foundation.h"

namespace board {

// The facts the PEI core gathers around the trigger.
struct TriggerFacts {
  bool installed;      // the scenario let the board install the trigger PPI
  EFI_STATUS status;   // what InstallPpi returned
  uint32_t callbacks;  // notification callbacks run during the installation
};

// One line per fact, each "fact KEY ..." with space-separated fields:
//   fact pcd_before 3=HEX 25=HEX 35=N 48=N 208=GUID   tokens before dispatch
//   fact peim NAME STATUS                            each PEIM called, in order
//   fact trigger installed=0|1 status=HEX callbacks=N
//   fact call device=discrete|crb-only op=use status=HEX
//   fact call device=... op=submit status=HEX size=N command=HEX capacity=N
//        returned=N|- response=HEX|-                 the bytes as they crossed
//   fact calls_not_kept N                            calls beyond the record's room
//   fact pcd 3=HEX 25=HEX 35=N 48=N 208=GUID          tokens after the boot
//   fact registers interface_id=HEX crb_idle=0|1|- presence=HEX
//   fact hob_list BYTES, then fact hob HEX per 32 bytes   PHIT to end-of-list HOB
//   fact query device=GUID|- use=HEX startup_sent=0|1 startup_status=HEX
//        startup_rc=HEX status=HEX rc=HEX attributes=0|1 startup_clear=HEX
//                                                    a later TPM user's read-back
//   fact end
// Everything but the query is the boot's own: the query comes last.
// Numbers are hexadecimal with 0x, byte strings hexadecimal without.
void ReportPcds(pei::Foundation* foundation, const char* key);
void ReportFacts(pei::Foundation* foundation, const Scenario& scenario, const Dispatcher& dispatcher,
                 const TriggerFacts& trigger);

}  // namespace board
