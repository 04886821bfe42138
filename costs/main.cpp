// tpmpei-report: the module's costs on the simulated platform, for each
// lockdown scenario: register accesses against the protocol's floor, the
// virtual lockdown time split against the floor the module's polling
// allows, the worst-case time the module can hold the boot, the stack depth
// of the two entry points measured by painting, and host throughput against
// the engine alone. Targets are printed beside each figure they judge;
// nothing here fails on a missed target.
//
//   tpmpei-report [--static-stack FILE] [--no-benchmark] [--benchmark_...=VALUE ...]
//
// FILE: lines "<root> <bytes>" (ModuleEntry, LockdownCallback, which the
// stack target judges; the device operations), the static worst case from
// the firmware build (costs/stack_report.py --figures FILE writes it).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lockdown.h"
#include "costs/costs.h"
#include "costs/platform.h"
#include "costs/stack_paint.h"
#include "costs/throughput.h"
#include "costs/worst_case.h"
#include "crbonly/crbonly_internal.h"
#include "dtpm/crb_transport.h"
#include "dtpm/fifo_transport.h"
#include "sim/wait_bounds.h"
#include "timer/timer.h"

namespace {

// Upper limit on the module's accesses divided by the floor's, once the completion polls made
// during TPM execution are taken off. At 1.10 a floor of 200 accesses allows 220.
constexpr double kRegisterTarget = 1.10;
// Upper limit on the module's total virtual time over the floor's total. The single parts of the
// split have no target of their own.
constexpr double kTimeTarget = 1.05;
constexpr double kAccessCostTarget = 5;  // host nanoseconds per simulated access
// Bytes. Judges the figures read from the --static-stack file; the depths painted in the simulator
// are printed without a verdict.
constexpr uint32_t kStackTarget = 512;
// Stands in when a scenario sets no burst_count. Both the access floor and the time floor are
// computed from it, so it has to follow the model's default or the FIFO floors describe a
// different TPM from the one that ran.
constexpr uint32_t kModelBurstCount = 32;  // the FIFO model's default

// A zero divisor gives 0.0 rather than infinity or NaN, so the printed figure stays finite.
double Ratio(uint64_t a, uint64_t b) { return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b); }

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// Nanoseconds as microseconds with one decimal and no unit, for columns whose heading names the
// unit: 101410 becomes "101.4".
std::string Us(uint64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f", static_cast<double>(ns) / 1000.0);
  return buf;
}

// What one TSC calibration window costs on the default machine.
uint64_t CalibrationWindowNs() {
  // MeasureTscFrequency is not handed a machine, so this one has to exist before the call. Its
  // virtual clock is read on both sides, and the difference is the full cost of a window, which
  // may be more than the nominal length.
  sim::Machine machine;
  const uint64_t before = machine.NowNs();
  (void)MeasureTscFrequency();
  return machine.NowNs() - before;
}

// Joins the module's counts and the floor's into one table keyed by register and width. A key
// found on one side alone still gets a row, because the map creates the other side's counts as
// zeros; an access the floor does not need therefore shows up beside a floor of 0.
void PrintTraffic(const tool::BootReport& report, uint32_t burst) {
  const costs::Traffic module = costs::CountAccesses(report);
  const costs::Traffic floor = costs::ProtocolFloor(report, burst);
  std::map<costs::RegisterKey, std::pair<costs::AccessCounts, costs::AccessCounts>> rows;
  for (const auto& [key, counts] : module) rows[key].first = counts;
  for (const auto& [key, counts] : floor) rows[key].second = counts;
  std::printf("  %-28s %5s %8s %8s %8s %8s\n", "register", "width", "reads", "writes", "floor R", "floor W");
  for (const auto& [key, pair] : rows) {
    // The key holds the width in bytes and the table shows bits, so 4 prints as 32.
    std::printf("  %-28s %5u %8llu %8llu %8llu %8llu\n", key.name.c_str(), key.width * 8u,
                static_cast<unsigned long long>(pair.first.reads), static_cast<unsigned long long>(pair.first.writes),
                static_cast<unsigned long long>(pair.second.reads),
                static_cast<unsigned long long>(pair.second.writes));
  }
  // The completion polls made while the TPM executed are what the fixed
  // polling step requires (execution time over the step); the target judges
  // the rest against the floor.
  const uint64_t total = costs::TotalAccesses(module);
  const uint64_t floor_total = costs::TotalAccesses(floor);
  const uint64_t polls = costs::PollsDuringExecution(report);
  // Unsigned subtraction, which relies on the polls being a subset of the accesses counted from
  // the same report. With 260 accesses, 50 of them polls, and a floor of 200, 210 remain and the
  // ratio is 1.05, within the target.
  const uint64_t beyond = total - polls;
  std::printf("  accesses besides the completion polls %llu, floor %llu: %.2f x floor (target %.2f: %s)\n",
              static_cast<unsigned long long>(beyond), static_cast<unsigned long long>(floor_total),
              Ratio(beyond, floor_total), kRegisterTarget, Verdict(Ratio(beyond, floor_total) <= kRegisterTarget));
  std::printf("  completion polls while the TPM executed: %llu over %zu commands (one per poll step; not judged)\n",
              static_cast<unsigned long long>(polls), report.tpm_commands.size());
}

