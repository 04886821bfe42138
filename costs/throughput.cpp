#include "costs/throughput.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>

#include "core/lockdown.h"
#include "costs/last_poll_tpm.h"
#include "costs/platform.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "router/router.h"
#include "sim/engine/tpm_client.h"

namespace costs {
namespace {

constexpr const char* kEngineAlone = "engine alone";

std::vector<std::vector<uint8_t>> RepeatableCommands() {
  return {sim::BuildHierarchyControl(sim::kTpmRhPlatform, sim::kTpmRhOwner, true),
          sim::BuildGetCapability(sim::kTpmCapTpmProperties, sim::kTpmPtStartupClear, 1)};
}

// The lockdown's blocks, as the module sends them (the engine-alone side
// replays the same bytes).
std::vector<std::vector<uint8_t>> LockdownCommands(bool crb_only) {
  std::vector<std::vector<uint8_t>> blocks = {sim::BuildStartup()};
  for (uint32_t hierarchy : {sim::kTpmRhEndorsement, sim::kTpmRhOwner, sim::kTpmRhPlatform}) {
    blocks.push_back(sim::BuildHierarchyControl(sim::kTpmRhPlatform, hierarchy, false));
  }
  if (!crb_only) blocks.push_back(sim::BuildShutdown());
  return blocks;
}

// The platform with the scenario's device selected and active. The TPM's
// execution takes no virtual time here: the polls a real execution needs
// would spend host time on simulated busy-waiting, which is the
// simulator's cost, not the module's.
std::unique_ptr<Platform> ActivePlatform(tool::RunOptions options, std::string* error) {
  const bool crb_only = options.hardware == tool::Hardware::CrbOnly;
  options.selection = crb_only ? CrbOnlyTpmGuid : DiscreteTpmGuid;
  std::unique_ptr<Platform> platform = Platform::Make(options, 0, error);
  if (!platform) return nullptr;
  platform->env.machine.record_trace = false;
  // Nothing here reads the command log: each command reuses one record.
  platform->model()->config().keep_command_log = false;
  (void)ModuleEntry(nullptr, platform->env.services());
  if (FindActiveDevice() == nullptr) {
    *error = "the device did not become active";
    return nullptr;
  }
  return platform;
}

// A platform is replaced after this many iterations, outside the timing, so
// that what the boot accumulates (performance-log HOBs, the model's command
// log) does not grow into the figures.
constexpr int64_t kIterationsPerPlatform = 64;

void LockdownThroughModule(benchmark::State& state, tool::RunOptions options) {
  std::string error;
  std::unique_ptr<Platform> platform;
  const int64_t commands = options.hardware == tool::Hardware::CrbOnly ? 4 : 5;
  int64_t iteration = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (iteration++ % kIterationsPerPlatform == 0) {
      platform.reset();
      platform = ActivePlatform(options, &error);
      if (!platform) {
        state.SkipWithError(error.c_str());
        return;
      }
    } else {
      platform->PowerCycleTpm();
      platform->ClearCommandLog();
    }
    state.ResumeTiming();
    if (EfiError(LockdownTpm())) {
      state.SkipWithError("the lockdown failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * commands);
}

void LockdownEngineAlone(benchmark::State& state) {
  std::string error;
  std::unique_ptr<sim::TpmEngine> engine = sim::MakeLibtpmsEngine(std::nullopt, &error);
  if (!engine) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto blocks = LockdownCommands(false);
  for (auto _ : state) {
    state.PauseTiming();
    engine->PowerCycle();
    state.ResumeTiming();
    for (const auto& block : blocks) benchmark::DoNotOptimize(engine->Execute(block, 0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
}

void RepeatableThroughModule(benchmark::State& state, tool::RunOptions options) {
  std::string error;
  std::unique_ptr<Platform> platform;
  uint8_t response[4096];
  uint32_t size = sizeof(response);
  const auto commands = RepeatableCommands();
  int64_t iteration = 0;
  for (auto _ : state) {
    if (iteration++ % kIterationsPerPlatform == 0) {
      state.PauseTiming();
      platform.reset();
      platform = ActivePlatform(options, &error);
      if (!platform || EfiError(FindActiveDevice()->RequestUse())) {
        state.SkipWithError(platform ? "no locality" : error.c_str());
        return;
      }
      const std::vector<uint8_t> startup = sim::BuildStartup();
      (void)RouterSubmitCommand(static_cast<uint32_t>(startup.size()), startup.data(), &size, response);
      state.ResumeTiming();
    }
    for (const auto& command : commands) {
      size = sizeof(response);
      if (EfiError(RouterSubmitCommand(static_cast<uint32_t>(command.size()), command.data(), &size, response))) {
        state.SkipWithError("a command failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(commands.size()));
}

void RepeatableEngineAlone(benchmark::State& state) {
  std::string error;
  std::unique_ptr<sim::TpmEngine> engine = sim::MakeLibtpmsEngine(std::nullopt, &error);
  if (!engine) {
    state.SkipWithError(error.c_str());
    return;
  }
  (void)engine->Execute(sim::BuildStartup(), 0);
  const auto commands = RepeatableCommands();
  for (auto _ : state) {
    for (const auto& command : commands) benchmark::DoNotOptimize(engine->Execute(command, 0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(commands.size()));
}

// The worst-case lockdown (costs/last_poll_tpm.h): every simulated access,
// register or port, counted as an item, so that the rate gives the host
// time per access. The platform is set up and the entry run outside the
// timing.
void WorstCaseLockdown(benchmark::State& state, tool::RunOptions options) {
  const size_t commands = options.hardware == tool::Hardware::CrbOnly ? 4 : 5;
  if (sim::IsFifo(options.hardware)) options.burst_count = 1;
  std::string error;
  int64_t accesses = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Platform> platform = Platform::Make(options, LastPollExecutionNs(options.hardware), &error);
    if (!platform) {
      state.SkipWithError(error.c_str());
      return;
    }
    sim::Machine& machine = platform->env.machine;
    machine.record_trace = false;
    MakeLastPollTpm(*platform, options, commands);
    (void)ModuleEntry(nullptr, platform->env.services());
    const uint64_t before = machine.io_reads + machine.mmio_accesses;
    state.ResumeTiming();
    (void)platform->env.InstallPpi(LockdownTriggerGuid);
    state.PauseTiming();
    accesses += static_cast<int64_t>(machine.io_reads + machine.mmio_accesses - before);
    if (platform->model()->CommandLog().size() != commands) {
      state.SkipWithError("the worst-case lockdown did not go through");
      return;
    }
    platform.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(accesses);
}

// The median rows of Google Benchmark's table, and every repetition's rate
// kept. With one repetition there are no aggregates: that run is shown.
class Collector : public benchmark::ConsoleReporter {
 public:
  explicit Collector(bool colour) : ConsoleReporter(colour ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") shown.push_back(run);
        continue;
      }
      if (run.repetitions <= 1) shown.push_back(run);
      if (run.error_occurred) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name].push_back(it->second.value);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  std::map<std::string, std::vector<double>> rates;
};

}  // namespace

double Throughput::Median() const {
  std::vector<double> sorted = rates;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

double Throughput::Min() const { return rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end()); }
double Throughput::Max() const { return rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end()); }

bool TakeBenchmarkOptions(const std::vector<std::string>& options, std::string* error) {
  // The defaults first: a later flag of the same name wins. Kept for the
  // process's life, as argv would be.
  static std::vector<std::string> args;
  args = {"tpmpei-report", "--benchmark_repetitions=5", "--benchmark_min_time=0.2",
          "--benchmark_enable_random_interleaving=true"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  benchmark::Initialize(&argc, argv.data());
  if (argc > 1) {
    *error = std::string("unknown option '") + argv[1] + "' (see --help)";
    return false;
  }
  return true;
}

std::vector<Throughput> MeasureThroughput(bool colour) {
  std::vector<Throughput> results;
  auto add = [&](const std::string& workload, const std::string& path, auto&& fn, auto&&... args) {
    const std::string name = workload + "/" + path;
    benchmark::RegisterBenchmark(name.c_str(), fn, args...)->Unit(benchmark::kMicrosecond);
    results.push_back({workload, path, {}});
  };
  for (const Scenario& scenario : LockdownScenarios()) {
    // One discrete path (the TIS and PTP FIFO paths poll alike, twice as
    // long) and the CRB-only device's.
    const tool::Hardware hardware = scenario.options.hardware;
    if (std::string(scenario.name) != "PTP CRB" && hardware != tool::Hardware::CrbOnly) continue;
    add(kWorstCase, scenario.name, WorstCaseLockdown, scenario.options);
  }
  for (const char* workload : {"lockdown", "repeatable"}) {
    const bool lockdown = std::string(workload) == "lockdown";
    for (const Scenario& scenario : LockdownScenarios()) {
      add(workload, scenario.name, lockdown ? LockdownThroughModule : RepeatableThroughModule, scenario.options);
    }
    add(workload, kEngineAlone, lockdown ? LockdownEngineAlone : RepeatableEngineAlone);
  }
  Collector collector(colour);
  benchmark::RunSpecifiedBenchmarks(&collector);
  for (Throughput& t : results) {
    auto it = collector.rates.find(t.workload + "/" + t.path);
    if (it != collector.rates.end()) t.rates = it->second;
  }
  return results;
}

}  // namespace costs
