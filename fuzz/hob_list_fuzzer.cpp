// The whole module over a HOB list that other modules left in any state:
// raw HOBs of every type and length (0 to 0xFFFF, shorter than their header,
// odd, running past the end of the list), named after the module's own HOBs
// or others, with any data, placed before the entry runs, before the trigger
// PPI is installed and before a few commands sent through the router; on a
// register model whose awaited signals come late (or never) and whose
// responses the input may write (raw bytes, bad sizes), as in the lockdown
// target.
//
// Input, read from the front (missing bytes read as 0):
//   11 platform bytes (see Platform below), then three HOB blocks (before
//   the entry, before the trigger, before the commands), each a count byte
//   and that many HOB descriptors (see AppendHob); then the hardware's
//   faults (see HardwareFaults), none when the input ends before them.
//
// What the module does to the list is checked against a reference written
// apart from it: a copy of the list on which the router's, the lockdown's
// and the performance log's rules are carried out, walked by the C
// later-phase user (tpm_user/), which reads the list by its own code. After
// ModuleEntry, the trigger and each command, and before and after every
// device call, the list must equal the copy byte for byte: the HOBs the
// registrations create, where and with what; the PendingSelectionHob the
// callback writes (the first well-formed one, with the chosen GUID while the
// lockdown runs, with the zero GUID afterwards); the log HOB each record
// lands in, at which offset, with which bytes (only its time stamp, and a
// LocalityStateHob's word that held 0, are the hardware's to choose); and no
// other byte of the list. Each device call must go to the entry the router's
// rules name at that moment, and where they name one of the module's own
// devices for the lockdown, its RequestUse and commands, byte for byte, must
// reach it (and the TPM) until the first step that fails. Also checked: each
// call ends within a bound of virtual time and of PM-timer polls; nothing
// reads or writes past the list's end-of-list HOB (the free HOB memory is
// poisoned for AddressSanitizer); the caller's command and response buffers
// are untouched outside the response, and OutputSize is within the capacity
// on success.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/lockdown.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/lockdown_sequence.h"
#include "fuzz/model_faults.h"
#include "perf/perf_log.h"
#include "platform/hob.h"
#include "platform/pi.h"
#include "router/router.h"
#include "sim/pei_environment.h"
#include "sim/tpm_hardware.h"
#include "tests/support/scripted_engine.h"
#include "tpm_user/tpm_user.h"

namespace {

constexpr uint32_t kHobMemoryBytes = 128 * 1024;
// What one block of raw HOBs may take, so that the module still has room
// for its own HOBs after all three.
constexpr uint32_t kBlockBytes = 24 * 1024;
constexpr uint32_t kEndHobBytes = sizeof(EFI_HOB_GENERIC_HEADER);

// A PM-timer read takes 30 us, as in the lockdown target: a 30 us poll then
// lasts 60 us plus the register read. The module's longest call is the
// lockdown: RequestUse (750 ms) and five commands, each within about 95 s of
// waits (90 s for the response, 2 s for a cancel, the ready and burst
// waits). Three times that, in time and in polls, bounds every call.
constexpr uint32_t kPmReadNs = 30'000;
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kMaxCallNs = 3 * (6 * 95 * kSecond);
constexpr uint64_t kMaxCallPolls = kMaxCallNs / 30'000;

constexpr EFI_GUID kOtherDeviceGuid = {0x6B1C0F2E, 0x4D3A, 0x4E59, {0x8A, 0x7B, 0x6C, 0x5D, 0x4E, 0x3F, 0x20, 0x11}};
constexpr EFI_GUID kOtherHobGuid = {0x1F2E3D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF0}};

void IgnoreResult(bool) {}

// --- reading the input from the front

