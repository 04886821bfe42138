// The router over a simulated PEI platform: which HOBs each registration
// leaves behind, which entry receives commands, and what a failed CreateHob
// leaves.
#include "router/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/hob.h"
#include "router/router_internal.h"
#include "sim/pei_environment.h"

namespace {

constexpr EFI_GUID kDeviceA = {0x7C1E0B5A, 0x1111, 0x4A4A, {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0A}};
constexpr EFI_GUID kDeviceB = {0x7C1E0B5A, 0x1111, 0x4A4A, {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0B}};
// Differs from kDeviceA in the last byte only.
constexpr EFI_GUID kDeviceC = {0x7C1E0B5A, 0x1111, 0x4A4A, {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x1A}};
constexpr EFI_GUID kUnrelatedHob = {0x0D0D0D0D, 0x2222, 0x4B4B, {0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98}};

// Which fake operation the router called, with what.
struct Call {
  int device;
  uint32_t input_size;
  const uint8_t* input;
  uint32_t* output_size;
  uint8_t* output;
};
std::vector<Call> calls;
int request_use_calls[4];
EFI_STATUS submit_status = EFI_SUCCESS;

// Distinct operations per fake device, so that a stored entry shows whose
// operations it holds.
template <int N>
EFI_STATUS EFIAPI FakeSubmit(uint32_t input_size, const uint8_t* input, uint32_t* output_size, uint8_t* output) {
  calls.push_back({N, input_size, input, output_size, output});
  return submit_status;
}
template <int N>
EFI_STATUS EFIAPI FakeRequestUse() {
  ++request_use_calls[N];
  return EFI_SUCCESS;
}

const TpmDeviceEntry kEntryA = {kDeviceA, FakeSubmit<0>, FakeRequestUse<0>};
const TpmDeviceEntry kEntryA2 = {kDeviceA, FakeSubmit<1>, FakeRequestUse<1>};  // same device, other ops
const TpmDeviceEntry kEntryB = {kDeviceB, FakeSubmit<2>, FakeRequestUse<2>};
const TpmDeviceEntry kEntryC = {kDeviceC, FakeSubmit<3>, FakeRequestUse<3>};

bool SameEntry(const TpmDeviceEntry* a, const TpmDeviceEntry& b) {
  return a != nullptr && std::memcmp(a, &b, sizeof(TpmDeviceEntry)) == 0;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    std::memset(request_use_calls, 0, sizeof(request_use_calls));
    submit_status = EFI_SUCCESS;
  }

  std::vector<EFI_HOB_GENERIC_HEADER*> Hobs(const EFI_GUID& name) const { return env.GuidHobs(name); }
  static TpmDeviceEntry* EntryIn(EFI_HOB_GENERIC_HEADER* hob) {
    return reinterpret_cast<TpmDeviceEntry*>(reinterpret_cast<uint8_t*>(hob) + GUID_HOB_DATA_OFFSET);
  }
  static EFI_GUID* GuidIn(EFI_HOB_GENERIC_HEADER* hob) {
    return reinterpret_cast<EFI_GUID*>(reinterpret_cast<uint8_t*>(hob) + GUID_HOB_DATA_OFFSET);
  }
  // The bytes of the whole HOB list, to show that nothing changed.
  std::vector<uint8_t> Snapshot() {
    auto* start = reinterpret_cast<const uint8_t*>(env.foundation().HobList());
    return std::vector<uint8_t>(start, start + env.foundation().HobBytesUsed());
  }
  // Both devices registered while the platform selects none (the default).
  void RegisterBothUnselected() {
    ASSERT_EQ(RegisterTpmDevice(&kEntryA), EFI_UNSUPPORTED);
    ASSERT_EQ(RegisterTpmDevice(&kEntryB), EFI_UNSUPPORTED);
  }
  // Points the pending selection at a device, as the lockdown does.
  void Choose(const EFI_GUID& device) {
    auto pending = Hobs(PendingSelectionHobGuid);
    ASSERT_EQ(pending.size(), 1u);
    std::memcpy(GuidIn(pending[0]), &device, sizeof(EFI_GUID));
  }
  EFI_STATUS Submit() {
    uint8_t command[12] = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x44, 0, 0};
    uint8_t response[10];
    uint32_t size = sizeof(response);
    return RouterSubmitCommand(sizeof(command), command, &size, response);
  }

  sim::PeiEnvironment env;
};

