/*
 * Assembles a simulated platform with one TPM interface for fault tests, and checks the buffers
 * they hand to the module. The Rig puts a recording bus in front of the TPM model and a read
 * filter on the machine; the filter counts TPM reads and, from a chosen one on, answers all ones
 * as if the TPM were gone.
 */
#include "tests/support/fault_rig.h"

#include <cstdio>

#include "platform/pi.h"

namespace faults {

std::string ToString(const RegWrite& w) {
  char text[48];
  std::snprintf(text, sizeof text, "0x%02X/%u=0x%X", w.offset, w.width, w.value);
  return text;
}

std::string ToString(const std::vector<RegWrite>& writes) {
  std::string text = "{";
  for (const RegWrite& w : writes) text += " " + ToString(w);
  return text + " }";
}

Rig::Rig(Interface interface, sim::TpmEngine& engine, RigOptions options)
    : env(options.boot_mode, options.hob_memory_bytes), interface_(interface) {
  env.machine.record_trace = false;
  env.machine.timing.io_read_ns = options.io_read_ns;
  tpm_ = std::make_unique<sim::PlatformTpm>(
      env.machine, engine,
      sim::TpmHardwareConfig{.hardware = interface.hardware,
                             .model = options.model,
                             .idle_bypass = interface.idle_bypass,
                             .presence = interface == Interface::CrbOnly ? std::optional<uint32_t>(0) : std::nullopt});
  if (IsFifo(interface)) {
    env.SetPcd8(InterfaceTypeCache, interface == Interface::Tis ? InterfaceTis : InterfaceFifo);
  } else if (IsDiscreteCrb(interface)) {
    env.SetPcd8(InterfaceTypeCache, InterfaceCrb);
    env.SetPcd8(IdleBypassCache, interface.idle_bypass ? 1 : 0);
  }
  // The bus wraps the model, so tpm_ must exist first.
  bus = std::make_unique<RecordingBus>(model());
  tpm_->Interpose(bus.get());
  // Counts every read of the register block, and bends it once the TPM has
  // vanished.
  env.machine.SetReadFilter([this](const sim::MmioAccess& access, uint32_t value) -> uint32_t {
    // The lower bound is tested first so that the unsigned subtraction cannot wrap.
    if (access.address < sim::kTpmBaseAddress || access.address - sim::kTpmBaseAddress >= sim::kTpmRegionSize) {
      return value;
    }
    const uint64_t index = tpm_reads_++;
    if (vanish_at_ && index >= *vanish_at_) return 0xFFFFFFFFu;
    return value;
  });
}

// The filter captures this, so it must go before the members it uses do.
Rig::~Rig() { env.machine.SetReadFilter(nullptr); }

const TpmDeviceEntry& Rig::entry() const {
  return interface_ == Interface::CrbOnly ? CrbOnlyTpmEntry : DiscreteTpmEntry;
}

EFI_STATUS Rig::Exchange(std::span<const uint8_t> command, uint32_t* output_size, uint8_t* output) {
  const EFI_STATUS used = entry().RequestUse();
  if (EfiError(used)) return used;
  return entry().SubmitCommand(static_cast<uint32_t>(command.size()), command.data(), output_size, output);
}

// Counts from the reads already made: after 10 reads, an argument of 3 lets reads 10 to 12 through
// and bends index 13 onwards.
void Rig::VanishFromRead(uint64_t first_vanished) { vanish_at_ = tpm_reads_ + first_vanished; }

bool GuardedBuffer::CanariesIntact() const {
  for (size_t i = capacity_; i < bytes_.size(); ++i) {
    if (bytes_[i] != kFill) return false;
  }
  return true;
}

// Covers only the capacity; the guard bytes behind it are CanariesIntact's part. A written byte
// equal to kFill goes unnoticed.
bool GuardedBuffer::UntouchedFrom(uint32_t from) const {
  for (size_t i = from; i < capacity_; ++i) {
    if (bytes_[i] != kFill) return false;
  }
  return true;
}

}  // namespace faults
