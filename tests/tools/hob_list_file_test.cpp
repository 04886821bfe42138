// Raw HOB lists given to tpmpei-run: hostile lists that once made the module
// hang or write past a HOB, placed before the entry (--hob-list) or before
// the trigger (--late-hob-list). Each boot must end with exit status 0 and
// leave every byte of the given HOBs as it was in the --dump-hob-list
// output; the report says how far a walk of the list gets.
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
  if (!c.walk_complete) {
    EXPECT_EQ(report.hob_list_state.cut_offset, (at - list.begin()) + c.cut_within);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileHobList, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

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
