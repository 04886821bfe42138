/*
 * Runs TPM 2.0 commands through the engine that MakeLibtpmsEngine returns and checks how long each
 * kind of TPM state lasts. The Build functions make the command bytes, Execute runs them at a
 * given locality, and Code or the Query functions reduce the response to something a test can
 * compare. A new or power-cycled engine answers capability queries only after TPM2_Startup. One
 * engine can exist at a time, so a test that needs several in turn keeps the earlier ones in inner
 * scopes. State passes from one engine to the next only when both are given the same directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "tests/support/temp_dir.h"

namespace sim {
namespace {

using test_support::TempDir;

// The code says which argument was wrong: 0x084 (TPM_RC_VALUE) + 0x040 (a parameter) + 0x100 (the
// first one) = 0x1C4. For TPM2_Startup that parameter is the startup type.
constexpr uint32_t kTpmRcValueParameter1 = 0x1C4;
constexpr uint32_t kTpmRcLocality = 0x907;

// An unparsable response records a test failure here without ending the test; 0xFFFFFFFF then
// matches none of the codes the tests compare with.
uint32_t Code(const std::vector<uint8_t>& response) {
  const std::optional<ResponseHeader> header = ParseResponseHeader(response);
  EXPECT_TRUE(header.has_value());
  return header ? header->code : 0xFFFFFFFFu;
}

TEST(LibtpmsEngine, OneAtATimeAndRecreatable) {
  {
    std::unique_ptr<TpmEngine> first = MakeLibtpmsEngine();
    ASSERT_NE(first, nullptr);
    std::string error;
    // std::nullopt means no state directory; it is passed only to reach the error argument.
    EXPECT_EQ(MakeLibtpmsEngine(std::nullopt, &error), nullptr);
    EXPECT_NE(error.find("already exists"), std::string::npos) << error;
    // The refused attempt leaves the live engine working.
    EXPECT_EQ(Code(first->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  }
  std::unique_ptr<TpmEngine> second = MakeLibtpmsEngine();
  ASSERT_NE(second, nullptr);
  // A new engine is a TPM after power-on, not the previous one still started.
  EXPECT_EQ(Code(second->Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0)),
            kTpmRcInitialize);
  EXPECT_EQ(Code(second->Execute(BuildStartup(), 0)), kTpmRcSuccess);
}

TEST(LibtpmsEngine, StartupThenHierarchiesEnabled) {
  std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine();
  ASSERT_NE(engine, nullptr);
  std::string error;
  EXPECT_FALSE(QueryStartupClear(*engine, &error).has_value());
  EXPECT_NE(error.find("TPM_RC_INITIALIZE"), std::string::npos) << error;

  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  // TPM_RC_INITIALIZE covers both wrong orders: a command before TPM2_Startup, and a second
  // TPM2_Startup without a power cycle between.
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcInitialize);
  const std::optional<StartupClearState> state = QueryStartupClear(*engine, &error);
  ASSERT_TRUE(state.has_value()) << error;
  EXPECT_TRUE(state->ph_enable);
  EXPECT_TRUE(state->sh_enable);
  EXPECT_TRUE(state->eh_enable);
  EXPECT_TRUE(state->ph_enable_nv);
}

TEST(LibtpmsEngine, PowerCycleNeedsStartupAgain) {
  std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  // Shows that the TPM answers before the cycle, so the refusal below can only come from
  // PowerCycle.
  ASSERT_TRUE(QueryStartupClear(*engine).has_value());

  engine->PowerCycle();
  // Sent as a raw command, because QueryStartupClear gives no response code to compare.
  EXPECT_EQ(Code(engine->Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0)),
            kTpmRcInitialize);
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  EXPECT_TRUE(QueryStartupClear(*engine).has_value());
}

TEST(LibtpmsEngine, CommandsRunAtTheirLocality) {
  std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  // PCR 20 may be reset from locality 2 only.
  const struct {
    uint8_t locality;
    uint32_t code;
  } cases[] = {{0, kTpmRcLocality}, {2, kTpmRcSuccess}, {3, kTpmRcLocality}, {2, kTpmRcSuccess}, {1, kTpmRcLocality}};
  // Successes and refusals alternate, so a locality left over from the previous command would
  // show: 3 must be refused right after 2 was accepted.
  for (const auto& c : cases) {
    // int{} makes the locality print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(Code(engine->Execute(BuildPcrReset(20), c.locality)), c.code) << "locality " << int{c.locality};
  }
}

// disableClear lives in NV: once set it stays set through power cycles and
// TPM2_Startup(CLEAR), and through a new engine on the same directory, while
// a hierarchy disabled by HierarchyControl is enabled again by the Startup.
TEST(LibtpmsEngine, NvStateSurvivesPowerCyclesAndEnginesOnTheStateDirectory) {
  // Declared before the engines, so the directory outlives each of them.
  TempDir dir;
  {
    std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine(dir.str());
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
    // Has to come before the next command: both are authorised by the platform hierarchy, which
    // the next one switches off.
    ASSERT_EQ(Code(engine->Execute(BuildClearControl(kTpmRhPlatform, true), 0)), kTpmRcSuccess);
    ASSERT_EQ(Code(engine->Execute(BuildHierarchyControl(kTpmRhPlatform, kTpmRhPlatform, false), 0)), kTpmRcSuccess);
    engine->PowerCycle();
    ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
    const std::optional<uint32_t> permanent = QueryTpmProperty(*engine, kTpmPtPermanent);
    ASSERT_TRUE(permanent.has_value());
    EXPECT_NE(*permanent & kTpmaPermanentDisableClear, 0u);
    const std::optional<StartupClearState> state = QueryStartupClear(*engine);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->ph_enable);
  }
  {
    std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine(dir.str());
    ASSERT_NE(engine, nullptr);
    // This engine is sent no ClearControl, so the bit found below can only have come from the
    // directory.
    ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
    const std::optional<uint32_t> permanent = QueryTpmProperty(*engine, kTpmPtPermanent);
    ASSERT_TRUE(permanent.has_value());
    EXPECT_NE(*permanent & kTpmaPermanentDisableClear, 0u);
  }
  // The factory state handed to fresh engines is not the one changed above.
  std::unique_ptr<TpmEngine> fresh = MakeLibtpmsEngine();
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(Code(fresh->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  const std::optional<uint32_t> permanent = QueryTpmProperty(*fresh, kTpmPtPermanent);
  ASSERT_TRUE(permanent.has_value());
  EXPECT_EQ(*permanent & kTpmaPermanentDisableClear, 0u);
}

TEST(LibtpmsEngine, SavedStateSurvivesInStateDirectory) {
  TempDir dir;
  {
    std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine(dir.str());
    ASSERT_NE(engine, nullptr);
    // Nothing saved yet: TPM_SU_STATE has nothing to resume.
    EXPECT_EQ(Code(engine->Execute(BuildStartup(kTpmSuState), 0)), kTpmRcValueParameter1);
    // The refused TPM_SU_STATE left the TPM unstarted, so this Startup is still accepted.
    ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
    // Saves the state that the next engine resumes with TPM2_Startup(STATE).
    ASSERT_EQ(Code(engine->Execute(BuildShutdown(kTpmSuState), 0)), kTpmRcSuccess);
  }
  EXPECT_FALSE(std::filesystem::is_empty(dir.str()));
  {
    std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine(dir.str());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(Code(engine->Execute(BuildStartup(kTpmSuState), 0)), kTpmRcSuccess);
  }
  // Without the directory the next engine starts from factory state.
  std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(Code(engine->Execute(BuildStartup(kTpmSuState), 0)), kTpmRcValueParameter1);
}

TEST(LibtpmsEngine, SavedStateSurvivesPowerCycleInMemory) {
  std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  ASSERT_EQ(Code(engine->Execute(BuildShutdown(kTpmSuState), 0)), kTpmRcSuccess);
  // No directory is involved: the saved state has to be carried across the cycle by the engine
  // object itself.
  engine->PowerCycle();
  EXPECT_EQ(Code(engine->Execute(BuildStartup(kTpmSuState), 0)), kTpmRcSuccess);
}

TEST(LibtpmsEngine, UnusableStateDirectoryIsReported) {
  TempDir dir;
  // A regular file used as a parent directory makes the path below impossible to create, whatever
  // rights the test runs with.
  const std::string file = dir.str() + "/plain-file";
  { std::ofstream(file) << "x"; }
  std::string error;
  EXPECT_EQ(MakeLibtpmsEngine(file + "/state", &error), nullptr);
  EXPECT_NE(error.find("state directory"), std::string::npos) << error;
  // The failed attempt does not block the next engine.
  EXPECT_NE(MakeLibtpmsEngine(), nullptr);
}

}  // namespace
}  // namespace sim
