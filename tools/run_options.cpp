#include "tools/run_options.h"

#include <algorithm>
#include <functional>
#include <map>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "sim/pei_environment.h"

namespace tool {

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
    if (digit > max || parsed > (max - digit) / base) return false;  // beyond `max`, checked before it can wrap
    parsed = parsed * base + digit;
  }
  *value = parsed;
  return true;
}

namespace {

bool SetFile(const std::string& value, std::optional<std::string>* file) {
  if (value.empty()) return false;
  *file = value;
  return true;
}

// A GUID in registry format, optionally in braces as PCD files write it.
bool ParseGuidText(const std::string& text, EFI_GUID* guid) {
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    return sim::ParseGuid(text.substr(1, text.size() - 2), guid);
  }
  return sim::ParseGuid(text, guid);
}

bool ParseFlag(const std::string& text, bool* value) {
  if (text == "0") {
    *value = false;
  } else if (text == "1") {
    *value = true;
  } else {
    return false;
  }
  return true;
}

struct OptionSpec {
  bool takes_value;
  // Applies the value; false when it is not acceptable. `expected` then
  // names what is.
  std::function<bool(const std::string&, RunOptions*)> apply;
  const char* expected;
};

const std::map<std::string, OptionSpec>& Specs() {
  static const std::map<std::string, OptionSpec> specs = {
      {"--hardware",
       {true,
        [](const std::string& v, RunOptions* o) {
          static const std::map<std::string, Hardware> names = {{"tis", Hardware::Tis},
                                                                {"fifo", Hardware::Fifo},
                                                                {"crb", Hardware::Crb},
                                                                {"crb-only", Hardware::CrbOnly},
                                                                {"none", Hardware::None}};
          auto it = names.find(v);
          if (it == names.end()) return false;
          o->hardware = it->second;
          return true;
        },
        "tis, fifo, crb, crb-only or none"}},
      {"--idle-bypass",
       {true,
        [](const std::string& v, RunOptions* o) {
          bool flag;
          if (!ParseFlag(v, &flag)) return false;
          o->idle_bypass = flag;
          return true;
        },
        "0 or 1"}},
      {"--burst-count",
       {true,
        [](const std::string& v, RunOptions* o) {
          uint64_t n;
          if (!ParseNumber(v, 0xFFFF, &n)) return false;
          o->burst_count = static_cast<uint32_t>(n);
          return true;
        },
        "a number from 0 to 65535"}},
      {"--presence",
       {true,
        [](const std::string& v, RunOptions* o) {
          uint64_t n;
          if (!ParseNumber(v, 0xFFFFFFFF, &n)) return false;
          o->presence = static_cast<uint32_t>(n);
          return true;
        },
        "a 32-bit value such as 0x0 or 0xFFFFFFFF"}},
      {"--behaviour",
       {true,
        [](const std::string& v, RunOptions* o) {
          sim::Behaviour behaviour;
          std::string unused;
          if (!sim::ParseBehaviour(v, &behaviour, &unused)) return false;
          o->behaviour = behaviour;
          return true;
        },
        "a profile NAME or NAME:PARAMETER=VALUE,... of those --help lists"}},
      {"--select",
       {true,
        [](const std::string& v, RunOptions* o) {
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
        },
        "none, discrete, crb-only or a GUID such as 286BF25A-C2C3-408C-B3B4-25E6758B7317 (braces optional)"}},
      {"--discrete-enabled",
       {true, [](const std::string& v, RunOptions* o) { return ParseFlag(v, &o->discrete_enabled); }, "0 or 1"}},
      {"--crb-only-enabled",
       {true, [](const std::string& v, RunOptions* o) { return ParseFlag(v, &o->crb_only_enabled); }, "0 or 1"}},
      {"--interface-type-cache",
       {true,
        [](const std::string& v, RunOptions* o) {
          uint64_t n;
          if (!ParseNumber(v, 0xFF, &n)) return false;
          o->interface_type_cache = static_cast<uint8_t>(n);
          return true;
        },
        "a number from 0 to 255 (0xFF: not yet detected)"}},
      {"--idle-bypass-cache",
       {true,
        [](const std::string& v, RunOptions* o) {
          uint64_t n;
          if (!ParseNumber(v, 0xFF, &n)) return false;
          o->idle_bypass_cache = static_cast<uint8_t>(n);
          return true;
        },
        "a number from 0 to 255 (0xFF: not yet read)"}},
      {"--boot-mode",
       {true,
        [](const std::string& v, RunOptions* o) {
          if (v == "normal") {
            o->boot_mode = BOOT_WITH_FULL_CONFIGURATION;
          } else if (v == "s3") {
            o->boot_mode = BOOT_ON_S3_RESUME;
          } else {
            return false;
          }
          return true;
        },
        "normal or s3"}},
      {"--locality-hob",
       {true,
        [](const std::string& v, RunOptions* o) {
          uint64_t n;
          if (!ParseNumber(v, 0xFFFFFFFF, &n)) return false;
          o->locality_hob = static_cast<uint32_t>(n);
          return true;
        },
        "a 32-bit value"}},
      {"--hob-list",
       {true, [](const std::string& v, RunOptions* o) { return SetFile(v, &o->hob_list_file); }, "a file name"}},
      {"--late-hob-list",
       {true, [](const std::string& v, RunOptions* o) { return SetFile(v, &o->late_hob_list_file); }, "a file name"}},
      {"--dump-hob-list",
       {true, [](const std::string& v, RunOptions* o) { return SetFile(v, &o->dump_hob_list_file); }, "a file name"}},
      {"--tpm-state",
       {true,
        [](const std::string& v, RunOptions* o) {
          if (v.empty()) return false;
          o->tpm_state_dir = v;
          return true;
        },
        "a directory"}},
      {"--tpm-server",
       {true,
        [](const std::string& v, RunOptions* o) {
          bool unix_form = v.rfind("unix:", 0) == 0 && v.size() > 5;
          bool tcp_form = false;
          if (v.rfind("tcp:", 0) == 0) {
            size_t colon = v.rfind(':');
            uint64_t port;
            // The control channel is on PORT+1, so 65535 cannot be used.
            tcp_form = colon > 4 && ParseNumber(v.substr(colon + 1), 65534, &port) && port != 0;
          }
          if (!unix_form && !tcp_form) return false;
          o->tpm_server = v;
          return true;
        },
        "unix:PATH or tcp:HOST:PORT, PORT from 1 to 65534 (the control channel is on PORT+1)"}},
      {"--trace", {false, [](const std::string&, RunOptions* o) { return o->trace = true; }, ""}},
      {"--bytes", {false, [](const std::string&, RunOptions* o) { return o->bytes = true; }, ""}},
      {"--expect",
       {true,
        [](const std::string& v, RunOptions* o) {
          if (v == "locked") {
            o->expect = Outcome::Locked;
          } else if (v == "open") {
            o->expect = Outcome::Open;
          } else {
            return false;
          }
          return true;
        },
        "locked or open"}},
      {"--timeline",
       {true,
        [](const std::string& v, RunOptions* o) {
          if (v.empty()) return false;
          o->timeline_file = v;
          return true;
        },
        "a file name"}},
      {"--json", {false, [](const std::string&, RunOptions* o) { return o->json = true; }, ""}},
  };
  return specs;
}

}  // namespace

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

