// The simulated platform's helpers that other tests lean on: GUID HOBs as
// another module makes them, and GUIDs as text.
#include "sim/pei_environment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crbonly/crbonly.h"
#include "platform/hob.h"

namespace {

constexpr EFI_GUID kNameA = {0x286BF25A, 0xC2C3, 0x408C, {0xB3, 0xB4, 0x25, 0xE6, 0x75, 0x8B, 0x73, 0x17}};
constexpr EFI_GUID kNameB = {0x286BF25A, 0xC2C3, 0x408C, {0xB3, 0xB4, 0x25, 0xE6, 0x75, 0x8B, 0x73, 0x18}};

TEST(PeiEnvironment, GuidHobsAreFoundByNameInListOrder) {
  sim::PeiEnvironment env;
  const uint32_t first = 1, second = 2, other = 3;
  void* a1 = env.AddGuidHob(kNameA, &first, sizeof(first));
  ASSERT_NE(env.AddGuidHob(kNameB, &other, sizeof(other)), nullptr);
  void* a2 = env.AddGuidHob(kNameA, &second, sizeof(second));
  void* empty = env.AddGuidHob(kNameB, nullptr, 0);
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(a2, nullptr);
  ASSERT_NE(empty, nullptr);

  const auto hobs = env.GuidHobs(kNameA);
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(hobs[0]) + GUID_HOB_DATA_OFFSET, a1);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(hobs[1]) + GUID_HOB_DATA_OFFSET, a2);
  EXPECT_EQ(hobs[0]->HobLength, GUID_HOB_DATA_OFFSET + 4);
  EXPECT_EQ(std::memcmp(a2, &second, 4), 0);
  EXPECT_EQ(env.GuidHobs(kNameB).back()->HobLength, GUID_HOB_DATA_OFFSET);
  EXPECT_EQ(env.AllHobs().size(), 5u);  // the PHIT HOB and four GUID HOBs
}

TEST(PeiEnvironment, AddGuidHobReportsCreateHobFailure) {
  sim::PeiEnvironment env;
  env.foundation().FailCreateHob(0, 1);
  const uint32_t data = 7;
  EXPECT_EQ(env.AddGuidHob(kNameA, &data, sizeof(data)), nullptr);
  EXPECT_TRUE(env.GuidHobs(kNameA).empty());
  EXPECT_NE(env.AddGuidHob(kNameA, &data, sizeof(data)), nullptr);
}

// The CRB-only TPM finds the platform's LocalityStateHob by walking the HOB
// list; whatever value a test records must be what that walk finds, and
// what the module writes back must be what the test reads.
TEST(LocalityStateHob, AnyRecordedValueIsFoundByTheModulesWalk) {
  const uint32_t values[] = {0x00000000, 0x00000001, 0x80000000, 0xFFFFFFFF, 0x0000A581};
  for (uint32_t value : values) {
    SCOPED_TRACE(value);
    sim::PeiEnvironment env;
    EXPECT_FALSE(env.RecordedLocalityState().has_value());
    // Placed behind another HOB, at an offset that is not a multiple of 8.
    const uint8_t filler[4] = {};
    ASSERT_NE(env.AddGuidHob(kNameA, filler, sizeof(filler)), nullptr);
    void* data = env.AddLocalityStateHob(value);
    ASSERT_NE(data, nullptr);
    EFI_HOB_GENERIC_HEADER* hob = NextGuidHob(&LocalityStateHobGuid, GetHobListStart());
    ASSERT_NE(hob, nullptr);
    EXPECT_EQ(GuidHobData(hob), data);
    EXPECT_EQ(hob->HobLength, GUID_HOB_DATA_OFFSET + 4);
    uint32_t found = 0;
    std::memcpy(&found, GuidHobData(hob), sizeof(found));
    EXPECT_EQ(found, value);
    EXPECT_EQ(env.RecordedLocalityState(), value);

    const uint32_t written = ~value;
    std::memcpy(data, &written, sizeof(written));
    EXPECT_EQ(env.RecordedLocalityState(), written);
  }
}

TEST(LocalityStateHob, OnlyTheFirstCountsAndAShortOneHoldsNoValue) {
  {
    sim::PeiEnvironment env;
    ASSERT_NE(env.AddLocalityStateHob(7), nullptr);
    ASSERT_NE(env.AddLocalityStateHob(9), nullptr);
    EXPECT_EQ(env.RecordedLocalityState(), 7u);
  }
  sim::PeiEnvironment env;
  const uint8_t three_bytes[3] = {1, 2, 3};
  ASSERT_NE(env.AddGuidHob(LocalityStateHobGuid, three_bytes, sizeof(three_bytes)), nullptr);
  ASSERT_NE(env.AddLocalityStateHob(7), nullptr);
  EXPECT_FALSE(env.RecordedLocalityState().has_value());
  env.foundation().FailCreateHob(0, 1);
  EXPECT_EQ(env.AddLocalityStateHob(7), nullptr);
}

TEST(GuidText, RoundTripInRegistryFormat) {
  EXPECT_EQ(sim::GuidToString(PcdServiceGuid), "06E81C58-4AD7-44BC-8390-F10265F72480");
  EXPECT_EQ(sim::GuidToString(kNameA), "286BF25A-C2C3-408C-B3B4-25E6758B7317");
  EFI_GUID parsed = ZeroGuid;
  ASSERT_TRUE(sim::ParseGuid("286bf25a-c2c3-408c-b3b4-25e6758b7317", &parsed));
  EXPECT_EQ(std::memcmp(&parsed, &kNameA, sizeof(EFI_GUID)), 0);
  ASSERT_TRUE(sim::ParseGuid(sim::GuidToString(PcdServiceGuid), &parsed));
  EXPECT_EQ(std::memcmp(&parsed, &PcdServiceGuid, sizeof(EFI_GUID)), 0);
}

TEST(GuidText, MalformedTextIsRefusedAndLeavesTheGuid) {
  const char* cases[] = {
      "",
      "286BF25A-C2C3-408C-B3B4-25E6758B731",    // one digit short
      "286BF25A-C2C3-408C-B3B4-25E6758B73170",  // one digit long
      "286BF25AC-2C3-408C-B3B4-25E6758B7317",   // dash out of place
      "286BF25A-C2C3-408C-B3B4+25E6758B7317",   // not a dash
      "286BF25G-C2C3-408C-B3B4-25E6758B7317",   // not hex
      "{86BF25A-C2C3-408C-B3B4-25E6758B7317",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EFI_GUID guid = kNameB;
    EXPECT_FALSE(sim::ParseGuid(text, &guid));
    EXPECT_EQ(std::memcmp(&guid, &kNameB, sizeof(EFI_GUID)), 0);
  }
}

}  // namespace
