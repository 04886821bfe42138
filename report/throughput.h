// Host throughput: TPM commands per second through the module (router,
// device instance, transport), the register model and the engine, beside
// the same command blocks given to the engine alone, measured with Google
// Benchmark in one run. Two workloads: the lockdown itself (TPM2_Startup,
// three TPM2_HierarchyControl, TPM2_Shutdown but on the CRB-only TPM, after
// a TPM_Init that is not timed), and a pair of commands that leave the TPM
// as they found it (re-enabling the enabled owner hierarchy, reading
// TPM_PT_STARTUP_CLEAR), the cheapest the engine runs.
#pragma once

#include <string>
#include <vector>

namespace costs {

struct Throughput {
  std::string workload;  // "lockdown", "repeatable"
  std::string path;      // scenario name, or "engine alone"
  double commands_per_s = 0;
  bool measured = false;
};

// Registers the benchmarks, runs them with Google Benchmark's command-line
// options in argv, and returns their rates.
std::vector<Throughput> MeasureThroughput(int* argc, char** argv);

}  // namespace costs
