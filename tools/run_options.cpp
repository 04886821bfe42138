/*
 * Turns command-line arguments into a RunOptions and works out what they leave open. One table of
 * rules, built on first use, feeds the parser, the help text and the option table text, so the
 * three agree on which options exist. Each rule's parser judges a single value; ParseOptions runs
 * the table first and then checks how the options combine. Several options stay unset when not
 * given, and functions such as InterfaceTypeCacheValue and PresenceValue derive the value in
 * effect from the hardware when asked, so those defaults do not depend on the order of the
 * arguments.
 */
#include "tools/run_options.h"

#include <algorithm>
#include <functional>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "sim/pei_environment.h"

namespace tool {

// Accepts bare digits only, so signs, spaces and empty text fail. The result is written once the
// whole text has been read, which leaves *value untouched on failure. A lone "0x" is too short to
// count as hexadecimal and then fails on its x as a decimal digit.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty()) return false;
  uint64_t parsed = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    const uint64_t base = hex ? 16 : 10;
    // The first test keeps max - digit from wrapping, as with digit 2 and max 1. The second asks
    // whether another digit still fits. With max 65535, "65536" reaches parsed 6553 and digit 6;
    // (65535 - 6) / 10 is 6552, so it is refused, whereas a last digit of 5 gives 6553 and passes.
    if (digit > max || parsed > (max - digit) / base) return false;  // beyond `max`, checked before it can wrap
    parsed = parsed * base + digit;
  }
  *value = parsed;
  return true;
}

namespace {

// Refuses only an empty name. Whether the file or directory exists or can be used is not looked at
// while parsing.
bool SetFile(const std::string& value, std::optional<std::string>* file) {
  if (value.empty()) return false;
  *file = value;
  return true;
}

// A GUID in registry format, optionally in braces as PCD files write it.
bool ParseGuidText(const std::string& text, EFI_GUID* guid) {
  // The length test comes first, because front() and back() must not be called on an empty string.
  // Braces are removed only as a pair; text with just one goes to ParseGuid unchanged.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    return sim::ParseGuid(text.substr(1, text.size() - 2), guid);
  }
  return sim::ParseGuid(text, guid);
}

// 0 or 1, written as any number is (01, 0x1).
bool ParseFlag(const std::string& text, bool* value) {
  uint64_t number;
  // A maximum of 1 makes ParseNumber refuse anything but 0 and 1, so the comparison below has only
  // two cases to tell apart.
  if (!ParseNumber(text, 1, &number)) return false;
  *value = number == 1;
  return true;
}

// The QEMU board's own devices stand in for these.
constexpr const char* kQemuIdleBypass = "QEMU's tpm-crb model has its own idle-bypass capability";
// These texts give the reason an option does not apply to a QEMU run. A rule without one leaves
// that field out, or sets it to nullptr when a reason for the simulator has to follow, as --flash
// does.
constexpr const char* kQemuBurstCount = "QEMU's tpm-tis model has its own burst count";
constexpr const char* kQemuPresence = "the presence register is there with --hardware crb-only and absent otherwise";
constexpr const char* kQemuHobFile = "the board takes no HOB list file";
constexpr const char* kQemuOwnSwtpm = "each run starts its own swtpm behind QEMU's TPM device";
constexpr const char* kQemuTrace = "QEMU's register accesses are not recorded";
constexpr const char* kQemuTimeline = "a QEMU run has no virtual time axis";
constexpr const char* kQemuBehaviour = "QEMU's TPM models have no behaviour profiles";

// Group headings for the rules. The table keeps the rules of one group together, with the groups
// in the order of these constants, so a new option belongs beside the others of its group.
constexpr const char* kHardware = "Platform hardware";
constexpr const char* kPcd = "PCD tokens (the platform's configuration)";
constexpr const char* kBoot = "Boot";
constexpr const char* kEngine = "TPM engine";
constexpr const char* kQemuBoard = "QEMU board";
constexpr const char* kFaults = "Faults (what the platform gets wrong)";
constexpr const char* kVerdict = "Verdict";
constexpr const char* kOutput = "Output";