TEST_F(RouterTest, UnselectedDevicesBecomeCandidatesInRegistrationOrder) {
  RegisterBothUnselected();

  auto pending = Hobs(PendingSelectionHobGuid);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]->HobLength, 40);
  EXPECT_EQ(std::memcmp(GuidIn(pending[0]), &ZeroGuid, sizeof(EFI_GUID)), 0);

  auto candidates = Hobs(CandidateDeviceHobGuid);
  ASSERT_EQ(candidates.size(), 2u);
  // The pending selection is made by the first registration, before its
  // candidate: it leads the router HOBs in the list.
  EXPECT_LT(reinterpret_cast<uintptr_t>(pending[0]), reinterpret_cast<uintptr_t>(candidates[0]));
  EXPECT_EQ(candidates[0]->HobLength, 48);
  EXPECT_EQ(candidates[1]->HobLength, 48);
  EXPECT_TRUE(SameEntry(EntryIn(candidates[0]), kEntryA));
  EXPECT_TRUE(SameEntry(EntryIn(candidates[1]), kEntryB));
  EXPECT_TRUE(Hobs(ActiveDeviceHobGuid).empty());

  EXPECT_EQ(FindActiveDevice(), nullptr);
  EXPECT_EQ(Submit(), EFI_UNSUPPORTED);
  EXPECT_TRUE(calls.empty());
}

TEST_F(RouterTest, FirstRegistrationOfAGuidStaysWhileUnselected) {
  ASSERT_EQ(RegisterTpmDevice(&kEntryA), EFI_UNSUPPORTED);
  ASSERT_EQ(RegisterTpmDevice(&kEntryA2), EFI_UNSUPPORTED);

  auto candidates = Hobs(CandidateDeviceHobGuid);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_TRUE(SameEntry(EntryIn(candidates[0]), kEntryA));
  EXPECT_EQ(Hobs(PendingSelectionHobGuid).size(), 1u);
}

TEST_F(RouterTest, SelectedDeviceGetsTheActiveDeviceHobAndTheCommands) {
  env.SetSelection(kDeviceA);
  ASSERT_EQ(RegisterTpmDevice(&kEntryA), EFI_SUCCESS);

  auto active = Hobs(ActiveDeviceHobGuid);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(active[0]->HobLength, 48);
  EXPECT_TRUE(SameEntry(EntryIn(active[0]), kEntryA));
  EXPECT_TRUE(Hobs(PendingSelectionHobGuid).empty());
  EXPECT_TRUE(Hobs(CandidateDeviceHobGuid).empty());
  EXPECT_EQ(FindActiveDevice(), EntryIn(active[0]));

  // Arguments reach the device untouched, and its status comes back as is,
  // failures and warnings alike.
  uint8_t command[3] = {1, 2, 3};
  uint8_t response[16];
  uint32_t size = sizeof(response);
  for (EFI_STATUS status : {EFI_SUCCESS, EFI_TIMEOUT, EFI_BUFFER_TOO_SMALL, EFI_STATUS{0x00000004}}) {
    calls.clear();
    submit_status = status;
    EXPECT_EQ(RouterSubmitCommand(sizeof(command), command, &size, response), status);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].device, 0);
    EXPECT_EQ(calls[0].input_size, 3u);
    EXPECT_EQ(calls[0].input, command);
    EXPECT_EQ(calls[0].output_size, &size);
    EXPECT_EQ(calls[0].output, response);
  }
  // Forwarding never makes the TPM ready on the sender's behalf.
  EXPECT_EQ(request_use_calls[0], 0);
}

