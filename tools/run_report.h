// The tool's views of a boot: the readable summary, the JSON document, the
// register trace and the Chrome trace-event timeline.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/boot_run.h"

namespace tool {

// The documents keep their keys in the order they are written.
using Json = nlohmann::ordered_json;

// The version of the --json document's layout (tools/run_report.schema.json):
// raised when a field changes its meaning; fields are only ever added.
inline constexpr int kSchemaVersion = 1;

// "EFI_SUCCESS", "EFI_DEVICE_ERROR", ...; "0x%08X" for other values.
std::string EfiStatusName(EFI_STATUS status);

// Name of the register at a physical address, in the register layout of the
// hardware in use: "TPM_CRB_CTRL_START", "TPM_STS", "TPM_DATA_FIFO",
// "TPM_CRB_DATA_BUFFER+0x0C", "PCIE 00:16.0 +0x40", or the address in hex.
std::string RegisterName(Hardware hardware, uint32_t address);

// The document --json prints: verdict, platform, tpm, commands, router,
// pcd, perf_records, virtual_time_us, and more (see the README).
Json JsonReport(const BootReport& report);

// What a performance record's id tells: the mark ("start" or "end") and,
// for an end mark, the command's outcome ("success", "bad-arguments",
// "send-failed", "receive-failed"); null for an id the CRB-only device does
// not write.
struct PerfMeaning {
  const char* mark;
  const char* outcome;
};
PerfMeaning MeaningOf(uint16_t id);
// "0x3400 start", "0x3401 end (success)", or the id alone.
std::string PerfMarkText(uint16_t id);
// "start of a CRB-only command", "end: success", ...
std::string PerfMeaningText(uint16_t id);

// The QEMU device that stands for the hardware: "tpm-tis", "tpm-crb"; null
// for none.
const char* QemuDeviceName(Hardware hardware);

double Microseconds(uint64_t ns);

// The short readable summary printed without --json.
std::string TextSummary(const BootReport& report);

// One line per register access.
std::string TraceText(const BootReport& report);

}  // namespace tool
