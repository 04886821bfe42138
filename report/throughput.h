// Host throughput: TPM commands per second through the module (router,
// device instance, transport), the register model and the engine, beside
// the same commands given to the engine alone, measured with Google
// Benchmark in one run.
#pragma once

#include <string>
#include <vector>

namespace costs {

struct Throughput {
  std::string path;  // "TIS", ..., or "engine alone"
  double commands_per_s = 0;
  bool measured = false;
};

// Registers the benchmarks (one per interface and the engine alone), runs
// them with Google Benchmark's command-line options in argv, and returns
// their rates.
std::vector<Throughput> MeasureThroughput(int* argc, char** argv);

}  // namespace costs
