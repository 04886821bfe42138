// The board's console read back: a real run's facts (a discrete lockdown
// through QEMU's tpm-crb) land in the same report a simulated boot fills,
// and a console that is cut short or altered is refused instead of giving
// a report that says more than the board did.
#include <gtest/gtest.h>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "sim/engine/tpm_client.h"
#include "tools/qemu_run.h"
#include "tools/verdict.h"

namespace tool {
namespace {

// One lockdown as the board prints it, and the base that the refusal and query cases alter. The
// `fact hob` lines are the raw list in pieces of 32 bytes: six full lines and one of 8 make 200,
// the 0xc8 that `fact hob_list` announces. An edit that adds or drops HOB bytes has to change that
// size as well.
const std::string kLockdownConsole =
    "fact pcd_before 3=0x00000002 25=0x000000ff 35=0x00000001 48=0x00000000 208=00000000-0000-0000-0000-000000000000\n"
    "board: PEIM TpmPei: deferred\n"
    "board: PEIM BoardPcd at 0xfffc1740 returned 0x00000000\n"
    "board: PEIM TpmPei at 0xfffbff40 returned 0x00000000\n"
    "fact peim BoardPcd 0x00000000\n"
    "fact peim TpmPei 0x00000000\n"
    "fact trigger installed=1 status=0x00000000 callbacks=0x00000001\n"
    "fact call device=discrete op=use status=0x00000000\n"
    "fact call device=discrete op=submit status=0x00000000 size=0x0000000c command=80010000000c000001440000 "
    "capacity=0x0000000a returned=0x0000000a response=80010000000a00000000\n"
    "fact call device=discrete op=submit status=0x00000000 size=0x00000020 "
    "command=800200000020000001214000000c000000094000000900000000004000000b00 capacity=0x00000093 returned=0x00000013 "
    "response=80020000001300000000000000000000010000\n"
    "fact call device=discrete op=submit status=0x00000000 size=0x00000020 "
    "command=800200000020000001214000000c000000094000000900000000004000000100 capacity=0x00000093 returned=0x00000013 "
    "response=80020000001300000000000000000000010000\n"
    "fact call device=discrete op=submit status=0x00000000 size=0x00000020 "
    "command=800200000020000001214000000c000000094000000900000000004000000c00 capacity=0x00000093 returned=0x00000013 "
    "response=80020000001300000000000000000000010000\n"
    "fact call device=discrete op=submit status=0x00000000 size=0x0000000c command=80010000000c000001450000 "
    "capacity=0x0000000a returned=0x0000000a response=80010000000a00000000\n"
    "fact query device=286bf25a-c2c3-408c-b3b4-25e6758b7317 use=0x00000000 startup_sent=0 startup_status=0x00000000 "
    "startup_rc=0x00000000 status=0x00000000 rc=0x00000000 attributes=1 startup_clear=0x80000008\n"
    "fact pcd 3=0x00000002 25=0x000000ff 35=0x00000001 48=0x00000000 208=00000000-0000-0000-0000-000000000000\n"
    "fact registers interface_id=0x00025811 crb_idle=1 presence=0xffffffff\n"
    "fact hob_list 0x000000c8\n"
    "fact hob 0100380000000000090000000000000000002400000000000000200000000000\n"
    "fact hob 0000240000000000c800200000000000c0002000000000000400280000000000\n"
    "fact hob de974004c861964095efabf8519ce09f00000000000000000000000000000000\n"
    "fact hob 04003000000000009bf03ef5a4ad4d41b3a8f37017f530625af26b28c3c28c40\n"
    "fact hob b3b425e6758b73174208fcffe00bfcff04003000000000009bf03ef5a4ad4d41\n"
    "fact hob b3a8f37017f53062666fd693da55034f9b5f32cf9e543b3a700dfcff8e11fcff\n"
    "fact hob ffff080000000000\n"
    "fact end\n";

// A fresh report for each read, so that no fact of one console can make up for a fact lacking in
// the next.
BootReport Qemu() {
  BootReport report;
  report.options.platform = Platform::Qemu;
  return report;
}

TEST(BoardConsole, IsReadIntoTheFactsTheVerdictTakes) {
  BootReport report = Qemu();
  std::string error;
  ASSERT_TRUE(ReadBoardConsole(kLockdownConsole, &report, &error)) << error;
  // The order is that of completion: TpmPei was tried first but deferred, so BoardPcd comes before
  // it.
  EXPECT_EQ(report.dispatched, (std::vector<std::string>{"BoardPcd", "TpmPei"}));
  // The log has the deferred attempt too, one entry for each of the three `board: PEIM` lines,
  // while only two modules count as dispatched.
  EXPECT_EQ(report.dispatch_log.size(), 3u);
  EXPECT_TRUE(report.entry_called);
  EXPECT_EQ(report.entry_status, EFI_SUCCESS);
  EXPECT_TRUE(report.trigger_installed);
  EXPECT_EQ(report.trigger_callbacks, 1u);
  EXPECT_EQ(report.pcd_before.interface_type_cache, InterfaceCrb);
  EXPECT_TRUE(report.pcd_before.discrete_enabled);
  EXPECT_FALSE(report.pcd_before.crb_only_enabled);
  // One RequestUse and five commands: Startup, three hierarchy changes and Shutdown. The size is
  // asserted because the indexing below would run past a shorter vector.
  ASSERT_EQ(report.calls.size(), 6u);
  EXPECT_TRUE(report.calls[0].request_use);
  // The code is the big-endian word at bytes 6 to 9 of the command: 80010000000c00000144... gives
  // 0x144.
  EXPECT_EQ(report.calls[1].command_code, sim::kTpmCcStartup);
  EXPECT_EQ(report.calls[1].response_capacity, 10u);
  // The hierarchy is the one being disabled, not the one that authorizes it. Each of these
  // commands has the platform handle 4000000c at byte 10; the handle at byte 27 is 4000000b,
  // 40000001 and 4000000c in turn, so calls[3] is the owner's. The platform comes last because its
  // authorization is needed for the other two.
  EXPECT_EQ(report.calls[3].hierarchy, sim::kTpmRhOwner);
  EXPECT_EQ(report.calls[3].response_capacity, 147u);
  // 0x13 is 19 bytes: the 10-byte header, a 4-byte parameter size of zero and 5 bytes for the
  // session's answer.
  EXPECT_EQ(report.calls[3].response_size, 19u);
  EXPECT_EQ(report.calls[3].response_code, sim::kTpmRcSuccess);
  EXPECT_EQ(report.calls[5].command_code, sim::kTpmCcShutdown);
  ASSERT_TRUE(report.tpm_state);
  // From startup_clear=0x80000008: bits 0 to 2, the platform, storage and endorsement enables, are
  // clear, and bit 3, phEnableNV, is set.
  EXPECT_FALSE(report.tpm_state->ph_enable || report.tpm_state->sh_enable || report.tpm_state->eh_enable);
  EXPECT_TRUE(report.tpm_state->ph_enable_nv);
  EXPECT_EQ(report.interface_id, 0x00025811u);
  EXPECT_EQ(report.crb_idle, true);
  EXPECT_EQ(report.presence_register, 0xFFFFFFFFu);
  // The HOB list itself, decoded as a simulated boot's is.
  EXPECT_EQ(report.hob_list.size(), 200u);
  // The lengths add up to the end: PHIT 56, pending selection 40, two candidates of 48 each and
  // the end-of-list HOB 8, together 200.
  EXPECT_TRUE(report.hob_list_state.complete);
  EXPECT_FALSE(report.active);
  // The pending selection HOB is there but holds the zero GUID, so it has a value and is printed
  // as a bare GUID, unlike an active device, for which the list has no HOB.
  ASSERT_TRUE(report.pending);
  EXPECT_EQ(DeviceName(*report.pending), "00000000-0000-0000-0000-000000000000");
  ASSERT_EQ(report.candidates.size(), 2u);
  EXPECT_EQ(DeviceName(report.candidates[0]), "discrete");
  EXPECT_EQ(DeviceName(report.candidates[1]), "crb-only");
  EXPECT_EQ(Judge(report).outcome, Outcome::Locked);
}

// Changes the first match only, so `from` must be long enough to pick the right field. Text that
// is not found fails the test, since the case would otherwise run on an unaltered console.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `name` becomes part of the test's name, so it may hold only letters, digits and underscores;
// `error` is a part of the expected message, not the whole of it.
struct Altered {
  const char* name;
  std::string console;
  const char* error;
};

// Keeps a failure message to the case's name instead of a dump of the struct.
void PrintTo(const Altered& c, std::ostream* os) { *os << c.name; }

class AlteredConsole : public testing::TestWithParam<Altered> {};

TEST_P(AlteredConsole, IsRefused) {
  BootReport report = Qemu();
  std::string error;
  EXPECT_FALSE(ReadBoardConsole(GetParam().console, &report, &error));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// Each row breaks one thing. NoQuery turns the fact into an ordinary board line, so the console
// still has its `fact end` and is refused all the same. UnknownFact stands after `fact end`, so
// lines behind the end are checked too.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlteredConsole,
    testing::ValuesIn(std::vector<Altered>{
        {"CutBeforeTheEnd", Replace(kLockdownConsole, "fact end\n", ""), "ends early"},
        {"CutInTheHobList", Replace(kLockdownConsole, "fact hob ffff080000000000\n", ""),
         "the HOB list is not as long as its size says"},
        {"NoQuery", Replace(kLockdownConsole, "fact query ", "board: query "), "ends early"},
        {"OddHexInACommand", Replace(kLockdownConsole, "command=80010000000c000001440000", "command=80010"),
         "malformed"},
        {"NotHexInAResponse", Replace(kLockdownConsole, "response=80010000000a00000000", "response=8001zz"),
         "malformed"},
        {"StatusNotANumber", Replace(kLockdownConsole, "op=use status=0x00000000", "op=use status=ok"),
         "malformed: no status"},
        {"UnknownOperation", Replace(kLockdownConsole, "op=use", "op=cancel"), "malformed"},
        {"UnknownFact", kLockdownConsole + "fact weather sunny\n", "unknown fact 'weather'"},
        {"CallsTheBoardDidNotKeep",
         Replace(kLockdownConsole, "fact end\n", "fact calls_not_kept 0x00000001\nfact end\n"),
         "more device calls than the board keeps"},
        {"FlagNotABit", Replace(kLockdownConsole, "installed=1", "installed=2"), "malformed: no installed"},
        {"BadGuid", Replace(kLockdownConsole, "208=00000000-0000-0000-0000-000000000000", "208=none"),
         "malformed: no GUID 208"},
    }),
    [](const testing::TestParamInfo<Altered>& row) { return std::string(row.param.name); });

// What the later TPM user found, in the terms of the engine's own query.
TEST(BoardConsole, QueryBecomesTheHierarchiesOrWhyNot) {
  // Must match the console's query line to the letter, without its newline, because the loop looks
  // it up there to swap in each row.
  const std::string query =
      "fact query device=286bf25a-c2c3-408c-b3b4-25e6758b7317 use=0x00000000 startup_sent=0 "
      "startup_status=0x00000000 startup_rc=0x00000000 status=0x00000000 rc=0x00000000 "
      "attributes=1 startup_clear=0x80000008";
  // The trailing ` rc` and ` attributes` in the search texts keep Replace off startup_status and
  // startup_rc, which come earlier in the line.
  const struct {
    std::string line;
    const char* error;  // empty: read back
  } cases[] = {
      {query, ""},
      {Replace(query, "startup_sent=0", "startup_sent=1"), "TPM2_GetCapability failed: TPM_RC_INITIALIZE"},
      {Replace(query, "use=0x00000000", "use=0x80000007"),
       "RequestUse of the discrete record failed with EFI_DEVICE_ERROR"},
      {Replace(query, "status=0x00000000 rc", "status=0x80000012 rc"), "TPM2_GetCapability failed with EFI_TIMEOUT"},
      {Replace(query, "rc=0x00000000 attributes", "rc=0x00000101 attributes"),
       "TPM2_GetCapability failed: TPM_RC_FAILURE"},
      {Replace(query, "attributes=1", "attributes=0"), "TPM2_GetCapability: malformed response"},
      {"fact query device=-", "no device record in the router HOBs to ask"},
  };
  for (const auto& c : cases) {
    BootReport report = Qemu();
    std::string error;
    // Every row is a readable console: a query that failed on the board is a fact, so it goes to
    // tpm_state_error and the read still succeeds. The last row has no fields after `device=-`,
    // and that is accepted as well.
    ASSERT_TRUE(ReadBoardConsole(Replace(kLockdownConsole, query, c.line), &report, &error)) << error;
    // Either the hierarchies or a reason, never both: a state is there exactly when the expected
    // error is empty.
    EXPECT_EQ(report.tpm_state.has_value(), *c.error == '\0') << c.line;
    EXPECT_EQ(report.tpm_state_error, c.error) << c.line;
  }
}

}  // namespace
}  // namespace tool
