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
// FILE: lines "ModuleEntry <bytes>" and "LockdownCallback <bytes>", the
// static worst case from the firmware build (scripts/stack_report.py
// --figures FILE writes it), which the stack target judges.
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
#include "report/costs.h"
#include "report/platform.h"
#include "report/stack_paint.h"
#include "report/throughput.h"
#include "report/worst_case.h"
#include "timer/timer.h"

namespace {

// The two ratio targets and the access cost are upper limits, met when the unrounded figure is at
// or below them. The throughput shares in ThroughputTarget are lower limits.
constexpr double kRegisterTarget = 1.10;
constexpr double kTimeTarget = 1.05;
constexpr double kAccessCostTarget = 5;  // host nanoseconds per simulated access
constexpr uint32_t kStackTarget = 512;
constexpr uint32_t kModelBurstCount = 32;  // the FIFO model's default

// A divisor of 0 gives 0.0, which keeps infinities and NaN out of the printed columns.
double Ratio(uint64_t a, uint64_t b) { return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b); }

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

std::string Us(uint64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f", static_cast<double>(ns) / 1000.0);
  return buf;
}

// What one TSC calibration window costs on the default machine.
uint64_t CalibrationWindowNs() {
  // A fresh machine keeps this measurement apart from the scenario boots. The frequency itself is
  // discarded; the cost is the distance the machine's virtual clock moves across the call.
  sim::Machine machine;
  const uint64_t before = machine.NowNs();
  (void)MeasureTscFrequency();
  return machine.NowNs() - before;
}