// Builds the table in three steps, so that the fault options, which come from their own list, land
// between the QEMU board group and the verdict group. The parsers write only to the RunOptions
// they are given, and a false return means that the value is not acceptable.
std::vector<OptionRule<RunOptions>> MakeRunOptionTable() {
  using O = RunOptions;
  std::vector<OptionRule<RunOptions>> table = {
      {"--hardware", "tis|fifo|crb|crb-only|none", kHardware,
       "what answers at 0xFED40000: a discrete TPM with the TIS FIFO, PTP FIFO or PTP CRB interface, the CRB-only "
       "TPM, or nothing (reads all ones). Default: crb. In a QEMU run: fifo is QEMU's tpm-tis (it presents the PTP "
       "FIFO interface, so tis is refused), crb and crb-only its tpm-crb (crb-only with the presence register of a "
       "PCI device at 00:16.0).",
       "tis, fifo, crb, crb-only or none",
       [](const std::string& v, O* o) {
         // Compares with the same names that HardwareName prints, so a name shown in a message or
         // report can be typed back as a value.
         for (Hardware hardware : sim::kAllTpmHardware) {
           if (v != sim::TpmHardwareName(hardware)) continue;
           o->hardware = hardware;
           return true;
         }
         return false;
       }},
      {"--idle-bypass", "0|1", kHardware,
       "the CRB TPM's idle-bypass capability (TPM_INTERFACE_ID bit 9). Default: 0 with --hardware crb, 1 with "
       "--hardware crb-only (that device asks for command-ready straight after a completed command, which a CRB TPM "
       "takes only with idle bypass). Only with --hardware crb or crb-only.",
       "0 or 1",
       [](const std::string& v, O* o) {
         // The value goes through a local, so the optional is set only after a successful parse.
         // Unset has a meaning of its own: IdleBypassValue then picks the hardware's default.
         bool flag;
         if (!ParseFlag(v, &flag)) return false;
         o->idle_bypass = flag;
         return true;
       },
       kQemuIdleBypass},
      {"--burst-count", "N", kHardware,
       "the FIFO TPM's burst count (0 to 65535). Default: the model's. Only with --hardware tis or fifo.",
       "a number from 0 to 65535",
       [](const std::string& v, O* o) {
         uint64_t n;
         // The limit is applied before the narrowing cast, so the cast cannot lose bits.
         if (!ParseNumber(v, 0xFFFF, &n)) return false;
         o->burst_count = static_cast<uint32_t>(n);
         return true;
       },
       kQemuBurstCount},
      {"--presence", "0xVALUE", kHardware,
       "value of the PCIe configuration register at 0xF00B0040 that tells whether the CRB-only TPM is present (low "
       "nibble all ones: absent). Default: 0 (present) with --hardware crb-only, otherwise not mapped (all ones).",
       "a 32-bit value such as 0x0 or 0xFFFFFFFF",
       [](const std::string& v, O* o) {
         uint64_t n;
         // A full 32-bit value is taken, and 0 counts as given: PresenceValue returns it instead
         // of the hardware's default.
         if (!ParseNumber(v, 0xFFFFFFFF, &n)) return false;
         o->presence = static_cast<uint32_t>(n);
         return true;
       },
       kQemuPresence},
      {"--behaviour", "NAME[:PARAMETER=VALUE,...]", kHardware,
       "make the TPM behave like a real TPM known to deviate from its interface: one of the behaviour profiles "
       "listed at the end, with its parameters (those not given keep their defaults). Only with the hardware the "
       "profile names. Default: none, the ideal register model.",
       "a profile NAME or NAME:PARAMETER=VALUE,... of those --help lists",
       [](const std::string& v, O* o) {
         sim::Behaviour behaviour;
         std::string unused;
         // The detailed message from ParseBehaviour is dropped, as a rule's parser can only report
         // success or failure. Whether the profile suits the hardware is left to ParseOptions,
         // since --hardware may come later among the arguments.
         if (!sim::ParseBehaviour(v, &behaviour, &unused)) return false;
         o->behaviour = behaviour;
         return true;
       },
       kQemuBehaviour},
      {"--select", "none|discrete|crb-only|GUID", kPcd,
       "token 208 TpmDeviceSelection: the selected device, by name or by GUID (registry format, braces optional). "
       "Default: none (the zero GUID).",
       "none, discrete, crb-only or a GUID such as 286BF25A-C2C3-408C-B3B4-25E6758B7317 (braces optional)",
       [](const std::string& v, O* o) {
         // The fixed names are tried first, and whatever else was typed must then be a GUID. Any
         // well-formed GUID is taken, not just those of the two devices.
         if (v == "none") {
           o->selection = ZeroGuid;
         } else if (v == "discrete") {
           o->selection = DiscreteTpmGuid;
         } else if (v == "crb-only") {
           o->selection = CrbOnlyTpmGuid;
         } else if (!ParseGuidText(v, &o->selection)) {
           return false;
         }
         return true;
       }},
      {"--discrete-enabled", "0|1", kPcd,
       "token 35 DiscreteTpmEnabled. Default: 1, but 0 with --hardware crb-only (no discrete TPM is fitted).", "0 or 1",
       [](const std::string& v, O* o) {
         bool flag;
         if (!ParseFlag(v, &flag)) return false;
         o->discrete_enabled = flag;
         return true;
       }},
      {"--crb-only-enabled", "0|1", kPcd, "token 48 CrbOnlyTpmEnabled. Default: 0, but 1 with --hardware crb-only.",
       "0 or 1",
       [](const std::string& v, O* o) {
         bool flag;
         if (!ParseFlag(v, &flag)) return false;
         o->crb_only_enabled = flag;
         return true;
       }},
      {"--interface-type-cache", "N", kPcd,
       "token 3 InterfaceTypeCache before the boot (0 TIS, 1 PTP FIFO, 2 PTP CRB, 3 absent, 0xFF not yet detected). "
       "Default: the value that matches --hardware (tis 0, fifo 1, crb 2), 0xFF for crb-only and none.",
       "a number from 0 to 255 (0xFF: not yet detected)",
       [](const std::string& v, O* o) {
         uint64_t n;
         // Takes any byte, including values that contradict --hardware or have no meaning to the
         // module, so a run can start from a stale or odd cache.
         if (!ParseNumber(v, 0xFF, &n)) return false;
         o->interface_type_cache = static_cast<uint8_t>(n);
         return true;
       }},
      {"--idle-bypass-cache", "N", kPcd,
       "token 25 IdleBypassCache before the boot (0, 1, 0xFF not yet read). Default: 0xFF.",
       "a number from 0 to 255 (0xFF: not yet read)",
       [](const std::string& v, O* o) {
         uint64_t n;
         if (!ParseNumber(v, 0xFF, &n)) return false;
         o->idle_bypass_cache = static_cast<uint8_t>(n);
         return true;
       }},
      {"--boot-mode", "normal|s3", kBoot, "the boot mode the PEI foundation reports. Default: normal.", "normal or s3",
       [](const std::string& v, O* o) {
         // Only these two spellings are accepted; other text leaves the boot mode as it was.
         if (v == "normal") {
           o->boot_mode = BOOT_WITH_FULL_CONFIGURATION;
         } else if (v == "s3") {
           o->boot_mode = BOOT_ON_S3_RESUME;
         } else {
           return false;
         }
         return true;
       }},
      {"--locality-hob", "VALUE", kBoot,
       "create a LocalityStateHob holding VALUE as its recorded locality state before the module runs (0: nothing "
       "recorded yet). Default: no such HOB.",
       "a 32-bit value",
       [](const std::string& v, O* o) {
         uint64_t n;
         // A value of 0 still sets the optional, which keeps a HOB that holds 0 apart from having
         // no HOB.
         if (!ParseNumber(v, 0xFFFFFFFF, &n)) return false;
         o->locality_hob = static_cast<uint32_t>(n);
         return true;
       }},
      {"--hob-list", "FILE", kBoot,
       "place FILE's bytes verbatim right after the PHIT HOB before the entry runs, with the end-of-list HOB right "
       "after the last byte (before --locality-hob's HOB). FILE holds raw HOBs as they lie in memory, each with its "
       "8-byte header (HobType, HobLength, Reserved; little-endian), of any type and length, whether or not the "
       "lengths add up: a real platform's list, or a corrupt one. A --dump-hob-list file is taken too: its PHIT "
       "and end-of-list HOBs are left out, so a dump replays. Device operations in the list that are not the "
       "module's are never called (the module gets EFI_DEVICE_ERROR). It must be a regular file that fits in the "
       "simulated HOB memory.",
       "a file name", [](const std::string& v, O* o) { return SetFile(v, &o->hob_list_file); }, kQemuHobFile},
      {"--late-hob-list", "FILE", kBoot,
       "the same, appended to the list after the entry has run and before the trigger PPI is installed, as a module "
       "dispatched in between would leave it.",
       "a file name", [](const std::string& v, O* o) { return SetFile(v, &o->late_hob_list_file); }, kQemuHobFile},
      {"--dump-hob-list", "FILE", kBoot,
       "after the boot, write the list's raw bytes from the PHIT HOB to the end of the end-of-list HOB that the "
       "PHIT's EfiEndOfHobList points at.",
       "a file name", [](const std::string& v, O* o) { return SetFile(v, &o->dump_hob_list_file); }},
      {"--tpm-state", "DIR", kEngine,
       "keep the in-process engine's NV state in DIR (loaded if present, created otherwise, saved on every change). "
       "Not with --tpm-server.",
       "a directory", [](const std::string& v, O* o) { return SetFile(v, &o->tpm_state_dir); },
       "each run starts a fresh swtpm"},
      {"--tpm-server", "unix:PATH|tcp:HOST:PORT", kEngine,
       "use an external swtpm instead, reached by its command socket (TCG simulator protocol; control channel on "
       "PORT+1, or PATH.ctrl; an IPv6 HOST in brackets, [::1]), so that other TPM clients can inspect the same TPM "
       "afterwards. The tool powers the TPM off and on before the boot, as a platform reset does. A server silent "
       "for 3 s fails the run.",
       "unix:PATH or tcp:HOST:PORT, PORT from 1 to 65534 (the control channel is on PORT+1)",
       [](const std::string& v, O* o) {
         // The path after "unix:" must not be empty, hence more than 5 characters. Nothing is
         // connected here; only the form of the address is checked.
         bool unix_form = v.rfind("unix:", 0) == 0 && v.size() > 5;
         bool tcp_form = false;
         if (v.rfind("tcp:", 0) == 0) {
           // The last colon separates the port, so an IPv6 host in brackets may contain colons of
           // its own. In "tcp:[::1]:2321" it is at index 9 and the port is 2321. The index must
           // exceed 4 so that the host is not empty: "tcp::2321" has its last colon at 4 and
           // "tcp:2321" at 3, and both are refused.
           size_t colon = v.rfind(':');
           uint64_t port;
           // The control channel is on PORT+1, so 65535 cannot be used.
           tcp_form = colon > 4 && ParseNumber(v.substr(colon + 1), 65534, &port) && port != 0;
         }
         if (!unix_form && !tcp_form) return false;
         o->tpm_server = v;
         return true;
       },
       kQemuOwnSwtpm},
      {"--flash", "FILE", kQemuBoard,
       "the board's flash image to boot. Default: the one this build made (build/host/board/flash.bin).", "a file name",
       [](const std::string& v, O* o) { return SetFile(v, &o->flash_file); }, nullptr,
       "the simulator runs the module's host build, not a flash image"},
  };
  // Each kind of fault is an option of its own.
  for (const FaultKind& kind : FaultKinds()) {
    // The parser holds a reference to its kind, and the finished table lives until the program
    // ends. The list that FaultKinds() returns must therefore live as long and must not move its
    // elements.
    table.push_back({kind.option, kind.value, kFaults, kind.help, kind.expected,
                     [&kind](const std::string& v, O* o) {
                       std::optional<Fault> fault = ParseFault(kind, v);
                       if (!fault) return false;
                       // Faults are appended and do not replace one another, so several can be set
                       // for different steps or signals. ParseOptions refuses two on the same
                       // target.
                       o->faults.push_back(*fault);
                       return true;
                     },
                     kind.qemu_refusal});
  }
  // A nullptr in the second field marks an option without a value, whose parser ignores its text.
  // An assignment such as o->json = true yields true, so it sets the flag and reports success in
  // one go. The parsers of --help and --version change no option.
  const std::vector<OptionRule<RunOptions>> rest = {
      {"--expect", "locked|open", kVerdict,
       "exit with status 3 unless the TPM ends as given: locked (platform, owner and endorsement hierarchies all "
       "read back disabled) or open.",
       "locked or open",
       [](const std::string& v, O* o) {
         if (v == "locked") {
           o->expect = Outcome::Locked;
         } else if (v == "open") {
           o->expect = Outcome::Open;
         } else {
           return false;
         }
         return true;
       }},
      {"--trace", nullptr, kOutput, "also report every register access (time, width, address, register, value).", "",
       [](const std::string&, O* o) { return o->trace = true; }, kQemuTrace},
      {"--bytes", nullptr, kOutput, "also report the bytes of every command and response, in hexadecimal.", "",
       [](const std::string&, O* o) { return o->bytes = true; }},
      {"--timeline", "FILE", kOutput,
       "write a Chrome trace-event JSON file (open it in Perfetto): TPM commands, register polls and performance "
       "marks on the virtual time axis.",
       "a file name", [](const std::string& v, O* o) { return SetFile(v, &o->timeline_file); }, kQemuTimeline},
      {"--json", nullptr, kOutput,
       "print one JSON document instead of the summary (tools/run_report.schema.json); standard output then holds "
       "only that document.",
       "", [](const std::string&, O* o) { return o->json = true; }},
      {"--help", nullptr, kOutput, "print this help.", "", [](const std::string&, O*) { return true; }},
      {"--version", nullptr, kOutput, "print the tool's version.", "", [](const std::string&, O*) { return true; }},
  };
  table.insert(table.end(), rest.begin(), rest.end());
  return table;
}

}  // namespace

