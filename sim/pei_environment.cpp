/*
 * Builds a simulated PEI platform on a Foundation and gives host code ways to inspect and change
 * its HOBs, PCD tokens and PPIs. The constructor hands the foundation its HOB memory, sets up the
 * PCD side and then publishes the services pointer to the machine. HOB searches go through
 * WalkHobs, which copies headers out since they may be unaligned, while new GUID HOBs and PPIs go
 * through the services table, as a module's own calls would. The pointers these methods hand out
 * refer to the list itself, not to copies. The GUID helpers at the end compare, print and parse.
 */
#include "sim/pei_environment.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "crbonly/crbonly.h"

namespace sim {
namespace {

// The interface of every PPI the environment installs for a test: only the
// installation matters to the module, never what the interface holds.
uint32_t dummy_interface = 0;

// Walks the list and hands every HOB before the end-of-list HOB to `visit`,
// with a copy of its header (HOBs keep the exact length their creator asked
// for, so a header may sit at any byte address). Stops at a HOB too short to
// step over or running past the end-of-list HOB, as the module's walk does,
// so that a corrupted list ends the walk instead of looping.
template <typename Visit>
void WalkHobs(pei::Foundation& foundation, Visit visit) {
  auto* at = reinterpret_cast<uint8_t*>(foundation.HobList());
  // HobBytesUsed has to count the end-of-list HOB, so that taking one generic header off leaves
  // `end` at that HOB's first byte.
  const uint8_t* end = at + foundation.HobBytesUsed() - sizeof(EFI_HOB_GENERIC_HEADER);
  while (at < end) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, at, sizeof(header));
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return;
    // A length of 0 would leave `at` in place forever. A length equal to end - at is accepted:
    // that HOB is the last one and finishes right at the end-of-list HOB.
    if (header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || header.HobLength > end - at) return;
    visit(at, header);
    at += header.HobLength;
  }
}

}  // namespace

// The byte count is rounded up to whole 64-bit words, which gives the list an 8-byte aligned
// start: 100 bytes take 13 words (104 bytes), yet the foundation is told 100.
PeiEnvironment::PeiEnvironment(EFI_BOOT_MODE boot_mode, uint32_t hob_memory_bytes)
    : foundation_(std::make_unique<pei::Foundation>()), hob_memory_((hob_memory_bytes + 7) / 8, 0) {
  foundation_->Initialize(hob_memory_.data(), hob_memory_bytes, boot_mode);
  foundation_->InstallPcdService();
  foundation_->SetPlatformPcdDefaults();
  // Stored last, so that the services pointer appears in the machine only once the HOB list and
  // the PCD defaults are in place.
  machine.SetPeiServicesPointer(foundation_->Services());
}

// The destructor body runs before the members are destroyed, so the machine drops the pointer
// while the foundation still exists.
PeiEnvironment::~PeiEnvironment() { machine.SetPeiServicesPointer(nullptr); }

// Looks in the database directly, not through the PCD service. An unknown token gives 0, the same
// as a token that holds 0.
uint8_t PeiEnvironment::Pcd8(uint32_t token) {
  const pei::PcdToken* entry = foundation_->FindPcd(token);
  return entry != nullptr ? entry->data[0] : 0;
}

// A first byte of any nonzero value counts as TRUE; an unknown token reads as FALSE.
bool PeiEnvironment::PcdBoolean(uint32_t token) {
  const pei::PcdToken* entry = foundation_->FindPcd(token);
  return entry != nullptr && entry->data[0] != 0;
}

EFI_GUID PeiEnvironment::Selection() {
  EFI_GUID guid = ZeroGuid;
  const pei::PcdToken* entry = foundation_->FindPcd(TpmDeviceSelection);
  // The smaller size bounds the copy on both sides: an entry shorter than a GUID leaves the
  // remaining bytes zero, and a longer one is cut off.
  if (entry != nullptr) std::memcpy(&guid, entry->data, std::min<size_t>(entry->size, sizeof(guid)));
  return guid;
}

std::vector<EFI_HOB_GENERIC_HEADER*> PeiEnvironment::GuidHobs(const EFI_GUID& name) const {
  std::vector<EFI_HOB_GENERIC_HEADER*> found;
  WalkHobs(*foundation_, [&](uint8_t* hob, const EFI_HOB_GENERIC_HEADER& header) {
    // The length test keeps the name read below inside this HOB; a GUID HOB too short for its name
    // is passed over and the walk goes on.
    if (header.HobType != EFI_HOB_TYPE_GUID_EXTENSION || header.HobLength < sizeof(EFI_HOB_GUID_TYPE)) return;
    EFI_GUID hob_name;
    std::memcpy(&hob_name, hob + offsetof(EFI_HOB_GUID_TYPE, Name), sizeof(hob_name));
    if (SameGuid(hob_name, name)) found.push_back(reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob));
  });
  return found;
}

std::vector<EFI_HOB_GENERIC_HEADER*> PeiEnvironment::AllHobs() const {
  std::vector<EFI_HOB_GENERIC_HEADER*> all;
  WalkHobs(*foundation_, [&](uint8_t* hob, const EFI_HOB_GENERIC_HEADER&) {
    all.push_back(reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob));
  });
  return all;
}

