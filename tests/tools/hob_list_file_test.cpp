// Raw HOB lists given to tpmpei-run: hostile lists that once made the module
// hang or write past a HOB, placed before the entry (--hob-list) or before
// the trigger (--late-hob-list). Each boot must end with exit status 0 and
// leave every byte of the given HOBs as it was in the --dump-hob-list
// output; the report says how far a walk of the list gets. Lists whose
// device records name operations that are not the module's, that break
// before the module's HOBs or leave no HOB memory: the verdict says so,
// through the binary of each build (the sanitizer build's included). And
// every scenario's dump, given back, boots to the same verdict.
#include "tools/hob_list_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "perf/perf_log.h"
#include "router/router.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tools/boot_run.h"
#include "tools/run_report.h"
#include "tools/verdict.h"

namespace {

namespace fs = std::filesystem;

constexpr EFI_GUID kOtherDevice = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
constexpr EFI_GUID kOtherHob = {0x5D1E2F30, 0x4152, 0x4A63, {0x84, 0x95, 0xA6, 0xB7, 0xC8, 0xD9, 0xEA, 0xFB}};
constexpr uint32_t kPhitBytes = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// A HOB as it lies in memory: its header with `length`, then `body` (the
// bytes written need not be what the length says).
Bytes Hob(uint16_t type, uint16_t length, const Bytes& body = {}) {
  Bytes hob;
  const uint32_t reserved = 0;
  Append(hob, &type, 2);
  Append(hob, &length, 2);
  Append(hob, &reserved, 4);
  hob.insert(hob.end(), body.begin(), body.end());
  return hob;
}

// A GUID HOB named `name` holding `data`, with the length given.
Bytes GuidHob(const EFI_GUID& name, uint16_t length, const Bytes& data) {
  Bytes body;
  Append(body, &name, sizeof(name));
  body.insert(body.end(), data.begin(), data.end());
  return Hob(EFI_HOB_TYPE_GUID_EXTENSION, length, body);
}

Bytes GuidBytes(const EFI_GUID& guid) {
  Bytes bytes;
  Append(bytes, &guid, sizeof(guid));
  return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The HOB another module put after the hostile one: a write past the hostile
// HOB's end lands here.
const Bytes kNeighbour = GuidHob(kOtherHob, 40, Bytes(16, 0x11));

struct HostileCase {
  const char* name;
  Bytes hobs;
  bool late;  // --late-hob-list: placed between the entry and the trigger
  tool::Hardware hardware;
  bool crb_only_enabled;
  bool selected_discrete;
  size_t calls;        // device operations the lockdown made
  bool walk_complete;  // the report's view of the list after the boot
  uint32_t short_router_hobs;
  size_t cut_within = 0;  // where in the given HOBs an incomplete walk ends
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostileCase> HostileCases() {
  using tool::Hardware;
  LogHeader log{};
  Bytes log_header(sizeof(log));
  std::memcpy(log_header.data(), &log, sizeof(log));
  Bytes short_entry = GuidBytes(DiscreteTpmGuid);
  short_entry.resize(16 + 4, 0x6D);  // a GUID and half a pointer
  return {
      // Length 0 with a matching name: the walk used to return it for ever.
      {"CandidateOfLengthZeroNamingAnotherDevice",
       GuidHob(CandidateDeviceHobGuid, 0, Concat({GuidBytes(kOtherDevice), Bytes(8, 0)})), false, Hardware::Crb, false,
       false, 0, false, 0},
      {"LogOfLengthZeroBeforeTheTrigger", GuidHob(PerformanceLogHobGuid, 0, log_header), true, Hardware::CrbOnly, true,
       false, 5, false, 0},
      // Too short for their layout: read and written past their end.
      {"PendingSelectionWithoutData", Concat({GuidHob(PendingSelectionHobGuid, 24, {}), kNeighbour}), false,
       Hardware::Crb, false, false, 6, true, 1},
      {"PendingSelectionWithEightBytes", Concat({GuidHob(PendingSelectionHobGuid, 32, Bytes(8, 0)), kNeighbour}), false,
       Hardware::Fifo, false, false, 6, true, 1},
      {"CandidateOfFortyBytes", Concat({GuidHob(CandidateDeviceHobGuid, 44, short_entry), kNeighbour}), false,
       Hardware::Crb, false, false, 6, true, 1},
      {"ActiveDeviceOfFortyBytesWhileSelected", Concat({GuidHob(ActiveDeviceHobGuid, 44, short_entry), kNeighbour}),
       false, Hardware::Crb, false, true, 0, true, 1},
      {"ActiveDeviceOfFortyBytesBeforeTheTrigger", Concat({GuidHob(ActiveDeviceHobGuid, 44, short_entry), kNeighbour}),
       true, Hardware::Tis, false, false, 6, true, 1},
      // A HOB shorter than its header, and one running past the list's end.
      {"OtherTypeOfLengthSeven", Concat({Hob(0x0003, 7), kNeighbour}), false, Hardware::Crb, false, false, 0, false, 0},
      // (The discrete TPM logs nothing, so no HOB created after it brings
      // the end of the list past its length.)
      {"LengthRunningPastTheEnd", Concat({kNeighbour, Hob(0x0003, 0x1000, Bytes(24, 0x22))}), true, Hardware::Crb,
       false, false, 6, false, 0, kNeighbour.size()},
  };
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the tool; its exit status, with standard error in `err`.
int RunTool(const std::vector<std::string>& args, std::string* err) {
  std::vector<std::string> argv = {TPMPEI_RUN};
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProcessRun run = test_support::RunProcess(argv);
  *err = run.err;
  return run.exit_status;
}

tool::RunOptions OptionsFor(const HostileCase& c, const fs::path& file) {
  tool::RunOptions options;
  options.hardware = c.hardware;
  options.crb_only_enabled = c.crb_only_enabled;
  if (c.selected_discrete) options.selection = DiscreteTpmGuid;
  (c.late ? options.late_hob_list_file : options.hob_list_file) = file.string();
  return options;
}

std::vector<std::string> ArgumentsFor(const HostileCase& c, const fs::path& file, const fs::path& dump) {
  std::vector<std::string> args = {"--hardware",
                                   tool::HardwareName(c.hardware),
                                   "--crb-only-enabled",
                                   c.crb_only_enabled ? "1" : "0",
                                   c.late ? "--late-hob-list" : "--hob-list",
                                   file.string(),
                                   "--dump-hob-list",
                                   dump.string()};
  if (c.selected_discrete) args.insert(args.end(), {"--select", "discrete"});
  return args;
}

struct JsonRun {
  int exit_status;
  std::string err;
  tool::Json doc;
};

JsonRun RunJson(std::vector<std::string> args) {
  std::vector<std::string> argv = {TPMPEI_RUN};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--json");
  const test_support::ProcessRun process = test_support::RunProcess(argv);
  return {process.exit_status, process.err, tool::Json::parse(process.out, nullptr, false)};
}

// What a run must show whatever the list: a clean exit, no sanitizer report,
// one document.
void ExpectCleanRun(const JsonRun& run) {
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  ASSERT_FALSE(run.doc.is_discarded()) << "no JSON document";
}

std::string ReasonOf(const tool::Json& doc) {
  return doc["verdict"]["reason"].is_null() ? "" : doc["verdict"]["reason"];
}

class HostileHobList : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileHobList, BootEndsAndLeavesTheGivenHobsAsTheyWere) {
  const HostileCase& c = GetParam();
  test_support::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path file = dir / "hobs.bin", dump = dir / "dump.bin";
  WriteBytes(file, c.hobs);

  std::string err;
  ASSERT_EQ(RunTool(ArgumentsFor(c, file, dump), &err), 0) << err;
  const Bytes list = ReadBytes(dump);

  // Before the entry, right after the PHIT HOB; before the trigger, right
  // after what the entry left.
  const auto at = std::search(list.begin() + kPhitBytes, list.end(), c.hobs.begin(), c.hobs.end());
  ASSERT_NE(at, list.end()) << "the given HOBs are not in the list as they were";
  if (!c.late) {
    EXPECT_EQ(at - list.begin(), kPhitBytes);
  }

  // The same boot in process, for what the report says.
  tool::BootReport report;
  ASSERT_TRUE(tool::RunBoot(OptionsFor(c, file), &report, &err)) << err;
  // Addresses differ between the processes (the PHIT's, the operations' in
  // router entries); the list's length does not.
  EXPECT_EQ(report.hob_list.size(), list.size());
  EXPECT_EQ(report.calls.size(), c.calls);
  for (const tool::DeviceCall& call : report.calls) EXPECT_FALSE(EfiError(call.status)) << call.device;
  EXPECT_EQ(report.hob_list_state.complete, c.walk_complete);
  EXPECT_EQ(report.hob_list_state.short_router_hobs, c.short_router_hobs);
  // The dump given back boots to the same verdict.
  std::vector<std::string> replay = {"--hardware",         tool::HardwareName(c.hardware),
                                     "--crb-only-enabled", c.crb_only_enabled ? "1" : "0",
                                     "--hob-list",         dump.string()};
  if (c.selected_discrete) replay.insert(replay.end(), {"--select", "discrete"});
  const JsonRun again = RunJson(replay);
  ASSERT_EQ(again.exit_status, 0) << again.err;
  ASSERT_FALSE(again.doc.is_discarded());
  EXPECT_EQ(ReasonOf(again.doc), tool::Judge(report).reason) << again.doc["verdict"].dump();
  if (!c.walk_complete) {
    EXPECT_EQ(report.hob_list_state.cut_offset, (at - list.begin()) + c.cut_within);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileHobList, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// --- verdicts of lists that the module cannot use, through the binary

Bytes Le32(uint32_t value) {
  Bytes bytes;
  Append(bytes, &value, sizeof(value));
  return bytes;
}

// A device record's HOB naming `device` with operations at those addresses.
Bytes EntryHob(const EFI_GUID& hob_name, const EFI_GUID& device, uint32_t submit, uint32_t request_use) {
  return GuidHob(hob_name, 48, Concat({GuidBytes(device), Le32(submit), Le32(request_use)}));
}

struct ListCase {
  const char* name;
  Bytes early;  // --hob-list (none when empty)
  Bytes late;   // --late-hob-list (none when empty)
  std::vector<std::string> args;
  std::string reason;  // "" for locked
  bool complete;       // hob_list.complete after the boot
  std::function<void(const tool::Json& doc)> check = {};
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// Runs a case with its lists, dumping the list; then gives the dump back as
// --hob-list with the case's other options: the verdict is the same.
class ListVerdict : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListVerdict, IsTrueAndTheDumpReplaysToIt) {
  const ListCase& c = GetParam();
  test_support::TempDir tmp;
  const fs::path dir = tmp.path();
  std::vector<std::string> args = c.args;
  if (!c.early.empty()) {
    WriteBytes(dir / "early.bin", c.early);
    args.insert(args.end(), {"--hob-list", (dir / "early.bin").string()});
  }
  if (!c.late.empty()) {
    WriteBytes(dir / "late.bin", c.late);
    args.insert(args.end(), {"--late-hob-list", (dir / "late.bin").string()});
  }
  args.insert(args.end(), {"--dump-hob-list", (dir / "dump.bin").string()});
  const JsonRun run = RunJson(args);
  ExpectCleanRun(run);
  if (run.doc.is_discarded()) return;
  EXPECT_EQ(ReasonOf(run.doc), c.reason) << run.doc["verdict"].dump();
  EXPECT_EQ(run.doc["hob_list"]["complete"], c.complete) << run.doc["hob_list"].dump();
  if (c.check) c.check(run.doc);
  // The dump holds the given bytes as they were given.
  const Bytes dump = ReadBytes(dir / "dump.bin");
  for (const Bytes* given : {&c.early, &c.late}) {
    if (!given->empty()) {
      EXPECT_NE(std::search(dump.begin(), dump.end(), given->begin(), given->end()), dump.end());
    }
  }

  std::vector<std::string> replay = c.args;
  replay.insert(replay.end(), {"--hob-list", (dir / "dump.bin").string()});
  const JsonRun again = RunJson(replay);
  ExpectCleanRun(again);
  if (again.doc.is_discarded()) return;
  EXPECT_EQ(again.doc["verdict"]["outcome"], run.doc["verdict"]["outcome"]);
  EXPECT_EQ(ReasonOf(again.doc), ReasonOf(run.doc)) << again.doc["verdict"].dump();
  // The dump's own PHIT and end-of-list HOBs were left out: no end-of-list
  // HOB stands before the end.
  EXPECT_EQ(again.doc["hob_list"]["complete"], run.doc["hob_list"]["complete"]) << again.doc["hob_list"].dump();
}

// The foreign operation the lockdown met first: not called, answered with
// EFI_DEVICE_ERROR, where it was found.
std::function<void(const tool::Json&)> ForeignRequestUse(const char* hob, const char* address) {
  return [=](const tool::Json& doc) {
    ASSERT_EQ(doc["request_use"].size(), 1u);
    const tool::Json& call = doc["request_use"][0];
    EXPECT_EQ(call["status"], "EFI_DEVICE_ERROR");
    EXPECT_EQ(call["foreign_operation"]["hob"], hob);
    EXPECT_EQ(call["foreign_operation"]["address"], address);
    EXPECT_TRUE(doc["commands"].empty());
    EXPECT_TRUE(doc["tpm"]["received"].empty());
  };
}

std::vector<ListCase> ListCases() {
  const Bytes null_active = EntryHob(ActiveDeviceHobGuid, DiscreteTpmGuid, 0, 0);
  const Bytes flash_candidate = EntryHob(CandidateDeviceHobGuid, DiscreteTpmGuid, 0xFFFBF000, 0xFFFBF010);
  const Bytes odd = Hob(0x0003, 13, Bytes(5, 0x33));
  auto no_perf_hob = [](const tool::Json& doc) {
    EXPECT_TRUE(doc["perf_records"].empty());
    // No 10,396-byte log HOB behind the HOB that ends every walk.
    EXPECT_LT(doc["hob_list"]["bytes"].get<uint32_t>(), 1024u);
  };
  auto cut_at = [](uint32_t offset, const char* reason) {
    return [=](const tool::Json& doc) {
      EXPECT_EQ(doc["hob_list"]["cut_offset"], offset);
      EXPECT_EQ(doc["hob_list"]["cut_reason"], reason);
      EXPECT_TRUE(doc["request_use"].empty());
    };
  };
  return {
      {"ActiveDeviceWithNullOperationsBeforeTheEntry",
       null_active,
       {},
       {},
       "foreign-device",
       true,
       ForeignRequestUse("ActiveDeviceHob", "0x00000000")},
      {"ActiveDeviceWithNullOperationsAfterTheEntry",
       {},
       null_active,
       {},
       "foreign-device",
       true,
       ForeignRequestUse("ActiveDeviceHob", "0x00000000")},
      {"CandidateInARealPlatformsFlash",
       flash_candidate,
       {},
       {},
       "foreign-device",
       true,
       ForeignRequestUse("CandidateDeviceHob", "0xFFFBF010")},
      // The zero GUID names no device: the lockdown goes to the discrete
      // candidate while it names that one, and the other record is never
      // touched.
      {"ZeroPendingSelectionAndAZeroGuidCandidate",
       Concat({GuidHob(PendingSelectionHobGuid, 40, GuidBytes(ZeroGuid)),
               EntryHob(CandidateDeviceHobGuid, ZeroGuid, 0, 0)}),
       {},
       {},
       "",
       true,
       [](const tool::Json& doc) {
         for (const auto& call : doc["request_use"]) EXPECT_TRUE(call["foreign_operation"].is_null());
       }},
      {"LogBehindAHobOfLengthZero",
       {},
       Hob(0x0003, 0, Bytes(8, 0)),
       {"--hardware", "crb-only", "--crb-only-enabled", "1"},
       "",
       false,
       no_perf_hob},
      {"LogBehindAHobRunningPastTheEnd",
       {},
       Hob(0x0003, 0x2000, Bytes(8, 0)),
       {"--hardware", "crb-only", "--crb-only-enabled", "1"},
       "",
       false,
       no_perf_hob},
      {"SevenByteHobFirst",
       Concat({Hob(0x0003, 7), kNeighbour}),
       {},
       {},
       "hob-list-broken",
       false,
       cut_at(kPhitBytes, tool::kCutShort)},
      {"EndOfListHobFirst",
       Hob(EFI_HOB_TYPE_END_OF_HOB_LIST, 8),
       {},
       {},
       "hob-list-broken",
       false,
       cut_at(kPhitBytes, tool::kCutEndOfList)},
      // Runs past the end when placed; the entry's HOBs grow the list past
      // it, and it steps over them.
      {"OverlongHobComesToCoverTheModulesHobs",
       Hob(0x0003, 150, Bytes(24, 0x22)),
       {},
       {},
       "hob-list-broken",
       false,
       cut_at(kPhitBytes, tool::kCutCovers)},
      {"HobMemoryUsedUp", Bytes(262080, 0), {}, {}, "hob-memory-full", false, {}},
      // Every HOB after it at an odd address, the module's and the tool's
      // reads included.
      {"OddLengthHobFirstCrb", odd, {}, {}, "", true, {}},
      {"OddLengthHobFirstTis", odd, {}, {"--hardware", "tis"}, "", true, {}},
      {"OddLengthHobFirstCrbOnly",
       odd,
       {},
       {"--hardware", "crb-only", "--crb-only-enabled", "1"},
       "",
       true,
       [](const tool::Json& doc) { EXPECT_EQ(doc["perf_records"].size(), 8u); }},
      // Scenarios with no list of their own: their dumps replay too.
      {"DefaultLockdown", {}, {}, {}, "", true},
      {"FifoLockdown", {}, {}, {"--hardware", "fifo"}, "", true},
      {"CrbOnlyLockdownInAnS3Resume",
       {},
       {},
       {"--hardware", "crb-only", "--crb-only-enabled", "1", "--boot-mode", "s3"},
       "",
       true},
      {"CrbOnlyWithALocalityStateHob",
       {},
       {},
       {"--hardware", "crb-only", "--crb-only-enabled", "1", "--locality-hob", "0"},
       "",
       true},
      {"DiscreteSelected", {}, {}, {"--select", "discrete"}, "device-selected", true},
      {"FirstBoot", {}, {}, {"--interface-type-cache", "0xFF"}, "interface-type-not-cached", true},
      {"NoTpmEnabled", {}, {}, {"--discrete-enabled", "0"}, "no-tpm-enabled", true},
      {"CrbOnlyAbsent",
       {},
       {},
       {"--hardware", "crb-only", "--crb-only-enabled", "1", "--presence", "0xF"},
       "crb-only-absent",
       true},
      {"NothingAnswers",
       {},
       {},
       {"--hardware", "none", "--crb-only-enabled", "1", "--presence", "0"},
       "step-failed",
       true},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, ListVerdict, ::testing::ValuesIn(ListCases()),
                         [](const ::testing::TestParamInfo<ListCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(HobListFile, DumpFrameIsLeftOutOnlyWhereBothEndsAreThere) {
  const Bytes phit = Hob(EFI_HOB_TYPE_HANDOFF, 56, Bytes(48, 0x01));
  const Bytes end = Hob(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  const Bytes hobs = Concat({Hob(0x0003, 13, Bytes(5, 0x33)), GuidHob(kOtherHob, 27, Bytes(3, 0x44))});
  Bytes dump = Concat({phit, hobs, end});
  EXPECT_TRUE(tool::StripDumpFrame(&dump));
  EXPECT_EQ(dump, hobs);
  // A list of raw HOBs that happens to open with a PHIT HOB, or end with an
  // end-of-list HOB, is taken as it is.
  for (Bytes raw : {Concat({phit, hobs}), Concat({hobs, end}), Concat({Hob(EFI_HOB_TYPE_HANDOFF, 40, Bytes(32)), end}),
                    Concat({phit, hobs, Hob(EFI_HOB_TYPE_END_OF_HOB_LIST, 16, Bytes(8))})}) {
    const Bytes before = raw;
    EXPECT_FALSE(tool::StripDumpFrame(&raw));
    EXPECT_EQ(raw, before);
  }
}

TEST(HobListFile, WellFormedListIsPlacedRightAfterThePhitAndDumpedWhole) {
  test_support::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path file = dir / "hobs.bin", dump = dir / "dump.bin";
  // Another module's HOBs of other types and odd lengths.
  const Bytes hobs = Concat({Hob(0x0003, 13, Bytes(5, 0x33)), GuidHob(kOtherHob, 27, Bytes(3, 0x44))});
  WriteBytes(file, hobs);
  std::string err;
  ASSERT_EQ(RunTool({"--hob-list", file.string(), "--dump-hob-list", dump.string()}, &err), 0) << err;
  const Bytes list = ReadBytes(dump);
  ASSERT_GT(list.size(), kPhitBytes + hobs.size());
  EXPECT_TRUE(std::equal(hobs.begin(), hobs.end(), list.begin() + kPhitBytes));
  // The dump runs from the PHIT HOB to the end of the end-of-list HOB the
  // PHIT points at.
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, list.data(), sizeof(phit));
  EXPECT_EQ(phit.Header.HobType, EFI_HOB_TYPE_HANDOFF);
  const uint16_t end_type = static_cast<uint16_t>(list[list.size() - 8] | list[list.size() - 7] << 8);
  EXPECT_EQ(end_type, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The module's router HOBs follow, found by every walk.
  tool::RunOptions options;
  options.hob_list_file = file.string();
  tool::BootReport report;
  ASSERT_TRUE(tool::RunBoot(options, &report, &err)) << err;
  EXPECT_TRUE(report.hob_list_state.complete);
  EXPECT_EQ(report.candidates.size(), 2u);
  EXPECT_EQ(report.calls.size(), 6u);
}

TEST(HobListFile, OnlyAFileTooLargeForTheHobMemoryIsRefused) {
  test_support::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path file = dir / "hobs.bin";
  WriteBytes(file, Bytes(300 * 1024, 0));
  std::string err;
  EXPECT_EQ(RunTool({"--hob-list", file.string()}, &err), 1);
  EXPECT_NE(err.find("--hob-list"), std::string::npos) << err;
  EXPECT_NE(err.find("do not fit in the simulated HOB memory"), std::string::npos) << err;
  EXPECT_EQ(RunTool({"--late-hob-list", (dir / "missing").string()}, &err), 1);
  EXPECT_NE(err.find("--late-hob-list"), std::string::npos) << err;
  // Any bytes that fit, however malformed, are taken.
  WriteBytes(file, Bytes(1, 0xFF));
  EXPECT_EQ(RunTool({"--hob-list", file.string()}, &err), 0) << err;
}

}  // namespace
