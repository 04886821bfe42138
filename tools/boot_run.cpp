// One boot of the module on the simulated platform.
//
// The platform is built the way a board would be: the PEI foundation with
// the PCD database and HOB list, a TPM model (or nothing) at 0xFED40000
// backed by a TPM 2.0 engine, and the PCIe register that tells whether the
// CRB-only TPM is fitted. The foundation then dispatches the module's entry
// point and, playing the platform module that owns it, installs the
// lockdown trigger PPI.
//
// To see each device operation the module calls through the router, with
// its status, the operations in the router HOBs are pointed at recording
// wrappers between the entry point and the trigger, and put back before the
// HOBs are read for the report. Only the module's own operations are
// called on: the wrappers forward every argument and the status unchanged,
// so the module cannot tell. Any other address in an entry (null, an odd
// one, another process's, a real platform's flash) is never called: the
// call is recorded as one of a foreign operation and answered with
// EFI_DEVICE_ERROR. The tool is linked at a fixed address, so the module's
// operations lie at the same addresses in every run, and a list dumped by
// one run names them for the next.
#include "tools/boot_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/lockdown.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "platform/hob.h"
#include "router/router.h"
#include "sim/models/crb_model.h"
#include "sim/models/fifo_model.h"
#include "sim/models/pci_config_register.h"
#include "sim/perf_records.h"
#include "sim/tpm_register_map.h"

namespace tool {
namespace {

constexpr uint32_t kInterfaceSelectorLock = 1u << 19;
constexpr uint32_t kInterfaceIdAddress = sim::kTpmBaseAddress + sim::fifo::kInterfaceId.offset;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// --- recording wrappers around the device operations

// The module's own device operations, and the device each belongs to.
struct ModuleDevice {
  const char* name;
  TpmSubmitCommandFn submit;
  TpmRequestUseFn request_use;
};
constexpr ModuleDevice kModuleDevices[] = {
    {"discrete", DiscreteSubmitCommand, DiscreteRequestUse},
    {"crb-only", CrbOnlySubmitCommand, CrbOnlyRequestUse},
};

// One router entry the module can reach, as it stood when the wrappers went
// in. Entries lie at any byte address (HOBs keep their makers' lengths), so
// they are read and written with memcpy.
struct StoredEntry {
  uint8_t* at;
  const char* hob;      // "ActiveDeviceHob", "CandidateDeviceHob"
  uint32_t hob_offset;  // from the PHIT HOB
  TpmDeviceEntry original;
};

struct CallRecorder {
  BootReport* report;
  sim::RecordingEngine* engine;
  sim::Machine* machine;
  std::vector<StoredEntry> entries;
};

// The wrappers have the operations' plain signatures, so they find the
// recorder of the boot in progress here. One boot runs at a time (the
// machine admits only one).
CallRecorder* g_recorder = nullptr;

// The entry the module is calling: every call it makes goes to the entry
// FindActiveDevice gives (RouterSubmitCommand, LockdownTpm), and the same
// lookup, made again at once, gives the same entry.
const StoredEntry* CalledEntry(CallRecorder& recorder) {
  const auto* active = reinterpret_cast<const uint8_t*>(FindActiveDevice());
  for (const StoredEntry& entry : recorder.entries) {
    if (entry.at == active) return &entry;
  }
  return nullptr;
}

// The module's device whose operation this is, or null for any other
// address.
const ModuleDevice* OwnerOf(TpmSubmitCommandFn submit) {
  for (const ModuleDevice& device : kModuleDevices) {
    if (device.submit == submit) return &device;
  }
  return nullptr;
}
const ModuleDevice* OwnerOf(TpmRequestUseFn request_use) {
  for (const ModuleDevice& device : kModuleDevices) {
    if (device.request_use == request_use) return &device;
  }
  return nullptr;
}

template <typename Operation>
uint32_t AddressOf(Operation operation) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(operation));
}

