// tpmpei-run as integrators use it: the verdict and --expect, the JSON
// document's fields, what goes to standard output and standard error, exit
// statuses and their messages for every way a run can fail, the timeline
// file, and a boot against an external swtpm that tpm2-tools inspect
// afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "router/router.h"
#include "sim/engine/tpm_client.h"
#include "tests/support/required_tool.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tools/boot_run.h"
#include "tools/run_report.h"
#include "tools/timeline.h"
#include "tools/verdict.h"

namespace {

namespace fs = std::filesystem;
using tool::Json;

using test_support::TempDir;

// A file that cannot be opened or is empty gives an empty string, with no error. The swtpm fixture
// relies on this: a missing pid file becomes "", which atoi turns into 0, which the fixture reads
// as "not started".
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using ToolRun = test_support::ProcessRun;

// Runs the tool. `in_child` runs in the child between fork and exec
// (async-signal-safe calls only): to drop privileges or limit file sizes.
ToolRun RunTool(const std::vector<std::string>& args, const std::function<void()>& in_child = {}) {
  // The program's path goes first, so callers pass only the options under test.
  std::vector<std::string> argv = {TPMPEI_RUN};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::RunProcess(argv, {.in_child = in_child});
}

// Boots in this process through the tool's library instead of running the executable, so tests can
// read the report itself and use hooks. A failed RunBoot is recorded with EXPECT, since an ASSERT
// cannot be used in a function that returns a value. The caller then goes on with whatever the
// report holds.
tool::BootReport Boot(const tool::RunOptions& options, const tool::BootHooks& hooks = {}) {
  tool::BootReport report;
  std::string error;
  EXPECT_TRUE(tool::RunBoot(options, &report, &error, hooks)) << error;
  return report;
}

// ---------------------------------------------------------------------------
// The JSON document

TEST(JsonReport, CarriesEveryFieldOfTheDefaultLockdown) {
  tool::RunOptions options;
  // Without this the command_bytes and response_bytes fields compared below would be absent, as
  // BytesOnlyWhenAskedFor checks.
  options.bytes = true;
  const Json doc = tool::JsonReport(Boot(options));

  // Checks position as well as presence: the verdict has to be the first key of the document.
  EXPECT_EQ(doc.begin().key(), "verdict");
  // Comparing the whole object also fails on an extra or renamed member, and it pins that a locked
  // verdict carries nulls and not empty strings.
  EXPECT_EQ(doc["verdict"], (Json{{"outcome", "locked"}, {"reason", nullptr}, {"detail", nullptr}}));

  // The TPM as the engine reports it: started, all three disabled, shut down.
  for (const char* field : {"ph_enable", "sh_enable", "eh_enable"}) EXPECT_EQ(doc["tpm"][field], false) << field;
  // The fourth enable stays set after the lockdown, so a run that cleared everything would fail
  // here although the three checks above pass.
  EXPECT_EQ(doc["tpm"]["ph_enable_nv"], true);
  EXPECT_EQ(doc["tpm"]["shutdown"], true);

  // The order is part of what is tested: endorsement, then owner, then platform, between one
  // Startup and one Shutdown. This array and the next are read by the same index, so a change to
  // one needs the same change to the other.
  const char* const codes[] = {"TPM2_Startup", "TPM2_HierarchyControl", "TPM2_HierarchyControl",
                               "TPM2_HierarchyControl", "TPM2_Shutdown"};
  // Startup and Shutdown name no hierarchy, so their entries are null and not an empty string.
  const Json hierarchies[] = {nullptr, "endorsement", "owner", "platform", nullptr};
  const Json& commands = doc["commands"];
  const Json& received = doc["tpm"]["received"];
  // Both sizes are asserted, because the loop below indexes the two arrays up to the expected
  // length and must not run on a shorter one.
  ASSERT_EQ(commands.size(), std::size(codes));
  ASSERT_EQ(received.size(), std::size(codes));
  // The commands array tells what the module sent and got back, the received array what the TPM
  // engine saw. Each entry is checked against the expected tables, and the bytes of the two sides
  // are then checked against each other.
  for (size_t i = 0; i < std::size(codes); ++i) {
    const Json& command = commands[i];
    EXPECT_EQ(command["device"], "discrete");
    EXPECT_EQ(command["code"], codes[i]);
    EXPECT_EQ(command["hierarchy"], hierarchies[i]);
    EXPECT_EQ(command["status"], "EFI_SUCCESS");
    EXPECT_EQ(command["step_status"], "EFI_SUCCESS");
    EXPECT_EQ(command["response_code"], 0);
    EXPECT_EQ(command["response_code_name"], "TPM_RC_SUCCESS");
    EXPECT_EQ(received[i]["code"], codes[i]);
    EXPECT_EQ(received[i]["hierarchy"], hierarchies[i]);
    EXPECT_EQ(received[i]["response_code_name"], "TPM_RC_SUCCESS");
    EXPECT_EQ(received[i]["locality"], 0);
    // The module's block as the TPM received it, and the response it gave.
    EXPECT_EQ(command["command_bytes"], received[i]["command_bytes"]);
    EXPECT_EQ(command["response_bytes"], received[i]["response_bytes"]);
  }
  // The loop only shows that both sides hold the same bytes. These literals pin what the bytes
  // are, so an error common to both fields is still caught.
  EXPECT_EQ(commands[0]["command_bytes"], "80010000000C000001440000");
  EXPECT_EQ(commands[1]["command_bytes"],
            "80020000002000000121400000"
            "0C000000094000000900000000004000000B00");
  EXPECT_EQ(commands[4]["response_bytes"], "80010000000A00000000");

  EXPECT_TRUE(doc["router"]["active"].is_null());
  EXPECT_EQ(doc["router"]["pending_selection"], "00000000-0000-0000-0000-000000000000");
  // Both TPMs are listed as candidates although only the discrete one is enabled in this run. The
  // order counts in this comparison, and the first GUID is the one that --select accepts as the
  // discrete TPM in the GuidInBraces case.
  EXPECT_EQ(doc["router"]["candidates"],
            (Json{"286BF25A-C2C3-408C-B3B4-25E6758B7317", "93D66F66-55DA-4F03-9B5F-32CF9E543B3A"}));
  // The defaults a plain run hands to the module. A cached interface type of 2 lets the lockdown
  // go ahead, while 0xFF, 3 and 7 each leave the TPM open in the verdict cases below.
  EXPECT_EQ(doc["pcd"], (Json{{"interface_type_cache", 2},
                              {"idle_bypass_cache", 0xFF},
                              {"discrete_enabled", true},
                              {"crb_only_enabled", false},
                              {"selection", "00000000-0000-0000-0000-000000000000"}}));
  // With the discrete TPM there are no performance records, and the document says so with an empty
  // array, so a reader can iterate over it without testing for null.
  EXPECT_EQ(doc["perf_records"], Json::array());
  EXPECT_TRUE(doc["locality_state_hob"].is_null());
  EXPECT_TRUE(doc["locality_state"].is_null());
  EXPECT_TRUE(doc["virtual_time_us"].is_number());
  EXPECT_TRUE(doc["platform"]["behaviour"].is_null());
  // These fields are checked for presence alone. Using contains keeps a key that is there with a
  // null value apart from a key that is missing.
  for (const char* field :
       {"platform", "request_use", "pcd_before", "interface_selector_locked", "entry_status", "trigger_status"}) {
    EXPECT_TRUE(doc.contains(field)) << field;
  }
}

// A format-one code is named by its error; what it points at stands apart.
TEST(JsonReport, ResponseCodesNameTheErrorAndWhatItPointsAt) {
  // The fault goes through the option parser, so the test covers the same path as a command line
  // and not a fault built by hand.
  tool::RunOptions options;
  std::string error;
  ASSERT_EQ(tool::ParseOptions({"--fault-response-code", "owner:0x9A2"}, &options, &error), tool::ParseOutcome::Run);
  const Json doc = tool::JsonReport(Boot(options));
  // Startup, endorsement and the refused owner command make three. The refusal ends the sequence,
  // so the platform command and the Shutdown of the default five are not sent.
  ASSERT_EQ(doc["commands"].size(), 3u);
  // In a TPM 2.0 format-one code, bit 7 marks the format, the low six bits are the error, and bits
  // 8 to 11 say what it concerns. For 0x9A2 the low bits give 0x22, which is BAD_AUTH, and the
  // upper digit 9 is 8 for "session" plus the number 1.
  EXPECT_EQ(doc["commands"][2]["response_code"], 0x9A2);
  EXPECT_EQ(doc["commands"][2]["response_code_name"], "TPM_RC_BAD_AUTH");
  EXPECT_EQ(doc["commands"][2]["response_code_subject"], "session 1");
  // A command that succeeded points at nothing, so its subject is null and is not left out.
  EXPECT_TRUE(doc["commands"][1]["response_code_subject"].is_null());
  EXPECT_EQ(doc["faults"][0]["description"],
            "the TPM answers TPM2_HierarchyControl(owner) with TPM_RC_BAD_AUTH (session 1) (0x000009A2)");
}

TEST(JsonReport, BytesOnlyWhenAskedFor) {
  const Json doc = tool::JsonReport(Boot({}));
  EXPECT_FALSE(doc["commands"][0].contains("command_bytes"));
  EXPECT_FALSE(doc["tpm"]["received"][0].contains("response_bytes"));
}

TEST(JsonReport, PerformanceRecordsTellTheirMarkAndWhereTheirStampWasTaken) {
  tool::RunOptions options;
  // The options are filled in directly here and not parsed, so the enable that belongs to the
  // CRB-only hardware is set explicitly on the next line.
  options.hardware = tool::Hardware::CrbOnly;
  options.crb_only_enabled = true;
  // Gives the platform a LocalityStateHob that starts at 0. Without this option the document's
  // locality fields are null, as in the default test, and the 0x80 checked below shows that the
  // boot wrote to it.
  options.locality_hob = 0;
  const tool::BootReport report = Boot(options);
  const Json doc = tool::JsonReport(report);
  const Json& records = doc["perf_records"];
  // Four commands with a start and an end mark each: one Startup and three HierarchyControls. This
  // path sends no Shutdown, which the last check of the test confirms.
  ASSERT_EQ(records.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const Json& record = records[i];
    // The marks alternate strictly, so an even index is a start and an odd one the end of the same
    // command.
    const bool start = i % 2 == 0;
    EXPECT_EQ(record["id"], start ? 0x3400 : 0x3401);
    EXPECT_EQ(record["id_hex"], start ? "0x3400" : "0x3401");
    EXPECT_EQ(record["mark"], start ? "start" : "end");
    EXPECT_EQ(record["outcome"], start ? Json(nullptr) : Json("success"));
    EXPECT_EQ(record["name"], "EventRec");
    // A null stamp has to stop the test here, because reading it as a double below would throw.
    ASSERT_TRUE(record["taken_us"].is_number()) << i;
    // Each start mark is taken at the start of its command's call, each end
    // mark at its end.
    const tool::DeviceCall& call = report.calls[1 + i / 2];
    // Two records share one call, and calls[0] is RequestUse, which writes no marks. Records 0 and
    // 1 therefore belong to calls[1], and records 6 and 7 to calls[4].
    const uint64_t taken = report.perf_records[i].taken_ns.value_or(0);
    EXPECT_DOUBLE_EQ(record["taken_us"].get<double>(), tool::Microseconds(taken));
    EXPECT_GE(taken, call.start_ns) << i;
    EXPECT_LE(taken, call.end_ns) << i;
    // The bound is 200 microseconds in nanoseconds, measured from the edge that the mark stands
    // for. Being inside the call is not enough: an end mark stamped at the start of a long call
    // would pass the two checks above but fail here.
    EXPECT_LT(start ? taken - call.start_ns : call.end_ns - taken, 200'000u) << i;
  }
  // 0x80 has bit 7 alone set, the register-valid bit of the TPM's locality state. That is why the
  // decoded object below has register_valid true, the other flags false and the active locality 0.
  EXPECT_EQ(doc["locality_state_hob"], 0x80);
  EXPECT_EQ(doc["locality_state"], (Json{{"value", "0x00000080"},
                                         {"nothing_recorded", false},
                                         {"register_valid", true},
                                         {"locality_assigned", false},
                                         {"active_locality", 0},
                                         {"tpm_established", false}}));
  // Unlike the discrete TPM in the default test, the CRB-only TPM gets no TPM2_Shutdown, so false
  // is the right result here and not a sign of a broken run.
  EXPECT_EQ(doc["tpm"]["shutdown"], false);
}

TEST(JsonReport, EndMarksNameTheirOutcome) {
  // Each row gives an id with its meaning in parts and as text. The last row is an id that is no
  // mark of the module: both parts are null and the text is the bare hexadecimal number.
  const struct {
    uint16_t id;
    const char* mark;
    const char* outcome;
    const char* text;
  } cases[] = {{CrbOnlyMarkStart, "start", nullptr, "0x3400 start"},
               {CrbOnlyMarkSuccess, "end", "success", "0x3401 end (success)"},
               {CrbOnlyMarkBadArguments, "end", "bad-arguments", "0x3403 end (bad-arguments)"},
               {CrbOnlyMarkSendFailed, "end", "send-failed", "0x3404 end (send-failed)"},
               {CrbOnlyMarkReceiveFailed, "end", "receive-failed", "0x3405 end (receive-failed)"},
               {0x0042, nullptr, nullptr, "0x0042"}};
  for (const auto& c : cases) {
    const tool::PerfMeaning meaning = tool::MeaningOf(c.id);
    // EXPECT_STREQ treats two null pointers as equal and a null and a string as different, so rows
    // without a mark or an outcome need no special handling.
    EXPECT_STREQ(meaning.mark, c.mark) << c.text;
    EXPECT_STREQ(meaning.outcome, c.outcome) << c.text;
    EXPECT_EQ(tool::PerfMarkText(c.id), c.text);
  }
}

TEST(JsonReport, AnUnstartedTpmHasNoHierarchyState) {
  tool::RunOptions options;
  options.hardware = tool::Hardware::None;
  const Json doc = tool::JsonReport(Boot(options));
  // The hierarchy state is null and not false. A false would read as "disabled" and so as a
  // successful lockdown, when in fact nothing is known about a TPM that was never started.
  EXPECT_TRUE(doc["tpm"]["ph_enable"].is_null());
  EXPECT_EQ(doc["tpm"]["started"], false);
  EXPECT_EQ(doc["commands"].size(), 0u);
  // With no TPM there is nothing that could be locked, and the verdict must not take the lack of
  // failures for success.
  EXPECT_EQ(doc["verdict"]["outcome"], "open");
}

// ---------------------------------------------------------------------------
// The verdict, for every reason the TPM can be left open

struct VerdictCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores, as GoogleTest demands of parameter names.
  const char* name;
  // Changes the options before the boot. An empty function leaves the defaults, as does an empty
  // hooks function below.
  std::function<void(tool::RunOptions&)> options;
  // Reaches into the boot where no option can: the TPM model's configuration, and the moments
  // before the module's entry, before the trigger and before the TPM is read back.
  std::function<void(tool::BootHooks&)> hooks;
  std::string reason;  // empty for locked
  std::string detail;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class VerdictOf : public testing::TestWithParam<VerdictCase> {};

// Runs one boot and checks that its result is told the same way in three places: the judged
// verdict, the first line of the text summary and the JSON document.
TEST_P(VerdictOf, ReasonAndSentence) {
  const VerdictCase& c = GetParam();
  tool::RunOptions options;
  // Calling an empty std::function throws, so a row that gives {} has to be skipped here and for
  // the hooks.
  if (c.options) c.options(options);
  tool::BootHooks hooks;
  if (c.hooks) c.hooks(hooks);
  const tool::BootReport report = Boot(options, hooks);
  const tool::Verdict verdict = tool::Judge(report);
  EXPECT_EQ(verdict.reason, c.reason);
  EXPECT_EQ(verdict.detail, c.detail);
  EXPECT_EQ(verdict.outcome, c.reason.empty() ? tool::Outcome::Locked : tool::Outcome::Open);
  const std::string summary = tool::TextSummary(report);
  // The first line alone is compared, and in full, so an addition to the verdict line fails while
  // changes further down the summary do not.
  EXPECT_EQ(summary.substr(0, summary.find('\n')), c.reason.empty() ? "verdict: locked" : "verdict: open: " + c.detail);
  const Json doc = tool::JsonReport(report);
  // The verdict struct uses an empty reason for locked, but the document uses null. This pins the
  // conversion.
  EXPECT_EQ(doc["verdict"]["reason"], c.reason.empty() ? Json(nullptr) : Json(c.reason));
}

// The faults as the command line gives them.
std::vector<tool::Fault> Faults(const std::vector<std::string>& args) {
  // Keeps nothing but the faults from the parsed options. A row that also needs certain hardware
  // must set it itself, as the rows for Tis and Fifo do.
  tool::RunOptions options;
  std::string error;
  EXPECT_EQ(tool::ParseOptions(args, &options, &error), tool::ParseOutcome::Run) << error;
  return options.faults;
}

// The response of the n-th command of the given code replaced by a bare
// header with `code`.
std::function<void(tool::BootHooks&)> AnswerWith(uint32_t command_code, int nth, uint32_t code) {
  return [=](tool::BootHooks& hooks) {
    // The counter is shared because std::function copies its lambda, and each copy would otherwise
    // count for itself. It is created when the hook is applied, so each run of a test starts again
    // at zero.
    auto seen = std::make_shared<int>(0);
    hooks.configure_model = [=](sim::TpmModelConfig& config) {
      config.response_override = [=](std::span<const uint8_t> command, std::vector<uint8_t> response) {
        // The order of the two tests matters: a command with another code returns before the
        // counter is touched. For the owner refusal, with nth 2, Startup is not counted,
        // endorsement makes the count 1 and keeps its own response, and owner makes it 2 and is
        // answered with the code.
        if (sim::CommandCodeOf(command) != command_code || ++*seen != nth) return response;
        return sim::BuildBareResponse(code);
      };
    };
  };
}

// One row per way a boot can end, with the full sentence the user reads. Rows with an empty reason
// must end locked even though a fault or unusual setting is in place. The sentences are compared
// exactly, so rewording one in the tool means changing it here as well.
INSTANTIATE_TEST_SUITE_P(
    Reasons, VerdictOf,
    testing::ValuesIn(std::vector<VerdictCase>{
        {"DefaultLockdown", {}, {}, "", ""},
        {"CrbOnlyLockdown",
         [](tool::RunOptions& o) { o.hardware = tool::Hardware::CrbOnly, o.crb_only_enabled = true; },
         {},
         "",
         ""},
        {"NoTpmEnabled",
         [](tool::RunOptions& o) { o.discrete_enabled = false; },
         {},
         "no-tpm-enabled",
         "no TPM is enabled (DiscreteTpmEnabled 0, CrbOnlyTpmEnabled 0)"},
        {"DiscreteSelected",
         [](tool::RunOptions& o) { o.selection = DiscreteTpmGuid; },
         {},
         "device-selected",
         "a device is selected (TpmDeviceSelection discrete), so the lockdown is left to it"},
        {"OtherDeviceSelected",
         [](tool::RunOptions& o) {
           // The GUID is the same as in the expected text. The first two bytes of the last field
           // form the fourth group, 0123, and the other six the final 456789ABCDEF.
           o.selection = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
         },
         {},
         "device-selected",
         "TpmDeviceSelection names a device this module does not have (01234567-89AB-CDEF-0123-456789ABCDEF): "
         "neither of its TPMs is registered, and the lockdown is left to that device"},
        {"FirstBoot",
         [](tool::RunOptions& o) { o.interface_type_cache = 0xFF; },
         {},
         "interface-type-not-cached",
         "the discrete TPM's interface type is not cached yet (InterfaceTypeCache 0xFF: the first boot)"},
        {"CrbOnlyHardwareButDiscreteChosen",
         [](tool::RunOptions& o) {
           // The row does not set the cache, yet its message shows 0xFF: with this hardware the
           // default is not the 2 of a plain run, because the discrete TPM that is enabled is not
           // the one fitted.
           o.hardware = tool::Hardware::CrbOnly, o.discrete_enabled = true, o.crb_only_enabled = false;
         },
         {},
         "interface-type-not-cached",
         "the discrete TPM's interface type is not cached yet (InterfaceTypeCache 0xFF: the first boot)"},
        {"CrbOnlyAbsent",
         [](tool::RunOptions& o) { o.hardware = tool::Hardware::CrbOnly, o.crb_only_enabled = true, o.presence = 0xF; },
         {},
         "crb-only-absent",
         "the CRB-only TPM is absent (presence register 0x0000000F)"},
        {"CrbOnlyPresentButNothingAnswers",
         [](tool::RunOptions& o) { o.hardware = tool::Hardware::None, o.crb_only_enabled = true, o.presence = 0; },
         {},
         "step-failed",
         "RequestUse failed with EFI_DEVICE_ERROR"},
        {"StartupRefused",
         {},
         AnswerWith(sim::kTpmCcStartup, 1, sim::kTpmRcFailure),
         "step-failed",
         "TPM2_Startup failed with EFI_DEVICE_ERROR and response code TPM_RC_FAILURE (0x00000101)"},
        {"OwnerHierarchyControlRefused",
         {},
         AnswerWith(sim::kTpmCcHierarchyControl, 2, 0x9A2),
         "step-failed",
         "TPM2_HierarchyControl(owner) failed with EFI_DEVICE_ERROR and response code " + sim::ResponseCodeName(0x9A2) +
             " (0x000009A2)"},
        {"TriggerNeverNotified",
         {},
         [](tool::BootHooks& h) {
           // Set before the module's entry, so the notification that fails is the one the module
           // registers for the lockdown trigger. The trigger is still installed later and finds
           // nobody waiting.
           h.before_entry = [](sim::PeiEnvironment& env) { env.foundation().FailNextNotifyPpi(); };
         },
         "not-triggered",
         "the lockdown trigger was installed, but no callback was waiting for it: the module's notification was "
         "never armed"},
        // Callbacks that ran for other PPIs before the trigger do not count
        // as the lockdown's.
        {"OnlyOtherCallbacksRan",
         {},
         [](tool::BootHooks& h) {
           // Same failure as in the row above. The second hook then adds a callback that does run,
           // which must not change the verdict.
           h.before_entry = [](sim::PeiEnvironment& env) { env.foundation().FailNextNotifyPpi(); };
           h.before_trigger = [](sim::PeiEnvironment& env) {
             // Static, because the descriptor points at this GUID and the registration at the
             // descriptor, and both have to outlive this lambda for the later install to find
             // them.
             static constexpr EFI_GUID kOther = {0x0C0FFEE0, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};
             // The notify-callback flag makes the callback run when the PPI is installed, and the
             // terminate flag marks this single descriptor as the end of the list.
             static constexpr EFI_PEI_NOTIFY_DESCRIPTOR kWatch = {
                 EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kOther,
                 [](PeiServicesPointer, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*) -> EFI_STATUS { return 0; }};
             // The watch has to be registered before the PPI is installed on the next line, so
             // that the callback runs on that install, ahead of the lockdown trigger.
             ASSERT_EQ(env.foundation().NotifyPpi(&kWatch), EFI_SUCCESS);
             ASSERT_EQ(env.InstallPpi(kOther), EFI_SUCCESS);
           };
         },
         "not-triggered",
         "the lockdown trigger was installed, but no callback was waiting for it: the module's notification was "
         "never armed"},
        {"TriggerNeverInstalled",
         [](tool::RunOptions& o) { o.faults = Faults({"--no-trigger"}); },
         {},
         "not-triggered",
         "the lockdown trigger was not installed"},
        {"CachedAsAbsent",
         [](tool::RunOptions& o) { o.interface_type_cache = 3; },
         {},
         "interface-type-not-cached",
         "the discrete TPM is cached as absent (InterfaceTypeCache 0x03: no TPM was found when it was detected)"},
        {"CachedAsNoKnownType",
         [](tool::RunOptions& o) { o.interface_type_cache = 7; },
         {},
         "interface-type-not-cached",
         "the discrete TPM's interface type is cached as no known type (InterfaceTypeCache 0x07)"},
        // The faults of the command line, as the tests' own knobs make them.
        {"FaultResponseCodeOnOwner",
         [](tool::RunOptions& o) {
           o.faults = Faults({"--fault-response-code", "owner:TPM_RC_FAILURE"});
         },
         {},
         "step-failed",
         "TPM2_HierarchyControl(owner) failed with EFI_DEVICE_ERROR and response code TPM_RC_FAILURE (0x00000101)"},
        {"FaultStartupAlreadyDone",
         [](tool::RunOptions& o) {
           // A TPM answers TPM2_Startup with TPM_RC_INITIALIZE when it has been started already.
           // The module has to take that as success and go on, so this row ends locked.
           o.faults = Faults({"--fault-response-code", "startup:TPM_RC_INITIALIZE"});
         },
         {},
         "",
         ""},
        {"FaultResponseLargerThanTheBuffer",
         [](tool::RunOptions& o) {
           o.hardware = tool::Hardware::Tis;
           // One byte more than the 147 of the next row. The pair fixes the limit from both sides:
           // 147 still locks, 148 is refused.
           o.faults = Faults({"--fault-response-size", "owner:148"});
         },
         {},
         "step-failed",
         "TPM2_HierarchyControl(owner) failed with EFI_BUFFER_TOO_SMALL"},
        {"FaultResponseAsLargeAsTheBuffer",
         // The CRB transport reads the buffer as far as the size field says.
         [](tool::RunOptions& o) {
           o.faults = Faults({"--fault-response-size", "owner:147"});
         },
         {},
         "",
         ""},
        {"FaultStartNeverClears",
         [](tool::RunOptions& o) {
           // Startup is the first command to set the start bit, so it is the step that fails. The
           // sentence has no response code, because no response was ever read.
           o.faults = Faults({"--fault-late", "start-clear:never"});
         },
         {},
         "step-failed",
         "TPM2_Startup failed with EFI_DEVICE_ERROR"},
        {"FaultDataLateButInTime",
         [](tool::RunOptions& o) {
           o.hardware = tool::Hardware::Fifo;
           // Half a second late, but still within the time the module waits, so the boot has to
           // succeed just as with a prompt TPM.
           o.faults = Faults({"--fault-late", "data-avail:500ms"});
         },
         {},
         "",
         ""},
        {"FaultTpmGoneBeforeAnything",
         [](tool::RunOptions& o) {
           // With 0 the TPM is gone before the first byte is transferred, so it is RequestUse that
           // fails and no command is named.
           o.faults = Faults({"--fault-vanish-after-byte", "0"});
         },
         {},
         "step-failed",
         "RequestUse failed with EFI_NOT_FOUND"},
        {"FaultTpmGoneInTheFirstResponse",
         [](tool::RunOptions& o) {
           // The Startup command takes 12 of the 20 bytes, which leaves 8 for the response. Its
           // header has 10: the last two belong to the response code and read as 0xFF from a TPM
           // that is gone. The code therefore shows as 0x0000FFFF, its upper half real and its
           // lower half not.
           o.faults = Faults({"--fault-vanish-after-byte", "20"});
         },
         {},
         "step-failed",
         "TPM2_Startup failed with EFI_DEVICE_ERROR and response code TPM_RC_0x0000FFFF"},
        {"FaultDeadPmTimer", [](tool::RunOptions& o) { o.faults = Faults({"--fault-dead-pm-timer"}); }, {}, "", ""},
        {"ChosenDeviceNotACandidate",
         {},
         [](tool::BootHooks& h) {
           h.before_trigger = [](sim::PeiEnvironment& env) {
             // Runs after the module has registered its candidates and before the lockdown looks
             // them up.
             for (EFI_HOB_GENERIC_HEADER* hob : env.GuidHobs(CandidateDeviceHobGuid)) {
               // A GUID HOB's data follows its generic header and its name, so the entry starts at
               // the data offset and not at the HOB itself.
               auto* entry = reinterpret_cast<TpmDeviceEntry*>(reinterpret_cast<uint8_t*>(hob) + GUID_HOB_DATA_OFFSET);
               // Changes the discrete TPM's entry alone, by one bit of its GUID. The other
               // candidate stays intact, so the list is not empty and the lookup fails just for
               // the chosen TPM.
               if (std::memcmp(&entry->DeviceGuid, &DiscreteTpmGuid, sizeof(EFI_GUID)) == 0)
                 entry->DeviceGuid.Data1 ^= 1;
             }
           };
         },
         "no-device",
         "no device could be reached: the chosen TPM is not a candidate"},
        {"NoPendingSelectionHob",
         {},
         [](tool::BootHooks& h) {
           h.before_trigger = [](sim::PeiEnvironment& env) {
             // Changing one bit of the name makes the HOB unfindable by its GUID but leaves its
             // length alone, so the HOB list can still be walked.
             for (EFI_HOB_GENERIC_HEADER* hob : env.GuidHobs(PendingSelectionHobGuid))
               reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob)->Name.Data1 ^= 1;
           };
         },
         "no-device",
         "no device could be reached: the HOB list holds no PendingSelectionHob through which the lockdown could "
         "name the chosen TPM, and no ActiveDeviceHob"},
        {"TpmRestartedAfterTheLockdown",
         {},
         [](tool::BootHooks& h) {
           // Acts after the boot and before the hierarchies are read back, which shows that the
           // verdict rests on what the TPM reports then and not on the commands having succeeded.
           h.before_read_back = [](sim::TpmEngine& engine) {
             engine.PowerCycle();
             // The power cycle enables the hierarchies again, but the TPM must be started before
             // it will report them. The next row leaves this call out and gets "not-read-back"
             // instead.
             engine.Execute(sim::BuildStartup(), 0);
           };
         },
         "hierarchies-enabled",
         "the TPM reports the platform, owner and endorsement hierarchies enabled after the boot"},
        {"TpmNotStartedAfterTheLockdown",
         {},
         [](tool::BootHooks& h) { h.before_read_back = [](sim::TpmEngine& engine) { engine.PowerCycle(); }; },
         "not-read-back",
         "the TPM's hierarchies could not be read back after the boot (TPM2_GetCapability failed: TPM_RC_INITIALIZE)"},
    }),
    [](const testing::TestParamInfo<VerdictCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// The tool's exit statuses and messages

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int exit_status;
  // An empty string is found in any text, so a row gives "" here or below when it has nothing to
  // check in that stream.
  const char* out_has;  // standard output contains this
  const char* err_has;  // standard error contains this
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ToolExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ToolExit, StatusAndStreams) {
  const ExitCase& c = GetParam();
  const ToolRun run = RunTool(c.args);
  EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
  EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
  // Statuses 1 and 2 mean that there is no result, so standard output must be empty. Status 3 is
  // left out on purpose: the boot ran and its report is printed, and just the expectation was not
  // met.
  if (c.exit_status == 1 || c.exit_status == 2) {
    EXPECT_TRUE(run.out.empty()) << run.out;
    // One line, the tool's own.
    EXPECT_EQ(run.err.rfind("tpmpei-run: ", 0), 0u) << run.err;
    // Counting newlines catches a second message as well as a missing line end, so a script can
    // take standard error as one complete line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// Status 0 means that the boot ran, even with an open verdict; 3 means that --expect was not met,
// 2 a command line that was refused, and 1 a run that could not be set up or finished. In the
// number rows, 010 must read as ten, not as octal eight, and 08 must not be refused as bad octal.
// Port 65535 is refused because the control channel is on the port after the given one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolExit,
    testing::ValuesIn(std::vector<ExitCase>{
        {"NoArguments", {}, 0, "verdict: locked\n", ""},
        {"ExpectLocked", {"--expect", "locked"}, 0, "verdict: locked", ""},
        {"ExpectLockedOnTheFirstBoot",
         {"--interface-type-cache", "0xFF", "--expect", "locked"},
         3,
         "verdict: open: the discrete TPM's interface type is not cached yet",
         "expected locked, but verdict: open: "},
        {"ExpectOpenOnTheFirstBoot", {"--interface-type-cache", "0xFF", "--expect=open"}, 0, "verdict: open", ""},
        {"ExpectOpenWhenLocked", {"--expect", "open", "--json"}, 3, "\"outcome\": \"locked\"", "expected open"},
        {"ExpectUnknown", {"--expect", "closed"}, 2, "", "--expect: expected locked or open"},
        {"CrbOnlyHardwareButDiscreteEnabledOpen",
         {"--hardware", "crb-only", "--discrete-enabled", "1", "--crb-only-enabled", "0"},
         0,
         "verdict: open: the discrete TPM's interface type",
         ""},
        // The CRB-only TPM fitted is the one enabled unless the options say
        // otherwise, and the PCD line says so.
        {"CrbOnlyHardwareLockedByDefault",
         {"--hardware", "crb-only", "--expect", "locked"},
         0,
         "PCD in:    selection none, discrete enabled 0, CRB-only enabled 1,",
         ""},
        {"SelectedOpen", {"--select", "discrete"}, 0, "verdict: open: a device is selected", ""},
        {"LockdownThatFails", {"--hardware", "none"}, 0, "not started", ""},
        {"Help", {"--help"}, 0, "--tpm-server unix:PATH|tcp:HOST:PORT", ""},
        {"HelpWithAValue", {"--help=x"}, 2, "", "option --help takes no value"},
        {"Version", {"--version"}, 0, "tpmpei-run 1.", ""},
        {"BadValue", {"--hardware", "spi"}, 2, "", "--hardware"},
        {"UnknownOption", {"--verbose"}, 2, "", "--verbose"},
        {"LeadingZeroIsDecimal", {"--interface-type-cache", "010", "--json"}, 0, "\"interface_type_cache\": 10", ""},
        {"EightWithLeadingZero", {"--hardware", "fifo", "--burst-count", "08", "--json"}, 0, "\"burst_count\": 8", ""},
        {"GuidInBraces",
         {"--select", "{286BF25A-C2C3-408C-B3B4-25E6758B7317}"},
         0,
         "(TpmDeviceSelection discrete)",
         ""},
        {"IdleBypassOnFifo", {"--hardware", "fifo", "--idle-bypass", "1"}, 2, "", "--hardware fifo has no such"},
        {"BurstCountOnTheDefaultCrb", {"--burst-count", "4"}, 2, "", "--hardware crb (the default) has no burst count"},
        {"Port65535", {"--tpm-server", "tcp:127.0.0.1:65535"}, 2, "", "PORT from 1 to 65534"},
        {"UnreachableServer", {"--tpm-server", "unix:/nonexistent/swtpm.sock"}, 1, "", "could not be set up"},
        {"TimelineInAMissingDirectory",
         {"--timeline", "/nonexistent/dir/t.json"},
         1,
         "",
         "cannot write the timeline file /nonexistent/dir/t.json: No such file or directory"},
        {"StateUnderARegularFile",
         {"--tpm-state", "/etc/hostname/state"},
         1,
         "",
         "/etc/hostname/state: Not a directory"},
        {"Trace", {"--trace"}, 0, "TPM_CRB_CTRL_START", ""},
        // TIS has no interface selector: nothing to lock, and no failure.
        {"SelectorOnTis", {"--hardware", "tis"}, 0, "Selector:  none (a TIS TPM has no interface selector)\n", ""},
        {"FaultsInTheSummary",
         {"--fault-late", "start-clear:200ms", "--no-trigger"},
         0,
         "Faults:    TPM_CRB_CTRL_START clearing shows 200 ms late each time it is due; the platform never installs "
         "the lockdown trigger PPI\n",
         ""},
        {"BytesInTheSummary", {"--bytes"}, 0, "      command  80 01 00 00 00 0C 00 00 01 44 00 00\n", ""},
        // The CRB-only device records the first locality state it reads into
        // the platform's HOB: registers valid, no locality assigned yet.
        {"LocalityHob",
         {"--hardware", "crb-only", "--crb-only-enabled", "1", "--locality-hob", "0"},
         0,
         "LocalityStateHob holds 0x00000080 (register valid, locality 0 not assigned, not established)",
         ""},
        {"S3Resume",
         {"--hardware", "crb-only", "--crb-only-enabled", "1", "--boot-mode", "s3"},
         0,
         "platform disabled, owner disabled, endorsement disabled; Shutdown not received",
         ""},
    }),
    [](const testing::TestParamInfo<ExitCase>& row) { return std::string(row.param.name); });

TEST(Tool, JsonOutputIsOneDocumentAndNothingElse) {
  // Asking for the trace as well is the harder case: it has to go into the document, as a stray
  // line of text on standard output would break the parse below.
  const ToolRun run = RunTool({"--json", "--trace", "--hardware", "fifo"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Json doc = Json::parse(run.out);  // throws, failing the test, on anything but one document
  EXPECT_EQ(doc["verdict"]["outcome"], "locked");
  ASSERT_TRUE(doc["trace"].is_array());
  EXPECT_TRUE(std::any_of(doc["trace"].begin(), doc["trace"].end(),
                          [](const Json& access) { return access["register"] == "TPM_DATA_FIFO"; }));
}

// A behaviour profile stands between the module and the TPM, and the
// report names it with every parameter: here the TPM itself answers
// TPM_RC_RETRY, so the engine never sees the command.
TEST(Tool, BehaviourBendsTheTpmAndIsNamed) {
  const ToolRun run = RunTool({"--json", "--hardware", "fifo", "--behaviour", "retry"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Json doc = Json::parse(run.out);
  // The command line said just "retry", so the report has filled in the profile's parameters with
  // the values in effect.
  EXPECT_EQ(doc["platform"]["behaviour"], "retry:rc=retry,times=1");
  // The profile answers this way once, so sending the command again would have got through. The
  // failed step and the empty received list below show that the module does not send it again.
  EXPECT_EQ(doc["verdict"]["reason"], "step-failed");
  EXPECT_EQ(doc["commands"][0]["response_code_name"], "TPM_RC_RETRY");
  EXPECT_EQ(doc["commands"][0]["reached_tpm"], false);
  EXPECT_EQ(doc["tpm"]["received"], Json::array());

  // Also covers the text summary's form of the behaviour. The exit status is 0 although RequestUse
  // fails, since an open TPM is a result and not a failure of the run.
  const ToolRun text =
      RunTool({"--hardware", "crb-only", "--crb-only-enabled", "1", "--behaviour", "no-tpm:reads=ones"});
  ASSERT_EQ(text.exit_status, 0) << text.err;
  EXPECT_NE(text.out.find("; behaviour no-tpm:reads=ones\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("verdict: open: RequestUse failed with EFI_DEVICE_ERROR"), std::string::npos) << text.out;
}

// A path is bytes: one that is not UTF-8 still gives a document.
TEST(Tool, JsonCarriesPathsThatAreNotUtf8) {
  TempDir dir;
  // The byte 0xFF cannot occur in valid UTF-8, so a JSON writer that insists on valid text would
  // fail on this path.
  const std::string state = (dir.path() / "state-\xFF").string();
  const ToolRun run = RunTool({"--json", "--tpm-state", state});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Json doc = Json::parse(run.out);
  // The three bytes are U+FFFD, the replacement character, so the path in the document shows where
  // a byte was lost and the rest of it stays readable.
  EXPECT_NE(doc["platform"]["engine"].get<std::string>().find("state-\xEF\xBF\xBD"), std::string::npos);
}

TEST(Tool, TpmStateDirectoryIsFilledAndBootsAgain) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  for (int boot = 0; boot < 2; ++boot) {
    const ToolRun run = RunTool({"--tpm-state", state.string(), "--expect", "locked"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // The second boot loads what the first one saved: a TPM that was shut
    // down and takes TPM2_Startup again.
    EXPECT_NE(run.out.find("platform disabled, owner disabled, endorsement disabled"), std::string::npos)
        << "boot " << boot << ": " << run.out;
    // The summary says whether the state was made or found.
    EXPECT_NE(run.out.find(boot == 0 ? "(created)" : "(loaded)"), std::string::npos) << run.out;
    // Checked after both boots: the second one must leave a state file behind as well, and not use
    // up the first.
    EXPECT_TRUE(fs::is_regular_file(state / "permall"));
  }
}

// ---------------------------------------------------------------------------
// State files the tool must refuse, naming the file and the cause

struct StateCase {
  const char* name;
  // Prepares the state directory `dir` (which holds a valid state).
  std::function<void(const fs::path& dir)> spoil;
  // Part of the message expected on standard error. The file's path is checked separately, so it
  // is not repeated here.
  const char* cause;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class BadStateFile : public testing::TestWithParam<StateCase> {};

TEST_P(BadStateFile, IsNamedWithItsCause) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  // This run makes a valid state first, so the failure of the second run can come from nothing but
  // what the row does to the file.
  ASSERT_EQ(RunTool({"--tpm-state", state.string()}).exit_status, 0);
  GetParam().spoil(state);
  const ToolRun run = RunTool({"--tpm-state", state.string()});
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find((state / "permall").string()), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(GetParam().cause), std::string::npos) << run.err;
  // A time bound, because some rows would make a careless reader go on without end, such as the
  // link to /dev/zero.
  EXPECT_LT(run.seconds, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadStateFile,
                         testing::ValuesIn(std::vector<StateCase>{
                             {"Directory",
                              [](const fs::path& dir) {
                                // The old file has to go first, since neither a directory nor a
                                // link can be created under a name that is taken.
                                fs::remove(dir / "permall");
                                fs::create_directory(dir / "permall");
                              },
                              "is a directory, not a regular file"},
                             {"LinkToDevZero",
                              [](const fs::path& dir) {
                                fs::remove(dir / "permall");
                                // The expected message names a character device and not a link, so
                                // the tool has to judge what the link leads to.
                                fs::create_symlink("/dev/zero", dir / "permall");
                              },
                              "is a character device, not a regular file"},
                             {"DanglingLink",
                              [](const fs::path& dir) {
                                fs::remove(dir / "permall");
                                fs::create_symlink(dir / "nothing", dir / "permall");
                              },
                              "is a link to nothing"},
                             {"Oversized",
                              [](const fs::path& dir) { fs::resize_file(dir / "permall", 2 * 1024 * 1024); },
                              "larger than any TPM state"},
                             {"Corrupt",
                              [](const fs::path& dir) {
                                // Opening for both reading and writing keeps the contents, where
                                // opening for writing alone would cut the file to nothing.
                                std::fstream file(dir / "permall", std::ios::in | std::ios::out | std::ios::binary);
                                // Overwrites two bytes in place. The size and file type stay
                                // right, so it takes a look at the contents to refuse this file.
                                file.seekp(100);
                                file.put('\xA5').put('\x5A');
                              },
                              "corrupt, or not written by this TPM (TPMLIB_MainInit: "},
                         }),
                         [](const testing::TestParamInfo<StateCase>& row) { return std::string(row.param.name); });

// HOB list files are read as state files are: a regular file, a bounded
// read, never a wait on a FIFO, and a line that names the file and why.
TEST(Tool, HobListFilesThatAreNoFilesAreNamedWithTheirCause) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  // Nothing ever opens the other end, so a plain blocking open for reading would hang the tool.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "nothing", dir.path() / "dangling");
  // Creates an empty file, which the next line then extends, as resize_file needs a file that
  // exists.
  std::ofstream(dir.path() / "large.bin").close();
  // One byte over 256 KiB, the smallest size that must be refused.
  fs::resize_file(dir.path() / "large.bin", 256 * 1024 + 1);
  const struct {
    const char* option;
    std::string path;
    std::string cause;
  } cases[] = {
      {"--hob-list", "/dev/zero", "the HOB list file /dev/zero is a character device, not a regular file"},
      {"--hob-list", dir.path().string(), "is a directory, not a regular file"},
      {"--late-hob-list", fifo.string(), "is a FIFO, not a regular file"},
      {"--hob-list", (dir.path() / "dangling").string(), "is a link to nothing, not a regular file"},
      {"--late-hob-list", (dir.path() / "large.bin").string(), "(over 256 KiB) do not fit in the simulated HOB memory"},
      {"--hob-list", (dir.path() / "missing").string(), "cannot read the HOB list file"},
  };
  for (const auto& c : cases) {
    const ToolRun run = RunTool({c.option, c.path});
    EXPECT_EQ(run.exit_status, 1) << c.path;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Two options take a HOB list file, so the message must say which of them it is about.
    EXPECT_NE(run.err.find(std::string(c.option) + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
    EXPECT_LT(run.seconds, 5.0);
  }
}

// Permission bits do not bind root, and CI runs as root: the child gives up
// root before it runs the tool, as an ordinary user would run it.
TEST(Tool, UnwritableStateDirectoryFailsTheRun) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  fs::create_directory(state);
  // Once the child has given up root it is no longer the owner, and it must still be able to pass
  // through this directory. Otherwise it would fail to reach the state directory, and the test
  // would not be about writing.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // No one gets write permission, the owner included, so the test holds both when it runs as root
  // and drops it and when it runs as an ordinary user.
  fs::permissions(state, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const bool root = geteuid() == 0;
  const ToolRun run = RunTool({"--tpm-state", state.string()}, [root] {
    // The group goes first, as a process that has given up root may no longer change its group. On
    // failure _exit leaves the child without running the exit handlers inherited from the parent,
    // and 126 is a status the test can tell from the tool's own.
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
  });
  ASSERT_NE(run.exit_status, 126) << "could not drop privileges";
  EXPECT_EQ(run.exit_status, 1) << run.out;
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_NE(run.err.find("cannot write to the TPM state directory " + state.string() + ": Permission denied"),
            std::string::npos)
      << run.err;
}

// A disk that fills during the boot: the save fails, the run says which
// file and fails, and the state saved before stays whole.
TEST(Tool, StateThatCannotBeSavedFailsTheRunAndKeepsTheOldState) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  ASSERT_EQ(RunTool({"--tpm-state", state.string()}).exit_status, 0);
  // Kept to be compared byte for byte after the failed save.
  const std::string saved = ReadFile(state / "permall");
  const ToolRun run = RunTool({"--tpm-state", state.string()}, [] {
    // The default action of this signal kills the process on the first write over the limit.
    // Ignored, it lets the write fail with "File too large" and the tool can report it. An ignored
    // signal and a resource limit both survive exec, so they apply to the tool.
    signal(SIGXFSZ, SIG_IGN);
    // 64 bytes for both the soft and the hard limit: the state does not fit, so the save starts
    // but cannot finish.
    const rlimit limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(run.exit_status, 1) << run.out;
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_NE(run.err.find("cannot save the TPM state file " + (state / "permall").string() + ": File too large"),
            std::string::npos)
      << run.err;
  // The partly written temporary file must not be left beside the state.
  EXPECT_FALSE(fs::exists(state / "permall.tmp"));
  EXPECT_EQ(ReadFile(state / "permall"), saved);
  // Without the limit the same directory boots again, so the old state is not just unchanged but
  // still usable.
  EXPECT_EQ(RunTool({"--tpm-state", state.string(), "--expect", "locked"}).exit_status, 0);
}

// ---------------------------------------------------------------------------
// Servers that are not, or no longer, a working swtpm

// A listening TCP socket on the loopback interface; port 0 picks a free one.
int Listen(uint16_t port, uint16_t* bound) {
  // Returns a descriptor that the caller must close, or -1, in which case bound is not written. A
  // failed socket call needs no check of its own: bind then fails on the descriptor -1.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  // With port 0 the system picks the port at bind time, so the number has to be asked for
  // afterwards.
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *bound = ntohs(address.sin_port);
  return fd;
}

// A TPM server of our own on free ports: the control channel on P+1 served
// by `serve` on the first connection (never accepted when it is empty), and,
// when asked for, a command channel on P that queues connections and never
// answers.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(int)> serve, bool command_channel = false) {
    // The server needs two neighbouring ports, and the system picks just the first. If the second
    // is taken, a new pair is tried, up to 20 times, and after that ok() is false.
    for (int attempt = 0; attempt < 20 && control_fd_ < 0; ++attempt) {
      uint16_t port = 0;
      const int data = Listen(0, &port);
      if (data < 0) continue;
      // There is no port after 65535. The sum would wrap to 0 in 16 bits, and Listen would then
      // pick some unrelated free port.
      if (port == 65535) {
        close(data);
        continue;
      }
      uint16_t bound = 0;
      control_fd_ = Listen(static_cast<uint16_t>(port + 1), &bound);
      // The first socket holds port P while P+1 is tried. It is closed afterwards if the pair
      // failed or if the test wants no command channel.
      if (control_fd_ < 0 || !command_channel) {
        close(data);
      } else {
        data_fd_ = data;
      }
      port_ = port;
    }
    if (serve && control_fd_ >= 0) {
      // The thread uses this object's descriptor, so the object has to stay where it is until the
      // destructor has joined the thread.
      thread_ = std::thread([this, serve] {
        const int connection = accept(control_fd_, nullptr, nullptr);
        if (connection < 0) return;
        serve(connection);
        close(connection);
      });
    }
  }
  ~FakeServer() {
    // The order matters: shutdown wakes a thread that still waits in accept, join waits for it to
    // end, and only then is the descriptor closed. Closing first could let the number be reused
    // while the thread still holds it. A serve function must return by itself when its client
    // disconnects, or join would wait for ever.
    if (control_fd_ >= 0) shutdown(control_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (control_fd_ >= 0) close(control_fd_);
    if (data_fd_ >= 0) close(data_fd_);
  }
  std::string Server() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return control_fd_ >= 0; }

 private:
  int control_fd_ = -1;
  int data_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(Tool, SilentServerFailsWithinSeconds) {
  // The system completes the connection for a listening socket even if accept is never called, so
  // the tool connects successfully and it is the answer that fails to come.
  FakeServer silent({});  // connections queue, nothing is ever read or answered
  ASSERT_TRUE(silent.ok());
  const ToolRun run = RunTool({"--tpm-server", silent.Server()});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("does not answer the power-on request (3 s time-out"), std::string::npos) << run.err;
  // The 3 seconds of the tool's own time-out, plus 5 for a slow machine.
  EXPECT_LT(run.seconds, 3.0 + 5.0);
}

TEST(Tool, ServerThatIsNotATpmSimulatorIsNamedSo) {
  FakeServer web([](int connection) {
    // The request is read before the answer is sent, because closing a TCP connection with unread
    // data can reset it and lose the answer.
    char request[64];
    (void)!read(connection, request, sizeof(request));
    // The array's size counts the terminating null, which is why one byte less is written.
    const char answer[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)!write(connection, answer, sizeof(answer) - 1);
  });
  ASSERT_TRUE(web.ok());
  const ToolRun run = RunTool({"--tpm-server", web.Server()});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("is not a TPM simulator's control channel: it answered the power-on request with "
                         "\"HTTP...\""),
            std::string::npos)
      << run.err;
  // This number is the four characters "HTTP" (0x48545450) read as a big-endian result code.
  // Printing it would mean that the tool took the web server's answer for a TPM error.
  EXPECT_EQ(run.err.find("result 1213486160"), std::string::npos) << run.err;
}

// ---------------------------------------------------------------------------
// The timeline (its format is checked by an independent reader, see
// trace_event_check.py; here: what lies where)

struct Slice {
  std::string name;
  int tid;
  // Microseconds of virtual time, as the timeline file gives them.
  double start, end;
};

std::vector<Slice> Slices(const Json& timeline, const char* category) {
  std::vector<Slice> slices;
  for (const Json& event : timeline["traceEvents"]) {
    // An event without a category, for which the default is an empty string, matches none of the
    // categories asked for and is skipped.
    if (event.value("cat", "") != category) continue;
    const double ts = event["ts"];
    // An event without a duration becomes a slice whose end equals its start.
    const double dur = event.value("dur", 0.0);
    slices.push_back({event["name"], event["tid"], ts, ts + dur});
  }
  return slices;
}

// Each command the TPM ran lies inside the device call that sent it, and
// every call inside the lockdown phase, on the one virtual time axis; each
// performance mark lies on the CRB-only device's track inside one of its
// calls.
TEST(Timeline, NestsTpmCommandsInDeviceCallsInTheLockdown) {
  for (tool::Hardware hardware : {tool::Hardware::Tis, tool::Hardware::Crb, tool::Hardware::CrbOnly}) {
    SCOPED_TRACE(tool::HardwareName(hardware));
    tool::RunOptions options;
    options.hardware = hardware;
    // The enable has to follow the hardware, or the module would look for the TPM that is not
    // fitted.
    options.crb_only_enabled = hardware == tool::Hardware::CrbOnly;
    const tool::BootReport report = Boot(options);
    const Json timeline = tool::Timeline(report);
    const std::vector<Slice> phases = Slices(timeline, "phase");
    const std::vector<Slice> calls = Slices(timeline, "device");
    const std::vector<Slice> commands = Slices(timeline, "tpm");
    const std::vector<Slice> marks = Slices(timeline, "perf");
    // The second phase is the lockdown, and the calls are measured against phases[1] below.
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_NE(phases[0].tid, phases[1].tid);
    ASSERT_EQ(commands.size(), report.tpm_exchanges.size());
    // Without this an empty list would pass the nesting loop without checking anything.
    ASSERT_FALSE(commands.empty());
    for (const Slice& call : calls) {
      EXPECT_GE(call.start, phases[1].start) << call.name;
      EXPECT_LE(call.end, phases[1].end) << call.name;
      EXPECT_EQ(call.tid, hardware == tool::Hardware::CrbOnly ? tool::kTrackCrbOnly : tool::kTrackDiscrete);
    }
    for (const Slice& command : commands) {
      // Time alone is not enough: the call's name must also contain the command's name, so a
      // command drawn inside a neighbouring call fails.
      const bool inside = std::any_of(calls.begin(), calls.end(), [&](const Slice& call) {
        return call.start <= command.start && command.end <= call.end &&
               call.name.find(command.name) != std::string::npos;
      });
      EXPECT_TRUE(inside) << command.name << " at " << command.start;
    }
    // The CRB-only device marks the start and the end of each command: each
    // mark lies in its own command's call, by the edge it marks.
    ASSERT_EQ(marks.size(), hardware == tool::Hardware::CrbOnly ? 2 * (calls.size() - 1) : 0u);
    // With four commands there are five calls, RequestUse included, and eight marks. For the other
    // two kinds of hardware the size check above demands no marks, so the loop does not run.
    for (size_t i = 0; i < marks.size(); ++i) {
      const Slice& mark = marks[i];
      const Slice& call = calls[1 + i / 2];  // after RequestUse
      EXPECT_EQ(mark.tid, tool::kTrackCrbOnly);
      EXPECT_GE(mark.start, call.start) << mark.name << " " << i;
      EXPECT_LE(mark.start, call.end) << mark.name << " " << i;
      // The same bound as in the JSON test, where it is 200'000 because the report counts in
      // nanoseconds and the timeline in microseconds.
      EXPECT_LT(i % 2 == 0 ? mark.start - call.start : call.end - mark.start, 200.0) << mark.name << " " << i;
    }
  }
}

TEST(Timeline, ShowsTheBurstCountWaitThatAlternatesRegisters) {
  tool::RunOptions options;
  options.hardware = tool::Hardware::Fifo;
  // A burst count of 0 tells the module that it may not transfer a byte yet. It goes on polling
  // the two bytes of the count, and those are the two registers in the name of the wait.
  options.burst_count = 0;
  const tool::BootReport report = Boot(options);
  const std::vector<Slice> waits = Slices(tool::Timeline(report), "wait");
  const auto burst = std::find_if(waits.begin(), waits.end(),
                                  [](const Slice& wait) { return wait.name == "wait TPM_STS+1, TPM_STS+2"; });
  // Asserted, since the iterator is dereferenced on the next line.
  ASSERT_NE(burst, waits.end());
  EXPECT_GT(burst->end - burst->start, 800'000.0);  // the 831-ms wait, in microseconds
}

TEST(Timeline, FindsWaitsOfOneRegisterOrACycleButNotSingleReads) {
  using sim::MmioAccess;
  // One access made by hand: time, address, a size of one byte, whether it is a write, and the
  // value 0. The base is the fixed address of the TPM's registers on PC platforms, so the cases
  // need just the offset.
  auto read = [](uint64_t t, uint32_t offset) { return MmioAccess{t, 0xFED40000 + offset, 1, false, 0}; };
  auto write = [](uint64_t t, uint32_t offset) { return MmioAccess{t, 0xFED40000 + offset, 1, true, 0}; };
  // In the cycle case the first read, of 0x18, is not part of the pattern. The five that follow
  // alternate between 0x19 and 0x1A, hence 5 and not 6. Three reads of one register make a wait,
  // but the reads of 0x30, 0x14 and 0x30 do not, so alternation needs a longer run to count. In
  // the last case the read after the write stands alone and adds no second wait.
  const struct {
    const char* what;
    std::vector<MmioAccess> trace;
    std::vector<size_t> reads;  // of each wait found
  } cases[] = {
      {"three reads of one register", {read(0, 0x18), read(1, 0x18), read(2, 0x18), write(3, 0x18)}, {3}},
      {"two reads are no wait", {read(0, 0x18), read(1, 0x18), write(2, 0x18)}, {}},
      {"a cycle of two",
       {read(0, 0x18), read(1, 0x19), read(2, 0x1A), read(3, 0x19), read(4, 0x1A), read(5, 0x19)},
       {5}},
      {"three different registers", {read(0, 0x30), read(1, 0x14), read(2, 0x30), write(3, 0x30)}, {}},
      {"data reads are a transfer", {read(0, 0x24), read(1, 0x24), read(2, 0x24), read(3, 0x24)}, {}},
      {"a write ends a wait", {read(0, 0x18), read(1, 0x18), read(2, 0x18), write(3, 0x00), read(4, 0x18)}, {3}},
  };
  for (const auto& c : cases) {
    // No boot runs here. The report is empty but for the hardware and the trace, which is all that
    // this test provides to the search.
    tool::BootReport report;
    report.options.hardware = tool::Hardware::Fifo;
    report.trace = c.trace;
    std::vector<size_t> found;
    // Comparing the list of counts checks both how many waits were found and their order.
    for (const tool::RegisterWait& wait : tool::FindRegisterWaits(report)) found.push_back(wait.reads);
    EXPECT_EQ(found, c.reads) << c.what;
  }
}

// ---------------------------------------------------------------------------
// An external swtpm: the tool boots against it, and afterwards tpm2-tools,
// another client of the same TPM, sees the hierarchies disabled.

bool OnPath(const char* program) {
  // An unset PATH is treated as an empty one, which holds no entries, so nothing is found.
  // Building a string from the null pointer would not be allowed.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class ExternalSwtpm : public testing::Test {
 protected:
  void SetUp() override {
    TPMPEI_REQUIRE_TOOL(OnPath("swtpm"), "swtpm");
    // The command socket on a free port and the control socket on the next
    // one, as the tool and tpm2-tools expect them. swtpm daemonizes once
    // both listen, so the sockets accept connections as soon as the spawned
    // process has exited. A port taken in between makes swtpm fail; then
    // another pair is tried.
    for (int attempt = 0; attempt < 10 && daemon_ <= 0; ++attempt) {
      // Listening for a moment is how a free pair of ports is found. The number is kept in port_
      // for swtpm and for the tests.
      const int server = Listen(0, &port_);
      uint16_t ctrl_port = 0;
      const int ctrl = server >= 0 && port_ < 65535 ? Listen(static_cast<uint16_t>(port_ + 1), &ctrl_port) : -1;
      // Both probes are closed before swtpm starts, since it has to bind these ports itself.
      if (server >= 0) close(server);
      if (ctrl < 0) continue;
      close(ctrl);
      StartSwtpm();
    }
    // daemon_ stays at 0 or below if no attempt worked, and the message then carries swtpm's own
    // log.
    ASSERT_GT(daemon_, 0) << "swtpm did not start: " << ReadFile(dir_.path() / "swtpm.log");
  }

  // Virtual, so that a derived fixture can change the addresses and keep the search for ports.
  // SetUp runs after construction, so its call reaches the derived version.
  virtual void StartSwtpm() {
    StartSwtpm({"--server", "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port_), "--ctrl",
                "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port_ + 1)});
  }

  void StartSwtpm(const std::vector<std::string>& sockets) {
    const fs::path pid_file = dir_.path() / "swtpm.pid";
    std::vector<std::string> args = {"swtpm", "socket", "--tpm2"};
    args.insert(args.end(), sockets.begin(), sockets.end());
    // The strings are spelled out as std::string because all elements of a braced list in a for
    // loop must have one type.
    for (const std::string& arg : {std::string("--tpmstate"), "dir=" + dir_.path().string(), std::string("--log"),
                                   "file=" + (dir_.path() / "swtpm.log").string(), std::string("--pid"),
                                   "file=" + pid_file.string(), std::string("--daemon")}) {
      args.push_back(arg);
    }
    // The server forks itself away (--daemon) once it listens.
    if (test_support::RunProcess(args, {.capture = false}).exit_status != 0) return;
    // The process started above has already exited, and the server that lives on is another one,
    // so its id has to come from the pid file. A missing or empty file gives 0, which SetUp treats
    // as a failed start.
    daemon_ = std::atoi(ReadFile(pid_file).c_str());
  }

  void TearDown() override {
    // The check is more than tidiness: kill with 0 would signal the test's own process group, and
    // with -1 every process it may signal.
    if (daemon_ > 0) kill(daemon_, SIGTERM);
  }

  std::string Server() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

  TempDir dir_;
  uint16_t port_ = 0;
  pid_t daemon_ = -1;
};

// The value tpm2-tools print for one field ("phEnable:   0"), or -1.
int FieldValue(const std::string& text, const std::string& field) {
  // The colon is part of the search so that "phEnable" does not stop at "phEnableNV".
  const size_t at = text.find(field + ":");
  if (at == std::string::npos) return -1;
  // Skips spaces but not line ends, so a field without a value gives -1 and does not pick up a
  // digit from the next line.
  const size_t digit = text.find_first_not_of(' ', at + field.size() + 1);
  if (digit == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[digit]))) return -1;
  // Reads one digit, which is enough for flags that are 0 or 1.
  return text[digit] - '0';
}

TEST_F(ExternalSwtpm, IsLeftWithItsHierarchiesDisabledAsTpm2ToolsSee) {
  const ToolRun run = RunTool({"--json", "--tpm-server", Server(), "--expect", "locked"});
  // Asserted, because after a failed run there may be no document to parse.
  ASSERT_EQ(run.exit_status, 0) << run.err << ReadFile(dir_.path() / "swtpm.log");
  const Json doc = Json::parse(run.out);
  EXPECT_EQ(doc["tpm"]["ph_enable"], false);
  EXPECT_EQ(doc["tpm"]["sh_enable"], false);
  EXPECT_EQ(doc["tpm"]["eh_enable"], false);
  EXPECT_EQ(doc["tpm"]["shutdown"], true);

  // Required this late on purpose: the tool's own view has been checked by now, even on a machine
  // without tpm2-tools.
  TPMPEI_REQUIRE_TOOL(OnPath("tpm2_getcap"), "tpm2-tools (tpm2_getcap)");
  const ToolRun query = test_support::RunProcess(
      {"tpm2_getcap", "-T", "swtpm:host=127.0.0.1,port=" + std::to_string(port_), "properties-variable"});
  ASSERT_EQ(query.exit_status, 0) << query.err;
  const size_t at = query.out.find("TPM2_PT_STARTUP_CLEAR:");
  ASSERT_NE(at, std::string::npos) << query.out;
  // Cuts the output down to where the enable flags are listed, so a like-named field further up
  // cannot be taken for one of them.
  const std::string block = query.out.substr(at);
  EXPECT_EQ(FieldValue(block, "phEnable"), 0) << block;
  EXPECT_EQ(FieldValue(block, "shEnable"), 0) << block;
  EXPECT_EQ(FieldValue(block, "ehEnable"), 0) << block;
  // The platform's NV enable is not the lockdown's business.
  EXPECT_EQ(FieldValue(block, "phEnableNV"), 1) << block;
}

// The same on the IPv6 loopback address, written in brackets as in a URL:
// the control channel is found at [::1]:PORT+1.
class ExternalSwtpmIpv6 : public ExternalSwtpm {
 protected:
  void StartSwtpm() override {
    // The qualified name is needed because the override above hides the base class's overload that
    // takes the sockets. The ports were found free on the IPv4 loopback; if one is taken on ::1,
    // swtpm fails to start and SetUp tries another pair.
    ExternalSwtpm::StartSwtpm({"--server", "type=tcp,bindaddr=::1,port=" + std::to_string(port_), "--ctrl",
                               "type=tcp,bindaddr=::1,port=" + std::to_string(port_ + 1)});
  }
};

TEST_F(ExternalSwtpmIpv6, IsReachedByItsBracketedAddress) {
  const ToolRun run = RunTool({"--json", "--tpm-server", "tcp:[::1]:" + std::to_string(port_)});
  ASSERT_EQ(run.exit_status, 0) << run.err << ReadFile(dir_.path() / "swtpm.log");
  const Json doc = Json::parse(run.out);
  EXPECT_EQ(doc["verdict"]["outcome"], "locked");
  // The brackets must come back in the report, so that the address can be given to the tool again
  // as it stands.
  EXPECT_EQ(doc["platform"]["engine"], "swtpm at tcp:[::1]:" + std::to_string(port_));
}

// The same through UNIX sockets: the command socket at PATH, the control
// socket at PATH.ctrl.
class ExternalSwtpmUnix : public ExternalSwtpm {
 protected:
  // Replaces the base version entirely: the sockets are files in this test's own directory, so
  // there are no ports to search for and one attempt is enough.
  void SetUp() override {
    TPMPEI_REQUIRE_TOOL(OnPath("swtpm"), "swtpm");
    socket_ = dir_.path() / "swtpm.sock";
    StartSwtpm({"--server", "type=unixio,path=" + socket_.string(), "--ctrl",
                "type=unixio,path=" + socket_.string() + ".ctrl"});
    ASSERT_GT(daemon_, 0) << "swtpm did not start: " << ReadFile(dir_.path() / "swtpm.log");
  }
  fs::path socket_;
};

TEST_F(ExternalSwtpmUnix, IsLeftWithItsHierarchiesDisabled) {
  const ToolRun run = RunTool({"--json", "--tpm-server", "unix:" + socket_.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err << ReadFile(dir_.path() / "swtpm.log");
  const Json doc = Json::parse(run.out);
  EXPECT_EQ(doc["verdict"]["outcome"], "locked");
  EXPECT_EQ(doc["tpm"]["shutdown"], true);
}

// A server that answers the power-on and then never answers a command: the
// run fails with the server's name within seconds, instead of reporting
// what a silent TPM "answered".
TEST(Tool, ServerThatStopsAnsweringFailsTheRun) {
  FakeServer mute(
      [](int connection) {
        // Power-on (8 bytes), then locality requests (5 bytes): all succeed.
        uint8_t request[8];
        // One buffer serves both kinds of request, as read returns what has arrived, up to 8
        // bytes. When the tool gives up and closes the connection, read returns 0 and the loop
        // ends, which lets the server's destructor join the thread.
        while (read(connection, request, sizeof(request)) > 0) {
          // A result of zero in four bytes means success for each control request, so the tool
          // gets past the set-up and fails at its first command.
          const uint8_t success[4] = {0, 0, 0, 0};
          if (write(connection, success, sizeof(success)) != 4) break;
        }
      },
      true);
  ASSERT_TRUE(mute.ok());
  const ToolRun run = RunTool({"--tpm-server", mute.Server()});
  EXPECT_EQ(run.exit_status, 1);
  // The boot was under way when the server fell silent, but a report based on it would be
  // misleading, so nothing may be printed.
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_NE(run.err.find("the TPM engine failed during the boot: the TPM server " + mute.Server() +
                         ": no response to a command (time-out 3 s)"),
            std::string::npos)
      << run.err;
  EXPECT_LT(run.seconds, 3.0 + 5.0);
}

}  // namespace
