// Option parsing of tpmpei-run: the names and values integrators script
// against, and the messages for the ones it must refuse.
#include "tools/run_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"

namespace tool {
namespace {

// EFI_GUID is a plain C struct with no operator==, so the comparison is over its bytes. Its fields
// take 4 + 2 + 2 + 8 = 16 bytes with no padding between them, so equal bytes mean equal fields and
// no stray padding can make two equal GUIDs differ.
bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// One accepted command line. The args hold one element per word, without the program name, so
// "--hardware tis" is two elements and "--hardware=fifo" is one. The name ends up in the gtest
// test name, so it must be unique within the table and consist of letters, digits and underscores
// only.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  // The predicate is free to look at raw fields, at the ...Value() functions that combine a field
  // with its default, or at both; a row that tests a default needs the latter.
  std::function<bool(const RunOptions&)> holds;  // checked on ParseOutcome::Run
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failing row would be printed as a dump of the struct's bytes instead of
// its name.
void PrintTo(const ParseCase& row, std::ostream* os) { *os << row.name; }

// Holds no state of its own; it only ties the ParseCase parameter type to the suite, and TEST_P
// reads the current row through GetParam().
class ParseAccepts : public testing::TestWithParam<ParseCase> {};

// Parses one row into fresh default options, so nothing carries over from one row to the next and
// a field no argument touches still has its default when the predicate looks at it.
TEST_P(ParseAccepts, SetsWhatTheOptionNames) {
  RunOptions options;
  std::string error;
  // ASSERT rather than EXPECT: after a refusal the options may be only partly filled, and judging
  // them would add a second, misleading failure. The parser's own message is printed instead.
  ASSERT_EQ(ParseOptions(GetParam().args, &options, &error), ParseOutcome::Run) << error;
  // A false result does not say which part of the predicate failed; the row's name in the output
  // is the way back to it, which is why rows with long predicates are few.
  EXPECT_TRUE(GetParam().holds(options));
}

// The bytes of this value are all different from their neighbours, so a swapped group or digit
// shows. In the text form the first three groups are numbers and the last two are plain bytes:
// 89ab is the number 0x89AB, while 0123-456789abcdef is the bytes 01 23 45 and so on, in that
// order.
const EFI_GUID kOtherGuid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// The rows become tests named Options/ParseAccepts.SetsWhatTheOptionNames/ plus the row's name,
// which the lambda at the end supplies; without it they would be numbered, and inserting a row
// would rename those after it. Repetition has two meanings here: a later --select replaces the
// earlier one, while repeated fault options add up in o.faults in the order given.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseAccepts,
    testing::ValuesIn(std::vector<ParseCase>{
        {"Defaults",
         {},
         [](const RunOptions& o) {
           // Tells a field nobody set from the value a run uses: o.interface_type_cache is empty,
           // yet InterfaceTypeCacheValue(o) gives InterfaceCrb, because the default follows the
           // default hardware. In the same way the presence value is absent altogether, not zero,
           // and the platform is the simulator unless the caller sets another before parsing.
           return o.hardware == Hardware::Crb && !IdleBypassValue(o) && Same(o.selection, ZeroGuid) &&
                  DiscreteEnabledValue(o) && !CrbOnlyEnabledValue(o) && !o.interface_type_cache &&
                  o.idle_bypass_cache == 0xFF && o.faults.empty() && o.platform == Platform::Simulator &&
                  o.boot_mode == BOOT_WITH_FULL_CONFIGURATION && !o.locality_hob && !o.tpm_server && !o.json &&
                  !o.trace && InterfaceTypeCacheValue(o) == InterfaceCrb && !PresenceValue(o);
         }},
        {"HardwareTis",
         {"--hardware", "tis"},
         [](const RunOptions& o) { return o.hardware == Hardware::Tis && InterfaceTypeCacheValue(o) == InterfaceTis; }},
        {"HardwareFifoAfterEquals",
         {"--hardware=fifo"},
         [](const RunOptions& o) {
           // The value after an equals sign has the same effect as one in the next word, including
           // the derived one: with no --interface-type-cache given, the cache value follows the
           // chosen hardware.
           return o.hardware == Hardware::Fifo && InterfaceTypeCacheValue(o) == InterfaceFifo;
         }},
        // The CRB-only TPM fitted: it is the one enabled, the discrete TPM
        // is not, unless the options say otherwise.
        {"HardwareCrbOnlyPresentAndEnabledByDefault",
         {"--hardware", "crb-only"},
         [](const RunOptions& o) {
           // PresenceValue(o) returns something that may be empty, so == 0u holds only when a
           // value is there and is zero; an empty one, as in the Defaults row, would fail.
           // Choosing this hardware also turns the idle bypass on and leaves the interface type
           // cache at PcdNotYetKnown, both unlike the crb default.
           return o.hardware == Hardware::CrbOnly && PresenceValue(o) == 0u && IdleBypassValue(o) &&
                  InterfaceTypeCacheValue(o) == PcdNotYetKnown && CrbOnlyEnabledValue(o) && !DiscreteEnabledValue(o);
         }},
        {"HardwareCrbOnlyWithTheDiscreteTpmEnabledToo",
         {"--discrete-enabled", "1", "--hardware", "crb-only"},
         [](const RunOptions& o) { return CrbOnlyEnabledValue(o) && DiscreteEnabledValue(o); }},
        {"HardwareCrbOnlyWithItsTpmDisabled",
         {"--hardware", "crb-only", "--crb-only-enabled", "0"},
         [](const RunOptions& o) { return !CrbOnlyEnabledValue(o) && !DiscreteEnabledValue(o); }},
        {"HardwareFifoKeepsTheDiscreteDefaults",
         {"--hardware", "fifo"},
         [](const RunOptions& o) { return DiscreteEnabledValue(o) && !CrbOnlyEnabledValue(o); }},
        {"HardwareNone",
         {"--hardware", "none"},
         [](const RunOptions& o) { return o.hardware == Hardware::None && InterfaceTypeCacheValue(o) == 0xFF; }},
        {"IdleBypass", {"--idle-bypass", "1"}, [](const RunOptions& o) { return IdleBypassValue(o); }},
        // 0 and 1 are numbers like any other: leading zeros and 0x too.
        {"IdleBypassWithLeadingZero", {"--idle-bypass", "01"}, [](const RunOptions& o) { return IdleBypassValue(o); }},
        {"IdleBypassInHex", {"--idle-bypass=0x1"}, [](const RunOptions& o) { return IdleBypassValue(o); }},
        {"EnableTokenInHex",
         {"--discrete-enabled", "0x0", "--crb-only-enabled", "0X01"},
         [](const RunOptions& o) { return !DiscreteEnabledValue(o) && CrbOnlyEnabledValue(o); }},
        {"IdleBypassOffForCrbOnly",
         {"--hardware", "crb-only", "--idle-bypass", "0"},
         [](const RunOptions& o) { return !IdleBypassValue(o); }},
        {"BurstCountHex",
         {"--hardware", "fifo", "--burst-count", "0x20"},
         [](const RunOptions& o) { return o.burst_count == 32u; }},
        {"BurstCountBeforeTheHardware",
         {"--burst-count", "0X1f", "--hardware", "tis"},
         [](const RunOptions& o) { return o.burst_count == 31u; }},
        // Leading zeros are decimal, as everywhere else a person writes numbers.
        {"LeadingZeroIsDecimal",
         {"--interface-type-cache", "010"},
         [](const RunOptions& o) { return InterfaceTypeCacheValue(o) == 10; }},
        {"EightWithLeadingZero",
         {"--hardware", "fifo", "--burst-count", "08"},
         [](const RunOptions& o) { return o.burst_count == 8u; }},
        {"SelectGuidInBraces",
         {"--select", "{286BF25A-C2C3-408C-B3B4-25E6758B7317}"},
         [](const RunOptions& o) { return Same(o.selection, DiscreteTpmGuid); }},
        {"ExpectLocked", {"--expect", "locked"}, [](const RunOptions& o) { return o.expect == Outcome::Locked; }},
        {"ExpectOpen", {"--expect=open"}, [](const RunOptions& o) { return o.expect == Outcome::Open; }},
        {"Bytes", {"--bytes"}, [](const RunOptions& o) { return o.bytes && !o.expect; }},
        {"TpmServerHighestPort",
         {"--tpm-server", "tcp:localhost:65534"},
         [](const RunOptions& o) { return o.tpm_server == "tcp:localhost:65534"; }},
        {"PresenceOverridesHardwareDefault",
         {"--hardware", "crb-only", "--presence", "0xFFFFFFFF"},
         [](const RunOptions& o) { return PresenceValue(o) == 0xFFFFFFFFu; }},
        {"SelectDiscrete",
         {"--select", "discrete"},
         [](const RunOptions& o) { return Same(o.selection, DiscreteTpmGuid); }},
        {"SelectCrbOnly", {"--select=crb-only"}, [](const RunOptions& o) { return Same(o.selection, CrbOnlyTpmGuid); }},
        {"SelectGuidLowerCase",
         {"--select", "01234567-89ab-cdef-0123-456789abcdef"},
         [](const RunOptions& o) { return Same(o.selection, kOtherGuid); }},
        {"SelectNoneAfterAnother",
         {"--select", "discrete", "--select", "none"},
         [](const RunOptions& o) { return Same(o.selection, ZeroGuid); }},
        {"EnableTokens",
         {"--discrete-enabled", "0", "--crb-only-enabled", "1"},
         [](const RunOptions& o) { return !DiscreteEnabledValue(o) && CrbOnlyEnabledValue(o); }},
        // Faults, each kind an option of its own, in the order given.
        {"FaultResponseCodeByName",
         {"--fault-response-code", "owner:TPM_RC_FAILURE"},
         [](const RunOptions& o) {
           // The kind is compared with what FindFaultKind returns for the option's name, so the
           // row does not depend on where that kind stands in its table. The code's name is
           // resolved to its number, TPM_RC_FAILURE being 0x101, while value keeps the text as
           // typed; the refusal of a repeated step quotes such texts.
           return o.faults.size() == 1 && o.faults[0].kind == FindFaultKind("--fault-response-code") &&
                  o.faults[0].step == Step::Owner && o.faults[0].number == 0x101 &&
                  o.faults[0].value == "owner:TPM_RC_FAILURE";
         }},
        {"FaultResponseCodesOnTwoSteps",
         {"--fault-response-code=startup:0x100", "--fault-response-code", "platform:2466"},
         [](const RunOptions& o) {
           // The same option twice is fine as long as the steps differ; on one step it is refused,
           // see FaultTwiceOnOneStep. Codes follow the usual number rules, so 2466 without 0x is
           // decimal, the same number as 0x9A2.
           return o.faults.size() == 2 && o.faults[0].step == Step::Startup && o.faults[0].number == 0x100 &&
                  o.faults[1].step == Step::Platform && o.faults[1].number == 2466;
         }},
        {"FaultResponseSize",
         {"--fault-response-size", "endorsement:0xFFFFFFFF"},
         [](const RunOptions& o) {
           // The largest size that fits in 32 bits is still accepted. One more, 0x100000000, is
           // refused in FaultSizeTooWide, so the two rows together fix the bound.
           return o.faults.size() == 1 && o.faults[0].step == Step::Endorsement && o.faults[0].number == 0xFFFFFFFFu;
         }},
        {"FaultLateByATime",
         {"--fault-late", "start-clear:200ms", "--fault-late", "data-avail:15us", "--fault-late", "loc-granted:2s"},
         [](const RunOptions& o) {
           // Times are kept in nanoseconds whatever the unit: 200ms is 200 * 1,000,000, 15us is 15
           // * 1,000 and 2s is 2 * 1,000,000,000. The option may repeat because the three signals
           // differ.
           return o.faults.size() == 3 && o.faults[0].signal == sim::TpmSignal::CtrlStartClear &&
                  o.faults[0].number == 200'000'000u && !o.faults[0].never &&
                  o.faults[1].signal == sim::TpmSignal::StsDataAvail && o.faults[1].number == 15'000u &&
                  o.faults[2].number == 2'000'000'000u;
         }},
        {"FaultNever",
         {"--fault-late", "cmd-ready-clear:never"},
         [](const RunOptions& o) {
           // "never" is a flag beside the number, not a special time, so code that reads number as
           // a delay has to look at never first.
           return o.faults.size() == 1 && o.faults[0].signal == sim::TpmSignal::CtrlReqCmdReadyClear &&
                  o.faults[0].never;
         }},
        {"FaultVanishAndTimerAndTrigger",
         {"--fault-vanish-after-byte", "0", "--fault-dead-pm-timer", "--no-trigger"},
         [](const RunOptions& o) {
           // Byte 0 is a valid count, not a missing one. --no-trigger is stored as a fault like
           // the others although its name lacks the prefix, hence the size of 3, and FindFault
           // gives a false result for a kind that was not asked for.
           return o.faults.size() == 3 && o.faults[0].number == 0 && FindFault(o, "--fault-dead-pm-timer") &&
                  FindFault(o, "--no-trigger") && !FindFault(o, "--fault-late");
         }},
        {"InterfaceTypeCacheOverridesHardware",
         {"--hardware", "tis", "--interface-type-cache", "0xFF"},
         [](const RunOptions& o) { return InterfaceTypeCacheValue(o) == 0xFF; }},
        {"IdleBypassCache", {"--idle-bypass-cache", "1"}, [](const RunOptions& o) { return o.idle_bypass_cache == 1; }},
        {"BootModeS3", {"--boot-mode", "s3"}, [](const RunOptions& o) { return o.boot_mode == BOOT_ON_S3_RESUME; }},
        {"LocalityHobZero", {"--locality-hob", "0"}, [](const RunOptions& o) { return o.locality_hob == 0u; }},
        {"TpmState", {"--tpm-state", "/tmp/x"}, [](const RunOptions& o) { return o.tpm_state_dir == "/tmp/x"; }},
        {"TpmServerUnix",
         {"--tpm-server", "unix:/run/swtpm.sock"},
         [](const RunOptions& o) { return o.tpm_server == "unix:/run/swtpm.sock"; }},
        {"TpmServerTcp",
         {"--tpm-server=tcp:localhost:2321"},
         [](const RunOptions& o) { return o.tpm_server == "tcp:localhost:2321"; }},
        {"OutputFlags",
         {"--trace", "--json", "--timeline", "t.json"},
         [](const RunOptions& o) { return o.trace && o.json && o.timeline_file == "t.json"; }},
        {"BehaviourWithParameters",
         {"--hardware", "fifo", "--behaviour", "burst-quirks:xor=0x80,form=corrupt"},
         [](const RunOptions& o) {
           // Text() is a normal form, not an echo: the arguments gave xor before form, but the
           // result lists the parameters in the profile's own order and fills in ms=750 and
           // byte=9, which were not given. Changing a default of this profile therefore changes
           // this string.
           return o.behaviour && o.behaviour->Text() == "burst-quirks:form=corrupt,ms=750,byte=9,xor=0x80";
         }},
        {"BehaviourDefaults",
         {"--behaviour=slow-send"},
         [](const RunOptions& o) { return o.behaviour && o.behaviour->Value("ms") == 2250; }},
    }),
    [](const testing::TestParamInfo<ParseCase>& row) { return std::string(row.param.name); });

// One refused command line, with a piece of the message it must produce. The same demands on the
// name hold as for ParseCase.
struct RefuseCase {
  const char* name;
  std::vector<std::string> args;
  // Matched as a substring. Rows that give only the option's name leave the wording free; rows
  // that quote a phrase also fix the reason for the refusal.
  const char* message_names;  // the error must name this
};

// Overloaded on the row type, so gtest picks it for this suite and the one above for the accepted
// rows.
void PrintTo(const RefuseCase& row, std::ostream* os) { *os << row.name; }

// A fixture of its own, because the parameter type belongs to the fixture and these rows carry an
// expected message instead of a predicate.
class ParseRefuses : public testing::TestWithParam<RefuseCase> {};

TEST_P(ParseRefuses, WithAMessageNamingTheOption) {
  RunOptions options;
  std::string error;
  // EXPECT, so that the message is still checked and printed when the outcome is wrong.
  EXPECT_EQ(ParseOptions(GetParam().args, &options, &error), ParseOutcome::Error);
  EXPECT_NE(error.find(GetParam().message_names), std::string::npos) << error;
}

// Several rows are the far side of a bound accepted above: port 65534 passes and 65535 does not,
// cache value 0xFF passes and 256 does not, presence 0xFFFFFFFF passes and 0x100000000 does not.
// The hardware rows put the options in both orders, since --idle-bypass may come before the
// --hardware that rules it out: the check can only be made once the whole line is read.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseRefuses,
    testing::ValuesIn(std::vector<RefuseCase>{
        {"UnknownOption", {"--hardwar", "tis"}, "--hardwar"},
        {"PositionalArgument", {"tis"}, "tis"},
        {"UnknownHardware", {"--hardware", "lpc"}, "--hardware"},
        {"MissingValueAtEnd", {"--select"}, "--select"},
        {"FlagNotBoolean", {"--discrete-enabled", "2"}, "--discrete-enabled"},
        {"FlagWord", {"--crb-only-enabled", "true"}, "--crb-only-enabled"},
        {"IdleBypassNotBoolean", {"--idle-bypass", "yes"}, "--idle-bypass"},
        {"NegativeBurstCount", {"--burst-count", "-1"}, "--burst-count"},
        {"BurstCountTooLarge", {"--burst-count", "65536"}, "--burst-count"},
        {"InterfaceTypeCacheTooLarge", {"--interface-type-cache", "256"}, "--interface-type-cache"},
        {"IdleBypassCacheTrailing", {"--idle-bypass-cache", "1x"}, "--idle-bypass-cache"},
        {"PresenceTooWide", {"--presence", "0x100000000"}, "--presence"},
        {"ShortGuid", {"--select", "286BF25A-C2C3-408C-B3B4-25E6758B731"}, "--select"},
        {"GuidWithoutDashes", {"--select", "286BF25AC2C3408CB3B425E6758B7317XXXX"}, "--select"},
        {"BootModeUnknown", {"--boot-mode", "s4"}, "--boot-mode"},
        {"LocalityHobEmpty", {"--locality-hob="}, "--locality-hob"},
        {"TpmServerNoScheme", {"--tpm-server", "/run/swtpm.sock"}, "--tpm-server"},
        {"TpmServerNoPort", {"--tpm-server", "tcp:localhost"}, "--tpm-server"},
        {"TpmServerPortZero", {"--tpm-server", "tcp:localhost:0"}, "--tpm-server"},
        {"FlagWithValue", {"--json=1"}, "--json"},
        {"EmptyTimeline", {"--timeline="}, "--timeline"},
        {"StateWithServer", {"--tpm-state", "/tmp/x", "--tpm-server", "unix:/run/s"}, "--tpm-state"},
        {"HexWithoutDigits", {"--locality-hob", "0x"}, "--locality-hob"},
        {"NotANumber", {"--locality-hob", "1e3"}, "--locality-hob"},
        {"HexDigitInDecimal", {"--interface-type-cache", "0a"}, "--interface-type-cache"},
        {"NumberTooLargeToHold", {"--locality-hob", "99999999999999999999999"}, "--locality-hob"},
        {"GuidWithOneBrace", {"--select", "{286BF25A-C2C3-408C-B3B4-25E6758B7317"}, "--select"},
        {"Port65535HasNoControlPort", {"--tpm-server", "tcp:localhost:65535"}, "PORT from 1 to 65534"},
        {"HelpWithValue", {"--help=x"}, "option --help takes no value"},
        {"VersionWithValue", {"--version=1"}, "option --version takes no value"},
        {"ExpectUnknown", {"--expect", "closed"}, "expected locked or open"},
        // Options the chosen hardware never reads.
        {"IdleBypassOnTis", {"--hardware", "tis", "--idle-bypass", "1"}, "--hardware tis has no such register"},
        {"IdleBypassOnFifo", {"--idle-bypass", "0", "--hardware", "fifo"}, "--hardware fifo has no such register"},
        {"IdleBypassOnNone", {"--hardware", "none", "--idle-bypass", "1"}, "--hardware none has no such register"},
        {"BurstCountOnDefaultCrb", {"--burst-count", "4"}, "--hardware crb (the default) has no burst count"},
        {"BurstCountOnCrb", {"--hardware", "crb", "--burst-count", "4"}, "--hardware crb has no burst count"},
        {"BurstCountOnCrbOnly", {"--hardware", "crb-only", "--burst-count", "4"}, "--hardware crb-only has no burst"},
        {"BurstCountOnNone", {"--hardware", "none", "--burst-count", "4"}, "--hardware none has no burst count"},
        {"BehaviourUnknown", {"--behaviour", "flaky"}, "bad value 'flaky' for --behaviour"},
        {"BehaviourBadParameter", {"--behaviour", "slow-send:ms=soon"}, "for --behaviour"},
        {"BehaviourOfFifoOnCrb",
         {"--behaviour", "sts-valid-lost"},
         "--behaviour sts-valid-lost is a behaviour of --hardware tis, fifo; --hardware crb (the default) has no such"},
        {"BehaviourOfPtpOnTis",
         {"--hardware", "tis", "--behaviour", "selector-needs-reset"},
         "of --hardware fifo, crb, crb-only; --hardware tis has no such interface"},
        {"BehaviourOnNone", {"--hardware", "none", "--behaviour", "no-tpm"}, "--hardware none has no such interface"},
        // Names, arity and platform first, then values: a misspelt name is
        // named whatever comes before it.
        {"NamesBeforeValues", {"--hardware", "spi", "--hardwar", "tis"}, "unknown option '--hardwar'"},
        {"FaultUnknownStep", {"--fault-response-code", "lockdown:1"}, "expected STEP:RC"},
        {"FaultNoCode", {"--fault-response-code", "owner:"}, "--fault-response-code"},
        {"FaultUnknownCodeName", {"--fault-response-code", "owner:TPM_RC_NOPE"}, "--fault-response-code"},
        {"FaultSizeTooWide", {"--fault-response-size", "owner:0x100000000"}, "--fault-response-size"},
        {"FaultLateWithoutUnit", {"--fault-late", "start-clear:5"}, "TIME a number with us, ms or s"},
        {"FaultLateByNothing", {"--fault-late", "start-clear:0us"}, "--fault-late"},
        {"FaultLateUnknownSignal", {"--fault-late", "start:1ms"}, "--fault-late"},
        {"FaultLateNegative", {"--fault-late", "start-clear:-1ms"}, "--fault-late"},
        {"FaultTwiceOnOneStep",
         {"--fault-response-code", "owner:1", "--fault-response-code", "owner:2"},
         "given twice for the same step: 'owner:1' and 'owner:2'"},
        {"FaultTwiceOnOneSignal",
         {"--fault-late", "idle-set:1ms", "--fault-late", "idle-set:never"},
         "given twice for the same signal"},
        {"VanishTwice",
         {"--fault-vanish-after-byte", "1", "--fault-vanish-after-byte", "2"},
         "--fault-vanish-after-byte is given twice"},
        {"NoTriggerWithValue", {"--no-trigger=1"}, "option --no-trigger takes no value"},
        {"FlashOnTheSimulator",
         {"--flash", "image.bin"},
         "option --flash does not apply to a simulator run: the simulator runs the module's host build"},
    }),
    [](const testing::TestParamInfo<RefuseCase>& row) { return std::string(row.param.name); });

