// tpmpei-report: the module's costs on the simulated platform, for each
// lockdown scenario: register accesses against the protocol's floor, the
// virtual lockdown time split against the floor the module's polling
// allows, the stack depth of the two entry points measured by painting, and
// host throughput against the engine alone. Targets are printed beside each
// figure; nothing here fails on a missed target.
//
//   tpmpei-report [--static-stack FILE] [--no-benchmark] [Google Benchmark options]
//
// FILE: lines "ModuleEntry <bytes>" and "LockdownCallback <bytes>", the
// static worst case from the firmware build (scripts/stack_report.py
// --figures FILE writes it), printed beside the painted depth.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "report/costs.h"
#include "report/platform.h"
#include "report/stack_paint.h"
#include "report/throughput.h"
#include "timer/timer.h"

namespace {

constexpr double kRegisterTarget = 1.10;
constexpr double kTimeTarget = 1.05;
constexpr double kThroughputTarget = 0.8;
constexpr uint32_t kStackTarget = 512;
constexpr uint32_t kModelBurstCount = 32;  // the FIFO model's default

double Ratio(uint64_t a, uint64_t b) { return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b); }

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

std::string Us(uint64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f", static_cast<double>(ns) / 1000.0);
  return buf;
}

// What one TSC calibration window costs on the default machine.
uint64_t CalibrationWindowNs() {
  sim::Machine machine;
  const uint64_t before = machine.NowNs();
  (void)MeasureTscFrequency();
  return machine.NowNs() - before;
}

void PrintTraffic(const tool::BootReport& report, uint32_t burst) {
  const costs::Traffic module = costs::CountAccesses(report);
  const costs::Traffic floor = costs::ProtocolFloor(report, burst);
  std::map<costs::RegisterKey, std::pair<costs::AccessCounts, costs::AccessCounts>> rows;
  for (const auto& [key, counts] : module) rows[key].first = counts;
  for (const auto& [key, counts] : floor) rows[key].second = counts;
  std::printf("  %-28s %5s %8s %8s %8s %8s\n", "register", "width", "reads", "writes", "floor R", "floor W");
  for (const auto& [key, pair] : rows) {
    std::printf("  %-28s %5u %8llu %8llu %8llu %8llu\n", key.name.c_str(), key.width * 8u,
                static_cast<unsigned long long>(pair.first.reads), static_cast<unsigned long long>(pair.first.writes),
                static_cast<unsigned long long>(pair.second.reads),
                static_cast<unsigned long long>(pair.second.writes));
  }
  const uint64_t total = costs::TotalAccesses(module);
  const uint64_t floor_total = costs::TotalAccesses(floor);
  const uint64_t polls = costs::PollsDuringExecution(report);
  std::printf("  accesses %llu, floor %llu: %.2f x floor (target %.2f: %s)\n", static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(floor_total), Ratio(total, floor_total), kRegisterTarget,
              Verdict(Ratio(total, floor_total) <= kRegisterTarget));
  std::printf("  without the %llu completion polls made while the TPM executed: %llu, %.2f x floor\n",
              static_cast<unsigned long long>(polls), static_cast<unsigned long long>(total - polls),
              Ratio(total - polls, floor_total));
}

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

