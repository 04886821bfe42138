// The module's road to the PEI environment: the services pointer below the
// IDT, the five services with the arguments the module passes, the PCD
// service, the HOB walk and GUID HOB creation, and the memory primitives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/hob.h"
#include "platform/memory.h"
#include "platform/pei_services.h"
#include "platform/port.h"
#include "sim/pei_environment.h"

namespace {

constexpr EFI_GUID kName = {0x5A3C1E07, 0x9B2D, 0x4F61, {0x8E, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC}};
constexpr EFI_GUID kOtherName = {0x5A3C1E07, 0x9B2D, 0x4F61, {0x8E, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDD}};
// Ends in 0x04, the low byte of a GUID-extension HOB's type.
constexpr EFI_GUID kTypeEndingName = {0x5A3C1E07, 0x9B2D, 0x4F61, {0x8E, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0x04}};

// --- the services as the module calls them ----------------------------------
//
// A scripted services table in place of the foundation: it records what the
// module passes and answers with values and statuses chosen by the test.

struct Script {
  // LocatePpi
  int locate_calls = 0;
  EFI_GUID locate_guid{};
  uint32_t locate_instance = 0xFFFFFFFF;
  bool locate_descriptor_wanted = true;
  // GetBootMode / GetHobList: value delivered, status returned
  EFI_BOOT_MODE boot_mode = 0;
  void* hob_list = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  // CreateHob
  uint16_t create_type = 0;
  uint16_t create_length = 0;
  EFI_STATUS create_status = EFI_SUCCESS;
  std::vector<uint8_t> create_memory = std::vector<uint8_t>(512, 0xEE);
  // PCD service: LocatePpi delivers it with `status`, or a null interface
  bool null_interface = false;
  std::vector<uint32_t> pcd_tokens;
  uint8_t written = 0;
};
Script* script = nullptr;
PeiServicesPointer scripted_services = nullptr;

bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

uint8_t EFIAPI ScriptedRead8(uint32_t token) {
  script->pcd_tokens.push_back(token);
  return 0x5C;
}
BOOLEAN EFIAPI ScriptedReadBoolean(uint32_t token) {
  script->pcd_tokens.push_back(token);
  return 1;
}
void* EFIAPI ScriptedReadPointer(uint32_t token) {
  script->pcd_tokens.push_back(token);
  return script;
}
EFI_STATUS EFIAPI ScriptedWrite8(uint32_t token, uint8_t value) {
  script->pcd_tokens.push_back(token);
  script->written = value;
  return EFI_DEVICE_ERROR;
}
const PCD_SERVICE kScriptedPcd = {nullptr,
                                  ScriptedRead8,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  ScriptedReadPointer,
                                  ScriptedReadBoolean,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  ScriptedWrite8};

EFI_STATUS EFIAPI ScriptedLocatePpi(PeiServicesPointer services, const EFI_GUID* guid, uint32_t instance,
                                    EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  EXPECT_EQ(services, scripted_services);
  ++script->locate_calls;
  script->locate_guid = *guid;
  script->locate_instance = instance;
  script->locate_descriptor_wanted = descriptor != nullptr;
  // Delivered even with a failing status: only a success counts.
  *ppi = script->null_interface ? nullptr : const_cast<PCD_SERVICE*>(&kScriptedPcd);
  return script->status;
}
EFI_STATUS EFIAPI ScriptedGetBootMode(PeiServicesPointer services, EFI_BOOT_MODE* mode) {
  EXPECT_EQ(services, scripted_services);
  *mode = script->boot_mode;
  return script->status;
}
EFI_STATUS EFIAPI ScriptedGetHobList(PeiServicesPointer services, void** list) {
  EXPECT_EQ(services, scripted_services);
  *list = script->hob_list;
  return script->status;
}
EFI_STATUS EFIAPI ScriptedCreateHob(PeiServicesPointer services, uint16_t type, uint16_t length, void** hob) {
  EXPECT_EQ(services, scripted_services);
  script->create_type = type;
  script->create_length = length;
  if (EfiError(script->create_status)) return script->create_status;
  // As a foundation does: the header is filled in, the body is not.
  std::memcpy(script->create_memory.data(), &type, 2);
  std::memcpy(script->create_memory.data() + 2, &length, 2);
  *hob = script->create_memory.data();
  return script->create_status;
}

class ScriptedServices : public ::testing::Test {
 protected:
  void SetUp() override {
    script = &script_;
    table_.Hdr.Signature = PEI_SERVICES_SIGNATURE;
    table_.LocatePpi = ScriptedLocatePpi;
    table_.GetBootMode = ScriptedGetBootMode;
    table_.GetHobList = ScriptedGetHobList;
    table_.CreateHob = ScriptedCreateHob;
    scripted_services = &table_pointer_;
    // The word below the IDT now names the scripted table.
    env_.machine.SetPeiServicesPointer(scripted_services);
  }
  void TearDown() override {
    env_.machine.SetPeiServicesPointer(env_.services());
    script = nullptr;
  }

