// The CRB-only TPM device against a hostile TPM (every register read from
// the fuzzer's bytes), a fuzzed LocalityStateHob (absent, short, any
// recorded value, at any alignment), any presence register, either boot
// mode, and any arguments.
//
// Each call must keep to the caller's buffers (poisoned canaries around the
// command, the response and the size word), touch only the registers the
// device owns at their widths with the values it may write, change no HOB
// byte but the recorded locality state and the log, log its marks, and end
// within the device's longest waits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "crbonly/crbonly.h"
#include "crbonly/crbonly_internal.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_tpm.h"
#include "perf/perf_log.h"
#include "platform/hob.h"
#include "platform/tpm_registers.h"
#include "sim/models/pci_config_register.h"
#include "sim/pei_environment.h"
#include "sim/perf_records.h"

namespace {

constexpr uint32_t kPresenceAddress = CrbOnlyPresenceRegister;

// Register offsets of locality 0.
constexpr uint32_t kLocState = TPM_LOC_STATE.Offset;
constexpr uint32_t kLocCtrl = TPM_LOC_CTRL.Offset;
constexpr uint32_t kInterfaceId = TPM_INTERFACE_ID.Offset;
constexpr uint32_t kCtrlReq = TPM_CRB_CTRL_REQ.Offset;
constexpr uint32_t kCtrlSts = TPM_CRB_CTRL_STS.Offset;
constexpr uint32_t kCtrlCancel = TPM_CRB_CTRL_CANCEL.Offset;
constexpr uint32_t kCtrlStart = TPM_CRB_CTRL_START.Offset;
constexpr uint32_t kCmdSize = TPM_CRB_CTRL_CMD_SIZE.Offset;
constexpr uint32_t kCmdLaddr = TPM_CRB_CTRL_CMD_LADDR.Offset;
constexpr uint32_t kRspSize = TPM_CRB_CTRL_RSP_SIZE.Offset;
constexpr uint32_t kRspAddr = TPM_CRB_CTRL_RSP_ADDR.Offset;

// The reads of the timer are coarse (one per 20 us), so each 140 us poll
// may last up to about 182 us. The four waits at their longest take their
// whole polls (30100 + 750120 + 200060 + 3500000 us).
constexpr uint32_t kPmReadNs = 20'000;
constexpr uint64_t kLongestWaitsUs =
    uint64_t{fuzz::kRegisterValidPolls + fuzz::kLocalityPolls + fuzz::kCommandReadyPolls + fuzz::kCompletionPolls} *
    CrbOnlyPollStepMicroseconds;
static_assert(kLongestWaitsUs == 30100 + 750120 + 200060 + 3500000);
constexpr uint64_t kMaxCallNs = kLongestWaitsUs * 1000 / CrbOnlyPollStepMicroseconds * 182 + 20'000'000;

constexpr uint32_t kInterestingLocStates[] = {0, 0x80, 0x82, 0x83, 0x86, 0x8A, 0x9E, 0xFF, 0x02, 0xFFFFFFFF};

struct Snapshot {
  std::vector<uint8_t> bytes;
  uint32_t used;
};

Snapshot TakeSnapshot(sim::PeiEnvironment& env) {
  auto* base = reinterpret_cast<const uint8_t*>(env.foundation().HobList());
  const uint32_t used = env.foundation().HobBytesUsed();
  return {std::vector<uint8_t>(base, base + used), used};
}

// The first LocalityStateHob's field offset from the HOB memory start, when
// it has the 4 bytes.
int64_t LocalityFieldOffset(sim::PeiEnvironment& env) {
  const std::vector<EFI_HOB_GENERIC_HEADER*> hobs = env.GuidHobs(LocalityStateHobGuid);
  if (hobs.empty() || HobLengthOf(hobs.front()) < GUID_HOB_DATA_OFFSET + 4) return -1;
  return reinterpret_cast<const uint8_t*>(hobs.front()) + GUID_HOB_DATA_OFFSET -
         reinterpret_cast<const uint8_t*>(env.foundation().HobList());
}

void AddLocalityHobs(FuzzedDataProvider& in, sim::PeiEnvironment& env) {
  // An unrelated HOB of odd length first, so that the field lies at any
  // alignment.
  if (in.ConsumeBool()) {
    std::vector<uint8_t> pad(in.ConsumeIntegralInRange<size_t>(0, 7), 0x11);
    const EFI_GUID other = {0xAABBCCDD, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    env.AddGuidHob(other, pad.data(), static_cast<uint16_t>(pad.size()));
  }
  const int count = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < count; ++i) {
    const uint32_t value =
        in.ConsumeBool()
            ? kInterestingLocStates[in.ConsumeIntegralInRange<size_t>(0, std::size(kInterestingLocStates) - 1)]
            : in.ConsumeIntegral<uint32_t>();
    std::vector<uint8_t> data(in.ConsumeIntegralInRange<size_t>(0, 12), 0x5A);
    if (!data.empty()) std::memcpy(data.data(), &value, std::min<size_t>(4, data.size()));
    env.AddGuidHob(LocalityStateHobGuid, data.data(), static_cast<uint16_t>(data.size()));
  }
}

bool IsDataBufferWord(uint32_t offset) {
  return offset >= fuzz::kDataBufferOffset && offset + 4 <= fuzz::kDataBufferOffset + fuzz::kDataBufferSize &&
         (offset & 3) == 0;
}

// Every access of a command: width, register and written value.
FUZZ_NOT_COVERED void CheckCommandAccesses(const std::vector<sim::MmioAccess>& trace, size_t first, bool s3) {
  for (size_t i = first; i < trace.size(); ++i) {
    const sim::MmioAccess& a = trace[i];
    fuzz::Check(a.address >= fuzz::kTpmBase && a.address < fuzz::kTpmBase + 0x1000, "access outside locality 0",
                a.address);
    const uint32_t offset = a.address - fuzz::kTpmBase;
    fuzz::Check(a.width == 4, "command access not 32 bits wide", a.address, a.width);
    if (!a.write) {
      const bool ok = offset == kLocState || offset == kCtrlReq || offset == kCtrlSts || offset == kCtrlStart ||
                      IsDataBufferWord(offset);
      fuzz::Check(ok, "read of a register the device does not use", offset);
      continue;
    }
    bool ok = false;
    switch (offset) {
      case kLocCtrl:
        ok = a.value == 1;
        break;
      case kCtrlReq:
        ok = a.value == 1 || (a.value == 2 && s3);
        break;
      case kCtrlCancel:
        ok = a.value == 1 || a.value == 0;
        break;
      case kCtrlStart:
        ok = a.value == 1;
        break;
      case kCmdSize:
      case kRspSize:
        ok = a.value == fuzz::kDataBufferSize;
        break;
      case kCmdLaddr:
      case kRspAddr:
        ok = a.value == fuzz::kTpmBase + fuzz::kDataBufferOffset;
        break;
      default:
        ok = IsDataBufferWord(offset);
        break;
    }
    fuzz::Check(ok, "write the device may not make", offset, a.value);
  }
}

// Locality 0 granted, read from TPM_LOC_STATE's fields: the state is valid,
// a locality is assigned, and the active locality is 0.
bool ShowsLocalityZeroGranted(uint32_t value) {
  return (value & TPM_LOC_STATE_VALID) != 0 && (value & TPM_LOC_STATE_ASSIGNED) != 0 &&
         (value & TPM_LOC_STATE_ACTIVE_LOCALITY) == 0;
}

uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
struct Context {
  sim::PeiEnvironment& env;
  fuzz::ScriptedTpm& tpm;
  bool s3;
};

void Submit(FuzzedDataProvider& in, Context& c) {
  // Arguments, each between canaries.
  uint32_t input_size = 0;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      input_size = in.ConsumeIntegralInRange<uint32_t>(0, 40);
      break;
    case 1:
      input_size = fuzz::kDataBufferSize - 2 + in.ConsumeIntegralInRange<uint32_t>(0, 4);
      break;
    case 2:
      input_size = in.ConsumeBool() ? 0xFFFFFFFFu : 0x80000000u;
      break;
    default:
      input_size = in.ConsumeIntegralInRange<uint32_t>(0, 4200);
      break;
  }
  const uint32_t capacity = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 24)
                                             : (in.ConsumeBool() ? 147u : in.ConsumeIntegralInRange<uint32_t>(0, 4100));
  const bool null_input = in.ConsumeIntegralInRange(0, 15) == 0;
  const bool null_output = in.ConsumeIntegralInRange(0, 15) == 0;
  const bool null_size = in.ConsumeIntegralInRange(0, 15) == 0;
  // The command buffer holds exactly what a sane caller would give: at most
  // the data buffer, and what it claims beyond that is never to be read.
  const size_t input_bytes = std::min<uint32_t>(input_size, fuzz::kDataBufferSize + 8);
  fuzz::GuardedBuffer input(input_bytes);
  const std::vector<uint8_t> command = in.ConsumeBytes<uint8_t>(input_bytes);
  if (!command.empty()) std::memcpy(input.data(), command.data(), command.size());
  fuzz::GuardedBuffer output(capacity, 0xEE);
  fuzz::GuardedBuffer size_word(sizeof(uint32_t));
  std::memcpy(size_word.data(), &capacity, sizeof(capacity));

  const Snapshot before = TakeSnapshot(c.env);
  const int64_t field = LocalityFieldOffset(c.env);
  uint32_t recorded_before = 0;
  if (field >= 0) std::memcpy(&recorded_before, &before.bytes[field], 4);
  const size_t log_before = sim::PerformanceRecordIds(c.env).size();
  const size_t trace_first = c.env.machine.Trace().size();
  const uint64_t start_ns = c.env.machine.NowNs();

  // An InputSize beyond the buffer (above the data buffer) must be refused
  // before anything is read.
  const EFI_STATUS status = CrbOnlySubmitCommand(input_size, null_input ? nullptr : input.data(),
                                                 null_size ? nullptr : reinterpret_cast<uint32_t*>(size_word.data()),
                                                 null_output ? nullptr : output.data());

  fuzz::Stats::Count(status == EFI_SUCCESS             ? "submit: success"
                     : status == EFI_INVALID_PARAMETER ? "submit: invalid parameter"
                     : status == EFI_BUFFER_TOO_SMALL  ? "submit: buffer too small"
                                                       : "submit: device error");

  // Buffers and time.
  fuzz::Check(input.Intact() && output.Intact() && size_word.Intact(), "caller canary");
  const uint64_t took = c.env.machine.NowNs() - start_ns;
  fuzz::Check(took <= kMaxCallNs, "command took too long", took);
  fuzz::Check(c.env.machine.interrupts_enabled, "interrupts left disabled");
  fuzz::Check(status == EFI_SUCCESS || status == EFI_INVALID_PARAMETER || status == EFI_DEVICE_ERROR ||
                  status == EFI_BUFFER_TOO_SMALL,
              "unexpected status", status);
  const bool bad_arguments = null_input || null_output || input_size == 0;
  if (bad_arguments) fuzz::Check(status == EFI_INVALID_PARAMETER, "bad arguments accepted", status);

  // Registers.
  const std::vector<sim::MmioAccess>& trace = c.env.machine.Trace();
  if (status == EFI_INVALID_PARAMETER) {
    fuzz::Check(trace.size() == trace_first, "registers touched for refused arguments");
  }
  CheckCommandAccesses(trace, trace_first, c.s3);
  if (!null_input && status != EFI_INVALID_PARAMETER) {
    // The command's words, in order, with zero filler after InputSize.
    uint32_t next = 0;
    for (size_t i = trace_first; i < trace.size(); ++i) {
      const sim::MmioAccess& a = trace[i];
      if (!a.write || !IsDataBufferWord(a.address - fuzz::kTpmBase)) continue;
      fuzz::Check(a.address - fuzz::kTpmBase == fuzz::kDataBufferOffset + 4 * next, "command word out of order");
      uint8_t expected[4] = {0, 0, 0, 0};
      for (uint32_t b = 0; b < 4 && 4 * next + b < input_size; ++b) expected[b] = input.data()[4 * next + b];
      uint32_t word;
      std::memcpy(&word, expected, 4);
      fuzz::Check(a.value == word, "command word garbled", next, a.value);
      ++next;
    }
    fuzz::Check(next == 0 || next == (input_size + 3) / 4, "command words", next, input_size);
  }

  // Locality 0 before the command: the first write of the command's
  // addresses and sizes comes after a reading of TPM_LOC_STATE that shows
  // it granted, or, with no reading before it, after a recorded state that
  // does.
  for (size_t i = trace_first; i < trace.size(); ++i) {
    if (!trace[i].write || trace[i].address != fuzz::kTpmBase + kCmdLaddr) continue;
    std::optional<uint32_t> seen;
    for (size_t k = trace_first; k < i; ++k) {
      if (!trace[k].write && trace[k].address == fuzz::kTpmBase + kLocState) seen = trace[k].value;
    }
    fuzz::Check(ShowsLocalityZeroGranted(seen.value_or(recorded_before)), "command sent without locality 0",
                seen.value_or(recorded_before));
    break;
  }

  // Response.
  const uint8_t* image = c.tpm.image().bytes.data();
  uint32_t size_after;
  std::memcpy(&size_after, size_word.data(), 4);
  if (status == EFI_SUCCESS) {
    const uint32_t header_size = fuzz::BigEndian32(image + 2);
    fuzz::Check(BigEndian16(image) != 0x00C4, "command tag accepted");
    fuzz::Check(header_size >= 10 && header_size <= fuzz::kDataBufferSize && header_size <= capacity,
                "response size accepted", header_size, capacity);
    fuzz::Check(size_after >= header_size && size_after <= capacity && size_after <= header_size + 3,
                "OutputSize on success", size_after, header_size);
    fuzz::Check(std::memcmp(output.data(), image, size_after) == 0, "response garbled");
  }
  if (status == EFI_BUFFER_TOO_SMALL) {
    fuzz::Check(size_after == fuzz::BigEndian32(image + 2), "OutputSize when too small", size_after);
  }
  if (status == EFI_INVALID_PARAMETER && !null_size) fuzz::Check(size_after == capacity, "OutputSize touched");
  if (c.s3 && (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL)) {
    const sim::MmioAccess& last = trace.back();
    fuzz::Check(last.write && last.address == fuzz::kTpmBase + kCtrlReq && last.value == 2, "no go-idle in S3");
  }

  // HOBs: only the recorded locality state (from 0 to the first reading) and
  // the log may change.
  const Snapshot after = TakeSnapshot(c.env);
  std::vector<uint8_t> allowed(before.used, 0);
  if (after.used != before.used) {
    for (uint32_t i = 0; i < sizeof(EFI_HOB_HANDOFF_INFO_TABLE); ++i) allowed[i] = 1;
    for (uint32_t i = before.used - sizeof(EFI_HOB_GENERIC_HEADER); i < before.used; ++i) allowed[i] = 1;
  }
  auto* base = reinterpret_cast<const uint8_t*>(c.env.foundation().HobList());
  for (EFI_HOB_GENERIC_HEADER* hob : c.env.GuidHobs(PerformanceLogHobGuid)) {
    const uint32_t at = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(hob) - base);
    for (uint32_t i = at + GUID_HOB_DATA_OFFSET; i < at + HobLengthOf(hob) && i < before.used; ++i) allowed[i] = 1;
  }
  if (field >= 0) {
    uint32_t recorded_after;
    std::memcpy(&recorded_after, &after.bytes[field], 4);
    if (recorded_before != 0) {
      fuzz::Check(recorded_after == recorded_before, "recorded locality state replaced");
    } else if (recorded_after != 0) {
      // The first reading of TPM_LOC_STATE in this call.
      bool found = false;
      for (size_t i = trace_first; i < trace.size() && !found; ++i) {
        if (!trace[i].write && trace[i].address == fuzz::kTpmBase + kLocState) {
          fuzz::Check(trace[i].value == recorded_after, "recorded other than the first reading");
          found = true;
        }
      }
      fuzz::Check(found, "recorded without a reading");
    }
    for (int64_t i = field; i < field + 4; ++i) allowed[i] = 1;
  }
  fuzz::CheckOnlyAllowedChanged(before.bytes.data(), after.bytes.data(), allowed, "HOB byte written");

  // The marks: the start, then the end mark of the outcome, or none when
  // locality 0 was not obtained.
  const std::vector<uint16_t> ids = sim::PerformanceRecordIds(c.env);
  fuzz::Check(ids.size() >= log_before + 1 && ids.size() <= log_before + 2, "marks logged", ids.size() - log_before);
  fuzz::Check(ids[log_before] == CrbOnlyMarkStart, "start mark", ids[log_before]);
  if (ids.size() == log_before + 1) {
    fuzz::Check(status == EFI_DEVICE_ERROR, "end mark missing", status);
  } else {
    const uint16_t end = ids[log_before + 1];
    const bool ok = (status == EFI_SUCCESS && end == CrbOnlyMarkSuccess) ||
                    (status == EFI_INVALID_PARAMETER && end == CrbOnlyMarkBadArguments) ||
                    (status == EFI_DEVICE_ERROR && (end == CrbOnlyMarkSendFailed || end == CrbOnlyMarkReceiveFailed)) ||
                    (status == EFI_BUFFER_TOO_SMALL && end == CrbOnlyMarkReceiveFailed);
    fuzz::Check(ok, "end mark does not match the outcome", end, status);
  }
}

