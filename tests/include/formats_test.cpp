// The published C header against the module's own headers: every GUID,
// size, offset, token number, id and status that other firmware reads from
// tpmpei/formats.h must be what the module writes. Also the registry-format
// strings that the header's comments give for each GUID.
#include "tpmpei/formats.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/lockdown.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "gtest/gtest.h"
#include "perf/perf_log.h"
#include "platform/pi.h"
#include "platform/tpm20.h"
#include "platform/tpm_registers.h"
#include "router/router.h"
#include "sim/models/crb_model.h"
#include "sim/pei_environment.h"
#include "sim/tpm_register_map.h"
#include "tests/support/scripted_registers.h"

namespace {

// Holds two sets of definitions side by side, the module's own and those of the published C
// header, and fails on the first byte or number that differs. GuidCases feeds PublishedGuid;
// LayoutFacts and ValueFacts feed PublishedLayout and PublishedValue, so each table row runs and
// is reported as a test of its own. The last tests go beyond constants: they read a module record
// through the published layout, drive the CRB-only device over simulated registers, and probe the
// published error macro. Extending the header's coverage normally means adding a row, not a test.
struct GuidCase {
  // Becomes the test's name suffix unchanged, so it must be unique in the table and hold only
  // letters, digits or underscores, as GoogleTest requires.
  const char* name;
  EFI_GUID module;
  TPMPEI_GUID published;
  const char* registry;  // as the header's comment gives it
};

std::vector<GuidCase> GuidCases() {
  return {
      {"PcdService", PcdServiceGuid, TPMPEI_PCD_SERVICE_GUID, "06E81C58-4AD7-44BC-8390-F10265F72480"},
      {"LockdownTrigger", LockdownTriggerGuid, TPMPEI_LOCKDOWN_TRIGGER_GUID, "18DF1DFE-6321-4722-A3E1-A946711D55CE"},
      {"DiscreteTpm", DiscreteTpmGuid, TPMPEI_DISCRETE_TPM_GUID, "286BF25A-C2C3-408C-B3B4-25E6758B7317"},
      {"CrbOnlyTpm", CrbOnlyTpmGuid, TPMPEI_CRB_ONLY_TPM_GUID, "93D66F66-55DA-4F03-9B5F-32CF9E543B3A"},
      {"ActiveDeviceHob", ActiveDeviceHobGuid, TPMPEI_ACTIVE_DEVICE_HOB_GUID, "349CF818-C0BA-4C43-929A-C8A1B1B3D255"},
      {"CandidateDeviceHob", CandidateDeviceHobGuid, TPMPEI_CANDIDATE_DEVICE_HOB_GUID,
       "F53EF09B-ADA4-414D-B3A8-F37017F53062"},
      {"PendingSelectionHob", PendingSelectionHobGuid, TPMPEI_PENDING_SELECTION_HOB_GUID,
       "044097DE-61C8-4096-95EF-ABF8519CE09F"},
      {"LocalityStateHob", LocalityStateHobGuid, TPMPEI_LOCALITY_STATE_HOB_GUID,
       "1E94F097-5ACD-4089-B2E3-B9A5C879A70C"},
      {"PerformanceLogHob", PerformanceLogHobGuid, TPMPEI_PERFORMANCE_LOG_HOB_GUID,
       "3B387BFD-7ABC-4CF2-A0CA-B6A16C1B1B25"},
      {"Module", ModuleGuid, TPMPEI_MODULE_GUID, "A15EE4CD-C21C-44D2-9547-2F49869FB9D3"},
  };
}

// GoogleTest finds this overload through the parameter's namespace and prints the row's name on a
// failure; without it the struct would be dumped as raw bytes.
void PrintTo(const GuidCase& c, std::ostream* os) { *os << c.name; }

// Reads the header as text, because comments are gone once it is compiled. If the file cannot be
// opened the result is an empty string, in which no GUID is found, so the tests fail rather than
// pass unnoticed.
std::string HeaderText() {
  std::ifstream in(TPMPEI_FORMATS_HEADER);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PublishedGuid : public testing::TestWithParam<GuidCase> {};

// Ties three forms of one GUID together: the module's bytes equal the published bytes, the
// registry string parses to those same bytes, and that string stands in the header's text. A
// change to any one of them alone fails here.
TEST_P(PublishedGuid, BytesAreTheModulesAndTheCommentsRegistryString) {
  const GuidCase& c = GetParam();
  // Equal sizes let one memcmp length cover both objects completely, although their types differ.
  static_assert(sizeof(c.module) == sizeof(c.published));
  EXPECT_EQ(std::memcmp(&c.module, &c.published, sizeof(c.module)), 0) << "the header's GUID is not the module's";
  EFI_GUID parsed{};
  // Fatal on failure, since the comparison below means nothing unless the string was parsed.
  ASSERT_TRUE(sim::ParseGuid(c.registry, &parsed));
  EXPECT_EQ(std::memcmp(&parsed, &c.published, sizeof(parsed)), 0) << "the bytes differ from " << c.registry;
  // The search is case-sensitive and includes the braces, so the header must spell the GUID
  // exactly as the table does, in upper-case hex.
  EXPECT_NE(HeaderText().find(std::string("{") + c.registry + "}"), std::string::npos)
      << "the header's comments do not give " << c.registry;
}

INSTANTIATE_TEST_SUITE_P(Formats, PublishedGuid, testing::ValuesIn(GuidCases()),
                         [](const testing::TestParamInfo<GuidCase>& param) { return std::string(param.param.name); });

// Both sides are widened to uint64_t so that sizes, offsets, enumerators and status codes can
// share one table and one comparison.
struct Fact {
  const char* name;
  uint64_t module;
  uint64_t published;
};

void PrintTo(const Fact& f, std::ostream* os) { *os << f.name; }

// The casts are needed because braces reject narrowing conversions. They also make signedness
// count: a signed 32-bit -1 widens to 0xFFFFFFFFFFFFFFFF while 0xFFFFFFFFu stays
// 0x00000000FFFFFFFF, so such a pair would not compare equal.
#define FACT(name, module, published) \
  { name, static_cast<uint64_t>(module), static_cast<uint64_t>(published) }

// Sizes and offsets: the module's structures and the published ones.
std::vector<Fact> LayoutFacts() {
  // Sizes alone would miss two fields of equal width that changed places, hence the offset rows.
  // The active and candidate device HOB lengths are both held against TPMPEI_DEVICE_HOB_LENGTH, so
  // those two module lengths must also stay equal to each other.
  return {
      FACT("GUID size", sizeof(EFI_GUID), sizeof(TPMPEI_GUID)),
      FACT("GUID Data4", offsetof(EFI_GUID, Data4), offsetof(TPMPEI_GUID, Data4)),
      FACT("HOB header size", sizeof(EFI_HOB_GENERIC_HEADER), sizeof(TPMPEI_HOB_GENERIC_HEADER)),
      FACT("HOB length", offsetof(EFI_HOB_GENERIC_HEADER, HobLength), offsetof(TPMPEI_HOB_GENERIC_HEADER, HobLength)),
      FACT("GUID HOB size", sizeof(EFI_HOB_GUID_TYPE), sizeof(TPMPEI_HOB_GUID_TYPE)),
      FACT("GUID HOB name", offsetof(EFI_HOB_GUID_TYPE, Name), offsetof(TPMPEI_HOB_GUID_TYPE, Name)),
      FACT("GUID HOB data", GUID_HOB_DATA_OFFSET, TPMPEI_GUID_HOB_DATA_OFFSET),
      FACT("hand-off HOB size", sizeof(EFI_HOB_HANDOFF_INFO_TABLE), sizeof(TPMPEI_HOB_HANDOFF_INFO_TABLE)),
      FACT("hand-off boot mode", offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode),
           offsetof(TPMPEI_HOB_HANDOFF_INFO_TABLE, BootMode)),
      FACT("hand-off end of list", offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList),
           offsetof(TPMPEI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList)),
      FACT("device entry size", sizeof(TpmDeviceEntry), sizeof(TPMPEI_TPM_DEVICE_ENTRY)),
      FACT("device entry SubmitCommand", offsetof(TpmDeviceEntry, SubmitCommand),
           offsetof(TPMPEI_TPM_DEVICE_ENTRY, SubmitCommand)),
      FACT("device entry RequestUse", offsetof(TpmDeviceEntry, RequestUse),
           offsetof(TPMPEI_TPM_DEVICE_ENTRY, RequestUse)),
      FACT("ActiveDeviceHob length", ActiveDeviceHobLength, TPMPEI_DEVICE_HOB_LENGTH),
      FACT("CandidateDeviceHob length", CandidateDeviceHobLength, TPMPEI_DEVICE_HOB_LENGTH),
      FACT("PendingSelectionHob length", PendingSelectionHobLength, TPMPEI_PENDING_SELECTION_HOB_LENGTH),
      FACT("log header size", sizeof(LogHeader), sizeof(TPMPEI_LOG_HEADER)),
      FACT("log header Full", offsetof(LogHeader, Full), offsetof(TPMPEI_LOG_HEADER, Full)),
      FACT("log HOB length", GUID_HOB_DATA_OFFSET + PerformanceLogDataSize, TPMPEI_PERFORMANCE_LOG_HOB_LENGTH),
      FACT("log data size", PerformanceLogDataSize, TPMPEI_PERFORMANCE_LOG_DATA_SIZE),
      FACT("log record area", PerformanceLogRecordAreaSize, TPMPEI_PERFORMANCE_LOG_RECORD_AREA_SIZE),
      FACT("log room per record", PerformanceLogSlotRoom, TPMPEI_PERFORMANCE_LOG_SLOT_ROOM),
      FACT("record size", sizeof(StringEventRecord), sizeof(TPMPEI_STRING_EVENT_RECORD)),
      FACT("record MeasurementId", offsetof(StringEventRecord, MeasurementId),
           offsetof(TPMPEI_STRING_EVENT_RECORD, MeasurementId)),
      FACT("record TimeStamp", offsetof(StringEventRecord, TimeStamp), offsetof(TPMPEI_STRING_EVENT_RECORD, TimeStamp)),
      FACT("record Guid", offsetof(StringEventRecord, Guid), offsetof(TPMPEI_STRING_EVENT_RECORD, Guid)),
      FACT("record Name", offsetof(StringEventRecord, Name), offsetof(TPMPEI_STRING_EVENT_RECORD, Name)),
      FACT("record name size", sizeof(StringEventRecord::Name), TPMPEI_STRING_EVENT_NAME_SIZE),
      FACT("record type", STRING_EVENT_RECORD_TYPE, TPMPEI_STRING_EVENT_RECORD_TYPE),
  };
}

