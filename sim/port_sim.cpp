// Simulator backend of the port seam: every access goes to the current
// sim::Machine.
#include "platform/port.h"
#include "sim/machine.h"

namespace {

uint32_t NoMachineRead(uint16_t port) { return sim::Machine::Current().IoRead32(port); }
void NoMachineSpin() { sim::Machine::Current().SpinHint(); }

}  // namespace

namespace port {

uint8_t MmioRead8(uint32_t address) { return static_cast<uint8_t>(sim::Machine::Current().MmioRead(address, 1)); }
uint32_t MmioRead32(uint32_t address) { return sim::Machine::Current().MmioRead(address, 4); }
void MmioWrite8(uint32_t address, uint8_t value) { sim::Machine::Current().MmioWrite(address, 1, value); }
void MmioWrite32(uint32_t address, uint32_t value) { sim::Machine::Current().MmioWrite(address, 4, value); }
// The two calls of every busy-wait poll: without a machine they end in a
// call to Current(), which says so and aborts, made as their last step so
// that the common path needs no frame.
uint32_t IoRead32(uint16_t port) {
  sim::Machine* machine = sim::Machine::CurrentOrNull();
  if (machine == nullptr) [[unlikely]]
    return NoMachineRead(port);
  return machine->IoRead32(port);
}
uint64_t ReadTimeStampCounter() { return sim::Machine::Current().ReadTsc(); }
bool InterruptsEnabled() { return sim::Machine::Current().InterruptFlag(); }
void DisableInterrupts() { sim::Machine::Current().SetInterruptFlag(false); }
void EnableInterrupts() { sim::Machine::Current().SetInterruptFlag(true); }
void SpinHint() {
  sim::Machine* machine = sim::Machine::CurrentOrNull();
  if (machine == nullptr) [[unlikely]]
    return NoMachineSpin();
  machine->SpinHint();
}
const void* InterruptDescriptorTableBase() { return sim::Machine::Current().IdtBase(); }

}  // namespace port
