// Scenario settings as they arrive from fw_cfg: every accepted spelling sets
// exactly its field, and every refused one leaves the scenario as it was.
#include "board/scenario.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"

namespace {

// Compares the whole object rather than chosen fields, so a refused setting that writes anywhere
// in the scenario shows, even in a field no row mentions.
bool SameBytes(const board::Scenario& a, const board::Scenario& b) {
  return std::memcmp(&a, &b, sizeof(board::Scenario)) == 0;
}

struct Accepted {
  const char* key;
  const char* value;
  void (*expect)(const board::Scenario& s);
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row as key=value;
// without it the row would show as raw bytes.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.key << "=" << c.value; }

class ScenarioAccepts : public testing::TestWithParam<Accepted> {};

// Each row starts from fresh defaults and applies one setting. Other fields are compared with
// their defaults where the row's callback names them.
TEST_P(ScenarioAccepts, SetsOnlyItsField) {
  const Accepted& c = GetParam();
  board::Scenario s = board::DefaultScenario();
  // The length leaves out the terminator. A refusal stops the test here, before the callback could
  // judge unchanged defaults: for pcd3=0XfF it would pass, since 0xFF is already the default.
  ASSERT_TRUE(board::ApplySetting(&s, c.key, c.value, static_cast<uint32_t>(std::strlen(c.value))));
  c.expect(s);
}

// The eight bytes of the tail all differ, so a parser that swaps bytes or reads a group in the
// wrong place gives a different GUID.
constexpr EFI_GUID kOther = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

bool GuidIs(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// 0x11 and 17 are the same number (16 + 1), and 4294967295 is the largest value 32 bits hold, so
// the parser must reach it without reporting overflow. Rows with several expectations also guard a
// neighbouring field.
INSTANTIATE_TEST_SUITE_P(
    Settings, ScenarioAccepts,
    testing::Values(
        Accepted{"bootmode", "0x11", [](const board::Scenario& s) { EXPECT_EQ(s.boot_mode, BOOT_ON_S3_RESUME); }},
        Accepted{"bootmode", "17", [](const board::Scenario& s) { EXPECT_EQ(s.boot_mode, BOOT_ON_S3_RESUME); }},
        Accepted{"bootmode", "4294967295", [](const board::Scenario& s) { EXPECT_EQ(s.boot_mode, 0xFFFFFFFFu); }},
        // The tool's names for the two boot modes.
        Accepted{"bootmode", "s3", [](const board::Scenario& s) { EXPECT_EQ(s.boot_mode, BOOT_ON_S3_RESUME); }},
        Accepted{"bootmode", "normal",
                 [](const board::Scenario& s) { EXPECT_EQ(s.boot_mode, BOOT_WITH_FULL_CONFIGURATION); }},
        // Leading zeros are decimal, not octal.
        Accepted{"pcd3", "010", [](const board::Scenario& s) { EXPECT_EQ(s.interface_type_cache, 10); }},
        Accepted{"pcd25", "08", [](const board::Scenario& s) { EXPECT_EQ(s.idle_bypass_cache, 8); }},
        Accepted{"pcd3", "2",
                 [](const board::Scenario& s) {
                   EXPECT_EQ(s.interface_type_cache, 2);
                   // Still at its default: pcd3 and pcd25 fill two fields of the same kind, so a
                   // swap of the keys would show here.
                   EXPECT_EQ(s.idle_bypass_cache, 0xFF);
                 }},
        Accepted{"pcd25", "0",
                 [](const board::Scenario& s) {
                   // Zero is a real setting and must replace the 0xFF default, not be taken as
                   // nothing given.
                   EXPECT_EQ(s.idle_bypass_cache, 0);
                   EXPECT_EQ(s.interface_type_cache, 0xFF);
                 }},
        Accepted{"pcd3", "0XfF", [](const board::Scenario& s) { EXPECT_EQ(s.interface_type_cache, 0xFF); }},
        Accepted{"pcd35", "0",
                 [](const board::Scenario& s) {
                   EXPECT_EQ(s.discrete_tpm_enabled, 0);
                   EXPECT_EQ(s.crb_only_tpm_enabled, 0);
                 }},
        Accepted{"pcd48", "1",
                 [](const board::Scenario& s) {
                   EXPECT_EQ(s.crb_only_tpm_enabled, 1);
                   // The two enables are independent: setting the CRB-only one leaves the discrete
                   // one at its default of 1.
                   EXPECT_EQ(s.discrete_tpm_enabled, 1);
                 }},
        Accepted{"fault", "1",
                 [](const board::Scenario& s) {
                   EXPECT_TRUE(s.fault);
                   EXPECT_FALSE(s.locality_state_hob);
                 }},
        // A LocalityStateHob holding the value, as the tool's --locality-hob.
        Accepted{"localityhob", "0",
                 [](const board::Scenario& s) {
                   // The flag records that a HOB is wanted, apart from the value in it; with a
                   // value of 0 the flag is what tells this from no setting at all.
                   EXPECT_TRUE(s.locality_state_hob);
                   EXPECT_EQ(s.locality_state, 0u);
                   EXPECT_FALSE(s.fault);
                 }},
        Accepted{"localityhob", "0x81",
                 [](const board::Scenario& s) {
                   EXPECT_TRUE(s.locality_state_hob);
                   EXPECT_EQ(s.locality_state, 0x81u);
                 }},
        Accepted{"localityhob", "4294967295",
                 [](const board::Scenario& s) { EXPECT_EQ(s.locality_state, 0xFFFFFFFFu); }},
        Accepted{"trigger", "0",
                 [](const board::Scenario& s) {
                   EXPECT_FALSE(s.install_trigger);
                   EXPECT_FALSE(s.locality_state_hob);
                 }},
        Accepted{"trigger", "1", [](const board::Scenario& s) { EXPECT_TRUE(s.install_trigger); }},
        Accepted{"pcd208", "discrete",
                 [](const board::Scenario& s) { EXPECT_TRUE(GuidIs(s.tpm_device_selection, DiscreteTpmGuid)); }},
        Accepted{"pcd208", "crb-only",
                 [](const board::Scenario& s) { EXPECT_TRUE(GuidIs(s.tpm_device_selection, CrbOnlyTpmGuid)); }},
        Accepted{"pcd208", "none",
                 [](const board::Scenario& s) { EXPECT_TRUE(GuidIs(s.tpm_device_selection, ZeroGuid)); }},
        // The registry form of the discrete GUID is the same GUID as its name.
        Accepted{"pcd208", "286bf25a-C2C3-408c-B3B4-25E6758B7317",
                 [](const board::Scenario& s) { EXPECT_TRUE(GuidIs(s.tpm_device_selection, DiscreteTpmGuid)); }},
        Accepted{"pcd208", "01234567-89AB-CDEF-0123-456789ABCDEF",
                 [](const board::Scenario& s) { EXPECT_TRUE(GuidIs(s.tpm_device_selection, kOther)); }},
        Accepted{"pcd208", "{01234567-89AB-CDEF-0123-456789ABCDEF}",
                 [](const board::Scenario& s) { EXPECT_TRUE(GuidIs(s.tpm_device_selection, kOther)); }},
        Accepted{"scenario", "s3_crb-only", [](const board::Scenario& s) { EXPECT_STREQ(s.name, "s3_crb-only"); }}));

struct Refused {
  const char* key;
  // A std::string rather than a C string, because one refused GUID contains a NUL byte and must
  // reach the parser at its full length.
  std::string value;
};

// The quotes make an empty value, a leading space or a trailing one visible in the failure
// message.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.key << "=\"" << c.value << "\""; }

class ScenarioRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ScenarioRefuses, LeavesScenarioUnchanged) {
  const Refused& c = GetParam();
  board::Scenario s = board::DefaultScenario();
  // Fields that differ from the defaults, so that a partial write shows.
  ASSERT_TRUE(board::ApplySetting(&s, "pcd208", "crb-only", 8));
  ASSERT_TRUE(board::ApplySetting(&s, "scenario", "before", 6));
  // Taken after both settings, so a parser that put the defaults back on refusal would fail too.
  const board::Scenario before = s;
  EXPECT_FALSE(board::ApplySetting(&s, c.key, c.value.data(), static_cast<uint32_t>(c.value.size())));
  EXPECT_TRUE(SameBytes(s, before));
}

// Many rows sit just past a limit: 4294967296 is 2^32 and would wrap to 0 in 32 bits, as 256 and
// 0x100 would in a byte. The malformed GUIDs break rules of length (35 or 37 characters),
// separator, digit or brace. The one with a NUL has 34 characters, the NUL and an F, 36 in all, so
// its length alone cannot reject it. A name of kScenarioNameSize characters leaves no room for a
// terminator.
INSTANTIATE_TEST_SUITE_P(
    Settings, ScenarioRefuses,
    testing::Values(Refused{"pcd49", "1"}, Refused{"pcd", "1"}, Refused{"pcd3x", "1"}, Refused{"bootmode", ""},
                    Refused{"bootmode", "0x"}, Refused{"bootmode", "4294967296"}, Refused{"bootmode", "0x100000000"},
                    Refused{"bootmode", "1a"}, Refused{"bootmode", "-1"}, Refused{"bootmode", " 1"},
                    Refused{"pcd3", "256"}, Refused{"pcd3", "0x100"}, Refused{"pcd25", "999"},
                    // Booleans are 0 or 1 and nothing else, however spelt.
                    Refused{"pcd48", "2"}, Refused{"pcd35", "9"}, Refused{"pcd48", "0x2"}, Refused{"fault", "10"},
                    Refused{"localityhob", ""}, Refused{"localityhob", "4294967296"}, Refused{"localityhob", "1x"},
                    Refused{"trigger", ""}, Refused{"trigger", "2"}, Refused{"trigger", "yes"},
                    Refused{"expect", "locked"},
                    Refused{"bootmode", "S3"}, Refused{"bootmode", "s4"}, Refused{"pcd3", "0x"}, Refused{"pcd3", "08x"},
                    // The old spellings are gone.
                    Refused{"pcd208", "crbonly"}, Refused{"pcd208", "zero"}, Refused{"pcd208", "Discrete"},
                    Refused{"pcd208", "discrete "}, Refused{"pcd208", ""},
                    Refused{"pcd208", "01234567-89AB-CDEF-0123-456789ABCDE"},
                    Refused{"pcd208", "01234567-89AB-CDEF-0123-456789ABCDEF0"},
                    Refused{"pcd208", "01234567_89AB-CDEF-0123-456789ABCDEF"},
                    Refused{"pcd208", "0123456-789AB-CDEF-0123-456789ABCDEF"},
                    Refused{"pcd208", "01234567-89AB-CDEF-0123-456789ABCDEG"},
                    Refused{"pcd208", "{01234567-89AB-CDEF-0123-456789ABCDEF"},
                    Refused{"pcd208", "{01234567-89AB-CDEF-0123-456789ABCDEF)"},
                    Refused{"pcd208", std::string("01234567-89AB-CDEF-0123-456789ABCD\0F", 36)},
                    Refused{"scenario", ""}, Refused{"scenario", "has space"}, Refused{"scenario", "a/b"},
                    Refused{"scenario", std::string(board::kScenarioNameSize, 'n')}));

TEST(Scenario, NameOfLongestAcceptedLengthIsTerminated) {
  board::Scenario s = board::DefaultScenario();
  const std::string name(board::kScenarioNameSize - 1, 'n');
  ASSERT_TRUE(board::ApplySetting(&s, "scenario", name.data(), static_cast<uint32_t>(name.size())));
  // Reading the name as a C string stops at the terminator; a missing one would let the text run
  // on and differ from the input.
  EXPECT_EQ(std::string(s.name), name);
}

TEST(Scenario, ValueNeedNotBeTerminated) {
  board::Scenario s = board::DefaultScenario();
  const char value[] = {'1', '7', '9'};  // only the first two belong to the value
  // The length is 2, so the third character is outside the value although it is a digit; reading
  // it would give 179 instead of 17.
  ASSERT_TRUE(board::ApplySetting(&s, "bootmode", value, 2));
  EXPECT_EQ(s.boot_mode, 17u);
}

}  // namespace