  sim::PeiEnvironment env_;
  Script script_;
  EFI_PEI_SERVICES table_{};
  const EFI_PEI_SERVICES* table_pointer_ = &table_;
};

TEST_F(ScriptedServices, ServicesPointerIsTheWordBelowTheIdtBase) {
  const auto* idt = static_cast<const uint8_t*>(port::InterruptDescriptorTableBase());
  PeiServicesPointer below;
  std::memcpy(&below, idt - 4, sizeof(below));
  EXPECT_EQ(below, scripted_services);
  EXPECT_EQ(GetPeiServices(), scripted_services);
  env_.machine.SetPeiServicesPointer(env_.services());
  EXPECT_EQ(GetPeiServices(), env_.services());
}

TEST_F(ScriptedServices, EveryPcdAccessLocatesTheServiceAnew) {
  EXPECT_EQ(PcdRead8(InterfaceTypeCache), 0x5C);
  EXPECT_EQ(PcdReadBoolean(CrbOnlyTpmEnabled), 1);
  EXPECT_EQ(PcdReadPointer(TpmDeviceSelection), static_cast<void*>(script));
  // The write's status is handed back for the caller to drop.
  EXPECT_EQ(PcdWrite8(IdleBypassCache, 0xA7), EFI_DEVICE_ERROR);
  EXPECT_EQ(script_.locate_calls, 4);
  EXPECT_TRUE(Same(script_.locate_guid, PcdServiceGuid));
  EXPECT_EQ(script_.locate_instance, 0u);
  EXPECT_FALSE(script_.locate_descriptor_wanted);
  EXPECT_EQ(script_.pcd_tokens, (std::vector<uint32_t>{3, 48, 208, 25}));
  EXPECT_EQ(script_.written, 0xA7);
}

// A platform that dispatches the module before its PCD service: nothing is
// called through the interface a failed lookup leaves, or a null one.
TEST_F(ScriptedServices, WithoutAPcdServiceNoAccessCallsAnything) {
  const struct {
    const char* what;
    EFI_STATUS status;
    bool null_interface;
  } cases[] = {{"LocatePpi fails", EFI_NOT_FOUND, false}, {"null interface", EFI_SUCCESS, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script_.status = c.status;
    script_.null_interface = c.null_interface;
    EXPECT_EQ(GetPcdService(), nullptr);
    EXPECT_EQ(PcdRead8(InterfaceTypeCache), 0);
    EXPECT_EQ(PcdReadBoolean(CrbOnlyTpmEnabled), 0);
    EXPECT_EQ(PcdReadPointer(TpmDeviceSelection), nullptr);
    EXPECT_EQ(PcdWrite8(IdleBypassCache, 0xA7), EFI_NOT_FOUND);
    EXPECT_TRUE(script_.pcd_tokens.empty());
  }
}

TEST_F(ScriptedServices, BootModeAndHobListAreTakenWhateverTheStatus) {
  uint8_t list[8] = {};
  const EFI_STATUS statuses[] = {EFI_SUCCESS, EFI_NOT_FOUND};
  for (EFI_STATUS status : statuses) {
    SCOPED_TRACE(status);
    script_.status = status;
    script_.boot_mode = BOOT_ON_S3_RESUME;
    script_.hob_list = list;
    EXPECT_EQ(QueryBootMode(), BOOT_ON_S3_RESUME);
    EXPECT_EQ(static_cast<void*>(GetHobListStart()), static_cast<void*>(list));
  }
}

TEST_F(ScriptedServices, NewGuidHobAsksForTheDataSizePlusTheHeader) {
  const uint32_t sizes[] = {0, 16, 24, 10372};
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    void* data = NewGuidHob(&kName, size);
    EXPECT_EQ(script_.create_type, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(script_.create_length, 24 + size);
    EXPECT_EQ(data, script_.create_memory.data() + 24);
    EXPECT_TRUE(Same(reinterpret_cast<EFI_HOB_GUID_TYPE*>(script_.create_memory.data())->Name, kName));
  }
}

TEST_F(ScriptedServices, AnyFailingCreateHobStatusGivesNullAndWritesNothing) {
  const EFI_STATUS failures[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, 0x80000000u, 0xFFFFFFFFu};
  const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (EFI_STATUS status : failures) {
    SCOPED_TRACE(status);
    script_.create_status = status;
    EXPECT_EQ(NewGuidHob(&kName, 8), nullptr);
    EXPECT_EQ(NewGuidHobWithData(&kName, payload, sizeof(payload)), nullptr);
    EXPECT_EQ(script_.create_memory, std::vector<uint8_t>(512, 0xEE));
  }
  // A warning (top bit clear) is success.
  script_.create_status = 0x00000004;
  EXPECT_EQ(NewGuidHobWithData(&kName, payload, sizeof(payload)), script_.create_memory.data() + 24);
  EXPECT_EQ(std::memcmp(script_.create_memory.data() + 24, payload, sizeof(payload)), 0);
}

// --- the HOB walk ---------------------------------------------------------------

// A HOB list built byte by byte, HOBs at whatever offsets their lengths give.
// Ended() records the end-of-list HOB's address in the PHIT HOB, as the
// foundation does.
class HobBuilder {
 public:
  size_t Add(uint16_t type, uint16_t length, const EFI_GUID* name = nullptr, size_t bytes = 0) {
    const size_t at = bytes_.size();
    bytes_.resize(at + std::max<size_t>(bytes != 0 ? bytes : length, 8), 0x3C);
    std::memcpy(&bytes_[at], &type, 2);
    std::memcpy(&bytes_[at + 2], &length, 2);
    // As much of the name as the bytes hold.
    if (name != nullptr) std::memcpy(&bytes_[at + 8], name, std::min<size_t>(sizeof(EFI_GUID), bytes_.size() - at - 8));
    return at;
  }
  // The PHIT (at offset 0) names `end` as the end-of-list HOB.
  void Ended(size_t end) {
    const uint64_t address = reinterpret_cast<uintptr_t>(At(end));
    std::memcpy(At(0) + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &address, sizeof(address));
  }
  const uint8_t* At(size_t offset) const { return bytes_.data() + offset; }
  uint8_t* At(size_t offset) { return bytes_.data() + offset; }
  const EFI_HOB_GENERIC_HEADER* Hob(size_t offset) const {
    return reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(At(offset));
  }

 private:
  std::vector<uint8_t> bytes_;
};

// The walk finds the PHIT through GetHobList, as every lookup does.
class HobWalk : public ScriptedServices {
 protected:
  void Use(HobBuilder& list) { script_.hob_list = list.At(0); }
};

TEST_F(HobWalk, WalksFromTheStartHobToTheEnd) {
  HobBuilder list;
  const size_t phit = list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  // Not a GUID HOB, though its bytes 8..23 hold the name.
  const size_t lookalike = list.Add(0x0003, 48, &kName);
  const size_t other = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 28, &kOtherName);
  const size_t first = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 44, &kName);  // not 8-byte aligned
  const size_t filler = list.Add(0x0002, 8);
  const size_t second = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kName);
  const size_t end = list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  // Beyond the end: a walk that went on would find this.
  const size_t beyond = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kName);
  list.Ended(end);
  Use(list);

  const struct {
    const char* what;
    size_t start;
    const EFI_GUID* name;
    std::optional<size_t> found;
  } cases[] = {
      {"from the list's start", phit, &kName, first},
      {"from a lookalike", lookalike, &kName, first},
      {"the start HOB itself", first, &kName, first},
      {"past the first match", first + 44, &kName, second},
      {"from the filler", filler, &kName, second},
      {"past the last match", second + 24, &kName, std::nullopt},
      {"at the end HOB", end, &kName, std::nullopt},
      {"other name", phit, &kOtherName, other},
      {"other name, past it", other + 28, &kOtherName, std::nullopt},
      {"a name nobody has", phit, &ZeroGuid, std::nullopt},
      {"beyond the end", beyond, &kName, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const EFI_HOB_GENERIC_HEADER* hob = NextGuidHob(c.name, list.At(c.start));
    if (c.found) {
      EXPECT_EQ(hob, list.Hob(*c.found));
    } else {
      EXPECT_EQ(hob, nullptr);
    }
  }
}