// A value from the command line wins even if it contradicts the hardware. Otherwise the cache
// matches a TIS, FIFO or CRB TPM, while crb-only and none start as not yet known.
uint8_t InterfaceTypeCacheValue(const RunOptions& options) {
  if (options.interface_type_cache) return *options.interface_type_cache;
  switch (options.hardware) {
    case Hardware::Tis:
      return InterfaceTis;
    case Hardware::Fifo:
      return InterfaceFifo;
    case Hardware::Crb:
      return InterfaceCrb;
    case Hardware::CrbOnly:
    case Hardware::None:
      break;
  }
  return PcdNotYetKnown;
}

// Hardware `none` also counts as enabled: unless the option says otherwise, the discrete TPM is
// configured even when nothing answers at its address.
bool DiscreteEnabledValue(const RunOptions& options) {
  if (options.discrete_enabled) return *options.discrete_enabled;
  return options.hardware != Hardware::CrbOnly;
}

// The mirror image of DiscreteEnabledValue, so with neither option given exactly one of the two
// devices is enabled.
bool CrbOnlyEnabledValue(const RunOptions& options) {
  if (options.crb_only_enabled) return *options.crb_only_enabled;
  return options.hardware == Hardware::CrbOnly;
}

// Returns the first match in the order the faults were given, or null. Further faults of the same
// kind on other steps are not seen by this lookup. The pointer leads into options.faults, so it
// ends with the options or with a change to that vector. Converting to std::string compares the
// text and not the two pointers.
const Fault* FindFault(const RunOptions& options, const char* option) {
  for (const Fault& fault : options.faults) {
    if (std::string(fault.kind->option) == option) return &fault;
  }
  return nullptr;
}

