// The whole module over a HOB list that other modules left in any state:
// raw HOBs of every type and length (0 to 0xFFFF, shorter than their header,
// odd, running past the end of the list), named after the module's own HOBs
// or others, with any data, placed before the entry runs, before the trigger
// PPI is installed and before a few commands sent through the router. The
// platform (hardware, PCD tokens, boot mode, response codes) is fuzzed as
// well, lightly: the transports' own targets cover the hardware.
//
// Input, read from the front (missing bytes read as 0):
//   11 platform bytes (see Platform below), then three HOB blocks (before
//   the entry, before the trigger, before the commands), each a count byte
//   and that many HOB descriptors (see AppendHob).
//
// Checked after every call (ModuleEntry, the trigger, each
// RouterSubmitCommand):
// - it returns within a bound of virtual time and of PM-timer polls;
// - no read or write past the list's end-of-list HOB: the free HOB memory is
//   poisoned for AddressSanitizer, and the foundation lifts the poison only
//   from what CreateHob hands out;
// - no byte of the list changed outside what the module may write: the PHIT
//   fields the foundation moves, the data areas of well-formed router HOBs,
//   of log HOBs and of the first LocalityStateHob, the old end-of-list HOB
//   and what lies beyond it (HOBs created in the call);
// - a list whose walk reached an end-of-list HOB still does;
// - the caller's command and response buffers are untouched outside the
//   response, and OutputSize is within the capacity on success.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/lockdown.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "fuzz/fuzz_support.h"
#include "perf/perf_log.h"
#include "platform/pi.h"
#include "router/router.h"
#include "sim/models/crb_model.h"
#include "sim/models/fifo_model.h"
#include "sim/models/pci_config_register.h"
#include "sim/pei_environment.h"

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

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  void Bytes(uint8_t* to, size_t count) {
    for (size_t i = 0; i < count; ++i) to[i] = Byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// --- the module's view of the list, written again here from the HOB format

bool SameGuid(const uint8_t* at, const EFI_GUID& guid) { return std::memcmp(at, &guid, sizeof(EFI_GUID)) == 0; }

struct WalkedHob {
  uint32_t offset;
  uint16_t type;
  uint16_t length;
};

struct Walk {
  std::vector<WalkedHob> hobs;  // reachable HOBs, in order (the end HOB excluded)
  bool ended = false;           // reached a whole end-of-list HOB, not a cut
};

// From the PHIT HOB to an end-of-list HOB, the end the PHIT records, a HOB
// too short to step over, or one that runs past that end.
FUZZ_NOT_COVERED Walk WalkList(const uint8_t* list, uint32_t end) {
  Walk walk;
  uint32_t at = 0;
  while (at < end) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, list + at, sizeof(header));
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      // An end-of-list HOB of the raw bytes ends the list for good; one that
      // only seems to be there because its header runs into the real one's
      // ends it no more once a HOB is created there.
      walk.ended = at + kEndHobBytes <= end;
      return walk;
    }
    if (header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || header.HobLength > end - at) return walk;
    walk.hobs.push_back({at, header.HobType, header.HobLength});
    at += header.HobLength;
  }
  walk.ended = at == end;  // the end-of-list HOB the PHIT records
  return walk;
}

bool IsGuidHob(const uint8_t* list, const WalkedHob& hob, const EFI_GUID& name) {
  return hob.type == EFI_HOB_TYPE_GUID_EXTENSION && hob.length >= sizeof(EFI_HOB_GUID_TYPE) &&
         SameGuid(list + hob.offset + offsetof(EFI_HOB_GUID_TYPE, Name), name);
}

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

// --- what a call may change

class ListGuard {
 public:
  explicit ListGuard(sim::PeiEnvironment& env) : env_(env) {}

