/*
 * Assembles a simulated machine with one TPM arrangement, and supplies the scenarios and command
 * shapes used to exercise it. Make creates the engine first, then a register model that refers to
 * it, maps the devices and loads the configuration values derived from the same options; the
 * destructor removes the mappings. With Hardware::None the engine exists without a register model,
 * so the methods test tpm_ before using it.
 */
#include "report/platform.h"

#include "core/lockdown_commands.h"
#include "crbonly/crbonly.h"
#include "platform/pi.h"
#include "sim/models/crb_model.h"
#include "sim/models/fifo_model.h"

namespace costs {

// The PCIe dword that tells whether the CRB-only TPM is fitted.
class Platform::Presence final : public sim::MmioDevice {
 public:
  explicit Presence(uint32_t value) : value_(value) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    // Make maps four bytes for this device, and offsets 0 to 3 keep the shift below 32. With the
    // value 0x1234, a one-byte read at offset 1 shifts by 8 and returns 0x12.
    const uint32_t shifted = value_ >> (8 * offset);
    return width == 1 ? shifted & 0xFF : shifted;
  }
  void Write(uint32_t, unsigned, uint32_t) override {}

 private:
  uint32_t value_;
};

std::unique_ptr<Platform> Platform::Make(const tool::RunOptions& options, uint64_t execution_ns, std::string* error) {
  std::unique_ptr<Platform> p(new Platform(options.boot_mode));
  p->engine_ = sim::MakeLibtpmsEngine(std::nullopt, error);
  // The destructor still runs on this early return, but tpm_ and presence_ are null by then, so it
  // unmaps nothing.
  if (!p->engine_) return nullptr;
  sim::Machine& machine = p->env.machine;
  sim::TpmModelConfig config;
  config.execution_ns = execution_ns;
  switch (options.hardware) {
    case tool::Hardware::Tis:
    case tool::Hardware::Fifo: {
      auto fifo = std::make_unique<sim::FifoTpmModel>(
          machine, *p->engine_, options.hardware == tool::Hardware::Tis ? sim::FifoKind::Tis : sim::FifoKind::PtpFifo,
          config);
      if (options.burst_count) fifo->SetBurstCount(static_cast<uint16_t>(*options.burst_count));
      p->tpm_ = std::move(fifo);
      break;
    }
    case tool::Hardware::Crb:
    case tool::Hardware::CrbOnly:
      p->tpm_ = std::make_unique<sim::CrbTpmModel>(
          machine, *p->engine_, config,
          sim::CrbModelOptions{
              .flavour = options.hardware == tool::Hardware::Crb ? sim::CrbFlavour::Ptp : sim::CrbFlavour::CrbOnly,
              .idle_bypass = tool::IdleBypassValue(options)});
      break;
    case tool::Hardware::None:
      break;
  }
  if (p->tpm_) machine.Map(sim::kTpmBaseAddress, sim::kTpmRegionSize, p->tpm_.get());
  if (std::optional<uint32_t> presence = tool::PresenceValue(options)) {
    p->presence_ = std::make_unique<Presence>(*presence);
    machine.Map(CrbOnlyPresenceRegister, 4, p->presence_.get());
  }
  p->env.SetPcd8(InterfaceTypeCache, tool::InterfaceTypeCacheValue(options));
  p->env.SetPcd8(IdleBypassCache, options.idle_bypass_cache);
  p->env.SetPcdBoolean(DiscreteTpmEnabled, tool::DiscreteEnabledValue(options));
  p->env.SetPcdBoolean(CrbOnlyTpmEnabled, tool::CrbOnlyEnabledValue(options));
  p->env.SetSelection(options.selection);
  return p;
}

Platform::Platform(EFI_BOOT_MODE mode) : env(mode) {}

// Without a register model the engine is cycled directly, so this also works for Hardware::None.
void Platform::PowerCycleTpm() {
  if (tpm_) {
    tpm_->PowerCycle();
  } else {
    engine_->PowerCycle();
  }
}

void Platform::ClearCommandLog() {
  if (tpm_) tpm_->ClearCommandLog();
}

Platform::~Platform() {
  // The destructor body runs before the members are destroyed, so each device is unmapped while it
  // still exists.
  if (tpm_) env.machine.Unmap(tpm_.get());
  if (presence_) env.machine.Unmap(presence_.get());
}

std::vector<Scenario> LockdownScenarios() {
  using tool::Hardware;
  std::vector<Scenario> scenarios;
  // Each scenario starts from fresh default options, so what one adjust changes does not carry
  // over to the next.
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
  // One shape per record, in execution order: the worst-case paths treat the last command
  // differently from the others.
  for (const sim::TpmCommandRecord& record : executed) {
    CommandShape c;
    c.command_size = static_cast<uint32_t>(record.command.size());
    if (record.command.size() >= TPM_RESPONSE_HEADER_SIZE) {
      // Bytes 6 to 9 hold the command code, most significant byte first: 00 00 01 21 gives 0x121.
      // The size test keeps these indexes inside the record.
      c.command_code = uint32_t{record.command[6]} << 24 | uint32_t{record.command[7]} << 16 |
                       uint32_t{record.command[8]} << 8 | record.command[9];
    }
    c.response_capacity = c.command_code == TPM_CC_HierarchyControl ? HierarchyControlResponseSize : SuResponseSize;
    commands.push_back(c);
  }
  return commands;
}

}  // namespace costs
