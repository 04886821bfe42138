// The TPM of the worst-case path (costs/worst_case.h) on a simulated
// platform: every wait of the module is answered at its last poll, but
// each command's completion wait runs out and its cancel is answered at
// the last poll, and the last command takes its longest way out; a FIFO
// TPM's responses are as large as the module's buffers for them. The
// worst-case test holds the figures against a boot on it, and the cost
// report times the simulator on it.
#pragma once

#include <cstddef>

#include "costs/platform.h"
#include "tools/run_options.h"

namespace costs {

// Sets up `platform`'s TPM model (lateness knobs, response override) and a
// read filter on its machine for a lockdown of `commands` commands on
// `options.hardware`. The platform's TPM must not complete commands on its
// own (a discrete TPM's execution time beyond every bound); the CRB-only
// TPM completes at once and shows it at the last poll.
void MakeLastPollTpm(Platform& platform, const tool::RunOptions& options, size_t commands);

// The virtual execution time the platform's TPM is made with for such a
// run (Platform::Make).
uint64_t LastPollExecutionNs(tool::Hardware hardware);

}  // namespace costs
