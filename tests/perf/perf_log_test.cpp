// The performance log: the id rules and name choice, slot reservation over
// the HOB list, and the record layout as a later boot phase decodes it.
#include "perf/perf_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "perf/perf_log_internal.h"
#include "sim/pei_environment.h"
#include "sim/perf_records.h"

namespace {

// The length of a standard log HOB: 24 bytes of GUID HOB header, 12 bytes of LogHeader and a
// record area of 10360 bytes.
constexpr uint32_t kLogHobLength = 10396;

// The label becomes part of the test's name, so within one table the labels must be unique and
// made of letters, digits and underscores.
template <typename Case>
std::string Label(const ::testing::TestParamInfo<Case>& p) {
  return p.param.label;
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// A log HOB as another writer might leave it: header, then `area` bytes of
// record area filled with `fill`.
uint8_t* AddLogHob(sim::PeiEnvironment& env, uint32_t used, uint32_t full, uint32_t area, uint8_t fill = 0) {
  // The vector is filled first and the header copied over its first 12 bytes. Nothing ties `used`
  // and `full` to the real size of the area, so a test can plant a header that lies. The result
  // points at the LogHeader inside the HOB, and the area begins 12 bytes further on.
  std::vector<uint8_t> data(sizeof(LogHeader) + area, fill);
  const LogHeader header{used, 0, full};
  std::memcpy(data.data(), &header, sizeof(header));
  return static_cast<uint8_t*>(env.AddGuidHob(PerformanceLogHobGuid, data.data(), static_cast<uint16_t>(data.size())));
}

LogHeader HeaderAt(const uint8_t* data) {
  LogHeader header;
  std::memcpy(&header, data, sizeof(header));
  return header;
}

// --- id rules, id classes and stored names

enum class Leaves { Record, ReservedSlotOnly, Nothing };

struct IdCase {
  const char* label;
  const char* name;
  uint16_t id;
  uint32_t attribute;
  EFI_STATUS status;
  Leaves leaves;
  // The last two fields are read for Leaves::Record alone, so the rows that expect no record leave
  // them at their defaults.
  uint16_t stored_id = 0;
  const char* stored_name = nullptr;
};
// Without this overload gtest would print a failing case as raw bytes.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.label; }

class LogIdRules : public ::testing::TestWithParam<IdCase> {};

TEST_P(LogIdRules, StatusIdNameAndWhatIsLeft) {
  const IdCase& c = GetParam();
  sim::PeiEnvironment env;
  // Counter value 1 gives time stamp 0, which keeps the expected record independent of the clock.
  EXPECT_EQ(LogPerformanceEvent(c.name, 1, c.id, c.attribute), c.status);

  const auto hobs = sim::DecodePerformanceLogHobs(env);
  switch (c.leaves) {
    case Leaves::Nothing:
      // No HOB at all means that the call was refused before it looked for a slot.
      EXPECT_TRUE(hobs.empty());
      break;
    case Leaves::ReservedSlotOnly:
      // Here the refusal came after the search for a slot: the HOB was created, but UsedBytes
      // stays 0, so the slot is free for the next record.
      ASSERT_EQ(hobs.size(), 1u);
      EXPECT_EQ(hobs[0].hob_length, kLogHobLength);
      EXPECT_EQ(hobs[0].used_bytes, 0u);
      EXPECT_TRUE(hobs[0].records.empty());
      break;
    case Leaves::Record: {
      ASSERT_EQ(hobs.size(), 1u);
      EXPECT_EQ(hobs[0].used_bytes, sizeof(StringEventRecord));
      EXPECT_FALSE(hobs[0].truncated);
      ASSERT_EQ(hobs[0].records.size(), 1u);
      const sim::PerfRecord& r = hobs[0].records[0];
      EXPECT_EQ(r.offset, 0u);
      EXPECT_EQ(r.record_type, 0x1011);
      // 34 bytes of fixed fields and a 24-byte name field, whatever the length of the name.
      EXPECT_EQ(r.record_length, 58);
      EXPECT_EQ(r.revision, 1);
      EXPECT_EQ(r.measurement_id, c.stored_id);
      EXPECT_EQ(r.timestamp_ns, 0u);
      EXPECT_TRUE(SameGuid(r.guid, ModuleGuid));
      EXPECT_TRUE(r.name_terminated);
      EXPECT_EQ(r.name, c.stored_name);
      break;
    }
  }
}

// k30 begins with the 23 characters of k23, so a name cut to 23 characters plus its NUL must equal
// k23.
constexpr char k23[] = "abcdefghijklmnopqrstuvw";
constexpr char k30[] = "abcdefghijklmnopqrstuvwxyz0123";

// The attribute is 0 for a start, 1 for an end and 2 for a plain event. A start with id 0x3405 is
// stored as 0x3400; an end gains one only when its low nibble is 0, so 0x3400 becomes 0x3401 while
// 0x3403 stays. The rewrite comes before the check of the id class: a start with 0x21 turns into
// 0x20 and is refused for that. Failures of the id rules leave nothing behind, whereas a refusal
// by id class comes after the slot was reserved and leaves an empty HOB.
const IdCase kIdCases[] = {
    // The CRB-only device's marks.
    {"StartMark", "EventRec", 0x3400, 0, EFI_SUCCESS, Leaves::Record, 0x3400, "EventRec"},
    {"EndSuccess", "EventRec", 0x3401, 1, EFI_SUCCESS, Leaves::Record, 0x3401, "EventRec"},
    {"EndBadArguments", "EventRec", 0x3403, 1, EFI_SUCCESS, Leaves::Record, 0x3403, "EventRec"},
    {"EndSendFailed", "EventRec", 0x3404, 1, EFI_SUCCESS, Leaves::Record, 0x3404, "EventRec"},
    {"EndReceiveFailed", "EventRec", 0x3405, 1, EFI_SUCCESS, Leaves::Record, 0x3405, "EventRec"},
    // Unlisted id and name: a start drops the low nibble, an end gains one.
    {"StartLowNibbleCleared", "EventRec", 0x3405, 0, EFI_SUCCESS, Leaves::Record, 0x3400, "EventRec"},
    {"EndOfRoundIdGainsOne", "EventRec", 0x3400, 1, EFI_SUCCESS, Leaves::Record, 0x3401, "EventRec"},
    // A listed token keeps an unlisted id.
    {"ListedTokenKeepsId", "DXE", 0x3405, 0, EFI_SUCCESS, Leaves::Record, 0x3405, "DXE"},
    // Listed ids need a listed token.
    {"ListedIdUnlistedName", "EventRec", 5, 0, EFI_UNSUPPORTED, Leaves::Nothing},
    {"ListedIdTokenIsCaseSensitive", "dxe", 5, 0, EFI_UNSUPPORTED, Leaves::Nothing},
    {"ListedIdTokenPrefix", "DB:Start", 5, 0, EFI_UNSUPPORTED, Leaves::Nothing},
    {"ListedIdListedToken", "DB:Start:", 5, 0, EFI_SUCCESS, Leaves::Record, 5, "DB:Start:"},
    {"ListedIdPlainRefusedAfterReserving", "EventRec", 5, 2, EFI_INVALID_PARAMETER, Leaves::ReservedSlotOnly},
    // Id 0: derived from the name by the token map.
    {"DerivedPeimStart", "PEIM", 0, 0, EFI_SUCCESS, Leaves::Record, 1, "PEIM"},
    {"DerivedPeimEnd", "PEIM", 0, 1, EFI_SUCCESS, Leaves::Record, 2, "PEIM"},
    {"DerivedLoadImageStart", "LoadImage:", 0, 0, EFI_SUCCESS, Leaves::Record, 3, "LoadImage:"},
    {"DerivedLoadImageEnd", "LoadImage:", 0, 1, EFI_SUCCESS, Leaves::Record, 4, "LoadImage:"},
    {"DerivedSecEnd", "SEC", 0, 1, EFI_SUCCESS, Leaves::Record, 0x51, "SEC"},
    {"DerivedPeiStart", "PEI", 0, 0, EFI_SUCCESS, Leaves::Record, 0x50, "PEI"},
    {"DerivedOtherStart", "DXE", 0, 0, EFI_SUCCESS, Leaves::Record, 0x40, "DXE"},
    {"DerivedOtherEnd", "EventRec", 0, 1, EFI_SUCCESS, Leaves::Record, 0x41, "EventRec"},
    {"DerivedEmptyName", "", 0, 0, EFI_SUCCESS, Leaves::Record, 0x40, "unknown name"},
    {"DerivedNullName", nullptr, 0, 0, EFI_INVALID_PARAMETER, Leaves::Nothing},
    // Attribute 2 skips the id rules.
    {"PlainIdZero", "EventRec", 0, 2, EFI_SUCCESS, Leaves::Record, 0, "EventRec"},
    {"PlainIdZeroNullName", nullptr, 0, 2, EFI_SUCCESS, Leaves::Record, 0, "unknown name"},
    {"PlainIdZeroEmptyName", "", 0, 2, EFI_SUCCESS, Leaves::Record, 0, "unknown name"},
    {"PlainId1StoresPeim", "EventRec", 1, 2, EFI_SUCCESS, Leaves::Record, 1, "PEIM"},
    {"PlainId2StoresPeim", nullptr, 2, 2, EFI_SUCCESS, Leaves::Record, 2, "PEIM"},
    {"PlainId3StoresLoadImage", "EventRec", 3, 2, EFI_SUCCESS, Leaves::Record, 3, "LoadImage:"},
    {"PlainId4StoresLoadImage", "EventRec", 4, 2, EFI_SUCCESS, Leaves::Record, 4, "LoadImage:"},
    {"Plain0x30", "EventRec", 0x30, 2, EFI_SUCCESS, Leaves::Record, 0x30, "EventRec"},
    {"Plain0x31", "EventRec", 0x31, 2, EFI_SUCCESS, Leaves::Record, 0x31, "EventRec"},
    {"Plain0x40", "EventRec", 0x40, 2, EFI_SUCCESS, Leaves::Record, 0x40, "EventRec"},
    {"Plain0x41", "EventRec", 0x41, 2, EFI_SUCCESS, Leaves::Record, 0x41, "EventRec"},
    {"Plain0x50", "EventRec", 0x50, 2, EFI_SUCCESS, Leaves::Record, 0x50, "EventRec"},
    {"Plain0x51NullName", nullptr, 0x51, 2, EFI_SUCCESS, Leaves::Record, 0x51, "unknown name"},
    {"Plain0x3400Refused", "EventRec", 0x3400, 2, EFI_INVALID_PARAMETER, Leaves::ReservedSlotOnly},
    {"Plain0x0FRefused", "EventRec", 0x0F, 2, EFI_INVALID_PARAMETER, Leaves::ReservedSlotOnly},
    {"Plain0xFFFFRefused", "EventRec", 0xFFFF, 2, EFI_INVALID_PARAMETER, Leaves::ReservedSlotOnly},
    // The stored name follows the id class, not the caller.
    {"Id1WithSecStoresPeim", "SEC", 1, 0, EFI_SUCCESS, Leaves::Record, 1, "PEIM"},
    {"Id3WithDxeStoresLoadImage", "DXE", 3, 0, EFI_SUCCESS, Leaves::Record, 3, "LoadImage:"},
    // Ids 0x10, 0x11, 0x20, 0x21 are always refused, also when the rules
    // produce them.
    {"Refused0x10ListedToken", "DXE", 0x10, 0, EFI_INVALID_PARAMETER, Leaves::ReservedSlotOnly},
    {"Refused0x11ListedToken", "DXE", 0x11, 1, EFI_INVALID_PARAMETER, Leaves::ReservedSlotOnly},
    {"Refused0x20Plain", "EventRec", 0x20, 2, EFI_INVALID_PARAMETER, Leaves::ReservedSlotOnly},
    {"Refused0x10EndBecomes0x11", "EventRec", 0x10, 1, EFI_INVALID_PARAMETER, Leaves::ReservedSlotOnly},
    {"Refused0x21StartBecomes0x20", "EventRec", 0x21, 0, EFI_INVALID_PARAMETER, Leaves::ReservedSlotOnly},
    // Names: 23 characters fit, longer ones are cut; an empty name is
    // replaced.
    {"Name23Whole", k23, 0x3400, 0, EFI_SUCCESS, Leaves::Record, 0x3400, k23},
    {"Name30Cut", k30, 0x3400, 0, EFI_SUCCESS, Leaves::Record, 0x3400, k23},
    {"EmptyNameStart", "", 0x3400, 0, EFI_SUCCESS, Leaves::Record, 0x3400, "unknown name"},
    // Attributes beyond 2: no start/end rewrite, the token map by the low
    // byte, never refused for the value.
    {"Attribute3KeepsId", "EventRec", 0x3405, 3, EFI_SUCCESS, Leaves::Record, 0x3405, "EventRec"},
    {"Attribute0x100DerivesStart", "PEIM", 0, 0x100, EFI_SUCCESS, Leaves::Record, 1, "PEIM"},
    {"Attribute0x101DerivesEnd", "PEIM", 0, 0x101, EFI_SUCCESS, Leaves::Record, 2, "PEIM"},
    {"Attribute7NotRefused", "EventRec", 0x3400, 7, EFI_SUCCESS, Leaves::Record, 0x3400, "EventRec"},
};

INSTANTIATE_TEST_SUITE_P(Table, LogIdRules, ::testing::ValuesIn(kIdCases), Label<IdCase>);

TEST(LogListedTokens, EveryListedTokenAndNearMisses) {
  for (const char* token :
       {"SEC", "PEI", "DXE", "BDS", "DB:Start:", "DB:Support:", "DB:Stop:", "LoadImage:", "StartImage:", "PEIM"}) {
    EXPECT_EQ(IsListedToken(token), 1) << token;
  }
  // Shortened, lengthened, lower-case and colon-less forms all miss: a token matches whole and
  // with its case.
  for (const char* other : {"", "SE", "SECX", "pei", "DB:Start", "LoadImage", "EventRec"}) {
    EXPECT_EQ(IsListedToken(other), 0) << other;
  }
  EXPECT_EQ(IsListedToken(nullptr), 0);
  // The listed ids run from 1 to 10. 0 lies outside because it asks for an id derived from the
  // name.
  EXPECT_EQ(IsListedMeasurementId(0), 0);
  EXPECT_EQ(IsListedMeasurementId(1), 1);
  EXPECT_EQ(IsListedMeasurementId(10), 1);
  EXPECT_EQ(IsListedMeasurementId(11), 0);
  uint16_t id = 0x1234;
  // On failure the caller's id must keep its value.
  EXPECT_EQ(TokenToMeasurementId(nullptr, 0, &id), EFI_INVALID_PARAMETER);
  EXPECT_EQ(id, 0x1234);
}

// --- time stamps

TEST(LogTimeStamp, CounterValueSelectsTheTimeStamp) {
  sim::PeiEnvironment env;
  env.machine.tsc.frequency_hz = 2'000'000'000;
  env.machine.tsc.start = 6'000'000'000;  // three seconds in
  // The three calls take the three sources in turn: 1 stands for time stamp 0, 2'000'000'000 is a
  // counter value that comes to one second at 2 GHz, and 0 makes the log read the counter itself.
  ASSERT_EQ(LogPerformanceEvent("EventRec", 1, 0x3400, 0), EFI_SUCCESS);
  ASSERT_EQ(LogPerformanceEvent("EventRec", 2'000'000'000, 0x3400, 0), EFI_SUCCESS);
  // NowNs does not include the three seconds already on the counter at the start, so they are
  // added. The two readings bracket the call, and the log's own time stamp has to fall between
  // them, give or take one percent.
  const uint64_t before_ns = 3'000'000'000 + env.machine.NowNs();
  ASSERT_EQ(LogPerformanceEvent("EventRec", 0, 0x3400, 0), EFI_SUCCESS);
  const uint64_t after_ns = 3'000'000'000 + env.machine.NowNs();

  const auto records = sim::DecodePerformanceRecords(env);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].timestamp_ns, 0u);
  // The conversion rests on a 363-tick calibration window against the PM
  // timer, good to about a percent; that is far finer than the difference
  // between the three sources.
  EXPECT_NEAR(static_cast<double>(records[1].timestamp_ns), 1e9, 1e7);
  EXPECT_GE(static_cast<double>(records[2].timestamp_ns), before_ns * 0.99);
  EXPECT_LE(static_cast<double>(records[2].timestamp_ns), after_ns * 1.01);
}

// Counter value 1 asks for time stamp 0 and nothing else: no calibration
// window, whatever the TSC's rate. (Taken as one tick, it would give 1 ns on
// a 1 GHz TSC and more on a slower one, after a calibration.)
TEST(LogTimeStamp, CounterValueOneIsZeroWithoutACalibration) {
  // One tick lasts 1 ns at the first rate and 40 ns at the second, so a log that converted the 1
  // would show a time stamp other than 0 at least at the slower rate.
  for (const uint64_t hz : {1'000'000'000ull, 25'000'000ull}) {
    SCOPED_TRACE(hz);
    sim::PeiEnvironment env;
    env.machine.tsc.frequency_hz = hz;
    env.machine.tsc.start = 5'000'000'000;
    ASSERT_EQ(LogPerformanceEvent("EventRec", 1, 0x3400, 0), EFI_SUCCESS);
    const auto records = sim::DecodePerformanceRecords(env);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timestamp_ns, 0u);
    // A calibration has to poll the PM timer, so a count of zero reads shows that none was
    // started, which the time stamp alone could not prove.
    EXPECT_EQ(env.machine.io_reads, 0u);
    EXPECT_EQ(env.machine.interrupt_disables, 0u);
  }
}

// --- slot reservation

TEST(LogSlots, FirstRecordCreatesAZeroedHob) {
  sim::PeiEnvironment env;
  ASSERT_EQ(LogPerformanceEvent("EventRec", 1, 0x3400, 0), EFI_SUCCESS);
  const auto hobs = env.GuidHobs(PerformanceLogHobGuid);
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(hobs[0]->HobLength, kLogHobLength);
  const auto* data = reinterpret_cast<const uint8_t*>(hobs[0]) + GUID_HOB_DATA_OFFSET;
  EXPECT_EQ(HeaderAt(data).UsedBytes, 58u);
  EXPECT_EQ(HeaderAt(data).Full, 0u);
  // Record at area offset 0; the reserved field and everything after the
  // record are the zeroes the new HOB was given.
  uint32_t reserved = 1;
  // The header takes 12 bytes and the reserved field lies at bytes 6 to 9 of the record. The
  // foundation fills the body of a new HOB with 0xA5, so zeroes here and in the loop below mean
  // that the log cleared the HOB itself. `reserved` starts at 1 so that the check cannot pass by
  // accident.
  std::memcpy(&reserved, data + 12 + 6, 4);
  EXPECT_EQ(reserved, 0u);
  for (uint32_t i = 12 + 58; i < PerformanceLogDataSize; ++i) ASSERT_EQ(data[i], 0) << i;
}

TEST(LogSlots, A178RecordHobIsFullAndThe179thGoesToANewHob) {
  sim::PeiEnvironment env;
  // 178 records take 178 * 58 = 10324 bytes, and the 36 bytes left in the area of 10360 hold no
  // further record. Full is still 0 at that point: the flag is set by the next call that finds no
  // room, not by the record that uses up the space.
  for (int i = 0; i < 178; ++i) ASSERT_EQ(LogPerformanceEvent("EventRec", 1, 0x3400, 0), EFI_SUCCESS) << i;
  auto hobs = sim::DecodePerformanceLogHobs(env);
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(hobs[0].used_bytes, 10324u);
  EXPECT_EQ(hobs[0].full, 0u);
  EXPECT_EQ(hobs[0].records.size(), 178u);
  EXPECT_EQ(hobs[0].records.back().offset, 177u * 58);

  ASSERT_EQ(LogPerformanceEvent("EventRec", 1, 0x3401, 1), EFI_SUCCESS);
  hobs = sim::DecodePerformanceLogHobs(env);
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[0].full, 1u);
  EXPECT_EQ(hobs[0].used_bytes, 10324u);
  EXPECT_EQ(hobs[1].hob_length, kLogHobLength);
  EXPECT_EQ(hobs[1].used_bytes, 58u);
  ASSERT_EQ(hobs[1].records.size(), 1u);
  EXPECT_EQ(hobs[1].records[0].offset, 0u);
  EXPECT_EQ(hobs[1].records[0].measurement_id, 0x3401);
}

// One log HOB made by another writer, then one call.
struct RoomCase {
  const char* label;
  uint32_t used;
  uint32_t full;
  uint32_t area;  // real record area of the HOB
  bool lands_in_first;
  uint32_t first_full_after;
};
void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.label; }

class LogRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(LogRoom, RecordGoesToTheFirstHobWithRoom) {
  const RoomCase& c = GetParam();
  sim::PeiEnvironment env;
  // The 0xAA fill makes each byte visible that the log writes, and each one that it leaves alone.
  uint8_t* first = AddLogHob(env, c.used, c.full, c.area, 0xAA);
  ASSERT_NE(first, nullptr);
  const std::vector<uint8_t> area_before(first + 12, first + 12 + c.area);

  ASSERT_EQ(LogPerformanceEvent("EventRec", 1, 0x3400, 0), EFI_SUCCESS);
  const auto hobs = env.GuidHobs(PerformanceLogHobGuid);
  const LogHeader after = HeaderAt(first);
  // Checked for both outcomes: a HOB that takes the record keeps Full at 0, and one that is passed
  // over ends with a nonzero value.
  EXPECT_EQ(after.Full, c.first_full_after);
  if (c.lands_in_first) {
    ASSERT_EQ(hobs.size(), 1u);
    EXPECT_EQ(after.UsedBytes, c.used + 58);
    // The record goes to exactly c.used, even when that offset is odd, so its fields are read with
    // memcpy or byte by byte.
    const uint8_t* record = first + 12 + c.used;
    uint16_t id = 0;
    std::memcpy(&id, record + 4, 2);
    EXPECT_EQ(id, 0x3400);
    EXPECT_EQ(record[2], 58);
    // Reserved (bytes 6..9) and the name bytes after its NUL keep what the
    // area held.
    for (int i = 6; i < 10; ++i) EXPECT_EQ(record[i], 0xAA) << i;
    EXPECT_EQ(std::memcmp(record + 34, "EventRec", 9), 0);
    for (int i = 34 + 9; i < 58; ++i) EXPECT_EQ(record[i], 0xAA) << i;
  } else {
    // Marking the first HOB full is the one change it may see. Its UsedBytes and its area stay as
    // they were, and the record lies alone in a new HOB.
    ASSERT_EQ(hobs.size(), 2u);
    EXPECT_EQ(after.UsedBytes, c.used);
    EXPECT_TRUE(std::equal(area_before.begin(), area_before.end(), first + 12));
    const auto logs = sim::DecodePerformanceLogHobs(env);
    EXPECT_EQ(logs[1].used_bytes, 58u);
    EXPECT_EQ(logs[1].records.size(), 1u);
  }
}