// Bytes from the front; missing bytes read as 0. The Consume calls are
// FuzzedDataProvider's, so that the hardware's faults are drawn as in the
// lockdown target, but from the front: an input that ends early means no
// faults.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  void Bytes(uint8_t* to, size_t count) {
    for (size_t i = 0; i < count; ++i) to[i] = Byte();
  }

  bool ConsumeBool() { return (Byte() & 1) != 0; }
  template <typename T>
  T ConsumeIntegral() {
    uint64_t raw = 0;
    for (size_t i = 0; i < sizeof(T); ++i) raw |= uint64_t{Byte()} << (8 * i);
    return static_cast<T>(raw);
  }
  // As many bytes as the range needs, taken modulo its size.
  template <typename T>
  T ConsumeIntegralInRange(T min, T max) {
    const uint64_t range = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
    uint64_t raw = 0;
    for (uint64_t span = range, shift = 0; span != 0; span >>= 8, shift += 8) raw |= uint64_t{Byte()} << shift;
    return static_cast<T>(static_cast<uint64_t>(min) + (range == UINT64_MAX ? raw : raw % (range + 1)));
  }
  template <typename T>
  std::vector<T> ConsumeBytes(size_t count) {
    const size_t available = std::min(count, size_ - std::min(size_, at_));
    std::vector<T> bytes(data_ + at_, data_ + at_ + available);
    at_ += available;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// --- devices of other modules. Every ActiveDeviceHob or CandidateDeviceHob
// that comes with the raw HOBs names these operations, so that the module
// can call them; the generator keeps such HOBs whole and keeps their names
// out of every other byte it writes, so no walk finds another entry than
// these and the module's own.

EFI_STATUS EFIAPI ForeignSubmit(uint32_t, const uint8_t*, uint32_t* output_size, uint8_t* output) {
  static constexpr uint8_t kResponse[] = {0x80, 0x01, 0, 0, 0, 10, 0, 0, 0, 0};
  if (*output_size < sizeof(kResponse)) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(output, kResponse, sizeof(kResponse));
  *output_size = sizeof(kResponse);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ForeignRequestUse() { return EFI_SUCCESS; }

// --- raw HOBs

const EFI_GUID* const kNames[] = {&ActiveDeviceHobGuid,     &CandidateDeviceHobGuid, &PendingSelectionHobGuid,
                                  &LocalityStateHobGuid,    &PerformanceLogHobGuid,  &kOtherHobGuid,
                                  &PendingSelectionHobGuid, &CandidateDeviceHobGuid};
const EFI_GUID* const kDevices[] = {&DiscreteTpmGuid, &CrbOnlyTpmGuid, &ZeroGuid, &kOtherDeviceGuid};

uint16_t HobType(uint8_t choice, Reader& in) {
  switch (choice % 16) {
    case 10:
      return EFI_HOB_TYPE_END_OF_HOB_LIST;
    case 11:
      return EFI_HOB_TYPE_HANDOFF;
    case 12:
      return 0x0002;  // memory allocation
    case 13:
      return 0x0006;  // CPU
    case 14:
    case 15:
      return in.U16();
    default:
      return EFI_HOB_TYPE_GUID_EXTENSION;
  }
}

uint16_t HobLength(uint8_t choice, uint16_t raw) {
  switch (choice % 16) {
    case 0:
      return raw % 8;  // shorter than the header
    case 1:
      return 8 + raw % 16;  // shorter than a GUID HOB's header
    case 2:
      return 24 + raw % 16;  // shorter than a PendingSelectionHob
    case 3:
      return 40 + raw % 8;  // shorter than a device record's HOB
    case 4:
      return PendingSelectionHobLength;
    case 5:
      return ActiveDeviceHobLength;
    case 6:
      return 28;  // a LocalityStateHob
    case 7:
      return 36 + raw % 4;  // a log HOB's header, no room for a record
    case 8:
      return static_cast<uint16_t>(36 + 58 * (raw % 4) + raw % 3);  // a few records' room
    case 9:
      return GUID_HOB_DATA_OFFSET + PerformanceLogDataSize;
    case 10:
      return 0xFFFF;
    case 11:
      return static_cast<uint16_t>(raw | 1);  // odd
    case 12:
      return static_cast<uint16_t>(24 + raw % 200);
    default:
      return raw;
  }
}

// One HOB descriptor: type choice [, raw type], name choice, length choice,
// raw length (2), cut choice [, cut length (2)], content kind, content
// length, content bytes. The HOB is written with its length's bytes (at
// least its 8-byte header), or cut short; a cut HOB or a length beyond the
// block leaves the lengths no longer adding up.
bool IsEntryHobName(const EFI_GUID& name) { return &name == &ActiveDeviceHobGuid || &name == &CandidateDeviceHobGuid; }

FUZZ_NOT_COVERED void AppendHob(Reader& in, std::vector<uint8_t>& block, std::vector<size_t>& entry_names) {
  const uint16_t type = HobType(in.Byte(), in);
  const EFI_GUID& name = *kNames[in.Byte() % std::size(kNames)];
  const uint8_t length_choice = in.Byte();
  const uint16_t length = HobLength(length_choice, in.U16());
  const uint8_t cut = in.Byte();
  // A device record's HOB is never cut short or left running past the
  // block: its operations must be callable once any walk reaches it.
  const bool entry_hob = type == EFI_HOB_TYPE_GUID_EXTENSION && IsEntryHobName(name);
  const uint16_t cut_length = cut % 8 == 7 ? in.U16() : 0;
  // The data area: a device GUID first (pending selection, device record),
  // or a log header, or nothing; then content bytes, then a fill.
  const uint8_t kind = in.Byte();
  std::vector<uint8_t> data;
  switch (kind % 4) {
    case 1: {
      const EFI_GUID& device = *kDevices[(kind >> 2) % std::size(kDevices)];
      data.assign(reinterpret_cast<const uint8_t*>(&device), reinterpret_cast<const uint8_t*>(&device) + 16);
      break;
    }
    case 2: {
      LogHeader header{};
      header.UsedBytes = (kind >> 2) % 4 == 0 ? 0 : (kind >> 2) % 4 == 1 ? 58u * (kind >> 4) : in.U32();
      header.Full = (kind >> 7) != 0 ? in.U32() : 0;
      data.assign(reinterpret_cast<const uint8_t*>(&header), reinterpret_cast<const uint8_t*>(&header) + 12);
      break;
    }
    default:
      break;
  }
  std::vector<uint8_t> content(in.Byte() % 64);
  in.Bytes(content.data(), content.size());
  data.insert(data.end(), content.begin(), content.end());
  const uint8_t fill = content.empty() ? 0 : content.back();

  // The bytes written: the HOB's length, but at least its 8-byte header, and
  // for a GUID HOB its name and data whatever the length says; or cut short.
  size_t bytes =
      std::max<size_t>(length, type == EFI_HOB_TYPE_GUID_EXTENSION ? GUID_HOB_DATA_OFFSET + data.size() : kEndHobBytes);
  if (cut % 8 == 7 && !entry_hob) bytes = std::min<size_t>(bytes, kEndHobBytes + cut_length % 64);
  const size_t room = kBlockBytes - block.size();
  if (room < kEndHobBytes || (entry_hob && bytes > room)) return;
  bytes = std::min(bytes, room);
  std::vector<uint8_t> hob(bytes, 0);
  std::memcpy(&hob[0], &type, sizeof(type));
  std::memcpy(&hob[2], &length, sizeof(length));
  std::memcpy(&hob[8], &name, std::min<size_t>(sizeof(EFI_GUID), bytes - 8));
  for (size_t i = GUID_HOB_DATA_OFFSET; i < bytes; ++i) {
    const size_t k = i - GUID_HOB_DATA_OFFSET;
    hob[i] = k < data.size() ? data[k] : fill;
  }
  if (entry_hob && bytes >= ActiveDeviceHobLength) {
    TpmDeviceEntry entry;
    std::memcpy(&entry, &hob[GUID_HOB_DATA_OFFSET], sizeof(entry));
    entry.SubmitCommand = ForeignSubmit;
    entry.RequestUse = ForeignRequestUse;
    std::memcpy(&hob[GUID_HOB_DATA_OFFSET], &entry, sizeof(entry));
  }
  if (entry_hob && bytes >= sizeof(EFI_HOB_GUID_TYPE)) entry_names.push_back(block.size() + 8);
  block.insert(block.end(), hob.begin(), hob.end());
}

// The device-record names anywhere but in the name field of a HOB written
// as one: one byte of each is changed.
FUZZ_NOT_COVERED void ScrubEntryNames(std::vector<uint8_t>& block, const std::vector<size_t>& entry_names) {
  for (const EFI_GUID* name : {&ActiveDeviceHobGuid, &CandidateDeviceHobGuid}) {
    const auto* pattern = reinterpret_cast<const uint8_t*>(name);
    for (size_t at = 0; at + sizeof(EFI_GUID) <= block.size(); ++at) {
      if (std::memcmp(&block[at], pattern, sizeof(EFI_GUID)) != 0) continue;
      if (std::find(entry_names.begin(), entry_names.end(), at) != entry_names.end()) continue;
      block[at] ^= 0x80;
    }
  }
}

FUZZ_NOT_COVERED std::vector<uint8_t> HobBlock(Reader& in) {
  std::vector<uint8_t> block;
  std::vector<size_t> entry_names;
  const int count = in.Byte() % 9;
  for (int i = 0; i < count; ++i) AppendHob(in, block, entry_names);
  ScrubEntryNames(block, entry_names);
  return block;
}

// --- the platform's TPM

// The first platform byte picks the hardware by its number, % 5
// (fuzz/hob_list_seeds.py writes those numbers).
using Hardware = sim::TpmHardware;
static_assert(std::size(sim::kAllTpmHardware) == 5);

// What a TPM answers to its k-th command: success, unless the platform
// byte `choice` makes one command of the lockdown fail or meet an
// initialised TPM.
test_support::ScriptedEngine::Answer StandInAnswers(uint8_t choice) {
  return [choice](std::span<const uint8_t>, size_t k) -> std::vector<uint8_t> {
    uint16_t code = 0;
    if (choice % 4 == 1 && k == 0) code = 0x100;                   // TPM_RC_INITIALIZE
    if (choice % 4 == 2 && k == (choice >> 2) % 6u) code = 0x101;  // TPM_RC_FAILURE
    return {
        0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  };
}

// Places a block of raw HOBs at the end of the list, as a module dispatched
// now would leave them.
FUZZ_NOT_COVERED void Place(sim::PeiEnvironment& env, const std::vector<uint8_t>& block) {
  // No room left: the list stays as it was.
  if (!block.empty()) IgnoreResult(env.AddRawHobs(block));
}

// --- the reference: the list copied, and the module's rules carried out
// on the copy, walked by the C later-phase user

constexpr size_t kTimeStampAt = offsetof(StringEventRecord, TimeStamp);
constexpr uint32_t kLogHeaderHobLength = GUID_HOB_DATA_OFFSET + sizeof(LogHeader);

class ReferenceList {
 public:
  ReferenceList() : memory_(kHobMemoryBytes / 8, 0) {}

  // The live list, copied; the PHIT's end-of-list address is made the
  // copy's own, so that a walk of the copy stays in the copy.
  FUZZ_NOT_COVERED void Load(sim::PeiEnvironment& env) {
    used_ = env.foundation().HobBytesUsed();
    std::memcpy(Bytes(), env.foundation().HobList(), used_);
    SetEnd();
    free_.clear();
  }

  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(memory_.data()); }
  const void* List() { return Bytes(); }
  uint32_t Used() const { return used_; }
  uint32_t OffsetOf(const void* at) { return static_cast<uint32_t>(static_cast<const uint8_t*>(at) - Bytes()); }
  uint16_t LengthAt(uint32_t offset) { return HobLengthOf(Bytes() + offset); }

  // The first GUID HOB named `name` of at least `minimum` bytes, from
  // `from` (0: the list's start), as the C user finds it; -1 when none.
  int64_t Find(const EFI_GUID& name, uint32_t minimum, uint32_t from = 0) {
    const TPMPEI_HOB_GUID_TYPE* hob = TpmUserFindGuidHob(List(), from == 0 ? nullptr : Bytes() + from,
                                                         reinterpret_cast<const TPMPEI_GUID*>(&name), minimum);
    return hob == nullptr ? int64_t{-1} : int64_t{OffsetOf(hob)};
  }
  // The entry the router's rules name now, as the C user finds it.
  int64_t Active() {
    const TPMPEI_TPM_DEVICE_ENTRY* entry = TpmUserFindActiveDevice(List());
    return entry == nullptr ? int64_t{-1} : int64_t{OffsetOf(entry)};
  }
  int64_t Candidate(const EFI_GUID& device) {
    const TPMPEI_TPM_DEVICE_ENTRY* entry = TpmUserFindCandidate(List(), reinterpret_cast<const TPMPEI_GUID*>(&device));
    return entry == nullptr ? int64_t{-1} : int64_t{OffsetOf(entry)};
  }

  // Whether a walk from `from` gets to the end-of-list HOB the PHIT
  // records: by HobLength, ending early at a HOB shorter than its header,
  // one running past that end, or an end-of-list HOB before it.
  FUZZ_NOT_COVERED bool ReachesEnd(uint32_t from) {
    const uint32_t end = used_ - kEndHobBytes;
    uint32_t at = from;
    while (at < end) {
      EFI_HOB_GENERIC_HEADER header;
      std::memcpy(&header, Bytes() + at, sizeof(header));
      if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobLength < kEndHobBytes ||
          header.HobLength > end - at) {
        return false;
      }
      at += header.HobLength;
    }
    return at == end;
  }

  // CreateHob and NewGuidHobWithData as the foundation and the module do
  // them: the HOB where the end-of-list HOB was, the end-of-list HOB after
  // it; nothing when the HOB memory cannot take it. Returns the new HOB's
  // data offset, or -1.
  FUZZ_NOT_COVERED int64_t CreateGuidHob(const EFI_GUID& name, const void* data, uint32_t size) {
    const uint32_t length = GUID_HOB_DATA_OFFSET + size;
    if (used_ + length > kHobMemoryBytes) return -1;
    const uint32_t at = used_ - kEndHobBytes;
    const EFI_HOB_GENERIC_HEADER header = {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(length), 0};
    std::memcpy(Bytes() + at, &header, sizeof(header));
    std::memcpy(Bytes() + at + sizeof(header), &name, sizeof(name));
    std::memcpy(Bytes() + at + GUID_HOB_DATA_OFFSET, data, size);
    const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, kEndHobBytes, 0};
    std::memcpy(Bytes() + at + length, &end, sizeof(end));
    used_ += length;
    SetEnd();
    return at + GUID_HOB_DATA_OFFSET;
  }

  void Write(uint32_t offset, const void* data, uint32_t size) { std::memcpy(Bytes() + offset, data, size); }
  // Bytes whose value the hardware chooses: taken from the live list.
  void Free(uint32_t offset, uint32_t size) { free_.push_back({offset, size}); }

  // The first byte where the live list differs, or -1. The PHIT's two
  // addresses that CreateHob moves are compared as offsets; bytes freed
  // above take the live values.
  FUZZ_NOT_COVERED int64_t Differs(sim::PeiEnvironment& env) {
    if (env.foundation().HobBytesUsed() != used_) return 0x7FFFFFFF;
    const auto* live = reinterpret_cast<const uint8_t*>(env.foundation().HobList());
    for (size_t field : {offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom),
                         offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList)}) {
      uint64_t live_address, own_address;
      std::memcpy(&live_address, live + field, 8);
      std::memcpy(&own_address, Bytes() + field, 8);
      if (live_address - reinterpret_cast<uintptr_t>(live) != own_address - reinterpret_cast<uintptr_t>(Bytes())) {
        return static_cast<int64_t>(field);
      }
    }
    for (const auto& [offset, size] : free_) std::memcpy(Bytes() + offset, live + offset, size);
    free_.clear();
    constexpr uint32_t kAddresses = offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom);
    constexpr uint32_t kPhitEnd = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    for (const auto& [from, to] : {std::pair<uint32_t, uint32_t>{0, kAddresses}, {kPhitEnd, used_}}) {
      if (std::memcmp(Bytes() + from, live + from, to - from) == 0) continue;
      for (uint32_t i = from; i < to; ++i) {
        if (Bytes()[i] != live[i]) return i;
      }
    }
    return -1;
  }

  FUZZ_NOT_COVERED void Expect(sim::PeiEnvironment& env, const char* what) {
    const int64_t at = Differs(env);
    fuzz::Check(at < 0, what, static_cast<uint64_t>(at), used_);
  }

  // A copy, to try one outcome on.
  ReferenceList& operator=(const ReferenceList& other) {
    used_ = other.used_;
    std::memcpy(Bytes(), other.memory_.data(), used_);
    free_ = other.free_;
    SetEnd();
    return *this;
  }
  ReferenceList(const ReferenceList&) = delete;

 private:
  void SetEnd() {
    const uint64_t end = reinterpret_cast<uintptr_t>(Bytes()) + used_ - kEndHobBytes;
    const uint64_t bottom = end + kEndHobBytes;
    std::memcpy(Bytes() + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &end, 8);
    std::memcpy(Bytes() + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom), &bottom, 8);
  }

  std::vector<uint64_t> memory_;                     // 8-byte aligned, as the foundation's
  std::vector<std::pair<uint32_t, uint32_t>> free_;  // offset, size
  uint32_t used_ = 0;
};