// Another module's corrupted list. The walk must end, never find a HOB that
// the corruption hides, and never read past the end-of-list HOB.
struct CorruptCase {
  const char* label;
  uint16_t type;
  uint16_t length;
  size_t bytes;      // what it takes in the list (its length, or 40)
  bool found_after;  // the well-formed HOB named kName after it is still found
};
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.label; }

class CorruptHob : public HobWalk, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptHob, WalkEndsOrStepsOver) {
  const CorruptCase& c = GetParam();
  HobBuilder list;
  list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  // The HOB under test carries as much of the name sought as it has room
  // for. The name's last byte is the next HOB's first (its type's low byte),
  // so a 23-byte HOB holds the whole name if read past its end.
  const size_t bad = list.Add(c.type, c.length, &kTypeEndingName, c.bytes);
  const size_t good = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kTypeEndingName);
  const size_t end = list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  list.Ended(end);
  Use(list);
  // Whatever the list holds past `bad`, the answer is `good` or nothing.
  const EFI_HOB_GENERIC_HEADER* hob = NextGuidHob(&kTypeEndingName, list.At(0));
  if (c.found_after) {
    EXPECT_EQ(hob, list.Hob(good)) << "bad HOB at " << bad;
  } else {
    EXPECT_EQ(hob, nullptr);
  }
}