// Prints the module's split `m` beside the floor's split `f`. The verdict uses the totals alone,
// so a part above its floor can be offset by another, and a long TPM execution, which counts in
// both totals, makes the same surplus weigh less.
void PrintTime(const costs::TimeSplit& m, const costs::TimeSplit& f) {
  std::printf("  %-34s %12s %12s\n", "virtual time (us)", "module", "floor");
  auto row = [](const char* name, uint64_t a, uint64_t b) {
    std::printf("  %-34s %12s %12s\n", name, Us(a).c_str(), Us(b).c_str());
  };
  row("TPM execution", m.execution_ns, f.execution_ns);
  row("register accesses", m.register_ns, f.register_ns);
  row("poll overshoot", m.overshoot_ns, f.overshoot_ns);
  row("calibration windows", m.calibration_ns, f.calibration_ns);
  row("other (other waits, port reads)", m.other_ns, f.other_ns);
  row("total", m.total_ns, f.total_ns);
  const double ratio = Ratio(m.total_ns, f.total_ns);
  std::printf("  %.3f x floor (target %.2f: %s)\n", ratio, kTimeTarget, Verdict(ratio <= kTimeTarget));
}

// Reads pairs of a name and a number separated by white space, and stops at the first pair that
// does not parse, keeping what came before. A file that cannot be opened gives an empty map, which
// the report shows as figures not given. If a name is repeated, its last value stands.
std::map<std::string, uint32_t> ReadStaticStack(const char* path) {
  std::map<std::string, uint32_t> figures;
  std::ifstream in(path);
  std::string name;
  uint32_t bytes;
  while (in >> name >> bytes) figures[name] = bytes;
  return figures;
}

constexpr const char kUsage[] =
    "usage: tpmpei-report [--static-stack FILE] [--no-benchmark] [--benchmark_OPTION=VALUE ...]\n"
    "\n"
    "The module's costs on the simulated platform, each figure beside the target it is judged by:\n"
    "register traffic and virtual lockdown time per scenario against the protocol's floor, the\n"
    "worst-case time the module can hold the boot, the stack depth, and host throughput.\n"
    "\n"
    "  --static-stack FILE   the firmware's worst-case stack (lines \"ModuleEntry BYTES\",\n"
    "                        \"LockdownCallback BYTES\"), which the 512-byte target judges\n"
    "  --no-benchmark        leave out the host throughput benchmark\n"
    "  --guide-figures       print only the time figures docs/integration.md quotes, as Markdown blocks\n"
    "                        (docs/guide_figures.py puts them there)\n"
    "  --benchmark_...       Google Benchmark's options, e.g. --benchmark_repetitions=9,\n"
    "                        --benchmark_min_time=0.5, --benchmark_filter=lockdown,\n"
    "                        --benchmark_color=true (default: colour only on a terminal);\n"
    "                        the report's defaults are 5 interleaved repetitions of 0.2 s\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 once the report is printed (a missed target does not fail it), 2 for a bad\n"
    "option.\n";

// Picks the unit by size: whole microseconds below 1 ms, seconds with three decimals below one
// hour, hours with one decimal from there on. So 140000 gives "140 us", 750120000 gives "0.750 s"
// and 3600000000000 gives "1.0 h". The guide's output passes the result through Micro, which looks
// for the " us" written here.
std::string Duration(uint64_t ns) {
  char buf[32];
  if (ns < 1'000'000) {
    std::snprintf(buf, sizeof(buf), "%.0f us", static_cast<double>(ns) / 1e3);
  } else if (ns < 3'600'000'000'000ull) {
    std::snprintf(buf, sizeof(buf), "%.3f s", static_cast<double>(ns) / 1e9);
  } else {
    std::snprintf(buf, sizeof(buf), "%.1f h", static_cast<double>(ns) / 3.6e12);
  }
  return buf;
}

// The lockdown on `options` with a PM timer that does not count and a TPM
// that answers at once: its virtual time.
std::optional<uint64_t> DeadTimerLockdownNs(const tool::RunOptions& options) {
  std::string error;
  // The default model configuration's execution time makes this the prompt TPM, in contrast to the
  // longest path printed in the neighbouring column. No platform means no figure, and the callers
  // print "not run".
  std::unique_ptr<costs::Platform> platform =
      costs::Platform::Make(options, sim::TpmModelConfig{}.execution_ns, &error);
  if (!platform) return std::nullopt;
  // Has to be set before the entry runs, so that the module meets the stopped timer from its first
  // delay on.
  platform->env.machine.pm_timer.dead = true;
  // The result is a clock difference and needs no trace, while a stopped timer turns each delay
  // into PM_TIMER_DEAD_READS port reads that would otherwise be open to recording.
  platform->env.machine.record_trace = false;
  (void)ModuleEntry(nullptr, platform->env.services());
  // The clock is read after ModuleEntry, so the entry's own time stays out. Installing the trigger
  // PPI then runs the lockdown callback inside InstallPpi, and the clock has moved by the whole
  // lockdown when the call returns.
  const uint64_t start = platform->env.machine.NowNs();
  (void)platform->env.InstallPpi(LockdownTriggerGuid);
  return platform->env.machine.NowNs() - start;
}

