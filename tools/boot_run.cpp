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
#include "sim/perf_records.h"
#include "sim/tpm_hardware.h"
#include "sim/tpm_register_map.h"
#include "tools/hob_facts.h"
#include "tools/module_image.h"

namespace tool {
namespace {

constexpr uint32_t kInterfaceIdAddress = sim::kTpmBaseAddress + sim::fifo::kInterfaceId.offset;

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

// Forwards every access to the TPM model until the given number of bytes
// has moved through the data registers; from then on the TPM is gone: every
// read gives all ones and writes go nowhere.
class VanishingTpm final : public sim::MmioDevice {
 public:
  VanishingTpm(sim::MmioDevice& inner, Hardware hardware, uint64_t bytes)
      : inner_(inner), layout_(sim::RegisterLayout(hardware)), left_(bytes) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    if (gone()) return 0xFFFFFFFFu;
    const uint32_t value = inner_.Read(offset, width);
    Count(offset, width);
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    if (gone()) return;
    inner_.Write(offset, width, value);
    Count(offset, width);
  }

 private:
  bool gone() const { return left_ == 0; }
  void Count(uint32_t offset, unsigned width) {
    if (!sim::IsDataRegister(layout_, offset % sim::kTpmLocalityStride)) return;
    left_ = left_ > width ? left_ - width : 0;
  }
  sim::MmioDevice& inner_;
  sim::TpmLayout layout_;
  uint64_t left_;
};

struct PlatformHardware {
  std::unique_ptr<sim::MmioDevice> behaviour;  // in front of the model, with --behaviour
  std::unique_ptr<VanishingTpm> vanishing;     // in front of both, with --fault-vanish-after-byte
  std::unique_ptr<sim::PlatformTpm> tpm;       // gone first: off the bus before what stands in front of it
  bool install_trigger = true;

