/*
 * Creates the register model for the chosen hardware and keeps it, or a device put in front of it,
 * mapped at the TPM's register block. The constructor, Interpose and the destructor share
 * `mapped_`, which records what must be unmapped next.
 */
#include "sim/tpm_hardware.h"

#include <utility>

namespace sim {

const char* TpmHardwareName(TpmHardware hardware) {
  switch (hardware) {
    case TpmHardware::Tis:
      return "tis";
    case TpmHardware::Fifo:
      return "fifo";
    case TpmHardware::Crb:
      return "crb";
    case TpmHardware::CrbOnly:
      return "crb-only";
    case TpmHardware::None:
      return "none";
  }
  return "?";
}

PlatformTpm::PlatformTpm(Machine& machine, TpmEngine& engine, TpmHardwareConfig config) : machine_(machine) {
  switch (config.hardware) {
    case TpmHardware::Tis:
    case TpmHardware::Fifo: {
      auto fifo = std::make_unique<FifoTpmModel>(
          machine, engine, config.hardware == TpmHardware::Tis ? FifoKind::Tis : FifoKind::PtpFifo,
          std::move(config.model));
      if (config.burst_count) fifo->SetBurstCount(*config.burst_count);
      // The typed pointer is taken before ownership moves to `model_`, which knows only the base
      // type.
      fifo_ = fifo.get();
      model_ = std::move(fifo);
      break;
    }
    case TpmHardware::Crb:
    case TpmHardware::CrbOnly: {
      auto crb = std::make_unique<CrbTpmModel>(
          machine, engine, std::move(config.model),
          CrbModelOptions{.flavour = config.hardware == TpmHardware::Crb ? CrbFlavour::Ptp : CrbFlavour::CrbOnly,
                          .idle_bypass = config.idle_bypass});
      crb_ = crb.get();
      model_ = std::move(crb);
      break;
    }
    case TpmHardware::None:
      break;  // the bus reads all ones
  }
  // Nothing is mapped yet, so this just maps the model, or nothing when there is none.
  Interpose(nullptr);
  if (config.presence) presence_ = std::make_unique<PciConfigRegister>(machine, *config.presence);
}

PlatformTpm::~PlatformTpm() {
  // Unmapped before the members go, so the bus does not keep a pointer to a destroyed model.
  if (mapped_ != nullptr) machine_.Unmap(mapped_);
}

void PlatformTpm::Interpose(MmioDevice* bus) {
  // The old device leaves first, as both occupy the same range.
  if (mapped_ != nullptr) machine_.Unmap(mapped_);
  mapped_ = bus != nullptr ? bus : model_.get();
  if (mapped_ != nullptr) machine_.Map(kTpmBaseAddress, kTpmRegionSize, mapped_);
}

}  // namespace sim