  FUZZ_NOT_COVERED void Before() {
    used_ = env_.foundation().HobBytesUsed();
    const uint8_t* list = List();
    before_.assign(list, list + used_);
    const uint32_t end = used_ - kEndHobBytes;
    walkable_ = WalkList(list, end).ended;
    allowed_.assign(used_, 0);
    // The foundation moves the end of the list on each CreateHob.
    Allow(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom), 8);
    Allow(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), 8);
    Allow(end, kEndHobBytes);
    AllowDataAreas(list, end);
    polls_ = env_.machine.io_reads;
    start_ns_ = env_.machine.NowNs();
  }

  FUZZ_NOT_COVERED void After(const char* call) {
    fuzz::Check(env_.machine.NowNs() - start_ns_ <= kMaxCallNs, call, env_.machine.NowNs() - start_ns_);
    fuzz::Check(env_.machine.io_reads - polls_ <= kMaxCallPolls, call, env_.machine.io_reads - polls_);
    fuzz::Check(env_.machine.interrupts_enabled, "interrupts left disabled");
    const uint32_t used = env_.foundation().HobBytesUsed();
    fuzz::Check(used >= used_, "HOB list shrank", used, used_);
    // A HOB that ran past the end of the list belongs to it once the list
    // has grown past its end: what it holds may be written from then on.
    AllowDataAreas(List(), used - kEndHobBytes);
    fuzz::CheckOnlyAllowedChanged(before_.data(), List(), allowed_, "HOB byte changed outside the module's HOBs");
    if (walkable_) {
      fuzz::Check(WalkList(List(), used - kEndHobBytes).ended, "a walkable list no longer is");
    }
  }

 private:
  const uint8_t* List() { return reinterpret_cast<const uint8_t*>(env_.foundation().HobList()); }
  void Allow(size_t offset, size_t size) {
    for (size_t i = offset; i < offset + size && i < allowed_.size(); ++i) allowed_[i] = 1;
  }
  // The data areas the module may write in the list as the walk reaches it.
  FUZZ_NOT_COVERED void AllowDataAreas(const uint8_t* list, uint32_t end) {
    bool first_locality = true;
    for (const WalkedHob& hob : WalkList(list, end).hobs) {
      if (IsGuidHob(list, hob, PendingSelectionHobGuid) && hob.length >= PendingSelectionHobLength) {
        Allow(hob.offset + GUID_HOB_DATA_OFFSET, sizeof(EFI_GUID));
      } else if ((IsGuidHob(list, hob, ActiveDeviceHobGuid) || IsGuidHob(list, hob, CandidateDeviceHobGuid)) &&
                 hob.length >= ActiveDeviceHobLength) {
        Allow(hob.offset + GUID_HOB_DATA_OFFSET, sizeof(TpmDeviceEntry));
      } else if (IsGuidHob(list, hob, PerformanceLogHobGuid) &&
                 hob.length >= GUID_HOB_DATA_OFFSET + sizeof(LogHeader)) {
        Allow(hob.offset + GUID_HOB_DATA_OFFSET, hob.length - GUID_HOB_DATA_OFFSET);
      } else if (IsGuidHob(list, hob, LocalityStateHobGuid) && first_locality) {
        first_locality = false;
        if (hob.length >= GUID_HOB_DATA_OFFSET + sizeof(uint32_t)) {
          Allow(hob.offset + GUID_HOB_DATA_OFFSET, sizeof(uint32_t));
        }
      }
    }
  }

  sim::PeiEnvironment& env_;
  uint32_t used_ = 0;
  std::vector<uint8_t> before_;
  std::vector<uint8_t> allowed_;
  bool walkable_ = false;
  uint64_t polls_ = 0;
  uint64_t start_ns_ = 0;
};

// Places a block of raw HOBs at the end of the list, as a module dispatched
// now would leave them.
FUZZ_NOT_COVERED void Place(sim::PeiEnvironment& env, const std::vector<uint8_t>& block) {
  // No room left: the list stays as it was.
  if (!block.empty()) IgnoreResult(env.AddRawHobs(block));
}

// --- the platform

enum class Hardware : uint8_t { Tis, PtpFifo, PtpCrb, CrbOnly, None };