const char* PlatformName(Platform platform) { return platform == Platform::Qemu ? "qemu" : "simulator"; }

// A discrete CRB TPM therefore starts without idle bypass. TIS, FIFO and none yield false too, and
// ParseOptions does not let the option be given for them.
bool IdleBypassValue(const RunOptions& options) {
  if (options.idle_bypass) return *options.idle_bypass;
  return options.hardware == Hardware::CrbOnly;
}

// An empty result means that the register is not mapped at all, which is not the same as a
// register that reads 0.
std::optional<uint32_t> PresenceValue(const RunOptions& options) {
  if (options.presence) return options.presence;
  if (options.hardware == Hardware::CrbOnly) return 0;
  return std::nullopt;
}

const char* HardwareName(Hardware hardware) { return sim::TpmHardwareName(hardware); }

// Tests the bit for the hardware in the profile's mask, in which several bits may be set. The
// behaviour must come from a successful ParseBehaviour, because its profile pointer is followed
// without a check. No profile applies to `none`.
bool BehaviourApplies(const sim::Behaviour& behaviour, Hardware hardware) {
  const uint8_t interfaces = behaviour.profile->interfaces;
  switch (hardware) {
    case Hardware::Tis:
      return (interfaces & sim::kBehaviourTis) != 0;
    case Hardware::Fifo:
      return (interfaces & sim::kBehaviourPtpFifo) != 0;
    case Hardware::Crb:
      return (interfaces & sim::kBehaviourPtpCrb) != 0;
    case Hardware::CrbOnly:
      return (interfaces & sim::kBehaviourCrbOnly) != 0;
    case Hardware::None:
      break;
  }
  return false;
}