// A standard HOB takes a record up to UsedBytes 10286, so 74 bytes must be left although a record
// needs 58. A shorter HOB needs just the 58: 42 + 58 = 100 fits an area of 100, 43 + 58 does not.
// The large values would defeat a 32-bit sum: 0xFFFFFFF0 + 58 wraps to 42, and 0xFFFFFFB6 + 74
// wraps to 0. A nonzero Full, whatever its value, closes the HOB and is kept, as the 0x55 row
// shows.
const RoomCase kRoomCases[] = {
    {"Empty", 0, 0, 10360, true, 0},
    {"OddOffset", 1, 0, 10360, true, 0},
    {"LastSlot10286", 10286, 0, 10360, true, 0},
    {"NoRoom10287", 10287, 0, 10360, false, 1},
    {"NoRoom10324", 10324, 0, 10360, false, 1},
    {"FullFlagWithRoom", 0, 1, 10360, false, 1},
    {"ForeignFullValueKept", 0, 0x55, 10360, false, 0x55},
    // Another writer's header can hold anything: no wrap-around of the room
    // test lets a record go far past the HOB.
    {"UsedNearWrap", 0xFFFFFFF0u, 0, 10360, false, 1},
    {"UsedWrapsTo58", 0xFFFFFFB6u, 0, 10360, false, 1},
    // A HOB shorter than the standard one takes a record only where it
    // fits whole.
    {"ShortHobFits", 42, 0, 100, true, 0},
    {"ShortHobTooShort", 43, 0, 100, false, 1},
    {"ShortHobNoRecordFits", 0, 0, 52, false, 1},
    // A HOB that holds its header and no record area is still a log HOB.
    {"HeaderOnlyHobIsMarkedFull", 0, 0, 0, false, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, LogRoom, ::testing::ValuesIn(kRoomCases), Label<RoomCase>);

TEST(LogSlots, HobTooShortForItsHeaderIsPassedByUntouched) {
  sim::PeiEnvironment env;
  // 8 bytes cannot hold the 12-byte LogHeader. Setting Full in such a HOB would write behind its
  // data, into whatever follows in the list, so it is skipped without a mark.
  const uint8_t stub[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  auto* first = static_cast<uint8_t*>(env.AddGuidHob(PerformanceLogHobGuid, stub, sizeof(stub)));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(LogPerformanceEvent("EventRec", 1, 0x3400, 0), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(first, stub, sizeof(stub)), 0);
  const auto hobs = env.GuidHobs(PerformanceLogHobGuid);
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[1]->HobLength, kLogHobLength);
}

// Another module's HOB that ends every walk before the end of the list: a
// log HOB created behind it would be out of every walk's reach, and each
// mark would create one more.
struct BrokenWalkCase {
  const char* label;
  uint16_t type;
  uint16_t length;
  uint32_t bytes;  // what it takes in the list
};
void PrintTo(const BrokenWalkCase& c, std::ostream* os) { *os << c.label; }

class LogBehindABrokenWalk : public ::testing::TestWithParam<BrokenWalkCase> {
 protected:
  void AddBrokenHob() {
    const BrokenWalkCase& c = GetParam();
    // Writes the header by hand, type in bytes 0 and 1 and length in bytes 2 and 3, so that the
    // claimed length can differ from the c.bytes the HOB really takes. The rest is 0x5A.
    std::vector<uint8_t> hob(c.bytes, 0x5A);
    std::memcpy(&hob[0], &c.type, 2);
    std::memcpy(&hob[2], &c.length, 2);
    ASSERT_TRUE(env.AddRawHobs(hob));
  }
  std::vector<uint8_t> List() {
    const auto* start = reinterpret_cast<const uint8_t*>(env.foundation().HobList());
    return std::vector<uint8_t>(start, start + env.foundation().HobBytesUsed());
  }
  sim::PeiEnvironment env;
};

TEST_P(LogBehindABrokenWalk, MarksWriteNothing) {
  AddBrokenHob();
  const std::vector<uint8_t> before = List();
  // Three marks and not one: a log that created a HOB it could not find again would let the list
  // grow with each mark. The comparison of the whole list catches that.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(LogPerformanceEvent("EventRec", 1, 0x3400, 0), EFI_OUT_OF_RESOURCES) << i;
  }
  EXPECT_EQ(List(), before);
}