// Joins the module's accesses and the protocol floor into one table, then judges their totals. The
// burst count shapes the floor, so it has to be the one the boot ran with.
void PrintTraffic(const tool::BootReport& report, uint32_t burst) {
  const costs::Traffic module = costs::CountAccesses(report);
  const costs::Traffic floor = costs::ProtocolFloor(report, burst);
  // First holds the module's counts, second the floor's. A register found on one side alone still
  // gets a row, because operator[] value-initialises the pair and leaves the other side at zero.
  std::map<costs::RegisterKey, std::pair<costs::AccessCounts, costs::AccessCounts>> rows;
  for (const auto& [key, counts] : module) rows[key].first = counts;
  for (const auto& [key, counts] : floor) rows[key].second = counts;
  std::printf("  %-28s %5s %8s %8s %8s %8s\n", "register", "width", "reads", "writes", "floor R", "floor W");
  for (const auto& [key, pair] : rows) {
    // The key holds the width in bytes and the table shows bits: 4 prints as 32.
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
  // Unsigned subtraction, so it relies on the polls being among the accesses counted in total.
  // With 300 accesses, 80 polls and a floor of 200, the figure judged is 220 / 200 = 1.10, which
  // still meets the target.
  const uint64_t beyond = total - polls;
  // The verdict takes the unrounded ratio while the text shows two decimals, so 1.104 prints as
  // 1.10 and is still MISSED.
  std::printf("  accesses besides the completion polls %llu, floor %llu: %.2f x floor (target %.2f: %s)\n",
              static_cast<unsigned long long>(beyond), static_cast<unsigned long long>(floor_total),
              Ratio(beyond, floor_total), kRegisterTarget, Verdict(Ratio(beyond, floor_total) <= kRegisterTarget));
  std::printf("  completion polls while the TPM executed: %llu over %zu commands (one per poll step; not judged)\n",
              static_cast<unsigned long long>(polls), report.tpm_commands.size());
}

void PrintTime(const costs::TimeSplit& m, const costs::TimeSplit& f) {
  std::printf("  %-34s %12s %12s\n", "virtual time (us)", "module", "floor");
  // The strings from Us are temporaries that live until the end of the printf statement, so their
  // c_str pointers stay valid for the call.
  auto row = [](const char* name, uint64_t a, uint64_t b) {
    std::printf("  %-34s %12s %12s\n", name, Us(a).c_str(), Us(b).c_str());
  };
  row("TPM execution", m.execution_ns, f.execution_ns);
  row("register accesses", m.register_ns, f.register_ns);
  row("poll overshoot", m.overshoot_ns, f.overshoot_ns);
  row("calibration windows", m.calibration_ns, f.calibration_ns);
  row("other (other waits, port reads)", m.other_ns, f.other_ns);
  row("total", m.total_ns, f.total_ns);
  // The totals alone are judged; the rows above them show where a difference comes from. A ratio
  // of 1.0504 prints as 1.050 and is MISSED.
  const double ratio = Ratio(m.total_ns, f.total_ns);
  std::printf("  %.3f x floor (target %.2f: %s)\n", ratio, kTimeTarget, Verdict(ratio <= kTimeTarget));
}

// Reads whitespace-separated pairs of name and byte count until one does not parse, keeping those
// read before it. A name given twice keeps its last figure. A file that cannot be opened gives an
// empty map, which main reports as figures not given.
std::map<std::string, uint32_t> ReadStaticStack(const char* path) {
  std::map<std::string, uint32_t> figures;
  std::ifstream in(path);
  std::string name;
  uint32_t bytes;
  while (in >> name >> bytes) figures[name] = bytes;
  return figures;
}

// The 512-byte target and the exit codes are repeated here as plain text, so a change to
// kStackTarget or to main's return values has to be made here as well.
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
    "  --benchmark_...       Google Benchmark's options, e.g. --benchmark_repetitions=9,\n"
    "                        --benchmark_min_time=0.5, --benchmark_filter=lockdown,\n"
    "                        --benchmark_color=true (default: colour only on a terminal);\n"
    "                        the report's defaults are 5 interleaved repetitions of 0.2 s\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 once the report is printed (a missed target does not fail it), 2 for a bad\n"
    "option.\n";

// Picks the unit by size: whole microseconds below 1 ms, seconds below one hour (3.6e12 ns), hours
// from there on. 30,000 ns gives "30 us", 2,500,000,000 gives "2.500 s" and 7.2e12 gives "2.0 h".
// The unit is chosen before rounding, so 999,600 ns prints as "1000 us".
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
  std::unique_ptr<costs::Platform> platform =
      costs::Platform::Make(options, sim::TpmModelConfig{}.execution_ns, &error);
  // The reason in error is dropped; the caller prints "not run" for an empty result.
  if (!platform) return std::nullopt;
  // Set before ModuleEntry, so that the entry too runs with the stopped timer.
  platform->env.machine.pm_timer.dead = true;
  // The result comes from the clock alone, so no access trace is needed.
  platform->env.machine.record_trace = false;
  (void)ModuleEntry(nullptr, platform->env.services());
  // Taken after the entry has run, which leaves the entry's own time out. The lockdown runs inside
  // the InstallPpi call that follows, so the clock difference around that call is its duration.
  const uint64_t start = platform->env.machine.NowNs();
  (void)platform->env.InstallPpi(LockdownTriggerGuid);
  return platform->env.machine.NowNs() - start;
}