// Token numbers and values, measurement ids, statuses, boot mode.
std::vector<Fact> ValueFacts() {
  // TPM_CRB_DATA_BUFFER_SIZE appears twice, so the published command and response limits must both
  // equal that one buffer size. The "established" bit is compared with the simulator's register
  // model instead of a module constant.
  return {
      FACT("token InterfaceTypeCache", InterfaceTypeCache, TPMPEI_PCD_INTERFACE_TYPE_CACHE),
      FACT("token IdleBypassCache", IdleBypassCache, TPMPEI_PCD_IDLE_BYPASS_CACHE),
      FACT("token DiscreteTpmEnabled", DiscreteTpmEnabled, TPMPEI_PCD_DISCRETE_TPM_ENABLED),
      FACT("token CrbOnlyTpmEnabled", CrbOnlyTpmEnabled, TPMPEI_PCD_CRB_ONLY_TPM_ENABLED),
      FACT("token TpmDeviceSelection", TpmDeviceSelection, TPMPEI_PCD_TPM_DEVICE_SELECTION),
      FACT("InterfaceTis", InterfaceTis, TPMPEI_INTERFACE_TIS),
      FACT("InterfaceFifo", InterfaceFifo, TPMPEI_INTERFACE_FIFO),
      FACT("InterfaceCrb", InterfaceCrb, TPMPEI_INTERFACE_CRB),
      FACT("InterfaceAbsent", InterfaceAbsent, TPMPEI_INTERFACE_ABSENT),
      FACT("not yet known", PcdNotYetKnown, TPMPEI_PCD_NOT_YET_KNOWN),
      FACT("mark start", CrbOnlyMarkStart, TPMPEI_MARK_COMMAND_START),
      FACT("mark success", CrbOnlyMarkSuccess, TPMPEI_MARK_COMMAND_SUCCESS),
      FACT("mark bad arguments", CrbOnlyMarkBadArguments, TPMPEI_MARK_COMMAND_BAD_ARGUMENTS),
      FACT("mark send failed", CrbOnlyMarkSendFailed, TPMPEI_MARK_COMMAND_SEND_FAILED),
      FACT("mark receive failed", CrbOnlyMarkReceiveFailed, TPMPEI_MARK_COMMAND_RECEIVE_FAILED),
      FACT("EFI_SUCCESS", EFI_SUCCESS, TPMPEI_SUCCESS),
      FACT("EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER, TPMPEI_INVALID_PARAMETER),
      FACT("EFI_UNSUPPORTED", EFI_UNSUPPORTED, TPMPEI_UNSUPPORTED),
      FACT("EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL, TPMPEI_BUFFER_TOO_SMALL),
      FACT("EFI_DEVICE_ERROR", EFI_DEVICE_ERROR, TPMPEI_DEVICE_ERROR),
      FACT("EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES, TPMPEI_OUT_OF_RESOURCES),
      FACT("EFI_NOT_FOUND", EFI_NOT_FOUND, TPMPEI_NOT_FOUND),
      FACT("EFI_ACCESS_DENIED", EFI_ACCESS_DENIED, TPMPEI_ACCESS_DENIED),
      FACT("EFI_TIMEOUT", EFI_TIMEOUT, TPMPEI_TIMEOUT),
      FACT("BOOT_ON_S3_RESUME", BOOT_ON_S3_RESUME, TPMPEI_BOOT_ON_S3_RESUME),
      FACT("HOB type GUID", EFI_HOB_TYPE_GUID_EXTENSION, TPMPEI_HOB_TYPE_GUID_EXTENSION),
      FACT("HOB type end", EFI_HOB_TYPE_END_OF_HOB_LIST, TPMPEI_HOB_TYPE_END_OF_HOB_LIST),
      FACT("HOB type hand-off", EFI_HOB_TYPE_HANDOFF, TPMPEI_HOB_TYPE_HANDOFF),
      FACT("longest command", TPM_CRB_DATA_BUFFER_SIZE, TPMPEI_MAX_COMMAND_SIZE),
      FACT("longest response", TPM_CRB_DATA_BUFFER_SIZE, TPMPEI_MAX_RESPONSE_SIZE),
      FACT("response header size", TPM_RESPONSE_HEADER_SIZE, TPMPEI_RESPONSE_HEADER_SIZE),
      FACT("TPM_ST_RSP_COMMAND", TPM_ST_RSP_COMMAND, TPMPEI_TPM_ST_RSP_COMMAND),
      FACT("TPM_LOC_STATE assigned", TPM_LOC_STATE_ASSIGNED, TPMPEI_LOC_STATE_ASSIGNED),
      FACT("TPM_LOC_STATE active locality", TPM_LOC_STATE_ACTIVE_LOCALITY, TPMPEI_LOC_STATE_ACTIVE_LOCALITY),
      FACT("TPM_LOC_STATE valid", TPM_LOC_STATE_VALID, TPMPEI_LOC_STATE_VALID),
      FACT("TPM_LOC_STATE established (the register model)", sim::kCrbLocStateEstablished,
           TPMPEI_LOC_STATE_ESTABLISHED),
  };
}

#undef FACT

// Two empty fixtures keep the tables apart: an instantiation supplies its rows to every TEST_P of
// its fixture, so a shared one would run each row under both tests.
class PublishedLayout : public testing::TestWithParam<Fact> {};
class PublishedValue : public testing::TestWithParam<Fact> {};

TEST_P(PublishedLayout, IsTheModules) { EXPECT_EQ(GetParam().module, GetParam().published); }
TEST_P(PublishedValue, IsTheModules) { EXPECT_EQ(GetParam().module, GetParam().published); }

// Turns a row's free text into a legal GoogleTest name by replacing everything but letters and
// digits: "GUID Data4" becomes "GUID_Data4". Names that differ only in punctuation would collapse
// into one, and GoogleTest refuses duplicates.
std::string FactName(const testing::TestParamInfo<Fact>& info) {
  std::string name;
  // The cast to unsigned char matters because isalnum is undefined for negative values other than
  // EOF, which a plain char can hold.
  for (const char* c = info.param.name; *c != '\0'; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Formats, PublishedLayout, testing::ValuesIn(LayoutFacts()), FactName);
INSTANTIATE_TEST_SUITE_P(Formats, PublishedValue, testing::ValuesIn(ValueFacts()), FactName);

// The operations as the header declares them take exactly the module's
// operations (argument types, result, calling convention): these
// initialisations compile only when the function types are identical. The
// module's record then reads the same through the published one.
TEST(PublishedFormats, DeviceRecordReadsTheSameThroughThePublishedLayout) {
  const TPMPEI_TPM_DEVICE_ENTRY published = {TPMPEI_CRB_ONLY_TPM_GUID, CrbOnlyTpmEntry.SubmitCommand,
                                             CrbOnlyTpmEntry.RequestUse};
  // Compares the GUID and the operation pointers at once, so each must sit at the same place in
  // both layouts.
  EXPECT_EQ(std::memcmp(&published, &CrbOnlyTpmEntry, sizeof(published)), 0);
}

// The granted test as the header publishes it is the one the CRB-only TPM
// makes: for every recorded locality state, the device skips the locality
// request exactly when the header's test says locality 0 is granted.
TEST(PublishedFormats, LocalityGrantedTestIsTheCrbOnlyDevicesOwn) {
  sim::PeiEnvironment env;
  tpmtest::ScriptedRegisters regs(env.machine);
  env.machine.Map(sim::kTpmBaseAddress, sim::kTpmLocalityStride, &regs);
  // The check below relies on the write counts kept by regs, so no trace is needed for the 255
  // commands.
  env.machine.record_trace = false;
  // A TPM that grants locality 0 at once and answers every command at once.
  regs.Set(sim::crb::kLocState.offset, 0x82);
  // In the CRB interface the TPM clears request and start bits when it has finished, so zeros here
  // read as work already done.
  regs.Set(sim::crb::kCtrlReq.offset, 0);
  regs.Set(sim::crb::kCtrlStart.offset, 0);
  // A bare big-endian response header: tag 0x8001, size 0x0000000A (10 bytes, itself included) and
  // response code 0 for success.
  regs.SetBuffer({0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00});
  // The returned address is kept because the loop rewrites the recorded state in place instead of
  // adding a HOB for each value.
  void* recorded = env.AddLocalityStateHob(0);
  ASSERT_NE(recorded, nullptr);
  // TPM2_Startup with the clear type: tag 0x8001, size 12, command code 0x00000144, then a
  // two-byte zero parameter. The size field must agree with the array's length.
  const uint8_t command[12] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44, 0x00, 0x00};
  // Covers every nonzero combination of the low eight bits, 255 states in all; the 0 the HOB was
  // created with is not tried.
  for (uint32_t state = 1; state < 0x100; ++state) {
    std::memcpy(recorded, &state, sizeof(state));
    // The count accumulates over the whole loop, so only the difference across one command shows
    // whether that command asked for the locality.
    const uint32_t requests = regs.WritesTo(sim::crb::kLocCtrl.offset);
    uint8_t response[TPMPEI_RESPONSE_HEADER_SIZE];
    // Set afresh on each turn, since the call receives its address and may change it.
    uint32_t size = sizeof(response);
    ASSERT_EQ(CrbOnlySubmitCommand(sizeof(command), command, &size, response), EFI_SUCCESS) << state;
    const bool requested = regs.WritesTo(sim::crb::kLocCtrl.offset) != requests;
    // Checks both directions: a needless request fails, and so does a missing one. The macro must
    // yield exactly 0 or 1, because true compares as 1 and a raw masked bit such as 0x80 would not
    // match.
    EXPECT_EQ(!requested, TPMPEI_LOC_STATE_LOCALITY0_GRANTED(state)) << "state 0x" << std::hex << state;
  }
  // Takes the registers off the machine before regs is destroyed, which happens before env goes
  // because regs was declared later.
  env.machine.Unmap(&regs);
}

// 0x7FFFFFFF and 0x80000000 are neighbours on either side of bit 31, so together they pin the
// boundary.
TEST(PublishedFormats, ErrorTestIsTheTopBit) {
  EXPECT_FALSE(TPMPEI_ERROR(TPMPEI_SUCCESS));
  // Nonzero yet no error: a macro that merely tested for a value other than zero would fail here.
  EXPECT_FALSE(TPMPEI_ERROR(0x7FFFFFFFu));
  EXPECT_TRUE(TPMPEI_ERROR(TPMPEI_TIMEOUT));
  EXPECT_TRUE(TPMPEI_ERROR(0x80000000u));
}

}  // namespace