// A call of an operation that is not the module's: what the module asked
// for is recorded, nothing is called.
void RecordForeign(DeviceCall& call, const StoredEntry* entry, uint32_t address) {
  call.device = entry != nullptr ? DeviceName(entry->original.DeviceGuid) : "unknown";
  call.foreign =
      ForeignOperation{entry != nullptr ? entry->hob : "unknown", entry != nullptr ? entry->hob_offset : 0, address};
  call.status = EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI RecordedSubmit(uint32_t input_size, const uint8_t* input, uint32_t* output_size, uint8_t* output) {
  CallRecorder& recorder = *g_recorder;
  DeviceCall call;
  call.request_use = false;
  if (input != nullptr) {
    call.command.assign(input, input + input_size);
    call.command_code = sim::CommandCodeOf(call.command);
    call.hierarchy = HierarchyOf(call.command);
  }
  if (output_size != nullptr) call.response_capacity = *output_size;
  call.start_ns = call.end_ns = recorder.machine->NowNs();
  const StoredEntry* entry = CalledEntry(recorder);
  const ModuleDevice* owner = entry != nullptr ? OwnerOf(entry->original.SubmitCommand) : nullptr;
  if (owner == nullptr) {
    RecordForeign(call, entry, entry != nullptr ? AddressOf(entry->original.SubmitCommand) : 0);
    recorder.report->calls.push_back(call);
    return call.status;
  }
  call.device = owner->name;
  const size_t exchanges_before = recorder.engine->exchanges().size();
  call.status = owner->submit(input_size, input, output_size, output);
  call.end_ns = recorder.machine->NowNs();
  call.reached_tpm = recorder.engine->exchanges().size() != exchanges_before;
  if (!EfiError(call.status) && output != nullptr && output_size != nullptr) {
    call.response_size = *output_size;
    // Never past what the caller's buffer holds, whatever size came back.
    call.response.assign(output, output + std::min(*output_size, call.response_capacity));
    if (auto header = sim::ParseResponseHeader(call.response)) call.response_code = header->code;
  }
  recorder.report->calls.push_back(call);
  return call.status;
}

EFI_STATUS EFIAPI RecordedRequestUse() {
  CallRecorder& recorder = *g_recorder;
  DeviceCall call;
  call.request_use = true;
  call.start_ns = call.end_ns = recorder.machine->NowNs();
  const StoredEntry* entry = CalledEntry(recorder);
  const ModuleDevice* owner = entry != nullptr ? OwnerOf(entry->original.RequestUse) : nullptr;
  if (owner == nullptr) {
    RecordForeign(call, entry, entry != nullptr ? AddressOf(entry->original.RequestUse) : 0);
  } else {
    call.device = owner->name;
    call.status = owner->request_use();
    call.end_ns = recorder.machine->NowNs();
  }
  recorder.report->calls.push_back(call);
  return call.status;
}

// Points every router entry the module can reach (its own walk finds them)
// at the wrappers.
void WrapEntries(sim::PeiEnvironment& env, CallRecorder& recorder) {
  const auto* list = reinterpret_cast<const uint8_t*>(env.foundation().HobList());
  const struct {
    const EFI_GUID* name;
    const char* hob;
  } kinds[] = {{&ActiveDeviceHobGuid, "ActiveDeviceHob"}, {&CandidateDeviceHobGuid, "CandidateDeviceHob"}};
  for (const auto& kind : kinds) {
    for (EFI_HOB_GENERIC_HEADER* hob = NextGuidHobOfLength(kind.name, ActiveDeviceHobLength, list); hob != nullptr;
         hob = NextGuidHobOfLength(kind.name, ActiveDeviceHobLength,
                                   reinterpret_cast<uint8_t*>(hob) + HobLengthOf(hob))) {
      StoredEntry entry{static_cast<uint8_t*>(GuidHobData(hob)),
                        kind.hob,
                        static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(hob) - list),
                        {}};
      std::memcpy(&entry.original, entry.at, sizeof(TpmDeviceEntry));
      const TpmDeviceEntry wrapped = {entry.original.DeviceGuid, RecordedSubmit, RecordedRequestUse};
      std::memcpy(entry.at, &wrapped, sizeof(wrapped));
      recorder.entries.push_back(entry);
    }
  }
}

// The entries as they were: the dump and every reader after the boot see
// the bytes the list was given.
void UnwrapEntries(CallRecorder& recorder) {
  for (const StoredEntry& entry : recorder.entries) std::memcpy(entry.at, &entry.original, sizeof(TpmDeviceEntry));
}

// --- the platform's hardware

struct PlatformHardware {
  std::unique_ptr<sim::TpmModel> tpm;
  std::unique_ptr<sim::PciConfigRegister> presence;  // maps itself
};

