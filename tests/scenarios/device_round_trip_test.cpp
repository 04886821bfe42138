// Real commands through each of the module's devices, one table: the
// discrete instance behind each of its interfaces, detected on the register
// model in front of libtpms, and the CRB-only device with its presence
// register, in a full boot and in an S3 resume. Each obtains locality 0 and
// runs Startup, GetCapability and two HierarchyControl through the router
// into buffers between canaries; the TPM's own state shows that it took
// them, and the CRB-only device brackets each command with its marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "router/router.h"
#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "sim/pei_environment.h"
#include "sim/perf_records.h"
#include "sim/tpm_hardware.h"
#include "tests/support/router_call.h"

namespace {

using sim::TpmHardware;

EFI_STATUS StartCrbOnly() { return RegisterTpmDevice(&CrbOnlyTpmEntry); }

struct DeviceCase {
  const char* label;
  TpmHardware hardware;
  bool idle_bypass;
  EFI_BOOT_MODE boot_mode;
  const EFI_GUID* selection;
  EFI_STATUS (*start)();  // what the start-up does for the device
  // The discrete instance's caches after start-up (tokens 3 and 25); none
  // for the CRB-only device, which caches nothing.
  std::optional<uint8_t> interface_type;
  std::optional<uint8_t> idle_bypass_cache;
  // What the device delivers of GetCapability's 27-byte response: the
  // CRB-only device reports the size rounded up to whole words.
  uint32_t capability_delivered;
  std::vector<uint16_t> marks_per_command;  // the CRB-only device's bracket
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.label; }

const std::vector<uint16_t> kBracket = {CrbOnlyMarkStart, CrbOnlyMarkSuccess};

const DeviceCase kDevices[] = {
    {.label = "Tis",
     .hardware = TpmHardware::Tis,
     .idle_bypass = false,
     .boot_mode = BOOT_WITH_FULL_CONFIGURATION,
     .selection = &DiscreteTpmGuid,
     .start = DiscreteInstanceStart,
     .interface_type = InterfaceTis,
     .idle_bypass_cache = PcdNotYetKnown,
     .capability_delivered = 27,
     .marks_per_command = {}},
    {.label = "PtpFifo",
     .hardware = TpmHardware::Fifo,
     .idle_bypass = false,
     .boot_mode = BOOT_WITH_FULL_CONFIGURATION,
     .selection = &DiscreteTpmGuid,
     .start = DiscreteInstanceStart,
     .interface_type = InterfaceFifo,
     .idle_bypass_cache = PcdNotYetKnown,
     .capability_delivered = 27,
     .marks_per_command = {}},
    {.label = "CrbIdleBypass",
     .hardware = TpmHardware::Crb,
     .idle_bypass = true,
     .boot_mode = BOOT_WITH_FULL_CONFIGURATION,
     .selection = &DiscreteTpmGuid,
     .start = DiscreteInstanceStart,
     .interface_type = InterfaceCrb,
     .idle_bypass_cache = 1,
     .capability_delivered = 27,
     .marks_per_command = {}},
    {.label = "CrbNoIdleBypass",
     .hardware = TpmHardware::Crb,
     .idle_bypass = false,
     .boot_mode = BOOT_WITH_FULL_CONFIGURATION,
     .selection = &DiscreteTpmGuid,
     .start = DiscreteInstanceStart,
     .interface_type = InterfaceCrb,
     .idle_bypass_cache = 0,
     .capability_delivered = 27,
     .marks_per_command = {}},
    {.label = "CrbOnlyFullBoot",
     .hardware = TpmHardware::CrbOnly,
     .idle_bypass = true,
     .boot_mode = BOOT_WITH_FULL_CONFIGURATION,
     .selection = &CrbOnlyTpmGuid,
     .start = StartCrbOnly,
     .interface_type = std::nullopt,
     .idle_bypass_cache = std::nullopt,
     .capability_delivered = 28,
     .marks_per_command = kBracket},
    {.label = "CrbOnlyS3Resume",
     .hardware = TpmHardware::CrbOnly,
     .idle_bypass = true,
     .boot_mode = BOOT_ON_S3_RESUME,
     .selection = &CrbOnlyTpmGuid,
     .start = StartCrbOnly,
     .interface_type = std::nullopt,
     .idle_bypass_cache = std::nullopt,
     .capability_delivered = 28,
     .marks_per_command = kBracket},
};

class DeviceRoundTrip : public ::testing::TestWithParam<DeviceCase> {
 protected:
  void SetUp() override {
    const DeviceCase& c = GetParam();
    std::string error;
    engine_ = sim::MakeLibtpmsEngine(std::nullopt, &error);
    ASSERT_NE(engine_, nullptr) << error;
    tpm_ = std::make_unique<sim::PlatformTpm>(
        env_.machine, *engine_,
        sim::TpmHardwareConfig{
            .hardware = c.hardware,
            .idle_bypass = c.idle_bypass,
            .presence = c.hardware == TpmHardware::CrbOnly ? std::optional<uint32_t>(0) : std::nullopt});
    env_.SetSelection(*c.selection);
    env_.SetBootMode(c.boot_mode);
  }