const CorruptCase kCorruptCases[] = {
    // Shorter than the 8-byte header: it cannot be stepped over.
    {"GuidLengthZero", EFI_HOB_TYPE_GUID_EXTENSION, 0, 40, false},
    {"GuidLengthSeven", EFI_HOB_TYPE_GUID_EXTENSION, 7, 40, false},
    {"OtherTypeLengthZero", 0x0003, 0, 40, false},
    {"OtherTypeLengthFour", 0x0003, 4, 40, false},
    // Shorter than a GUID HOB's header: no name to match, stepped over.
    {"GuidLengthEight", EFI_HOB_TYPE_GUID_EXTENSION, 8, 8, true},
    {"GuidLengthTwentyThree", EFI_HOB_TYPE_GUID_EXTENSION, 23, 23, true},
    // Past the end-of-list HOB: no HOB of this list.
    {"GuidPastTheEnd", EFI_HOB_TYPE_GUID_EXTENSION, 40 + 24 + 1, 40, false},
    {"GuidLengthMax", EFI_HOB_TYPE_GUID_EXTENSION, 0xFFFF, 40, false},
    {"OtherTypePastTheEnd", 0x0003, 40 + 24 + 8 + 1, 40, false},
};
INSTANTIATE_TEST_SUITE_P(Table, CorruptHob, ::testing::ValuesIn(kCorruptCases),
                         [](const ::testing::TestParamInfo<CorruptCase>& param_info) {
                           return param_info.param.label;
                         });