bool IdleBypassValue(const RunOptions& options) {
  if (options.idle_bypass) return *options.idle_bypass;
  return options.hardware == Hardware::CrbOnly;
}

std::optional<uint32_t> PresenceValue(const RunOptions& options) {
  if (options.presence) return options.presence;
  if (options.hardware == Hardware::CrbOnly) return 0;
  return std::nullopt;
}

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

const char* HardwareName(Hardware hardware) {
  switch (hardware) {
    case Hardware::Tis:
      return "tis";
    case Hardware::Fifo:
      return "fifo";
    case Hardware::Crb:
      return "crb";
    case Hardware::CrbOnly:
      return "crb-only";
    case Hardware::None:
      return "none";
  }
  return "?";
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, RunOptions* options, std::string* error) {
  // --help and --version win wherever they stand, so that a half-typed
  // command line can still ask.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
    if (arg == "--version") return ParseOutcome::Version;
  }
  std::vector<std::string> given;  // the options named, for the checks after the loop
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    size_t equals = name.find('=');
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "--help" || name == "--version") {
      *error = "option " + name + " takes no value";
      return ParseOutcome::Error;
    }
    auto it = Specs().find(name);
    if (it == Specs().end()) {
      *error = "unknown option '" + name + "' (see --help)";
      return ParseOutcome::Error;
    }
    const OptionSpec& spec = it->second;
    if (!spec.takes_value) {
      if (value) {
        *error = "option " + name + " takes no value";
        return ParseOutcome::Error;
      }
    } else if (!value) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value: " + spec.expected;
        return ParseOutcome::Error;
      }
      value = args[++i];
    }
    if (!spec.apply(value.value_or(""), options)) {
      *error = "bad value '" + *value + "' for " + name + ": expected " + spec.expected;
      return ParseOutcome::Error;
    }
    given.push_back(name);
  }
  auto named = [&](const char* option) { return std::find(given.begin(), given.end(), option) != given.end(); };
  const std::string hardware =
      std::string("--hardware ") + HardwareName(options->hardware) + (named("--hardware") ? "" : " (the default)");
  // A value the hardware never reads would be echoed as if it had an effect.
  if (options->idle_bypass && options->hardware != Hardware::Crb && options->hardware != Hardware::CrbOnly) {
    *error = "option --idle-bypass is a CRB TPM's capability (--hardware crb or crb-only); " + hardware +
             " has no such register";
    return ParseOutcome::Error;
  }
  if (options->burst_count && options->hardware != Hardware::Tis && options->hardware != Hardware::Fifo) {
    *error = "option --burst-count is a FIFO TPM's (--hardware tis or fifo); " + hardware + " has no burst count";
    return ParseOutcome::Error;
  }
  if (options->behaviour && !BehaviourApplies(*options->behaviour, options->hardware)) {
    *error = "option --behaviour " + std::string(options->behaviour->profile->name) + " is a behaviour of " +
             BehaviourInterfaces(*options->behaviour) + "; " + hardware + " has no such interface";
    return ParseOutcome::Error;
  }
  // The external TPM keeps its own state; a directory for it would be
  // silently ignored.
  if (options->tpm_state_dir && options->tpm_server) {
    *error = "options --tpm-state and --tpm-server exclude each other (swtpm keeps its own state)";
    return ParseOutcome::Error;
  }
  return ParseOutcome::Run;
}