std::map<std::string, uint32_t> ReadStaticStack(const char* path) {
  std::map<std::string, uint32_t> figures;
  std::ifstream in(path);
  std::string name;
  uint32_t bytes;
  while (in >> name >> bytes) figures[name] = bytes;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const char* static_stack = nullptr;
  bool benchmark = true;
  // Our own options first; the rest goes to Google Benchmark.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--static-stack") == 0 && i + 1 < argc) {
      static_stack = argv[++i];
    } else if (std::strcmp(argv[i], "--no-benchmark") == 0) {
      benchmark = false;
    } else {
      rest.push_back(argv[i]);
    }
  }

  const uint64_t window_ns = CalibrationWindowNs();
  const sim::Timing timing;
  std::printf("== register traffic and virtual time per lockdown scenario\n");
  std::printf(
      "(machine: %u ns per register access, %u ns per PM-timer read; TPM execution %.1f ms per command;\n"
      " one TSC calibration window here %s us, nominal %s us)\n",
      timing.mmio_access_ns, timing.io_read_ns, 1.0, Us(window_ns).c_str(), Us(costs::kNominalCalibrationNs).c_str());
  std::vector<std::pair<std::string, costs::PaintedDepth>> painted;
  for (const costs::Scenario& scenario : costs::LockdownScenarios()) {
    tool::BootReport report;
    std::string error;
    uint64_t calibrations = 0, port_reads = 0, tsc_reads = 0;
    tool::BootHooks hooks;
    hooks.after_boot = [&](sim::PeiEnvironment& env) {
      calibrations = env.machine.interrupt_disables;
      port_reads = env.machine.io_reads;
      tsc_reads = env.machine.tsc_reads;
    };
    std::printf("\n-- %s\n", scenario.name);
    if (!tool::RunBoot(scenario.options, &report, &error, hooks)) {
      std::printf("  not run: %s\n", error.c_str());
      continue;
    }
    const uint32_t burst = scenario.options.burst_count.value_or(kModelBurstCount);
    std::printf(
        "  %zu commands reached the TPM; %llu calibration windows; %llu PM-timer reads (delays and\n"
        "  calibration), %llu TSC reads\n",
        report.tpm_commands.size(), static_cast<unsigned long long>(calibrations),
        static_cast<unsigned long long>(port_reads), static_cast<unsigned long long>(tsc_reads));
    PrintTraffic(report, burst);
    PrintTime(costs::SplitTime(report, timing, calibrations, window_ns),
              costs::FloorTime(report, timing, calibrations, burst));
    costs::PaintedDepth depth = costs::MeasurePaintedStack(scenario.options, &error);
    painted.emplace_back(scenario.name, depth);
  }

  std::printf(
      "\n== stack: painted in a simulator run (host build, gcc -O2, i386; module frames only, the\n"
      "   port seam's and PEI services' forwarding frames included) beside the static worst case\n"
      "   (firmware build, -Os, from the call graph)\n");
  std::map<std::string, uint32_t> figures;
  if (static_stack != nullptr) figures = ReadStaticStack(static_stack);
  uint32_t entry_max = 0, callback_max = 0;
  for (const auto& [name, depth] : painted) {
    if (!depth.ran) continue;
    std::printf("  %-22s ModuleEntry %4u bytes, LockdownCallback %4u bytes\n", name.c_str(), depth.entry_bytes,
                depth.callback_bytes);
    entry_max = std::max(entry_max, depth.entry_bytes);
    callback_max = std::max(callback_max, depth.callback_bytes);
  }
  for (const auto& [root, measured] :
       {std::pair{"ModuleEntry", entry_max}, std::pair{"LockdownCallback", callback_max}}) {
    auto it = figures.find(root);
    std::string static_text = it == figures.end() ? "not given" : std::to_string(it->second) + " bytes";
    std::printf("  %-17s painted %4u bytes; static %s (target %u: %s)\n", root, measured, static_text.c_str(),
                kStackTarget, it == figures.end() ? "see static" : Verdict(it->second <= kStackTarget));
  }

  if (benchmark) {
    std::printf(
        "\n== host throughput (TPM commands per second; virtual TPM execution 0; TPM_Init not timed; the CRB-only\n"
        "   device's two calibration windows per command, about 200 simulated PM-timer reads, do count)\n");
    std::fflush(stdout);
    int rest_argc = static_cast<int>(rest.size());
    std::vector<costs::Throughput> rates = costs::MeasureThroughput(&rest_argc, rest.data());
    std::map<std::string, double> engine;
    for (const costs::Throughput& t : rates) {
      if (t.path == "engine alone" && t.measured) engine[t.workload] = t.commands_per_s;
    }
    for (const costs::Throughput& t : rates) {
      const std::string label = t.workload + ", " + t.path;
      if (!t.measured) {
        std::printf("  %-34s not measured\n", label.c_str());
      } else if (t.path == "engine alone") {
        std::printf("  %-34s %10.0f /s\n", label.c_str(), t.commands_per_s);
      } else {
        const double ratio = engine[t.workload] > 0 ? t.commands_per_s / engine[t.workload] : 0;
        std::printf("  %-34s %10.0f /s, %.2f x the engine alone (target %.2f: %s)\n", label.c_str(), t.commands_per_s,
                    ratio, kThroughputTarget, Verdict(ratio >= kThroughputTarget));
      }
    }
  }
  return 0;
}