  // What stands in front of the model, or the model itself.
  sim::MmioDevice* Front() const { return behaviour ? behaviour.get() : tpm->model(); }
  // What answers on the bus.
  sim::MmioDevice* Bus() const { return vanishing ? vanishing.get() : Front(); }
};

// --behaviour: the profile sets the model's knobs and puts its front in the
// model's place on the bus.
template <typename Model>
void ApplyBehaviourProfile(const RunOptions& options, Model& model, sim::Machine& machine, PlatformHardware& hardware) {
  if (options.behaviour) hardware.behaviour = sim::ApplyBehaviour(*options.behaviour, model, machine);
}

// The model's settings: the test's hooks first, then the options' faults.
sim::TpmModelConfig ModelConfig(const RunOptions& options, sim::Machine& machine, const BootHooks& hooks,
                                std::optional<uint64_t>* vanish_after, bool* install_trigger) {
  sim::TpmModelConfig config;
  if (hooks.configure_model) hooks.configure_model(config);
  std::vector<sim::ResponseOverride> overrides;
  if (config.response_override) overrides.push_back(config.response_override);
  SimulatedPlatformKnobs knobs{config, machine, overrides, *vanish_after, *install_trigger};
  MakeSimulatedFaults(options.faults, knobs);
  if (overrides.size() > 1) {
    config.response_override = [overrides](std::span<const uint8_t> command, std::vector<uint8_t> response) {
      for (const sim::ResponseOverride& bend : overrides) response = bend(command, std::move(response));
      return response;
    };
  } else if (overrides.size() == 1) {
    config.response_override = overrides[0];
  }
  return config;
}

PlatformHardware MakeHardware(const RunOptions& options, sim::Machine& machine, sim::TpmEngine& engine,
                              const BootHooks& hooks) {
  PlatformHardware hardware;
  std::optional<uint64_t> vanish_after;
  hardware.tpm = std::make_unique<sim::PlatformTpm>(
      machine, engine,
      PlatformHardwareConfig(options, ModelConfig(options, machine, hooks, &vanish_after, &hardware.install_trigger)));
  if (sim::FifoTpmModel* fifo = hardware.tpm->fifo()) ApplyBehaviourProfile(options, *fifo, machine, hardware);
  if (sim::CrbTpmModel* crb = hardware.tpm->crb()) ApplyBehaviourProfile(options, *crb, machine, hardware);
  if (hardware.tpm->model() != nullptr && vanish_after) {
    hardware.vanishing = std::make_unique<VanishingTpm>(*hardware.Front(), options.hardware, *vanish_after);
  }
  if (hardware.tpm->model() != nullptr) hardware.tpm->Interpose(hardware.Bus());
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
  if (sim::SameGuid(guid, DiscreteTpmGuid)) return "discrete";
  if (sim::SameGuid(guid, CrbOnlyTpmGuid)) return "crb-only";
  return sim::GuidToString(guid);
}

void ReadHobListFacts(BootReport* report, const std::vector<GivenHobs>& given) {
  report->hob_list_state = DescribeHobList(report->hob_list, given);
  HobFacts facts = ReadHobFacts(report->hob_list);
  report->active = facts.active;
  report->pending = facts.pending;
  report->candidates = std::move(facts.candidates);
  report->recorded_locality_state = facts.recorded_locality_state;
  report->perf_records.clear();
  for (const sim::PerfRecord& record : facts.perf_records) {
    report->perf_records.push_back({record.measurement_id, record.timestamp_ns, record.name, std::nullopt});
  }
}

sim::TpmHardwareConfig PlatformHardwareConfig(const RunOptions& options, const sim::TpmModelConfig& model) {
  return sim::TpmHardwareConfig{
      .hardware = options.hardware,
      .model = model,
      .idle_bypass = IdleBypassValue(options),
      .burst_count =
          options.burst_count ? std::optional<uint16_t>(static_cast<uint16_t>(*options.burst_count)) : std::nullopt,
      .presence = PresenceValue(options)};
}

void SetPlatformPcds(const RunOptions& options, sim::PeiEnvironment& env) {
  env.SetPcd8(InterfaceTypeCache, InterfaceTypeCacheValue(options));
  env.SetPcd8(IdleBypassCache, options.idle_bypass_cache);
  env.SetPcdBoolean(DiscreteTpmEnabled, DiscreteEnabledValue(options));
  env.SetPcdBoolean(CrbOnlyTpmEnabled, CrbOnlyEnabledValue(options));
  env.SetSelection(options.selection);
}

bool RunBoot(const RunOptions& options, BootReport* report, std::string* error, const BootHooks& hooks) {
  *report = BootReport{};
  report->options = options;
  report->options.platform = Platform::Simulator;
  report->module_image = SimulatorModuleImage();
  // What only the QEMU board's own account holds.
  report->absent = {
      {"platform.device", "the simulator's TPM is a register model, not a QEMU device"},
      {"dispatched", "the simulated PEI foundation calls the module's entry point itself, without a dispatcher"},
      {"dispatch_log", "the simulated PEI foundation calls the module's entry point itself, without a dispatcher"},
      {"tpm.started_by_board", "the hierarchies are asked of the TPM engine directly, not by a later TPM user"},
      {"tpm.query", "the hierarchies are asked of the TPM engine directly, not by a later TPM user"},
      {"board_exit_status", "no board runs on the simulated platform"},
  };

  std::unique_ptr<sim::TpmEngine> inner = MakeEngine(options, &report->engine_description, error);
  if (!inner) return false;
  sim::RecordingEngine engine(*inner);

  sim::PeiEnvironment env(options.boot_mode);
  env.foundation().RoundHobLengths(options.round_hob_lengths);
  sim::Machine& machine = env.machine;
  machine.record_trace = true;
  PlatformHardware hardware = MakeHardware(options, machine, engine, hooks);

  SetPlatformPcds(options, env);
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

  // What the platform module that owns the trigger PPI does (unless the
  // platform is told to forget it).
  report->trigger_installed = hardware.install_trigger;
  const uint32_t callbacks_before = env.foundation().CallbacksRun();
  report->trigger_start_ns = machine.NowNs();
  if (hardware.install_trigger) report->trigger_status = env.InstallPpi(LockdownTriggerGuid);
  report->trigger_end_ns = machine.NowNs();
  report->trigger_callbacks = env.foundation().CallbacksRun() - callbacks_before;

  UnwrapEntries(recorder);
  g_recorder = nullptr;
  report->virtual_time_ns = machine.NowNs();

  // The outside view of what the boot left behind.
  report->pcd = ReadPcds(env);
  report->hob_list = env.HobListBytes();
  // Where the given HOBs were placed tells which of them came to cover the
  // HOBs created after them.
  ReadHobListFacts(report, given);
  PlaceMarks(machine.TscTrace(), machine.tsc.frequency_hz, &report->perf_records);
  report->trace = machine.Trace();
  report->presence_register = PresenceValue(options).value_or(0xFFFFFFFFu);
  report->presence_mapped = PresenceValue(options).has_value();
  report->idle_bypass = IdleBypassValue(options);
  if (sim::TpmModel* model = hardware.tpm->model()) {
    // Past the bus, so that the reading is neither traced nor bent.
    report->interface_id = model->Read(sim::crb::kInterfaceId.offset, 4);
    if (sim::IsCrb(options.hardware)) {
      report->crb_idle = (model->Read(sim::crb::kCtrlSts.offset, 4) & sim::kCrbStsIdle) != 0;
    }
  }
  for (const sim::MmioAccess& access : report->trace) {
    if (access.write && access.width == 4 && access.address == kInterfaceIdAddress &&
        (access.value & sim::kCrbIdSelectorLock) != 0) {
      report->selector_locked = true;
    }
  }
  report->tpm_exchanges = engine.exchanges();
  report->shutdown_reached = engine.Saw(sim::kTpmCcShutdown);
  if (hardware.tpm->model()) report->tpm_commands = hardware.tpm->model()->CommandLog();
  if (hooks.after_boot) hooks.after_boot(env);

  if (hooks.before_read_back) hooks.before_read_back(*inner);
  // Straight from the engine, past the registers and the module.
  report->tpm_state = sim::QueryStartupClear(*inner, &report->tpm_state_error);
  report->engine_fault = inner->Fault();
  report->tpm_state_origin = inner->StateOrigin();

  return true;
}

}  // namespace tool