// Prints two tables over the same rows: the bounds with a working PM timer, then the same paths
// with a timer that stands still. The lockdown paths are built from the command shapes seen in the
// scenario boots, so main has to run those first.
void PrintWorstCase(const std::map<std::string, std::vector<costs::CommandShape>>& lockdown_commands,
                    const sim::Timing& timing) {
  std::printf(
      "\n== worst-case time the module can hold the boot (from its waits' bounds and poll steps)\n"
      "   Longest path: every wait answered at its last poll, but each command's completion wait runs\n"
      "   out and its cancel is answered at the last poll, and the last command takes its longest way\n"
      "   out; a FIFO TPM gives a burst count of 1 and responses as large as the module's buffers.\n"
      "   counted: the poll delays at their nominal step, as the module counts them against its bounds.\n"
      "   at most: with each poll's register read and each delay's overrun (one PM-timer tick, a spin\n"
      "   hint and two port reads) at %u ns per register access and %u ns per PM-timer read.\n",
      timing.mmio_access_ns, timing.io_read_ns);
  std::printf("  %-36s %-10s %6s %10s %12s %12s\n", "phase", "boot", "waits", "polls", "counted", "at most");
  struct Row {
    std::string name;
    costs::WorstCasePath path;
    // Empty for the entry row, which belongs to no scenario; the second table uses this to decide
    // whether there is a lockdown to simulate.
    std::optional<tool::RunOptions> options;
  };
  std::vector<Row> rows;
  rows.push_back({"entry (ModuleEntry), any hardware", costs::EntryPath(), std::nullopt});
  for (const costs::Scenario& scenario : costs::LockdownScenarios()) {
    auto it = lockdown_commands.find(scenario.name);
    // A scenario whose boot failed left no command shapes, so there is no path to bound and its
    // row is left out.
    if (it == lockdown_commands.end()) continue;
    rows.push_back({std::string("lockdown, ") + scenario.name,
                    costs::LockdownPath(scenario.options.hardware, scenario.options.idle_bypass_cache, it->second),
                    scenario.options});
  }
  for (const Row& row : rows) {
    // Both boot modes print the same path figures, since nothing in the path depends on the mode;
    // the note after the table says why.
    for (const char* boot : {"normal", "S3 resume"}) {
      std::printf("  %-36s %-10s %6llu %10llu %12s %12s\n", row.name.c_str(), boot,
                  static_cast<unsigned long long>(row.path.WaitCount()),
                  static_cast<unsigned long long>(row.path.Delays()), Duration(row.path.CountedNs()).c_str(),
                  Duration(row.path.BoundNs(timing)).c_str());
    }
  }
  std::printf(
      "  The boot mode changes no wait: the discrete instance does not read it, and during an S3 resume\n"
      "  the CRB-only device adds only a go-idle write per command.\n");
  std::printf(
      "\n  With a PM timer that does not count, every delay and calibration window ends only after %u\n"
      "  unchanged reads (%s at %u ns per read and %u ns per spin hint) instead of its 30 or 140 us.\n"
      "  The polls are counted, not timed, so the same paths take:\n",
      PM_TIMER_DEAD_READS, Duration(costs::DeadTimerWaitNs(timing)).c_str(), timing.io_read_ns, timing.spin_hint_ns);
  std::printf("  %-36s %14s %26s\n", "phase", "longest path", "a TPM that answers at once");
  for (const Row& row : rows) {
    // This column has three outcomes: the entry row gets a fixed 0, printed as "0 us"; a lockdown
    // row gets its simulated time; an empty optional, from a platform that could not be built,
    // prints "not run".
    std::optional<uint64_t> prompt = row.options ? DeadTimerLockdownNs(*row.options) : std::optional<uint64_t>(0);
    std::printf("  %-36s %14s %26s\n", row.name.c_str(), Duration(row.path.DeadTimerNs(timing)).c_str(),
                prompt ? Duration(*prompt).c_str() : "not run");
  }
}

// What the throughput through the module must reach, as a share of the
// engine alone: the lockdown's commands cost the engine several times what
// the repeatable pair does, and the CRB-only device's two calibration
// windows per command (about 200 PM-timer reads) are part of its path.
double ThroughputTarget(const costs::Throughput& t) {
  // The path and workload are matched by exact text, so renaming either in the benchmark would
  // silently select another target. A workload other than "lockdown" takes the lower pair of
  // shares.
  const bool crb_only = t.path == "CRB-only";
  if (t.workload == "lockdown") return crb_only ? 0.6 : 0.8;
  return crb_only ? 0.3 : 0.5;
}

// Host time per simulated access on the worst-case path: median, runs and
// spread, from the repetitions' rates.
void PrintAccessCost(const std::vector<costs::Throughput>& rates) {
  std::printf("  %-34s %10s %5s %21s\n", "worst-case path", "median", "runs", "min to max (spread)");
  for (const costs::Throughput& t : rates) {
    if (t.workload != costs::kWorstCase) continue;
    // Besides skipping paths without a measurement, this keeps a zero median out of the divisions
    // below.
    if (!t.measured() || t.Median() <= 0) {
      std::printf("  %-34s not measured\n", t.path.c_str());
      continue;
    }
    // The rates are accesses per second, so 1e9 / rate is nanoseconds per access. The reciprocal
    // swaps the ends: the highest rate gives the least time. Rates of 200, 250 and 250 million
    // print a median of 4.00 ns, a range of 4.00 to 5.00 and a spread of 25 %.
    const double median = 1e9 / t.Median();
    const double least = 1e9 / t.Max();
    const double most = 1e9 / t.Min();
    char spread[64];
    std::snprintf(spread, sizeof(spread), "%.2f to %.2f (%.0f %%)", least, most, 100.0 * (most - least) / median);
    std::printf("  %-34s %7.2f ns %5zu %21s (target at most %.0f ns: %s)\n", t.path.c_str(), median, t.rates.size(),
                spread, kAccessCostTarget, Verdict(median <= kAccessCostTarget));
  }
}