// `text` in lines of at most 100 columns, the first after `first`, the
// others after `rest`.
void PrintWrapped(const std::string& text, const char* first, const char* rest) {
  // Greedy filling: words are added to `line` until the next one would pass the width, then the
  // line is printed and a new one starts from `rest`. Words are split at single spaces, and the
  // last line is printed after the loop.
  constexpr size_t kWidth = 100;
  std::string line = first;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // The 1 is the space before the word: 93 columns and a 6-letter word make exactly 100 and fit,
    // 94 do not. The other two tests keep a line that still holds nothing but its prefix from
    // being printed, so a word longer than the width goes out on an overlong line instead of after
    // an empty one. `first` needs its own test because it may hold a bullet and not just spaces.
    if (line.size() + word.size() + 1 > kWidth && line.find_first_not_of(' ') != std::string::npos && line != first) {
      std::printf("%s\n", line.c_str());
      line = rest;
    } else if (line != first && line != rest) {
      line += ' ';
    }
    line += word;
    // Steps over the space. After the last word `end` is the text's size, so `at` passes it and
    // the loop ends.
    at = end + 1;
  }
  std::printf("%s\n", line.c_str());
}

// Computes the longest path for the entry and for each lockdown that ran, from the command shapes
// its boot recorded, and prices it in three ways: by nominal poll delays, by each platform's
// access times, and with a PM timer that stands still. Nothing is simulated here except the prompt
// column of the last table.
void PrintWorstCase(const std::map<std::string, std::vector<costs::CommandShape>>& lockdown_commands,
                    const sim::Timing& timing) {
  const std::vector<costs::AccessTimes> platforms = costs::PlatformTimes(timing);
  std::printf(
      "\n== worst-case time the module can hold the boot (from its waits' bounds and poll steps)\n"
      "   Longest path: every wait answered at its last poll, but each command's completion wait runs\n"
      "   out and its cancel is answered at the last poll, and the last command takes its longest way\n"
      "   out; a FIFO TPM gives a burst count of 1 and responses as large as the module's buffers.\n"
      "   counted: the poll delays at their nominal step, as the module counts them against its bounds.\n"
      "   at most: with each register access at its cost and each delay's overrun (one PM-timer tick, a\n"
      "   spin hint and two port reads), on the simulator (%u ns per register access, %u ns per PM-timer\n"
      "   read: \"sim\") and on a TPM behind an LPC or an SPI bus:\n",
      timing.mmio_access_ns, timing.io_read_ns);
  for (const std::string& note : costs::BusFigureNotes()) PrintWrapped(note, "   - ", "     ");
  std::printf("  %-36s %-10s %6s %10s %12s", "phase", "boot", "waits", "polls", "counted");
  for (const costs::AccessTimes& p : platforms) {
    // The simulator's name is shortened so that "at most sim" fits the 12-column heading.
    std::printf(" %12s", ("at most " + (p.name == "simulator" ? std::string("sim") : p.name)).c_str());
  }
  std::printf("\n");
  struct Row {
    std::string name;
    // Empty for the entry row, which has no scenario and whose path does not depend on hardware or
    // commands.
    std::optional<costs::Scenario> scenario;
  };
  std::vector<Row> rows;
  rows.push_back({"entry (ModuleEntry), any hardware", std::nullopt});
  for (const costs::Scenario& scenario : costs::LockdownScenarios()) {
    // A scenario whose boot failed has no recorded commands and gets no row. Without this check
    // the lockdown_commands.at() in path_of would throw for it.
    if (lockdown_commands.count(scenario.name) != 0)
      rows.push_back({std::string("lockdown, ") + scenario.name, scenario});
  }
  // Gives the path for a row. The entry row ignores the boot mode, so its normal and S3 lines
  // carry the same figures.
  auto path_of = [&](const Row& row, EFI_BOOT_MODE mode) {
    if (!row.scenario) return costs::EntryPath();
    const tool::RunOptions& o = row.scenario->options;
    return costs::LockdownPath(o.hardware, o.idle_bypass_cache, lockdown_commands.at(row.scenario->name), mode);
  };
  for (const Row& row : rows) {
    for (const auto& [boot, mode] : {std::pair<const char*, EFI_BOOT_MODE>{"normal", BOOT_WITH_FULL_CONFIGURATION},
                                     std::pair<const char*, EFI_BOOT_MODE>{"S3 resume", BOOT_ON_S3_RESUME}}) {
      const costs::WorstCasePath path = path_of(row, mode);
      std::printf("  %-36s %-10s %6llu %10llu %12s", row.name.c_str(), boot,
                  static_cast<unsigned long long>(path.WaitCount()), static_cast<unsigned long long>(path.Delays()),
                  Duration(path.CountedNs()).c_str());
      for (const costs::AccessTimes& p : platforms) std::printf(" %12s", Duration(path.BoundNs(p)).c_str());
      std::printf("\n");
    }
  }
  std::printf(
      "  The boot mode changes no wait: the discrete instance does not read it, and during an S3 resume\n"
      "  the CRB-only device adds only a go-idle write per response read.\n");
  std::printf(
      "\n  With a PM timer that does not count, every delay and calibration window ends only after %u\n"
      "  unchanged reads (%s at %u ns per read and %u ns per spin hint) instead of its 30 or 140 us.\n"
      "  The polls are counted, not timed, so the same paths take (simulator figures):\n",
      PM_TIMER_DEAD_READS, Duration(costs::DeadTimerWaitNs(timing)).c_str(), timing.io_read_ns, timing.spin_hint_ns);
  std::printf("  %-36s %14s %26s\n", "phase", "longest path", "a TPM that answers at once");
  // The entry is not run with a dead timer; its prompt figure is put in as 0 and prints as "0 us".
  // That keeps the empty optional for a lockdown whose platform could not be made, which prints
  // "not run".
  for (const Row& row : rows) {
    std::optional<uint64_t> prompt =
        row.scenario ? DeadTimerLockdownNs(row.scenario->options) : std::optional<uint64_t>(0);
    std::printf("  %-36s %14s %26s\n", row.name.c_str(),
                Duration(path_of(row, BOOT_WITH_FULL_CONFIGURATION).DeadTimerNs(timing)).c_str(),
                prompt ? Duration(*prompt).c_str() : "not run");
  }
}

