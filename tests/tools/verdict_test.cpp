// The verdict where it is decided: boot reports built by hand, fact by
// fact, as either platform fills them, and the verdict each must give. Every
// case starts from a complete discrete lockdown (all calls succeeded, the
// TPM read back locked) and bends the facts one way.
#include "tools/verdict.h"

#include <gtest/gtest.h>

#include <functional>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "sim/engine/tpm_client.h"
#include "tools/boot_run.h"

namespace tool {
namespace {

// Builds a big-endian TPM response: the tag 0x8001 in bytes 0 and 1, the size field in bytes 2 to
// 5, the response code in bytes 6 to 9, and zeros after that. `length` must be at least 10,
// because the loop writes up to index 9 unchecked. The size field and the real length are separate
// arguments so that a case can make them disagree.
std::vector<uint8_t> Response(uint32_t code, uint32_t size_field = 10, size_t length = 10) {
  std::vector<uint8_t> bytes(length, 0);
  bytes[0] = 0x80;
  bytes[1] = 0x01;
  for (int i = 0; i < 4; ++i) {
    // The shift runs 24, 16, 8, 0, most significant byte first: a size of 147 (0x93) becomes 00 00
    // 00 93, and the code 0x00000101 becomes 00 00 01 01.
    bytes[2 + i] = static_cast<uint8_t>(size_field >> (24 - 8 * i));
    bytes[6 + i] = static_cast<uint8_t>(code >> (24 - 8 * i));
  }
  return bytes;
}

// A RequestUse carries no command, so the command and response fields keep their value-initialised
// state; only the status tells whether the device could be used.
DeviceCall Use(const char* device, EFI_STATUS status = EFI_SUCCESS) {
  DeviceCall call{};
  call.device = device;
  call.request_use = true;
  call.status = status;
  return call;
}

// A command the device completed with a response of `code`, delivered into
// a buffer of `capacity` bytes (the module's: 10 for Startup and Shutdown,
// 147 for HierarchyControl).
DeviceCall Submit(const char* device, std::vector<uint8_t> command, uint32_t code, uint32_t capacity) {
  // The status is EFI_SUCCESS whatever `code` is: the device delivered an answer, even if that
  // answer is a refusal. The EFI_DEVICE_ERROR that the refusal cases expect therefore has to come
  // from judging the response, not from this field.
  DeviceCall call{};
  call.device = device;
  call.request_use = false;
  call.command = std::move(command);
  // The code and the hierarchy are derived from the command bytes, so they cannot disagree with
  // them. Both read `call.command`, since the parameter has been moved from by now.
  call.command_code = sim::CommandCodeOf(call.command);
  call.hierarchy = HierarchyOf(call.command);
  call.status = EFI_SUCCESS;
  call.response_capacity = capacity;
  call.response = Response(code);
  call.response_size = 10;
  call.response_code = code;
  call.reached_tpm = true;
  return call;
}

// The same handle goes in for both hierarchy arguments, and the final false asks for the hierarchy
// to be disabled.
std::vector<uint8_t> HierarchyControl(uint32_t hierarchy) {
  return sim::BuildHierarchyControl(hierarchy, hierarchy, false);
}

// The discrete TPM enabled, nothing selected, the interface type cached
// (PTP CRB), the trigger notified, every step through, the TPM locked.
BootReport CompleteLockdown() {
  // The baseline must itself be judged locked, which the CompleteLockdown case checks with an
  // empty bend. Otherwise a case could get its verdict from the baseline instead of from the fact
  // it bends.
  BootReport report;
  report.pcd_before = {InterfaceCrb, 0xFF, true, false, ZeroGuid};
  // The bends change `pcd_before` only, so this copy keeps the baseline values in every case, and
  // the verdicts about enabled TPMs, selection and cached type have to come from the state before
  // the boot.
  report.pcd = report.pcd_before;
  report.entry_called = true;
  report.trigger_installed = true;
  report.trigger_callbacks = 1;
  // Cases address these calls by position: 0 is RequestUse, 1 Startup, 2 to 4 HierarchyControl for
  // endorsement, owner and platform, 5 Shutdown. Inserting or reordering a call makes bends such
  // as `calls[3]` hit another step.
  report.calls = {Use("discrete"),
                  Submit("discrete", sim::BuildStartup(), sim::kTpmRcSuccess, 10),
                  Submit("discrete", HierarchyControl(sim::kTpmRhEndorsement), sim::kTpmRcSuccess, 147),
                  Submit("discrete", HierarchyControl(sim::kTpmRhOwner), sim::kTpmRcSuccess, 147),
                  Submit("discrete", HierarchyControl(sim::kTpmRhPlatform), sim::kTpmRcSuccess, 147),
                  Submit("discrete", sim::BuildShutdown(), sim::kTpmRcSuccess, 10)};
  report.tpm_state = sim::StartupClearState{false, false, false, true};
  return report;
}

// Replaces the whole read-back state. The flags stand for platform, owner and endorsement, in that
// order, which is also the order in which the expected details list them. The fourth flag stays
// true as in the baseline, so it does not keep a TPM from being judged locked.
void Enabled(BootReport& r, bool ph, bool sh, bool eh) { r.tpm_state = sim::StartupClearState{ph, sh, eh, true}; }

// One row of the table: a change to the baseline and the exact verdict it must produce.
struct Case {
  const char* name;
  // Receives a fresh baseline for each test, so it only has to set what differs, and nothing leaks
  // from one row into the next.
  std::function<void(BootReport&)> bend;
  const char* reason;  // empty: locked
  // Compared as a whole string, so rewording a message in the verdict code means changing it here
  // too. It is empty for the locked rows.
  const char* detail;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VerdictFromFacts : public testing::TestWithParam<Case> {};

TEST_P(VerdictFromFacts, IsTheOneTheFactsCallFor) {
  BootReport report = CompleteLockdown();
  GetParam().bend(report);
  const Verdict verdict = Judge(report);
  // The expected outcome is not stored in the row but follows from the reason: an empty string
  // means Locked, anything else Open. The reason is dereferenced here, so it must never be null.
  EXPECT_EQ(verdict.outcome, *GetParam().reason == '\0' ? Outcome::Locked : Outcome::Open);
  EXPECT_EQ(verdict.reason, GetParam().reason);
  EXPECT_EQ(verdict.detail, GetParam().detail);
}

// The lambda at the end turns each row's name into the test's name, so names must be unique and
// made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Facts, VerdictFromFacts,
    testing::ValuesIn(std::vector<Case>{
        {"CompleteLockdown", [](BootReport&) {}, "", ""},
        // Locked means all three hierarchies read back disabled: any one
        // left enabled is open, whatever the calls said.
        {"PlatformLeftEnabled", [](BootReport& r) { Enabled(r, true, false, false); }, "hierarchies-enabled",
         "the TPM reports the platform hierarchy enabled after the boot"},
        {"OwnerLeftEnabled", [](BootReport& r) { Enabled(r, false, true, false); }, "hierarchies-enabled",
         "the TPM reports the owner hierarchy enabled after the boot"},
        {"EndorsementLeftEnabled", [](BootReport& r) { Enabled(r, false, false, true); }, "hierarchies-enabled",
         "the TPM reports the endorsement hierarchy enabled after the boot"},
        {"TwoLeftEnabled", [](BootReport& r) { Enabled(r, true, false, true); }, "hierarchies-enabled",
         "the TPM reports the platform and endorsement hierarchies enabled after the boot"},
        // Locked even when a step reported a failure: the TPM's word is the
        // one that counts.
        {"LockedDespiteAFailedShutdown", [](BootReport& r) { r.calls[5].status = EFI_DEVICE_ERROR; }, "", ""},
        {"NotReadBack",
         [](BootReport& r) {
           // The calls still all report success here, which shows that successful steps do not
           // stand in for a read-back. The error text set below must reappear in the detail's
           // parentheses.
           r.tpm_state.reset();
           r.tpm_state_error = "TPM2_GetCapability failed: TPM_RC_INITIALIZE";
         },
         "not-read-back",
         "the TPM's hierarchies could not be read back after the boot (TPM2_GetCapability failed: "
         "TPM_RC_INITIALIZE)"},
        {"NoTpmEnabled",
         [](BootReport& r) {
           // A locked read-back settles the verdict by itself, so every row that looks for another
           // cause must first leave some hierarchy enabled or lose the read-back; otherwise it
           // would come out Locked.
           Enabled(r, true, true, true);
           r.pcd_before.discrete_enabled = false;
         },
         "no-tpm-enabled", "no TPM is enabled (DiscreteTpmEnabled 0, CrbOnlyTpmEnabled 0)"},
        {"CrbOnlyEnabledAlone",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.pcd_before.discrete_enabled = false;
           // One flag apart from NoTpmEnabled: a single enabled TPM of either kind is enough to
           // get past that check, and the successful calls then leave only the hierarchies to
           // report.
           r.pcd_before.crb_only_enabled = true;
         },
         "hierarchies-enabled",
         "the TPM reports the platform, owner and endorsement hierarchies enabled after the boot"},
        {"TriggerNeverInstalled",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.trigger_installed = false;
           r.trigger_callbacks = 0;
           r.calls.clear();
         },
         "not-triggered", "the lockdown trigger was not installed"},
        {"ModuleNeverDispatched",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           // `trigger_installed` stays true, so these facts also fit the row in which no callback
           // was waiting. Only `entry_called` separates the two, and the missing dispatch must be
           // the cause that is named.
           r.entry_called = false;
           r.trigger_callbacks = 0;
           r.calls.clear();
         },
         "not-triggered", "the module was not dispatched, so its lockdown callback was never armed"},
        // Installed, but nobody was waiting: the calls do not matter then.
        {"NoCallbackRanForTheTrigger",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.trigger_callbacks = 0;
         },
         "not-triggered",
         "the lockdown trigger was installed, but no callback was waiting for it: the module's notification was "
         "never armed"},
        {"TriggerInstallationFailed",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.trigger_status = EFI_OUT_OF_RESOURCES;
         },
         "not-triggered",
         "the lockdown trigger was installed, but no callback was waiting for it: the module's notification was "
         "never armed"},
        {"DiscreteSelected",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           // The trigger ran and the calls succeeded, yet the selection is what must be reported:
           // it outranks the hierarchies left enabled.
           r.pcd_before.selection = DiscreteTpmGuid;
         },
         "device-selected", "a device is selected (TpmDeviceSelection discrete), so the lockdown is left to it"},
        {"CrbOnlySelected",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.pcd_before.selection = CrbOnlyTpmGuid;
         },
         "device-selected", "a device is selected (TpmDeviceSelection crb-only), so the lockdown is left to it"},
        {"ForeignDeviceSelected",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           // Spells out the GUID's text form: the first three fields print as numbers, then the
           // eight bytes in order, split after the second, giving 0123-456789ABCDEF.
           r.pcd_before.selection = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
         },
         "device-selected",
         "TpmDeviceSelection names a device this module does not have (01234567-89AB-CDEF-0123-456789ABCDEF): "
         "neither of its TPMs is registered, and the lockdown is left to that device"},
        // The discrete RequestUse fails on an interface type that is not
        // cached: each of the three cached types is a step that failed.
        {"FirstBoot",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.pcd_before.interface_type_cache = PcdNotYetKnown;
           // A failed RequestUse is the only call, as no command follows it. The status is the
           // same as in CachedAsAbsent, so the two details can differ only through the cached
           // type.
           r.calls = {Use("discrete", EFI_NOT_FOUND)};
         },
         "interface-type-not-cached",
         "the discrete TPM's interface type is not cached yet (InterfaceTypeCache 0xFF: the first boot)"},
        {"CachedAsAbsent",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.pcd_before.interface_type_cache = InterfaceAbsent;
           r.calls = {Use("discrete", EFI_NOT_FOUND)};
         },
         "interface-type-not-cached",
         "the discrete TPM is cached as absent (InterfaceTypeCache 0x03: no TPM was found when it was detected)"},
        {"CachedAsCrbButRequestUseFails",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           // The cached type is still the baseline's InterfaceCrb, so the failure cannot be put
           // down to a missing cache entry and the status itself is reported.
           r.calls = {Use("discrete", EFI_TIMEOUT)};
         },
         "step-failed", "RequestUse failed with EFI_TIMEOUT"},
        {"CachedAsFifoButRequestUseFails",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.pcd_before.interface_type_cache = InterfaceFifo;
           r.calls = {Use("discrete", EFI_TIMEOUT)};
         },
         "step-failed", "RequestUse failed with EFI_TIMEOUT"},
        {"CachedAsTisButRequestUseFails",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.pcd_before.interface_type_cache = InterfaceTis;
           r.calls = {Use("discrete", EFI_TIMEOUT)};
         },
         "step-failed", "RequestUse failed with EFI_TIMEOUT"},
        // The CRB-only TPM's presence register: a low nibble of all ones is
        // absence, anything else a step that failed.
        {"CrbOnlyAbsent",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.pcd_before.crb_only_enabled = true;
           // 0x0000000F & 0xF is 0xF, so the TPM counts as absent although the upper bits are all
           // zero.
           r.presence_register = 0x0000000F;
           r.calls = {Use("crb-only", EFI_DEVICE_ERROR)};
         },
         "crb-only-absent", "the CRB-only TPM is absent (presence register 0x0000000F)"},
        {"CrbOnlyPresentButFailing",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.pcd_before.crb_only_enabled = true;
           // 0xFFFFFFFE & 0xF is 0xE, so the TPM counts as present although every other bit is
           // set; a test for an all-ones register would not tell these two rows apart correctly.
           r.presence_register = 0xFFFFFFFE;
           r.calls = {Use("crb-only", EFI_DEVICE_ERROR)};
         },
         "step-failed", "RequestUse failed with EFI_DEVICE_ERROR"},
        // The steps as the lockdown judges them.
        {"StartupRefused",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           // The later calls stay successful, so the verdict must name the step that failed rather
           // than the last one. The detail gives the code's name and its value, 0x00000101.
           r.calls[1] = Submit("discrete", sim::BuildStartup(), sim::kTpmRcFailure, 10);
         },
         "step-failed", "TPM2_Startup failed with EFI_DEVICE_ERROR and response code TPM_RC_FAILURE (0x00000101)"},
        // TPM_RC_INITIALIZE on Startup is a TPM started earlier: the
        // lockdown goes on, so the hierarchies are what decide.
        {"StartupAlreadyDone",
         [](BootReport& r) {
           Enabled(r, false, true, false);
           r.calls[1] = Submit("discrete", sim::BuildStartup(), sim::kTpmRcInitialize, 10);
         },
         "hierarchies-enabled", "the TPM reports the owner hierarchy enabled after the boot"},
        {"InitializeOnAHierarchyControlFails",
         [](BootReport& r) {
           Enabled(r, false, true, false);
           // The same code that is tolerated on Startup is a failure here: the exception belongs
           // to that one command, not to the response code.
           r.calls[3] = Submit("discrete", HierarchyControl(sim::kTpmRhOwner), sim::kTpmRcInitialize, 147);
         },
         "step-failed",
         "TPM2_HierarchyControl(owner) failed with EFI_DEVICE_ERROR and response code TPM_RC_INITIALIZE "
         "(0x00000100)"},
        {"ShutdownRefused",
         [](BootReport& r) {
           Enabled(r, false, true, false);
           r.calls[5] = Submit("discrete", sim::BuildShutdown(), sim::kTpmRcInitialize, 10);
         },
         "step-failed", "TPM2_Shutdown failed with EFI_DEVICE_ERROR and response code TPM_RC_INITIALIZE (0x00000100)"},
        {"DeviceFailedAStep",
         [](BootReport& r) {
           Enabled(r, false, true, true);
           // With no response there is no code to quote, so the detail ends after the status. The
           // three response fields are cleared together to keep the call consistent.
           r.calls[2].status = EFI_DEVICE_ERROR;
           r.calls[2].response.clear();
           r.calls[2].response_size.reset();
           r.calls[2].response_code.reset();
         },
         "step-failed", "TPM2_HierarchyControl(endorsement) failed with EFI_DEVICE_ERROR"},
        // The HierarchyControl response buffer holds 147 bytes: a response
        // of exactly that size is taken, one byte more is not.
        {"ResponseAsLargeAsItsBuffer",
         [](BootReport& r) {
           Enabled(r, false, true, false);
           // Size field, returned size and capacity are all 147, so this is the upper limit that
           // still passes.
           r.calls[3].response = Response(sim::kTpmRcSuccess, 147, 147);
           r.calls[3].response_size = 147;
         },
         "hierarchies-enabled", "the TPM reports the owner hierarchy enabled after the boot"},
        {"ResponseSizeFieldBeyondItsBuffer",
         [](BootReport& r) {
           Enabled(r, false, true, false);
           // Only the size field is over the limit: 148 is claimed while 147 bytes came back, so
           // the header has to be checked as well as the returned size.
           r.calls[3].response = Response(sim::kTpmRcSuccess, 148, 147);
           r.calls[3].response_size = 147;
         },
         "step-failed", "TPM2_HierarchyControl(owner) failed with EFI_BUFFER_TOO_SMALL"},
        {"ResponseReturnedBeyondItsBuffer",
         [](BootReport& r) {
           Enabled(r, false, true, false);
           // The reverse of the row above: the header still claims 10 bytes, and only the returned
           // size, 148 against a capacity of 147, is too large.
           r.calls[3].response_size = 148;
         },
         "step-failed", "TPM2_HierarchyControl(owner) failed with EFI_BUFFER_TOO_SMALL"},
        {"ResponseShorterThanItsHeader",
         [](BootReport& r) {
           Enabled(r, false, true, false);
           // Nine bytes cut off the last byte of the response code, so no code can be read from it
           // and the field is reset to match. The call's status remains EFI_SUCCESS; the error in
           // the detail comes from the short response.
           r.calls[3].response.resize(9);
           r.calls[3].response_code.reset();
         },
         "step-failed", "TPM2_HierarchyControl(owner) failed with EFI_DEVICE_ERROR"},
        // Trigger notified, nothing enabled to reach: no RequestUse at all.
        {"NoDeviceReached",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.calls.clear();
           // Setting `pending`, even to the zero GUID, is what separates this row from the next,
           // which leaves it unset. The discrete TPM is the one enabled, and the candidates hold
           // only the other.
           r.pending = ZeroGuid;
           r.candidates = {CrbOnlyTpmGuid};
         },
         "no-device", "no device could be reached: the chosen TPM is not a candidate"},
        // No PendingSelectionHob to name the chosen TPM in: the candidates do
        // not matter.
        {"NoPendingSelectionToNameItIn",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           r.calls.clear();
           // Both TPMs are candidates, so the explanation used in the row above cannot apply and
           // the missing HOB has to be named.
           r.candidates = {DiscreteTpmGuid, CrbOnlyTpmGuid};
         },
         "no-device",
         "no device could be reached: the HOB list holds no PendingSelectionHob through which the lockdown could "
         "name the chosen TPM, and no ActiveDeviceHob"},
        // A code without a name is written once, in hexadecimal.
        {"UnnamedResponseCode",
         [](BootReport& r) {
           Enabled(r, true, true, true);
           // 0xFFFF is padded to eight digits inside the name itself, so no value in parentheses
           // follows, unlike TPM_RC_FAILURE (0x00000101).
           r.calls[1] = Submit("discrete", sim::BuildStartup(), 0xFFFF, 10);
         },
         "step-failed", "TPM2_Startup failed with EFI_DEVICE_ERROR and response code TPM_RC_0x0000FFFF"},
    }),
    [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tool
