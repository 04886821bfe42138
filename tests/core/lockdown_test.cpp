// The lockdown sequence and the start-up order, on fake devices whose every
// answer the test chooses: LockdownTpm's statuses step by step, a lockdown
// that reaches an ActiveDeviceHob without any PendingSelectionHob, and a
// trigger PPI that is already installed when the entry point runs.
#include "core/lockdown.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "pei_foundation/foundation.h"
#include "router/router.h"
#include "sim/pei_environment.h"

namespace {

constexpr EFI_GUID kFakeDevice = {0x4C6E1A2B, 0x3D5F, 0x4A71, {0x92, 0x83, 0x74, 0x65, 0x56, 0x47, 0x38, 0x29}};

// What the fake device answers, per step: RequestUse, then the commands in
// the order they come (Startup, three HierarchyControl, Shutdown).
struct Answer {
  EFI_STATUS status = EFI_SUCCESS;
  uint32_t response_code = 0;
};

struct FakeDevice {
  std::vector<Answer> answers = std::vector<Answer>(6);
  std::vector<uint16_t> commands;  // command codes' low 16 bits, in order
  int request_use_calls = 0;
};
FakeDevice* fake = nullptr;

EFI_STATUS EFIAPI FakeRequestUse() {
  ++fake->request_use_calls;
  return fake->answers[0].status;
}

EFI_STATUS EFIAPI FakeSubmit(uint32_t input_size, const uint8_t* input, uint32_t* output_size, uint8_t* output) {
  EXPECT_GE(input_size, 10u);
  fake->commands.push_back(static_cast<uint16_t>(input[8] << 8 | input[9]));
  const size_t step = fake->commands.size();
  const Answer& answer = step < fake->answers.size() ? fake->answers[step] : Answer{};
  if (EfiError(answer.status)) return answer.status;
  const uint8_t response[10] = {0x80,
                                0x01,
                                0,
                                0,
                                0,
                                10,
                                static_cast<uint8_t>(answer.response_code >> 24),
                                static_cast<uint8_t>(answer.response_code >> 16),
                                static_cast<uint8_t>(answer.response_code >> 8),
                                static_cast<uint8_t>(answer.response_code)};
  EXPECT_GE(*output_size, sizeof(response));
  std::memcpy(output, response, sizeof(response));
  *output_size = sizeof(response);
  return EFI_SUCCESS;
}

const TpmDeviceEntry kFakeEntry = {kFakeDevice, FakeSubmit, FakeRequestUse};

constexpr uint16_t kStartup = 0x0144, kHierarchyControl = 0x0121, kShutdown = 0x0145;

class LockdownTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &device; }
  void TearDown() override { fake = nullptr; }
  std::vector<uint8_t> Snapshot() {
    const auto* start = reinterpret_cast<const uint8_t*>(env.foundation().HobList());
    return std::vector<uint8_t>(start, start + env.foundation().HobBytesUsed());
  }

  sim::PeiEnvironment env;
  FakeDevice device;
};

TEST_F(LockdownTest, NoDeviceIsUnsupportedWithNothingSent) {
  EXPECT_EQ(LockdownTpm(), EFI_UNSUPPORTED);
  EXPECT_EQ(device.request_use_calls, 0);
  EXPECT_TRUE(device.commands.empty());
}

// Each step that fails ends the sequence with its status; a failed Shutdown
// does not change the result.
struct StepCase {
  const char* name;
  size_t step;  // 0 RequestUse, 1 Startup, 2..4 HierarchyControl, 5 Shutdown
  Answer answer;
  EFI_STATUS result;
  size_t commands;  // commands sent in all
};
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class LockdownStep : public LockdownTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(LockdownStep, FirstFailingStepEndsTheSequenceWithItsStatus) {
  const StepCase& c = GetParam();
  device.answers[c.step] = c.answer;
  ASSERT_NE(env.AddGuidHob(ActiveDeviceHobGuid, &kFakeEntry, sizeof(kFakeEntry)), nullptr);
  EXPECT_EQ(LockdownTpm(), c.result);
  EXPECT_EQ(device.request_use_calls, 1);
  const std::vector<uint16_t> all = {kStartup, kHierarchyControl, kHierarchyControl, kHierarchyControl, kShutdown};
  EXPECT_EQ(device.commands, std::vector<uint16_t>(all.begin(), all.begin() + c.commands));
}

