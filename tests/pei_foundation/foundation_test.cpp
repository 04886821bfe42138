// The PEI foundation as a module meets it: through the word below the IDT
// base, the services table and the PCD service.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/port.h"
#include "sim/pei_environment.h"

namespace {

// The two GUIDs differ in their last byte alone, 0xBB against 0xBC. A comparison that stopped
// short of all 16 bytes would take one for the other, and the tests that install kGuidB beside a
// notification on kGuidA would see a call too many.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBC}};

// What a module does: the services pointer from the word below the IDT base.
PeiServicesPointer ServicesFromIdt() {
  // The IDT must already be in place, so the callers construct a sim::PeiEnvironment first. On
  // IA-32 the pointer sits in the 4 bytes that end where the table begins, so the read fits only
  // if a pointer is 4 bytes wide.
  const auto* idt = static_cast<const uint8_t*>(port::InterruptDescriptorTableBase());
  return *reinterpret_cast<const PeiServicesPointer*>(idt - 4);
}

// ppi starts as null, so a lookup that fails without writing it hands null back, and the callers
// stop on that with ASSERT_NE. The check is an EXPECT because gtest's ASSERT macros cannot stand
// in a function that returns a value.
const PCD_SERVICE* LocatePcdService(PeiServicesPointer services) {
  void* ppi = nullptr;
  EXPECT_EQ((*services)->LocatePpi(services, &PcdServiceGuid, 0, nullptr, &ppi), EFI_SUCCESS);
  return static_cast<const PCD_SERVICE*>(ppi);
}

// Copies the list from the PHIT through the end HOB; HobBytesUsed counts both, 64 bytes for a
// fresh list. A copy taken before a call can be compared with one taken after it, and a changed
// length shows up as well as a changed byte.
std::vector<uint8_t> HobBytes(pei::Foundation& f) {
  const auto* start = reinterpret_cast<const uint8_t*>(f.HobList());
  return std::vector<uint8_t>(start, start + f.HobBytesUsed());
}

EFI_HOB_HANDOFF_INFO_TABLE* Phit(pei::Foundation& f) {
  return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(f.HobList());
}

// --- services table ----------------------------------------------------------

TEST(PeiServices, TableReachedThroughTheIdtServesBootModeAndHobList) {
  sim::PeiEnvironment env(BOOT_ON_S3_RESUME);
  const PeiServicesPointer services = ServicesFromIdt();
  ASSERT_EQ(services, env.services());
  const EFI_PEI_SERVICES* table = *services;
  EXPECT_EQ(table->Hdr.Signature, PEI_SERVICES_SIGNATURE);
  EXPECT_EQ(table->Hdr.HeaderSize, sizeof(EFI_PEI_SERVICES));

  EFI_BOOT_MODE mode = 0;
  EXPECT_EQ(table->GetBootMode(services, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, BOOT_ON_S3_RESUME);
  EXPECT_EQ(table->SetBootMode(services, BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS);
  EXPECT_EQ(table->GetBootMode(services, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, BOOT_WITH_FULL_CONFIGURATION);
  // The mode set through the table must also reach the PHIT, which carries it to whoever receives
  // the HOB list.
  EXPECT_EQ(Phit(env.foundation())->BootMode, BOOT_WITH_FULL_CONFIGURATION);

  void* hob_list = nullptr;
  EXPECT_EQ(table->GetHobList(services, &hob_list), EFI_SUCCESS);
  EXPECT_EQ(hob_list, env.foundation().HobList());
  EXPECT_EQ(table->ReInstallPpi(services, nullptr, nullptr), EFI_UNSUPPORTED);
}

// --- HOB list ----------------------------------------------------------------

TEST(HobList, FreshListIsPhitThenEnd) {
  sim::PeiEnvironment env(BOOT_ON_S3_RESUME, 4096);
  auto* base = reinterpret_cast<uint8_t*>(env.foundation().HobList());
  const EFI_HOB_HANDOFF_INFO_TABLE* phit = Phit(env.foundation());
  EXPECT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(phit->BootMode, BOOT_ON_S3_RESUME);
  EXPECT_EQ(phit->EfiMemoryBottom, reinterpret_cast<uintptr_t>(base));
  EXPECT_EQ(phit->EfiMemoryTop, reinterpret_cast<uintptr_t>(base) + 4096);
  // The PHIT takes 56 bytes: an 8-byte header, two 4-byte fields and five 8-byte addresses.
  // EfiEndOfHobList holds the address of the end HOB itself, not of the first byte behind it.
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(base) + 56);

  const auto* end = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(base + 56);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(end->HobLength, 8);
  EXPECT_EQ(env.foundation().HobBytesUsed(), 64u);
  EXPECT_EQ(env.AllHobs().size(), 1u);
}

// CreateHob keeps each length as asked, or, as PI foundations on real
// platforms do, rounds it up to a multiple of 8.
class CreateHobLengths : public testing::TestWithParam<bool> {};

TEST_P(CreateHobLengths, AppendsInPlace) {
  const bool rounding = GetParam();
  sim::PeiEnvironment env(BOOT_WITH_FULL_CONFIGURATION, 16384);
  env.foundation().RoundHobLengths(rounding);
  const PeiServicesPointer services = ServicesFromIdt();
  auto* base = reinterpret_cast<uint8_t*>(env.foundation().HobList());
  // The lengths mix multiples of 8 with 25, 10396 and 28, which rounding turns into 32, 10400 and
  // 32. Kept exact, the HOB after the 25-byte one starts at 56 + 40 + 48 + 8 + 25 = 177, which is
  // why the headers below are copied out and not read in place. The end HOB finally lands at
  // offset 10625 exact or 10640 rounded, within the 16384 bytes of memory.
  const uint16_t lengths[] = {40, 48, 8, 25, 10396, 24, 28};
  uint32_t expected_offset = 56;
  for (uint16_t length : lengths) {
    SCOPED_TRACE(length);
    const uint16_t expected_length = rounding ? static_cast<uint16_t>((length + 7) & ~7) : length;
    void* hob = nullptr;
    ASSERT_EQ((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, length, &hob), EFI_SUCCESS);
    EXPECT_EQ(hob, base + expected_offset);
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, hob, sizeof(header));
    EXPECT_EQ(header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(header.HobLength, expected_length);
    // The body, the rounding's bytes included, holds the filler.
    const auto* body = static_cast<const uint8_t*>(hob);
    for (uint32_t i = sizeof(header); i < expected_length; ++i) ASSERT_EQ(body[i], 0xA5) << i;
    expected_offset += expected_length;
    if (rounding) {
      EXPECT_EQ(expected_offset % 8, 0u);
    }
    // A new HOB takes the place of the old end HOB, so a new end HOB has to follow it and the PHIT
    // has to point there. Checking inside the loop shows that the list is whole after each
    // creation.
    EFI_HOB_GENERIC_HEADER end;
    std::memcpy(&end, base + expected_offset, sizeof(end));
    EXPECT_EQ(end.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
    EXPECT_EQ(end.HobLength, 8);
    EXPECT_EQ(Phit(env.foundation())->EfiEndOfHobList, reinterpret_cast<uintptr_t>(base) + expected_offset);
  }
  EXPECT_EQ(env.foundation().HobBytesUsed(), expected_offset + 8);
  const std::vector<EFI_HOB_GENERIC_HEADER*> hobs = env.AllHobs();
  ASSERT_EQ(hobs.size(), 1 + std::size(lengths));
  EXPECT_EQ(hobs.front()->HobType, EFI_HOB_TYPE_HANDOFF);

  // A length that cannot be rounded within HobLength is refused; kept
  // exact, it merely does not fit this memory.
  void* hob = nullptr;
  // 0xFFF9 + 7 is 0x10000, more than the 16-bit HobLength can hold, so rounding would wrap to 0.
  // Kept exact, 65529 is a valid length that exceeds the memory. Hence the two statuses, and in
  // both modes the list must stay the same byte for byte.
  const std::vector<uint8_t> before = HobBytes(env.foundation());
  EXPECT_EQ(env.foundation().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 0xFFF9, &hob),
            rounding ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(HobBytes(env.foundation()), before);
}

INSTANTIATE_TEST_SUITE_P(HobList, CreateHobLengths, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Rounded" : "Exact"; });

TEST(HobList, CreateHobFailsOnDemandAndLeavesTheListIntact) {
  sim::PeiEnvironment env;
  pei::Foundation& f = env.foundation();
  void* hob = nullptr;
  // The first argument is how many creations still succeed, the second how many then fail: one
  // success, two failures, then success again. The final count of three is the PHIT and the two
  // HOBs that were created.
  f.FailCreateHob(1, 2);
  EXPECT_EQ(f.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 40, &hob), EFI_SUCCESS);
  const std::vector<uint8_t> before = HobBytes(f);
  for (int i = 0; i < 2; ++i) {
    // A known address as the starting value shows that a failing call leaves the out pointer
    // alone.
    void* failed = &env;
    EXPECT_EQ(f.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 40, &failed), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(failed, &env);
    EXPECT_EQ(HobBytes(f), before);
  }
  EXPECT_EQ(f.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 40, &hob), EFI_SUCCESS);
  EXPECT_EQ(env.AllHobs().size(), 3u);
}

TEST(HobList, CreateHobFailsWhenMemoryIsExhausted) {
  // PHIT (56) + one 100-byte HOB + the end HOB (8) fill the memory exactly.
  sim::PeiEnvironment env(BOOT_WITH_FULL_CONFIGURATION, 164);
  pei::Foundation& f = env.foundation();
  void* hob = nullptr;
  // 56 + 101 + 8 is 165, one byte too many; the end HOB counts because the list must stay
  // terminated. The refusal must consume nothing, or the 100-byte request after it would not fit.
  EXPECT_EQ(f.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 101, &hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(f.HobBytesUsed(), 64u);
  EXPECT_EQ(f.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 100, &hob), EFI_SUCCESS);
  const std::vector<uint8_t> full = HobBytes(f);
  EXPECT_EQ(full.size(), 164u);
  EXPECT_EQ(f.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 8, &hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(HobBytes(f), full);
  EXPECT_EQ(env.AllHobs().size(), 2u);
}

TEST(HobList, CreateHobRefusesALengthShorterThanTheHeader) {
  sim::PeiEnvironment env;
  void* hob = nullptr;
  EXPECT_EQ(env.foundation().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 7, &hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ(env.foundation().HobBytesUsed(), 64u);
}

// --- PPI database and notifications ------------------------------------------

struct NotifyRecord {
  const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
  void* ppi;
  // RecordNotify works this out by a lookup. InstallFromNotify and NotifyFromNotify store true
  // without one, so the field says nothing in their records.
  bool located_during_call;  // LocatePpi found the PPI from inside the callback
};
// A notify function gets no argument for test state, so the callbacks record into this shared
// vector. It outlives a single test, which is why SetUp empties it.
std::vector<NotifyRecord> notify_calls;

EFI_STATUS EFIAPI RecordNotify(PeiServicesPointer services, const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi) {
  void* located = nullptr;
  // Success here shows that the PPI is entered in the database before its callbacks run, so a
  // callback may look it up by GUID.
  const bool found = !EfiError((*services)->LocatePpi(services, descriptor->Guid, 0, nullptr, &located));
  notify_calls.push_back({descriptor, ppi, found && located != nullptr});
  return EFI_SUCCESS;
}

class PpiDatabase : public ::testing::Test {
 protected:
  void SetUp() override { notify_calls.clear(); }
  EFI_STATUS Install(const EFI_PEI_PPI_DESCRIPTOR* list) { return (*services_)->InstallPpi(services_, list); }
  EFI_STATUS Notify(const EFI_PEI_NOTIFY_DESCRIPTOR* list) { return (*services_)->NotifyPpi(services_, list); }
  EFI_STATUS Locate(const EFI_GUID& guid, uint32_t instance, EFI_PEI_PPI_DESCRIPTOR** d, void** ppi) {
    return (*services_)->LocatePpi(services_, &guid, instance, d, ppi);
  }

  // Members are initialised in the order of declaration, so env_ has to stay before services_,
  // whose initialiser reads the IDT.
  sim::PeiEnvironment env_;
  PeiServicesPointer services_ = ServicesFromIdt();
  uint32_t interface_a_ = 0xA;
  uint32_t interface_b_ = 0xB;
  // The database hands back and passes on the caller's own descriptors, as the checks against
  // &notify_a_ and &list[0] show. A descriptor must therefore stay alive while the database may
  // still use it, and a fixture member does so for the whole test.
  const EFI_PEI_PPI_DESCRIPTOR ppi_a_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA,
                                         &interface_a_};
  const EFI_PEI_NOTIFY_DESCRIPTOR notify_a_ = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, RecordNotify};
};

TEST_F(PpiDatabase, CallbackRunsDuringTheInstallationOfAMatchingPpi) {
  ASSERT_EQ(Notify(&notify_a_), EFI_SUCCESS);
  EXPECT_TRUE(notify_calls.empty());
  EXPECT_EQ(env_.InstallPpi(kGuidB), EFI_SUCCESS);
  EXPECT_TRUE(notify_calls.empty());

  ASSERT_EQ(Install(&ppi_a_), EFI_SUCCESS);
  ASSERT_EQ(notify_calls.size(), 1u);
  EXPECT_EQ(notify_calls[0].descriptor, &notify_a_);
  EXPECT_EQ(notify_calls[0].ppi, &interface_a_);
  EXPECT_TRUE(notify_calls[0].located_during_call);
}

TEST_F(PpiDatabase, CallbackForAnInstalledPpiRunsAtOnce) {
  ASSERT_EQ(Install(&ppi_a_), EFI_SUCCESS);
  ASSERT_EQ(Notify(&notify_a_), EFI_SUCCESS);
  ASSERT_EQ(notify_calls.size(), 1u);
  EXPECT_EQ(notify_calls[0].ppi, &interface_a_);
  // Registered once, it runs for later installations too.
  EXPECT_EQ(env_.InstallPpi(kGuidA), EFI_SUCCESS);
  EXPECT_EQ(notify_calls.size(), 2u);
}

// Callbacks that act on the database from inside a notification.
const EFI_PEI_PPI_DESCRIPTOR* nested_install = nullptr;
const EFI_PEI_NOTIFY_DESCRIPTOR* nested_notify = nullptr;

// The nested installation happens in the middle of the outer one. nested_install must name a PPI
// with a GUID this callback is not registered for, otherwise the callback would trigger itself
// without end.
EFI_STATUS EFIAPI InstallFromNotify(PeiServicesPointer services, const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor,
                                    void* ppi) {
  notify_calls.push_back({descriptor, ppi, true});
  if (nested_install != nullptr) {
    EXPECT_EQ((*services)->InstallPpi(services, nested_install), EFI_SUCCESS);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NotifyFromNotify(PeiServicesPointer services, const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor,
                                   void* ppi) {
  notify_calls.push_back({descriptor, ppi, true});
  if (nested_notify != nullptr) {
    // The pointer is cleared before the call, so the descriptor is registered a single time. When
    // a second instance runs this callback again, nested_notify is null and nothing is entered
    // twice.
    const EFI_PEI_NOTIFY_DESCRIPTOR* once = nested_notify;
    nested_notify = nullptr;
    EXPECT_EQ((*services)->NotifyPpi(services, once), EFI_SUCCESS);
  }
  return EFI_SUCCESS;
}

std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> CalledDescriptors() {
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> order;
  for (const NotifyRecord& call : notify_calls) order.push_back(call.descriptor);
  return order;
}

// Several callbacks on one PPI run in the order they were registered,
// whether the PPI comes before or after them.
TEST_F(PpiDatabase, CallbacksRunInRegistrationOrderEitherWay) {
  const EFI_PEI_NOTIFY_DESCRIPTOR first = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, RecordNotify};
  const EFI_PEI_NOTIFY_DESCRIPTOR pair[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kGuidA, RecordNotify},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, RecordNotify},
  };
  ASSERT_EQ(Notify(&first), EFI_SUCCESS);
  ASSERT_EQ(Notify(pair), EFI_SUCCESS);
  ASSERT_EQ(Install(&ppi_a_), EFI_SUCCESS);
  EXPECT_EQ(CalledDescriptors(), (std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>{&first, &pair[0], &pair[1]}));

  // The other way round: two instances installed first, then one
  // registration runs at once for each instance, in installation order.
  notify_calls.clear();
  // The three registrations above are for GUID A and stay in force, so this half uses GUID B, and
  // installing the two PPIs must call nothing.
  const EFI_PEI_PPI_DESCRIPTOR two[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidB, &interface_a_},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, &interface_b_},
  };
  const EFI_PEI_NOTIFY_DESCRIPTOR on_b = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, RecordNotify};
  ASSERT_EQ(Install(two), EFI_SUCCESS);
  EXPECT_TRUE(notify_calls.empty());
  ASSERT_EQ(Notify(&on_b), EFI_SUCCESS);
  ASSERT_EQ(notify_calls.size(), 2u);
  EXPECT_EQ(notify_calls[0].ppi, &interface_a_);
  EXPECT_EQ(notify_calls[1].ppi, &interface_b_);
}

