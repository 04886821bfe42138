// The performance log against log HOBs that other modules left behind: any
// UsedBytes, any Full, any HOB length, mixed with unrelated HOBs, a HOB list
// that may run out of room, and any arguments to LogPerformanceEvent.
//
// After each call, every byte of the HOB memory that changed must belong to
// what the call may write: a log HOB's UsedBytes or Full, the one record
// slot it appended (inside the HOB's real length), or a log HOB it created.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "perf/perf_log.h"
#include "platform/hob.h"
#include "sim/pei_environment.h"

namespace {

constexpr uint32_t kCreatedHobLength = GUID_HOB_DATA_OFFSET + PerformanceLogDataSize;  // 10396
constexpr uint32_t kPhitBytes = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
constexpr uint32_t kEndHobBytes = sizeof(EFI_HOB_GENERIC_HEADER);
// Two calibrations at most (the reading and its conversion), each about
// 101 us of virtual time, plus the HOB walk.
constexpr uint64_t kMaxCallNs = 1'000'000;

constexpr const char* kNames[] = {"SEC",
                                  "PEI",
                                  "DXE",
                                  "BDS",
                                  "DB:Start:",
                                  "DB:Support:",
                                  "DB:Stop:",
                                  "LoadImage:",
                                  "StartImage:",
                                  "PEIM",
                                  "EventRec",
                                  "",
                                  "PEIMX",
                                  "Sec",
                                  "a name of exactly 23 ch",
                                  "a name longer than twenty-three"};

struct LogHob {
  uint32_t offset;  // from the start of the HOB memory
  uint32_t length;  // HobLength
};

std::vector<LogHob> LogHobs(sim::PeiEnvironment& env) {
  const auto* base = reinterpret_cast<const uint8_t*>(env.foundation().HobList());
  std::vector<LogHob> hobs;
  for (EFI_HOB_GENERIC_HEADER* hob : env.GuidHobs(PerformanceLogHobGuid)) {
    hobs.push_back({static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(hob) - base), HobLengthOf(hob)});
  }
  return hobs;
}

uint32_t ReadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

void CheckRecord(const uint8_t* record) {
  StringEventRecord r;
  std::memcpy(&r, record, sizeof(r));
  fuzz::Check(r.RecordType == STRING_EVENT_RECORD_TYPE, "record type", r.RecordType);
  fuzz::Check(r.RecordLength == sizeof(StringEventRecord), "record length", r.RecordLength);
  fuzz::Check(r.Revision == 1, "record revision", r.Revision);
  fuzz::Check(std::memcmp(&r.Guid, &ModuleGuid, sizeof(EFI_GUID)) == 0, "record GUID");
  fuzz::Check(std::memchr(r.Name, 0, sizeof(r.Name)) != nullptr, "record name not terminated");
}

void AddExistingHobs(FuzzedDataProvider& in, sim::PeiEnvironment& env) {
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) {
    const int kind = in.ConsumeIntegralInRange(0, 3);
    if (kind == 3) {  // an unrelated GUID HOB
      std::vector<uint8_t> data(in.ConsumeIntegralInRange<uint16_t>(0, 600), 0x3C);
      const EFI_GUID other = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, in.ConsumeIntegral<uint8_t>()}};
      env.AddGuidHob(other, data.data(), static_cast<uint16_t>(data.size()));
      continue;
    }
    // A log HOB: the standard size, a size near it, or anything short.
    uint16_t size = PerformanceLogDataSize;
    if (kind == 1) size = static_cast<uint16_t>(PerformanceLogDataSize - 200 + in.ConsumeIntegralInRange(0, 400));
    if (kind == 2) size = in.ConsumeIntegralInRange<uint16_t>(0, 200);
    std::vector<uint8_t> data(size, in.ConsumeIntegral<uint8_t>());
    LogHeader header{};
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        header.UsedBytes = in.ConsumeIntegralInRange<uint32_t>(0, PerformanceLogRecordAreaSize + 100);
        break;
      case 1:
        header.UsedBytes = 0xFFFFFFFFu - in.ConsumeIntegralInRange<uint32_t>(0, 200);
        break;
      case 2:
        header.UsedBytes = in.ConsumeIntegralInRange<uint32_t>(0, 20) * sizeof(StringEventRecord);
        break;
      default:
        header.UsedBytes = in.ConsumeIntegral<uint32_t>();
        break;
    }
    header.Reserved = in.ConsumeIntegral<uint32_t>();
    header.Full = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : 0;
    if (!data.empty()) std::memcpy(data.data(), &header, std::min<size_t>(sizeof(header), data.size()));
    env.AddGuidHob(PerformanceLogHobGuid, data.data(), size);
  }
}

