// The C later-phase TPM user: after real boots of the module on the
// simulator (it must find the device the module registered, make it ready,
// read the hierarchies the lockdown left and decode the same log the
// module wrote), and on HOB lists and devices that break the rules.
#include "tpm_user/tpm_user.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "gtest/gtest.h"
#include "router/router.h"
#include "sim/pei_environment.h"
#include "sim/perf_records.h"
#include "tools/boot_run.h"

namespace {

using tool::Hardware;

bool SameBytes(const void* a, const void* b, size_t size) { return std::memcmp(a, b, size) == 0; }

// ---------------------------------------------------------------------------
// After a boot

struct BootCase {
  std::string name;
  Hardware hardware;
  std::function<void(tool::RunOptions&)> configure;
  // What the user must find.
  bool active;  // through the router HOBs (else: the enabled TPM's candidate)
  const TpmDeviceEntry* device;
  EFI_STATUS use_status;
  bool startup_sent;                    // nobody had started the TPM
  std::optional<uint32_t> hierarchies;  // phEnable | shEnable | ehEnable; none: not read
  int records_per_command;              // performance records each command adds
  bool rounded_hobs = false;            // the foundation rounds HOB lengths up to 8, as real ones do
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kAllEnabled = TPM_USER_PH_ENABLE | TPM_USER_SH_ENABLE | TPM_USER_EH_ENABLE;

std::vector<BootCase> BootCases() {
  const auto none = [](tool::RunOptions&) {};
  const auto crb_only = [](tool::RunOptions& o) { o.crb_only_enabled = true; };
  const auto select_discrete = [](tool::RunOptions& o) { o.selection = DiscreteTpmGuid; };
  const auto select_crb_only = [](tool::RunOptions& o) { o.selection = CrbOnlyTpmGuid; };
  const auto type_unknown = [](tool::RunOptions& o) { o.interface_type_cache = PcdNotYetKnown; };
  std::vector<BootCase> cases = {
      // No device selected: after the lockdown the pending selection holds
      // the zero GUID again, so no device is active; the enabled TPM's
      // candidate shows all three hierarchies disabled.
      {"LockdownTis", Hardware::Tis, none, false, &DiscreteTpmEntry, EFI_SUCCESS, false, 0u, 0},
      {"LockdownPtpFifo", Hardware::Fifo, none, false, &DiscreteTpmEntry, EFI_SUCCESS, false, 0u, 0},
      {"LockdownCrb", Hardware::Crb, none, false, &DiscreteTpmEntry, EFI_SUCCESS, false, 0u, 0},
      {"LockdownCrbOnly", Hardware::CrbOnly, crb_only, false, &CrbOnlyTpmEntry, EFI_SUCCESS, false, 0u, 2},
      // A device selected: no lockdown; the user starts the TPM itself and
      // finds every hierarchy enabled.
      {"SelectedDiscreteTis", Hardware::Tis, select_discrete, true, &DiscreteTpmEntry, EFI_SUCCESS, true, kAllEnabled,
       0},
      {"SelectedDiscreteCrb", Hardware::Crb, select_discrete, true, &DiscreteTpmEntry, EFI_SUCCESS, true, kAllEnabled,
       0},
      {"SelectedCrbOnly", Hardware::CrbOnly, select_crb_only, true, &CrbOnlyTpmEntry, EFI_SUCCESS, true, kAllEnabled,
       2},
      // The interface type was never cached: the discrete device refuses.
      {"InterfaceTypeUnknown", Hardware::Tis, type_unknown, false, &DiscreteTpmEntry, EFI_NOT_FOUND, false,
       std::nullopt, 0},
  };
  // Each again on a foundation that rounds HOB lengths up to 8: the log
  // HOB is then longer than the module asked for.
  const size_t exact = cases.size();
  for (size_t i = 0; i < exact; ++i) {
    BootCase rounded = cases[i];
    rounded.name += "RoundedHobs";
    rounded.rounded_hobs = true;
    cases.push_back(rounded);
  }
  return cases;
}

// What the user found, copied out before the platform goes away.
struct UserView {
  bool active = false;
  bool found = false;
  TPMPEI_TPM_DEVICE_ENTRY device{};
  std::vector<sim::PerfRecord> module_log;       // as the simulator's decoder reads it
  std::vector<TPM_USER_PERF_RECORD> log_before;  // as the C user reads it, before its query
  std::vector<uint16_t> log_hob_lengths;
  uint32_t log_count_after = 0;  // after its query
  TPM_USER_QUERY query{};
};

std::vector<TPM_USER_PERF_RECORD> ReadLog(const void* list) {
  std::vector<TPM_USER_PERF_RECORD> records(TpmUserReadPerformanceLog(list, nullptr, 0));
  EXPECT_EQ(TpmUserReadPerformanceLog(list, records.data(), static_cast<uint32_t>(records.size())), records.size());
  return records;
}

class AfterBoot : public testing::TestWithParam<BootCase> {};

TEST_P(AfterBoot, UserFindsTheDeviceAndReadsTheTpmAndTheLog) {
  const BootCase& c = GetParam();
  tool::RunOptions options;
  options.hardware = c.hardware;
  options.round_hob_lengths = c.rounded_hobs;
  c.configure(options);
  UserView view;
  tool::BootHooks hooks;
  hooks.after_boot = [&](sim::PeiEnvironment& env) {
    const void* list = env.foundation().HobList();
    const TPMPEI_TPM_DEVICE_ENTRY* device = TpmUserFindActiveDevice(list);
    view.active = device != nullptr;
    if (device == nullptr) {
      static const TPMPEI_GUID discrete = TPMPEI_DISCRETE_TPM_GUID;
      static const TPMPEI_GUID crb_only = TPMPEI_CRB_ONLY_TPM_GUID;
      device = TpmUserFindCandidate(list, tool::CrbOnlyEnabledValue(options) ? &crb_only : &discrete);
    }
    view.module_log = sim::DecodePerformanceRecords(env);
    view.log_before = ReadLog(list);
    if (device == nullptr) return;
    view.found = true;
    std::memcpy(&view.device, device, sizeof(view.device));
    TpmUserQueryTpm(device, &view.query);
    view.log_count_after = TpmUserReadPerformanceLog(list, nullptr, 0);
    for (const sim::PerfLogHob& log : sim::DecodePerformanceLogHobs(env))
      view.log_hob_lengths.push_back(log.hob_length);
  };
  tool::BootReport report;
  std::string error;
  ASSERT_TRUE(tool::RunBoot(options, &report, &error, hooks)) << error;

  EXPECT_EQ(view.active, c.active);
  ASSERT_TRUE(view.found);
  EXPECT_TRUE(SameBytes(&view.device, c.device, sizeof(TpmDeviceEntry))) << "not a copy of the module's record";

  EXPECT_EQ(view.query.UseStatus, c.use_status);
  EXPECT_EQ(view.query.StartupSent != 0, c.startup_sent);
  if (c.startup_sent) {
    EXPECT_EQ(view.query.StartupStatus, TPMPEI_SUCCESS);
    EXPECT_EQ(view.query.StartupResponseCode, 0u);
  }
  if (c.hierarchies) {
    EXPECT_EQ(view.query.QueryStatus, TPMPEI_SUCCESS);
    EXPECT_EQ(view.query.ResponseCode, 0u);
    ASSERT_TRUE(view.query.HaveAttributes);
    EXPECT_EQ(view.query.StartupClear & kAllEnabled, *c.hierarchies);
    // The engine, asked directly after the user, agrees.
    ASSERT_TRUE(report.tpm_state.has_value()) << report.tpm_state_error;
    EXPECT_EQ(view.query.StartupClear & TPM_USER_PH_ENABLE ? 1 : 0, report.tpm_state->ph_enable ? 1 : 0);
    EXPECT_EQ(view.query.StartupClear & TPM_USER_SH_ENABLE ? 1 : 0, report.tpm_state->sh_enable ? 1 : 0);
    EXPECT_EQ(view.query.StartupClear & TPM_USER_EH_ENABLE ? 1 : 0, report.tpm_state->eh_enable ? 1 : 0);
  } else {
    EXPECT_FALSE(view.query.HaveAttributes);
  }

  // The log as the module wrote it, record for record.
  ASSERT_EQ(view.log_before.size(), view.module_log.size());
  for (size_t i = 0; i < view.module_log.size(); ++i) {
    const sim::PerfRecord& expected = view.module_log[i];
    const TPM_USER_PERF_RECORD& got = view.log_before[i];
    EXPECT_EQ(got.MeasurementId, expected.measurement_id) << i;
    EXPECT_EQ(got.TimeStamp, expected.timestamp_ns) << i;
    EXPECT_TRUE(SameBytes(&got.Guid, &expected.guid, sizeof(got.Guid))) << i;
    EXPECT_EQ(std::string(got.Name), expected.name) << i;
    EXPECT_STREQ(got.Name, TPMPEI_MARK_NAME) << i;
  }
  const uint32_t commands = c.startup_sent ? 3 : 1;
  EXPECT_EQ(view.log_count_after, view.log_before.size() + (view.query.UseStatus == EFI_SUCCESS ? commands : 0) *
                                                               static_cast<uint32_t>(c.records_per_command));
  if (c.records_per_command > 0) {
    // One log HOB, as long as the foundation made it.
    EXPECT_EQ(view.log_hob_lengths, std::vector<uint16_t>{uint16_t(c.rounded_hobs ? 10400 : 10396)});
  }
  if (c.records_per_command > 0 && !c.active) {
    // Start and success marks of the four lockdown commands.
    ASSERT_EQ(view.log_before.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(view.log_before[i].MeasurementId, i % 2 == 0 ? TPMPEI_MARK_COMMAND_START : TPMPEI_MARK_COMMAND_SUCCESS);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TpmUser, AfterBoot, testing::ValuesIn(BootCases()),
                         [](const testing::TestParamInfo<BootCase>& param) { return std::string(param.param.name); });

// Another module's log HOB behind the module's, on a foundation that rounds
// HOB lengths: the C user and the simulator's decoder step over the
// module's 10400-byte HOB by its length, not by the 10396 bytes asked for,
// and find the other module's record too.
TEST(AfterBootRoundedHobs, LogHobBehindTheModulesIsFound) {
  tool::RunOptions options;
  options.hardware = Hardware::CrbOnly;
  options.crb_only_enabled = true;
  options.round_hob_lengths = true;
  constexpr uint16_t kOtherId = 0x5555;
  std::vector<uint16_t> user_ids, decoded_ids;
  size_t module_records = 0;
  tool::BootHooks hooks;
  hooks.after_boot = [&](sim::PeiEnvironment& env) {
    module_records = sim::DecodePerformanceRecords(env).size();
    // A log header holding one 58-byte string-event record.
    std::vector<uint8_t> data(sizeof(TPMPEI_LOG_HEADER) + TPMPEI_STRING_EVENT_RECORD_LENGTH, 0);
    data[0] = TPMPEI_STRING_EVENT_RECORD_LENGTH;  // UsedBytes
    TPMPEI_STRING_EVENT_RECORD record{};
    record.RecordType = TPMPEI_STRING_EVENT_RECORD_TYPE;
    record.RecordLength = TPMPEI_STRING_EVENT_RECORD_LENGTH;
    record.Revision = TPMPEI_STRING_EVENT_RECORD_REVISION;
    record.MeasurementId = kOtherId;
    std::memcpy(record.Name, "Other", 6);
    std::memcpy(data.data() + sizeof(TPMPEI_LOG_HEADER), &record, sizeof(record));
    ASSERT_NE(env.AddGuidHob(PerformanceLogHobGuid, data.data(), static_cast<uint16_t>(data.size())), nullptr);
    for (const TPM_USER_PERF_RECORD& r : ReadLog(env.foundation().HobList())) user_ids.push_back(r.MeasurementId);
    for (const sim::PerfRecord& r : sim::DecodePerformanceRecords(env)) decoded_ids.push_back(r.measurement_id);
  };
  tool::BootReport report;
  std::string error;
  ASSERT_TRUE(tool::RunBoot(options, &report, &error, hooks)) << error;
  ASSERT_EQ(module_records, 8u);  // the lockdown's four commands
  ASSERT_EQ(user_ids.size(), module_records + 1);
  EXPECT_EQ(user_ids.back(), kOtherId);
  EXPECT_EQ(decoded_ids, user_ids);
}

// ---------------------------------------------------------------------------
// HOB lists that break the rules. Each case builds its HOBs after the PHIT
// HOB and names the HOB whose data the user must take as the active device
// (none: no device).

// Two records that no module owns; only their addresses matter here.
const TPMPEI_GUID kDeviceA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
const TPMPEI_GUID kDeviceB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
const TPMPEI_GUID kActiveName = TPMPEI_ACTIVE_DEVICE_HOB_GUID;
const TPMPEI_GUID kCandidateName = TPMPEI_CANDIDATE_DEVICE_HOB_GUID;
const TPMPEI_GUID kPendingName = TPMPEI_PENDING_SELECTION_HOB_GUID;
const TPMPEI_GUID kZero = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

class HobBuilder {
 public:
  explicit HobBuilder(sim::PeiEnvironment& env) : env_(env) {}

  // A HOB of `length` bytes: type, length, then `name` and `data` as far as
  // they fit. Returns its address.
  uint8_t* Raw(uint16_t type, uint16_t length, const TPMPEI_GUID* name = nullptr, const void* data = nullptr,
               size_t data_size = 0) {
    const uint16_t real = length < 8 ? 8 : length;
    void* hob = nullptr;
    EXPECT_EQ(env_.foundation().CreateHob(type, real, &hob), EFI_SUCCESS);
    auto* bytes = static_cast<uint8_t*>(hob);
    std::memset(bytes + 8, 0, real - 8);
    std::vector<uint8_t> body;
    if (name != nullptr)
      body.insert(body.end(), reinterpret_cast<const uint8_t*>(name),
                  reinterpret_cast<const uint8_t*>(name) + sizeof(*name));
    if (data != nullptr) {
      body.insert(body.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + data_size);
    }
    if (!body.empty()) std::memcpy(bytes + 8, body.data(), std::min<size_t>(body.size(), real - 8u));
    // Lengths below the header are written after the fact: the foundation
    // itself makes none.
    std::memcpy(bytes + 2, &length, sizeof(length));
    return bytes;
  }
  uint8_t* Device(const TPMPEI_GUID& name, const TPMPEI_GUID& device, uint16_t length = 48) {
    TPMPEI_TPM_DEVICE_ENTRY entry = {device, nullptr, nullptr};
    return Raw(TPMPEI_HOB_TYPE_GUID_EXTENSION, length, &name, &entry, sizeof(entry));
  }
  uint8_t* Pending(const TPMPEI_GUID& selection, uint16_t length = 40) {
    return Raw(TPMPEI_HOB_TYPE_GUID_EXTENSION, length, &kPendingName, &selection, sizeof(selection));
  }
  const void* List() const { return env_.foundation().HobList(); }
  // Moves the end of the list that the PHIT HOB records.
  void RecordListEnd(const void* end) {
    auto* phit = reinterpret_cast<uint8_t*>(env_.foundation().HobList());
    const uint64_t address = reinterpret_cast<uintptr_t>(end);
    std::memcpy(phit + offsetof(TPMPEI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &address, sizeof(address));
  }

 private:
  sim::PeiEnvironment& env_;
};

struct HobCase {
  const char* name;
  // Builds the list; returns the HOB whose entry must be found, or null.
  std::function<const uint8_t*(HobBuilder&)> build;
};

void PrintTo(const HobCase& c, std::ostream* os) { *os << c.name; }

std::vector<HobCase> HobCases() {
  return {
      {"ActiveDeviceHob", [](HobBuilder& b) { return b.Device(kActiveName, kDeviceA); }},
      {"ActiveDeviceHobWinsOverPendingSelection",
       [](HobBuilder& b) {
         b.Pending(kDeviceB);
         b.Device(kCandidateName, kDeviceB);
         return b.Device(kActiveName, kDeviceA);
       }},
      {"FirstOfTwoActiveDeviceHobs",
       [](HobBuilder& b) {
         const uint8_t* first = b.Device(kActiveName, kDeviceA);
         b.Device(kActiveName, kDeviceB);
         return first;
       }},
      {"PendingSelectionNamesSecondCandidate",
       [](HobBuilder& b) {
         b.Pending(kDeviceB);
         b.Device(kCandidateName, kDeviceA);
         return b.Device(kCandidateName, kDeviceB);
       }},
      {"PendingZeroGuidSelectsNothing",
       [](HobBuilder& b) {
         b.Pending(kZero);
         b.Device(kCandidateName, kDeviceA);
         return nullptr;
       }},
      {"CandidateWithZeroGuidIsNeverSelected",
       [](HobBuilder& b) {
         b.Pending(kZero);
         b.Device(kCandidateName, kZero);
         return nullptr;
       }},
      {"PendingSelectionWithoutCandidate",
       [](HobBuilder& b) {
         b.Pending(kDeviceB);
         b.Device(kCandidateName, kDeviceA);
         return nullptr;
       }},
      {"ShortActiveDeviceHobIsPassedOver",
       [](HobBuilder& b) {
         b.Device(kActiveName, kDeviceA, 47);
         return b.Device(kActiveName, kDeviceB);
       }},
      {"OnlyShortActiveDeviceHobFallsBackToPendingSelection",
       [](HobBuilder& b) {
         b.Device(kActiveName, kDeviceA, 47);
         b.Pending(kDeviceB);
         return b.Device(kCandidateName, kDeviceB);
       }},
      {"ShortPendingSelectionHobIsPassedOver",
       [](HobBuilder& b) {
         b.Pending(kDeviceA, 39);
         b.Pending(kDeviceB);
         b.Device(kCandidateName, kDeviceA);
         return b.Device(kCandidateName, kDeviceB);
       }},
      {"OnlyShortPendingSelectionHobSelectsNothing",
       [](HobBuilder& b) {
         b.Pending(kDeviceA, 39);
         b.Device(kCandidateName, kDeviceA);
         return nullptr;
       }},
      {"ShortCandidateIsPassedOver",
       [](HobBuilder& b) {
         b.Pending(kDeviceA);
         b.Device(kCandidateName, kDeviceA, 47);
         return b.Device(kCandidateName, kDeviceA);
       }},
      {"LongerRouterHobsAreWellFormed",
       [](HobBuilder& b) {
         b.Pending(kDeviceA, 64);
         return b.Device(kCandidateName, kDeviceA, 72);
       }},
      {"OtherHobTypesWithRouterNamesAreSteppedOver",
       [](HobBuilder& b) {
         TPMPEI_TPM_DEVICE_ENTRY entry = {kDeviceA, nullptr, nullptr};
         b.Raw(0x0003, 48, &kActiveName, &entry, sizeof(entry));
         return b.Device(kActiveName, kDeviceB);
       }},
      // A GUID HOB of 23 bytes whose name would match if its sixteenth byte
      // were read from the next HOB's type.
      {"GuidHobShorterThan24BytesNeverMatches",
       [](HobBuilder& b) {
         b.Raw(TPMPEI_HOB_TYPE_GUID_EXTENSION, 23, &kActiveName);
         b.Raw(kActiveName.Data4[7], 8);
         return b.Device(kActiveName, kDeviceB);
       }},
      // A HOB of 4 bytes whose last four bytes read as a header that leads
      // on to the ActiveDeviceHob: a walk that went on would find it.
      {"WalkEndsAtHobShorterThanItsHeader",
       [](HobBuilder& b) {
         uint8_t* short_hob = b.Raw(0x0003, 4);
         const uint8_t leads_on[4] = {0x03, 0x00, 0x04, 0x00};
         std::memcpy(short_hob + 4, leads_on, sizeof(leads_on));
         b.Device(kActiveName, kDeviceA);
         return nullptr;
       }},
      {"WalkEndsAtHobOfLengthZero",
       [](HobBuilder& b) {
         b.Raw(TPMPEI_HOB_TYPE_GUID_EXTENSION, 0, &kActiveName);
         b.Device(kActiveName, kDeviceA);
         return nullptr;
       }},
      {"WalkEndsAtEndOfListHob",
       [](HobBuilder& b) {
         b.Raw(TPMPEI_HOB_TYPE_END_OF_HOB_LIST, 8);
         b.Device(kActiveName, kDeviceA);
         return nullptr;
       }},
      {"WalkEndsAtTheListEndTheHandOffHobRecords",
       [](HobBuilder& b) {
         const uint8_t* active = b.Device(kActiveName, kDeviceA);
         b.RecordListEnd(active);
         return nullptr;
       }},
      // An end recorded inside the hand-off HOB itself is no end: the walk
      // goes on to the end-of-list HOB.
      {"EndRecordedInsideTheHandOffHobIsIgnored",
       [](HobBuilder& b) {
         const uint8_t* active = b.Device(kActiveName, kDeviceA);
         b.RecordListEnd(reinterpret_cast<const uint8_t*>(b.List()) + 8);
         return active;
       }},
      {"HobRunningPastTheRecordedEndNeverMatches",
       [](HobBuilder& b) {
         const uint8_t* active = b.Device(kActiveName, kDeviceA);
         b.RecordListEnd(active + 40);
         return nullptr;
       }},
  };
}

class HostileHobList : public testing::TestWithParam<HobCase> {};

TEST_P(HostileHobList, ActiveDeviceByTheRules) {
  sim::PeiEnvironment env;
  HobBuilder builder(env);
  const uint8_t* expected_hob = GetParam().build(builder);
  const auto* found = TpmUserFindActiveDevice(env.foundation().HobList());
  const auto* expected =
      expected_hob == nullptr
          ? nullptr
          : reinterpret_cast<const TPMPEI_TPM_DEVICE_ENTRY*>(expected_hob + TPMPEI_GUID_HOB_DATA_OFFSET);
  EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(TpmUser, HostileHobList, testing::ValuesIn(HobCases()),
                         [](const testing::TestParamInfo<HobCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Performance logs that break the rules.

std::vector<uint8_t> Record(uint16_t id, const std::string& name, uint64_t time_stamp = 1000, uint8_t length = 58,
                            uint16_t type = TPMPEI_STRING_EVENT_RECORD_TYPE) {
  TPMPEI_STRING_EVENT_RECORD record;
  std::memset(&record, 0, sizeof(record));
  record.RecordType = type;
  record.RecordLength = length;
  record.Revision = 1;
  record.MeasurementId = id;
  record.TimeStamp = time_stamp;
  record.Guid = TPMPEI_MODULE_GUID;
  std::memcpy(record.Name, name.data(), std::min<size_t>(name.size(), sizeof(record.Name)));
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&record), reinterpret_cast<uint8_t*>(&record) + sizeof(record));
  bytes.resize(length, 0);
  return bytes;
}

// A log HOB holding `records` and a UsedBytes of their length plus `extra`.
void AddLog(sim::PeiEnvironment& env, const std::vector<std::vector<uint8_t>>& records, int32_t extra = 0,
            uint16_t hob_length = 0) {
  std::vector<uint8_t> data(sizeof(TPMPEI_LOG_HEADER), 0);
  for (const auto& r : records) data.insert(data.end(), r.begin(), r.end());
  const uint32_t used = static_cast<uint32_t>(data.size() - sizeof(TPMPEI_LOG_HEADER)) + extra;
  std::memcpy(data.data(), &used, sizeof(used));
  if (hob_length != 0) data.resize(hob_length - TPMPEI_GUID_HOB_DATA_OFFSET, 0);
  static const EFI_GUID name = PerformanceLogHobGuid;
  ASSERT_NE(env.AddGuidHob(name, data.data(), static_cast<uint16_t>(data.size())), nullptr);
}

struct LogCase {
  const char* name;
  std::function<void(sim::PeiEnvironment&)> build;
  std::vector<std::pair<uint16_t, std::string>> expected;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

std::vector<LogCase> LogCases() {
  const std::string long_name(30, 'x');
  return {
      {"RecordsOfEveryLogHobInListOrder",
       [](sim::PeiEnvironment& env) {
         AddLog(env, {Record(0x3400, "EventRec"), Record(0x3401, "EventRec")});
         AddLog(env, {Record(0x3400, "Second")});
       },
       {{0x3400, "EventRec"}, {0x3401, "EventRec"}, {0x3400, "Second"}}},
      {"OtherRecordTypesAreSteppedOver",
       [](sim::PeiEnvironment& env) {
         AddLog(env, {Record(1, "a"), Record(7, "other", 0, 40, 0x1010), Record(2, "b")});
       },
       {{1, "a"}, {2, "b"}}},
      {"NameWithoutNulIsCutTo23Characters",
       [long_name](sim::PeiEnvironment& env) { AddLog(env, {Record(5, long_name)}); },
       {{5, std::string(23, 'x')}}},
      {"ShorterRecordKeepsItsNameWithinItsLength",
       [](sim::PeiEnvironment& env) {
         AddLog(env, {Record(6, "abcdefgh", 0, 38), Record(7, "next")});
       },
       {{6, "abcd"}, {7, "next"}}},
      {"UsedBytesEndsTheRecords",
       [](sim::PeiEnvironment& env) {
         AddLog(env, {Record(1, "a"), Record(2, "b")}, -58);
       },
       {{1, "a"}}},
      // Right after the log HOB, a HOB whose bytes read as a string-event
      // record: a reader that trusted UsedBytes would report it.
      {"UsedBytesBeyondTheHobIsBoundedByIt",
       [](sim::PeiEnvironment& env) {
         AddLog(env, {Record(1, "a")}, 50000);
         void* hob = nullptr;
         ASSERT_EQ(env.foundation().CreateHob(TPMPEI_STRING_EVENT_RECORD_TYPE, 58, &hob), EFI_SUCCESS);
         std::memset(static_cast<uint8_t*>(hob) + 4, 0, 54);
       },
       {{1, "a"}}},
      {"RecordOfLengthZeroEndsTheHob",
       [](sim::PeiEnvironment& env) {
         std::vector<uint8_t> zero_length = Record(2, "b");
         zero_length[2] = 0;
         AddLog(env, {Record(1, "a"), zero_length, Record(3, "c")});
         AddLog(env, {Record(4, "d")});
       },
       {{1, "a"}, {4, "d"}}},
      {"RecordRunningPastUsedBytesEndsTheHob",
       [](sim::PeiEnvironment& env) {
         AddLog(env, {Record(1, "a"), Record(2, "b")}, -1);
         AddLog(env, {Record(3, "c")});
       },
       {{1, "a"}, {3, "c"}}},
      // A record of 3 bytes followed by a whole record: a reader that stepped
      // over it would report the record it hides.
      {"RecordShorterThanItsHeaderEndsTheHob",
       [](sim::PeiEnvironment& env) {
         std::vector<uint8_t> three = {0x11, 0x10, 3};
         AddLog(env, {three, Record(8, "hidden")});
         AddLog(env, {Record(4, "d")});
       },
       {{4, "d"}}},
      {"LogHobTooShortForItsHeaderIsPassedOver",
       [](sim::PeiEnvironment& env) {
         const uint8_t header[8] = {58, 0, 0, 0, 0, 0, 0, 0};
         static const EFI_GUID name = PerformanceLogHobGuid;
         env.AddGuidHob(name, header, sizeof(header));
         AddLog(env, {Record(9, "z")});
       },
       {{9, "z"}}},
  };
}

// A GUID HOB shorter than its 24-byte header matches no name, whatever
// minimum the caller asks for: here a 16-byte HOB holds the first half of
// the name, and the next HOB's header reads as the second half.
TEST(TpmUserFindGuidHob, HobShorterThanAGuidHeaderNeverMatches) {
  sim::PeiEnvironment env;
  HobBuilder builder(env);
  const uint8_t next_header[8] = {0x03, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
  TPMPEI_GUID name;
  std::memcpy(&name, &kActiveName, 8);
  std::memcpy(reinterpret_cast<uint8_t*>(&name) + 8, next_header, 8);
  const uint8_t* shorter = builder.Raw(TPMPEI_HOB_TYPE_GUID_EXTENSION, 16, &name);
  builder.Raw(0x0003, 8);
  ASSERT_EQ(std::memcmp(shorter + 8, &name, sizeof(name)), 0);
  for (uint32_t minimum : {0u, 8u, 16u, 23u, 24u}) {
    EXPECT_EQ(TpmUserFindGuidHob(env.foundation().HobList(), nullptr, &name, minimum), nullptr) << minimum;
  }
}

class HostileLog : public testing::TestWithParam<LogCase> {};

TEST_P(HostileLog, RecordsWithinTheirHobs) {
  sim::PeiEnvironment env;
  GetParam().build(env);
  const void* list = env.foundation().HobList();
  const uint32_t count = TpmUserReadPerformanceLog(list, nullptr, 0);
  ASSERT_EQ(count, GetParam().expected.size());
  // One slot short, with a canary behind: the count stays, the slots are
  // filled up to the capacity only.
  std::vector<TPM_USER_PERF_RECORD> records(count + 1);
  std::memset(records.data(), 0xA5, records.size() * sizeof(records[0]));
  const uint32_t capacity = count > 0 ? count - 1 : 0;
  EXPECT_EQ(TpmUserReadPerformanceLog(list, records.data(), capacity), count);
  for (size_t i = capacity; i < records.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&records[i])[0], 0xA5) << "slot " << i << " written";
  }
  ASSERT_EQ(TpmUserReadPerformanceLog(list, records.data(), count), count);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(records[i].MeasurementId, GetParam().expected[i].first) << i;
    EXPECT_EQ(std::string(records[i].Name), GetParam().expected[i].second) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(TpmUser, HostileLog, testing::ValuesIn(LogCases()),
                         [](const testing::TestParamInfo<LogCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Devices that break the rules: a scripted SubmitCommand.

struct Reply {
  EFI_STATUS status;
  std::vector<uint8_t> bytes;  // what the device puts in the buffer
  uint32_t delivered;          // what it stores in *OutputSize
};

std::vector<Reply> g_replies;
std::vector<std::vector<uint8_t>> g_commands;

TPMPEI_STATUS TPMPEI_EFIAPI ScriptedSubmit(uint32_t input_size, const uint8_t* input, uint32_t* output_size,
                                           uint8_t* output) {
  g_commands.emplace_back(input, input + input_size);
  if (g_replies.empty()) return TPMPEI_DEVICE_ERROR;
  const Reply reply = g_replies.front();
  g_replies.erase(g_replies.begin());
  if (!reply.bytes.empty()) std::memcpy(output, reply.bytes.data(), std::min<size_t>(reply.bytes.size(), *output_size));
  if (!TPMPEI_ERROR(reply.status)) *output_size = reply.delivered;
  return reply.status;
}

TPMPEI_STATUS TPMPEI_EFIAPI ReadyAtOnce() { return TPMPEI_SUCCESS; }

const TPMPEI_TPM_DEVICE_ENTRY kScripted = {kDeviceA, ScriptedSubmit, ReadyAtOnce};

std::vector<uint8_t> Response(uint32_t size_field, uint32_t code, std::vector<uint8_t> body = {}) {
  std::vector<uint8_t> bytes = {0x80,
                                0x01,
                                static_cast<uint8_t>(size_field >> 24),
                                static_cast<uint8_t>(size_field >> 16),
                                static_cast<uint8_t>(size_field >> 8),
                                static_cast<uint8_t>(size_field),
                                static_cast<uint8_t>(code >> 24),
                                static_cast<uint8_t>(code >> 16),
                                static_cast<uint8_t>(code >> 8),
                                static_cast<uint8_t>(code)};
  for (uint8_t b : body) bytes.push_back(b);
  return bytes;
}

// moreData, TPM_CAP_TPM_PROPERTIES, count 1, TPM_PT_STARTUP_CLEAR and its value.
std::vector<uint8_t> StartupClearBody(uint32_t property, uint32_t value) {
  return {0,
          0,
          0,
          0,
          6,
          0,
          0,
          0,
          1,
          static_cast<uint8_t>(property >> 24),
          static_cast<uint8_t>(property >> 16),
          static_cast<uint8_t>(property >> 8),
          static_cast<uint8_t>(property),
          static_cast<uint8_t>(value >> 24),
          static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

struct SubmitCase {
  const char* name;
  Reply reply;
  TPMPEI_STATUS status;
  uint32_t size;  // when the status succeeds
};

void PrintTo(const SubmitCase& c, std::ostream* os) { *os << c.name; }

class ScriptedDevice : public testing::TestWithParam<SubmitCase> {
 protected:
  void SetUp() override {
    g_replies.clear();
    g_commands.clear();
  }
};

TEST_P(ScriptedDevice, SubmitJudgesTheHeaderNotTheDevicesWord) {
  const SubmitCase& c = GetParam();
  g_replies = {c.reply};
  uint8_t response[32];
  uint32_t size = 0xDEAD;
  uint32_t code = 0xDEAD;
  const uint8_t command[10] = {0x80, 0x01, 0, 0, 0, 10, 0, 0, 1, 0x7B};
  EXPECT_EQ(TpmUserSubmit(&kScripted, command, sizeof(command), response, sizeof(response), &size, &code), c.status);
  if (TPMPEI_ERROR(c.status)) {
    EXPECT_EQ(size, 0xDEADu);
    EXPECT_EQ(code, 0xDEADu);
  } else {
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(code, 0x101u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    TpmUser, ScriptedDevice,
    testing::ValuesIn(std::vector<SubmitCase>{
        {"WholeResponse", {TPMPEI_SUCCESS, Response(12, 0x101, {1, 2}), 12}, TPMPEI_SUCCESS, 12},
        // The CRB-only TPM delivers whole words: the header's size counts.
        {"RoundedUpDelivery", {TPMPEI_SUCCESS, Response(13, 0x101, {1, 2, 3, 0, 0, 0}), 16}, TPMPEI_SUCCESS, 13},
        {"DeviceFailurePassedOn", {TPMPEI_TIMEOUT, {}, 0}, TPMPEI_TIMEOUT, 0},
        {"DeliveredBelowTheHeader", {TPMPEI_SUCCESS, Response(10, 0x101), 9}, TPMPEI_DEVICE_ERROR, 0},
        {"DeliveredAboveTheCapacity", {TPMPEI_SUCCESS, Response(10, 0x101), 33}, TPMPEI_DEVICE_ERROR, 0},
        {"SizeFieldBelowTheHeader", {TPMPEI_SUCCESS, Response(9, 0x101), 10}, TPMPEI_DEVICE_ERROR, 0},
        {"SizeFieldBeyondWhatArrived", {TPMPEI_SUCCESS, Response(20, 0x101, {1, 2}), 12}, TPMPEI_DEVICE_ERROR, 0},
    }),
    [](const testing::TestParamInfo<SubmitCase>& param) { return std::string(param.param.name); });

TEST(TpmUserQuery, UnstartedTpmIsStartedAndAskedAgain) {
  g_commands.clear();
  g_replies = {{TPMPEI_SUCCESS, Response(10, 0x100), 10},
               {TPMPEI_SUCCESS, Response(10, 0), 10},
               {TPMPEI_SUCCESS, Response(27, 0, StartupClearBody(0x201, 0x80000007)), 27}};
  TPM_USER_QUERY query;
  TpmUserQueryTpm(&kScripted, &query);
  EXPECT_EQ(query.UseStatus, TPMPEI_SUCCESS);
  EXPECT_TRUE(query.StartupSent);
  EXPECT_EQ(query.StartupStatus, TPMPEI_SUCCESS);
  ASSERT_TRUE(query.HaveAttributes);
  EXPECT_EQ(query.StartupClear, 0x80000007u);
  ASSERT_EQ(g_commands.size(), 3u);
  // GetCapability, Startup(CLEAR), GetCapability.
  EXPECT_EQ(g_commands[0][9], 0x7A);
  EXPECT_EQ(g_commands[1], (std::vector<uint8_t>{0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x44, 0, 0}));
  EXPECT_EQ(g_commands[2], g_commands[0]);
}

// A record in a HOB behind another module's HOB of odd length lies at an
// odd address: its operations are loaded from there (the sanitizer build
// checks every load's alignment).
TEST(TpmUserQuery, DeviceRecordAtAnOddAddress) {
  g_commands.clear();
  g_replies = {{TPMPEI_SUCCESS, Response(27, 0, StartupClearBody(0x201, 7)), 27}};
  alignas(4) uint8_t bytes[1 + sizeof(kScripted)];
  std::memcpy(bytes + 1, &kScripted, sizeof(kScripted));
  TPM_USER_QUERY query;
  TpmUserQueryTpm(reinterpret_cast<const TPMPEI_TPM_DEVICE_ENTRY*>(bytes + 1), &query);
  EXPECT_EQ(query.UseStatus, TPMPEI_SUCCESS);
  ASSERT_TRUE(query.HaveAttributes);
  EXPECT_EQ(query.StartupClear, 7u);
  EXPECT_EQ(g_commands.size(), 1u);
}

TEST(TpmUserQuery, AnotherPropertyGivesNoAttributes) {
  g_commands.clear();
  g_replies = {{TPMPEI_SUCCESS, Response(27, 0, StartupClearBody(0x202, 7)), 27}};
  TPM_USER_QUERY query;
  TpmUserQueryTpm(&kScripted, &query);
  EXPECT_EQ(query.QueryStatus, TPMPEI_SUCCESS);
  EXPECT_FALSE(query.StartupSent);
  EXPECT_FALSE(query.HaveAttributes);
}

TPMPEI_STATUS TPMPEI_EFIAPI NeverReady() { return TPMPEI_TIMEOUT; }

TEST(TpmUserQuery, FailedRequestUseSendsNothing) {
  g_commands.clear();
  const TPMPEI_TPM_DEVICE_ENTRY device = {kDeviceA, ScriptedSubmit, NeverReady};
  TPM_USER_QUERY query;
  TpmUserQueryTpm(&device, &query);
  EXPECT_EQ(query.UseStatus, TPMPEI_TIMEOUT);
  EXPECT_TRUE(g_commands.empty());
  EXPECT_FALSE(query.HaveAttributes);
}

}  // namespace
