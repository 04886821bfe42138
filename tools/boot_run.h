// One boot of the module on the simulated platform, and what it left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/pi.h"
#include "sim/engine/tpm_client.h"
#include "sim/machine.h"
#include "sim/models/tpm_model.h"
#include "sim/pei_environment.h"
#include "tools/hob_list_file.h"
#include "tools/run_options.h"

namespace tool {

// Where a device operation that is not the module's was found: the router
// entry holding it and the address it names. The simulator never calls such
// an operation.
struct ForeignOperation {
  std::string hob;      // "ActiveDeviceHob" or "CandidateDeviceHob"
  uint32_t hob_offset;  // the HOB's offset from the PHIT HOB
  uint32_t address;     // the operation's address as the entry holds it
};

// One call of a device operation that the module made through the router.
struct DeviceCall {
  // The module's device whose operation ran ("discrete", "crb-only"); for a
  // foreign operation the device its entry names (or its GUID).
  std::string device;
  bool request_use;                       // RequestUse; otherwise SubmitCommand
  std::optional<uint32_t> command_code;   // SubmitCommand: the block's commandCode
  std::optional<uint32_t> hierarchy;      // TPM2_HierarchyControl: the hierarchy it names (`enable`)
  EFI_STATUS status;                      // what the device operation returned
  std::optional<uint32_t> response_code;  // from the response the device delivered
  bool reached_tpm = false;               // the TPM engine received a command in the call
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  // SubmitCommand: the block as submitted; the response capacity the caller
  // offered, the size the device returned, and the response bytes it
  // delivered (up to that capacity; none when the device failed).
  std::vector<uint8_t> command;
  uint32_t response_capacity = 0;
  std::optional<uint32_t> response_size;
  std::vector<uint8_t> response;
  // The operation was not the module's: it was not called, and the module
  // got EFI_DEVICE_ERROR.
  std::optional<ForeignOperation> foreign;
};

struct PerfMark {
  uint16_t id;
  uint64_t timestamp_ns;  // as the module stamped it, from its calibrated TSC
  std::string name;
  // The virtual time at which the module read the TSC for this record; none
  // when no reading matches the stamp.
  std::optional<uint64_t> taken_ns;
};

struct PcdState {
  uint8_t interface_type_cache;  // 3
  uint8_t idle_bypass_cache;     // 25
  bool discrete_enabled;         // 35
  bool crb_only_enabled;         // 48
  EFI_GUID selection;            // 208
};

// What the QEMU board's later TPM user did to read the hierarchies back
// through the device record the router HOBs hold (tpm_user/tpm_user.h).
struct BoardQuery {
  std::string device;  // the record asked ("discrete", "crb-only", a GUID); empty when none was found
  EFI_STATUS use_status = 0;
  bool startup_sent = false;  // the TPM answered TPM_RC_INITIALIZE, so the user started it
  EFI_STATUS startup_status = 0;
  uint32_t startup_response_code = 0;
  EFI_STATUS query_status = 0;
  uint32_t response_code = 0;
  bool have_attributes = false;
  uint32_t startup_clear = 0;  // TPMA_STARTUP_CLEAR as read
};

// The module that ran: the tool itself for the simulator (the module's host
// build is linked into it), the flash image for the QEMU board.
struct ModuleImage {
  std::string kind;  // "host build in tpmpei-run", "flash image"
  std::string path;
  std::string sha256;  // empty when the file could not be read
};

// A boot as the platform saw it: the facts the verdict and every report
// are drawn from. Both platforms fill the same fields; what one of them
// cannot observe it names in `absent`, with the reason, and leaves as it is.
struct BootReport {
  RunOptions options;
  std::string engine_description;  // "libtpms (in-process)", "swtpm at unix:..."
  std::string tpm_state_origin;    // with --tpm-state: "loaded" or "created"
  ModuleImage module_image;
  // Fields of the JSON document this platform cannot give ("virtual_time_us",
  // "commands[].start_us"), each with the reason.
  std::vector<std::pair<std::string, std::string>> absent;

  // Phases on the virtual time axis.
  uint64_t entry_start_ns = 0, entry_end_ns = 0;
  uint64_t trigger_start_ns = 0, trigger_end_ns = 0;
  EFI_STATUS entry_status = 0;
  EFI_STATUS trigger_status = 0;
  bool entry_called = true;       // the module's entry point ran (QEMU: the dispatcher called it)
  bool trigger_installed = true;  // the platform installed the lockdown trigger PPI
  // Notification callbacks the PEI foundation ran while the trigger was
  // being installed: the module's lockdown callback is the one waiting for it.
  uint32_t trigger_callbacks = 0;
  // What the CRB-only TPM's presence register reads (all ones where
  // nothing is mapped).
  uint32_t presence_register = 0xFFFFFFFF;
  bool presence_mapped = false;  // a device answers at the presence register
  bool idle_bypass = false;      // the CRB TPM's idle-bypass capability as fitted
  // TPM_INTERFACE_ID of locality 0 read after the boot, and a CRB TPM's
  // idle bit then; none where there is no such register to read.
  std::optional<uint32_t> interface_id;
  std::optional<bool> crb_idle;

