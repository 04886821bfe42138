// The lockdown sequence through the router, on a register-level TPM model
// whose every response the fuzzer writes, with awaited signals late by
// fuzzed numbers of polls.
//
// Input: the first byte picks the hardware (TIS, PTP FIFO, PTP CRB,
// CRB-only); the rest feeds a FuzzedDataProvider: the path into the
// lockdown (the trigger PPI after ModuleEntry, LockdownTpm after the
// registrations with the pending selection written by hand, or LockdownTpm
// on a selected device), the PCD tokens, the signals' lateness, and one
// response per command index, taken by the model in place of the engine's.
//
// The router entries are pointed at guarding wrappers: each call's command
// is copied into a buffer between poisoned canaries, the device answers
// into a response buffer and size word between canaries, and only then is
// the answer copied to the module's own buffers. So a device that writes
// past the capacity it was given, or into the command, stops the run. Each
// exchange must end within its longest waits, the commands must be the
// lockdown's bytes in the lockdown's order, the sequence must stop at the
// first step that fails, and LockdownTpm's status must be that step's.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/lockdown.h"
#include "core/lockdown_commands.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/lockdown_sequence.h"
#include "fuzz/model_faults.h"
#include "platform/pi.h"
#include "router/router.h"
#include "sim/pei_environment.h"
#include "sim/tpm_hardware.h"
#include "sim/wait_bounds.h"
#include "tests/support/scripted_engine.h"

namespace {

using Hardware = sim::TpmHardware;
// The first byte picks the hardware by its number, % 4 (None is not among
// them); the seeds write that number.
static_assert(static_cast<int>(Hardware::Tis) == 0 && static_cast<int>(Hardware::Fifo) == 1 &&
              static_cast<int>(Hardware::Crb) == 2 && static_cast<int>(Hardware::CrbOnly) == 3);
enum class Path : uint8_t { Trigger, Direct, Selected };

// A PM-timer read takes 30 us: coarse, so that a time-out of 25000 polls
// costs few reads. A 30 us poll then lasts 60 us plus the register read, a
// 140 us poll 180 us; three times the sum of an exchange's time-outs bounds
// it with room to spare.
constexpr uint32_t kPmReadNs = 30'000;
constexpr uint64_t kPollFactor = 3;
constexpr uint64_t kUs = 1000;
constexpr uint64_t kSlackNs = 50'000 * kUs;

// Longest waits of one exchange, in microseconds (sim/wait_bounds.h). The
// CRB-only device's register-valid wait counts in its whole polls.
namespace waits = sim::waits;
constexpr uint64_t kFifoFixedWaitsUs = waits::kFifoCommandWaitsUs;
constexpr uint64_t kFifoBurstWaitUs = waits::kFifoBurstCountUs;  // per burst-count read
constexpr uint64_t kCrbWaitsUs = waits::kCrbCommandWaitsUs;
constexpr uint64_t kCrbOnlyWaitsUs =
    uint64_t{waits::Polls(waits::kCrbOnlyRegisterValidUs, waits::kCrbOnlyPollUs)} * waits::kCrbOnlyPollUs +
    waits::kCrbOnlyLocalityUs + waits::kCrbOnlyCommandReadyUs + waits::kCrbOnlyCompletionUs;
constexpr uint64_t kLocalityWaitUs = waits::kFifoLocalityUs;

uint64_t MaxExchangeNs(Hardware hw, bool crb_only_device, uint32_t input_size, uint32_t capacity) {
  if (crb_only_device) return kPollFactor * kCrbOnlyWaitsUs * kUs + kSlackNs;
  if (hw == Hardware::Crb) return kPollFactor * kCrbWaitsUs * kUs + kSlackNs;
  // Every burst-count read but a failing one moves at least one byte.
  const uint64_t burst_reads = uint64_t{input_size} + capacity + 2;
  return kPollFactor * (kFifoFixedWaitsUs + burst_reads * kFifoBurstWaitUs) * kUs + kSlackNs;
}

// What a fresh TPM answers to each of the lockdown's commands; the seeds
// carry the engine's own answers explicitly.
const std::vector<uint8_t> kStandInResponse = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00};