TEST_F(RouterTest, ReRegisteringTheSelectedDeviceOverwritesTheActiveEntry) {
  env.SetSelection(kDeviceA);
  ASSERT_EQ(RegisterTpmDevice(&kEntryA), EFI_SUCCESS);
  ASSERT_EQ(RegisterTpmDevice(&kEntryA2), EFI_SUCCESS);

  auto active = Hobs(ActiveDeviceHobGuid);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_TRUE(SameEntry(EntryIn(active[0]), kEntryA2));
  ASSERT_EQ(Submit(), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].device, 1);

  // Registering the stored entry itself changes nothing.
  ASSERT_EQ(RegisterTpmDevice(EntryIn(active[0])), EFI_SUCCESS);
  EXPECT_TRUE(SameEntry(EntryIn(active[0]), kEntryA2));
  EXPECT_EQ(Hobs(ActiveDeviceHobGuid).size(), 1u);
}

TEST_F(RouterTest, SelectionDuringPendingCreatesTheActiveDeviceHob) {
  RegisterBothUnselected();
  env.SetSelection(kDeviceB);
  ASSERT_EQ(RegisterTpmDevice(&kEntryB), EFI_SUCCESS);

  auto active = Hobs(ActiveDeviceHobGuid);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_TRUE(SameEntry(EntryIn(active[0]), kEntryB));
  EXPECT_EQ(Hobs(CandidateDeviceHobGuid).size(), 2u);
  EXPECT_EQ(FindActiveDevice(), EntryIn(active[0]));
}

TEST_F(RouterTest, PendingSelectionRoutesEachCommandToTheNamedCandidate) {
  RegisterBothUnselected();
  auto candidates = Hobs(CandidateDeviceHobGuid);
  ASSERT_EQ(candidates.size(), 2u);

  struct Step {
    const EFI_GUID* pending;
    TpmDeviceEntry* expected;  // null: no device active
    int device;
  };
  const Step steps[] = {
      {&kDeviceB, EntryIn(candidates[1]), 2},
      {&kDeviceA, EntryIn(candidates[0]), 0},  // a change counts at the next command
      {&ZeroGuid, nullptr, -1},
      {&kDeviceC, nullptr, -1},  // no such candidate (differs from A in one byte)
      {&kDeviceA, EntryIn(candidates[0]), 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(sim::GuidToString(*step.pending));
    Choose(*step.pending);
    calls.clear();
    EXPECT_EQ(FindActiveDevice(), step.expected);
    if (step.expected == nullptr) {
      EXPECT_EQ(Submit(), EFI_UNSUPPORTED);
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_EQ(Submit(), EFI_SUCCESS);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].device, step.device);
    }
  }
}

// Every device instance has a non-zero GUID, so the zero GUID in the
// pending selection names none, even where another module left a candidate
// carrying it.
TEST_F(RouterTest, ZeroPendingSelectionNamesNoDeviceWhateverACandidateCarries) {
  RegisterBothUnselected();
  const TpmDeviceEntry zero_named = {ZeroGuid, FakeSubmit<3>, FakeRequestUse<3>};
  ASSERT_NE(env.AddGuidHob(CandidateDeviceHobGuid, &zero_named, sizeof(zero_named)), nullptr);
  EXPECT_EQ(FindActiveDevice(), nullptr);
  EXPECT_EQ(FindCandidateDevice(&ZeroGuid), nullptr);
  EXPECT_EQ(Submit(), EFI_UNSUPPORTED);
  EXPECT_TRUE(calls.empty());
}