  // One command through the router (test_support::SubmitThroughRouter):
  // the status, and the response as far as the buffer holds it.
  static std::vector<uint8_t> Send(const std::vector<uint8_t>& command, uint32_t capacity, EFI_STATUS* status) {
    const test_support::RouterCall call = test_support::SubmitThroughRouter(command, capacity);
    EXPECT_TRUE(call.canaries_intact);
    if (call.status == EFI_SUCCESS) {
      EXPECT_LE(call.size, capacity);
    }
    *status = call.status;
    return call.response;
  }

  static uint32_t CodeOf(const std::vector<uint8_t>& response) {
    const auto header = sim::ParseResponseHeader(response);
    return header ? header->code : ~0u;
  }

  // The marks the CRB-only device logged for `commands` commands.
  std::vector<uint16_t> MarksFor(size_t commands) const {
    std::vector<uint16_t> marks;
    for (size_t i = 0; i < commands; ++i) {
      marks.insert(marks.end(), GetParam().marks_per_command.begin(), GetParam().marks_per_command.end());
    }
    return marks;
  }

  sim::PeiEnvironment env_;
  std::unique_ptr<sim::TpmEngine> engine_;
  std::unique_ptr<sim::PlatformTpm> tpm_;
};

TEST_P(DeviceRoundTrip, StartupCapabilityAndHierarchyControl) {
  const DeviceCase& c = GetParam();
  ASSERT_EQ(c.start(), EFI_SUCCESS);
  if (c.interface_type) {
    EXPECT_EQ(env_.Pcd8(InterfaceTypeCache), *c.interface_type);
  }
  if (c.idle_bypass_cache) {
    EXPECT_EQ(env_.Pcd8(IdleBypassCache), *c.idle_bypass_cache);
  }
  ASSERT_NE(FindActiveDevice(), nullptr);
  ASSERT_EQ(FindActiveDevice()->RequestUse(), EFI_SUCCESS);
  if (sim::PciConfigRegister* presence = tpm_->presence()) {
    EXPECT_EQ(presence->reads(), 1u);
  }

  // The module's own sender gives 10 bytes for Startup's 10-byte response.
  EFI_STATUS status = EFI_DEVICE_ERROR;
  std::vector<uint8_t> response = Send(sim::BuildStartup(), 10, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(response.size(), 10u);
  EXPECT_EQ(CodeOf(response), sim::kTpmRcSuccess);
  EXPECT_EQ(sim::PerformanceRecordIds(env_), MarksFor(1));

  response = Send(sim::BuildGetCapability(sim::kTpmCapTpmProperties, sim::kTpmPtStartupClear, 1), 147, &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(response.size(), c.capability_delivered);
  const auto header = sim::ParseResponseHeader(response);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->size, 27u);
  EXPECT_TRUE(header->tag == sim::kTpmStNoSessions || header->tag == sim::kTpmStSessions);
  EXPECT_EQ(header->code, sim::kTpmRcSuccess);
  // TPMS_CAPABILITY_DATA: moreData (1), capability (4), count (4), then the
  // property (4) and its value (4).
  const uint8_t* value = response.data() + 10 + 1 + 4 + 4 + 4;
  const uint32_t startup_clear = (uint32_t{value[0]} << 24) | (value[1] << 16) | (value[2] << 8) | value[3];
  EXPECT_TRUE(sim::DecodeStartupClear(startup_clear).eh_enable);

  for (uint32_t hierarchy : {sim::kTpmRhEndorsement, sim::kTpmRhOwner}) {
    response = Send(sim::BuildHierarchyControl(sim::kTpmRhPlatform, hierarchy, false), 147, &status);
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(CodeOf(response), sim::kTpmRcSuccess);
  }
  EXPECT_EQ(sim::PerformanceRecordIds(env_), MarksFor(4));

  // The TPM itself, asked past the module, shows both hierarchies disabled.
  std::string error;
  const auto state = sim::QueryStartupClear(*engine_, &error);
  ASSERT_TRUE(state.has_value()) << error;
  EXPECT_FALSE(state->eh_enable);
  EXPECT_FALSE(state->sh_enable);
  EXPECT_TRUE(state->ph_enable);

  // Every record is a well-formed mark of this module, in time order.
  const auto records = sim::DecodePerformanceRecords(env_);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].name, "EventRec");
    EXPECT_EQ(std::memcmp(&records[i].guid, &ModuleGuid, sizeof(EFI_GUID)), 0);
    if (i > 0) {
      EXPECT_GE(records[i].timestamp_ns, records[i - 1].timestamp_ns);
    }
  }
  EXPECT_EQ(tpm_->model()->CommandLog().size(), 4u);
  EXPECT_TRUE(tpm_->model()->ProtocolErrors().empty()) << tpm_->model()->ProtocolErrors().front();
}

INSTANTIATE_TEST_SUITE_P(EveryDevice, DeviceRoundTrip, ::testing::ValuesIn(kDevices),
                         [](const ::testing::TestParamInfo<DeviceCase>& p) { return std::string(p.param.label); });

}  // namespace
