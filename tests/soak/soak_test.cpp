// The soak: a long stream of real TPM 2.0 commands of mixed sizes through
// each of the module's four interfaces against libtpms, each response
// compared with the engine's own answer to the same command given to it
// directly. Only commands whose answer depends on nothing but the command
// and the TPM's unchanging state are used (no random numbers, no clock, no
// state changes), so the two answers must agree byte for byte.
//
// The CRB-only run also fills the performance log: every mark is stored
// until no log HOB can be created any more, and the records are counted
// back.
//
// TPMPEI_SOAK_COMMANDS sets the number of commands per interface (100000 by
// default).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "perf/perf_log.h"
#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "sim/perf_records.h"
#include "tests/support/fault_rig.h"

namespace faults {
namespace {

constexpr uint32_t kDefaultCommands = 100'000;
constexpr uint32_t kCapacity = 4096;

uint32_t CommandCount() {
  const char* text = std::getenv("TPMPEI_SOAK_COMMANDS");
  if (text == nullptr || *text == '\0') return kDefaultCommands;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return (*end == '\0' && value > 0) ? static_cast<uint32_t>(value) : kDefaultCommands;
}

// --- command blocks

class Block {
 public:
  explicit Block(uint32_t code) {
    U16(0x8001);  // TPM_ST_NO_SESSIONS
    U32(0);       // size, filled in by Done
    U32(code);
  }
  Block& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Block& U16(uint16_t v) { return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v)); }
  Block& U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v)); }
  std::vector<uint8_t> Done() {
    const uint32_t size = static_cast<uint32_t>(bytes_.size());
    for (int i = 0; i < 4; ++i) bytes_[2 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

constexpr uint32_t kCcHash = 0x17D, kCcPcrRead = 0x17E, kCcTestParms = 0x18A;
constexpr uint16_t kAlgSha1 = 0x0004, kAlgSha256 = 0x000B, kAlgNull = 0x0010, kAlgRsa = 0x0001, kAlgEcc = 0x0023;
constexpr uint32_t kRhNull = 0x40000007;

// One command of the mix. The mix covers responses from the bare header
// (TestParms, refused commands) to long capability lists, and commands from
// 10 bytes to the size of the CRB data buffer (3968).
std::vector<uint8_t> NextCommand(std::mt19937& rng) {
  const auto pick = [&](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
  const uint32_t kind = pick(100);
  if (kind < 45) {
    const uint32_t length = 1 + pick(1024);
    Block b(kCcHash);
    b.U16(static_cast<uint16_t>(length));
    for (uint32_t i = 0; i < length; ++i) b.U8(static_cast<uint8_t>(rng()));
    return b.U16(pick(2) != 0 ? kAlgSha256 : kAlgSha1).U32(kRhNull).Done();
  }
  if (kind < 70) {
    // Capabilities that do not change while nothing is loaded, defined or
    // extended: algorithms, commands, PCR banks, fixed properties, PCR
    // properties, curves.
    static constexpr uint32_t kCaps[][2] = {{0, 0}, {2, 0x11F}, {5, 0}, {6, 0x100}, {7, 0}, {8, 0}};
    const auto& cap = kCaps[pick(6)];
    return sim::BuildGetCapability(cap[0], cap[1] + pick(8), 1 + pick(256));
  }
  if (kind < 82) {
    Block b(kCcPcrRead);
    b.U32(1).U16(pick(2) != 0 ? kAlgSha256 : kAlgSha1).U8(3);
    return b.U8(static_cast<uint8_t>(rng())).U8(static_cast<uint8_t>(rng())).U8(static_cast<uint8_t>(rng())).Done();
  }
  if (kind < 94) {
    Block b(kCcTestParms);
    if (pick(2) != 0) {
      static constexpr uint16_t kBits[] = {1024, 2048, 3072, 4096, 1000};
      b.U16(kAlgRsa).U16(kAlgNull).U16(kAlgNull).U16(kBits[pick(5)]).U32(0);
    } else {
      b.U16(kAlgEcc).U16(kAlgNull).U16(kAlgNull).U16(static_cast<uint16_t>(1 + pick(4))).U16(kAlgNull);
    }
    return b.Done();
  }
  if (kind < 97) {
    // Data beyond what TPM2_Hash takes (1024 bytes): refused, but the whole
    // command, up to nearly the CRB data buffer, still has to get through.
    const uint32_t length = 1025 + pick(3968 - 18 - 1025 + 1);
    Block b(kCcHash);
    b.U16(static_cast<uint16_t>(length));
    for (uint32_t i = 0; i < length; ++i) b.U8(static_cast<uint8_t>(rng()));
    return b.U16(kAlgSha256).U32(kRhNull).Done();
  }
  // A command code the TPM does not implement: a bare error header.
  return Block(0x2000'0000u + pick(0x100)).Done();
}

uint32_t RoundUpToWord(uint32_t size) { return (size + 3) & ~3u; }

class Soak : public ::testing::TestWithParam<Interface> {};

TEST_P(Soak, EveryResponseAsTheEngineGivesIt) {
  const Interface interface = GetParam();
  const uint32_t commands = CommandCount();
  std::string error;
  std::unique_ptr<sim::TpmEngine> engine = sim::MakeLibtpmsEngine(std::nullopt, &error);
  ASSERT_NE(engine, nullptr) << error;

  RigOptions options;
  options.model.execution_ns = 0;
  options.hob_memory_bytes = 1024 * 1024;
  Rig rig(interface, *engine, options);
  rig.env.machine.SetReadFilter(nullptr);
  rig.bus->record_writes = false;

  ASSERT_EQ(rig.entry().RequestUse(), EFI_SUCCESS);
  {
    const std::vector<uint8_t> startup = sim::BuildStartup();
    GuardedBuffer out(kCapacity);
    uint32_t size = kCapacity;
    ASSERT_EQ(rig.entry().SubmitCommand(static_cast<uint32_t>(startup.size()), startup.data(), &size, out.data()),
              EFI_SUCCESS);
    ASSERT_EQ(out.Prefix(10), (std::vector<uint8_t>{0x80, 0x01, 0, 0, 0, 0x0A, 0, 0, 0, 0}));
  }
  rig.model().ClearCommandLog();

  std::mt19937 rng(0x5EED'0000u + InterfaceIndex(interface));
  uint32_t mismatches = 0;
  uint32_t succeeded = 0;  // answered TPM_RC_SUCCESS
  uint64_t command_bytes = 0, response_bytes = 0;
  for (uint32_t n = 0; n < commands && mismatches < 5; ++n) {
    const std::vector<uint8_t> command = NextCommand(rng);
    // FIFO pacing changes from command to command: runs from a single byte
    // to longer than most commands, so that runs end at every place in the
    // header and the body.
    if (rig.fifo() != nullptr) rig.fifo()->SetBurstCount(static_cast<uint16_t>(1 + rng() % 300));
    GuardedBuffer out(kCapacity);
    uint32_t size = kCapacity;
    const EFI_STATUS status =
        rig.entry().SubmitCommand(static_cast<uint32_t>(command.size()), command.data(), &size, out.data());
    const std::vector<uint8_t> direct = engine->Execute(command, 0);
    const uint32_t length = static_cast<uint32_t>(direct.size());
    const uint32_t reported = interface == Interface::CrbOnly && length > 10 ? RoundUpToWord(length) : length;
    // The CRB-only device places the header's three words (12 bytes) first.
    const uint32_t written = interface == Interface::CrbOnly ? std::max<uint32_t>(reported, 12) : reported;

    const std::vector<sim::TpmCommandRecord>& log = rig.model().CommandLog();
    const bool taken_whole = log.size() == 1 && log[0].command == command;
    const bool same = status == EFI_SUCCESS && size == reported && out.Prefix(length) == direct &&
                      out.CanariesIntact() && out.UntouchedFrom(written);
    if (!taken_whole || !same) {
      ++mismatches;
      ADD_FAILURE() << "command " << n << " (" << command.size() << " bytes, code 0x" << std::hex
                    << sim::CommandCodeOf(command).value_or(0) << std::dec << "): status 0x" << std::hex << status
                    << std::dec << ", OutputSize " << size << " for a " << length << "-byte answer"
                    << (taken_whole ? "" : ", the TPM did not take the command as sent");
    }
    if (length >= 10 && direct[6] == 0 && direct[7] == 0 && direct[8] == 0 && direct[9] == 0) ++succeeded;
    command_bytes += command.size();
    response_bytes += length;
    rig.model().ClearCommandLog();
  }
  EXPECT_EQ(mismatches, 0u);
  // Most of the mix is work the TPM does (hashes, capabilities, PCR reads),
  // not refusals that any TPM in any state would give alike.
  EXPECT_GT(succeeded, commands / 2);
  EXPECT_TRUE(rig.model().ProtocolErrors().empty()) << rig.model().ProtocolErrors().front();
  RecordProperty("commands", static_cast<int>(commands));
  RecordProperty("command_bytes", std::to_string(command_bytes));
  RecordProperty("response_bytes", std::to_string(response_bytes));

  if (interface != Interface::CrbOnly) return;

  // The log: the start-up and then every command marked twice, until no log
  // HOB could be created any more; nothing in between lost.
  const std::vector<sim::PerfLogHob> hobs = sim::DecodePerformanceLogHobs(rig.env);
  ASSERT_FALSE(hobs.empty());
  constexpr uint32_t kRecordsPerHob = 178;
  uint32_t records = 0;
  uint64_t last_time = 0;
  for (const sim::PerfLogHob& hob : hobs) {
    EXPECT_FALSE(hob.truncated);
    EXPECT_EQ(hob.full, 1u);
    EXPECT_EQ(hob.used_bytes, kRecordsPerHob * 58);
    EXPECT_EQ(hob.hob_length, 10396);
    ASSERT_EQ(hob.records.size(), kRecordsPerHob);
    for (const sim::PerfRecord& record : hob.records) {
      const uint16_t expected = records % 2 == 0 ? CrbOnlyMarkStart : CrbOnlyMarkSuccess;
      ASSERT_EQ(record.measurement_id, expected) << "record " << records;
      ASSERT_EQ(record.name, "EventRec");
      ASSERT_GE(record.timestamp_ns, last_time) << "record " << records;
      last_time = record.timestamp_ns;
      ++records;
    }
  }
  // The log outgrew the HOB memory: a command stream this long would have
  // needed more log HOBs than were made, and no HOB of that size fits.
  ASSERT_LT(records, 2 * (commands + 1)) << "the HOB memory did not run out; the run proves nothing about it";
  std::vector<uint8_t> probe(PerformanceLogDataSize, 0);
  EXPECT_EQ(rig.env.AddGuidHob(PerformanceLogHobGuid, probe.data(), static_cast<uint16_t>(probe.size())), nullptr);
  EXPECT_EQ(LogPerformanceEvent("EventRec", 1, CrbOnlyMarkStart, PerfStart), EFI_OUT_OF_RESOURCES);
  RecordProperty("log_records", static_cast<int>(records));
  RecordProperty("log_hobs", static_cast<int>(hobs.size()));
}

INSTANTIATE_TEST_SUITE_P(EveryInterface, Soak, ::testing::ValuesIn(kAllInterfaces),
                         [](const ::testing::TestParamInfo<Interface>& param_info) {
                           return InterfaceName(param_info.param);
                         });

}  // namespace
}  // namespace faults
