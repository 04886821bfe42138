// Simulator backend of the port seam: every access goes to the current
// sim::Machine (sim/port_backend.h).
#include "platform/port.h"
#include "sim/port_backend.h"

namespace port {

// The access width is passed to the machine as a byte count, 1 here and 4 for the 32-bit forms.
uint8_t MmioRead8(uint32_t address) { return sim::backend::MmioRead8(address); }
uint32_t MmioRead32(uint32_t address) { return sim::backend::MmioRead32(address); }
void MmioWrite8(uint32_t address, uint8_t value) { sim::backend::MmioWrite8(address, value); }
void MmioWrite32(uint32_t address, uint32_t value) { sim::backend::MmioWrite32(address, value); }
// Uses the default fallback: if SeamOrNull gives no machine, the read goes through
// Machine::Current().
uint32_t IoRead32(uint16_t port) { return sim::backend::IoRead32(port); }
uint64_t ReadTimeStampCounter() { return sim::backend::ReadTimeStampCounter(); }
bool InterruptsEnabled() { return sim::backend::InterruptsEnabled(); }
// Clears the flag of the simulated machine only; the host's interrupts are not involved.
void DisableInterrupts() { sim::backend::DisableInterrupts(); }
void EnableInterrupts() { sim::backend::EnableInterrupts(); }
void SpinHint() { sim::backend::SpinHint(); }
const void* InterruptDescriptorTableBase() { return sim::backend::InterruptDescriptorTableBase(); }

}  // namespace port