void PrintThroughput(const std::vector<costs::Throughput>& rates) {
  // The engine's medians are collected by workload in a pass of their own, so a path can be
  // compared with its baseline wherever the two stand in the vector.
  std::map<std::string, double> engine;
  for (const costs::Throughput& t : rates) {
    if (t.path == "engine alone" && t.measured()) engine[t.workload] = t.Median();
  }
  std::printf("  %-34s %10s %5s %21s\n", "workload, path", "median", "runs", "min to max (spread)");
  for (const costs::Throughput& t : rates) {
    // The worst-case entries count accesses, not TPM commands, and are printed by PrintAccessCost.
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
    // The engine is the baseline and gets no ratio. The line is left open up to here; the newline
    // at the end of the loop closes it for every branch.
    if (t.path != "engine alone") {
      auto it = engine.find(t.workload);
      // Without a positive engine rate there is nothing to divide by, so the path's rate stays
      // printed but is not judged.
      if (it == engine.end() || it->second <= 0) {
        std::printf(", the engine alone not measured");
      } else {
        // Higher is better here, hence >= in the verdict: 6400 commands per second against the
        // engine's 8000 is 0.80, which just meets the lockdown target of a path other than
        // CRB-only.
        const double ratio = t.Median() / it->second;
        std::printf(", %.2f x the engine alone (target %.2f: %s)", ratio, ThroughputTarget(t),
                    Verdict(ratio >= ThroughputTarget(t)));
      }
    }
    std::printf("\n");
  }
}

}  // namespace

