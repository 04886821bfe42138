/*
 * Checks a simulated 32-bit register that answers MMIO at 0xF00B0040 for as long as its object
 * lives. The tests reach it both through the object and through the Machine, and expect all ones
 * where nothing answers.
 */
#include "sim/models/pci_config_register.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "sim/machine.h"

namespace sim {
namespace {

TEST(PciConfigRegister, HoldsAnyValueAtItsAddress) {
  Machine machine;
  for (const uint32_t value : {0x00000000u, 0x0000000Eu, 0x0000000Fu, 0xA5A5A5A0u, 0xFFFFFFFFu}) {
    PciConfigRegister presence(machine, value);
    EXPECT_EQ(machine.MmioRead(0xF00B0040, 4), value);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(machine.MmioRead(0xF00B0040 + i, 1), value >> (8 * i) & 0xFF);
    presence.set_value(value ^ 0xF);
    EXPECT_EQ(machine.MmioRead(0xF00B0040, 4), value ^ 0xF);
    // One word read, four byte reads and a second word read; each pass constructs a new register,
    // so the count starts again.
    EXPECT_EQ(presence.reads(), 6u);
  }
}

TEST(PciConfigRegister, WritesLandAndNeighboursDoNotAnswer) {
  Machine machine;
  PciConfigRegister presence(machine, 0);
  machine.MmioWrite(0xF00B0040, 4, 0x12345678);
  // Replaces byte 1 alone, 0x56 in the little-endian word.
  machine.MmioWrite(0xF00B0041, 1, 0xAB);
  EXPECT_EQ(presence.value(), 0x1234AB78u);
  EXPECT_EQ(machine.MmioRead(0xF00B0044, 4), 0xFFFFFFFFu);
  EXPECT_EQ(machine.MmioRead(0xF00B003C, 4), 0xFFFFFFFFu);
}

TEST(PciConfigRegister, GoneMeansAllOnes) {
  Machine machine;
  std::optional<PciConfigRegister> presence(std::in_place, machine, 0x00000001u);
  EXPECT_EQ(machine.MmioRead(0xF00B0040, 4), 1u);
  presence.reset();
  EXPECT_EQ(machine.MmioRead(0xF00B0040, 4), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace sim