// A callback that installs another PPI: that PPI's callbacks run inside the
// first callback, before the outer installation returns.
TEST_F(PpiDatabase, InstallationFromACallbackNotifiesAtOnce) {
  const EFI_PEI_PPI_DESCRIPTOR ppi_b = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB,
                                        &interface_b_};
  // Installing A runs list[0], which installs B and so runs list[1]; list[2] follows once that
  // returns. A database that put nested notifications off would give list[0], list[2], list[1].
  const EFI_PEI_NOTIFY_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kGuidA, InstallFromNotify},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kGuidB, RecordNotify},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, RecordNotify},
  };
  nested_install = &ppi_b;
  ASSERT_EQ(Notify(list), EFI_SUCCESS);
  ASSERT_EQ(Install(&ppi_a_), EFI_SUCCESS);
  // ppi_b lives on this test's stack, so the global must not go on pointing at it.
  nested_install = nullptr;
  EXPECT_EQ(CalledDescriptors(), (std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>{&list[0], &list[1], &list[2]}));
  void* ppi = nullptr;
  EXPECT_EQ(Locate(kGuidB, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &interface_b_);
}

// A callback that registers another callback for the PPI being installed:
// the new one runs once, at its registration, not again for the same PPI.
TEST_F(PpiDatabase, CallbackRegisteredDuringTheInstallationRunsOnce) {
  const EFI_PEI_NOTIFY_DESCRIPTOR outer = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, NotifyFromNotify};
  const EFI_PEI_NOTIFY_DESCRIPTOR inner = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, RecordNotify};
  nested_notify = &inner;
  ASSERT_EQ(Notify(&outer), EFI_SUCCESS);
  // A is already in the database when outer runs, so registering inner calls it at once. If the
  // installation then went on to the new registration as well, the order would be outer, inner,
  // inner.
  ASSERT_EQ(Install(&ppi_a_), EFI_SUCCESS);
  EXPECT_EQ(CalledDescriptors(), (std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>{&outer, &inner}));
  // Both stay registered for later instances.
  notify_calls.clear();
  EXPECT_EQ(env_.InstallPpi(kGuidA), EFI_SUCCESS);
  EXPECT_EQ(CalledDescriptors(), (std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>{&outer, &inner}));
}

