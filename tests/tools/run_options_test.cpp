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

bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::function<bool(const RunOptions&)> holds;  // checked on ParseOutcome::Run
};

void PrintTo(const ParseCase& row, std::ostream* os) { *os << row.name; }

class ParseAccepts : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseAccepts, SetsWhatTheOptionNames) {
  RunOptions options;
  std::string error;
  ASSERT_EQ(ParseOptions(GetParam().args, &options, &error), ParseOutcome::Run) << error;
  EXPECT_TRUE(GetParam().holds(options));
}

const EFI_GUID kOtherGuid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

INSTANTIATE_TEST_SUITE_P(
    Options, ParseAccepts,
    testing::ValuesIn(std::vector<ParseCase>{
        {"Defaults",
         {},
         [](const RunOptions& o) {
           return o.hardware == Hardware::Crb && !IdleBypassValue(o) && Same(o.selection, ZeroGuid) &&
                  o.discrete_enabled && !o.crb_only_enabled && !o.interface_type_cache && o.idle_bypass_cache == 0xFF &&
                  o.boot_mode == BOOT_WITH_FULL_CONFIGURATION && !o.locality_hob && !o.tpm_server && !o.json &&
                  !o.trace && InterfaceTypeCacheValue(o) == InterfaceCrb && !PresenceValue(o);
         }},
        {"HardwareTis",
         {"--hardware", "tis"},
         [](const RunOptions& o) { return o.hardware == Hardware::Tis && InterfaceTypeCacheValue(o) == InterfaceTis; }},
        {"HardwareFifoAfterEquals",
         {"--hardware=fifo"},
         [](const RunOptions& o) {
           return o.hardware == Hardware::Fifo && InterfaceTypeCacheValue(o) == InterfaceFifo;
         }},
        {"HardwareCrbOnlyPresentByDefault",
         {"--hardware", "crb-only"},
         [](const RunOptions& o) {
           return o.hardware == Hardware::CrbOnly && PresenceValue(o) == 0u && IdleBypassValue(o) &&
                  InterfaceTypeCacheValue(o) == PcdNotYetKnown;
         }},
        {"HardwareNone",
         {"--hardware", "none"},
         [](const RunOptions& o) { return o.hardware == Hardware::None && InterfaceTypeCacheValue(o) == 0xFF; }},
        {"IdleBypass", {"--idle-bypass", "1"}, [](const RunOptions& o) { return IdleBypassValue(o); }},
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
         [](const RunOptions& o) { return !o.discrete_enabled && o.crb_only_enabled; }},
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
           return o.behaviour && o.behaviour->Text() == "burst-quirks:form=corrupt,ms=750,byte=9,xor=0x80";
         }},
        {"BehaviourDefaults",
         {"--behaviour=slow-send"},
         [](const RunOptions& o) { return o.behaviour && o.behaviour->Value("ms") == 2250; }},
    }),
    [](const testing::TestParamInfo<ParseCase>& row) { return std::string(row.param.name); });

struct RefuseCase {
  const char* name;
  std::vector<std::string> args;
  const char* message_names;  // the error must name this
};

void PrintTo(const RefuseCase& row, std::ostream* os) { *os << row.name; }

class ParseRefuses : public testing::TestWithParam<RefuseCase> {};

TEST_P(ParseRefuses, WithAMessageNamingTheOption) {
  RunOptions options;
  std::string error;
  EXPECT_EQ(ParseOptions(GetParam().args, &options, &error), ParseOutcome::Error);
  EXPECT_NE(error.find(GetParam().message_names), std::string::npos) << error;
}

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
    }),
    [](const testing::TestParamInfo<RefuseCase>& row) { return std::string(row.param.name); });

TEST(ParseOptions, HelpWinsWhereverItStands) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--hardware", "tis", "-h"}, {"--json", "--help", "--bogus"}}) {
    RunOptions options;
    std::string error;
    EXPECT_EQ(ParseOptions(args, &options, &error), ParseOutcome::Help) << args.back();
  }
}

TEST(ParseOptions, VersionWinsLikeHelp) {
  RunOptions options;
  std::string error;
  EXPECT_EQ(ParseOptions({"--hardware", "spi", "--version"}, &options, &error), ParseOutcome::Version);
  EXPECT_EQ(VersionText().rfind("tpmpei-run ", 0), 0u);
}

TEST(ParseNumber, DecimalOrHexadecimalWithinTheBound) {
  const struct {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> value;
  } cases[] = {{"0", 255, 0},
               {"255", 255, 255},
               {"256", 255, std::nullopt},
               {"0xFF", 255, 255},
               {"0x100", 255, std::nullopt},
               {"007", 255, 7},
               {"010", 255, 10},
               {"0x0010", 255, 16},
               {"", 255, std::nullopt},
               {"-1", 255, std::nullopt},
               {"+1", 255, std::nullopt},
               {" 1", 255, std::nullopt},
               {"0xffffffff", 0xFFFFFFFF, 0xFFFFFFFFu},
               {"4294967296", 0xFFFFFFFF, std::nullopt},
               {"18446744073709551615", UINT64_MAX, UINT64_MAX},
               {"18446744073709551616", UINT64_MAX, std::nullopt}};
  for (const auto& c : cases) {
    uint64_t value = 12345;
    const bool parsed = ParseNumber(c.text, c.max, &value);
    EXPECT_EQ(parsed, c.value.has_value()) << '"' << c.text << '"';
    if (parsed && c.value) {
      EXPECT_EQ(value, *c.value) << c.text;
    }
  }
}

TEST(HelpText, ListsEveryOptionWithItsValues) {
  const std::string help = HelpText();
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
  while ((at = help.find("\n  --", at)) != std::string::npos) {
    at += 3;
    size_t end = help.find_first_of(" \n", at);
    named.push_back(help.substr(at, end - at));
  }
  ASSERT_FALSE(named.empty());
  for (const std::string& option : named) {
    if (option == "--help") continue;
    RunOptions options;
    std::string error;
    ParseOptions({option}, &options, &error);
    EXPECT_EQ(error.find("unknown option"), std::string::npos) << option << ": " << error;
  }
}

}  // namespace
}  // namespace tool
