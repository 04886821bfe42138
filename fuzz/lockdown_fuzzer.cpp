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

// Poll counts that sit on the waits' bounds (30 us steps: 200 ms, 750 ms,
// 2 s; 140 us steps: 30.1 ms, 750 ms, 200 ms, 3.5 s), one either side, and
// small ones.
constexpr uint32_t kBoundPolls[] = {0,    1,    2,    3,    214,  215,   216,   1428,  1429,  1430,  5356,
                                    5357, 5358, 6665, 6666, 6667, 24999, 25000, 25001, 66665, 66666, 66667};

// The signals each kind of hardware shows. The signals of the two
// 90-second waits (stsValid and dataAvail on FIFO, START clearing on the
// discrete CRB) only get short delays, so that a run stays fast: those
// time-outs are the transport targets' own.
struct SignalChoice {
  sim::TpmSignal signal;
  bool long_wait;
};
constexpr SignalChoice kFifoSignals[] = {
    {sim::TpmSignal::AccessValid, false},     {sim::TpmSignal::AccessActiveLocality, false},
    {sim::TpmSignal::StsCommandReady, false}, {sim::TpmSignal::StsValid, true},
    {sim::TpmSignal::StsExpectClear, false},  {sim::TpmSignal::StsDataAvail, true},
    {sim::TpmSignal::BurstCountSend, false},  {sim::TpmSignal::BurstCountReceive, false},
};
constexpr SignalChoice kCrbSignals[] = {
    {sim::TpmSignal::LocStateValid, false},      {sim::TpmSignal::LocStateAssigned, false},
    {sim::TpmSignal::LocStsGranted, false},      {sim::TpmSignal::CtrlReqCmdReadyClear, false},
    {sim::TpmSignal::CtrlReqGoIdleClear, false}, {sim::TpmSignal::CtrlStsIdleClear, false},
    {sim::TpmSignal::CtrlStsIdleSet, false},     {sim::TpmSignal::CtrlStartClear, true},
};

// What a fresh TPM answers to each of the lockdown's commands; the seeds
// carry the engine's own answers explicitly.
const std::vector<uint8_t> kStandInResponse = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00};

// --- the lockdown's commands, byte for byte

std::vector<uint8_t> SuCommand(uint8_t code_low) { return {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, code_low, 0, 0}; }

std::vector<uint8_t> HierarchyControlCommand(uint32_t hierarchy) {
  std::vector<uint8_t> c = {0x80, 0x02, 0, 0,    0,    0x20, 0, 0,    0x01, 0x21, 0x40, 0, 0, 0x0C,
                            0,    0,    0, 0x09, 0x40, 0,    0, 0x09, 0,    0,    0,    0, 0};
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(hierarchy >> (24 - 8 * i)));
  c.push_back(0);
  return c;
}

struct ExpectedCommand {
  std::vector<uint8_t> bytes;
  uint32_t capacity;
  enum Rule { Startup, Hierarchy, Shutdown } rule;
};

std::vector<ExpectedCommand> LockdownCommands() {
  return {{SuCommand(0x44), 10, ExpectedCommand::Startup},
          {HierarchyControlCommand(TPM_RH_ENDORSEMENT), 147, ExpectedCommand::Hierarchy},
          {HierarchyControlCommand(TPM_RH_OWNER), 147, ExpectedCommand::Hierarchy},
          {HierarchyControlCommand(TPM_RH_PLATFORM), 147, ExpectedCommand::Hierarchy},
          {SuCommand(0x45), 10, ExpectedCommand::Shutdown}};
}

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// --- the guarding wrappers around the device operations

struct Call {
  bool request_use;
  int device;  // 0 discrete, 1 CRB-only
  EFI_STATUS status;
  std::vector<uint8_t> command;
  uint32_t capacity;
  uint32_t returned_size;
  std::array<uint8_t, 10> header;
};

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

std::vector<uint8_t> FuzzedResponse(FuzzedDataProvider& in) {
  std::vector<uint8_t> r;
  if (in.ConsumeBool()) {
    // Raw bytes, as an interposer might put on the bus.
    return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
  }
  // A header of telling values, then a body.
  constexpr uint16_t kTags[] = {0x8001, 0x8002, 0x00C4, 0xFFFF};
  constexpr uint32_t kSizes[] = {0, 9, 10, 11, 19, 146, 147, 148, 3967, 3968, 3969, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  constexpr uint32_t kCodes[] = {0, 0x100, 0x101, 0x9A2, 0x909, 0xFFFFFFFF};
  const uint16_t tag = in.ConsumeBool() ? kTags[in.ConsumeIntegralInRange<size_t>(0, std::size(kTags) - 1)]
                                        : in.ConsumeIntegral<uint16_t>();
  const std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 200));
  uint32_t size;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      size = static_cast<uint32_t>(10 + body.size());
      break;
    case 1:
      size = kSizes[in.ConsumeIntegralInRange<size_t>(0, std::size(kSizes) - 1)];
      break;
    default:
      size = in.ConsumeIntegral<uint32_t>();
      break;
  }
  const uint32_t code = in.ConsumeBool() ? kCodes[in.ConsumeIntegralInRange<size_t>(0, std::size(kCodes) - 1)]
                                         : in.ConsumeIntegral<uint32_t>();
  r = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(size >> (24 - 8 * i)));
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(code >> (24 - 8 * i)));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// A FIFO TPM that runs out of bytes before the header or the size it
// claims shows a burst count of 0 until the transport's 750 ms wait ends (a
// response of no bytes at all: no data available for 90 seconds). That
// costs tens of thousands of polls, and the transport targets cover it;
// here the FIFO gives at least the header and what its size field claims,
// up to 300 bytes.
void CompleteForFifo(std::vector<uint8_t>& r) {
  size_t claimed = 10;
  if (r.size() >= 6) {
    const uint32_t size = BigEndian32(&r[2]);
    if (size <= 300) claimed = std::max<size_t>(claimed, size);
  }
  if (r.size() < claimed) r.resize(claimed, 0);
}