PlatformHardware MakeHardware(const RunOptions& options, sim::Machine& machine, sim::TpmEngine& engine,
                              const BootHooks& hooks) {
  PlatformHardware hardware;
  sim::TpmModelConfig config;
  if (hooks.configure_model) hooks.configure_model(config);
  switch (options.hardware) {
    case Hardware::Tis:
    case Hardware::Fifo: {
      auto fifo = std::make_unique<sim::FifoTpmModel>(
          machine, engine, options.hardware == Hardware::Tis ? sim::FifoKind::Tis : sim::FifoKind::PtpFifo, config);
      if (options.burst_count) fifo->SetBurstCount(static_cast<uint16_t>(*options.burst_count));
      hardware.tpm = std::move(fifo);
      break;
    }
    case Hardware::Crb:
      hardware.tpm = std::make_unique<sim::CrbTpmModel>(
          machine, engine, config,
          sim::CrbModelOptions{.flavour = sim::CrbFlavour::Ptp, .idle_bypass = IdleBypassValue(options)});
      break;
    case Hardware::CrbOnly:
      hardware.tpm = std::make_unique<sim::CrbTpmModel>(
          machine, engine, config,
          sim::CrbModelOptions{.flavour = sim::CrbFlavour::CrbOnly, .idle_bypass = IdleBypassValue(options)});
      break;
    case Hardware::None:
      break;  // the bus reads all ones
  }
  if (hardware.tpm) machine.Map(sim::kTpmBaseAddress, sim::kTpmRegionSize, hardware.tpm.get());
  if (std::optional<uint32_t> presence = PresenceValue(options)) {
    hardware.presence = std::make_unique<sim::PciConfigRegister>(machine, *presence, CrbOnlyPresenceRegister);
  }
  return hardware;
}

std::unique_ptr<sim::TpmEngine> MakeEngine(const RunOptions& options, std::string* description, std::string* error) {
  std::unique_ptr<sim::TpmEngine> engine;
  if (options.tpm_server) {
    engine = sim::MakeSocketEngine(*options.tpm_server, "", error);
    if (!engine) return nullptr;
    // A platform reset: the TPM sees TPM_Init and waits for TPM2_Startup.
    engine->PowerCycle();
    *description = "swtpm at " + *options.tpm_server;
  } else {
    engine = sim::MakeLibtpmsEngine(options.tpm_state_dir, error);
    if (!engine) return nullptr;
    *description = "libtpms (in-process)";
    if (options.tpm_state_dir) *description += ", state in " + *options.tpm_state_dir;
  }
  return engine;
}

PcdState ReadPcds(sim::PeiEnvironment& env) {
  PcdState state;
  state.interface_type_cache = env.Pcd8(InterfaceTypeCache);
  state.idle_bypass_cache = env.Pcd8(IdleBypassCache);
  state.discrete_enabled = env.PcdBoolean(DiscreteTpmEnabled);
  state.crb_only_enabled = env.PcdBoolean(CrbOnlyTpmEnabled);
  state.selection = env.Selection();
  return state;
}

// The data area of a GUID HOB when it holds at least `size` bytes.
const uint8_t* HobData(const EFI_HOB_GENERIC_HEADER* hob, size_t size) {
  if (HobLengthOf(hob) < GUID_HOB_DATA_OFFSET + size) return nullptr;
  return reinterpret_cast<const uint8_t*>(hob) + GUID_HOB_DATA_OFFSET;
}

void ReadRouter(sim::PeiEnvironment& env, BootReport* report) {
  // As the router reads them: a router HOB shorter than its layout is passed
  // over like a HOB of another name.
  auto first_guid = [&](const EFI_GUID& name, uint32_t data_size) -> std::optional<EFI_GUID> {
    for (EFI_HOB_GENERIC_HEADER* hob : env.GuidHobs(name)) {
      if (const uint8_t* data = HobData(hob, data_size)) {
        EFI_GUID guid;
        std::memcpy(&guid, data, sizeof(guid));
        return guid;
      }
    }
    return std::nullopt;
  };
  // A device record starts with its GUID.
  report->active = first_guid(ActiveDeviceHobGuid, sizeof(TpmDeviceEntry));
  report->pending = first_guid(PendingSelectionHobGuid, sizeof(EFI_GUID));
  for (EFI_HOB_GENERIC_HEADER* hob : env.GuidHobs(CandidateDeviceHobGuid)) {
    if (const uint8_t* data = HobData(hob, sizeof(TpmDeviceEntry))) {
      EFI_GUID guid;
      std::memcpy(&guid, data, sizeof(guid));
      report->candidates.push_back(guid);
    }
  }
  auto locality = env.GuidHobs(LocalityStateHobGuid);
  if (!locality.empty()) {
    if (const uint8_t* data = HobData(locality[0], sizeof(uint32_t))) {
      uint32_t value;
      std::memcpy(&value, data, sizeof(value));
      report->recorded_locality_state = value;
    }
  }
}