namespace {

// "--hardware tis, fifo": the hardware a profile applies to.
std::string BehaviourInterfaces(const sim::Behaviour& behaviour) {
  std::string names;
  // `none` is left out because BehaviourApplies is false for it. The option name is written before
  // the first match only, and if nothing matches the text stays empty.
  for (Hardware hardware : {Hardware::Tis, Hardware::Fifo, Hardware::Crb, Hardware::CrbOnly}) {
    if (!BehaviourApplies(behaviour, hardware)) continue;
    names += std::string(names.empty() ? "--hardware " : ", ") + HardwareName(hardware);
  }
  return names;
}

// The profiles as --help lists them, from their own table.
std::string BehaviourHelp() {
  std::string text = "\nBehaviour profiles (--behaviour), with their parameters and defaults:\n";
  for (const sim::BehaviourProfile& profile : sim::BehaviourProfiles()) {
    sim::Behaviour defaults;
    std::string unused;
    // Parsing the bare name fills in the defaults, so the help shows the very values that a run
    // gets when no parameters are given. The result is not checked, as the name comes from the
    // profile table itself.
    sim::ParseBehaviour(profile.name, &defaults, &unused);
    text += "  " + defaults.Text() + "\n";
    text += "      " + BehaviourInterfaces(defaults) + ": " + profile.summary + "\n";
    for (const sim::BehaviourParameter& parameter : profile.parameters) {
      text += std::string("      ") + parameter.name + ": " + parameter.meaning + "\n";
    }
  }
  return text;
}

}  // namespace