TEST_F(PpiDatabase, OnlyCallbackNotificationsAreRun) {
  // The dispatch entry is accepted, but its function is not called when its PPI is installed. It
  // does not end the list either: the callback entry behind it still gets registered.
  const EFI_PEI_NOTIFY_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &kGuidA, RecordNotify},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, RecordNotify},
  };
  ASSERT_EQ(Notify(list), EFI_SUCCESS);
  EXPECT_EQ(Install(&ppi_a_), EFI_SUCCESS);
  EXPECT_TRUE(notify_calls.empty());
  EXPECT_EQ(env_.InstallPpi(kGuidB), EFI_SUCCESS);
  ASSERT_EQ(notify_calls.size(), 1u);
  EXPECT_EQ(notify_calls[0].descriptor, &list[1]);
}

TEST_F(PpiDatabase, LocateFindsEachInstanceInOrder) {
  const EFI_PEI_PPI_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, &interface_a_},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, &interface_b_},
  };
  ASSERT_EQ(Install(list), EFI_SUCCESS);
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  void* ppi = nullptr;
  // Instances count from 0 among the PPIs with the same GUID. The descriptor out parameter is
  // optional, and the next lookups pass null for it. Index 2 is one past the last instance and
  // gives the same status as a GUID with no PPI.
  EXPECT_EQ(Locate(kGuidA, 0, &descriptor, &ppi), EFI_SUCCESS);
  EXPECT_EQ(descriptor, &list[0]);
  EXPECT_EQ(ppi, &interface_a_);
  EXPECT_EQ(Locate(kGuidA, 1, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &interface_b_);
  EXPECT_EQ(Locate(kGuidA, 2, nullptr, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(Locate(kGuidB, 0, nullptr, &ppi), EFI_NOT_FOUND);
}

TEST_F(PpiDatabase, ListWithABadDescriptorInstallsNothing) {
  // The valid entry comes first, so a database that installed while it walked would have entered
  // it before meeting the bad one. The whole list has to be checked beforehand; notify_a_ would
  // record even a brief installation.
  const EFI_PEI_PPI_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, &interface_a_},
      {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, &interface_b_},  // no PPI flag
  };
  ASSERT_EQ(Notify(&notify_a_), EFI_SUCCESS);
  EXPECT_EQ(Install(list), EFI_INVALID_PARAMETER);
  void* ppi = nullptr;
  EXPECT_EQ(Locate(kGuidA, 0, nullptr, &ppi), EFI_NOT_FOUND);
  EXPECT_TRUE(notify_calls.empty());
}