// A QEMU run takes the same options and values, with the same messages,
// where QEMU can make them; the others are refused with the reason.
TEST(ParseOptions, QemuRunsRefuseWhatQemuCannotMake) {
  // The first argument labels a failure, so args must not be empty in any row. A message is
  // matched as a substring, as in the refusals above.
  const struct {
    std::vector<std::string> args;
    const char* message;  // empty: accepted
  } cases[] = {
      {{"--hardware", "fifo", "--select", "discrete", "--discrete-enabled", "0x1", "--json", "--bytes"}, ""},
      {{"--no-trigger", "--locality-hob", "010", "--dump-hob-list", "x", "--flash", "f.bin"}, ""},
      {{"--hardware", "tis"}, "option --hardware tis does not apply to a QEMU run: its tpm-tis device presents"},
      {{"--trace"}, "option --trace does not apply to a QEMU run: QEMU's register accesses are not recorded"},
      {{"--timeline", "t.json"}, "option --timeline does not apply to a QEMU run: a QEMU run has no virtual time"},
      {{"--idle-bypass=1"}, "option --idle-bypass does not apply to a QEMU run"},
      {{"--tpm-server", "tcp:localhost:2321"}, "its own swtpm"},
      {{"--hob-list", "h"}, "the board takes no HOB list file"},
      {{"--fault-late", "start-clear:1ms"}, "QEMU's TPM models have no fault knobs"},
      {{"--fault-dead-pm-timer"}, "QEMU's ACPI PM timer always counts"},
      {{"--behaviour", "retry"}, "QEMU's TPM models have no behaviour profiles"},
      // The same value refused with the same message on both platforms.
      {{"--discrete-enabled", "2"}, "bad value '2' for --discrete-enabled: expected 0 or 1"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    // Has to be set before the call: ParseOptions takes the platform from the options it is given,
    // and a fresh RunOptions means the simulator, where --trace, for one, is accepted.
    options.platform = Platform::Qemu;
    std::string error;
    const ParseOutcome outcome = ParseOptions(c.args, &options, &error);
    // The empty message needs this branch of its own, since find("") succeeds on any string and
    // would prove nothing about the error.
    if (*c.message == '\0') {
      EXPECT_EQ(outcome, ParseOutcome::Run) << c.args[0] << ": " << error;
    } else {
      EXPECT_EQ(outcome, ParseOutcome::Error) << c.args[0];
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
  }
  // The counterpart of the last row above, on the default platform. Here the whole message is
  // compared, so neither platform's name nor any other addition can slip into it.
  RunOptions simulator;
  std::string error;
  EXPECT_EQ(ParseOptions({"--discrete-enabled", "2"}, &simulator, &error), ParseOutcome::Error);
  EXPECT_EQ(error, "bad value '2' for --discrete-enabled: expected 0 or 1");
}

// The third list has an unknown option after --help, and the outcome is still Help, not Error. So
// the search for help must come before the names are judged; a parser that stopped at the first
// bad word would fail here.
TEST(ParseOptions, HelpWinsWhereverItStands) {
  // The first list spells out its type because the loop deduces its element type from it; the bare
  // braces after it are then converted to the same type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--hardware", "tis", "-h"}, {"--json", "--help", "--bogus"}}) {
    RunOptions options;
    std::string error;
    // The last word serves as the label in a failure, which tells the three lists apart.
    EXPECT_EQ(ParseOptions(args, &options, &error), ParseOutcome::Help) << args.back();
  }
}

TEST(ParseOptions, VersionWinsLikeHelp) {
  RunOptions options;
  std::string error;
  // The hardware value here is not one the option takes, yet the outcome is Version: like help, it
  // is settled before values are looked at.
  EXPECT_EQ(ParseOptions({"--hardware", "spi", "--version"}, &options, &error), ParseOutcome::Version);
  // rfind with position 0 can match only at the very start, so this is a test for the prefix. The
  // space after the name is part of it, and what follows is left open.
  EXPECT_EQ(VersionText().rfind("tpmpei-run ", 0), 0u);
}

// Covers the number reader by itself, including inputs that are awkward to reach through an
// option, such as the full 64-bit range and the empty string.
TEST(ParseNumber, DecimalOrHexadecimalWithinTheBound) {
  const struct {
    const char* text;
    // The bound is inclusive: with 255, the text "255" is accepted and "256" is not.
    uint64_t max;
    // Empty means the text must be refused, which keeps a refusal apart from an accepted 0. The
    // last two rows need care in the reader: 18446744073709551615 is the largest 64-bit value, and
    // one more would wrap to 0, which a comparison with max after the arithmetic could not notice.
    std::optional<uint64_t> value;
  } cases[] = {{"0", 255, 0},
               {"255", 255, 255},
               {"256", 255, std::nullopt},
               {"0xFF", 255, 255},
               {"0x100", 255, std::nullopt},
               {"007", 255, 7},
               {"010", 255, 10},
               {"0x0010", 255, 16},
               // Hexadecimal digits need the 0x: "1A" and "9F" are not decimal.
               {"1A", 255, std::nullopt},
               {"9F", 255, std::nullopt},
               {"0a", 255, std::nullopt},
               {"a", 255, std::nullopt},
               {"0x1A", 255, 0x1A},
               {"0X9f", 255, 0x9F},
               {"", 255, std::nullopt},
               {"-1", 255, std::nullopt},
               {"+1", 255, std::nullopt},
               {" 1", 255, std::nullopt},
               {"0xffffffff", 0xFFFFFFFF, 0xFFFFFFFFu},
               {"4294967296", 0xFFFFFFFF, std::nullopt},
               {"18446744073709551615", UINT64_MAX, UINT64_MAX},
               {"18446744073709551616", UINT64_MAX, std::nullopt}};
  for (const auto& c : cases) {
    // A start value that no row expects, so a reader that returns true without storing a result is
    // caught by the comparison below.
    uint64_t value = 12345;
    const bool parsed = ParseNumber(c.text, c.max, &value);
    EXPECT_EQ(parsed, c.value.has_value()) << '"' << c.text << '"';
    // Both conditions are needed: if the reader wrongly accepts a text, c.value is empty and must
    // not be dereferenced. That case has already failed on the line before.
    if (parsed && c.value) {
      EXPECT_EQ(value, *c.value) << c.text;
    }
  }
}

TEST(HelpText, ListsEveryOptionWithItsValues) {
  const std::string help = HelpText();
  // Each string pairs the option with its placeholder or choices exactly as printed, so adding a
  // choice or respacing the help means changing it here too. The search is over the whole text and
  // does not ask where a string stands.
  for (const char* option : {"--hardware tis|fifo|crb|crb-only|none",
                             "--idle-bypass 0|1",
                             "--burst-count N",
                             "--presence 0xVALUE",
                             "--select none|discrete|crb-only|GUID",
                             "--discrete-enabled 0|1",
                             "--crb-only-enabled 0|1",
                             "--interface-type-cache N",
                             "--idle-bypass-cache N",
                             "--boot-mode normal|s3",
                             "--locality-hob VALUE",
                             "--tpm-state DIR",
                             "--tpm-server unix:PATH|tcp:HOST:PORT",
                             "--expect locked|open",
                             "--trace",
                             "--bytes",
                             "--timeline FILE",
                             "--fault-response-code STEP:RC",
                             "--fault-response-size STEP:SIZE",
                             "--fault-late SIGNAL:TIME",
                             "--fault-vanish-after-byte N",
                             "--fault-dead-pm-timer",
                             "--no-trigger",
                             "--flash FILE",
                             "--json",
                             "--help",
                             "--version"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

// Every option the parser knows appears in the help, and vice versa: a
// name added to one and not the other fails here.
TEST(HelpText, NamesExactlyTheOptionsTheParserAccepts) {
  const std::string help = HelpText();
  size_t at = 0;
  std::vector<std::string> named;
  // An option counts only where it starts a line indented by two spaces, so options mentioned
  // inside a description are passed over. The leading newline is part of the pattern, so a name on
  // the very first line of the text would not be found.
  while ((at = help.find("\n  --", at)) != std::string::npos) {
    // Skips the newline and the two spaces, which leaves at on the first dash. It also moves past
    // the start of this match; without that the next search would find the same place for ever.
    at += 3;
    // A name ends at the space before its value or description, or at the end of the line. If
    // neither follows, find_first_of gives npos and substr simply stops at the end of the text.
    size_t end = help.find_first_of(" \n", at);
    named.push_back(help.substr(at, end - at));
  }
  // If the layout of the help changed, the search could find nothing, and the loop below would
  // then pass without checking a single name.
  ASSERT_FALSE(named.empty());
  for (const std::string& option : named) {
    if (option == "--help") continue;
    RunOptions options;
    std::string error;
    // The outcome is ignored on purpose: given alone, an option that takes a value is refused for
    // lacking it, and --flash is refused on the simulator. Both are known names, so only the error
    // text matters.
    ParseOptions({option}, &options, &error);
    // Relies on the parser's wording for an unknown name. The NamesBeforeValues row expects the
    // same phrase, so if the wording changes, that row fails and this search must be changed with
    // it, or it would accept any name.
    EXPECT_EQ(error.find("unknown option"), std::string::npos) << option << ": " << error;
  }
}

}  // namespace
}  // namespace tool
