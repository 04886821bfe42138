// What every TPM engine behind the register models must do, whichever it
// is: libtpms in-process, or a software TPM server reached through the
// socket engine. Each engine gets the same checks: a TPM just powered on
// needs TPM2_Startup and then has its hierarchies enabled, each command runs
// at the locality passed with it, a power cycle needs TPM2_Startup again,
// and NV state (disableClear) survives power cycles and a restart of the
// engine on the same state directory while volatile state does not.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "tests/sim/engine/engine_servers.h"
#include "tests/support/required_tool.h"

namespace sim {
namespace {

constexpr uint32_t kTpmRcLocality = 0x907;

// libtpms in-process, its NV state in the directory.
struct LibtpmsEngines {
  static bool Available(std::string*) { return true; }
  std::unique_ptr<TpmEngine> Start(const std::string& state_dir, std::string* error) {
    return MakeLibtpmsEngine(state_dir, error);
  }
  // The same TPM after its engine went: a new engine on the directory.
  std::unique_ptr<TpmEngine> Restart(const std::string& state_dir, std::string* error) {
    return MakeLibtpmsEngine(state_dir, error);
  }
};

// A swtpm server on its own sockets: first on UNIX sockets with the control
// channel derived from the command channel's path, restarted on TCP.
struct SwtpmEngines {
  static bool Available(std::string* swtpm) {
    *swtpm = FindSwtpm();
    return !swtpm->empty();
  }
  std::unique_ptr<TpmEngine> Start(const std::string& state_dir, std::string* error) {
    server = std::make_unique<SwtpmServer>(FindSwtpm(), state_dir, SwtpmServer::CommandChannel::Unix);
    if (!server->started()) return nullptr;
    return MakeSocketEngine(server->server(), "", error);
  }
  std::unique_ptr<TpmEngine> Restart(const std::string& state_dir, std::string* error) {
    server = std::make_unique<SwtpmServer>(FindSwtpm(), state_dir, SwtpmServer::CommandChannel::Tcp);
    if (!server->started()) return nullptr;
    return MakeSocketEngine(server->server(), server->control(), error);
  }
  std::unique_ptr<SwtpmServer> server;
};

template <typename Engines>
class EngineContract : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string program;
    TPMPEI_REQUIRE_TOOL(Engines::Available(&program), "swtpm");
    ASSERT_FALSE(state_.str().empty());
    std::string error;
    engine_ = engines_.Start(state_.str(), &error);
    ASSERT_NE(engine_, nullptr) << error;
  }
  void Restart() {
    engine_.reset();
    std::string error;
    engine_ = engines_.Restart(state_.str(), &error);
    ASSERT_NE(engine_, nullptr) << error;
  }
  TpmEngine& engine() { return *engine_; }

 private:
  TempDir state_;
  Engines engines_;
  std::unique_ptr<TpmEngine> engine_;
};

class EngineNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, LibtpmsEngines> ? "Libtpms" : "Swtpm";
  }
};
using Engines = ::testing::Types<LibtpmsEngines, SwtpmEngines>;
TYPED_TEST_SUITE(EngineContract, Engines, EngineNames);

TYPED_TEST(EngineContract, StartupThenHierarchiesEnabled) {
  TpmEngine& engine = this->engine();
  std::string error;
  // Powered on: nothing answers before TPM2_Startup.
  EXPECT_FALSE(QueryStartupClear(engine, &error).has_value());
  EXPECT_NE(error.find("TPM_RC_INITIALIZE"), std::string::npos) << error;

  EXPECT_EQ(Code(engine.Execute(BuildStartup(), 0)), kTpmRcSuccess);
  EXPECT_EQ(Code(engine.Execute(BuildStartup(), 0)), kTpmRcInitialize);
  const std::optional<StartupClearState> state = QueryStartupClear(engine, &error);
  ASSERT_TRUE(state.has_value()) << error;
  EXPECT_TRUE(state->ph_enable);
  EXPECT_TRUE(state->sh_enable);
  EXPECT_TRUE(state->eh_enable);
  EXPECT_TRUE(state->ph_enable_nv);
}

