/*
 * Serves bus accesses to one stored 32-bit value, whole or by little-endian byte lane, and counts
 * each read.
 */
#include "sim/models/pci_config_register.h"

namespace sim {

PciConfigRegister::PciConfigRegister(Machine& machine, uint32_t value, uint32_t address)
    : machine_(machine), value_(value) {
  machine_.Map(address, 4, this);
}

PciConfigRegister::~PciConfigRegister() { machine_.Unmap(this); }

uint32_t PciConfigRegister::Read(uint32_t offset, unsigned width) {
  ++reads_;
  if (width == 4) return value_;
  return (value_ >> (8 * offset)) & 0xFF;
}

void PciConfigRegister::Write(uint32_t offset, unsigned width, uint32_t value) {
  if (width == 4) {
    value_ = value;
    return;
  }
  const unsigned shift = 8 * offset;
  // Replaces only the addressed byte: with 0x11223344 stored, writing 0xAB at offset 1 leaves
  // 0x1122AB44.
  value_ = (value_ & ~(0xFFu << shift)) | ((value & 0xFF) << shift);
}

}  // namespace sim
