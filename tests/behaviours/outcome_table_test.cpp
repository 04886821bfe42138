// The judge of the outcome table: each obvious fault it is there to catch,
// planted into a real boot's report, comes out as that fault; the real boot
// itself is the design's outcome.
#include "behaviours/outcome_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/engine/tpm_client.h"

namespace behaviours {
namespace {

// Runs one simulated boot and returns its report. The checks are EXPECT because gtest's ASSERT
// cannot be used in a function that returns a value; after a failed parse or run the caller still
// gets a report, with the failure already recorded.
tool::BootReport Boot(tool::Hardware hardware, const std::string& behaviour) {
  tool::RunOptions options;
  options.hardware = hardware;
  // The switch follows the hardware, so it is on for CrbOnly boots and off for the others.
  options.crb_only_enabled = hardware == tool::Hardware::CrbOnly;
  sim::Behaviour parsed;
  std::string error;
  EXPECT_TRUE(sim::ParseBehaviour(behaviour, &parsed, &error)) << error;
  options.behaviour = parsed;
  tool::BootReport report;
  EXPECT_TRUE(tool::RunBoot(options, &report, &error)) << error;
  return report;
}

// Returns a reference into the report, so that a plant changes the very call JudgeBoot will read.
// The first call with the code wins; for TPM2_HierarchyControl that is the endorsement one, as the
// expected messages show. A missing code fails the test and falls back to the first call, which
// needs a report with at least one.
tool::DeviceCall& Step(tool::BootReport& report, uint32_t code) {
  for (tool::DeviceCall& call : report.calls) {
    if (call.command_code == code) return call;
  }
  ADD_FAILURE() << "no such call";
  return report.calls.front();
}

TEST(OutcomeTable, DesignOutcomesOfRealBoots) {
  const CaseOutcome locked = JudgeBoot(Boot(tool::Hardware::Crb, "shared-buffer"));
  EXPECT_TRUE(locked.locked);
  EXPECT_EQ(locked.reason, "");
  EXPECT_EQ(locked.fault, "");
  // Register and duration are compared as one text, so a change in either shows here.
  EXPECT_EQ(locked.longest_wait, "TPM_CRB_CTRL_START 1.031 ms");

  // A TPM that keeps answering TPM_RC_TESTING leaves the boot unlocked with a reason but no fault:
  // an open outcome is a fault only when nothing accounts for it.
  const CaseOutcome open = JudgeBoot(Boot(tool::Hardware::Fifo, "retry:rc=testing"));
  EXPECT_FALSE(open.locked);
  EXPECT_EQ(open.reason, "TPM2_Startup: EFI_DEVICE_ERROR, TPM_RC_TESTING");
  EXPECT_EQ(open.fault, "");
  EXPECT_GT(open.held_ns, 1'000'000u);
}

// One fault to plant: the plant function edits the finished report in place, and the fault text
// need only occur somewhere in the judge's answer.
struct Planted {
  const char* name;
  tool::Hardware hardware;
  std::function<void(tool::BootReport&)> plant;
  const char* fault;
};

class PlantedFault : public testing::TestWithParam<Planted> {};

// Judges the same report before and after the edit. The first judgement must be free of faults, or
// the second would not prove that the plant caused what is found.
TEST_P(PlantedFault, IsJudgedAFault) {
  tool::BootReport report = Boot(GetParam().hardware, "locality0-only");
  ASSERT_EQ(JudgeBoot(report).fault, "") << "before the fault is planted";
  GetParam().plant(report);
  EXPECT_NE(JudgeBoot(report).fault.find(GetParam().fault), std::string::npos) << JudgeBoot(report).fault;
}

// Each row makes one edit that contradicts the rest of the report. Flipping the last byte of the
// endorsement response is reported as byte 18, so that response has 19 bytes; a byte appended to
// the 10-byte shutdown response is reported as byte 10, counting from 0. The virtual time of
// 3'600'000'000'000 ns is the 3600.000 s of its message. The names become gtest test names, so
// they keep to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Faults, PlantedFault,
    testing::ValuesIn(std::vector<Planted>{
        {.name = "ByteChangedOnTheWayFifo",
         .hardware = tool::Hardware::Tis,
         .plant = [](tool::BootReport& r) { Step(r, sim::kTpmCcHierarchyControl).response.back() ^= 1; },
         .fault = "TPM2_HierarchyControl(endorsement) succeeded with response byte 18 other than the TPM gave"},
        {.name = "ByteChangedOnTheWayCrb",
         .hardware = tool::Hardware::Crb,
         .plant = [](tool::BootReport& r) { Step(r, sim::kTpmCcStartup).response[6] = 1; },
         .fault = "TPM2_Startup succeeded with response byte 6 other than the TPM gave"},
        {.name = "ByteChangedOnTheWayCrbOnly",
         .hardware = tool::Hardware::CrbOnly,
         .plant = [](tool::BootReport& r) { Step(r, sim::kTpmCcHierarchyControl).response[13] ^= 0x80; },
         .fault = "TPM2_HierarchyControl(endorsement) succeeded with response byte 13 other than the TPM gave"},
        {.name = "ByteNeverRead",
         .hardware = tool::Hardware::Tis,
         .plant = [](tool::BootReport& r) { Step(r, sim::kTpmCcShutdown).response.push_back(0); },
         .fault = "TPM2_Shutdown succeeded with response byte 10 other than the TPM gave (data lost or changed)"},
        {.name = "MoreThanTheBuffer",
         .hardware = tool::Hardware::Tis,
         .plant = [](tool::BootReport& r) { Step(r, sim::kTpmCcStartup).response_size = 11; },
         .fault = "TPM2_Startup returned 11 bytes for a buffer of 10 (a write outside it)"},
        {.name = "HeldBeyondItsBounds",
         .hardware = tool::Hardware::Tis,
         .plant = [](tool::BootReport& r) { r.virtual_time_ns = 3'600'000'000'000; },
         .fault = "held the boot 3600.000 s, beyond its own longest path of"},
        {.name = "UnlockedAfterEverySuccess",
         .hardware = tool::Hardware::Tis,
         .plant = [](tool::BootReport& r) { r.tpm_state->ph_enable = true; },
         .fault = "every step succeeded, yet the TPM reads back unlocked"},
        {.name = "EngineFailed",
         .hardware = tool::Hardware::Tis,
         .plant = [](tool::BootReport& r) { r.engine_fault = "state not saved"; },
         .fault = "the TPM engine failed: state not saved"},
    }),
    [](const testing::TestParamInfo<Planted>& param) { return param.param.name; });

// Every profile has its row in the second table: what drivers do, what the
// module does.
TEST(OutcomeTable, EveryProfileHasItsNote) {
  // The profile notes do not depend on any case having run, so empty lists are enough.
  const std::string tables = Tables({}, {});
  for (const sim::BehaviourProfile& profile : sim::BehaviourProfiles()) {
    EXPECT_NE(tables.find("| `" + std::string(profile.name) + "` |"), std::string::npos) << profile.name;
  }
}

// A row of the table reads back as the outcome it was written from: what
// the sanitizer build's check takes for the cases it does not boot.
TEST(OutcomeTable, RowsReadBackAsTheirOutcomes) {
  // Needs at least five cases: the first four get rows, and the fifth serves below as the case
  // without one.
  const std::vector<Case> all = TableCases();
  const std::vector<Case> cases(all.begin(), all.begin() + 4);
  std::vector<CaseOutcome> outcomes(4);
  // The four outcomes differ in form: locked, open with a reason, hung, and locked yet faulty. The
  // last also has an empty longest wait, which must read back as empty and not as some placeholder
  // text.
  outcomes[0] = {.ended = true,
                 .locked = true,
                 .reason = "",
                 .held_ns = 5'389'000,
                 .longest_wait = "TPM_STS 1.031 ms",
                 .fault = ""};
  outcomes[1] = {.ended = true,
                 .locked = false,
                 .reason = "TPM2_Startup: EFI_DEVICE_ERROR, TPM_RC_CANCELED",
                 .held_ns = 96'609'173'000,
                 .longest_wait = "TPM_STS+1/TPM_STS+2 96.609 s",
                 .fault = ""};
  outcomes[2] = Hung(5);
  outcomes[3] = {.ended = true,
                 .locked = true,
                 .reason = "",
                 .held_ns = 3'000,
                 .longest_wait = "",
                 .fault = "held the boot 3 us, beyond"};
  const std::string tables = Tables(cases, outcomes);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::optional<CaseOutcome> read = OutcomeInTable(tables, cases[i]);
    // Stops the test here, because the lines below and the second rendering dereference the
    // result.
    ASSERT_TRUE(read) << i;
    EXPECT_EQ(read->ended, outcomes[i].ended) << i;
    EXPECT_EQ(read->locked, outcomes[i].locked) << i;
    EXPECT_EQ(read->reason, outcomes[i].reason) << i;
    // The row holds the time as printed text, so both sides are compared as Duration prints them;
    // precision the text does not carry cannot come back.
    EXPECT_EQ(Duration(read->held_ns), Duration(outcomes[i].held_ns)) << i;
    EXPECT_EQ(read->longest_wait, outcomes[i].longest_wait) << i;
    EXPECT_EQ(read->fault, outcomes[i].fault) << i;
  }
  // Rendering what was read must give the same text again, which also covers whatever the table
  // shows beyond the fields compared above.
  EXPECT_EQ(Tables(cases, {*OutcomeInTable(tables, cases[0]), *OutcomeInTable(tables, cases[1]),
                           *OutcomeInTable(tables, cases[2]), *OutcomeInTable(tables, cases[3])}),
            tables);
  // A case without a row must give no value, not a neighbour's outcome.
  EXPECT_FALSE(OutcomeInTable(tables, all[4]));
}

// One case per form of a profile, on the scenarios its interfaces cover.
TEST(OutcomeTable, CasesCoverEveryFormAndInterface) {
  // The totals catch what the check on each case cannot: if a scenario were dropped, every
  // remaining case would still apply to its hardware, but no_tpm would fall below 10.
  size_t no_tpm = 0, selector = 0;
  for (const Case& c : TableCases()) {
    EXPECT_TRUE(tool::BehaviourApplies(c.behaviour, c.options.hardware)) << c.behaviour.Text();
    if (std::string(c.behaviour.profile->name) == "no-tpm") ++no_tpm;
    if (std::string(c.behaviour.profile->name) == "selector-needs-reset") {
      ++selector;
      // This profile must not be paired with the TIS interface at all; the total of 4 below then
      // holds for the other interfaces alone.
      EXPECT_NE(c.interface, "TIS");
    }
  }
  EXPECT_EQ(no_tpm, 2u * 5u) << "two forms on five scenarios";
  EXPECT_EQ(selector, 4u);
}

}  // namespace
}  // namespace behaviours