// A HOB of 4 to 7 bytes whose length, stepped over, would land on a GUID HOB
// named as sought (from 4 bytes on, the header there does not overlap the
// short HOB's own): the walk ends at the short HOB, and nothing created at
// the list's end is within reach.
class HeaderShortHob : public HobWalk, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(HeaderShortHob, EndsTheWalkThoughALengthWouldLeadOn) {
  const uint16_t length = GetParam();
  HobBuilder list;
  list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  const size_t bad = list.Add(0x0003, length, nullptr, length + 24);
  // A GUID HOB header starting `length` bytes into the short HOB.
  const uint16_t guid_type = EFI_HOB_TYPE_GUID_EXTENSION, guid_length = 24;
  std::memcpy(list.At(bad + length), &guid_type, 2);
  std::memcpy(list.At(bad + length + 2), &guid_length, 2);
  std::memcpy(list.At(bad + length + 8), &kName, sizeof(kName));
  const size_t end = list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  list.Ended(end);
  Use(list);
  EXPECT_EQ(NextGuidHob(&kName, list.At(0)), nullptr);
  EXPECT_EQ(ReachableEndOfHobList(list.At(0)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(FourToSevenBytes, HeaderShortHob, ::testing::Range<uint16_t>(4, 8));

// Whether a walk gets to the end-of-list HOB the PHIT records: what a HOB
// created at the end of the list depends on to be found.
TEST_F(HobWalk, ReachableEndOnlyWhereTheWalkGetsThere) {
  const struct {
    const char* what;
    uint16_t type;
    uint16_t length;
    size_t bytes;
    bool reachable;
  } cases[] = {
      {"odd-length HOB", 0x0003, 13, 13, true},
      {"HOB of length 7", 0x0003, 7, 40, false},
      {"HOB running past the end", 0x0003, 0x1000, 40, false},
      {"end-of-list HOB of another module", EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HobBuilder list;
    list.Add(EFI_HOB_TYPE_HANDOFF, 56);
    const size_t named = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kName);
    const size_t hob = list.Add(c.type, c.length, nullptr, c.bytes);
    const size_t end = list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
    list.Ended(end);
    Use(list);
    EXPECT_EQ(ReachableEndOfHobList(list.At(0)), c.reachable ? list.Hob(end) : nullptr);
    EXPECT_EQ(ReachableEndOfHobList(list.At(hob)), c.reachable ? list.Hob(end) : nullptr);
    // From the end itself, and a search for a HOB before the cut.
    EXPECT_EQ(ReachableEndOfHobList(list.At(end)), list.Hob(end));
    EXPECT_EQ(NextGuidHob(&kName, list.At(0)), list.Hob(named));
  }
}

// The PHIT's end-of-list address ends the walk even where the end-of-list
// HOB's own header was overwritten.
TEST_F(HobWalk, EndRecordedInThePhitHoldsWhenTheEndHobIsOverwritten) {
  HobBuilder list;
  list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  const size_t end = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kOtherName);  // over the end HOB
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kName);
  list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  list.Ended(end);
  Use(list);
  EXPECT_EQ(NextGuidHob(&kName, list.At(0)), nullptr);
  EXPECT_EQ(NextGuidHob(&kOtherName, list.At(0)), nullptr);
}

TEST_F(HobWalk, OfLengthPassesOverShorterHobsOfTheName) {
  HobBuilder list;
  list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 39, &kName);
  const size_t exact = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 40, &kName);
  const size_t longer = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 41, &kName);
  const size_t end = list.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  list.Ended(end);
  Use(list);
  EXPECT_EQ(NextGuidHobOfLength(&kName, 40, list.At(0)), list.Hob(exact));
  EXPECT_EQ(NextGuidHobOfLength(&kName, 41, list.At(0)), list.Hob(longer));
  EXPECT_EQ(NextGuidHobOfLength(&kName, 42, list.At(0)), nullptr);
}

// --- GUID HOBs on the foundation ---------------------------------------------

std::vector<uint8_t> Snapshot(sim::PeiEnvironment& env, uint32_t bytes) {
  const auto* start = reinterpret_cast<const uint8_t*>(env.foundation().HobList());
  return std::vector<uint8_t>(start, start + bytes);
}