// Behind another module's HOB of odd length every router HOB, and so every
// stored entry, lies at an odd address: lookups and calls read them there.
TEST_F(RouterTest, RouterHobsBehindAnOddLengthHobAtAnyAddress) {
  const uint8_t odd[13] = {};
  ASSERT_NE(env.AddGuidHob(kUnrelatedHob, odd, sizeof(odd)), nullptr);
  RegisterBothUnselected();
  auto candidates = Hobs(CandidateDeviceHobGuid);
  ASSERT_EQ(candidates.size(), 2u);
  ASSERT_NE(reinterpret_cast<uintptr_t>(EntryIn(candidates[1])) % 2, 0u);
  Choose(kDeviceB);
  TpmDeviceEntry* active = FindActiveDevice();
  ASSERT_EQ(active, EntryIn(candidates[1]));
  EXPECT_EQ(RequestUseOf(active)(), EFI_SUCCESS);
  EXPECT_EQ(request_use_calls[2], 1);
  EXPECT_EQ(Submit(), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].device, 2);
  env.SetSelection(kDeviceB);
  EXPECT_EQ(RegisterTpmDevice(&kEntryC), EFI_UNSUPPORTED);
  EXPECT_EQ(RegisterTpmDevice(&kEntryB), EFI_SUCCESS);
  EXPECT_TRUE(SameEntry(EntryIn(candidates[1]), kEntryB));
}

TEST_F(RouterTest, SelectedRegistrationOverwritesTheChosenCandidate) {
  RegisterBothUnselected();
  Choose(kDeviceA);
  env.SetSelection(kDeviceA);
  ASSERT_EQ(RegisterTpmDevice(&kEntryA2), EFI_SUCCESS);

  EXPECT_TRUE(Hobs(ActiveDeviceHobGuid).empty());
  auto candidates = Hobs(CandidateDeviceHobGuid);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_TRUE(SameEntry(EntryIn(candidates[0]), kEntryA2));
  EXPECT_TRUE(SameEntry(EntryIn(candidates[1]), kEntryB));
  ASSERT_EQ(Submit(), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].device, 1);
}

TEST_F(RouterTest, ActiveDeviceHobTakesPrecedenceOverThePendingChoice) {
  RegisterBothUnselected();
  env.SetSelection(kDeviceC);
  ASSERT_EQ(RegisterTpmDevice(&kEntryC), EFI_SUCCESS);
  Choose(kDeviceB);

  auto active = Hobs(ActiveDeviceHobGuid);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(FindActiveDevice(), EntryIn(active[0]));
  ASSERT_EQ(Submit(), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].device, 3);
}

TEST_F(RouterTest, LookupsUseTheFirstActiveDeviceHob) {
  // Another module may have left a second one behind.
  ASSERT_NE(env.AddGuidHob(ActiveDeviceHobGuid, &kEntryB, sizeof(kEntryB)), nullptr);
  ASSERT_NE(env.AddGuidHob(ActiveDeviceHobGuid, &kEntryC, sizeof(kEntryC)), nullptr);
  auto active = Hobs(ActiveDeviceHobGuid);
  EXPECT_EQ(FindActiveDevice(), EntryIn(active[0]));

  env.SetSelection(kDeviceA);
  ASSERT_EQ(RegisterTpmDevice(&kEntryA), EFI_SUCCESS);
  EXPECT_EQ(Hobs(ActiveDeviceHobGuid).size(), 2u);
  EXPECT_TRUE(SameEntry(EntryIn(active[0]), kEntryA));
  EXPECT_TRUE(SameEntry(EntryIn(active[1]), kEntryC));
}