// --- raw HOB lists from files

bool ReadOptionalFile(const std::optional<std::string>& path, const char* option, std::vector<uint8_t>* bytes,
                      std::string* error) {
  if (!path) return true;
  if (ReadHobListFile(*path, bytes, error)) return true;
  *error = std::string(option) + ": " + *error;
  return false;
}

// Free HOB memory, as the PHIT records it.
uint32_t FreeHobBytes(sim::PeiEnvironment& env) {
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, env.foundation().HobList(), sizeof(phit));
  return static_cast<uint32_t>(phit.EfiMemoryTop - phit.EfiFreeMemoryBottom);
}

// Places the bytes verbatim at the end of the list; refused only when the
// HOB memory cannot take them.
bool PlaceHobs(const std::vector<uint8_t>& bytes, const char* option, sim::PeiEnvironment& env, std::string* error) {
  if (env.AddRawHobs(bytes)) return true;
  *error = std::string(option) + ": " + std::to_string(bytes.size()) +
           " bytes do not fit in the simulated HOB memory (" + std::to_string(FreeHobBytes(env)) + " bytes free)";
  return false;
}

}  // namespace

std::optional<uint32_t> HierarchyOf(std::span<const uint8_t> command) {
  constexpr size_t kAuthSizeAt = 14;  // after the header and authHandle
  auto get32 = [&](size_t at) {
    return (uint32_t{command[at]} << 24) | (uint32_t{command[at + 1]} << 16) | (uint32_t{command[at + 2]} << 8) |
           command[at + 3];
  };
  if (sim::CommandCodeOf(command) != sim::kTpmCcHierarchyControl || command.size() < kAuthSizeAt + 4) {
    return std::nullopt;
  }
  const uint64_t enable_at = kAuthSizeAt + 4 + uint64_t{get32(kAuthSizeAt)};
  if (command.size() < enable_at + 4) return std::nullopt;
  return get32(static_cast<size_t>(enable_at));
}

void PlaceMarks(const std::vector<sim::TscReading>& readings, uint64_t tsc_frequency_hz, std::vector<PerfMark>* marks) {
  if (tsc_frequency_hz == 0) return;
  bool any_enabled = false;
  for (const sim::TscReading& reading : readings) any_enabled |= reading.interrupts_enabled;
  size_t next = 0;
  for (PerfMark& mark : *marks) {
    // The calibration window of about 100 us, timed in 1-us port reads,
    // leaves the frequency within about 2 %.
    const uint64_t tolerance = mark.timestamp_ns / 25 + 2000;
    for (size_t i = next; i < readings.size(); ++i) {
      if (any_enabled && !readings[i].interrupts_enabled) continue;
      const double true_ns = static_cast<double>(readings[i].value) * 1e9 / static_cast<double>(tsc_frequency_hz);
      if (std::abs(true_ns - static_cast<double>(mark.timestamp_ns)) <= static_cast<double>(tolerance)) {
        mark.taken_ns = readings[i].time_ns;
        next = i + 1;
        break;
      }
    }
  }
}

std::string DeviceName(const EFI_GUID& guid) {
  if (SameGuid(guid, DiscreteTpmGuid)) return "discrete";
  if (SameGuid(guid, CrbOnlyTpmGuid)) return "crb-only";
  return sim::GuidToString(guid);
}