  // The TPM as the engine reports it after the boot.
  std::optional<sim::StartupClearState> tpm_state;  // none: the TPM does not answer (not started)
  std::string tpm_state_error;
  bool shutdown_reached = false;
  std::vector<sim::RecordingEngine::Exchange> tpm_exchanges;  // what reached the engine, in order
  std::vector<sim::TpmCommandRecord> tpm_commands;            // the model's log: when each command ran

  std::vector<DeviceCall> calls;  // in order
  bool selector_locked = false;   // TPM_INTERFACE_ID written with the interface-selector lock bit

  std::optional<EFI_GUID> active;   // ActiveDeviceHob's DeviceGuid
  std::optional<EFI_GUID> pending;  // PendingSelectionHob's GUID
  std::vector<EFI_GUID> candidates;
  std::optional<uint32_t> recorded_locality_state;  // LocalityStateHob after the boot

  PcdState pcd_before{};
  PcdState pcd{};  // after the boot
  std::vector<PerfMark> perf_records;
  uint64_t virtual_time_ns = 0;
  std::vector<sim::MmioAccess> trace;  // every register access
  // The engine's own failure (state not saved, server lost); empty when none.
  std::string engine_fault;
  // The HOB list after the boot, from the PHIT HOB to the end of the
  // end-of-list HOB, and how far a walk of it gets.
  std::vector<uint8_t> hob_list;
  HobListState hob_list_state;
  // Where the module's own HOBs begin (the end of the list when the entry
  // point was called), and the HOB memory left when it returned; none where
  // the platform does not tell (the QEMU board).
  std::optional<uint32_t> module_hobs_offset;
  std::optional<uint32_t> hob_free_after_entry;

  // The QEMU board's own account: the PEIMs it dispatched (user-interface
  // names, in order), its dispatch log, the later user's query, and QEMU's
  // exit status (the board's code through isa-debug-exit).
  std::vector<std::string> dispatched;
  std::vector<std::string> dispatch_log;
  std::optional<BoardQuery> board_query;
  std::optional<int> board_exit_status;
  std::string board_console;  // the whole debug console, as the board wrote it
};

// Fills the HOB list's state and the router, locality-state and
// performance-record facts from `report->hob_list`; `given` are the HOBs a
// caller placed in it, whose places tell which came to cover later HOBs.
void ReadHobListFacts(BootReport* report, const std::vector<GivenHobs>& given = {});

// Ways for a test to bend the platform beyond what the options describe.
// Every hook is optional.
struct BootHooks {
  // Adjusts the TPM model's settings (response overrides, lateness) before
  // the boot.
  std::function<void(sim::TpmModelConfig&)> configure_model;
  // Runs on the ready platform before the entry point, and between the entry
  // point and the installation of the trigger PPI.
  std::function<void(sim::PeiEnvironment&)> before_entry;
  std::function<void(sim::PeiEnvironment&)> before_trigger;
  // Runs after the boot with the platform still alive, before it is torn
  // down (for checks the report does not carry).
  std::function<void(sim::PeiEnvironment&)> after_boot;
  // Runs on the TPM engine after the boot, before the tool reads the
  // hierarchies back from it.
  std::function<void(sim::TpmEngine&)> before_read_back;
};

// The platform's TPM hardware as `options` fit it, its model set up as
// `model` says: every simulated platform (the tool's boots, the cost
// report's measurements) is fitted by these two.
sim::TpmHardwareConfig PlatformHardwareConfig(const RunOptions& options, const sim::TpmModelConfig& model);
// The five PCD tokens as `options` set them before the boot.
void SetPlatformPcds(const RunOptions& options, sim::PeiEnvironment& env);

// Sets up the platform that `options` describe, boots the module (entry
// point, then the lockdown trigger PPI) and collects the report. False, with
// `error` set, when the platform cannot be set up (e.g. the TPM server does
// not answer); the boot itself cannot fail.
bool RunBoot(const RunOptions& options, BootReport* report, std::string* error, const BootHooks& hooks = {});

// "discrete", "crb-only" or the GUID in registry format.
std::string DeviceName(const EFI_GUID& guid);

// The hierarchy a TPM2_HierarchyControl block names (its `enable`
// parameter, after the handle and the authorisation area); none for another
// command or a block too short to hold it.
std::optional<uint32_t> HierarchyOf(std::span<const uint8_t> command);

// For each performance record, the virtual time of the TSC reading it was
// stamped from. A record's stamp is the module's conversion of one reading,
// with the frequency it calibrated just then (within a few percent of the
// machine's); the readings of the calibration windows themselves are taken
// with interrupts off. Readings are matched in order.
void PlaceMarks(const std::vector<sim::TscReading>& readings, uint64_t tsc_frequency_hz, std::vector<PerfMark>* marks);

}  // namespace tool