void OneCall(FuzzedDataProvider& in, sim::PeiEnvironment& env) {
  // The caller's name, between canaries; sometimes no name at all.
  std::string name;
  bool null_name = false;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      name = kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
      break;
    case 1:
      null_name = true;
      break;
    default:
      name = in.ConsumeRandomLengthString(40);
      break;
  }
  fuzz::GuardedBuffer name_buffer(name.size() + 1);
  std::memcpy(name_buffer.data(), name.c_str(), name.size() + 1);
  const char* name_arg = null_name ? nullptr : reinterpret_cast<const char*>(name_buffer.data());

  uint64_t counter = 0;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      counter = in.ConsumeIntegralInRange<uint64_t>(0, 1);
      break;
    default:
      counter = in.ConsumeIntegral<uint64_t>();
      break;
  }
  uint16_t id = in.ConsumeIntegral<uint16_t>();
  if (in.ConsumeBool()) id = static_cast<uint16_t>(0x3400 + in.ConsumeIntegralInRange(0, 5));
  if (in.ConsumeBool()) id = in.ConsumeIntegralInRange<uint16_t>(0, 0x60);
  const uint32_t attribute =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 2) : in.ConsumeIntegral<uint32_t>();

  // What the HOB memory looked like before the call.
  auto* base = reinterpret_cast<uint8_t*>(env.foundation().HobList());
  const uint32_t used_before = env.foundation().HobBytesUsed();
  const std::vector<uint8_t> before(base, base + used_before);
  const std::vector<LogHob> logs_before = LogHobs(env);
  const uint64_t start_ns = env.machine.NowNs();

  const EFI_STATUS status = LogPerformanceEvent(name_arg, counter, id, attribute);

  fuzz::Check(name_buffer.Intact(), "name canary");
  fuzz::Check(env.machine.NowNs() - start_ns <= kMaxCallNs, "call took too long", env.machine.NowNs() - start_ns);
  fuzz::Check(env.machine.interrupts_enabled, "interrupts left disabled");
  fuzz::Check(status == EFI_SUCCESS || status == EFI_UNSUPPORTED || status == EFI_INVALID_PARAMETER ||
                  status == EFI_OUT_OF_RESOURCES,
              "unexpected status", status);

  // Every changed byte of the old list must be one the call may write.
  const uint32_t used_after = env.foundation().HobBytesUsed();
  fuzz::Check(used_after >= used_before, "HOB list shrank");
  const bool created = used_after != used_before;
  std::vector<uint8_t> allowed(used_before, 0);
  if (created) {
    // The PHIT HOB's end-of-list pointer and the old end-of-list HOB.
    for (uint32_t i = 0; i < kPhitBytes; ++i) allowed[i] = 1;
    for (uint32_t i = used_before - kEndHobBytes; i < used_before; ++i) allowed[i] = 1;
  }
  uint32_t appended = 0;
  for (const LogHob& hob : logs_before) {
    const uint32_t data = hob.offset + GUID_HOB_DATA_OFFSET;
    if (hob.length < GUID_HOB_DATA_OFFSET + sizeof(LogHeader)) {
      continue;  // too short for a header: nothing of it may change
    }
    for (uint32_t i = 0; i < 4; ++i) allowed[data + i] = 1;   // UsedBytes
    for (uint32_t i = 8; i < 12; ++i) allowed[data + i] = 1;  // Full
    const uint32_t old_used = ReadU32(&before[data]);
    const uint32_t new_used = ReadU32(base + data);
    const uint32_t old_full = ReadU32(&before[data + 8]);
    const uint32_t new_full = ReadU32(base + data + 8);
    if (new_full != old_full) fuzz::Check(old_full == 0 && new_full == 1, "Full changed other than 0 to 1");
    if (new_used != old_used) {
      fuzz::Check(new_used == old_used + sizeof(StringEventRecord), "UsedBytes grew by other than a record", old_used,
                  new_used);
      fuzz::Check(old_full == 0 && new_full == 0, "record appended to a full HOB");
      // The slot must lie wholly inside this HOB's real length.
      const uint64_t slot = uint64_t{data} + sizeof(LogHeader) + old_used;
      fuzz::Check(slot + sizeof(StringEventRecord) <= uint64_t{hob.offset} + hob.length, "record past the HOB end",
                  old_used, hob.length);
      fuzz::Check(old_used + sizeof(StringEventRecord) <= PerformanceLogRecordAreaSize, "record past the area");
      for (uint32_t i = 0; i < sizeof(StringEventRecord); ++i) allowed[slot + i] = 1;
      CheckRecord(base + slot);
      ++appended;
    }
  }
  fuzz::CheckOnlyAllowedChanged(before.data(), base, allowed, "byte outside the log written");

  // Log HOBs the call created: standard length, zeroed, at most one record.
  for (const LogHob& hob : LogHobs(env)) {
    if (hob.offset < used_before - kEndHobBytes) continue;
    fuzz::Check(hob.length == kCreatedHobLength, "created log HOB length", hob.length);
    const uint8_t* data = base + hob.offset + GUID_HOB_DATA_OFFSET;
    const uint32_t used = ReadU32(data);
    fuzz::Check(used == 0 || used == sizeof(StringEventRecord), "created HOB UsedBytes", used);
    fuzz::Check(ReadU32(data + 4) == 0 && ReadU32(data + 8) == 0, "created HOB header");
    if (used != 0) {
      CheckRecord(data + sizeof(LogHeader));
      ++appended;
    }
    fuzz::Check(fuzz::AllZero(data + sizeof(LogHeader) + used, PerformanceLogDataSize - sizeof(LogHeader) - used),
                "created HOB not zeroed");
  }
  fuzz::Check(appended == (status == EFI_SUCCESS ? 1u : 0u), "records appended", appended, status);
  if (status == EFI_OUT_OF_RESOURCES) fuzz::Check(!created, "HOB created yet out of resources");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint32_t memory = 1024 * in.ConsumeIntegralInRange<uint32_t>(8, 64);
  sim::PeiEnvironment env(BOOT_WITH_FULL_CONFIGURATION, memory);
  AddExistingHobs(in, env);
  if (in.ConsumeBool())
    env.foundation().FailCreateHob(in.ConsumeIntegralInRange(0, 3), in.ConsumeIntegralInRange(1, 3));
  const int calls = in.ConsumeIntegralInRange(1, 8);
  for (int i = 0; i < calls; ++i) OneCall(in, env);
  return 0;
}
