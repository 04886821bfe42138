// libtpms in-process as the engine: one at a time, state directories and
// saved state. What every engine does is in engine_contract_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "tests/sim/engine/engine_servers.h"

namespace sim {
namespace {

constexpr uint32_t kTpmRcValueParameter1 = 0x1C4;

TEST(LibtpmsEngine, OneAtATimeAndRecreatable) {
  {
    std::unique_ptr<TpmEngine> first = MakeLibtpmsEngine();
    ASSERT_NE(first, nullptr);
    std::string error;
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

// What a state directory holds is that TPM's alone: the factory state
// handed to fresh engines is not the one changed there. (What every engine
// does with NV state: engine_contract_test.cpp.)
TEST(LibtpmsEngine, StateDirectoryLeavesTheFactoryStateAlone) {
  TempDir dir;
  {
    std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine(dir.str());
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
    ASSERT_EQ(Code(engine->Execute(BuildClearControl(kTpmRhPlatform, true), 0)), kTpmRcSuccess);
    const std::optional<uint32_t> permanent = QueryTpmProperty(*engine, kTpmPtPermanent);
    ASSERT_TRUE(permanent.has_value());
    ASSERT_NE(*permanent & kTpmaPermanentDisableClear, 0u);
  }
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
    ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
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
  engine->PowerCycle();
  EXPECT_EQ(Code(engine->Execute(BuildStartup(kTpmSuState), 0)), kTpmRcSuccess);
}

TEST(LibtpmsEngine, UnusableStateDirectoryIsReported) {
  TempDir dir;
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