TEST(NewGuidHob, HobsAreAppendedAndFoundFromTheListStart) {
  sim::PeiEnvironment env;
  std::vector<uint8_t> log(10372);
  for (size_t i = 0; i < log.size(); ++i) log[i] = static_cast<uint8_t>(i * 7);
  const struct {
    const EFI_GUID* name;
    std::vector<uint8_t> data;
  } hobs[] = {
      {&kName, std::vector<uint8_t>(16, 0x11)},       // a GUID
      {&kOtherName, std::vector<uint8_t>(24, 0x22)},  // a device record
      {&kName, log},
      {&kName, {}},
  };
  std::vector<const void*> areas;
  for (const auto& h : hobs) {
    const uint8_t* end_before =
        reinterpret_cast<const uint8_t*>(env.foundation().HobList()) + env.foundation().HobBytesUsed() - 8;
    void* area = NewGuidHobWithData(h.name, h.data.data(), static_cast<uint32_t>(h.data.size()));
    ASSERT_NE(area, nullptr);
    // The new HOB sits where the end-of-list HOB was, and its data area
    // ends where the end-of-list HOB now is.
    EXPECT_EQ(area, end_before + 24);
    EXPECT_EQ(static_cast<const uint8_t*>(area) + h.data.size(),
              reinterpret_cast<const uint8_t*>(env.foundation().HobList()) + env.foundation().HobBytesUsed() - 8);
    const auto* hob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(end_before);
    EXPECT_EQ(hob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(hob->Header.HobLength, 24 + h.data.size());
    EXPECT_TRUE(Same(hob->Name, *h.name));
    if (!h.data.empty()) {
      EXPECT_EQ(std::memcmp(area, h.data.data(), h.data.size()), 0);
    }
    areas.push_back(area);
  }

  // Every HOB named kName, in order, by the walk a module does.
  std::vector<const void*> found;
  for (EFI_HOB_GENERIC_HEADER* hob = NextGuidHob(&kName, GetHobListStart()); hob != nullptr;
       hob = NextGuidHob(&kName, reinterpret_cast<uint8_t*>(hob) + HobLengthOf(hob))) {
    found.push_back(GuidHobData(hob));
  }
  EXPECT_EQ(found, (std::vector<const void*>{areas[0], areas[2], areas[3]}));
}

TEST(NewGuidHob, FailureLeavesTheHobMemoryUntouched) {
  sim::PeiEnvironment env(BOOT_WITH_FULL_CONFIGURATION, 4096);
  const uint8_t payload[24] = {9, 9, 9};
  ASSERT_NE(NewGuidHobWithData(&kName, payload, sizeof(payload)), nullptr);
  const std::vector<uint8_t> before = Snapshot(env, 4096);
  env.foundation().FailCreateHob(0, 2);
  EXPECT_EQ(NewGuidHobWithData(&kName, payload, sizeof(payload)), nullptr);
  EXPECT_EQ(NewGuidHob(&kName, 0), nullptr);
  EXPECT_EQ(Snapshot(env, 4096), before);
  // Memory running out is the same failure.
  EXPECT_EQ(NewGuidHob(&kName, 4096), nullptr);
  EXPECT_EQ(Snapshot(env, 4096), before);
  EXPECT_EQ(env.GuidHobs(kName).size(), 1u);
}

// --- PCD tokens and boot mode through the module's road ------------------------

TEST(PlatformSettings, DefaultsAndPerTestValuesReachTheModule) {
  sim::PeiEnvironment env;
  EXPECT_EQ(PcdRead8(InterfaceTypeCache), 0xFF);
  EXPECT_EQ(PcdRead8(IdleBypassCache), 0xFF);
  EXPECT_EQ(PcdReadBoolean(DiscreteTpmEnabled), 1);
  EXPECT_EQ(PcdReadBoolean(CrbOnlyTpmEnabled), 0);
  EXPECT_TRUE(GuidEquals(static_cast<const EFI_GUID*>(PcdReadPointer(TpmDeviceSelection)), &ZeroGuid));
  EXPECT_EQ(QueryBootMode(), BOOT_WITH_FULL_CONFIGURATION);

  env.SetPcd8(InterfaceTypeCache, 2);
  env.SetPcdBoolean(DiscreteTpmEnabled, false);
  env.SetPcdBoolean(CrbOnlyTpmEnabled, true);
  env.SetSelection(kOtherName);
  env.SetBootMode(BOOT_ON_S3_RESUME);
  EXPECT_EQ(PcdRead8(InterfaceTypeCache), 2);
  EXPECT_EQ(PcdReadBoolean(DiscreteTpmEnabled), 0);
  EXPECT_EQ(PcdReadBoolean(CrbOnlyTpmEnabled), 1);
  EXPECT_TRUE(GuidEquals(static_cast<const EFI_GUID*>(PcdReadPointer(TpmDeviceSelection)), &kOtherName));
  EXPECT_EQ(QueryBootMode(), BOOT_ON_S3_RESUME);

  // The module's writes are what the platform then holds.
  IgnoreStatus(PcdWrite8(IdleBypassCache, 1));
  EXPECT_EQ(env.Pcd8(IdleBypassCache), 1);
  EXPECT_EQ(PcdRead8(IdleBypassCache), 1);
}

TEST(PlatformSettings, S3ResumeFromTheStart) {
  sim::PeiEnvironment env(BOOT_ON_S3_RESUME);
  EXPECT_EQ(QueryBootMode(), BOOT_ON_S3_RESUME);
  EXPECT_EQ(reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(GetHobListStart())->BootMode, BOOT_ON_S3_RESUME);
}

// --- memory primitives -----------------------------------------------------------

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
  return bytes;
}