TYPED_TEST(EngineContract, CommandsRunAtTheirLocality) {
  TpmEngine& engine = this->engine();
  ASSERT_EQ(Code(engine.Execute(BuildStartup(), 0)), kTpmRcSuccess);
  // PCR 20 may be reset from locality 2 only: the locality reaches the TPM
  // with each command, and changes back, from each locality to each.
  const struct {
    uint8_t locality;
    uint32_t code;
  } cases[] = {{0, kTpmRcLocality}, {2, kTpmRcSuccess},  {3, kTpmRcLocality}, {2, kTpmRcSuccess},
               {2, kTpmRcSuccess},  {1, kTpmRcLocality}, {2, kTpmRcSuccess}};
  for (const auto& c : cases) {
    EXPECT_EQ(Code(engine.Execute(BuildPcrReset(20), c.locality)), c.code) << "locality " << int{c.locality};
  }
}

TYPED_TEST(EngineContract, PowerCycleNeedsStartupAgain) {
  TpmEngine& engine = this->engine();
  ASSERT_EQ(Code(engine.Execute(BuildStartup(), 0)), kTpmRcSuccess);
  ASSERT_TRUE(QueryStartupClear(engine).has_value());

  engine.PowerCycle();
  EXPECT_EQ(Code(engine.Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0)), kTpmRcInitialize);
  EXPECT_EQ(Code(engine.Execute(BuildStartup(), 0)), kTpmRcSuccess);
  EXPECT_TRUE(QueryStartupClear(engine).has_value());
}

// disableClear lives in NV: once set it stays set through power cycles and
// TPM2_Startup(CLEAR), and through a restart on the same state directory,
// while hierarchies disabled by HierarchyControl are enabled again by the
// Startup.
TYPED_TEST(EngineContract, NvStateSurvivesPowerCyclesAndRestarts) {
  {
    TpmEngine& engine = this->engine();
    ASSERT_EQ(Code(engine.Execute(BuildStartup(), 0)), kTpmRcSuccess);
    ASSERT_EQ(Code(engine.Execute(BuildClearControl(kTpmRhPlatform, true), 0)), kTpmRcSuccess);
    ASSERT_EQ(Code(engine.Execute(BuildHierarchyControl(kTpmRhPlatform, kTpmRhOwner, false), 0)), kTpmRcSuccess);
    ASSERT_EQ(Code(engine.Execute(BuildHierarchyControl(kTpmRhPlatform, kTpmRhPlatform, false), 0)), kTpmRcSuccess);

    engine.PowerCycle();
    EXPECT_EQ(Code(engine.Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0)),
              kTpmRcInitialize);
    ASSERT_EQ(Code(engine.Execute(BuildStartup(), 0)), kTpmRcSuccess);
    std::string error;
    const std::optional<uint32_t> permanent = QueryTpmProperty(engine, kTpmPtPermanent, &error);
    ASSERT_TRUE(permanent.has_value()) << error;
    EXPECT_NE(*permanent & kTpmaPermanentDisableClear, 0u);  // NV
    const std::optional<StartupClearState> state = QueryStartupClear(engine, &error);
    ASSERT_TRUE(state.has_value()) << error;
    EXPECT_TRUE(state->sh_enable);  // volatile: back after TPM2_Startup(CLEAR)
    EXPECT_TRUE(state->ph_enable);
  }
  this->Restart();
  TpmEngine& engine = this->engine();
  ASSERT_EQ(Code(engine.Execute(BuildStartup(), 0)), kTpmRcSuccess);
  std::string error;
  const std::optional<uint32_t> permanent = QueryTpmProperty(engine, kTpmPtPermanent, &error);
  ASSERT_TRUE(permanent.has_value()) << error;
  EXPECT_NE(*permanent & kTpmaPermanentDisableClear, 0u);
}

}  // namespace
}  // namespace sim
