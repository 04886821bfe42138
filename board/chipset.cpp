// Q35: the MCH at 0:0.0 holds PCIEXBAR, the ICH9 LPC bridge at 0:1f.0 holds
// PMBASE and the ACPI decode enable. Both are reached through the legacy
// 0xCF8/0xCFC configuration mechanism, the only one there is until the ECAM
// window is open.
#include "board/chipset.h"

#include "board/io.h"

namespace board {
namespace {

constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;

constexpr uint32_t kLpcDevice = 0x1F;
constexpr uint32_t kLpcPmBase = 0x40;
constexpr uint32_t kLpcAcpiControl = 0x44;
constexpr uint8_t kAcpiEnable = 0x80;

constexpr uint32_t kMchPciExBar = 0x60;
constexpr uint32_t kPciExBarLength64MiB = 2u << 1;
constexpr uint32_t kPciExBarEnable = 1;

constexpr uint16_t kPmTimerPort = kPmBase + 8;
constexpr uint32_t kPmTimerProbeReads = 100000;

uint32_t ConfigAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
  return 0x80000000u | (bus << 16) | (device << 11) | (function << 8) | (offset & 0xFC);
}

void PciWrite32(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t value) {
  Out32(kConfigAddressPort, ConfigAddress(bus, device, function, offset));
  Out32(kConfigDataPort, value);
}

void PciWrite8(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint8_t value) {
  Out32(kConfigAddressPort, ConfigAddress(bus, device, function, offset));
  Out8(static_cast<uint16_t>(kConfigDataPort + (offset & 3)), value);
}

}  // namespace

uint32_t PciRead32(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
  Out32(kConfigAddressPort, ConfigAddress(bus, device, function, offset));
  return In32(kConfigDataPort);
}

const char* InitializeChipset() {
  // The upper half first: the window must never be enabled at a stale base.
  PciWrite32(0, 0, 0, kMchPciExBar + 4, 0);
  PciWrite32(0, 0, 0, kMchPciExBar, kEcamBase | kPciExBarLength64MiB | kPciExBarEnable);
  // The host bridge's identification through the new window must match the
  // legacy mechanism's.
  if (*At<volatile uint32_t>(kEcamBase) != PciRead32(0, 0, 0, 0)) return "ECAM window does not decode";

  PciWrite32(0, kLpcDevice, 0, kLpcPmBase, kPmBase);
  PciWrite8(0, kLpcDevice, 0, kLpcAcpiControl, kAcpiEnable);
  // The time base of the module busy-waits on this counter; a counter that
  // does not run would hang the first delay.
  const uint32_t first = In32(kPmTimerPort) & 0xFFFFFF;
  for (uint32_t i = 0; i < kPmTimerProbeReads; ++i) {
    if ((In32(kPmTimerPort) & 0xFFFFFF) != first) return nullptr;
  }
  return "PM timer does not count";
}

}  // namespace board
