// Command-line options of tpmpei-run: the simulated platform that the module
// boots on, as a firmware integrator would describe it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi.h"
#include "sim/models/behaviour.h"
#include "sim/tpm_hardware.h"
#include "tools/faults.h"
#include "tools/option_table.h"

namespace tool {

// What answers at 0xFED40000: the simulator's kinds of TPM hardware.
using Hardware = sim::TpmHardware;

// "simulator", "qemu".
const char* PlatformName(Platform platform);

// What the TPM's hierarchies must end as for exit status 0 (--expect).
enum class Outcome { Locked, Open };

struct RunOptions {
  Platform platform = Platform::Simulator;  // chosen before the options: `tpmpei-run qemu ...`
  Hardware hardware = Hardware::Crb;
  std::optional<bool> idle_bypass;      // the CRB TPM's capability (bit 9 of TPM_INTERFACE_ID); see IdleBypassValue()
  std::optional<uint32_t> burst_count;  // FIFO burst count; the model's default when unset
  std::optional<uint32_t> presence;     // PCIe register at 0xF00B0040; see PresenceValue()
  std::optional<sim::Behaviour> behaviour;      // a real TPM's known deviation from the ideal register model
  EFI_GUID selection = ZeroGuid;                // token 208
  std::optional<bool> discrete_enabled;         // token 35; see DiscreteEnabledValue()
  std::optional<bool> crb_only_enabled;         // token 48; see CrbOnlyEnabledValue()
  std::optional<uint8_t> interface_type_cache;  // token 3; see InterfaceTypeCacheValue()
  uint8_t idle_bypass_cache = 0xFF;             // token 25
  EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  bool round_hob_lengths = false;                 // the foundation rounds CreateHob lengths up to 8, as real ones do
  std::optional<uint32_t> locality_hob;           // RecordedLocalityState of a LocalityStateHob
  std::optional<std::string> hob_list_file;       // raw HOBs placed right after the PHIT HOB
  std::optional<std::string> late_hob_list_file;  // raw HOBs appended between entry and trigger
  std::optional<std::string> dump_hob_list_file;  // the HOB list after the boot
  std::optional<std::string> tpm_state_dir;       // keep the in-process engine's NV state here
  std::optional<std::string> tpm_server;          // external swtpm: unix:PATH or tcp:HOST:PORT
  bool trace = false;
  bool bytes = false;  // command and response bytes in the reports
  std::optional<std::string> timeline_file;
  bool json = false;
  std::optional<Outcome> expect;
  std::vector<Fault> faults;              // in the order given
  std::optional<std::string> flash_file;  // QEMU: the board's flash image; the build's own when unset
};

// Tokens 35 and 48 as the platform presets them: the options' values, or
// else what the hardware suggests. With the CRB-only TPM fitted
// (--hardware crb-only) it is the one enabled and the discrete TPM is not;
// with any other hardware the discrete TPM is enabled and the CRB-only one
// is not.
bool DiscreteEnabledValue(const RunOptions& options);
bool CrbOnlyEnabledValue(const RunOptions& options);

// The fault of this kind given in the options, or null.
const Fault* FindFault(const RunOptions& options, const char* option);

// Token 3 as the platform presets it: the option's value, or else the value
// that matches the hardware (TIS 0, PTP FIFO 1, PTP CRB 2) and 0xFF (not yet
// detected) for the CRB-only TPM and for an empty register block.
uint8_t InterfaceTypeCacheValue(const RunOptions& options);

// Whether the CRB TPM has idle bypass: the option's value, or else 0 for the
// discrete PTP CRB TPM and 1 for the CRB-only TPM. The CRB-only device asks
// for command-ready straight after a completed command (it goes idle only
// during an S3 resume), which a CRB TPM takes only with idle bypass.
bool IdleBypassValue(const RunOptions& options);

// The presence register's value, or nothing when it is not mapped (reads as
// all ones, that is absent). Unset, it is 0 (present) for the CRB-only TPM
// and not mapped otherwise.
std::optional<uint32_t> PresenceValue(const RunOptions& options);

// The name --hardware takes.
const char* HardwareName(Hardware hardware);

// Whether a behaviour profile applies to the interface `hardware` presents.
bool BehaviourApplies(const sim::Behaviour& behaviour, Hardware hardware);

// The table of a boot's options (tools/option_table.h).
const std::vector<OptionRule<RunOptions>>& RunOptionTable();

// Parses the options of one boot on `options->platform`. Options take
// their value as the next argument or after '='. Numbers are decimal
// (leading zeros included: 010 is ten) or 0x-prefixed hexadecimal; GUIDs
// are in registry format, with or without braces. An option that has no
// effect on the chosen hardware or platform is refused. On Error, `error`
// holds a one-line message naming the option and why.
ParseOutcome ParseOptions(const std::vector<std::string>& args, RunOptions* options, std::string* error);

// An unsigned number as the options take it: decimal digits, or 0x/0X and
// hexadecimal digits; at most `max`. False for anything else.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value);

// The --help text: every option, its values and its default.
std::string HelpText();

// The options as ./run.sh reads them before anything is built
// (tools/cli/options.tsv; see OptionTableText).
std::string RunOptionTableText();

// The --version line.
std::string VersionText();

}  // namespace tool