std::string VersionText() { return std::string("tpmpei-run ") + TPMPEI_VERSION + "\n"; }

std::string HelpText() {
  return R"(Usage: tpmpei-run [OPTION]...
Boots the TPM PEI module on the simulated platform: the PEI foundation runs
the module's entry point with the platform's PCD configuration, then installs
the lockdown trigger PPI, and the tool reports what the module did: the
commands that reached each TPM device, the TPM's hierarchies afterwards, the
router HOBs, the PCD tokens, the performance records and the virtual time.
The TPM is a real TPM 2.0 engine (libtpms in-process, or an external swtpm).

Platform hardware:
  --hardware tis|fifo|crb|crb-only|none
                        what answers at 0xFED40000: a discrete TPM with the
                        TIS FIFO, PTP FIFO or PTP CRB interface, the CRB-only
                        TPM, or nothing (reads all ones). Default: crb.
  --idle-bypass 0|1     the CRB TPM's idle-bypass capability (TPM_INTERFACE_ID
                        bit 9). Default: 0 with --hardware crb, 1 with
                        --hardware crb-only (that device asks for
                        command-ready straight after a completed command,
                        which a CRB TPM takes only with idle bypass). Only
                        with --hardware crb or crb-only.
  --burst-count N       the FIFO TPM's burst count (0 to 65535). Default: the
                        model's. Only with --hardware tis or fifo.
  --presence 0xVALUE    value of the PCIe configuration register at 0xF00B0040
                        that tells whether the CRB-only TPM is present (low
                        nibble all ones: absent). Default: 0 (present) with
                        --hardware crb-only, otherwise not mapped (all ones).
  --behaviour NAME[:PARAMETER=VALUE,...]
                        make the TPM behave like a real TPM known to
                        deviate from its interface (the profiles and their
                        parameters are listed at the end). Default: none,
                        the ideal register model.

