/*
 * Builds the simulated platform that a measurement runs on, lists the option sets to measure, and
 * turns a log of executed TPM commands into sizes and response capacities. Make starts the engine
 * first, since the TPM hardware is built on that engine and on the environment's machine, and sets
 * the PCDs last.
 */
#include "costs/platform.h"

#include "core/lockdown_commands.h"
#include "platform/pi.h"
#include "tools/boot_run.h"

namespace costs {

std::unique_ptr<Platform> Platform::Make(const tool::RunOptions& options, uint64_t execution_ns, std::string* error) {
  std::unique_ptr<Platform> p(new Platform(options.boot_mode));
  p->engine_ = sim::MakeLibtpmsEngine(std::nullopt, error);
  if (!p->engine_) return nullptr;
  sim::TpmModelConfig config;
  config.execution_ns = execution_ns;
  p->tpm_ =
      std::make_unique<sim::PlatformTpm>(p->env.machine, *p->engine_, tool::PlatformHardwareConfig(options, config));
  tool::SetPlatformPcds(options, p->env);
  return p;
}

Platform::Platform(EFI_BOOT_MODE mode) : env(mode) {}

void Platform::PowerCycleTpm() {
  // With no model fitted, the engine is the only part left to reset, so it is cycled directly.
  if (sim::TpmModel* model = tpm_->model()) {
    model->PowerCycle();
  } else {
    engine_->PowerCycle();
  }
}

void Platform::ClearCommandLog() {
  if (sim::TpmModel* model = tpm_->model()) model->ClearCommandLog();
}

// Members are destroyed in reverse order of declaration: tpm_ goes before the engine and the
// environment it was built on.
Platform::~Platform() = default;

std::vector<Scenario> LockdownScenarios() {
  using tool::Hardware;
  std::vector<Scenario> scenarios;
  // Each scenario starts from default options, so one scenario's adjustments never carry over into
  // the next.
  auto add = [&](const char* name, Hardware hw, auto&& adjust) {
    tool::RunOptions options;
    options.hardware = hw;
    adjust(options);
    scenarios.push_back({name, options});
  };
  add("TIS", Hardware::Tis, [](tool::RunOptions&) {});
  add("PTP FIFO", Hardware::Fifo, [](tool::RunOptions&) {});
  // The idle-bypass capability as an earlier boot cached it (token 25).
  add("PTP CRB", Hardware::Crb, [](tool::RunOptions& o) {
    o.idle_bypass = false;
    o.idle_bypass_cache = 0;
  });
  add("PTP CRB, idle bypass", Hardware::Crb, [](tool::RunOptions& o) {
    o.idle_bypass = true;
    o.idle_bypass_cache = 1;
  });
  add("CRB-only", Hardware::CrbOnly, [](tool::RunOptions& o) { o.crb_only_enabled = true; });
  return scenarios;
}

std::vector<CommandShape> LockdownCommands(const std::vector<sim::TpmCommandRecord>& executed) {
  std::vector<CommandShape> commands;
  for (const sim::TpmCommandRecord& record : executed) {
    CommandShape c;
    c.command_size = static_cast<uint32_t>(record.command.size());
    // The command code is big-endian in bytes 6 to 9, so a full header must be present before they
    // are read; 00 00 01 21 gives 0x121.
    if (record.command.size() >= TPM_RESPONSE_HEADER_SIZE) {
      c.command_code = uint32_t{record.command[6]} << 24 | uint32_t{record.command[7]} << 16 |
                       uint32_t{record.command[8]} << 8 | record.command[9];
    }
    c.response_capacity = c.command_code == TPM_CC_HierarchyControl ? HierarchyControlResponseSize : SuResponseSize;
    commands.push_back(c);
  }
  return commands;
}

}  // namespace costs