TEST_F(RouterTest, FindCandidateDeviceMatchesWholeGuidsInCandidateHobsOnly) {
  // An unrelated HOB carrying an entry for B, then candidates A, C, B and a
  // second B that another module appended, with the pending selection
  // naming B between them.
  ASSERT_NE(env.AddGuidHob(kUnrelatedHob, &kEntryB, sizeof(kEntryB)), nullptr);
  // Candidate A comes from a module that stores more behind the entry; its
  // tail looks like an end-of-list header, so only a walk by HobLength gets
  // past it.
  uint8_t longer_a[32];
  std::memcpy(longer_a, &kEntryA, sizeof(kEntryA));
  std::memset(longer_a + sizeof(kEntryA), 0xFF, sizeof(longer_a) - sizeof(kEntryA));
  ASSERT_NE(env.AddGuidHob(CandidateDeviceHobGuid, longer_a, sizeof(longer_a)), nullptr);
  ASSERT_NE(env.AddGuidHob(PendingSelectionHobGuid, &kDeviceB, sizeof(kDeviceB)), nullptr);
  ASSERT_NE(env.AddGuidHob(CandidateDeviceHobGuid, &kEntryC, sizeof(kEntryC)), nullptr);
  ASSERT_NE(env.AddGuidHob(CandidateDeviceHobGuid, &kEntryB, sizeof(kEntryB)), nullptr);
  const TpmDeviceEntry second_b = {kDeviceB, FakeSubmit<0>, FakeRequestUse<0>};
  ASSERT_NE(env.AddGuidHob(CandidateDeviceHobGuid, &second_b, sizeof(second_b)), nullptr);
  auto candidates = Hobs(CandidateDeviceHobGuid);
  ASSERT_EQ(candidates.size(), 4u);

  EXPECT_EQ(FindCandidateDevice(&kDeviceA), EntryIn(candidates[0]));
  EXPECT_EQ(FindCandidateDevice(&kDeviceC), EntryIn(candidates[1]));
  EXPECT_EQ(FindCandidateDevice(&kDeviceB), EntryIn(candidates[2]));
  EXPECT_EQ(FindCandidateDevice(&kUnrelatedHob), nullptr);
  EXPECT_EQ(FindCandidateDevice(&ZeroGuid), nullptr);
  // The pending selection names B; the first B candidate acts.
  EXPECT_EQ(FindActiveDevice(), EntryIn(candidates[2]));
}

TEST_F(RouterTest, SaveCandidateDeviceOverwritesByGuidAndAppendsNewOnes) {
  ASSERT_EQ(SaveCandidateDevice(&kEntryA), EFI_SUCCESS);
  ASSERT_EQ(SaveCandidateDevice(&kEntryB), EFI_SUCCESS);
  ASSERT_EQ(SaveCandidateDevice(&kEntryA2), EFI_SUCCESS);
  auto candidates = Hobs(CandidateDeviceHobGuid);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_TRUE(SameEntry(EntryIn(candidates[0]), kEntryA2));
  EXPECT_TRUE(SameEntry(EntryIn(candidates[1]), kEntryB));

  ASSERT_EQ(SaveCandidateDevice(EntryIn(candidates[1])), EFI_SUCCESS);
  EXPECT_TRUE(SameEntry(EntryIn(candidates[1]), kEntryB));
  EXPECT_EQ(Hobs(CandidateDeviceHobGuid).size(), 2u);
  // Saving alone never creates the pending selection.
  EXPECT_TRUE(Hobs(PendingSelectionHobGuid).empty());
}

TEST_F(RouterTest, FailedCreateHobLeavesNoHalfMadeRecord) {
  // New records need a HOB; overwriting one does not.
  env.foundation().FailCreateHob(0, 1);
  EXPECT_EQ(SaveCandidateDevice(&kEntryA), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Hobs(CandidateDeviceHobGuid).empty());
  ASSERT_EQ(SaveCandidateDevice(&kEntryA), EFI_SUCCESS);
  env.foundation().FailCreateHob(0, 1);
  EXPECT_EQ(SaveCandidateDevice(&kEntryA2), EFI_SUCCESS);

  env.SetSelection(kDeviceB);
  env.foundation().FailCreateHob(0, 1);
  EXPECT_EQ(RegisterTpmDevice(&kEntryB), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Hobs(ActiveDeviceHobGuid).empty());
  EXPECT_EQ(FindActiveDevice(), nullptr);
  ASSERT_EQ(RegisterTpmDevice(&kEntryB), EFI_SUCCESS);
  env.foundation().FailCreateHob(0, 1);
  EXPECT_EQ(RegisterTpmDevice(&kEntryB), EFI_SUCCESS);
  EXPECT_EQ(Hobs(ActiveDeviceHobGuid).size(), 1u);
}

