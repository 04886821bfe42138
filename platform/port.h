// The module's one seam to the hardware.
//
// Every register, port and processor access of the module goes through
// these functions and nothing else. Two backends implement them and are
// chosen at link time: platform/port_ia32.cpp for the firmware image (plain
// volatile accesses and inline assembly) and the host simulator's backend
// for tests and tools. Module code cannot tell them apart.
//
// Only the backends may use volatile, inline assembly or casts of integers
// to pointers; a check in the build keeps it so.
#pragma once

#include <stdint.h>

namespace port {

// Uncached memory-mapped accesses of exactly the given width at a physical
// address, in program order; none is merged, split, repeated or dropped.
uint8_t MmioRead8(uint32_t address);
uint32_t MmioRead32(uint32_t address);
void MmioWrite8(uint32_t address, uint8_t value);
void MmioWrite32(uint32_t address, uint32_t value);

// 32-bit read of an I/O port.
uint32_t IoRead32(uint16_t port);

// The processor's time-stamp counter.
uint64_t ReadTimeStampCounter();

// The maskable-interrupt enable flag.
bool InterruptsEnabled();
void DisableInterrupts();
void EnableInterrupts();

// Spin-wait hint (PAUSE) between the reads of a busy-wait.
void SpinHint();

// Linear base address of the interrupt descriptor table (SIDT).
const void* InterruptDescriptorTableBase();

}  // namespace port