// RegisterTpmDevice's rules, carried out on the reference.
FUZZ_NOT_COVERED void RegisterOn(ReferenceList& ref, const TpmDeviceEntry& entry, const EFI_GUID& selection) {
  if (std::memcmp(&selection, &ZeroGuid, sizeof(EFI_GUID)) == 0) {
    if (ref.Find(PendingSelectionHobGuid, PendingSelectionHobLength) < 0) {
      (void)ref.CreateGuidHob(PendingSelectionHobGuid, &ZeroGuid, sizeof(EFI_GUID));
    }
    if (ref.Candidate(entry.DeviceGuid) < 0) (void)ref.CreateGuidHob(CandidateDeviceHobGuid, &entry, sizeof(entry));
  }
  if (std::memcmp(&selection, &entry.DeviceGuid, sizeof(EFI_GUID)) != 0) return;
  const int64_t active = ref.Active();
  if (active >= 0) {
    ref.Write(static_cast<uint32_t>(active), &entry, sizeof(entry));
  } else {
    (void)ref.CreateGuidHob(ActiveDeviceHobGuid, &entry, sizeof(entry));
  }
}

// One performance mark ("EventRec", the id given) on the reference: the
// first log HOB with room in list order takes the record, those without
// room met on the way are marked full, and a new log HOB is created at the
// end only when a walk gets there. The record's time stamp is the
// hardware's.
FUZZ_NOT_COVERED void MarkOn(ReferenceList& ref, uint16_t id) {
  uint32_t from = 0;
  int64_t slot = -1;
  uint32_t header = 0;
  for (int64_t hob = ref.Find(PerformanceLogHobGuid, kLogHeaderHobLength); hob >= 0;
       hob = ref.Find(PerformanceLogHobGuid, kLogHeaderHobLength, from)) {
    const uint32_t at = static_cast<uint32_t>(hob);
    const uint32_t length = ref.LengthAt(at);
    from = at + length;
    header = at + GUID_HOB_DATA_OFFSET;
    LogHeader log;
    std::memcpy(&log, ref.Bytes() + header, sizeof(log));
    if (log.Full != 0) continue;
    const uint32_t area = length - kLogHeaderHobLength;
    if (log.UsedBytes <= PerformanceLogRecordAreaSize - PerformanceLogSlotRoom && area >= sizeof(StringEventRecord) &&
        log.UsedBytes <= area - sizeof(StringEventRecord)) {
      slot = header + sizeof(LogHeader) + log.UsedBytes;
      break;
    }
    const uint32_t full = 1;
    ref.Write(header + offsetof(LogHeader, Full), &full, sizeof(full));
  }
  if (slot < 0) {
    if (!ref.ReachesEnd(from)) return;
    static const std::vector<uint8_t> kZeroData(PerformanceLogDataSize, 0);
    const int64_t data = ref.CreateGuidHob(PerformanceLogHobGuid, kZeroData.data(), PerformanceLogDataSize);
    if (data < 0) return;
    header = static_cast<uint32_t>(data);
    slot = header + sizeof(LogHeader);
  }
  const auto at = static_cast<uint32_t>(slot);
  const uint8_t fixed[] = {
      0x11, 0x10, sizeof(StringEventRecord), 1, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
  ref.Write(at, fixed, sizeof(fixed));
  ref.Free(at + kTimeStampAt, 8);
  ref.Write(at + offsetof(StringEventRecord, Guid), &ModuleGuid, sizeof(EFI_GUID));
  ref.Write(at + offsetof(StringEventRecord, Name), "EventRec", 9);
  uint32_t used;
  std::memcpy(&used, ref.Bytes() + header, sizeof(used));
  used += sizeof(StringEventRecord);
  ref.Write(header, &used, sizeof(used));
}

// The first LocalityStateHob's word, when it holds 0: the CRB-only device
// records the register's value there.
FUZZ_NOT_COVERED void LocalityOn(ReferenceList& ref) {
  const int64_t hob = ref.Find(LocalityStateHobGuid, 0);
  if (hob < 0 || ref.LengthAt(static_cast<uint32_t>(hob)) < GUID_HOB_DATA_OFFSET + 4) return;
  uint32_t word;
  std::memcpy(&word, ref.Bytes() + hob + GUID_HOB_DATA_OFFSET, sizeof(word));
  if (word == 0) ref.Free(static_cast<uint32_t>(hob) + GUID_HOB_DATA_OFFSET, 4);
}

// What a command to the CRB-only device leaves, by its status: a start
// mark, and an end mark telling the outcome unless locality 0 could not be
// obtained (a failure that only its lack of an end mark tells apart).
// The live list must show one of them.
FUZZ_NOT_COVERED void CrbOnlyCommandOn(ReferenceList& ref, EFI_STATUS status, sim::PeiEnvironment& env) {
  std::vector<std::optional<uint16_t>> ends;
  if (status == EFI_SUCCESS) {
    ends = {CrbOnlyMarkSuccess};
  } else if (status == EFI_INVALID_PARAMETER) {
    ends = {CrbOnlyMarkBadArguments};
  } else {
    ends = {std::nullopt, CrbOnlyMarkSendFailed, CrbOnlyMarkReceiveFailed};
  }
  static ReferenceList tried;
  int64_t first_difference = -1;
  for (const std::optional<uint16_t>& end : ends) {
    tried = ref;
    MarkOn(tried, CrbOnlyMarkStart);
    if (status != EFI_INVALID_PARAMETER) LocalityOn(tried);
    if (end) MarkOn(tried, *end);
    const int64_t at = tried.Differs(env);
    if (at < 0) {
      ref = tried;
      return;
    }
    if (first_difference < 0) first_difference = at;
  }
  fuzz::Fail("HOB byte differs from the reference after a CRB-only command", static_cast<uint64_t>(first_difference),
             status);
}

// --- device calls, watched

// The router entries the module can reach, pointed at wrappers of their
// own: each call must come to the entry the router's rules name then, and
// the list must hold what the reference holds before and after it.
constexpr size_t kWatchedEntries = 32;

struct Watched {
  uint32_t offset;  // the entry's, in the list
  TpmDeviceEntry original;
  int device;  // 0 discrete, 1 CRB-only: the module's own; 2 another module's
};

struct Watch {
  sim::PeiEnvironment* env;
  test_support::ScriptedEngine* engine;
  ReferenceList* ref;
  std::vector<Watched> entries;
  std::vector<fuzz::DeviceCall> calls;  // `device`: the entry's index
};
Watch* g_watch = nullptr;

int DeviceOf(const TpmDeviceEntry& entry) {
  if (entry.SubmitCommand == DiscreteTpmEntry.SubmitCommand && entry.RequestUse == DiscreteTpmEntry.RequestUse)
    return 0;
  if (entry.SubmitCommand == CrbOnlyTpmEntry.SubmitCommand && entry.RequestUse == CrbOnlyTpmEntry.RequestUse) return 1;
  return 2;
}

uint8_t* LiveList(sim::PeiEnvironment& env) { return reinterpret_cast<uint8_t*>(env.foundation().HobList()); }

FUZZ_NOT_COVERED void ExpectCalled(Watch& w, size_t index) {
  const int64_t active = w.ref->Active();
  fuzz::Check(active == static_cast<int64_t>(w.entries[index].offset),
              "the module called an entry the router does not name", static_cast<uint64_t>(active),
              w.entries[index].offset);
  w.ref->Expect(*w.env, "HOB byte differs from the reference at a device call");
}

template <size_t K>
EFI_STATUS EFIAPI WatchedSubmit(uint32_t input_size, const uint8_t* input, uint32_t* output_size, uint8_t* output) {
  Watch& w = *g_watch;
  ExpectCalled(w, K);
  const Watched& entry = w.entries[K];
  fuzz::Check(input != nullptr && output != nullptr && output_size != nullptr, "null buffer");
  fuzz::Check(input_size <= 160, "command larger than its buffer", input_size);
  const uint32_t capacity = *output_size;
  // The device gets the command and a response buffer between canaries.
  fuzz::GuardedBuffer command(input_size);
  std::memcpy(command.data(), input, input_size);
  fuzz::GuardedBuffer response(capacity, 0xEE);
  fuzz::GuardedBuffer size_word(sizeof(uint32_t));
  std::memcpy(size_word.data(), &capacity, sizeof(capacity));
  const size_t executed = w.engine->executed;
  const EFI_STATUS status = entry.original.SubmitCommand(
      input_size, command.data(), reinterpret_cast<uint32_t*>(size_word.data()), response.data());
  fuzz::Check(command.Intact() && response.Intact() && size_word.Intact(), "device canary");
  fuzz::Check(std::memcmp(command.data(), input, input_size) == 0, "command buffer written");
  uint32_t returned;
  std::memcpy(&returned, size_word.data(), sizeof(returned));
  if (!EfiError(status)) {
    fuzz::Check(returned <= capacity, "OutputSize above the capacity", returned, capacity);
    if (entry.device != 2) fuzz::Check(w.engine->executed > executed, "a command answered without the TPM");
  }
  fuzz::DeviceCall call{
      false, static_cast<int>(K), status, std::vector<uint8_t>(input, input + input_size), capacity, returned, {}};
  std::memcpy(call.header.data(), response.data(), std::min<size_t>(capacity, call.header.size()));
  w.calls.push_back(std::move(call));
  std::memcpy(output, response.data(), capacity);
  *output_size = returned;
  if (entry.device == 1) {
    CrbOnlyCommandOn(*w.ref, status, *w.env);
  } else {
    w.ref->Expect(*w.env, "HOB byte differs from the reference after a device call");
  }
  return status;
}

template <size_t K>
EFI_STATUS EFIAPI WatchedRequestUse() {
  Watch& w = *g_watch;
  ExpectCalled(w, K);
  const EFI_STATUS status = w.entries[K].original.RequestUse();
  w.calls.push_back({true, static_cast<int>(K), status, {}, 0, 0, {}});
  w.ref->Expect(*w.env, "HOB byte differs from the reference after RequestUse");
  return status;
}

template <size_t... K>
constexpr std::array<TpmSubmitCommandFn, sizeof...(K)> SubmitWrappers(std::index_sequence<K...>) {
  return {WatchedSubmit<K>...};
}
template <size_t... K>
constexpr std::array<TpmRequestUseFn, sizeof...(K)> RequestUseWrappers(std::index_sequence<K...>) {
  return {WatchedRequestUse<K>...};
}
constexpr auto kSubmitWrappers = SubmitWrappers(std::make_index_sequence<kWatchedEntries>());
constexpr auto kRequestUseWrappers = RequestUseWrappers(std::make_index_sequence<kWatchedEntries>());

// Points every entry a walk reaches at its wrappers, in the list and in the
// reference alike. False when there are more than the wrappers can take.
FUZZ_NOT_COVERED bool WatchEntries(Watch& w) {
  w.entries.clear();
  w.calls.clear();
  for (const EFI_GUID* name : {&ActiveDeviceHobGuid, &CandidateDeviceHobGuid}) {
    for (int64_t hob = w.ref->Find(*name, ActiveDeviceHobLength); hob >= 0;
         hob = w.ref->Find(*name, ActiveDeviceHobLength,
                           static_cast<uint32_t>(hob) + w.ref->LengthAt(static_cast<uint32_t>(hob)))) {
      if (w.entries.size() == kWatchedEntries) return false;
      Watched entry{static_cast<uint32_t>(hob) + GUID_HOB_DATA_OFFSET, {}, 0};
      std::memcpy(&entry.original, w.ref->Bytes() + entry.offset, sizeof(TpmDeviceEntry));
      entry.device = DeviceOf(entry.original);
      const size_t k = w.entries.size();
      const TpmDeviceEntry wrapped = {entry.original.DeviceGuid, kSubmitWrappers[k], kRequestUseWrappers[k]};
      std::memcpy(LiveList(*w.env) + entry.offset, &wrapped, sizeof(wrapped));
      w.ref->Write(entry.offset, &wrapped, sizeof(wrapped));
      w.entries.push_back(entry);
    }
  }
  return true;
}

FUZZ_NOT_COVERED void UnwatchEntries(Watch& w) {
  for (const Watched& entry : w.entries) {
    std::memcpy(LiveList(*w.env) + entry.offset, &entry.original, sizeof(TpmDeviceEntry));
    w.ref->Write(entry.offset, &entry.original, sizeof(TpmDeviceEntry));
  }
}

// The index of the watched entry at this offset, or -1.
int EntryIndexAt(const Watch& w, int64_t offset) {
  for (size_t k = 0; k < w.entries.size(); ++k) {
    if (w.entries[k].offset == offset) return static_cast<int>(k);
  }
  return -1;
}

// --- the bounds every call keeps

class CallBounds {
 public:
  explicit CallBounds(sim::PeiEnvironment& env)
      : env_(env), polls_(env.machine.io_reads), start_ns_(env.machine.NowNs()) {}
  FUZZ_NOT_COVERED void Check(const char* call) {
    fuzz::Check(env_.machine.NowNs() - start_ns_ <= kMaxCallNs, call, env_.machine.NowNs() - start_ns_);
    fuzz::Check(env_.machine.io_reads - polls_ <= kMaxCallPolls, call, env_.machine.io_reads - polls_);
    fuzz::Check(env_.machine.interrupts_enabled, "interrupts left disabled");
  }

 private:
  sim::PeiEnvironment& env_;
  uint64_t polls_;
  uint64_t start_ns_;
};

// --- the platform

uint8_t RightInterfaceType(Hardware hw) {
  switch (hw) {
    case Hardware::Tis:
      return InterfaceTis;
    case Hardware::Fifo:
      return InterfaceFifo;
    case Hardware::Crb:
      return InterfaceCrb;
    default:
      return 0xFF;
  }
}

uint8_t TokenValue(uint8_t choice, bool natural, uint8_t raw) {
  switch (choice % 4) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return natural ? 1 : 0;
    default:
      return raw;
  }
}