// Router HOBs too short for their layout, as another module might leave
// them: every lookup passes them over like HOBs of another name, and nothing
// is read or written through them. The HOB after the short one shows a write
// past its end.
struct ShortRouterHobCase {
  const char* name;
  const EFI_GUID* hob_name;
  uint16_t data_size;
};

class ShortRouterHob : public RouterTest, public ::testing::WithParamInterface<ShortRouterHobCase> {};

TEST_P(ShortRouterHob, IsPassedOverByEveryLookup) {
  const ShortRouterHobCase& c = GetParam();
  // Its data starts like a record of device A, as far as it goes.
  std::vector<uint8_t> data(c.data_size, 0x6D);
  if (!data.empty()) std::memcpy(data.data(), &kEntryA, std::min<size_t>(data.size(), sizeof(TpmDeviceEntry)));
  ASSERT_NE(env.AddGuidHob(*c.hob_name, data.data(), c.data_size), nullptr);
  const uint8_t after[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_NE(env.AddGuidHob(kUnrelatedHob, after, sizeof(after)), nullptr);
  const std::vector<uint8_t> before = Snapshot();

  EXPECT_EQ(FindActiveDevice(), nullptr);
  EXPECT_EQ(FindCandidateDevice(&kDeviceA), nullptr);
  if (c.hob_name == &PendingSelectionHobGuid) {
    EXPECT_EQ(FindPendingSelection(), nullptr);
  }

  // Registrations make well-formed HOBs of their own beside the short one.
  RegisterBothUnselected();
  EXPECT_EQ(Hobs(PendingSelectionHobGuid).size(), c.hob_name == &PendingSelectionHobGuid ? 2u : 1u);
  EFI_GUID* pending = FindPendingSelection();
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending, GuidIn(Hobs(PendingSelectionHobGuid).back()));
  std::memcpy(pending, &kDeviceB, sizeof(EFI_GUID));
  TpmDeviceEntry* chosen = FindActiveDevice();
  ASSERT_NE(chosen, nullptr);
  EXPECT_TRUE(SameEntry(chosen, kEntryB));
  EXPECT_EQ(Submit(), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].device, 2);

  // A selected registration writes the entry it finds, never the short HOB.
  std::memcpy(pending, &kDeviceA, sizeof(EFI_GUID));
  env.SetSelection(kDeviceA);
  EXPECT_EQ(RegisterTpmDevice(&kEntryA2), EFI_SUCCESS);
  EXPECT_TRUE(SameEntry(FindActiveDevice(), kEntryA2));
  std::memcpy(pending, &ZeroGuid, sizeof(EFI_GUID));
  env.SetSelection(kDeviceB);
  EXPECT_EQ(RegisterTpmDevice(&kEntryB), EFI_SUCCESS);
  auto active = Hobs(ActiveDeviceHobGuid);
  ASSERT_FALSE(active.empty());
  EXPECT_TRUE(SameEntry(EntryIn(active.back()), kEntryB));

  const std::vector<uint8_t> now = Snapshot();
  ASSERT_GE(now.size(), before.size());
  // The short HOB and the one after it, byte for byte (the end-of-list HOB
  // that followed them has moved on).
  const size_t kept = before.size() - sizeof(EFI_HOB_GENERIC_HEADER);
  EXPECT_TRUE(std::equal(before.begin() + 56, before.begin() + kept, now.begin() + 56));
}

