// One boot of the module on the QEMU board: the board's flash image in
// QEMU's q35 machine from the x86 reset vector, against QEMU's own TPM
// device model backed by a fresh swtpm, the scenario handed over as fw_cfg
// files (board/README.md). The board reports facts on its debug console
// (board/facts.h); they are read into the same BootReport a simulated boot
// fills, and judged by the same code.
#pragma once

#include <string>
#include <vector>

#include "tools/boot_run.h"

namespace tool {

// The scenario settings the board reads (opt/tpmpei/KEY), from the options.
std::vector<std::pair<std::string, std::string>> BoardSettings(const RunOptions& options);

// Boots `options` (platform Qemu) and fills the report. False, with `error`
// set, when QEMU or swtpm is missing or fails, the image is missing, or the
// board does not finish its report (a set-up fault, a CPU exception, a hang
// past the time limit). `knobs` are for the board's own tests.
struct QemuTestKnobs {
  // Scenario keys no option stands for (fault, malformed values).
  std::vector<std::pair<std::string, std::string>> board_settings;
  // More QEMU arguments (an older processor: -cpu 486).
  std::vector<std::string> qemu_arguments;
};
bool RunQemuBoot(const RunOptions& options, BootReport* report, std::string* error, const QemuTestKnobs& knobs = {});

// Reads the board's console into `report` (whose options are set). False,
// with `error` set, when a fact line is malformed or the facts end early.
bool ReadBoardConsole(const std::string& console, BootReport* report, std::string* error);

// How long a QEMU run may take before it is ended: a boot takes well under
// a second.
inline constexpr unsigned kQemuRunLimitSeconds = 60;

}  // namespace tool
