// Which build of the module a run used, so that a report can be matched to
// the image it came from: the file and its SHA-256.
#pragma once

#include <string>

#include "tools/boot_run.h"

namespace tool {

// The SHA-256 of a file in lower-case hexadecimal; empty, with `error` set,
// when it cannot be read.
std::string Sha256OfFile(const std::string& path, std::string* error);

// The simulator runs the module's host build, linked into this tool: the
// running executable.
ModuleImage SimulatorModuleImage();

// The QEMU board runs the module from its flash image.
ModuleImage FlashModuleImage(const std::string& flash_path);

}  // namespace tool