bool RunBoot(const RunOptions& options, BootReport* report, std::string* error, const BootHooks& hooks) {
  *report = BootReport{};
  report->options = options;

  std::unique_ptr<sim::TpmEngine> inner = MakeEngine(options, &report->engine_description, error);
  if (!inner) return false;
  sim::RecordingEngine engine(*inner);

  sim::PeiEnvironment env(options.boot_mode);
  env.foundation().RoundHobLengths(options.round_hob_lengths);
  sim::Machine& machine = env.machine;
  machine.record_trace = true;
  PlatformHardware hardware = MakeHardware(options, machine, engine, hooks);

  env.SetPcd8(InterfaceTypeCache, InterfaceTypeCacheValue(options));
  env.SetPcd8(IdleBypassCache, options.idle_bypass_cache);
  env.SetPcdBoolean(DiscreteTpmEnabled, options.discrete_enabled);
  env.SetPcdBoolean(CrbOnlyTpmEnabled, options.crb_only_enabled);
  env.SetSelection(options.selection);
  // Where the given HOBs lie: a HOB among them that ran past the end of the
  // list when it was placed comes to cover the HOBs created after it.
  std::vector<GivenHobs> given;
  std::vector<uint8_t> early_hobs, late_hobs;
  if (!ReadOptionalFile(options.hob_list_file, "--hob-list", &early_hobs, error) ||
      !ReadOptionalFile(options.late_hob_list_file, "--late-hob-list", &late_hobs, error)) {
    return false;
  }
  if (options.hob_list_file) {
    const uint32_t at = env.foundation().HobBytesUsed() - sizeof(EFI_HOB_GENERIC_HEADER);
    if (!PlaceHobs(early_hobs, "--hob-list", env, error)) return false;
    given.push_back({at, static_cast<uint32_t>(early_hobs.size())});
  }
  if (options.locality_hob) {
    const uint32_t value = *options.locality_hob;
    if (env.AddGuidHob(LocalityStateHobGuid, &value, sizeof(value)) == nullptr) {
      *error = "the LocalityStateHob could not be created";
      return false;
    }
  }
  report->pcd_before = ReadPcds(env);
  if (hooks.before_entry) hooks.before_entry(env);
  report->module_hobs_offset = env.foundation().HobBytesUsed() - sizeof(EFI_HOB_GENERIC_HEADER);

  // What the PEI dispatcher does for the module.
  report->entry_start_ns = machine.NowNs();
  report->entry_status = ModuleEntry(nullptr, env.services());
  report->entry_end_ns = machine.NowNs();

  report->hob_free_after_entry = FreeHobBytes(env);

  CallRecorder recorder{report, &engine, &machine, {}};
  if (options.late_hob_list_file) {
    const uint32_t at = env.foundation().HobBytesUsed() - sizeof(EFI_HOB_GENERIC_HEADER);
    if (!PlaceHobs(late_hobs, "--late-hob-list", env, error)) return false;
    given.push_back({at, static_cast<uint32_t>(late_hobs.size())});
  }
  if (hooks.before_trigger) hooks.before_trigger(env);
  g_recorder = &recorder;
  WrapEntries(env, recorder);

  // What the platform module that owns the trigger PPI does.
  report->trigger_start_ns = machine.NowNs();
  report->trigger_status = env.InstallPpi(LockdownTriggerGuid);
  report->trigger_end_ns = machine.NowNs();

  UnwrapEntries(recorder);
  g_recorder = nullptr;
  report->virtual_time_ns = machine.NowNs();

  // The outside view of what the boot left behind.
  report->pcd = ReadPcds(env);
  ReadRouter(env, report);
  for (const sim::PerfRecord& record : sim::DecodePerformanceRecords(env)) {
    report->perf_records.push_back({record.measurement_id, record.timestamp_ns, record.name, std::nullopt});
  }
  PlaceMarks(machine.TscTrace(), machine.tsc.frequency_hz, &report->perf_records);
  report->trace = machine.Trace();
  report->hob_list = env.HobListBytes();
  report->hob_list_state = DescribeHobList(report->hob_list, given);
  for (const sim::MmioAccess& access : report->trace) {
    if (access.write && access.width == 4 && access.address == kInterfaceIdAddress &&
        (access.value & kInterfaceSelectorLock) != 0) {
      report->selector_locked = true;
    }
  }
  report->tpm_exchanges = engine.exchanges();
  report->shutdown_reached = engine.Saw(sim::kTpmCcShutdown);
  if (hardware.tpm) report->tpm_commands = hardware.tpm->CommandLog();
  if (hooks.after_boot) hooks.after_boot(env);

  if (hooks.before_read_back) hooks.before_read_back(*inner);
  // Straight from the engine, past the registers and the module.
  report->tpm_state = sim::QueryStartupClear(*inner, &report->tpm_state_error);
  report->engine_fault = inner->Fault();

  if (hardware.tpm) machine.Unmap(hardware.tpm.get());
  return true;
}

}  // namespace tool