PCD tokens (the platform's configuration):
  --select none|discrete|crb-only|GUID
                        token 208 TpmDeviceSelection: the selected device, by
                        name or by GUID (registry format, braces optional).
                        Default: none (the zero GUID).
  --discrete-enabled 0|1
                        token 35 DiscreteTpmEnabled. Default: 1.
  --crb-only-enabled 0|1
                        token 48 CrbOnlyTpmEnabled. Default: 0.
  --interface-type-cache N
                        token 3 InterfaceTypeCache before the boot (0 TIS, 1
                        PTP FIFO, 2 PTP CRB, 3 absent, 0xFF not yet detected).
                        Default: the value that matches --hardware (tis 0,
                        fifo 1, crb 2), 0xFF for crb-only and none.
  --idle-bypass-cache N token 25 IdleBypassCache before the boot (0, 1, 0xFF
                        not yet read). Default: 0xFF.

Boot:
  --boot-mode normal|s3 the boot mode the PEI foundation reports. Default:
                        normal.
  --locality-hob VALUE  create a LocalityStateHob holding VALUE as its
                        recorded locality state before the module runs (0:
                        nothing recorded yet). Default: no such HOB.
  --hob-list FILE       place FILE's bytes verbatim right after the PHIT HOB
                        before the entry runs, with the end-of-list HOB right
                        after the last byte (before --locality-hob's HOB).
                        FILE holds raw HOBs as they lie in memory, each with
                        its 8-byte header (HobType, HobLength, Reserved;
                        little-endian), of any type and length, whether or
                        not the lengths add up: a real platform's list, or a
                        corrupt one. Only a file too large for the simulated
                        HOB memory is refused.
  --late-hob-list FILE  the same, appended to the list after the entry has
                        run and before the trigger PPI is installed, as a
                        module dispatched in between would leave it.
  --dump-hob-list FILE  after the boot, write the list's raw bytes from the
                        PHIT HOB to the end of the end-of-list HOB that the
                        PHIT's EfiEndOfHobList points at.

TPM engine:
  --tpm-state DIR       keep the in-process engine's NV state in DIR (loaded
                        if present, saved on every change). Not with
                        --tpm-server.
  --tpm-server unix:PATH|tcp:HOST:PORT
                        use an external swtpm instead, reached by its command
                        socket (TCG simulator protocol; control channel on
                        PORT+1, or PATH.ctrl), so that other TPM clients can
                        inspect the same TPM afterwards. The tool powers the
                        TPM off and on before the boot, as a platform reset
                        does. A server silent for 3 s fails the run.

Verdict:
  --expect locked|open  exit with status 3 unless the TPM ends as given:
                        locked (platform, owner and endorsement hierarchies
                        all read back disabled) or open.

Output:
  --trace               also report every register access (time, width,
                        address, register, value).
  --bytes               also report the bytes of every command and response,
                        in hexadecimal.
  --timeline FILE       write a Chrome trace-event JSON file (open it in
                        Perfetto): TPM commands, register polls and
                        performance marks on the virtual time axis.
  --json                print one JSON document instead of the summary;
                        standard output then holds only that document.
  --help                print this help.
  --version             print the tool's version.

The summary starts with the verdict: "verdict: locked", or "verdict: open: "
and the reason in the platform's terms.

Options take their value as the next argument or after '=' (--select=none).
Numbers are decimal (leading zeros too: 010 is ten) or 0x-prefixed
hexadecimal. Relative paths are taken from the current directory.
Exit status: 0 when the boot ran (and, with --expect, ended as expected);
3 when it ended otherwise than --expect says; 2 for a bad option; 1 when the
platform could not be set up or its TPM engine failed (an unreachable or
silent --tpm-server, an unusable --tpm-state directory or state file, TPM
state that could not be saved, an unwritable --timeline file).
)" + BehaviourHelp();
}

}  // namespace tool