// What a TPM answers: success, unless the platform byte makes one command
// of the lockdown fail or meet an initialised TPM.
class StandInEngine final : public sim::TpmEngine {
 public:
  explicit StandInEngine(uint8_t choice) : choice_(choice) {}
  std::vector<uint8_t> Execute(std::span<const uint8_t>, uint8_t) override {
    const size_t k = count_++;
    uint16_t code = 0;
    if (choice_ % 4 == 1 && k == 0) code = 0x100;                    // TPM_RC_INITIALIZE
    if (choice_ % 4 == 2 && k == (choice_ >> 2) % 6u) code = 0x101;  // TPM_RC_FAILURE
    return {
        0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  }
  void PowerCycle() override {}

 private:
  uint8_t choice_;
  size_t count_ = 0;
};

uint8_t RightInterfaceType(Hardware hw) {
  switch (hw) {
    case Hardware::Tis:
      return InterfaceTis;
    case Hardware::PtpFifo:
      return InterfaceFifo;
    case Hardware::PtpCrb:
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

// TPM2_Startup(TPM_SU_CLEAR) and TPM2_GetRandom(8), sent by a later user.
constexpr uint8_t kStartup[] = {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x44, 0, 0};
constexpr uint8_t kGetRandom[] = {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x7B, 0, 8};

FUZZ_NOT_COVERED void SubmitThroughRouter(ListGuard& guard, bool startup, uint32_t capacity) {
  const uint8_t* command = startup ? kStartup : kGetRandom;
  fuzz::GuardedBuffer input(sizeof(kStartup));
  std::memcpy(input.data(), command, sizeof(kStartup));
  fuzz::GuardedBuffer output(capacity, 0xEE);
  fuzz::GuardedBuffer size_word(sizeof(uint32_t));
  std::memcpy(size_word.data(), &capacity, sizeof(capacity));
  guard.Before();
  // A later user makes the TPM ready first, through the active entry.
  if (TpmDeviceEntry* active = FindActiveDevice()) IgnoreStatus(RequestUseOf(active)());
  const EFI_STATUS status =
      RouterSubmitCommand(sizeof(kStartup), input.data(), reinterpret_cast<uint32_t*>(size_word.data()), output.data());
  guard.After("RouterSubmitCommand took too long");
  fuzz::Check(input.Intact() && output.Intact() && size_word.Intact(), "caller canary");
  fuzz::Check(std::memcmp(input.data(), command, sizeof(kStartup)) == 0, "command buffer written");
  uint32_t returned;
  std::memcpy(&returned, size_word.data(), sizeof(returned));
  if (!EfiError(status)) fuzz::Check(returned <= capacity, "OutputSize above the capacity", returned, capacity);
  fuzz::Stats::Count(status == EFI_SUCCESS       ? "submit: success"
                     : status == EFI_UNSUPPORTED ? "submit: no device"
                                                 : "submit: failed");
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
  env.SetPcd8(InterfaceTypeCache, p[5] % 32 == 31 ? p[7] : RightInterfaceType(hw));
  const bool idle_bypass = (p[6] >> 2 & 1) != 0;
  const uint8_t idle_bypass_cache[] = {static_cast<uint8_t>(idle_bypass ? 1 : 0),
                                       static_cast<uint8_t>(idle_bypass ? 0 : 1), 0xFF, p[7]};
  env.SetPcd8(IdleBypassCache, idle_bypass_cache[p[6] % 4]);
  sim::PciConfigRegister presence(env.machine, p[9] % 8 == 7 ? 0xFFFFFFFF : 0);

  StandInEngine engine(p[8]);
  sim::TpmModelConfig config;
  config.execution_ns = 1'000;
  std::unique_ptr<sim::TpmModel> model;
  switch (hw) {
    case Hardware::Tis:
    case Hardware::PtpFifo: {
      auto fifo = std::make_unique<sim::FifoTpmModel>(
          env.machine, engine, hw == Hardware::Tis ? sim::FifoKind::Tis : sim::FifoKind::PtpFifo, config);
      fifo->SetBurstCount(static_cast<uint16_t>(1 + p[10] % 64));
      model = std::move(fifo);
      break;
    }
    case Hardware::PtpCrb:
    case Hardware::CrbOnly:
      model = std::make_unique<sim::CrbTpmModel>(
          env.machine, engine, config,
          sim::CrbModelOptions{.flavour = hw == Hardware::PtpCrb ? sim::CrbFlavour::Ptp : sim::CrbFlavour::CrbOnly,
                               .idle_bypass = idle_bypass});
      break;
    case Hardware::None:
      break;  // the bus reads all ones
  }
  if (model) env.machine.Map(sim::kTpmBaseAddress, sim::kTpmRegionSize, model.get());

  const std::vector<uint8_t> early = HobBlock(in);
  const std::vector<uint8_t> late = HobBlock(in);
  const std::vector<uint8_t> later = HobBlock(in);

  ListGuard guard(env);
  Place(env, early);
  env.foundation().FenceFreeHobMemory(true);

  guard.Before();
  const EFI_STATUS entry = ModuleEntry(nullptr, env.services());
  guard.After("ModuleEntry took too long");
  fuzz::Check(entry == EFI_SUCCESS, "ModuleEntry failed", entry);

  Place(env, late);
  guard.Before();
  env.InstallPpi(LockdownTriggerGuid);
  guard.After("the lockdown took too long");

  Place(env, later);
  const int submits = p[10] >> 6;
  for (int i = 0; i < submits; ++i) SubmitThroughRouter(guard, i == 0, i == 2 ? 9 : 64);

  env.foundation().FenceFreeHobMemory(false);
  if (model) env.machine.Unmap(model.get());
  return 0;
}
