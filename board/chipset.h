// What the platform's earlier code would have done before PEI modules run:
// ACPI I/O decode on the ICH9 LPC bridge (so the PM timer counts at 0x1808)
// and the PCI Express configuration window.
#pragma once

#include <stdint.h>

namespace board {

inline constexpr uint32_t kPmBase = 0x1800;
inline constexpr uint32_t kEcamBase = 0xF0000000;  // 64 MiB: clear of 0xFEC00000 and the TPM at 0xFED40000

uint32_t PciRead32(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset);

// Programs the LPC bridge and PCIEXBAR. Returns null on success, else what
// did not take.
const char* InitializeChipset();

}  // namespace board
