// Real commands through the CRB-only device: the CRB-only register model in
// front of libtpms, the presence register, and the router. Each command is
// bracketed by its start and success marks, and the TPM's own state shows
// that it took the commands.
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
#include "sim/models/crb_model.h"
#include "sim/models/pci_config_register.h"
#include "sim/pei_environment.h"
#include "sim/perf_records.h"

namespace {

class CrbOnlyRoundTrip : public ::testing::TestWithParam<EFI_BOOT_MODE> {
 protected:
  void SetUp() override {
    std::string error;
    engine = sim::MakeLibtpmsEngine(std::nullopt, &error);
    ASSERT_NE(engine, nullptr) << error;
    sim::CrbModelOptions options;
    options.flavour = sim::CrbFlavour::CrbOnly;
    model = std::make_unique<sim::CrbTpmModel>(env.machine, *engine, sim::TpmModelConfig{}, options);
    env.machine.Map(sim::kTpmBaseAddress, sim::kTpmRegionSize, model.get());
    env.SetSelection(CrbOnlyTpmGuid);
    env.SetBootMode(GetParam());
    ASSERT_EQ(RegisterTpmDevice(&CrbOnlyTpmEntry), EFI_SUCCESS);
  }
  void TearDown() override {
    if (model) env.machine.Unmap(model.get());
  }

  // One command through the router into a buffer of exactly `capacity`
  // bytes with canaries on both sides; returns the response.
  std::vector<uint8_t> Send(const std::vector<uint8_t>& command, uint32_t capacity, EFI_STATUS* status) {
    constexpr uint32_t kGuard = 16;
    std::vector<uint8_t> bytes(capacity + 2 * kGuard, 0xA5);
    uint32_t size = capacity;
    *status = RouterSubmitCommand(static_cast<uint32_t>(command.size()), command.data(), &size, bytes.data() + kGuard);
    for (uint32_t i = 0; i < kGuard; ++i) {
      EXPECT_EQ(bytes[i], 0xA5) << "canary before the buffer, byte " << i;
      EXPECT_EQ(bytes[kGuard + capacity + i], 0xA5) << "canary after the buffer, byte " << i;
    }
    if (*status == EFI_SUCCESS) {
      EXPECT_LE(size, capacity);
    }
    last_size = size;
    return {bytes.begin() + kGuard, bytes.begin() + kGuard + std::min(size, capacity)};
  }

  static uint32_t CodeOf(const std::vector<uint8_t>& response) {
    const auto header = sim::ParseResponseHeader(response);
    return header ? header->code : ~0u;
  }

  sim::PeiEnvironment env;
  sim::PciConfigRegister presence{env.machine, 0x00000000};
  std::unique_ptr<sim::TpmEngine> engine;
  std::unique_ptr<sim::TpmModel> model;
  uint32_t last_size = 0;
};

TEST_P(CrbOnlyRoundTrip, StartupCapabilityAndHierarchyControlEachBracketed) {
  ASSERT_EQ(FindActiveDevice()->RequestUse(), EFI_SUCCESS);
  EXPECT_EQ(presence.reads(), 1u);

  EFI_STATUS status = EFI_DEVICE_ERROR;
  // The module's own sender gives 10 bytes for Startup's 10-byte response.
  auto response = Send(sim::BuildStartup(), 10, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(response.size(), 10u);
  EXPECT_EQ(CodeOf(response), sim::kTpmRcSuccess);
  EXPECT_EQ(sim::PerformanceRecordIds(env), (std::vector<uint16_t>{0x3400, 0x3401}));

  // 27 bytes: the device reports the size rounded up to whole words.
  response = Send(sim::BuildGetCapability(sim::kTpmCapTpmProperties, sim::kTpmPtStartupClear, 1), 147, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(response.size(), 28u);
  EXPECT_EQ(sim::ParseResponseHeader(response)->size, 27u);
  EXPECT_EQ(CodeOf(response), sim::kTpmRcSuccess);
  const uint8_t* value = response.data() + 10 + 1 + 4 + 4 + 4;
  EXPECT_TRUE(
      sim::DecodeStartupClear((uint32_t{value[0]} << 24) | (value[1] << 16) | (value[2] << 8) | value[3]).eh_enable);

  for (uint32_t hierarchy : {sim::kTpmRhEndorsement, sim::kTpmRhOwner}) {
    response = Send(sim::BuildHierarchyControl(sim::kTpmRhPlatform, hierarchy, false), 147, &status);
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(CodeOf(response), sim::kTpmRcSuccess);
  }
  EXPECT_EQ(sim::PerformanceRecordIds(env),
            (std::vector<uint16_t>{0x3400, 0x3401, 0x3400, 0x3401, 0x3400, 0x3401, 0x3400, 0x3401}));

  // A response that fits the exact but not the rounded size: the caller's
  // 27 bytes are filled and not one more.
  response = Send(sim::BuildGetCapability(sim::kTpmCapTpmProperties, sim::kTpmPtStartupClear, 1), 27, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(response.size(), 27u);
  // And one that does not fit at all.
  response = Send(sim::BuildGetCapability(sim::kTpmCapTpmProperties, sim::kTpmPtStartupClear, 1), 20, &status);
  EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_size, 27u);  // the size the header announced
  EXPECT_EQ(sim::PerformanceRecordIds(env).back(), 0x3405);

  std::string error;
  const auto state = sim::QueryStartupClear(*engine, &error);
  ASSERT_TRUE(state.has_value()) << error;
  EXPECT_FALSE(state->eh_enable);
  EXPECT_FALSE(state->sh_enable);
  EXPECT_TRUE(state->ph_enable);

  // Every record is a well-formed mark of this module, in time order.
  const auto records = sim::DecodePerformanceRecords(env);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].name, "EventRec");
    EXPECT_EQ(std::memcmp(&records[i].guid, &ModuleGuid, sizeof(EFI_GUID)), 0);
    if (i > 0) {
      EXPECT_GE(records[i].timestamp_ns, records[i - 1].timestamp_ns);
    }
  }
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
  presence.set_value(0xFFFFFFFF);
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
  sim::PciConfigRegister presence{env.machine, 0};
  std::string error;
  auto engine = sim::MakeLibtpmsEngine(std::nullopt, &error);
  ASSERT_NE(engine, nullptr) << error;
  sim::TpmModelConfig config;
  config.execution_ns = 0;  // the response is due at the first read after the start
  config.lateness[c.signal] = sim::Lateness::Late(c.polls);
  sim::CrbModelOptions options;
  options.flavour = sim::CrbFlavour::CrbOnly;
  sim::CrbTpmModel model(env.machine, *engine, config, options);
  env.machine.Map(sim::kTpmBaseAddress, sim::kTpmRegionSize, &model);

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
  env.machine.Unmap(&model);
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
