// Command-line options as tables: one entry per option with its value, its
// help, what it accepts and on which platform it applies. The parser, the
// --help text and the table that ./run.sh checks before anything is built
// (tools/cli/options.tsv) all come from these entries.
//
// Parsing runs in two passes so that a refusal reads the same whoever
// gives it: first every name, whether it takes a value and whether it
// applies to the platform; then every value, in order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// Where a run happens.
enum class Platform { Simulator, Qemu };

template <typename Options>
struct OptionSpec {
  const char* name;      // "--hardware"
  const char* value;     // the value's form in --help ("tis|fifo|crb|crb-only|none"); null: takes none
  const char* group;     // the --help section it is listed under
  const char* help;      // for --help: what it means and its default
  const char* expected;  // what the value must be, for the message that refuses one
  // Applies the value; false when it is not acceptable.
  std::function<bool(const std::string& value, Options* options)> apply;
  const char* qemu_refusal = nullptr;       // why it does not apply to a QEMU run; null: it does
  const char* simulator_refusal = nullptr;  // why it does not apply to a simulator run; null: it does
};

enum class ParseOutcome { Run, Help, Version, Error };

// The message for an option the platform cannot take.
inline std::string PlatformRefusal(const char* name, Platform platform, const char* why) {
  return std::string("option ") + name + " does not apply to " +
         (platform == Platform::Qemu ? "a QEMU run: " : "a simulator run: ") + why;
}

template <typename Options>
ParseOutcome ParseWithTable(const std::vector<OptionSpec<Options>>& table, Platform platform,
                            const std::vector<std::string>& args, Options* options, std::string* error) {
  // --help and --version win wherever they stand, so that a half-typed
  // command line can still ask.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
    if (arg == "--version") return ParseOutcome::Version;
  }
  struct Given {
    const OptionSpec<Options>* spec;
    std::string value;
  };
  std::vector<Given> given;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    const size_t equals = name.find('=');
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "--help" || name == "--version") {
      *error = "option " + name + " takes no value";
      return ParseOutcome::Error;
    }
    const OptionSpec<Options>* spec = nullptr;
    for (const OptionSpec<Options>& entry : table) {
      if (name == entry.name) spec = &entry;
    }
    if (spec == nullptr) {
      *error = "unknown option '" + name + "' (see --help)";
      return ParseOutcome::Error;
    }
    if (spec->value == nullptr) {
      if (value) {
        *error = "option " + name + " takes no value";
        return ParseOutcome::Error;
      }
    } else if (!value) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value: " + spec->expected;
        return ParseOutcome::Error;
      }
      value = args[++i];
    }
    const char* refusal = platform == Platform::Qemu ? spec->qemu_refusal : spec->simulator_refusal;
    if (refusal != nullptr) {
      *error = PlatformRefusal(spec->name, platform, refusal);
      return ParseOutcome::Error;
    }
    given.push_back({spec, value.value_or("")});
  }
  for (const Given& option : given) {
    if (!option.spec->apply(option.value, options)) {
      *error = "bad value '" + option.value + "' for " + option.spec->name + ": expected " + option.spec->expected;
      return ParseOutcome::Error;
    }
  }
  return ParseOutcome::Run;
}

// The option entries of --help: each group's heading once, then its
// options, the help wrapped beside or under the name.
template <typename Options>
std::string OptionHelp(const std::vector<OptionSpec<Options>>& table) {
  constexpr size_t kHelpColumn = 24;
  constexpr size_t kWidth = 78;
  std::string out;
  std::string group;
  for (const OptionSpec<Options>& spec : table) {
    if (group != spec.group) {
      group = spec.group;
      out += "\n" + group + ":\n";
    }
    std::string head = std::string("  ") + spec.name + (spec.value != nullptr ? std::string(" ") + spec.value : "");
    std::string help = spec.help;
    if (spec.qemu_refusal != nullptr) help += std::string(" Not in a QEMU run: ") + spec.qemu_refusal + ".";
    if (spec.simulator_refusal != nullptr) help += std::string(" QEMU runs only.");
    std::string line;
    if (head.size() + 1 < kHelpColumn) {
      line = head + std::string(kHelpColumn - head.size(), ' ');
    } else {
      out += head + "\n";
      line = std::string(kHelpColumn, ' ');
    }
    size_t at = 0;
    bool first = true;
    while (at < help.size()) {
      size_t end = help.find(' ', at);
      if (end == std::string::npos) end = help.size();
      const std::string word = help.substr(at, end - at);
      if (!first && line.size() + 1 + word.size() > kWidth) {
        out += line + "\n";
        line = std::string(kHelpColumn, ' ') + word;
      } else {
        line += (first ? "" : " ") + word;
      }
      first = false;
      at = end + 1;
    }
    out += line + "\n";
  }
  return out;
}

// One line per option, tab-separated, for ./run.sh to refuse a misspelt
// or misplaced option before anything is built:
//   SCOPE NAME ARITY(0|1) EXPECTED QEMU_REFUSAL SIMULATOR_REFUSAL
// with "-" for an empty field.
template <typename Options>
std::string OptionTableText(const char* scope, const std::vector<OptionSpec<Options>>& table) {
  auto field = [](const char* text) { return text == nullptr || *text == '\0' ? std::string("-") : std::string(text); };
  std::string out;
  for (const OptionSpec<Options>& spec : table) {
    out += std::string(scope) + "\t" + spec.name + "\t" + (spec.value != nullptr ? "1" : "0") + "\t" +
           field(spec.expected) + "\t" + field(spec.qemu_refusal) + "\t" + field(spec.simulator_refusal) + "\n";
  }
  return out;
}

}  // namespace tool
