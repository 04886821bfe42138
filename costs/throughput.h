// Host throughput: TPM commands per second through the module (router,
// device instance, transport), the register model and the engine, beside
// the same command blocks given to the engine alone, measured with Google
// Benchmark in one run. Two workloads: the lockdown itself (TPM2_Startup,
// three TPM2_HierarchyControl, TPM2_Shutdown but on the CRB-only TPM, after
// a TPM_Init that is not timed), and a pair of commands that leave the TPM
// as they found it (re-enabling the enabled owner hierarchy, reading
// TPM_PT_STARTUP_CLEAR), the cheapest the engine runs. Beside them the
// simulator's own speed: the worst-case lockdown (costs/last_poll_tpm.h,
// hundreds of millions of simulated PM-timer and register accesses), whose
// rate counts accesses rather than commands.
#pragma once

#include <string>
#include <vector>

namespace costs {

// The workload whose rates are simulated accesses (register or port) per
// second, not commands.
inline constexpr const char* kWorstCase = "worst case";

// One benchmark's rates over its repetitions (commands per second, or
// accesses per second for kWorstCase).
struct Throughput {
  std::string workload;  // "lockdown", "repeatable", kWorstCase
  std::string path;      // scenario name, or "engine alone"
  std::vector<double> rates;
  double Median() const;
  double Min() const;
  double Max() const;
  bool measured() const { return !rates.empty(); }
};

// Takes Google Benchmark's options (--benchmark_...) after the report's own
// defaults: 5 repetitions of 0.2 s, interleaved in random order so that a
// change of load spreads over every benchmark alike. False, with a one-line
// message, for an option Google Benchmark does not know. Call before
// MeasureThroughput.
bool TakeBenchmarkOptions(const std::vector<std::string>& options, std::string* error);

// Registers the benchmarks and runs them; Google Benchmark's table (the
// median of each) goes to standard output, in colour only when `colour`.
std::vector<Throughput> MeasureThroughput(bool colour);

}  // namespace costs