const ShortRouterHobCase kShortRouterHobCases[] = {
    {"PendingSelectionNoData", &PendingSelectionHobGuid, 0},
    {"PendingSelectionFifteenBytes", &PendingSelectionHobGuid, 15},
    {"ActiveDeviceGuidOnly", &ActiveDeviceHobGuid, 16},
    {"ActiveDeviceTwentyThreeBytes", &ActiveDeviceHobGuid, 23},
    {"CandidateGuidOnly", &CandidateDeviceHobGuid, 16},
    {"CandidateTwentyThreeBytes", &CandidateDeviceHobGuid, 23},
};
INSTANTIATE_TEST_SUITE_P(Table, ShortRouterHob, ::testing::ValuesIn(kShortRouterHobCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A registration that names another device changes no byte of the HOB list,
// whatever state the router is in.
struct OtherSelectionCase {
  const char* name;
  void (*setup)(class OtherSelectionTest&);
};

class OtherSelectionTest : public RouterTest, public ::testing::WithParamInterface<OtherSelectionCase> {
 public:
  using RouterTest::Choose;
  using RouterTest::env;
  using RouterTest::RegisterBothUnselected;
};

TEST_P(OtherSelectionTest, ChangesNothing) {
  GetParam().setup(*this);
  env.SetSelection(kDeviceB);
  const std::vector<uint8_t> before = Snapshot();
  EXPECT_EQ(RegisterTpmDevice(&kEntryC), EFI_UNSUPPORTED);
  EXPECT_EQ(RegisterTpmDevice(&kEntryA), EFI_UNSUPPORTED);
  EXPECT_EQ(Snapshot(), before);
}

const OtherSelectionCase kOtherSelectionCases[] = {
    {"Empty", [](OtherSelectionTest&) {}},
    {"Selected",
     [](OtherSelectionTest& t) {
       t.env.SetSelection(kDeviceB);
       ASSERT_EQ(RegisterTpmDevice(&kEntryB), EFI_SUCCESS);
     }},
    {"Pending", [](OtherSelectionTest& t) { t.RegisterBothUnselected(); }},
    {"PendingChosen",
     [](OtherSelectionTest& t) {
       t.RegisterBothUnselected();
       t.Choose(kDeviceA);
     }},
};
INSTANTIATE_TEST_SUITE_P(States, OtherSelectionTest, ::testing::ValuesIn(kOtherSelectionCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// CreateHob failing inside an unselected registration: the registration
// still answers EFI_UNSUPPORTED, and the next one repairs what is missing.
struct UnselectedFailureCase {
  const char* name;
  uint32_t succeed;  // CreateHob calls that succeed before the failure
  bool pending_made;
  bool candidate_made;
};

class UnselectedFailureTest : public RouterTest, public ::testing::WithParamInterface<UnselectedFailureCase> {};

TEST_P(UnselectedFailureTest, RegistrationStillUnsupported) {
  const UnselectedFailureCase& c = GetParam();
  env.foundation().FailCreateHob(c.succeed, 1);
  EXPECT_EQ(RegisterTpmDevice(&kEntryA), EFI_UNSUPPORTED);
  EXPECT_EQ(Hobs(PendingSelectionHobGuid).size(), c.pending_made ? 1u : 0u);
  EXPECT_EQ(Hobs(CandidateDeviceHobGuid).size(), c.candidate_made ? 1u : 0u);
  EXPECT_EQ(FindActiveDevice(), nullptr);

  EXPECT_EQ(RegisterTpmDevice(&kEntryA), EFI_UNSUPPORTED);
  EXPECT_EQ(Hobs(PendingSelectionHobGuid).size(), 1u);
  auto candidates = Hobs(CandidateDeviceHobGuid);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_TRUE(SameEntry(EntryIn(candidates[0]), kEntryA));
  Choose(kDeviceA);
  EXPECT_EQ(FindActiveDevice(), EntryIn(candidates[0]));
}

INSTANTIATE_TEST_SUITE_P(CreateHob, UnselectedFailureTest,
                         ::testing::Values(UnselectedFailureCase{"PendingSelectionHob", 0, false, true},
                                           UnselectedFailureCase{"CandidateDeviceHob", 1, true, false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
