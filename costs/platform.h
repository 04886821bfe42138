// A simulated platform for the measurements that drive the module
// themselves (the painted-stack runs and the throughput benchmark): the PEI
// environment, a libtpms engine and the TPM hardware the options describe
// (sim::PlatformTpm, as tpmpei-run fits it).
#pragma once

#include <memory>

#include "costs/worst_case.h"
#include "sim/engine/engine.h"
#include "sim/models/tpm_model.h"
#include "sim/pei_environment.h"
#include "sim/tpm_hardware.h"
#include "tools/run_options.h"

namespace costs {

class Platform {
 public:
  // Null when the engine cannot start (see `error`).
  static std::unique_ptr<Platform> Make(const tool::RunOptions& options, uint64_t execution_ns, std::string* error);
  ~Platform();

  sim::PeiEnvironment env;
  sim::TpmEngine& engine() { return *engine_; }
  // The TPM model (null with no TPM fitted), e.g. to make its signals late.
  sim::TpmModel* model() { return tpm_->model(); }
  // TPM_Init: the engine and the model's registers back to their reset state.
  void PowerCycleTpm();
  // The model's log of executed commands (kept for reports) emptied.
  void ClearCommandLog();

 private:
  explicit Platform(EFI_BOOT_MODE mode);
  std::unique_ptr<sim::TpmEngine> engine_;
  std::unique_ptr<sim::PlatformTpm> tpm_;
};

// The scenarios the report measures: one lockdown per interface.
struct Scenario {
  const char* name;
  tool::RunOptions options;
};
std::vector<Scenario> LockdownScenarios();

// The lockdown's commands as the TPM executed them, each with the
// capacity the module gives its response.
std::vector<CommandShape> LockdownCommands(const std::vector<sim::TpmCommandRecord>& executed);

}  // namespace costs