void* PeiEnvironment::AddGuidHob(const EFI_GUID& name, const void* data, uint16_t data_size) {
  // HobLength has 16 bits. Without this test the cast below could wrap, and the data would be
  // copied into a HOB created far too short for it.
  if (data_size > 0xFFFF - GUID_HOB_DATA_OFFSET) return nullptr;
  const PeiServicesPointer pei_services = services();
  void* hob = nullptr;
  const EFI_STATUS status = (*pei_services)
                                ->CreateHob(pei_services, EFI_HOB_TYPE_GUID_EXTENSION,
                                            static_cast<uint16_t>(GUID_HOB_DATA_OFFSET + data_size), &hob);
  if (EfiError(status)) return nullptr;
  // CreateHob is told only a type and a length, so the name is filled in here, by memcpy because
  // the HOB may be unaligned.
  std::memcpy(static_cast<uint8_t*>(hob) + offsetof(EFI_HOB_GUID_TYPE, Name), &name, sizeof(EFI_GUID));
  uint8_t* area = static_cast<uint8_t*>(hob) + GUID_HOB_DATA_OFFSET;
  // With a size of 0 `data` is not touched and may be null; the returned pointer then marks an
  // empty area.
  if (data_size > 0) std::memcpy(area, data, data_size);
  return area;
}

bool PeiEnvironment::AddRawHobs(const std::vector<uint8_t>& bytes) {
  // The size is passed on as 32 bits, so a larger one is refused here rather than cut short by the
  // cast.
  if (bytes.size() > 0xFFFFFFFFu) return false;
  return !EfiError(foundation_->AppendRawHobs(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

std::vector<uint8_t> PeiEnvironment::HobListBytes() const {
  const auto* start = reinterpret_cast<const uint8_t*>(foundation_->HobList());
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, start, sizeof(phit));
  // EfiEndOfHobList points at the start of the end-of-list HOB, so one header is added to include
  // it. HOB lengths are not consulted, so a corrupted HOB between the two does not shorten the
  // copy.
  const auto* end =
      reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(phit.EfiEndOfHobList)) + sizeof(EFI_HOB_GENERIC_HEADER);
  return std::vector<uint8_t>(start, end);
}

void* PeiEnvironment::AddLocalityStateHob(uint32_t recorded_state) {
  return AddGuidHob(LocalityStateHobGuid, &recorded_state, sizeof(recorded_state));
}

std::optional<uint32_t> PeiEnvironment::RecordedLocalityState() const {
  // Only the first match is considered: if it is too short the answer is nullopt, even when a
  // later HOB holds a full word.
  const std::vector<EFI_HOB_GENERIC_HEADER*> hobs = GuidHobs(LocalityStateHobGuid);
  if (hobs.empty()) return std::nullopt;
  const auto* hob = reinterpret_cast<const uint8_t*>(hobs.front());
  uint16_t length = 0;
  std::memcpy(&length, hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), sizeof(length));
  if (length < GUID_HOB_DATA_OFFSET + sizeof(uint32_t)) return std::nullopt;
  uint32_t value = 0;
  std::memcpy(&value, hob + GUID_HOB_DATA_OFFSET, sizeof(value));
  return value;
}

EFI_STATUS PeiEnvironment::InstallPpi(const EFI_GUID& guid) {
  // The descriptor points at the GUID, and the foundation is given the descriptor's address. Both
  // are therefore allocated singly: when the vectors grow they move the owning pointers, not the
  // objects. They are kept even if the installation fails.
  installed_guids_.push_back(std::make_unique<EFI_GUID>(guid));
  installed_.push_back(std::make_unique<EFI_PEI_PPI_DESCRIPTOR>(
      EFI_PEI_PPI_DESCRIPTOR{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                             installed_guids_.back().get(), &dummy_interface}));
  const PeiServicesPointer pei_services = services();
  return (*pei_services)->InstallPpi(pei_services, installed_.back().get());
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

bool IsZeroGuid(const EFI_GUID& guid) { return SameGuid(guid, ZeroGuid); }

std::string GuidToString(const EFI_GUID& guid) {
  // 32 hex digits, 4 hyphens and the NUL.
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// Accepts exactly the form GuidToString prints, in either case, without braces. `*guid` is written
// only after the whole text has passed, so a failure leaves it as it was.
bool ParseGuid(const std::string& text, EFI_GUID* guid) {
  if (text.size() != 36) return false;
  uint8_t nibbles[32];
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // With 36 characters and hyphens required at these 4 places, exactly 32 digits remain, which
    // fills `nibbles` without overrunning it.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    nibbles[n++] =
        static_cast<uint8_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
  }
  auto field = [&](size_t first, size_t count) {
    uint32_t value = 0;
    // The first digit ends up most significant: the digits 1, A, 2, B give 0x1, 0x1A, 0x1A2,
    // 0x1A2B.
    for (size_t i = first; i < first + count; ++i) value = value << 4 | nibbles[i];
    return value;
  };
  EFI_GUID parsed;
  parsed.Data1 = field(0, 8);
  parsed.Data2 = static_cast<uint16_t>(field(8, 4));
  parsed.Data3 = static_cast<uint16_t>(field(12, 4));
  // Data4 is bytes in text order, two digits each: byte 0 takes nibbles 16 and 17, byte 7 takes 30
  // and 31.
  for (size_t i = 0; i < 8; ++i) parsed.Data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
  *guid = parsed;
  return true;
}

}  // namespace sim
