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
struct OptionRule {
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
ParseOutcome ParseWithTable(const std::vector<OptionRule<Options>>& table, Platform platform,
                            const std::vector<std::string>& args, Options* options, std::string* error) {
  // --help and --version win wherever they stand, so that a half-typed
  // command line can still ask.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
    if (arg == "--version") return ParseOutcome::Version;
  }
  struct Given {
    const OptionRule<Options>* rule;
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
    const OptionRule<Options>* rule = nullptr;
    for (const OptionRule<Options>& entry : table) {
      if (name == entry.name) rule = &entry;
    }
    if (rule == nullptr) {
      *error = "unknown option '" + name + "' (see --help)";
      return ParseOutcome::Error;
    }
    if (rule->value == nullptr) {
      if (value) {
        *error = "option " + name + " takes no value";
        return ParseOutcome::Error;
      }
    } else if (!value) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value: " + rule->expected;
        return ParseOutcome::Error;
      }
      value = args[++i];
    }
    const char* refusal = platform == Platform::Qemu ? rule->qemu_refusal : rule->simulator_refusal;
    if (refusal != nullptr) {
      *error = PlatformRefusal(rule->name, platform, refusal);
      return ParseOutcome::Error;
    }
    given.push_back({rule, value.value_or("")});
  }
  for (const Given& option : given) {
    if (!option.rule->apply(option.value, options)) {
      *error = "bad value '" + option.value + "' for " + option.rule->name + ": expected " + option.rule->expected;
      return ParseOutcome::Error;
    }
  }
  return ParseOutcome::Run;
}

// The option entries of --help: each group's heading once, then its
// options, the help wrapped beside or under the name.
template <typename Options>
std::string OptionHelp(const std::vector<OptionRule<Options>>& table) {
  constexpr size_t kHelpColumn = 24;
  constexpr size_t kWidth = 78;
  std::string out;
  std::string group;
  for (const OptionRule<Options>& rule : table) {
    if (group != rule.group) {
      group = rule.group;
      out += "\n" + group + ":\n";
    }
    std::string head = std::string("  ") + rule.name + (rule.value != nullptr ? std::string(" ") + rule.value : "");
    std::string help = rule.help;
    if (rule.qemu_refusal != nullptr) help += std::string(" Not in a QEMU run: ") + rule.qemu_refusal + ".";
    if (rule.simulator_refusal != nullptr) help += std::string(" QEMU runs only.");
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
std::string OptionTableText(const char* scope, const std::vector<OptionRule<Options>>& table) {
  auto field = [](const char* text) { return text == nullptr || *text == '\0' ? std::string("-") : std::string(text); };
  std::string out;
  for (const OptionRule<Options>& rule : table) {
    out += std::string(scope) + "\t" + rule.name + "\t" + (rule.value != nullptr ? "1" : "0") + "\t" +
           field(rule.expected) + "\t" + field(rule.qemu_refusal) + "\t" + field(rule.simulator_refusal) + "\n";
  }
  return out;
}

}  // namespace tool
