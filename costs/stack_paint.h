// Stack depth of the module's two entry points measured by painting: the
// entry point runs on a stack of its own filled with a pattern, and the
// deepest word that no longer holds the pattern gives the depth. Everything
// the module calls outside itself (the port seam's simulator backend, the
// PEI services, the PCD service) is switched onto a second stack, so only
// the module's own frames mark the painted one. The figure is for the host
// build of the module (gcc -O2, i386 System V frames), not the -Os firmware
// objects the static figure comes from.
#pragma once

#include <cstdint>
#include <string>

#include "tools/run_options.h"

namespace costs {

struct PaintedDepth {
  uint32_t entry_bytes = 0;     // ModuleEntry
  uint32_t callback_bytes = 0;  // LockdownCallback
  bool ran = false;
};

// Boots the module (ModuleEntry, then LockdownCallback as the trigger's
// notification) on the platform `options` describe.
PaintedDepth MeasurePaintedStack(const tool::RunOptions& options, std::string* error);

}  // namespace costs