void AddLateness(FuzzedDataProvider& in, Hardware hw, sim::TpmModelConfig& config) {
  const bool fifo = sim::IsFifo(hw);
  const SignalChoice* signals = fifo ? kFifoSignals : kCrbSignals;
  const size_t count = fifo ? std::size(kFifoSignals) : std::size(kCrbSignals);
  const int n = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < n; ++i) {
    const SignalChoice& choice = signals[in.ConsumeIntegralInRange<size_t>(0, count - 1)];
    // The CRB-only device's START wait is 3.5 s: bounds apply to it.
    const bool long_wait = choice.long_wait && hw != Hardware::CrbOnly;
    // Time-outs are rare: each costs up to 66667 polls, and what the
    // lockdown does with one is the same whichever wait it was.
    sim::Lateness late;
    const int kind = in.ConsumeIntegralInRange(0, 31);
    if (!long_wait && kind == 0) {
      late.never = true;
    } else if (!long_wait && kind == 1) {
      late.polls = kBoundPolls[in.ConsumeIntegralInRange<size_t>(0, std::size(kBoundPolls) - 1)];
    } else {
      late.polls = in.ConsumeIntegralInRange<uint32_t>(0, long_wait ? 300 : 40);
    }
    late.skip = in.ConsumeIntegralInRange<uint32_t>(0, 7);
    // A few occasions: a burst count late on every run would cost a
    // 750 ms wait per byte.
    late.times = in.ConsumeIntegralInRange<uint32_t>(1, 3);
    config.lateness[choice.signal] = late;
  }
}

// Verdict of one lockdown command on what the device handed back.
EFI_STATUS Verdict(const Call& call, ExpectedCommand::Rule rule) {
  if (EfiError(call.status)) return call.status;
  const uint32_t code = BigEndian32(&call.header[6]);
  switch (rule) {
    case ExpectedCommand::Startup:
      return code == 0 || code == 0x100 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    case ExpectedCommand::Shutdown:
      return code == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    case ExpectedCommand::Hierarchy:
      if (call.returned_size > 147 || BigEndian32(&call.header[2]) > 147) return EFI_BUFFER_TOO_SMALL;
      return code == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// The calls made: RequestUse, then the lockdown's commands in order to the
// chosen device, stopping at the first that fails. Returns the status
// LockdownTpm must have given.
FUZZ_NOT_COVERED EFI_STATUS CheckSequence(const std::vector<Call>& calls, int device, bool crb_only_enabled) {
  fuzz::Check(!calls.empty() && calls[0].request_use, "lockdown did not start with RequestUse");
  for (const Call& c : calls) fuzz::Check(c.device == device, "call to the device not chosen", c.device);
  if (EfiError(calls[0].status)) {
    fuzz::Check(calls.size() == 1, "commands after a failed RequestUse", calls.size());
    return calls[0].status;
  }
  const std::vector<ExpectedCommand> expected = LockdownCommands();
  const size_t planned = crb_only_enabled ? 4 : 5;
  size_t i = 1;
  for (; i < calls.size(); ++i) {
    const size_t k = i - 1;
    fuzz::Check(k < planned, "command beyond the lockdown", k);
    fuzz::Check(!calls[i].request_use, "RequestUse within the lockdown");
    fuzz::Check(calls[i].command == expected[k].bytes, "command bytes", k);
    fuzz::Check(calls[i].capacity == expected[k].capacity, "capacity", k, calls[i].capacity);
    const EFI_STATUS verdict = Verdict(calls[i], expected[k].rule);
    if (expected[k].rule == ExpectedCommand::Shutdown) continue;  // its status is dropped
    if (EfiError(verdict)) {
      fuzz::Check(i + 1 == calls.size(), "commands after a failed step", k);
      return verdict;
    }
  }
  fuzz::Check(calls.size() == planned + 1, "lockdown ended early", calls.size());
  return EFI_SUCCESS;
}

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
  AddLateness(in, hw, config);
  std::array<std::optional<std::vector<uint8_t>>, 5> responses;
  for (auto& r : responses) {
    if (in.ConsumeIntegralInRange(0, 3) != 0) {
      r = FuzzedResponse(in);
      if (sim::IsFifo(hw)) CompleteForFifo(*r);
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
      CheckSequence(harness.calls, device, crb_only_enabled);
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
      const EFI_STATUS expected = CheckSequence(harness.calls, device, crb_only_enabled);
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