// --- the figures docs/integration.md quotes ---------------------------------
//
// Blocks of Markdown, each after a line "@@ NAME", that
// docs/guide_figures.py puts into the guide (or holds the guide to).

// 30,341,074
std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  // A comma goes before a digit when the number of digits left, itself included, is a multiple of
  // three. 30341074 has 8 digits, so commas fall before index 2 (6 left) and index 5 (3 left). The
  // i > 0 test keeps 341074 from starting with a comma.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A bound in microseconds as the guide gives it: "750 ms", "750.12 ms",
// "2.00001 s", "90 s".
std::string Bound(uint64_t us) {
  char buf[32];
  // Formats with six decimals, then strips trailing zeros and a bare point. As the point is always
  // there, the stripping cannot run into the integer part: 90.000000 becomes "90." and then "90",
  // not "9". From one second up the value is in seconds, so 2000010 us gives "2.00001 s" and
  // 750120 us gives "750.12 ms".
  auto trimmed = [&](double value, const char* unit) {
    std::snprintf(buf, sizeof(buf), "%.6f", value);
    std::string text = buf;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + " " + unit;
  };
  return us >= 1'000'000 ? trimmed(static_cast<double>(us) / 1e6, "s") : trimmed(static_cast<double>(us) / 1e3, "ms");
}

// The µs of the guide for the report's "us".
std::string Micro(std::string text) {
  // Replaces the first match. Durations in seconds or hours contain no " us" and pass through
  // unchanged.
  const size_t at = text.find(" us");
  if (at != std::string::npos) text.replace(at, 3, " \u00b5s");
  return text;
}

// What a wait's polls add up to, by the module's own count.
uint64_t PolledUs(uint32_t bound_us, uint32_t step_us) {
  // Polls times step, which need not equal the bound itself when the step does not divide it. The
  // count is widened first so that the product is formed in 64 bits.
  return uint64_t{sim::waits::Polls(bound_us, step_us)} * step_us;
}

