// What real TPM behaviours do to the lockdown: every behaviour profile
// (sim/models/behaviour.h), in each of its forms, on each interface it
// applies to, booted as tpmpei-run boots it, and the outcome judged from the
// outside: the verdict and its reason, the virtual time the module held the
// boot, the longest register wait, and whether the outcome is one the
// module's design gives (its time-outs and steps) or an obvious fault.
//
// An outcome is an obvious fault when the boot
//  - does not end (a hang; tpmpei-behaviours stops it after a real-time
//    limit), or holds the boot longer than the module's own longest path
//    allows (costs/worst_case.h, for the commands it sent);
//  - reports success for a response other than the one the TPM put on the
//    bus in that call (bytes lost or changed), or more response bytes than
//    the caller's buffer holds (a write outside it);
//  - has every step succeed while the TPM reads back unlocked (a failure
//    reported as success);
//  - cannot be set up.
// Anything else is the design's outcome, locked or open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/behaviour.h"
#include "tools/boot_run.h"
#include "tools/run_options.h"

namespace behaviours {

// One row of the outcome table: a profile with its parameters on one of the
// lockdown scenarios of the cost report (costs::LockdownScenarios).
struct Case {
  sim::Behaviour behaviour;
  std::string interface;     // the scenario's name: "TIS", "PTP CRB, idle bypass", ...
  tool::RunOptions options;  // the scenario's, with the behaviour
};

// Every case, profile by profile in the order of the rows: a profile with a
// parameter that names forms once per form (the other parameters at their
// defaults), each on every scenario it applies to.
std::vector<Case> TableCases();

struct CaseOutcome {
  bool ended = true;  // false: the boot hung or crashed (see fault)
  bool locked = false;
  std::string reason;    // empty when locked: "RequestUse: EFI_TIMEOUT", "TPM2_Startup: EFI_DEVICE_ERROR, TPM_RC_RETRY"
  uint64_t held_ns = 0;  // the boot's virtual time
  std::string longest_wait;  // "TPM_STS 805.100 ms"; empty without a wait
  std::string fault;         // empty: the design's outcome; else the obvious fault
};

// Judges a finished boot (see the top of this file).
CaseOutcome JudgeBoot(const tool::BootReport& report);

// Boots one case and judges it; a platform that cannot be set up is a fault.
CaseOutcome RunCase(const Case& c);

// The outcome of a boot that did not end within `seconds` of real time.
CaseOutcome Hung(unsigned seconds);

// "805.100 ms", "92.416 s", "3 us": a virtual time as the tables show it.
std::string Duration(uint64_t ns);

// The outcome that `tables` (as Tables() writes them) give for `c`, read
// back from its row; none when they have no row for it.
std::optional<CaseOutcome> OutcomeInTable(const std::string& tables, const Case& c);

// The two tables: the outcomes, one row per case; and per profile what
// public drivers do, what the module does, and, where a case stays open by
// design, the platform-side remedy.
std::string Tables(const std::vector<Case>& cases, const std::vector<CaseOutcome>& outcomes);

}  // namespace behaviours