// --- the guarding wrappers around the device operations

using Call = fuzz::DeviceCall;

struct Harness {
  sim::PeiEnvironment* env;
  Hardware hardware;
  TpmSubmitCommandFn submit[2];
  TpmRequestUseFn request_use[2];
  std::vector<Call> calls;
};

// The wrappers have the operations' plain signatures; one run at a time.
Harness* g_harness = nullptr;

template <int Device>
EFI_STATUS EFIAPI GuardedSubmit(uint32_t input_size, const uint8_t* input, uint32_t* output_size, uint8_t* output) {
  Harness& h = *g_harness;
  fuzz::Check(input != nullptr && output != nullptr && output_size != nullptr, "lockdown passed a null buffer");
  fuzz::Check(input_size <= 160, "command larger than its buffer", input_size);
  const uint32_t capacity = *output_size;
  fuzz::Check(capacity == 10 || capacity == 147, "unexpected response capacity", capacity);

  fuzz::GuardedBuffer command(input_size);
  std::memcpy(command.data(), input, input_size);
  fuzz::GuardedBuffer response(capacity, 0xEE);
  fuzz::GuardedBuffer size_word(sizeof(uint32_t));
  std::memcpy(size_word.data(), &capacity, sizeof(capacity));

  const uint64_t start = h.env->machine.NowNs();
  const EFI_STATUS status =
      h.submit[Device](input_size, command.data(), reinterpret_cast<uint32_t*>(size_word.data()), response.data());
  const uint64_t took = h.env->machine.NowNs() - start;

  fuzz::Check(command.Intact() && response.Intact() && size_word.Intact(), "caller canary");
  fuzz::Check(std::memcmp(command.data(), input, input_size) == 0, "command buffer written");
  fuzz::Check(took <= MaxExchangeNs(h.hardware, Device == 1, input_size, capacity), "exchange took too long", took);
  fuzz::Check(h.env->machine.interrupts_enabled, "interrupts left disabled");
  uint32_t returned;
  std::memcpy(&returned, size_word.data(), sizeof(returned));
  if (!EfiError(status)) fuzz::Check(returned <= capacity, "OutputSize above the capacity", returned, capacity);

  Call call{false, Device, status, std::vector<uint8_t>(input, input + input_size), capacity, returned, {}};
  std::memcpy(call.header.data(), response.data(), call.header.size());
  h.calls.push_back(std::move(call));

  std::memcpy(output, response.data(), capacity);
  *output_size = returned;
  return status;
}

template <int Device>
EFI_STATUS EFIAPI GuardedRequestUse() {
  Harness& h = *g_harness;
  const uint64_t start = h.env->machine.NowNs();
  const EFI_STATUS status = h.request_use[Device]();
  const uint64_t took = h.env->machine.NowNs() - start;
  fuzz::Check(took <= kPollFactor * kLocalityWaitUs * kUs + kSlackNs, "locality request took too long", took);
  h.calls.push_back({true, Device, status, {}, 0, 0, {}});
  return status;
}

constexpr TpmSubmitCommandFn kSubmitWrappers[] = {GuardedSubmit<0>, GuardedSubmit<1>};
constexpr TpmRequestUseFn kRequestUseWrappers[] = {GuardedRequestUse<0>, GuardedRequestUse<1>};