// The hardware's faults, after the HOB blocks: the model's execution time,
// up to three late signals, and one response per command (the lockdown's
// five and three from a later user) in place of the engine's, drawn as the
// lockdown target draws them.
constexpr size_t kResponses = 8;

struct HardwareFaults {
  sim::TpmModelConfig config;
  std::array<std::optional<std::vector<uint8_t>>, kResponses> responses;

  bool WellBehaved() const {
    return config.lateness.empty() &&
           std::none_of(responses.begin(), responses.end(), [](const auto& r) { return r.has_value(); });
  }
};

FUZZ_NOT_COVERED HardwareFaults ReadFaults(Reader& in, Hardware hw) {
  HardwareFaults faults;
  const uint64_t kExecutionNs[] = {1'000, 0, 100'000, 1'000'000};
  faults.config.execution_ns = kExecutionNs[in.ConsumeIntegralInRange<size_t>(0, std::size(kExecutionNs) - 1)];
  const bool fifo = sim::IsFifo(hw);
  fuzz::AddLateness(in, fifo, hw == Hardware::CrbOnly, faults.config);
  for (auto& r : faults.responses) {
    if (in.ConsumeIntegralInRange(0, 3) == 3) {
      r = fuzz::FuzzedResponse(in);
      if (fifo) fuzz::CompleteForFifo(*r);
    }
  }
  return faults;
}