TEST_F(PpiDatabase, NotifyFailsOnDemandWithoutRegistering) {
  env_.foundation().FailNextNotifyPpi();
  EXPECT_EQ(Notify(&notify_a_), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Install(&ppi_a_), EFI_SUCCESS);
  EXPECT_TRUE(notify_calls.empty());
  // The injected failure covers one call. This registration succeeds, finds the PPI already
  // installed and calls back at once, which gives the single record.
  EXPECT_EQ(Notify(&notify_a_), EFI_SUCCESS);
  EXPECT_EQ(notify_calls.size(), 1u);
}

// --- PCD service -------------------------------------------------------------

TEST(PcdService, PlatformDefaultsThroughTheService) {
  sim::PeiEnvironment env;
  const PCD_SERVICE* pcd = LocatePcdService(ServicesFromIdt());
  ASSERT_NE(pcd, nullptr);
  EXPECT_EQ(pcd->PcdRead8(InterfaceTypeCache), 0xFF);
  EXPECT_EQ(pcd->PcdRead8(IdleBypassCache), 0xFF);
  EXPECT_EQ(pcd->PcdReadBoolean(DiscreteTpmEnabled), 1);
  EXPECT_EQ(pcd->PcdReadBoolean(CrbOnlyTpmEnabled), 0);
  const void* selection = pcd->PcdReadPointer(TpmDeviceSelection);
  ASSERT_NE(selection, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(selection) % 4, 0u) << "GUIDs are read as 32-bit words";
  EXPECT_EQ(std::memcmp(selection, &ZeroGuid, sizeof(EFI_GUID)), 0);

  // Tokens the database does not hold read as 0.
  EXPECT_EQ(pcd->PcdRead8(4), 0);
  EXPECT_EQ(pcd->PcdReadBoolean(36), 0);
  EXPECT_EQ(pcd->PcdReadPointer(209), nullptr);
  // An unserved position answers 0 instead of jumping to nowhere.
  EXPECT_EQ(reinterpret_cast<uint32_t(EFIAPI*)()>(pcd->Position2)(), 0u);
}