const StepCase kStepCases[] = {
    {"AllSucceed", 0, {}, EFI_SUCCESS, 5},
    {"RequestUseTimesOut", 0, {EFI_TIMEOUT, 0}, EFI_TIMEOUT, 0},
    {"RequestUseNotFound", 0, {EFI_NOT_FOUND, 0}, EFI_NOT_FOUND, 0},
    {"StartupDeviceError", 1, {EFI_DEVICE_ERROR, 0}, EFI_DEVICE_ERROR, 1},
    {"StartupRefusedByTheTpm", 1, {EFI_SUCCESS, 0x101}, EFI_DEVICE_ERROR, 1},
    {"StartupAlreadyDone", 1, {EFI_SUCCESS, 0x100}, EFI_SUCCESS, 5},
    {"EndorsementUnsupported", 2, {EFI_UNSUPPORTED, 0}, EFI_UNSUPPORTED, 2},
    {"OwnerRefusedByTheTpm", 3, {EFI_SUCCESS, 0x9A2}, EFI_DEVICE_ERROR, 3},
    {"PlatformBufferTooSmall", 4, {EFI_BUFFER_TOO_SMALL, 0}, EFI_BUFFER_TOO_SMALL, 4},
    {"ShutdownDeviceError", 5, {EFI_DEVICE_ERROR, 0}, EFI_SUCCESS, 5},
    {"ShutdownRefusedByTheTpm", 5, {EFI_SUCCESS, 0x101}, EFI_SUCCESS, 5},
};
INSTANTIATE_TEST_SUITE_P(Table, LockdownStep, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// With token 48 set the sequence sends no Shutdown.
TEST_F(LockdownTest, CrbOnlyEnabledSendsNoShutdown) {
  env.SetPcdBoolean(CrbOnlyTpmEnabled, true);
  ASSERT_NE(env.AddGuidHob(ActiveDeviceHobGuid, &kFakeEntry, sizeof(kFakeEntry)), nullptr);
  EXPECT_EQ(LockdownTpm(), EFI_SUCCESS);
  EXPECT_EQ(device.commands,
            (std::vector<uint16_t>{kStartup, kHierarchyControl, kHierarchyControl, kHierarchyControl}));
}

// No PendingSelectionHob, but an ActiveDeviceHob: the callback's whole
// sequence reaches the active device, and no HOB is written.
TEST_F(LockdownTest, CallbackWithoutPendingSelectionReachesTheActiveDevice) {
  ASSERT_NE(env.AddGuidHob(ActiveDeviceHobGuid, &kFakeEntry, sizeof(kFakeEntry)), nullptr);
  const std::vector<uint8_t> before = Snapshot();
  EXPECT_EQ(LockdownCallback(env.services(), &NotifyDescriptor, nullptr), EFI_SUCCESS);
  EXPECT_EQ(device.request_use_calls, 1);
  EXPECT_EQ(device.commands,
            (std::vector<uint16_t>{kStartup, kHierarchyControl, kHierarchyControl, kHierarchyControl, kShutdown}));
  EXPECT_EQ(Snapshot(), before);
}

// The platform installed the trigger PPI before this module was dispatched:
// the foundation then calls the notification from inside NotifyPpi, so both
// registrations must be complete by then. The CRB-only TPM, enabled here, is
// registered last: the lockdown reaches it only if the entry arms the
// notification after that registration.
TEST_F(LockdownTest, TriggerInstalledBeforeTheEntryFindsBothRegistrations) {
  env.SetPcdBoolean(CrbOnlyTpmEnabled, true);
  ASSERT_EQ(env.InstallPpi(LockdownTriggerGuid), EFI_SUCCESS);
  env.machine.ClearTrace();
  EXPECT_EQ(ModuleEntry(nullptr, env.services()), EFI_SUCCESS);
  // The callback ran inside NotifyPpi: it found the CRB-only candidate and
  // called its RequestUse, which reads the presence register first (nothing
  // answers there, so the lockdown ends at that step)...
  bool presence_read = false;
  for (const sim::MmioAccess& access : env.machine.Trace()) {
    presence_read |= !access.write && access.address == CrbOnlyPresenceRegister;
  }
  EXPECT_TRUE(presence_read) << "the lockdown never reached the CRB-only candidate";
  // ...and put the zero GUID back in the one PendingSelectionHob.
  EXPECT_EQ(env.GuidHobs(CandidateDeviceHobGuid).size(), 2u);
  const auto pending = env.GuidHobs(PendingSelectionHobGuid);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(pending[0]) + GUID_HOB_DATA_OFFSET, &ZeroGuid, sizeof(EFI_GUID)), 0);
}

// A platform that dispatches the module before its PCD service (a
// dependency expression of TRUE): the entry refuses with EFI_NOT_FOUND and
// leaves nothing behind, no HOB, no register access and no notification,
// so that a trigger installed once the service is there runs nothing.
TEST(ModuleEntryWithoutPcdService, RefusesAndLeavesNothingArmed) {
  sim::PeiEnvironment env;
  std::vector<uint64_t> memory(4096 / 8);
  pei::Foundation foundation;
  foundation.Initialize(memory.data(), 4096, BOOT_WITH_FULL_CONFIGURATION);
  foundation.SetPlatformPcdDefaults();
  env.machine.SetPeiServicesPointer(foundation.Services());
  env.machine.record_trace = true;
  const uint32_t used = foundation.HobBytesUsed();

  EXPECT_EQ(ModuleEntry(nullptr, foundation.Services()), EFI_NOT_FOUND);
  EXPECT_EQ(foundation.HobBytesUsed(), used);
  EXPECT_TRUE(env.machine.Trace().empty());

  foundation.InstallPcdService();
  static const EFI_GUID trigger = LockdownTriggerGuid;
  const EFI_PEI_PPI_DESCRIPTOR installed = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            &trigger, &memory[0]};
  EXPECT_EQ(foundation.InstallPpi(&installed), EFI_SUCCESS);
  EXPECT_TRUE(env.machine.Trace().empty()) << "a notification was armed";
  EXPECT_EQ(foundation.HobBytesUsed(), used);
  env.machine.SetPeiServicesPointer(env.services());
}

}  // namespace