const std::vector<OptionRule<RunOptions>>& RunOptionTable() {
  // Built on the first call and kept until the program ends, so the returned reference can be
  // held. C++ guarantees that this initialisation runs once, even when threads call at the same
  // time.
  static const std::vector<OptionRule<RunOptions>> table = MakeRunOptionTable();
  return table;
}

// Values are parsed first and combinations checked afterwards, because an option may stand before
// the --hardware it depends on. The first check that fails writes *error and ends the function, so
// one problem is reported at a time. After an error *options may already hold some of the values,
// so callers should go by the outcome.
ParseOutcome ParseOptions(const std::vector<std::string>& args, RunOptions* options, std::string* error) {
  // The platform is an input: it must be set in *options before the call, since it is passed to
  // the table parser and tested again below.
  const ParseOutcome outcome = ParseWithTable(RunOptionTable(), options->platform, args, options, error);
  // Outcomes other than Run leave here, so a request for help or the version is not turned into an
  // error by a bad combination.
  if (outcome != ParseOutcome::Run) return outcome;
  // Recognises both "--hardware tis" and "--hardware=tis". It only affects the wording: the
  // messages below add "(the default)" when the user did not choose the hardware and might wonder
  // where it came from.
  const bool named_hardware = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg == "--hardware" || arg.rfind("--hardware=", 0) == 0;
  });
  const std::string hardware =
      std::string("--hardware ") + HardwareName(options->hardware) + (named_hardware ? "" : " (the default)");
  // A value the hardware never reads would be echoed as if it had an effect.
  if (options->idle_bypass && options->hardware != Hardware::Crb && options->hardware != Hardware::CrbOnly) {
    *error = "option --idle-bypass is a CRB TPM's capability (--hardware crb or crb-only); " + hardware +
             " has no such register";
    return ParseOutcome::Error;
  }
  // Asks whether the option was given, not what it holds, so a burst count of 0 is refused on CRB
  // hardware as well.
  if (options->burst_count && options->hardware != Hardware::Tis && options->hardware != Hardware::Fifo) {
    *error = "option --burst-count is a FIFO TPM's (--hardware tis or fifo); " + hardware + " has no burst count";
    return ParseOutcome::Error;
  }
  // Testing that a behaviour was given comes first, as both the check and the message dereference
  // it.
  if (options->behaviour && !BehaviourApplies(*options->behaviour, options->hardware)) {
    *error = "option --behaviour " + std::string(options->behaviour->profile->name) + " is a behaviour of " +
             BehaviourInterfaces(*options->behaviour) + "; " + hardware + " has no such interface";
    return ParseOutcome::Error;
  }
  // QEMU's tpm-tis presents the PTP FIFO interface: there is no TIS TPM to
  // boot against.
  if (options->platform == Platform::Qemu && options->hardware == Hardware::Tis) {
    *error =
        "option --hardware tis does not apply to a QEMU run: its tpm-tis device presents the PTP FIFO "
        "interface (use --hardware fifo)";
    return ParseOutcome::Error;
  }
  // The external TPM keeps its own state; a directory for it would be
  // silently ignored.
  if (options->tpm_state_dir && options->tpm_server) {
    *error = "options --tpm-state and --tpm-server exclude each other (swtpm keeps its own state)";
    return ParseOutcome::Error;
  }
  // Two faults on one step or signal: the later would silently win.
  for (size_t i = 0; i < options->faults.size(); ++i) {
    // Starting j below i compares each pair once and keeps a fault from being matched with itself.
    // If the first and third faults clash, the loop stops at i = 2, j = 0, and the message quotes
    // the two values in the order they were given.
    for (size_t j = 0; j < i; ++j) {
      if (SameTarget(options->faults[i], options->faults[j])) {
        *error = "option " + std::string(options->faults[i].kind->option) + " is given twice for the same " +
                 (options->faults[i].kind->target == FaultTarget::PerStep     ? "step"
                  : options->faults[i].kind->target == FaultTarget::PerSignal ? "signal"
                                                                              : "platform") +
                 ": '" + options->faults[j].value + "' and '" + options->faults[i].value + "'";
        return ParseOutcome::Error;
      }
    }
  }
  return ParseOutcome::Run;
}

