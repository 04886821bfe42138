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
// its status, the entries in the router HOBs are pointed at recording
// wrappers between the entry point and the trigger, and put back before the
// HOBs are read for the report. The wrappers forward every argument and the
// status unchanged, so the module cannot tell.
#include "tools/boot_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/lockdown.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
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

struct DeviceSlot {
  const char* name;
  EFI_GUID guid;
  TpmSubmitCommandFn submit;
  TpmRequestUseFn request_use;
};

struct CallRecorder {
  BootReport* report;
  sim::RecordingEngine* engine;
  sim::Machine* machine;
  DeviceSlot slots[2];
};

// The wrappers have the operations' plain signatures, so they find the
// recorder of the boot in progress here. One boot runs at a time (the
// machine admits only one).
CallRecorder* g_recorder = nullptr;

template <int Slot>
EFI_STATUS EFIAPI RecordedSubmit(uint32_t input_size, const uint8_t* input, uint32_t* output_size, uint8_t* output) {
  CallRecorder& recorder = *g_recorder;
  DeviceCall call;
  call.device = recorder.slots[Slot].name;
  call.request_use = false;
  if (input != nullptr) {
    call.command.assign(input, input + input_size);
    call.command_code = sim::CommandCodeOf(call.command);
    call.hierarchy = HierarchyOf(call.command);
  }
  if (output_size != nullptr) call.response_capacity = *output_size;
  const size_t exchanges_before = recorder.engine->exchanges().size();
  call.start_ns = recorder.machine->NowNs();
  call.status = recorder.slots[Slot].submit(input_size, input, output_size, output);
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

template <int Slot>
EFI_STATUS EFIAPI RecordedRequestUse() {
  CallRecorder& recorder = *g_recorder;
  DeviceCall call;
  call.device = recorder.slots[Slot].name;
  call.request_use = true;
  call.start_ns = recorder.machine->NowNs();
  call.status = recorder.slots[Slot].request_use();
  call.end_ns = recorder.machine->NowNs();
  recorder.report->calls.push_back(call);
  return call.status;
}

constexpr TpmSubmitCommandFn kSubmitWrappers[] = {RecordedSubmit<0>, RecordedSubmit<1>};
constexpr TpmRequestUseFn kRequestUseWrappers[] = {RecordedRequestUse<0>, RecordedRequestUse<1>};

// Every router entry in the HOB list: active device first, then candidates.
std::vector<TpmDeviceEntry*> RouterEntries(sim::PeiEnvironment& env) {
  std::vector<TpmDeviceEntry*> entries;
  for (const EFI_GUID* name : {&ActiveDeviceHobGuid, &CandidateDeviceHobGuid}) {
    for (EFI_HOB_GENERIC_HEADER* hob : env.GuidHobs(*name)) {
      if (hob->HobLength < GUID_HOB_DATA_OFFSET + sizeof(TpmDeviceEntry)) continue;
      entries.push_back(reinterpret_cast<TpmDeviceEntry*>(reinterpret_cast<uint8_t*>(hob) + GUID_HOB_DATA_OFFSET));
    }
  }
  return entries;
}

// Points the router entries of the module's two devices at the wrappers.
// Entries of any other device are left alone.
std::vector<std::pair<TpmDeviceEntry*, TpmDeviceEntry>> WrapEntries(sim::PeiEnvironment& env, CallRecorder& recorder) {
  std::vector<std::pair<TpmDeviceEntry*, TpmDeviceEntry>> wrapped;
  for (TpmDeviceEntry* entry : RouterEntries(env)) {
    for (int slot = 0; slot < 2; ++slot) {
      DeviceSlot& device = recorder.slots[slot];
      if (!SameGuid(entry->DeviceGuid, device.guid)) continue;
      wrapped.emplace_back(entry, *entry);
      device.submit = entry->SubmitCommand;
      device.request_use = entry->RequestUse;
      entry->SubmitCommand = kSubmitWrappers[slot];
      entry->RequestUse = kRequestUseWrappers[slot];
    }
  }
  return wrapped;
}

// --- the platform's hardware

struct PlatformHardware {
  std::unique_ptr<sim::TpmModel> tpm;
  std::unique_ptr<sim::MmioDevice> behaviour;        // in front of the model on the bus, with --behaviour
  std::unique_ptr<sim::PciConfigRegister> presence;  // maps itself
  sim::MmioDevice* Bus() const { return behaviour ? behaviour.get() : tpm.get(); }
};

// --behaviour: the profile sets the model's knobs and puts its front in the
// model's place on the bus.
template <typename Model>
void ApplyBehaviourProfile(const RunOptions& options, Model& model, sim::Machine& machine, PlatformHardware& hardware) {
  if (options.behaviour) hardware.behaviour = sim::ApplyBehaviour(*options.behaviour, model, machine);
}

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
      ApplyBehaviourProfile(options, *fifo, machine, hardware);
      hardware.tpm = std::move(fifo);
      break;
    }
    case Hardware::Crb:
    case Hardware::CrbOnly: {
      const sim::CrbFlavour flavour =
          options.hardware == Hardware::Crb ? sim::CrbFlavour::Ptp : sim::CrbFlavour::CrbOnly;
      auto crb = std::make_unique<sim::CrbTpmModel>(
          machine, engine, config, sim::CrbModelOptions{.flavour = flavour, .idle_bypass = IdleBypassValue(options)});
      ApplyBehaviourProfile(options, *crb, machine, hardware);
      hardware.tpm = std::move(crb);
      break;
    }
    case Hardware::None:
      break;  // the bus reads all ones
  }
  if (hardware.tpm) machine.Map(sim::kTpmBaseAddress, sim::kTpmRegionSize, hardware.Bus());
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
  if (hob->HobLength < GUID_HOB_DATA_OFFSET + size) return nullptr;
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