// Checks the options before measuring anything, so a bad one costs no run. Then it boots each
// scenario, keeping the command shapes and painted depths for the later sections, and prints the
// worst case, the stack and, unless switched off, the throughput.
int main(int argc, char** argv) {
  const char* static_stack = nullptr;
  bool benchmark = true;
  // Our own options; Google Benchmark's (--benchmark_...) go to it.
  std::vector<std::string> benchmark_options;
  std::optional<bool> colour_option;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // As the last argument, without a file after it, this option falls through to the
    // unknown-option branch and ends with status 2.
    if (arg == "--static-stack" && i + 1 < argc) {
      static_stack = argv[++i];
    } else if (arg.rfind("--static-stack=", 0) == 0) {
      // Points into argv rather than into arg, which is destroyed at the end of this iteration
      // while the path is used after the loop.
      static_stack = argv[i] + std::strlen("--static-stack=");
    } else if (arg == "--no-benchmark") {
      benchmark = false;
    } else if (arg.rfind("--benchmark_", 0) == 0) {
      benchmark_options.push_back(arg);
      // The colour option is passed on like the others and also read here, because
      // MeasureThroughput takes the choice as an argument. A value outside these six leaves
      // colour_option as it was, so on its own it falls back to the terminal test.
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
  if (!benchmark && !benchmark_options.empty()) {
    std::fprintf(stderr, "tpmpei-report: '%s' has no effect with --no-benchmark\n", benchmark_options[0].c_str());
    return 2;
  }
  std::string option_error;
  // With --no-benchmark the short circuit skips the call; the check above has already refused
  // benchmark options in that case.
  if (benchmark && !costs::TakeBenchmarkOptions(benchmark_options, &option_error)) {
    std::fprintf(stderr, "tpmpei-report: %s\n", option_error.c_str());
    return 2;
  }
  const bool colour = colour_option.value_or(isatty(STDOUT_FILENO) != 0);

  const uint64_t window_ns = CalibrationWindowNs();
  // One set of timings serves the time split, the floor and the worst-case bounds, so their
  // figures can be compared with each other.
  const sim::Timing timing;
  std::printf("== register traffic and virtual time per lockdown scenario\n");
  // The 1.0 ms of execution time is a literal argument, not read from the TPM model's
  // configuration as DeadTimerLockdownNs does, so the two have to be kept in step by hand.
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
    // The counters are copied out inside the hook because RunBoot hands back the report and not
    // the environment.
    hooks.after_boot = [&](sim::PeiEnvironment& env) {
      // Interrupt disables stand in for calibration windows. The count holds as long as the module
      // disables interrupts once per window and nowhere else; another such place would inflate the
      // calibration share of the time split.
      calibrations = env.machine.interrupt_disables;
      port_reads = env.machine.io_reads;
      tsc_reads = env.machine.tsc_reads;
    };
    std::printf("\n-- %s\n", scenario.name);
    // A scenario that cannot boot is reported and passed over. It adds nothing to
    // lockdown_commands or painted, so the later tables leave it out too.
    if (!tool::RunBoot(scenario.options, &report, &error, hooks)) {
      std::printf("  not run: %s\n", error.c_str());
      continue;
    }
    lockdown_commands[scenario.name] = costs::LockdownCommands(report.tpm_commands);
    // The model's default stands in when the scenario sets no burst count; the traffic floor and
    // the time floor both use this value.
    const uint32_t burst = scenario.options.burst_count.value_or(kModelBurstCount);
    std::printf(
        "  %zu commands reached the TPM; %llu calibration windows; %llu PM-timer reads (delays and\n"
        "  calibration), %llu TSC reads\n",
        report.tpm_commands.size(), static_cast<unsigned long long>(calibrations),
        static_cast<unsigned long long>(port_reads), static_cast<unsigned long long>(tsc_reads));
    PrintTraffic(report, burst);
    // Module and floor are given the same number of calibration windows; the measured cost of one
    // window goes to the module's split alone.
    PrintTime(costs::SplitTime(report, timing, calibrations, window_ns),
              costs::FloorTime(report, timing, calibrations, burst));
    // Painting takes a run of its own with the same options, apart from the boot reported above.
    // Its failure shows in depth.ran, which the stack section checks.
    costs::PaintedDepth depth = costs::MeasurePaintedStack(scenario.options, &error);
    painted.emplace_back(scenario.name, depth);
  }

  PrintWorstCase(lockdown_commands, timing);

  std::printf("\n== stack\n");
  std::printf(
      "  painted in a simulator run: the host build (gcc -O2, i386), whose frames are larger than the\n"
      "  firmware's; module frames only, the port seam's and PEI services' forwarding frames included.\n"
      "  For comparison, not judged:\n");
  // Each maximum is taken on its own, so the deepest entry and the deepest callback may come from
  // different scenarios. Both stay 0 when no painted run succeeded.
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
  std::map<std::string, uint32_t> figures;
  if (static_stack != nullptr) figures = ReadStaticStack(static_stack);
  for (const char* root : {"ModuleEntry", "LockdownCallback"}) {
    // The names in the file have to match these two exactly; other names in it are ignored.
    // Without --static-stack the map is empty and both lines say how to obtain the figures.
    auto it = figures.find(root);
    if (it == figures.end()) {
      std::printf("  %-17s not given (scripts/stack_report.py --figures FILE, then --static-stack FILE)\n", root);
    } else {
      std::printf("  %-17s %4u bytes (target at most %u: %s)\n", root, it->second, kStackTarget,
                  Verdict(it->second <= kStackTarget));
    }
  }

  if (benchmark) {
    std::printf(
        "\n== host throughput (TPM commands per second; virtual TPM execution 0; TPM_Init not timed; the CRB-only\n"
        "   device's two calibration windows per command, about 200 simulated PM-timer reads, do count;\n"
        "   repetitions interleaved, judged on the median)\n");
    // Stdout may be block-buffered when it is not a terminal; flushing brings out the report so
    // far before the long measurement starts.
    std::fflush(stdout);
    // One measurement feeds both tables; the two printers pick their entries by workload.
    const std::vector<costs::Throughput> rates = costs::MeasureThroughput(colour);
    PrintThroughput(rates);
    std::printf(
        "\n== host time per simulated access, register or port (the worst-case lockdown: every wait answered\n"
        "   at its last poll; the platform's set-up and the entry not timed; judged on the median)\n");
    PrintAccessCost(rates);
  }
  return 0;
}