// Whether the entry's device is the one the hardware is, with the
// platform's settings for it right: the discrete TPM with its interface
// type (and, on CRB, its idle-bypass capability) cached as it is; the
// CRB-only TPM fitted, with idle bypass, and no locality state recorded
// that the TPM would not show.
FUZZ_NOT_COVERED bool FitsTheHardware(int device, Hardware hw, const uint8_t* p, ReferenceList& ref) {
  const bool idle_bypass_cached_right = p[6] % 4 == 0;
  if (device == 0) {
    if (hw == Hardware::CrbOnly || hw == Hardware::None) return false;
    if (p[5] % 32 == 31 && p[7] != RightInterfaceType(hw)) return false;
    return hw != Hardware::Crb || idle_bypass_cached_right;
  }
  if (device != 1 || hw != Hardware::CrbOnly || p[9] % 8 == 7 || (p[6] >> 2 & 1) == 0) return false;
  const int64_t locality = ref.Find(LocalityStateHobGuid, 0);
  if (locality < 0 || ref.LengthAt(static_cast<uint32_t>(locality)) < GUID_HOB_DATA_OFFSET + 4) return true;
  uint32_t recorded;
  std::memcpy(&recorded, ref.Bytes() + locality + GUID_HOB_DATA_OFFSET, sizeof(recorded));
  return recorded == 0;
}