void RequestUse(Context& c, uint32_t presence, bool presence_mapped) {
  const size_t trace_first = c.env.machine.Trace().size();
  const EFI_STATUS status = CrbOnlyRequestUse();
  const std::vector<sim::MmioAccess>& trace = c.env.machine.Trace();
  const uint32_t seen = presence_mapped ? presence : 0xFFFFFFFF;
  fuzz::Check(trace.size() - trace_first == ((seen & 0xF) == 0xF ? 1u : 2u), "presence test accesses");
  fuzz::Check(
      !trace[trace_first].write && trace[trace_first].address == kPresenceAddress && trace[trace_first].width == 4,
      "presence read");
  bool present = (seen & 0xF) != 0xF;
  if (present) {
    const sim::MmioAccess& id = trace[trace_first + 1];
    fuzz::Check(!id.write && id.address == fuzz::kTpmBase + kInterfaceId && id.width == 1, "interface id read");
    present = id.value != 0xFF;
  }
  fuzz::Check(status == (present ? EFI_SUCCESS : EFI_DEVICE_ERROR), "presence verdict", status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The plan first, so that short inputs already reach the exchanges: each
  // call is a command unless its choice says otherwise (an exhausted input
  // reads as zeros).
  const int calls = in.ConsumeIntegralInRange(1, 3);
  bool request_use[3] = {};
  for (bool& r : request_use) r = in.ConsumeIntegralInRange(0, 3) == 3;
  const bool s3 = in.ConsumeBool();
  sim::PeiEnvironment env(s3 ? BOOT_ON_S3_RESUME : BOOT_WITH_FULL_CONFIGURATION);
  env.machine.timing.io_read_ns = kPmReadNs;
  AddLocalityHobs(in, env);

  const bool presence_mapped = in.ConsumeBool();
  const uint32_t presence = in.ConsumeIntegral<uint32_t>();
  std::unique_ptr<sim::PciConfigRegister> presence_register;
  if (presence_mapped) presence_register = std::make_unique<sim::PciConfigRegister>(env.machine, presence);

  const uint32_t capacity_hint = in.ConsumeIntegralInRange<uint32_t>(0, 4000);
  // Values that end each wait: locality 0 granted (or only valid), requests
  // taken, no error, START clear.
  const std::map<uint32_t, std::vector<uint32_t>> hints = {
      {kLocState, {0x82, 0x83, 0x80}}, {kInterfaceId, {0}}, {kCtrlReq, {0}}, {kCtrlSts, {0}}, {kCtrlStart, {0}}};
  fuzz::ScriptedTpm tpm(in, hints,
                        fuzz::MakeResponseImage(in, capacity_hint, in.ConsumeIntegralInRange<uint32_t>(10, 64)),
                        fuzz::kCrbOnlyScriptOdds);
  env.machine.Map(fuzz::kTpmBase, fuzz::kTpmBlockSize, &tpm);

  Context c{env, tpm, s3};
  for (int i = 0; i < calls; ++i) {
    if (request_use[i]) {
      RequestUse(c, presence, presence_mapped);
    } else {
      Submit(in, c);
    }
  }
  env.machine.Unmap(&tpm);
  return 0;
}
