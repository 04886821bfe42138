// The simulator's side of the port seam, inline: each of the seam's
// functions forwards to the current sim::Machine. sim/port_sim.cpp defines
// the seam with these; a program with a backend of its own (the cost
// report's, which can move the simulator onto a stack of its own) calls
// them on its common path, so that both cost the same per access.
#pragma once

#include <cstdint>

#include "sim/machine.h"

namespace sim::backend {

// Without a machine to reach directly the busy-wait entry points end in a
// call to Current(), made as their last step so that the common path needs
// no frame: the access, or the abort that says there is no machine.
[[gnu::noinline]] inline uint32_t NoMachineRead(uint16_t port) { return Machine::Current().IoRead32(port); }
[[gnu::noinline]] inline void NoMachineSpin() { Machine::Current().SpinHint(); }

inline uint8_t MmioRead8(uint32_t address) { return static_cast<uint8_t>(Machine::Current().MmioRead(address, 1)); }
inline uint32_t MmioRead32(uint32_t address) { return Machine::Current().MmioRead(address, 4); }
inline void MmioWrite8(uint32_t address, uint8_t value) { Machine::Current().MmioWrite(address, 1, value); }
inline void MmioWrite32(uint32_t address, uint32_t value) { Machine::Current().MmioWrite(address, 4, value); }
// `diverted` takes the access when the seam is diverted or there is no
// machine (Machine::SeamOrNull).
inline uint32_t IoRead32(uint16_t port, uint32_t (*diverted)(uint16_t) = NoMachineRead) {
  Machine* machine = Machine::SeamOrNull();
  if (machine == nullptr) [[unlikely]]
    return diverted(port);
  return machine->IoRead32(port);
}
inline void SpinHint(void (*diverted)() = NoMachineSpin) {
  Machine* machine = Machine::SeamOrNull();
  if (machine == nullptr) [[unlikely]]
    return diverted();
  machine->SpinHint();
}
inline uint64_t ReadTimeStampCounter() { return Machine::Current().ReadTsc(); }
inline bool InterruptsEnabled() { return Machine::Current().InterruptFlag(); }
inline void DisableInterrupts() { Machine::Current().SetInterruptFlag(false); }
inline void EnableInterrupts() { Machine::Current().SetInterruptFlag(true); }
inline const void* InterruptDescriptorTableBase() { return Machine::Current().IdtBase(); }

}  // namespace sim::backend