// Boots each scenario first and prints afterwards, so a boot that fails ends the run with status 1
// before any block reaches the output. The normal report instead skips such a scenario and goes
// on. The blocks share the command shapes and prompt times gathered in this first loop.
int PrintGuideFigures() {
  const sim::Timing timing;
  const std::vector<costs::AccessTimes> platforms = costs::PlatformTimes(timing);
  std::map<std::string, std::vector<costs::CommandShape>> commands;
  std::map<std::string, uint64_t> prompt_ns;
  for (const costs::Scenario& scenario : costs::LockdownScenarios()) {
    tool::BootReport report;
    std::string error;
    if (!tool::RunBoot(scenario.options, &report, &error)) {
      std::fprintf(stderr, "tpmpei-report: the %s lockdown did not run: %s\n", scenario.name, error.c_str());
      return 1;
    }
    commands[scenario.name] = costs::LockdownCommands(report.tpm_commands);
    prompt_ns[scenario.name] = report.trigger_end_ns - report.trigger_start_ns;
  }

  std::printf("@@ prompt-time\n");
  std::printf("| lockdown, the TPM answering at once (%.0f ms per command) | virtual time |\n|---|---:|\n",
              static_cast<double>(sim::TpmModelConfig{}.execution_ns) / 1e6);
  for (const costs::Scenario& scenario : costs::LockdownScenarios()) {
    std::printf("| %s | %.1f ms |\n", scenario.name, static_cast<double>(prompt_ns[scenario.name]) / 1e6);
  }
  // Two windows at the nominal length, not the measured one. 363 ticks of the 3.579545 MHz PM
  // timer are about 101.4 us, so two of them print as 0.2 ms.
  std::printf("\nEach CRB-only command spends %.1f ms of it on its two TSC calibration windows.\n",
              2.0 * static_cast<double>(costs::kNominalCalibrationNs) / 1e6);

  std::printf("@@ worst-case\n");
  std::printf("| phase | waits | polls | counted | at most, simulator | at most, LPC | at most, SPI |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  bool s3_differs = false;
  // Builds a whole table line as text instead of printing it, because the normal and S3 lines are
  // compared before it is decided which to print. A counted time of zero is written as a plain 0,
  // without a unit.
  auto row = [&](const std::string& name, const costs::WorstCasePath& path) {
    std::string line = "| " + name + " | " + Grouped(path.WaitCount()) + " | " + Grouped(path.Delays()) + " | " +
                       (path.CountedNs() == 0 ? std::string("0") : Micro(Duration(path.CountedNs())));
    for (const costs::AccessTimes& p : platforms) line += " | " + Micro(Duration(path.BoundNs(p)));
    return line + " |";
  };
  std::vector<std::string> s3_rows;
  std::printf("%s\n", row("entry (`ModuleEntry`), any hardware", costs::EntryPath()).c_str());
  for (const costs::Scenario& scenario : costs::LockdownScenarios()) {
    const tool::RunOptions& o = scenario.options;
    const std::string name = std::string("lockdown, ") + scenario.name;
    const std::string normal = row(name, costs::LockdownPath(o.hardware, o.idle_bypass_cache, commands[scenario.name],
                                                             BOOT_WITH_FULL_CONFIGURATION));
    const std::string s3 = row(name + ", S3 resume", costs::LockdownPath(o.hardware, o.idle_bypass_cache,
                                                                         commands[scenario.name], BOOT_ON_S3_RESUME));
    std::printf("%s\n", normal.c_str());
    // Compares from the first " | ", which follows the name cell, because the names differ by ",
    // S3 resume". What counts is the rounded text: a difference too small to show at the printed
    // precision leaves the S3 row out and selects the second wording below.
    if (s3.substr(s3.find(" | ")) != normal.substr(normal.find(" | "))) {
      s3_differs = true;
      s3_rows.push_back(s3);
    }
  }
  // The S3 rows come after all the normal ones but before the blank line that ends the Markdown
  // table, so they still belong to it.
  for (const std::string& s3 : s3_rows) std::printf("%s\n", s3.c_str());
  std::printf("\n%s\n\n", s3_differs
                              ? "An S3 resume changes no wait; where its go-idle writes show, its rows are given."
                              : "An S3 resume gives the same figures: it changes no wait, and the CRB-only device's "
                                "go-idle write per response read does not show at this precision.");
  for (const std::string& note : costs::BusFigureNotes()) std::printf("- %s\n", Micro(note).c_str());

  std::printf("@@ never-answers\n");
  std::printf("| the TPM never answers | the lockdown ends after |\n|---|---:|\n");
  std::printf("| the locality is never granted (discrete TPM) | %s |\n",
              Bound(PolledUs(FifoLocalityTimeout, PollStepMicroseconds)).c_str());
  // Two waits in sequence: the completion wait runs out, then the wait for the cancel does. Each
  // is rounded to whole polls on its own before they are added.
  std::printf(
      "| a command never completes and its cancel is never answered (discrete TPM) | %s |\n",
      Bound(PolledUs(CrbCommandTimeout, PollStepMicroseconds) + PolledUs(CrbCancelTimeout, PollStepMicroseconds))
          .c_str());
  // The first figure is the grant wait alone. The second puts the register-valid wait in front of
  // it, since that wait running out does not end the command and the grant wait follows.
  std::printf("| the locality is never granted (CRB-only TPM) | %s (%s when the register never shows valid either) |\n",
              Bound(PolledUs(CrbOnlyLocalityTimeout, CrbOnlyPollStepMicroseconds)).c_str(),
              Bound(PolledUs(CrbOnlyRegisterValidTimeout, CrbOnlyPollStepMicroseconds) +
                    PolledUs(CrbOnlyLocalityTimeout, CrbOnlyPollStepMicroseconds))
                  .c_str());
  std::printf("| a command never completes (CRB-only TPM) | %s |\n",
              Bound(PolledUs(CrbOnlyCompletionTimeout, CrbOnlyPollStepMicroseconds)).c_str());

  std::printf("@@ dead-timer\n");
  // The wait is rounded to the nearest 0.1 ms before Bound sees it: 1234567 ns plus 50000, divided
  // by 100000, is 12, and times 100 gives 1200 us, printed as "1.2 ms". The parts are integers, so
  // the division has to come before the multiplication.
  std::printf(
      "A dead timer ends each delay and calibration window only after %s unchanged reads (%s at %s per read) "
      "instead of its 30 or 140 \u00b5s. The polls are counted, not timed:\n\n",
      Grouped(PM_TIMER_DEAD_READS).c_str(), Bound((costs::DeadTimerWaitNs(timing) + 50'000) / 100'000 * 100).c_str(),
      Micro(Duration(timing.io_read_ns)).c_str());
  std::printf("| phase | longest path | the TPM answering at once (measured in the simulator) |\n|---|---:|---:|\n");
  for (const costs::Scenario& scenario : costs::LockdownScenarios()) {
    const tool::RunOptions& o = scenario.options;
    const std::optional<uint64_t> prompt = DeadTimerLockdownNs(o);
    std::printf(
        "| lockdown, %s | %s | %s |\n", scenario.name,
        Duration(costs::LockdownPath(o.hardware, o.idle_bypass_cache, commands[scenario.name]).DeadTimerNs(timing))
            .c_str(),
        prompt ? Duration(*prompt).c_str() : "not run");
  }

  std::printf("@@ wait-bounds\n");
  std::printf("| wait | bound (its polls' nominal delays) |\n|---|---|\n");
  // These two tie each bound to the poll step of its device family. A bound passed to the wrong
  // one would be turned into polls of the wrong length and could print a different figure.
  auto discrete = [](uint32_t bound) { return Bound(PolledUs(bound, PollStepMicroseconds)); };
  auto crb_only = [](uint32_t bound) { return Bound(PolledUs(bound, CrbOnlyPollStepMicroseconds)); };
  std::printf("| discrete: locality 0 granted (FIFO and CRB) | %s |\n", discrete(FifoLocalityTimeout).c_str());
  std::printf("| FIFO: TPM ready for a command | %s |\n", discrete(FifoReadyTimeout).c_str());
  std::printf("| FIFO: burst count non-zero, at every burst-count read | %s |\n",
              discrete(FifoBurstCountTimeout).c_str());
  std::printf("| FIFO: command taken whole | %s |\n", discrete(FifoCommandTakenTimeout).c_str());
  std::printf("| FIFO and CRB: command completion | %s, then a cancel and %s more |\n",
              discrete(FifoResponseTimeout).c_str(), discrete(FifoCancelTimeout).c_str());
  std::printf("| CRB: idle, command-ready taken, out of idle, back to idle | %s each |\n",
              discrete(CrbReadyTimeout).c_str());
  std::printf("| CRB-only: register valid | %s (then it goes on) |\n", crb_only(CrbOnlyRegisterValidTimeout).c_str());
  std::printf("| CRB-only: locality 0 granted | %s |\n", crb_only(CrbOnlyLocalityTimeout).c_str());
  std::printf("| CRB-only: command ready | %s |\n", crb_only(CrbOnlyCommandReadyTimeout).c_str());
  std::printf("| CRB-only: completion | %s, then the cancel |\n", crb_only(CrbOnlyCompletionTimeout).c_str());
  // Several rows above print one constant for waits that have separate constants in the module.
  // These assertions stop the build if the values part, as the table would then quote a wrong
  // bound for one of them.
  static_assert(CrbIdleTimeout == CrbReadyTimeout, "the table gives one bound for the CRB's idle and ready waits");
  static_assert(FifoResponseTimeout == CrbCommandTimeout && FifoCancelTimeout == CrbCancelTimeout,
                "the table gives one completion bound for FIFO and CRB");
  static_assert(FifoLocalityTimeout == CrbLocalityTimeout, "the table gives one locality bound for FIFO and CRB");
  return 0;
}

// What the throughput through the module must reach, as a share of the
// engine alone: the lockdown's commands cost the engine several times what
// the repeatable pair does, and the CRB-only device's two calibration
// windows per command (about 200 PM-timer reads) are part of its path.
double ThroughputTarget(const costs::Throughput& t) {
  // The path and workload are recognised by their text, so these strings have to match the labels
  // MeasureThroughput gives. A workload other than "lockdown" gets the lower targets.
  const bool crb_only = t.path == "CRB-only";
  if (t.workload == "lockdown") return crb_only ? 0.6 : 0.8;
  return crb_only ? 0.3 : 0.5;
}

// Host time per simulated access on the worst-case path: median, runs and
// spread, from the repetitions' rates.
void PrintAccessCost(const std::vector<costs::Throughput>& rates) {
  std::printf("  %-34s %10s %5s %21s\n", "worst-case path", "median", "runs", "min to max (spread)");
  for (const costs::Throughput& t : rates) {
    // The worst-case entries count simulated accesses per second, the others TPM commands per
    // second. Each of the two printing functions skips the other's kind, so one set of
    // measurements serves both tables.
    if (t.workload != costs::kWorstCase) continue;
    // The median is divided by below, so a zero rate is reported as not measured.
    if (!t.measured() || t.Median() <= 0) {
      std::printf("  %-34s not measured\n", t.path.c_str());
      continue;
    }
    const double median = 1e9 / t.Median();
    // Turning a rate into a time swaps the ends: the highest rate gives the least time. At 250
    // million accesses per second one access takes 1e9 / 250e6 = 4 ns, within the target of 5.
    const double least = 1e9 / t.Max();
    const double most = 1e9 / t.Min();
    char spread[64];
    std::snprintf(spread, sizeof(spread), "%.2f to %.2f (%.0f %%)", least, most, 100.0 * (most - least) / median);
    std::printf("  %-34s %7.2f ns %5zu %21s (target at most %.0f ns: %s)\n", t.path.c_str(), median, t.rates.size(),
                spread, kAccessCostTarget, Verdict(median <= kAccessCostTarget));
  }
}

void PrintThroughput(const std::vector<costs::Throughput>& rates) {
  // The engine's medians are collected by workload in a pass of their own, so a path may come
  // before its engine entry in `rates` and still be compared with it.
  std::map<std::string, double> engine;
  for (const costs::Throughput& t : rates) {
    if (t.path == "engine alone" && t.measured()) engine[t.workload] = t.Median();
  }
  std::printf("  %-34s %10s %5s %21s\n", "workload, path", "median", "runs", "min to max (spread)");
  for (const costs::Throughput& t : rates) {
    if (t.workload == costs::kWorstCase) continue;
    const std::string label = t.workload + ", " + t.path;
    if (!t.measured()) {
      std::printf("  %-34s not measured\n", label.c_str());
      continue;
    }
    char spread[64];
    std::snprintf(spread, sizeof(spread), "%.0f to %.0f (%.0f %%)", t.Min(), t.Max(),
                  t.Median() > 0 ? 100.0 * (t.Max() - t.Min()) / t.Median() : 0.0);
    std::printf("  %-34s %8.0f/s %5zu %21s", label.c_str(), t.Median(), t.rates.size(), spread);
    if (t.path != "engine alone") {
      auto it = engine.find(t.workload);
      // Without a usable baseline for the same workload the line keeps its rate but gets no ratio
      // and no verdict. Otherwise 850/s against an engine at 1000/s is 0.85, which meets the 0.80
      // target of a discrete lockdown.
      if (it == engine.end() || it->second <= 0) {
        std::printf(", the engine alone not measured");
      } else {
        const double ratio = t.Median() / it->second;
        std::printf(", %.2f x the engine alone (target %.2f: %s)", ratio, ThroughputTarget(t),
                    Verdict(ratio >= ThroughputTarget(t)));
      }
    }
    std::printf("\n");
  }
}

}  // namespace

// Checks the options first, then boots each scenario for its traffic, time and painted stack, and
// passes the commands those boots recorded to the worst-case section. The static stack figures and
// the benchmark come last. Missed targets and scenarios that did not run leave the exit status at
// 0.
int main(int argc, char** argv) {
  const char* static_stack = nullptr;
  bool benchmark = true;
  // Our own options; Google Benchmark's (--benchmark_...) go to it.
  std::vector<std::string> benchmark_options;
  // Stays empty until a colour value is recognised, which separates "not asked for" from an
  // explicit false.
  std::optional<bool> colour_option;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Acts at once: options after it are not looked at, and those before it have no effect on the
    // figures.
    if (arg == "--guide-figures") return PrintGuideFigures();
    // Needs a following argument. As the last word on the line, --static-stack matches neither
    // form and ends up as an unknown option.
    if (arg == "--static-stack" && i + 1 < argc) {
      static_stack = argv[++i];
    } else if (arg.rfind("--static-stack=", 0) == 0) {
      // Points into argv, which lasts as long as the program, so no copy is needed.
      static_stack = argv[i] + std::strlen("--static-stack=");
    } else if (arg == "--no-benchmark") {
      benchmark = false;
    } else if (arg.rfind("--benchmark_", 0) == 0) {
      benchmark_options.push_back(arg);
      // The option has already been queued for Google Benchmark; its value is also kept here
      // because MeasureThroughput takes the colour choice as an argument. An unrecognised value
      // leaves the choice to the terminal test.
      if (arg.rfind("--benchmark_color=", 0) == 0) {
        const std::string value = arg.substr(std::strlen("--benchmark_color="));
        if (value == "true" || value == "yes" || value == "1") colour_option = true;
        if (value == "false" || value == "no" || value == "0") colour_option = false;
      }
    } else {
      std::fprintf(stderr, "tpmpei-report: unknown option '%s' (see --help)\n", argv[i]);
      return 2;
    }
  }
  // Tested after the loop so that the conflict is found whichever of the options came first.
  if (!benchmark && !benchmark_options.empty()) {
    std::fprintf(stderr, "tpmpei-report: '%s' has no effect with --no-benchmark\n", benchmark_options[0].c_str());
    return 2;
  }
  std::string option_error;
  // Benchmark options are taken before any boot, so a bad one ends the program with status 2
  // instead of surfacing after the long part of the report.
  if (benchmark && !costs::TakeBenchmarkOptions(benchmark_options, &option_error)) {
    std::fprintf(stderr, "tpmpei-report: %s\n", option_error.c_str());
    return 2;
  }
  const bool colour = colour_option.value_or(isatty(STDOUT_FILENO) != 0);

  // Measured once and used for each scenario's split. The floor uses the nominal length instead,
  // so the difference between the two shows in the calibration row.
  const uint64_t window_ns = CalibrationWindowNs();
  const sim::Timing timing;
  std::printf("== register traffic and virtual time per lockdown scenario\n");
  std::printf(
      "(machine: %u ns per register access, %u ns per PM-timer read; TPM execution %.1f ms per command;\n"
      " one TSC calibration window here %s us, nominal %s us)\n",
      timing.mmio_access_ns, timing.io_read_ns, 1.0, Us(window_ns).c_str(), Us(costs::kNominalCalibrationNs).c_str());
  std::vector<std::pair<std::string, costs::PaintedDepth>> painted;
  std::map<std::string, std::vector<costs::CommandShape>> lockdown_commands;
  for (const costs::Scenario& scenario : costs::LockdownScenarios()) {
    tool::BootReport report;
    std::string error;
    uint64_t calibrations = 0, port_reads = 0, tsc_reads = 0;
    tool::BootHooks hooks;
    // The counters belong to the simulated machine, not to the report, so they are copied out in
    // the hook while the environment is at hand. Interrupt disables stand for calibration windows,
    // which holds as long as each window disables interrupts once and nothing else in the boot
    // does.
    hooks.after_boot = [&](sim::PeiEnvironment& env) {
      calibrations = env.machine.interrupt_disables;
      port_reads = env.machine.io_reads;
      tsc_reads = env.machine.tsc_reads;
    };
    std::printf("\n-- %s\n", scenario.name);
    // A scenario that fails here leaves no entry in lockdown_commands or `painted`, so the later
    // sections pass over it.
    if (!tool::RunBoot(scenario.options, &report, &error, hooks)) {
      std::printf("  not run: %s\n", error.c_str());
      continue;
    }
    lockdown_commands[scenario.name] = costs::LockdownCommands(report.tpm_commands);
    const uint32_t burst = scenario.options.burst_count.value_or(kModelBurstCount);
    std::printf(
        "  %zu commands reached the TPM; %llu calibration windows; %llu PM-timer reads (delays and\n"
        "  calibration), %llu TSC reads\n",
        report.tpm_commands.size(), static_cast<unsigned long long>(calibrations),
        static_cast<unsigned long long>(port_reads), static_cast<unsigned long long>(tsc_reads));
    PrintTraffic(report, burst);
    PrintTime(costs::SplitTime(report, timing, calibrations, window_ns),
              costs::FloorTime(report, timing, calibrations, burst));
    // The stack is painted in a call of its own, apart from the boot measured above, so the
    // traffic and time figures are already taken. Whether it worked is carried in depth.ran, which
    // the stack section tests.
    costs::PaintedDepth depth = costs::MeasurePaintedStack(scenario.options, &error);
    painted.emplace_back(scenario.name, depth);
  }

  PrintWorstCase(lockdown_commands, timing);

  std::printf("\n== stack\n");
  std::printf(
      "  painted in a simulator run: the host build (gcc -O2, i386), whose frames are larger than the\n"
      "  firmware's; module frames only, the port seam's and PEI services' forwarding frames included.\n"
      "  For comparison, not judged:\n");
  // The deepest values across scenarios, each taken on its own, so the two may come from different
  // scenarios. Both stay 0 if no painted run succeeded.
  uint32_t entry_max = 0, callback_max = 0;
  for (const auto& [name, depth] : painted) {
    if (!depth.ran) continue;
    std::printf("  %-22s ModuleEntry %4u bytes, LockdownCallback %4u bytes\n", name.c_str(), depth.entry_bytes,
                depth.callback_bytes);
    entry_max = std::max(entry_max, depth.entry_bytes);
    callback_max = std::max(callback_max, depth.callback_bytes);
  }
  std::printf("  %-22s ModuleEntry %4u bytes, LockdownCallback %4u bytes\n", "deepest painted", entry_max,
              callback_max);
  std::printf("  the firmware (linked module's call graph, -Os), which the target judges:\n");
  // Stays empty without --static-stack; both roots are then reported as not given and the optional
  // lines below are left out.
  std::map<std::string, uint32_t> figures;
  if (static_stack != nullptr) figures = ReadStaticStack(static_stack);
  for (const char* root : {"ModuleEntry", "LockdownCallback"}) {
    auto it = figures.find(root);
    if (it == figures.end()) {
      std::printf("  %-17s not given (costs/stack_report.py --figures FILE, then --static-stack FILE)\n", root);
    } else {
      std::printf("  %-17s %4u bytes (target at most %u: %s)\n", root, it->second, kStackTarget,
                  Verdict(it->second <= kStackTarget));
    }
  }
  // ModuleEntry's figure includes the callback that the foundation runs
  // inside NotifyPpi when the trigger is installed before the entry.
  if (auto it = figures.find("ModuleEntryWithoutCallback"); it != figures.end()) {
    std::printf("  ModuleEntry without the callback inside NotifyPpi: %u bytes\n", it->second);
  }
  // What a later caller of a device operation adds to its own frames.
  std::string operations;
  for (const char* op : {"DiscreteSubmitCommand", "CrbOnlySubmitCommand", "DiscreteRequestUse", "CrbOnlyRequestUse"}) {
    if (auto it = figures.find(op); it != figures.end()) {
      // The separator is empty for the first operation found, so the list has no leading comma
      // even when the file lacks some of the names.
      operations += (operations.empty() ? "" : ", ") + std::string(op) + " " + std::to_string(it->second);
    }
  }
  if (!operations.empty()) std::printf("  device operations on their own (bytes): %s\n", operations.c_str());

  if (benchmark) {
    std::printf(
        "\n== host throughput (TPM commands per second; virtual TPM execution 0; TPM_Init not timed; the CRB-only\n"
        "   device's two calibration windows per command, about 200 simulated PM-timer reads, do count;\n"
        "   repetitions interleaved, judged on the median)\n");
    // Pushes the heading out of the stdio buffer before the long measurement, so it is visible
    // meanwhile and stands ahead of anything written by another route.
    std::fflush(stdout);
    const std::vector<costs::Throughput> rates = costs::MeasureThroughput(colour);
    PrintThroughput(rates);
    std::printf(
        "\n== host time per simulated access, register or port (the worst-case lockdown: every wait answered\n"
        "   at its last poll; the platform's set-up and the entry not timed; judged on the median)\n");
    PrintAccessCost(rates);
  }
  return 0;
}