// Points every router entry of the two devices at the wrappers; returns the
// entries with their originals.
std::vector<std::pair<TpmDeviceEntry*, TpmDeviceEntry>> WrapEntries(Harness& h) {
  std::vector<std::pair<TpmDeviceEntry*, TpmDeviceEntry>> wrapped;
  for (const EFI_GUID* name : {&ActiveDeviceHobGuid, &CandidateDeviceHobGuid}) {
    for (EFI_HOB_GENERIC_HEADER* hob : h.env->GuidHobs(*name)) {
      auto* entry = reinterpret_cast<TpmDeviceEntry*>(reinterpret_cast<uint8_t*>(hob) + GUID_HOB_DATA_OFFSET);
      const int device = std::memcmp(&entry->DeviceGuid, &CrbOnlyTpmGuid, sizeof(EFI_GUID)) == 0    ? 1
                         : std::memcmp(&entry->DeviceGuid, &DiscreteTpmGuid, sizeof(EFI_GUID)) == 0 ? 0
                                                                                                    : -1;
      fuzz::Check(device >= 0, "router entry of an unknown device");
      const TpmDeviceEntry& module_entry = device == 1 ? CrbOnlyTpmEntry : DiscreteTpmEntry;
      fuzz::Check(std::memcmp(entry, &module_entry, sizeof(TpmDeviceEntry)) == 0, "router entry differs");
      wrapped.emplace_back(entry, *entry);
      h.submit[device] = entry->SubmitCommand;
      h.request_use[device] = entry->RequestUse;
      entry->SubmitCommand = kSubmitWrappers[device];
      entry->RequestUse = kRequestUseWrappers[device];
    }
  }
  return wrapped;
}

// --- the fuzzed platform

