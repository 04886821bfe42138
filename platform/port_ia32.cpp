// IA-32 backend of the port seam, for the firmware image: the module runs in
// 32-bit flat protected mode with paging off, so a physical address is the
// linear address.
#include "platform/port.h"

namespace port {
namespace {

template <typename T>
volatile T* Register(uint32_t address) {
  return reinterpret_cast<volatile T*>(static_cast<uintptr_t>(address));
}

}  // namespace

uint8_t MmioRead8(uint32_t address) { return *Register<uint8_t>(address); }
uint32_t MmioRead32(uint32_t address) { return *Register<uint32_t>(address); }
void MmioWrite8(uint32_t address, uint8_t value) { *Register<uint8_t>(address) = value; }
void MmioWrite32(uint32_t address, uint32_t value) { *Register<uint32_t>(address) = value; }

uint32_t IoRead32(uint16_t port) {
  uint32_t value;
  __asm__ volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

uint64_t ReadTimeStampCounter() {
  uint32_t low;
  uint32_t high;
  __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
  return (static_cast<uint64_t>(high) << 32) | low;
}

bool InterruptsEnabled() {
  uint32_t flags;
  __asm__ volatile("pushfl; popl %0" : "=r"(flags));
  return (flags & 0x200u) != 0;  // EFLAGS.IF
}

void DisableInterrupts() { __asm__ volatile("cli" ::: "memory"); }
void EnableInterrupts() { __asm__ volatile("sti" ::: "memory"); }
void SpinHint() { __asm__ volatile("pause"); }

const void* InterruptDescriptorTableBase() {
  struct __attribute__((packed)) {
    uint16_t limit;
    uint32_t base;
  } idtr;
  __asm__ volatile("sidt %0" : "=m"(idtr));
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(idtr.base));
}

}  // namespace port