// Places the bytes verbatim at the end of the list; refused only when the
// HOB memory cannot take them.
bool PlaceHobs(const std::vector<uint8_t>& bytes, const char* option, sim::PeiEnvironment& env, std::string* error) {
  if (env.AddRawHobs(bytes)) return true;
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, env.foundation().HobList(), sizeof(phit));
  *error = std::string(option) + ": " + std::to_string(bytes.size()) +
           " bytes do not fit in the simulated HOB memory (" +
           std::to_string(phit.EfiMemoryTop - phit.EfiFreeMemoryBottom) + " bytes free)";
  return false;
}

bool PlaceHobListFile(const std::optional<std::string>& path, const char* option, sim::PeiEnvironment& env,
                      std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadOptionalFile(path, option, &bytes, error)) return false;
  return !path || PlaceHobs(bytes, option, env, error);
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
  std::vector<uint8_t> late_hobs;
  if (!PlaceHobListFile(options.hob_list_file, "--hob-list", env, error) ||
      !ReadOptionalFile(options.late_hob_list_file, "--late-hob-list", &late_hobs, error)) {
    return false;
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

  // What the PEI dispatcher does for the module.
  report->entry_start_ns = machine.NowNs();
  report->entry_status = ModuleEntry(nullptr, env.services());
  report->entry_end_ns = machine.NowNs();

  CallRecorder recorder{
      report,
      &engine,
      &machine,
      {{"discrete", DiscreteTpmGuid, nullptr, nullptr}, {"crb-only", CrbOnlyTpmGuid, nullptr, nullptr}}};
  if (options.late_hob_list_file && !PlaceHobs(late_hobs, "--late-hob-list", env, error)) return false;
  if (hooks.before_trigger) hooks.before_trigger(env);
  g_recorder = &recorder;
  auto wrapped = WrapEntries(env, recorder);

  // What the platform module that owns the trigger PPI does.
  report->trigger_start_ns = machine.NowNs();
  report->trigger_status = env.InstallPpi(LockdownTriggerGuid);
  report->trigger_end_ns = machine.NowNs();

  for (auto& [entry, original] : wrapped) {
    entry->SubmitCommand = original.SubmitCommand;
    entry->RequestUse = original.RequestUse;
  }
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
  report->hob_list_state = DescribeHobList(report->hob_list);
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

  if (hardware.tpm) machine.Unmap(hardware.Bus());
  return true;
}

}  // namespace tool