EFI_GUID PendingGuid(sim::PeiEnvironment& env) {
  EFI_GUID guid = ZeroGuid;
  const auto hobs = env.GuidHobs(PendingSelectionHobGuid);
  if (!hobs.empty()) std::memcpy(&guid, reinterpret_cast<uint8_t*>(hobs.front()) + GUID_HOB_DATA_OFFSET, 16);
  return guid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Hardware hw = static_cast<Hardware>(data[0] % 4);
  FuzzedDataProvider in(data + 1, size - 1);

  const Path path = static_cast<Path>(in.ConsumeIntegralInRange(0, 2));
  const bool s3 = in.ConsumeBool();
  // A small HOB area: the run adds a few router and log HOBs.
  sim::PeiEnvironment env(s3 ? BOOT_ON_S3_RESUME : BOOT_WITH_FULL_CONFIGURATION, 16 * 1024);
  env.machine.timing.io_read_ns = kPmReadNs;
  env.machine.record_trace = false;

  // Tokens: the hardware's TPM enabled; now and then both (the CRB-only
  // device wins).
  const bool both_enabled = in.ConsumeIntegralInRange(0, 31) == 0;
  const bool crb_only_enabled = hw == Hardware::CrbOnly || both_enabled;
  env.SetPcdBoolean(CrbOnlyTpmEnabled, crb_only_enabled);
  env.SetPcdBoolean(DiscreteTpmEnabled, hw != Hardware::CrbOnly || both_enabled);
  // With no device selected the start-up caches no interface type: the
  // platform's earlier boot left one, the right one mostly.
  const uint8_t right_type = hw == Hardware::Tis ? InterfaceTis : hw == Hardware::Fifo ? InterfaceFifo : InterfaceCrb;
  env.SetPcd8(InterfaceTypeCache, in.ConsumeIntegralInRange(0, 31) != 0 ? right_type : in.ConsumeIntegral<uint8_t>());
  const bool idle_bypass = in.ConsumeBool();
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
    case 1:
      env.SetPcd8(IdleBypassCache, idle_bypass ? 1 : 0);
      break;
    case 2:
      env.SetPcd8(IdleBypassCache, idle_bypass ? 0 : 1);
      break;
    default:
      env.SetPcd8(IdleBypassCache, in.ConsumeIntegral<uint8_t>());
      break;
  }
  const uint32_t presence = in.ConsumeIntegralInRange(0, 7) != 0 ? 0 : in.ConsumeIntegral<uint32_t>();
  if (in.ConsumeBool()) env.AddLocalityStateHob(in.ConsumeIntegral<uint32_t>());

  // The model.
  sim::TpmModelConfig config;
  const uint64_t kExecutionNs[] = {0, 1'000, 100'000, 1'000'000};
  config.execution_ns = kExecutionNs[in.ConsumeIntegralInRange<size_t>(0, std::size(kExecutionNs) - 1)];
  fuzz::AddLateness(in, sim::IsFifo(hw), hw == Hardware::CrbOnly, config);
  std::array<std::optional<std::vector<uint8_t>>, 5> responses;
  for (auto& r : responses) {
    if (in.ConsumeIntegralInRange(0, 3) != 0) {
      r = fuzz::FuzzedResponse(in);
      if (sim::IsFifo(hw)) fuzz::CompleteForFifo(*r);
    }
  }
  size_t command_index = 0;
  config.response_override = [&](std::span<const uint8_t>, std::vector<uint8_t> engine_response) {
    const size_t k = command_index++;
    return k < responses.size() && responses[k] ? *responses[k] : engine_response;
  };
  std::optional<uint16_t> burst_count;
  if (sim::IsFifo(hw)) burst_count = static_cast<uint16_t>(in.ConsumeIntegralInRange(1, 64));
  test_support::ScriptedEngine engine(kStandInResponse);
  sim::PlatformTpm tpm(
      env.machine, engine,
      {.hardware = hw, .model = config, .idle_bypass = idle_bypass, .burst_count = burst_count, .presence = presence});

  // Into the lockdown.
  const int device = crb_only_enabled ? 1 : 0;
  const EFI_GUID& chosen = device == 1 ? CrbOnlyTpmGuid : DiscreteTpmGuid;
  if (path == Path::Selected) env.SetSelection(chosen);
  Harness harness{&env, hw, {}, {}, {}};
  g_harness = &harness;
  fuzz::Check(ModuleEntry(nullptr, env.services()) == EFI_SUCCESS, "ModuleEntry failed");
  const auto wrapped = WrapEntries(harness);

  switch (path) {
    case Path::Trigger: {
      env.InstallPpi(LockdownTriggerGuid);
      fuzz::CheckSequence(harness.calls, device, !crb_only_enabled);
      const EFI_GUID pending = PendingGuid(env);
      fuzz::Check(std::memcmp(&ZeroGuid, &pending, sizeof(EFI_GUID)) == 0, "pending selection left set");
      break;
    }
    case Path::Direct:
    case Path::Selected: {
      if (path == Path::Direct) {
        auto hobs = env.GuidHobs(PendingSelectionHobGuid);
        fuzz::Check(hobs.size() == 1, "pending selection HOBs", hobs.size());
        std::memcpy(reinterpret_cast<uint8_t*>(hobs.front()) + GUID_HOB_DATA_OFFSET, &chosen, sizeof(EFI_GUID));
      }
      const EFI_STATUS status = LockdownTpm();
      const EFI_STATUS expected = fuzz::CheckSequence(harness.calls, device, !crb_only_enabled);
      fuzz::Check(status == expected, "LockdownTpm status", status, expected);
      fuzz::Stats::Count(status == EFI_SUCCESS            ? "lockdown: success"
                         : status == EFI_DEVICE_ERROR     ? "lockdown: device error"
                         : status == EFI_BUFFER_TOO_SMALL ? "lockdown: buffer too small"
                         : status == EFI_UNSUPPORTED      ? "lockdown: unsupported"
                         : status == EFI_TIMEOUT          ? "lockdown: timeout"
                         : status == EFI_NOT_FOUND        ? "lockdown: not found"
                                                          : "lockdown: other");
      break;
    }
  }
  fuzz::Check(env.machine.interrupts_enabled, "interrupts left disabled");

  for (const auto& [entry, original] : wrapped) *entry = original;
  g_harness = nullptr;
  return 0;
}
