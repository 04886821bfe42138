// The TPM hardware of a simulated platform, set up in one place for every
// user of the simulator (the tool, the cost report, the tests, the fuzz
// targets): which kind answers at 0xFED40000, the register model of that
// kind on the machine's bus, and the PCIe register that tells whether the
// CRB-only TPM is fitted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "sim/engine/engine.h"
#include "sim/machine.h"
#include "sim/models/crb_model.h"
#include "sim/models/fifo_model.h"
#include "sim/models/pci_config_register.h"
#include "sim/models/tpm_model.h"
#include "sim/tpm_register_map.h"

namespace sim {

// What answers at 0xFED40000. The order is part of fuzz inputs and seeds
// that pick a kind by number: add at the end.
enum class TpmHardware : uint8_t {
  Tis,      // a discrete TPM behind the TIS 1.3 FIFO interface
  Fifo,     // a discrete TPM behind the PTP FIFO interface
  Crb,      // a discrete TPM behind the PTP CRB interface
  CrbOnly,  // the TPM reached through CRB alone (32-bit accesses only)
  None,     // nothing: the register block reads all ones
};

inline constexpr TpmHardware kAllTpmHardware[] = {TpmHardware::Tis, TpmHardware::Fifo, TpmHardware::Crb,
                                                  TpmHardware::CrbOnly, TpmHardware::None};

// "tis", "fifo", "crb", "crb-only", "none": the names tpmpei-run's
// --hardware takes.
const char* TpmHardwareName(TpmHardware hardware);

constexpr bool IsFifo(TpmHardware hardware) { return hardware == TpmHardware::Tis || hardware == TpmHardware::Fifo; }
constexpr bool IsCrb(TpmHardware hardware) { return hardware == TpmHardware::Crb || hardware == TpmHardware::CrbOnly; }

// The register layout the hardware's accesses are read in.
constexpr TpmLayout RegisterLayout(TpmHardware hardware) {
  return IsCrb(hardware) ? TpmLayout::Crb : IsFifo(hardware) ? TpmLayout::Fifo : TpmLayout::Unknown;
}

// How the hardware is fitted. Unset values are the models' own.
struct TpmHardwareConfig {
  TpmHardware hardware = TpmHardware::Crb;
  TpmModelConfig model{};
  // The CRB TPM's idle-bypass capability (TPM_INTERFACE_ID bit 9); CRB
  // kinds only.
  bool idle_bypass = false;
  // The FIFO TPM's fixed burst count; FIFO kinds only.
  std::optional<uint16_t> burst_count{};
  // The presence register's value at 0xF00B0040 (low nibble all ones:
  // absent); unset, nothing answers there and it reads all ones.
  std::optional<uint32_t> presence{};
};

// The platform's TPM on the machine's bus, mapped while this lives. The
// engine and the machine must outlive it.
class PlatformTpm {
 public:
  PlatformTpm(Machine& machine, TpmEngine& engine, TpmHardwareConfig config);
  ~PlatformTpm();
  PlatformTpm(const PlatformTpm&) = delete;
  PlatformTpm& operator=(const PlatformTpm&) = delete;

  // The register model (null with TpmHardware::None), and the same as the
  // kind's own model (null for the other kinds).
  TpmModel* model() const { return model_.get(); }
  FifoTpmModel* fifo() const { return fifo_; }
  CrbTpmModel* crb() const { return crb_; }
  // Null when the presence register is not fitted.
  PciConfigRegister* presence() const { return presence_.get(); }

  // Puts `bus` on the register block in the model's place: a device in
  // front of the model that records or bends the accesses and forwards
  // them to model(). Null puts the model itself back.
  void Interpose(MmioDevice* bus);

 private:
  Machine& machine_;
  std::unique_ptr<TpmModel> model_;
  FifoTpmModel* fifo_ = nullptr;
  CrbTpmModel* crb_ = nullptr;
  std::unique_ptr<PciConfigRegister> presence_;
  MmioDevice* mapped_ = nullptr;  // what answers at the register block now
};

}  // namespace sim
