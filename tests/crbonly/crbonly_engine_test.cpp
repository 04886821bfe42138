// The CRB-only device on its register model in front of libtpms, with the
// presence register, through the router: responses at and beyond the
// caller's capacity, the recorded locality state, an absent TPM, and each
// wait at its bound. (The round trip of real commands through every device
// is in tests/scenarios/device_round_trip_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "crbonly/crbonly.h"
#include "router/router.h"
#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "sim/pei_environment.h"
#include "sim/perf_records.h"
#include "sim/tpm_hardware.h"
#include "tests/support/router_call.h"

namespace {

class CrbOnlyRoundTrip : public ::testing::TestWithParam<EFI_BOOT_MODE> {
 protected:
  void SetUp() override {
    std::string error;
    engine = sim::MakeLibtpmsEngine(std::nullopt, &error);
    ASSERT_NE(engine, nullptr) << error;
    tpm = std::make_unique<sim::PlatformTpm>(
        env.machine, *engine,
        sim::TpmHardwareConfig{.hardware = sim::TpmHardware::CrbOnly, .idle_bypass = true, .presence = 0});
    model = tpm->model();
    env.SetSelection(CrbOnlyTpmGuid);
    env.SetBootMode(GetParam());
    ASSERT_EQ(RegisterTpmDevice(&CrbOnlyTpmEntry), EFI_SUCCESS);
  }

  // One command through the router into a buffer of exactly `capacity`
  // bytes with canaries on both sides; returns the response.
  std::vector<uint8_t> Send(const std::vector<uint8_t>& command, uint32_t capacity, EFI_STATUS* status) {
    const test_support::RouterCall call = test_support::SubmitThroughRouter(command, capacity);
    EXPECT_TRUE(call.canaries_intact);
    if (call.status == EFI_SUCCESS) {
      EXPECT_LE(call.size, capacity);
    }
    *status = call.status;
    last_size = call.size;
    return call.response;
  }

  static uint32_t CodeOf(const std::vector<uint8_t>& response) {
    const auto header = sim::ParseResponseHeader(response);
    return header ? header->code : ~0u;
  }