// Every placement of the destination around the source, overlapping either
// way or not at all, at every alignment, against the C library's memmove.
TEST(CopyBytes, MatchesAnOverlapSafeReferenceForEveryPlacement) {
  constexpr int kSource = 20;
  for (int shift = -10; shift <= 10; ++shift) {
    for (uint32_t count = 0; count <= 21; ++count) {
      SCOPED_TRACE(testing::Message() << "dest = src " << (shift < 0 ? "- " : "+ ") << std::abs(shift) << ", count "
                                      << count);
      std::vector<uint8_t> actual = Pattern(64);
      std::vector<uint8_t> expected = actual;
      std::memmove(&expected[kSource + shift], &expected[kSource], count);
      EXPECT_EQ(CopyBytes(&actual[kSource + shift], &actual[kSource], count), &actual[kSource + shift]);
      EXPECT_EQ(actual, expected);
    }
  }
}

TEST(CopyBytes, DestinationOneAboveTheSourceGetsTheOldSource) {
  std::vector<uint8_t> bytes = Pattern(12);
  const std::vector<uint8_t> old(bytes.begin() + 1, bytes.begin() + 9);
  CopyBytes(&bytes[2], &bytes[1], 8);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 2, bytes.begin() + 10), old);
  EXPECT_EQ(bytes[1], old[0]);
  EXPECT_EQ(bytes[10], 0x40 + 10);
}

TEST(ZeroBytes, ClearsExactlyCountBytesAtAnyAlignment) {
  for (uint32_t offset = 0; offset < 4; ++offset) {
    for (uint32_t count = 0; count <= 13; ++count) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", count " << count);
      std::vector<uint8_t> actual = Pattern(24);
      std::vector<uint8_t> expected = actual;
      std::fill_n(expected.begin() + 4 + offset, count, 0);
      EXPECT_EQ(ZeroBytes(&actual[4 + offset], count), &actual[4 + offset]);
      EXPECT_EQ(actual, expected);
    }
  }
}

TEST(GuidEquals, EveryByteCounts) {
  // Read as words from any address: HOB data and PCD tokens of other
  // modules need not be aligned.
  alignas(4) uint8_t a[17];
  alignas(4) uint8_t b[18];
  std::memcpy(a + 1, &kName, 16);
  std::memcpy(b + 2, &kName, 16);
  const auto* guid_a = reinterpret_cast<const EFI_GUID*>(a + 1);
  const auto* guid_b = reinterpret_cast<const EFI_GUID*>(b + 2);
  EXPECT_EQ(GuidEquals(guid_a, guid_a), 1);
  EXPECT_EQ(GuidEquals(guid_a, guid_b), 1);
  EXPECT_EQ(GuidEquals(&kName, &kOtherName), 0);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    b[2 + i] ^= 0x01;
    EXPECT_EQ(GuidEquals(guid_a, guid_b), 0);
    EXPECT_EQ(GuidEquals(guid_b, guid_a), 0);
    b[2 + i] ^= 0x01;
  }
}

TEST(GuidCopy, CopiesAllSixteenBytesToAnyAddress) {
  uint8_t target[20];
  std::memset(target, 0xAB, sizeof(target));
  auto* dest = reinterpret_cast<EFI_GUID*>(target + 3);
  EXPECT_EQ(GuidCopy(dest, &kName), dest);
  EXPECT_EQ(std::memcmp(target + 3, &kName, 16), 0);
  EXPECT_EQ(target[2], 0xAB);
  EXPECT_EQ(target[19], 0xAB);
}

}  // namespace