TEST(PcdService, WritesAndPlatformSettingsAreReadBack) {
  sim::PeiEnvironment env;
  const PCD_SERVICE* pcd = LocatePcdService(ServicesFromIdt());
  ASSERT_NE(pcd, nullptr);
  EXPECT_EQ(pcd->PcdWrite8(InterfaceTypeCache, 2), EFI_SUCCESS);
  EXPECT_EQ(pcd->PcdRead8(InterfaceTypeCache), 2);
  EXPECT_EQ(env.Pcd8(InterfaceTypeCache), 2);
  EXPECT_EQ(env.Pcd8(IdleBypassCache), 0xFF);
  // A write does not create a token, nor change one of another type.
  EXPECT_EQ(pcd->PcdWrite8(4, 1), EFI_NOT_FOUND);
  EXPECT_EQ(pcd->PcdRead8(4), 0);
  // This token exists but holds a Boolean, so the 8-bit write gets another status than the missing
  // token 4 did, and the stored value stays false.
  EXPECT_EQ(pcd->PcdWrite8(CrbOnlyTpmEnabled, 1), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(env.PcdBoolean(CrbOnlyTpmEnabled));

  // Set after the service was located, so the service has to answer with the current value and not
  // with one copied earlier.
  env.SetPcdBoolean(CrbOnlyTpmEnabled, true);
  EXPECT_EQ(pcd->PcdReadBoolean(CrbOnlyTpmEnabled), 1);
  env.SetSelection(kGuidB);
  EXPECT_EQ(std::memcmp(pcd->PcdReadPointer(TpmDeviceSelection), &kGuidB, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(sim::GuidToString(env.Selection()), sim::GuidToString(kGuidB));
}

}  // namespace