// TPM2_Startup(TPM_SU_CLEAR) and TPM2_GetRandom(8), sent by a later user.
constexpr uint8_t kStartup[] = {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x44, 0, 0};
constexpr uint8_t kGetRandom[] = {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x7B, 0, 8};

// A later user's command: RequestUse through the active entry, then
// RouterSubmitCommand; each reaches the entry the router's rules name, or
// nothing is sent.
FUZZ_NOT_COVERED void SubmitThroughRouter(Watch& w, bool startup, uint32_t capacity) {
  const uint8_t* command = startup ? kStartup : kGetRandom;
  fuzz::GuardedBuffer input(sizeof(kStartup));
  std::memcpy(input.data(), command, sizeof(kStartup));
  fuzz::GuardedBuffer output(capacity, 0xEE);
  fuzz::GuardedBuffer size_word(sizeof(uint32_t));
  std::memcpy(size_word.data(), &capacity, sizeof(capacity));
  const int expected = EntryIndexAt(w, w.ref->Active());
  const size_t calls_before = w.calls.size();
  CallBounds bounds(*w.env);
  TpmDeviceEntry* active = FindActiveDevice();
  fuzz::Check((active == nullptr) == (expected < 0), "FindActiveDevice disagrees with the router's rules");
  if (active != nullptr) IgnoreStatus(RequestUseOf(active)());
  const EFI_STATUS status =
      RouterSubmitCommand(sizeof(kStartup), input.data(), reinterpret_cast<uint32_t*>(size_word.data()), output.data());
  bounds.Check("RouterSubmitCommand took too long");
  w.ref->Expect(*w.env, "HOB byte differs from the reference after a command");
  fuzz::Check(input.Intact() && output.Intact() && size_word.Intact(), "caller canary");
  fuzz::Check(std::memcmp(input.data(), command, sizeof(kStartup)) == 0, "command buffer written");
  uint32_t returned;
  std::memcpy(&returned, size_word.data(), sizeof(returned));
  if (!EfiError(status)) fuzz::Check(returned <= capacity, "OutputSize above the capacity", returned, capacity);
  if (expected < 0) {
    fuzz::Check(status == EFI_UNSUPPORTED && w.calls.size() == calls_before, "a command sent with no device");
  } else {
    fuzz::Check(w.calls.size() == calls_before + 2 && !w.calls.back().request_use, "command not sent to the device");
    fuzz::Check(w.calls.back().status == status, "RouterSubmitCommand changed the device's status", status);
  }
  fuzz::Stats::Count(status == EFI_SUCCESS       ? "submit: success"
                     : status == EFI_UNSUPPORTED ? "submit: no device"
                                                 : "submit: failed");
}