std::string VersionText() { return std::string("tpmpei-run ") + TPMPEI_VERSION + "\n"; }

// The option and profile lists are generated from the tables that parsing uses, so a new rule
// shows up by itself. The usage lines, the notes on numbers and paths and the exit statuses are
// fixed text and have to be edited by hand when the behaviour changes.
std::string HelpText() {
  return R"(Usage: tpmpei-run [qemu] [OPTION]...
       tpmpei-run matrix [OPTION]...   (see tpmpei-run matrix --help)
Boots the TPM PEI module and reports what it did: the commands that reached
each TPM device, the TPM's hierarchies afterwards, the router HOBs, the PCD
tokens and the performance records, and the verdict.

On the simulated platform (the default) the PEI foundation runs the module's
entry point with the platform's PCD configuration, then installs the lockdown
trigger PPI; the TPM is a real TPM 2.0 engine (libtpms in-process, or an
external swtpm) behind register-level models, on a virtual time axis.
With `qemu` the board's flash image boots from the x86 reset vector in QEMU's
q35 machine against QEMU's own TPM device models backed by a fresh swtpm;
the board reports what it saw, and the same verdict is drawn from it.
)" + OptionHelp(RunOptionTable()) +
         R"(
The summary starts with the verdict: "verdict: locked", or "verdict: open: "
and the reason in the platform's terms.

Options take their value as the next argument or after '=' (--select=none).
Numbers are decimal (leading zeros too: 010 is ten) or 0x-prefixed
hexadecimal. Relative paths are taken from the current directory.
Exit status: 0 when the boot ran (and, with --expect, ended as expected);
3 when it ended otherwise than --expect says; 2 for a bad option; 1 when the
platform could not be set up, its TPM engine failed or the board did not
finish (an unreachable or silent --tpm-server, an unusable --tpm-state
directory or state file or --hob-list file, TPM state that could not be
saved, an unwritable --timeline file, QEMU or swtpm missing or failing).
)" + BehaviourHelp();
}

// Uses the same table as ParseOptions and HelpText, so this listing takes in new rules without any
// change here.
std::string RunOptionTableText() { return OptionTableText("run", RunOptionTable()); }

}  // namespace tool
