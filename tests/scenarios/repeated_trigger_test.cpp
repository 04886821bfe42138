// The trigger PPI installed a second time in the same boot: the lockdown
// runs again on a TPM it has already locked, which refuses it, and the TPM
// stays locked with the pending selection back at the zero GUID.
#include <optional>
#include <string>

#include "core/lockdown.h"
#include "gtest/gtest.h"
#include "router/router.h"
#include "sim/engine/tpm_client.h"
#include "sim/pei_environment.h"
#include "tools/boot_run.h"

namespace {

// Each row boots one board through RunBoot and delivers the trigger again from the after_boot
// hook, where the simulated environment can still be reached. The hook only records into locals of
// the test body. The checks follow once RunBoot has returned, on those locals and on the TPM state
// in the report.
struct RepeatCase {
  const char* name;
  tool::Hardware hardware;
  bool crb_only_enabled;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RepeatCase.
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class RepeatedTrigger : public testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatedTrigger, TpmStaysLocked) {
  tool::RunOptions options;
  options.hardware = GetParam().hardware;
  options.crb_only_enabled = GetParam().crb_only_enabled;
  // Stays empty if the hook never runs, so the comparison with EFI_SUCCESS fails instead of
  // passing on a zero default.
  std::optional<EFI_STATUS> second;
  bool pending_zero = false;
  size_t accesses_before = 0, accesses_after = 0;
  tool::BootHooks hooks;
  hooks.after_boot = [&](sim::PeiEnvironment& env) {
    accesses_before = env.machine.Trace().size();
    second = env.InstallPpi(LockdownTriggerGuid);
    accesses_after = env.machine.Trace().size();
    const auto pending = env.GuidHobs(PendingSelectionHobGuid);
    // The size test comes first, so pending[0] is read only when exactly one HOB exists; the GUID
    // lies after the HOB header.
    pending_zero = pending.size() == 1 && sim::GuidToString(*reinterpret_cast<const EFI_GUID*>(
                                              reinterpret_cast<const uint8_t*>(pending[0]) + GUID_HOB_DATA_OFFSET)) ==
                                              sim::GuidToString(ZeroGuid);
  };
  tool::BootReport report;
  std::string error;
  ASSERT_TRUE(tool::RunBoot(options, &report, &error, hooks)) << error;
  ASSERT_EQ(second, EFI_SUCCESS);
  // A successful install alone does not show that the lockdown ran; a longer register trace does.
  EXPECT_GT(accesses_after, accesses_before) << "the second delivery did not reach the TPM";
  EXPECT_TRUE(pending_zero);
  ASSERT_TRUE(report.tpm_state.has_value()) << report.tpm_state_error;
  EXPECT_FALSE(report.tpm_state->ph_enable);
  EXPECT_FALSE(report.tpm_state->sh_enable);
  EXPECT_FALSE(report.tpm_state->eh_enable);
}

// The names become test name suffixes, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, RepeatedTrigger,
                         testing::Values(RepeatCase{"Tis", tool::Hardware::Tis, false},
                                         RepeatCase{"Crb", tool::Hardware::Crb, false},
                                         RepeatCase{"CrbOnly", tool::Hardware::CrbOnly, true}),
                         [](const testing::TestParamInfo<RepeatCase>& param) { return std::string(param.param.name); });

}  // namespace
