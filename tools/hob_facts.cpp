#include "tools/hob_facts.h"

#include <cstring>

#include "crbonly/crbonly.h"
#include "router/router.h"
#include "sim/pei_environment.h"
#include "tools/hob_list_file.h"

namespace tool {
namespace {

// A copy of the list whose PHIT HOB points at the copy's own end-of-list
// HOB, for decoders that follow EfiEndOfHobList as the module does. The
// bytes are kept 8-byte aligned, as HOB memory is.
class RebasedList {
 public:
  explicit RebasedList(const std::vector<uint8_t>& list) : words_((list.size() + 7) / 8) {
    std::memcpy(words_.data(), list.data(), list.size());
    auto* bytes = reinterpret_cast<uint8_t*>(words_.data());
    const uint64_t end = reinterpret_cast<uintptr_t>(bytes + list.size() - sizeof(EFI_HOB_GENERIC_HEADER));
    std::memcpy(bytes + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &end, sizeof(end));
  }
  const EFI_HOB_GENERIC_HEADER* First() const { return reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(words_.data()); }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace

HobFacts ReadHobFacts(const std::vector<uint8_t>& list) {
  HobFacts facts;
  auto guid_at = [&](size_t offset) {
    EFI_GUID guid;
    std::memcpy(&guid, list.data() + offset + GUID_HOB_DATA_OFFSET, sizeof(guid));
    return guid;
  };
  bool locality_hob_seen = false;
  WalkHobList(list, [&](uint32_t at, uint16_t type, uint16_t length) {
    if (type != EFI_HOB_TYPE_GUID_EXTENSION || length < sizeof(EFI_HOB_GUID_TYPE)) return true;
    EFI_GUID name;
    std::memcpy(&name, list.data() + at + offsetof(EFI_HOB_GUID_TYPE, Name), sizeof(name));
    // A device record starts with its GUID.
    if (sim::SameGuid(name, ActiveDeviceHobGuid)) {
      if (!facts.active && length >= ActiveDeviceHobLength) facts.active = guid_at(at);
    } else if (sim::SameGuid(name, PendingSelectionHobGuid)) {
      if (!facts.pending && length >= PendingSelectionHobLength) facts.pending = guid_at(at);
    } else if (sim::SameGuid(name, CandidateDeviceHobGuid)) {
      if (length >= CandidateDeviceHobLength) facts.candidates.push_back(guid_at(at));
    } else if (sim::SameGuid(name, LocalityStateHobGuid) && !locality_hob_seen) {
      // The first one counts, as the CRB-only device finds it.
      locality_hob_seen = true;
      if (length >= GUID_HOB_DATA_OFFSET + sizeof(uint32_t)) {
        uint32_t value;
        std::memcpy(&value, list.data() + at + GUID_HOB_DATA_OFFSET, sizeof(value));
        facts.recorded_locality_state = value;
      }
    }
    return true;
  });
  if (list.size() >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER)) {
    const RebasedList rebased(list);
    facts.perf_records = sim::DecodePerformanceRecords(rebased.First());
  }
  return facts;
}

}  // namespace tool
