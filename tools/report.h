// The tool's views of a boot: the readable summary, the JSON document, the
// register trace and the Chrome trace-event timeline.
#pragma once

#include <string>

#include "tools/boot_run.h"
#include "tools/json.h"

namespace tool {

// "EFI_SUCCESS", "EFI_DEVICE_ERROR", ...; "0x%08X" for other values.
std::string EfiStatusName(EFI_STATUS status);

// Name of the register at a physical address, in the register layout of the
// hardware in use: "TPM_CRB_CTRL_START", "TPM_STS", "TPM_DATA_FIFO",
// "TPM_CRB_DATA_BUFFER+0x0C", "PCIE 00:16.0 +0x40", or the address in hex.
std::string RegisterName(Hardware hardware, uint32_t address);

// The document --json prints: tpm, commands, router, pcd, perf_records,
// virtual_time_us, and more (see the README).
Json JsonReport(const BootReport& report);

// The short readable summary printed without --json.
std::string TextSummary(const BootReport& report);

// One line per register access.
std::string TraceText(const BootReport& report);

// Chrome trace-event JSON (Perfetto): phases, device calls, register polls
// and performance marks on the virtual time axis, in microseconds.
Json Timeline(const BootReport& report);

}  // namespace tool
