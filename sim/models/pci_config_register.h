// One 32-bit register of PCI Express configuration space, reached through
// the memory-mapped configuration window. The platform's TPM presence
// register is bus 0, device 22, function 0, offset 0x40: 0xF00B0040.
//
// The register holds whatever value the test gives it and the module only
// reads it; writes are kept as well, as a plain read-write register would.
// Unmapped, the function does not answer and the bus reads all ones.
#pragma once

#include <cstdint>

#include "sim/machine.h"

namespace sim {

inline constexpr uint32_t kPciExpressWindow = 0xF0000000;

constexpr uint32_t PciConfigAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
  return kPciExpressWindow + bus * 0x100000 + device * 0x8000 + function * 0x1000 + offset;
}

inline constexpr uint32_t kTpmPresenceRegisterAddress = PciConfigAddress(0, 22, 0, 0x40);
static_assert(kTpmPresenceRegisterAddress == 0xF00B0040);

class PciConfigRegister : public MmioDevice {
 public:
  // Maps itself at `address` (4 bytes) and unmaps itself when destroyed.
  PciConfigRegister(Machine& machine, uint32_t value, uint32_t address = kTpmPresenceRegisterAddress);
  ~PciConfigRegister() override;
  PciConfigRegister(const PciConfigRegister&) = delete;
  PciConfigRegister& operator=(const PciConfigRegister&) = delete;

  uint32_t value() const { return value_; }
  void set_value(uint32_t value) { value_ = value; }
  uint32_t reads() const { return reads_; }

  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;

 private:
  Machine& machine_;
  uint32_t value_;
  uint32_t reads_ = 0;
};

}  // namespace sim
