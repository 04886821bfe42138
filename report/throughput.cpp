/*
 * Measures how many TPM commands per second pass through the whole module on each simulated
 * platform, and through the bare engine as a baseline. MeasureThroughput registers one benchmark
 * per scenario plus the engine's, and a reporter collects the rates by benchmark name. Both
 * benchmark bodies do their setup and TPM startup before the timed loop, then repeat the same
 * command pair, so their rates can be compared.
 */
#include "report/throughput.h"

#include <benchmark/benchmark.h>

#include <map>

#include "core/lockdown.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "report/platform.h"
#include "router/router.h"
#include "sim/engine/tpm_client.h"

namespace costs {
namespace {

// Commands that leave the TPM as they found it, so that every iteration
// does the same work: re-enabling the (enabled) owner hierarchy under
// platform authorisation, the lockdown's command shape, and reading
// TPM_PT_STARTUP_CLEAR.
std::vector<std::vector<uint8_t>> Commands() {
  return {sim::BuildHierarchyControl(sim::kTpmRhPlatform, sim::kTpmRhOwner, true),
          sim::BuildGetCapability(sim::kTpmCapTpmProperties, sim::kTpmPtStartupClear, 1)};
}

// The TPM's execution takes no virtual time here: the polls a real
// execution needs would spend host time on simulated busy-waiting, which is
// the simulator's cost, not the module's.
void ThroughModule(benchmark::State& state, tool::RunOptions options) {
  const bool crb_only = options.hardware == tool::Hardware::CrbOnly;
  // The selection has to agree with the hardware: the CRB-only TPM has its own GUID, and the other
  // kinds share the discrete one.
  options.selection = crb_only ? CrbOnlyTpmGuid : DiscreteTpmGuid;
  std::string error;
  std::unique_ptr<Platform> platform = Platform::Make(options, 0, &error);
  if (!platform) {
    state.SkipWithError(error.c_str());
    return;
  }
  platform->env.machine.record_trace = false;
  (void)ModuleEntry(nullptr, platform->env.services());
  TpmDeviceEntry* device = FindActiveDevice();
  // The status of ModuleEntry is dropped above; a missing device or a failed request ends the
  // benchmark here with an error instead of a rate.
  if (device == nullptr || EfiError(device->RequestUse())) {
    state.SkipWithError("the device did not become active");
    return;
  }
  uint8_t response[4096];
  uint32_t size = sizeof(response);
  // Startup is sent once, outside the timed loop, because a TPM has to be started before it
  // carries out the commands measured below.
  const std::vector<uint8_t> startup = sim::BuildStartup();
  (void)RouterSubmitCommand(static_cast<uint32_t>(startup.size()), startup.data(), &size, response);
  const auto commands = Commands();
  for (auto _ : state) {
    for (const auto& command : commands) {
      // The size goes in by pointer, so it is set back to the full buffer before each submission;
      // otherwise a shorter length left by one response could limit the next.
      size = sizeof(response);
      const EFI_STATUS status =
          RouterSubmitCommand(static_cast<uint32_t>(command.size()), command.data(), &size, response);
      if (EfiError(status)) {
        state.SkipWithError("a command failed");
        return;
      }
    }
  }
  // Items are commands, not iterations: with two commands per pass, 1000 iterations count as 2000
  // items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(commands.size()));
}

void EngineAlone(benchmark::State& state) {
  std::string error;
  std::unique_ptr<sim::TpmEngine> engine = sim::MakeLibtpmsEngine(std::nullopt, &error);
  if (!engine) {
    state.SkipWithError(error.c_str());
    return;
  }
  (void)engine->Execute(sim::BuildStartup(), 0);
  const auto commands = Commands();
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from discarding responses that nothing else reads.
    for (const auto& command : commands) benchmark::DoNotOptimize(engine->Execute(command, 0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(commands.size()));
}

// Console output as usual, and the rates kept.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      auto it = run.counters.find("items_per_second");
      // The rate exists because the benchmark bodies call SetItemsProcessed; runs that ended in an
      // error were passed over above and leave no entry.
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

std::vector<Throughput> MeasureThroughput(int* argc, char** argv) {
  std::vector<Throughput> results;
  // Runs parallel to results: names[i] is the key under which the rate for results[i] is looked
  // up, so both must grow together.
  std::vector<std::string> names;
  for (const Scenario& scenario : LockdownScenarios()) {
    std::string name = std::string("module/") + scenario.name;
    benchmark::RegisterBenchmark(name.c_str(), ThroughModule, scenario.options)->Unit(benchmark::kMicrosecond);
    names.push_back(name);
    results.push_back({scenario.name});
  }
  benchmark::RegisterBenchmark("engine alone", EngineAlone)->Unit(benchmark::kMicrosecond);
  names.push_back("engine alone");
  results.push_back({"engine alone"});
  // Initialize has to come before the run, since it takes the library's options out of argc and
  // argv.
  benchmark::Initialize(argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  for (size_t i = 0; i < results.size(); ++i) {
    auto it = collector.rates.find(names[i]);
    // A benchmark that failed or was filtered out on the command line has no rate; its entry stays
    // in the results with measured false.
    if (it == collector.rates.end()) continue;
    results[i].commands_per_s = it->second;
    results[i].measured = true;
  }
  return results;
}

}  // namespace costs