TEST_P(LogBehindABrokenWalk, LogHobsBeforeItAreStillUsedAndMarkedFull) {
  // 10300 lies beyond the last accepted offset of 10286, so this HOB is passed over and marked.
  // The next one has an area of 100 bytes, enough for one record but not for two (116). Both lie
  // before the broken HOB, so the walk still reaches them.
  uint8_t* full = AddLogHob(env, 10300, 0, 10360);
  uint8_t* room = AddLogHob(env, 0, 0, 100);
  AddBrokenHob();
  // Taken after the broken HOB was added, so the final check shows that neither mark made the list
  // longer.
  const uint32_t used = env.foundation().HobBytesUsed();
  ASSERT_EQ(LogPerformanceEvent("EventRec", 1, 0x3400, 0), EFI_SUCCESS);
  EXPECT_EQ(HeaderAt(full).Full, 1u);
  EXPECT_EQ(HeaderAt(room).UsedBytes, 58u);
  // The second HOB has no room for another; the next mark finds none.
  EXPECT_EQ(LogPerformanceEvent("EventRec", 1, 0x3401, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(HeaderAt(room).Full, 1u);
  EXPECT_EQ(env.foundation().HobBytesUsed(), used);
}

// Three ways for a walk to end early: a length of 7, less than the 8-byte header; a length of
// 0x1000 on a HOB that takes 40 bytes, which leads past the end of the list; and an end-of-list
// HOB that stands before the real one.
const BrokenWalkCase kBrokenWalkCases[] = {
    {"ShorterThanAHeader", 0x0003, 7, 40},
    {"RunningPastTheEnd", 0x0003, 0x1000, 40},
    {"EndOfListHobOfItsOwn", EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 8},
};
INSTANTIATE_TEST_SUITE_P(Table, LogBehindABrokenWalk, ::testing::ValuesIn(kBrokenWalkCases), Label<BrokenWalkCase>);

TEST(LogSlots, HobsAreUsedInListOrderAndFullOnesMarked) {
  sim::PeiEnvironment env;
  uint8_t* first = AddLogHob(env, 10300, 0, 10360);
  // 116 is two records, so the new one brings this HOB to 174. The search stops at the first HOB
  // with room, which leaves the third untouched although it is empty.
  uint8_t* second = AddLogHob(env, 116, 0, 10360);
  uint8_t* third = AddLogHob(env, 0, 0, 10360);
  ASSERT_EQ(LogPerformanceEvent("EventRec", 1, 0x3400, 0), EFI_SUCCESS);
  EXPECT_EQ(HeaderAt(first).Full, 1u);
  EXPECT_EQ(HeaderAt(second).UsedBytes, 116u + 58);
  EXPECT_EQ(HeaderAt(third).UsedBytes, 0u);
  EXPECT_EQ(env.GuidHobs(PerformanceLogHobGuid).size(), 3u);
}

TEST(LogSlots, NoRoomAndNoNewHobIsOutOfResourcesWithTheFullHobMarked) {
  sim::PeiEnvironment env;
  uint8_t* first = AddLogHob(env, 10300, 0, 10360);
  // Armed just before the mark, so that the log's own request for a new HOB is the one that fails.
  // The full mark on the first HOB is set before that request and stays, although the call as a
  // whole reports an error.
  env.foundation().FailCreateHob(0, 1);
  EXPECT_EQ(LogPerformanceEvent("EventRec", 1, 0x3400, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(HeaderAt(first).Full, 1u);
  EXPECT_EQ(HeaderAt(first).UsedBytes, 10300u);
  EXPECT_EQ(env.GuidHobs(PerformanceLogHobGuid).size(), 1u);
}

TEST(LogSlots, RefusedCallStillMarksFullAndCreatesAnEmptyHob) {
  sim::PeiEnvironment env;
  uint8_t* first = AddLogHob(env, 10287, 0, 10360);
  // 10287 is one past the last accepted offset, so the search marks the first HOB and creates a
  // second. Id 5 is then refused for a plain event, but what the search did is not undone.
  EXPECT_EQ(LogPerformanceEvent("EventRec", 1, 5, PerfPlain), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HeaderAt(first).Full, 1u);
  const auto logs = sim::DecodePerformanceLogHobs(env);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].used_bytes, 0u);
  EXPECT_TRUE(logs[1].records.empty());

  // The next accepted record takes the empty HOB's first slot.
  ASSERT_EQ(LogPerformanceEvent("EventRec", 1, 0x3400, 0), EFI_SUCCESS);
  // The count stays at two: a slot left over from a refused call is used again, so refused calls
  // do not use up HOB memory one after another.
  EXPECT_EQ(sim::DecodePerformanceLogHobs(env).size(), 2u);
  EXPECT_EQ(sim::DecodePerformanceLogHobs(env)[1].used_bytes, 58u);
}

// --- string helpers

struct CopyCase {
  const char* label;
  // The size of the destination as told to the function, room for the NUL included. It may differ
  // from the real 32 bytes of the test's buffer.
  uint32_t size;
  const char* source;
  uint32_t count;
  EFI_STATUS status;
  const char* result;  // destination afterwards, when the copy succeeds
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }

class LogCopyString : public ::testing::TestWithParam<CopyCase> {};

TEST_P(LogCopyString, StatusAndDestination) {
  const CopyCase& c = GetParam();
  char destination[32];
  // The whole buffer starts as 'x', so a write behind the terminator, or one made by a refused
  // call, leaves a trace.
  std::memset(destination, 'x', sizeof(destination));
  EXPECT_EQ(CopyStringBounded(destination, c.size, c.source, c.count), c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_STREQ(destination, c.result);
    const size_t end = std::strlen(c.result) + 1;
    // The rest of the destination is not padded with zeroes, unlike what strncpy does.
    for (size_t i = end; i < sizeof(destination); ++i) EXPECT_EQ(destination[i], 'x') << i;
  } else {
    for (char ch : destination) EXPECT_EQ(ch, 'x');
  }
}

// The length copied is the smaller of count and the string's own length, and one byte more is
// needed for the NUL. "abc" with count 3 fits size 4; "abcd" needs 5 and is refused, not cut. In
// NoRoomLongerCount the 9 is reduced to 6, which still needs 7. The rows with 1000001 are refused
// as bad arguments before any byte is written.
const CopyCase kCopyCases[] = {
    {"Whole", 24, "EventRec", 8, EFI_SUCCESS, "EventRec"},
    {"CountShorterThanString", 8, "abcdef", 3, EFI_SUCCESS, "abc"},
    {"StopsAtNul", 8, "ab\0cd", 5, EFI_SUCCESS, "ab"},
    {"CountBeyondString", 8, "ab", 6, EFI_SUCCESS, "ab"},
    {"CountZero", 8, "abc", 0, EFI_SUCCESS, ""},
    {"FillsExactlyLessOne", 4, "abc", 3, EFI_SUCCESS, "abc"},
    {"NoRoomForNul", 4, "abcd", 4, EFI_BUFFER_TOO_SMALL, nullptr},
    {"NoRoomLongerCount", 4, "abcdef", 9, EFI_BUFFER_TOO_SMALL, nullptr},
    {"SizeZero", 0, "abc", 3, EFI_INVALID_PARAMETER, nullptr},
    {"SizeTooLarge", 1000001, "abc", 3, EFI_INVALID_PARAMETER, nullptr},
    {"CountTooLarge", 8, "abc", 1000001, EFI_INVALID_PARAMETER, nullptr},
    {"NullSource", 8, nullptr, 3, EFI_INVALID_PARAMETER, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, LogCopyString, ::testing::ValuesIn(kCopyCases), Label<CopyCase>);

TEST(LogStrings, CopyRefusesNullDestinationAndSharedBytes) {
  EXPECT_EQ(CopyStringBounded(nullptr, 8, "abc", 3), EFI_INVALID_PARAMETER);
  char area[16] = "abcdefgh";
  // Source inside the destination, and destination inside the source's
  // L + 1 bytes.
  EXPECT_EQ(CopyStringBounded(area, 8, area + 3, 3), EFI_ACCESS_DENIED);
  EXPECT_EQ(CopyStringBounded(area + 3, 4, area, 3), EFI_ACCESS_DENIED);
  EXPECT_STREQ(area, "abcdefgh");
  // Adjacent ranges share no byte.
  EXPECT_EQ(CopyStringBounded(area, 4, area + 4, 3), EFI_SUCCESS);
  EXPECT_STREQ(area, "efg");
}

TEST(LogStrings, LengthOverlapAndCompare) {
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(StringLengthBounded(nullptr, 5), 0u);
  EXPECT_EQ(StringLengthBounded("abc", 0), 0u);
  EXPECT_EQ(StringLengthBounded("abc", 2), 2u);
  EXPECT_EQ(StringLengthBounded("abc", 10), 3u);
  EXPECT_EQ(StringLengthBounded(unterminated, 4), 4u);  // reads no fifth byte

  uint8_t area[16];
  // A range covers its start and not its end: bytes 0 to 3 and 3 to 6 share byte 3, while 0 to 3
  // and 4 to 7 merely touch. An empty range overlaps nothing, even at the same address.
  EXPECT_EQ(RangesOverlap(area, 4, area + 3, 4), 1);
  EXPECT_EQ(RangesOverlap(area + 3, 4, area, 4), 1);
  EXPECT_EQ(RangesOverlap(area, 4, area + 4, 4), 0);
  EXPECT_EQ(RangesOverlap(area + 4, 4, area, 4), 0);
  EXPECT_EQ(RangesOverlap(area, 16, area + 5, 1), 1);
  EXPECT_EQ(RangesOverlap(area, 0, area, 4), 0);

  EXPECT_EQ(CompareStrings("PEIM", "PEIM"), 0);
  // One string is the beginning of the other, so the comparison has to go on to the NUL that ends
  // the shorter one. Stopping at the last common character would make PEI and PEIM equal.
  EXPECT_NE(CompareStrings("PEI", "PEIM"), 0);
  EXPECT_NE(CompareStrings("PEIM", "PEI"), 0);
  EXPECT_LT(CompareStrings("abc", "abd"), 0);
  // As a signed byte 0x80 is -128, which sorts before 'a' at 97; compared as unsigned bytes the
  // order would be reversed.
  EXPECT_LT(CompareStrings("\x80", "a"), 0);  // bytes compare as signed
  EXPECT_EQ(CompareStrings("", ""), 0);
}

TEST(LogStrings, RecordNameAlwaysAddsTheWholeField) {
  char field[24];
  for (const char* name : {"", "EventRec", k23, k30}) {
    std::memset(field, 'x', sizeof(field));
    // 34 is the length of a record's fixed part. The function adds the full 24 bytes of the field
    // for an empty name as much as for a cut one, so records keep their 58 bytes and a reader can
    // step from one to the next. An empty name stays empty here; "unknown name" is not put in at
    // this level.
    uint8_t length = 34;
    CopyRecordName(field, name, &length);
    EXPECT_EQ(length, 58) << name;
    const size_t kept = std::min<size_t>(std::strlen(name), 23);
    EXPECT_EQ(std::string(field, std::strlen(field)), std::string(name, kept));
  }
}

}  // namespace
