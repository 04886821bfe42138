// The lockdown commands against a real TPM 2.0 engine: a device entry that
// hands each block straight to the engine shows that the TPM accepts the
// blocks as built and is left with its three hierarchies disabled.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/lockdown_commands.h"
#include "router/router.h"
#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "sim/pei_environment.h"

namespace {

constexpr EFI_GUID kEngineDevice = {0x5E1F0A11, 0x4444, 0x4D4D, {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8}};

sim::TpmEngine* device_engine = nullptr;

// What a device instance does after the transport: refuse a response larger
// than the caller's buffer, otherwise hand it over whole.
EFI_STATUS EFIAPI EngineSubmit(uint32_t input_size, const uint8_t* input, uint32_t* output_size, uint8_t* output) {
  const std::vector<uint8_t> response = device_engine->Execute({input, input_size}, 0);
  if (response.size() > *output_size) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(output, response.data(), response.size());
  *output_size = static_cast<uint32_t>(response.size());
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI EngineRequestUse() { return EFI_SUCCESS; }
const TpmDeviceEntry kEngineEntry = {kEngineDevice, EngineSubmit, EngineRequestUse};

class LockdownCommandsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    engine_ = sim::MakeLibtpmsEngine(std::nullopt, &error);
    ASSERT_NE(engine_, nullptr) << error;
    recorder_ = std::make_unique<sim::RecordingEngine>(*engine_);
    device_engine = recorder_.get();
    env_.SetSelection(kEngineDevice);
    ASSERT_EQ(RegisterTpmDevice(&kEngineEntry), EFI_SUCCESS);
  }
  void TearDown() override { device_engine = nullptr; }

  // The response code the TPM gave the last command the module sent.
  uint32_t LastCode() const {
    const auto& exchanges = recorder_->exchanges();
    if (exchanges.empty()) return 0xFFFFFFFF;
    const auto header = sim::ParseResponseHeader(exchanges.back().response);
    return header ? header->code : 0xFFFFFFFF;
  }
  sim::StartupClearState State() {
    std::string error;
    const auto state = sim::QueryStartupClear(*engine_, &error);
    EXPECT_TRUE(state.has_value()) << error;
    return state.value_or(sim::StartupClearState{});
  }

  sim::PeiEnvironment env_;
  std::unique_ptr<sim::TpmEngine> engine_;
  std::unique_ptr<sim::RecordingEngine> recorder_;
};

TEST_F(LockdownCommandsEngineTest, LockdownSequenceLeavesAllThreeHierarchiesDisabled) {
  ASSERT_EQ(StartupClear(), EFI_SUCCESS);
  EXPECT_EQ(LastCode(), sim::kTpmRcSuccess);
  sim::StartupClearState state = State();
  ASSERT_TRUE(state.ph_enable && state.sh_enable && state.eh_enable);

  // Platform last: it is the authorisation the other two are sent under.
  struct Step {
    uint32_t hierarchy;
    bool ph, sh, eh;  // enabled afterwards
  };
  const Step steps[] = {
      {TPM_RH_ENDORSEMENT, true, true, false},
      {TPM_RH_OWNER, true, false, false},
      {TPM_RH_PLATFORM, false, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.hierarchy);
    ASSERT_EQ(DisableHierarchy(step.hierarchy), EFI_SUCCESS);
    EXPECT_EQ(LastCode(), sim::kTpmRcSuccess);
    state = State();
    EXPECT_EQ(state.ph_enable, step.ph);
    EXPECT_EQ(state.sh_enable, step.sh);
    EXPECT_EQ(state.eh_enable, step.eh);
  }

  // A second Startup is refused by the TPM as already done, which counts
  // as success; with platform authorisation gone the TPM refuses another
  // HierarchyControl.
  EXPECT_EQ(StartupClear(), EFI_SUCCESS);
  EXPECT_EQ(LastCode(), sim::kTpmRcInitialize);
  EXPECT_EQ(DisableHierarchy(TPM_RH_OWNER), EFI_DEVICE_ERROR);
  EXPECT_NE(LastCode(), sim::kTpmRcSuccess);

  EXPECT_EQ(ShutdownClear(), EFI_SUCCESS);
  EXPECT_EQ(LastCode(), sim::kTpmRcSuccess);
  EXPECT_EQ(recorder_->exchanges().size(), 7u);
}

TEST_F(LockdownCommandsEngineTest, CommandsBeforeStartupAreFailures) {
  // A TPM that was never started answers TPM_RC_INITIALIZE to everything.
  EXPECT_EQ(ShutdownClear(), EFI_DEVICE_ERROR);
  EXPECT_EQ(LastCode(), sim::kTpmRcInitialize);
  EXPECT_EQ(DisableHierarchy(TPM_RH_ENDORSEMENT), EFI_DEVICE_ERROR);
  EXPECT_EQ(LastCode(), sim::kTpmRcInitialize);
}

}  // namespace