// The lockdown as the reference sees it coming: the device chosen by the
// tokens, the pending selection it writes, the entry its lookups reach.
struct LockdownPlan {
  const EFI_GUID* chosen = nullptr;  // null: no TPM enabled
  bool selected = false;             // token 208 names a device: nothing but the selector lock
  int64_t pending = -1;              // the PendingSelectionHob's data offset
  int entry = -1;                    // the watched entry the lockdown reaches
};

FUZZ_NOT_COVERED LockdownPlan PlanLockdown(Watch& w, uint8_t crb_only, uint8_t discrete, const EFI_GUID& selection) {
  LockdownPlan plan;
  if (crb_only == 1) {
    plan.chosen = &CrbOnlyTpmGuid;
  } else if (discrete != 0) {
    plan.chosen = &DiscreteTpmGuid;
  } else {
    return plan;
  }
  plan.selected = std::memcmp(&selection, &ZeroGuid, sizeof(EFI_GUID)) != 0;
  if (plan.selected) return plan;
  const int64_t pending = w.ref->Find(PendingSelectionHobGuid, PendingSelectionHobLength);
  if (pending >= 0) {
    plan.pending = pending + GUID_HOB_DATA_OFFSET;
    w.ref->Write(static_cast<uint32_t>(plan.pending), plan.chosen, sizeof(EFI_GUID));
  }
  plan.entry = EntryIndexAt(w, w.ref->Active());
  return plan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  // Platform bytes: hardware, boot mode, token 48, token 35, token 208,
  // token 3, token 25 and the idle-bypass capability, a raw token byte, the
  // engine's answers, the presence register, the commands sent afterwards.
  uint8_t p[11];
  in.Bytes(p, sizeof(p));
  const Hardware hw = static_cast<Hardware>(p[0] % 5);

  sim::PeiEnvironment env((p[1] & 1) != 0 ? BOOT_ON_S3_RESUME : BOOT_WITH_FULL_CONFIGURATION, kHobMemoryBytes);
  env.machine.timing.io_read_ns = kPmReadNs;
  env.machine.record_trace = false;

  const uint8_t crb_only = TokenValue(p[2], hw == Hardware::CrbOnly, p[7]);
  const uint8_t discrete = TokenValue(p[3], hw != Hardware::CrbOnly && hw != Hardware::None, p[7]);
  env.foundation().FindPcd(CrbOnlyTpmEnabled)->data[0] = crb_only;
  env.foundation().FindPcd(DiscreteTpmEnabled)->data[0] = discrete;
  switch (p[4] % 8) {
    case 5:
      env.SetSelection(DiscreteTpmGuid);
      break;
    case 6:
      env.SetSelection(CrbOnlyTpmGuid);
      break;
    case 7:
      env.SetSelection(kOtherDeviceGuid);
      break;
    default:
      break;  // none selected
  }
  const EFI_GUID selection = env.Selection();
  env.SetPcd8(InterfaceTypeCache, p[5] % 32 == 31 ? p[7] : RightInterfaceType(hw));
  const bool idle_bypass = (p[6] >> 2 & 1) != 0;
  const uint8_t idle_bypass_cache[] = {static_cast<uint8_t>(idle_bypass ? 1 : 0),
                                       static_cast<uint8_t>(idle_bypass ? 0 : 1), 0xFF, p[7]};
  env.SetPcd8(IdleBypassCache, idle_bypass_cache[p[6] % 4]);

  const std::vector<uint8_t> early = HobBlock(in);
  const std::vector<uint8_t> late = HobBlock(in);
  const std::vector<uint8_t> later = HobBlock(in);
  HardwareFaults faults = ReadFaults(in, hw);

  test_support::ScriptedEngine engine(StandInAnswers(p[8]));
  size_t command_index = 0;
  faults.config.response_override = [&](std::span<const uint8_t>, std::vector<uint8_t> engine_response) {
    const size_t k = command_index++;
    return k < faults.responses.size() && faults.responses[k] ? *faults.responses[k] : engine_response;
  };
  sim::PlatformTpm tpm(env.machine, engine,
                       {.hardware = hw,
                        .model = faults.config,
                        .idle_bypass = idle_bypass,
                        .burst_count = static_cast<uint16_t>(1 + p[10] % 64),
                        .presence = p[9] % 8 == 7 ? 0xFFFFFFFF : 0});

  static ReferenceList ref;
  Watch watch{&env, &engine, &ref, {}, {}};
  g_watch = &watch;
  Place(env, early);
  env.foundation().FenceFreeHobMemory(true);

  // The entry: the registrations' HOBs, where and with what.
  ref.Load(env);
  RegisterOn(ref, DiscreteTpmEntry, selection);
  RegisterOn(ref, CrbOnlyTpmEntry, selection);
  {
    CallBounds bounds(env);
    const EFI_STATUS entry = ModuleEntry(nullptr, env.services());
    bounds.Check("ModuleEntry took too long");
    fuzz::Check(entry == EFI_SUCCESS, "ModuleEntry failed", entry);
  }
  ref.Expect(env, "HOB byte differs from the reference after ModuleEntry");

  // The lockdown.
  Place(env, late);
  ref.Load(env);
  const bool watched = WatchEntries(watch);
  if (watched) {
    const LockdownPlan plan = PlanLockdown(watch, crb_only, discrete, selection);
    const bool keeps_to_protocol = plan.entry >= 0 && faults.WellBehaved() && p[8] % 4 != 2 &&
                                   FitsTheHardware(watch.entries[static_cast<size_t>(plan.entry)].device, hw, p, ref);
    CallBounds bounds(env);
    env.InstallPpi(LockdownTriggerGuid);
    bounds.Check("the lockdown took too long");
    if (plan.pending >= 0) ref.Write(static_cast<uint32_t>(plan.pending), &ZeroGuid, sizeof(EFI_GUID));
    ref.Expect(env, "HOB byte differs from the reference after the lockdown");
    if (plan.entry >= 0) {
      // The lockdown reaches the device its lookups name, its commands byte
      // for byte, up to the first step that fails.
      const EFI_STATUS status = fuzz::CheckSequence(watch.calls, plan.entry, crb_only == 0);
      fuzz::Stats::Count(status == EFI_SUCCESS ? "lockdown: complete" : "lockdown: ended at a failing step");
      // On hardware that keeps to its protocol, a TPM that answers every
      // command, and the platform's settings right, every step succeeds.
      if (keeps_to_protocol) {
        fuzz::Check(status == EFI_SUCCESS, "the lockdown failed on hardware that keeps to its protocol", status);
      }
    } else {
      fuzz::Check(watch.calls.empty(), "the lockdown called a device the router does not name", watch.calls.size());
      fuzz::Stats::Count(plan.chosen == nullptr ? "lockdown: no TPM enabled"
                         : plan.selected        ? "lockdown: a device selected"
                                                : "lockdown: no device");
    }
    UnwatchEntries(watch);
  } else {
    env.InstallPpi(LockdownTriggerGuid);
    fuzz::Stats::Count("lockdown: too many entries to watch");
  }

  // A later user's commands.
  Place(env, later);
  const int submits = p[10] >> 6;
  if (watched && submits > 0) {
    ref.Load(env);
    if (WatchEntries(watch)) {
      for (int i = 0; i < submits; ++i) SubmitThroughRouter(watch, i == 0, i == 2 ? 9 : 64);
      UnwatchEntries(watch);
    } else {
      fuzz::Stats::Count("submits: too many entries to watch");
    }
  }

  fuzz::KeepOutOfCorpusIfSlow(env.machine.NowNs());
  g_watch = nullptr;
  env.foundation().FenceFreeHobMemory(false);
  return 0;
}