  sim::PeiEnvironment env;
  std::unique_ptr<sim::TpmEngine> engine;
  std::unique_ptr<sim::PlatformTpm> tpm;
  sim::TpmModel* model = nullptr;
  uint32_t last_size = 0;
};

// A response that fits the exact but not the rounded size: the caller's 27
// bytes are filled and not one more; and one that does not fit at all.
TEST_P(CrbOnlyRoundTrip, ResponseToTheExactCapacityAndBeyondIt) {
  ASSERT_EQ(FindActiveDevice()->RequestUse(), EFI_SUCCESS);
  EFI_STATUS status = EFI_DEVICE_ERROR;
  ASSERT_EQ(CodeOf(Send(sim::BuildStartup(), 10, &status)), sim::kTpmRcSuccess);
  ASSERT_EQ(status, EFI_SUCCESS);

  const auto capability = sim::BuildGetCapability(sim::kTpmCapTpmProperties, sim::kTpmPtStartupClear, 1);
  auto response = Send(capability, 27, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(response.size(), 27u);
  response = Send(capability, 20, &status);
  EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_size, 27u);  // the size the header announced
  EXPECT_EQ(sim::PerformanceRecordIds(env).back(), CrbOnlyMarkReceiveFailed);
  EXPECT_TRUE(model->ProtocolErrors().empty()) << model->ProtocolErrors().front();
}

TEST_P(CrbOnlyRoundTrip, FirstLocalityStateIsRecordedAndEveryCommandRequestsLocality) {
  const uint32_t zero = 0;
  auto* recorded = static_cast<uint8_t*>(env.AddGuidHob(LocalityStateHobGuid, &zero, sizeof(zero)));
  ASSERT_NE(recorded, nullptr);
  // After reset no locality is assigned: what the device reads first.
  const uint32_t first_state = model->Read(0x00, 4);
  ASSERT_EQ(first_state & 0x2u, 0u);

  EFI_STATUS status = EFI_DEVICE_ERROR;
  const auto capability = sim::BuildGetCapability(sim::kTpmCapTpmProperties, sim::kTpmPtStartupClear, 1);
  for (const auto& command : {sim::BuildStartup(), capability, capability}) {
    const auto response = Send(command, 147, &status);
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(CodeOf(response), sim::kTpmRcSuccess);
  }
  uint32_t value = 0;
  std::memcpy(&value, recorded, sizeof(value));
  EXPECT_EQ(value, first_state);
  // The recorded state shows no grant, so each command asks for locality 0
  // again, and only with the value 1.
  uint32_t requests = 0;
  for (const auto& access : env.machine.Trace()) {
    if (access.write && access.address == sim::kTpmBaseAddress + sim::crb::kLocCtrl.offset) {
      EXPECT_EQ(access.value, 1u);
      ++requests;
    }
  }
  EXPECT_EQ(requests, 3u);
  EXPECT_TRUE(model->ProtocolErrors().empty()) << model->ProtocolErrors().front();
}

TEST_P(CrbOnlyRoundTrip, AbsentTpmRefusesUse) {
  tpm->presence()->set_value(0xFFFFFFFF);
  EXPECT_EQ(FindActiveDevice()->RequestUse(), EFI_DEVICE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Engine, CrbOnlyRoundTrip, ::testing::Values(BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME),
                         [](const ::testing::TestParamInfo<EFI_BOOT_MODE>& p) {
                           return std::string(p.param == BOOT_ON_S3_RESUME ? "S3Resume" : "FullBoot");
                         });

// --- the waits at their bounds, against the real model

struct BoundCase {
  const char* label;
  sim::TpmSignal signal;
  uint32_t polls;  // reads of the register that still miss the signal
  EFI_STATUS status;
  std::vector<uint16_t> marks;
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.label; }

class CrbOnlyBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(CrbOnlyBound, LateSignalAtTheBound) {
  const BoundCase& c = GetParam();
  sim::PeiEnvironment env;
  std::string error;
  auto engine = sim::MakeLibtpmsEngine(std::nullopt, &error);
  ASSERT_NE(engine, nullptr) << error;
  sim::TpmModelConfig config;
  config.execution_ns = 0;  // the response is due at the first read after the start
  config.lateness[c.signal] = sim::Lateness::Late(c.polls);
  sim::PlatformTpm tpm(env.machine, *engine,
                       {.hardware = sim::TpmHardware::CrbOnly, .model = config, .idle_bypass = true, .presence = 0});
  sim::TpmModel& model = *tpm.model();

  const auto command = sim::BuildStartup();
  uint8_t out[10 + 16];
  std::memset(out, 0xA5, sizeof(out));
  uint32_t size = 10;
  EXPECT_EQ(CrbOnlyTpmEntry.SubmitCommand(static_cast<uint32_t>(command.size()), command.data(), &size, out), c.status);
  EXPECT_EQ(sim::PerformanceRecordIds(env), c.marks);
  for (size_t i = 10; i < sizeof(out); ++i) EXPECT_EQ(out[i], 0xA5) << i;
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(sim::ParseResponseHeader({out, 10})->code, sim::kTpmRcSuccess);
    EXPECT_TRUE(model.ProtocolErrors().empty()) << model.ProtocolErrors().front();
  }
}

using sim::TpmSignal;
const BoundCase kBoundCases[] = {
    // The grant is looked for in 5357 reads; the 5358th poll's read is not
    // looked at.
    {"LocalityLastPoll", TpmSignal::LocStateAssigned, 5356, EFI_SUCCESS, {0x3400, 0x3401}},
    {"LocalityTooLate", TpmSignal::LocStateAssigned, 5357, EFI_DEVICE_ERROR, {0x3400}},
    // Command ready: the read after the request and 1428 poll reads.
    {"ReadyLastPoll", TpmSignal::CtrlReqCmdReadyClear, 1428, EFI_SUCCESS, {0x3400, 0x3401}},
    {"ReadyTooLate", TpmSignal::CtrlReqCmdReadyClear, 1429, EFI_DEVICE_ERROR, {0x3400, 0x3404}},
    // Completion: the read as the receive begins and 24999 poll reads.
    {"CompletionLastPoll", TpmSignal::CtrlStartClear, 24999, EFI_SUCCESS, {0x3400, 0x3401}},
    {"CompletionTooLate", TpmSignal::CtrlStartClear, 25000, EFI_DEVICE_ERROR, {0x3400, 0x3405}},
};

INSTANTIATE_TEST_SUITE_P(Engine, CrbOnlyBound, ::testing::ValuesIn(kBoundCases),
                         [](const ::testing::TestParamInfo<BoundCase>& p) { return std::string(p.param.label); });

}  // namespace
