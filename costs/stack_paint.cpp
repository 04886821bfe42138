// The painted-stack runs, and the simulator backend of the port seam that
// the report links in place of the simulator's own: the same forwarding to
// the current machine, switched onto the simulator's stack while a painted
// run is in progress.
#include "costs/stack_paint.h"

#include <ucontext.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/lockdown.h"
#include "costs/platform.h"
#include "platform/pi.h"
#include "platform/port.h"
#include "sim/machine.h"
#include "sim/port_backend.h"

// Calls fn(context) with the stack pointer at `top` (16-byte aligned, as the
// i386 System V ABI wants at a call), and comes back on the caller's stack.
extern "C" void CallOnStack(void (*fn)(void*), void* context, void* top);
asm(R"(
  .text
  .globl CallOnStack
  .type CallOnStack, @function
CallOnStack:
  pushl %ebp
  movl %esp, %ebp
  movl 8(%ebp), %eax
  movl 12(%ebp), %ecx
  movl 16(%ebp), %esp
  andl $-16, %esp
  subl $12, %esp
  pushl %ecx
  call *%eax
  movl %ebp, %esp
  popl %ebp
  ret
  .size CallOnStack, .-CallOnStack
)");

namespace {

// Set while a painted run is in progress.
void* g_sim_stack_top = nullptr;
bool g_on_sim_stack = false;

template <typename F>
auto OnSimStack(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (g_sim_stack_top == nullptr || g_on_sim_stack) return f();
  struct Call {
    F* f;
    std::conditional_t<std::is_void_v<R>, int, R> result{};
  } call{&f};
  g_on_sim_stack = true;
  CallOnStack(
      [](void* p) {
        Call* c = static_cast<Call*>(p);
        if constexpr (std::is_void_v<R>) {
          (*c->f)();
        } else {
          c->result = (*c->f)();
        }
      },
      &call, g_sim_stack_top);
  g_on_sim_stack = false;
  if constexpr (!std::is_void_v<R>) return call.result;
}

// The simulator's PM-timer read, out of line: inlined into the painted
// backend below, its 64-bit arithmetic would enlarge that function's own
// frame, which lies on the painted stack.
[[gnu::noinline]] uint32_t SimulatedIoRead32(uint16_t port) { return sim::Machine::Current().IoRead32(port); }

// The backend of a painted run: each access switched onto the simulator's
// stack. Out of line, and reached from the seam's functions below by a
// jump, so that the painted stack holds these functions' frames alone.
[[gnu::noinline]] uint8_t PaintedMmioRead8(uint32_t address) {
  return OnSimStack([=] { return static_cast<uint8_t>(sim::Machine::Current().MmioRead(address, 1)); });
}
[[gnu::noinline]] uint32_t PaintedMmioRead32(uint32_t address) {
  return OnSimStack([=] { return sim::Machine::Current().MmioRead(address, 4); });
}
[[gnu::noinline]] void PaintedMmioWrite8(uint32_t address, uint8_t value) {
  OnSimStack([=] { sim::Machine::Current().MmioWrite(address, 1, value); });
}
[[gnu::noinline]] void PaintedMmioWrite32(uint32_t address, uint32_t value) {
  OnSimStack([=] { sim::Machine::Current().MmioWrite(address, 4, value); });
}
[[gnu::noinline]] uint32_t PaintedIoRead32(uint16_t port) {
  return OnSimStack([=] { return SimulatedIoRead32(port); });
}
[[gnu::noinline]] uint64_t PaintedReadTimeStampCounter() {
  return OnSimStack([] { return sim::Machine::Current().ReadTsc(); });
}
[[gnu::noinline]] bool PaintedInterruptsEnabled() {
  return OnSimStack([] { return sim::Machine::Current().InterruptFlag(); });
}
[[gnu::noinline]] void PaintedDisableInterrupts() {
  OnSimStack([] { sim::Machine::Current().SetInterruptFlag(false); });
}
[[gnu::noinline]] void PaintedEnableInterrupts() {
  OnSimStack([] { sim::Machine::Current().SetInterruptFlag(true); });
}
[[gnu::noinline]] void PaintedSpinHint() {
  OnSimStack([] { sim::Machine::Current().SpinHint(); });
}
[[gnu::noinline]] const void* PaintedInterruptDescriptorTableBase() {
  return OnSimStack([] { return sim::Machine::Current().IdtBase(); });
}

bool Painting() { return g_sim_stack_top != nullptr; }

}  // namespace

// Outside a painted run (the throughput benchmark and the worst-case
// timing among them) the seam is the simulator's own.
namespace port {

uint8_t MmioRead8(uint32_t address) {
  if (Painting()) [[unlikely]]
    return PaintedMmioRead8(address);
  return sim::backend::MmioRead8(address);
}
uint32_t MmioRead32(uint32_t address) {
  if (Painting()) [[unlikely]]
    return PaintedMmioRead32(address);
  return sim::backend::MmioRead32(address);
}
void MmioWrite8(uint32_t address, uint8_t value) {
  if (Painting()) [[unlikely]]
    return PaintedMmioWrite8(address, value);
  sim::backend::MmioWrite8(address, value);
}
void MmioWrite32(uint32_t address, uint32_t value) {
  if (Painting()) [[unlikely]]
    return PaintedMmioWrite32(address, value);
  sim::backend::MmioWrite32(address, value);
}
// The busy-wait's two entry points test one pointer: the seam is diverted
// while painting (Machine::DivertSeam).
uint32_t IoRead32(uint16_t port) { return sim::backend::IoRead32(port, PaintedIoRead32); }
uint64_t ReadTimeStampCounter() {
  if (Painting()) [[unlikely]]
    return PaintedReadTimeStampCounter();
  return sim::backend::ReadTimeStampCounter();
}
bool InterruptsEnabled() {
  if (Painting()) [[unlikely]]
    return PaintedInterruptsEnabled();
  return sim::backend::InterruptsEnabled();
}
void DisableInterrupts() {
  if (Painting()) [[unlikely]]
    return PaintedDisableInterrupts();
  sim::backend::DisableInterrupts();
}
void EnableInterrupts() {
  if (Painting()) [[unlikely]]
    return PaintedEnableInterrupts();
  sim::backend::EnableInterrupts();
}
void SpinHint() { sim::backend::SpinHint(PaintedSpinHint); }
const void* InterruptDescriptorTableBase() {
  if (Painting()) [[unlikely]]
    return PaintedInterruptDescriptorTableBase();
  return sim::backend::InterruptDescriptorTableBase();
}

}  // namespace port

namespace costs {
namespace {

// The PEI services table and PCD service the module sees in a painted run:
// the platform's own, each entry it uses switched onto the simulator's
// stack.
struct Wrapped {
  PeiServicesPointer original_services;
  const EFI_PEI_SERVICES* original;
  const PCD_SERVICE* original_pcd;
  EFI_PEI_SERVICES services;
  PCD_SERVICE pcd;
};
Wrapped* g_wrapped = nullptr;

EFI_STATUS EFIAPI WrappedLocatePpi(PeiServicesPointer, const EFI_GUID* guid, uint32_t instance,
                                   EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  EFI_STATUS status = OnSimStack(
      [&] { return g_wrapped->original->LocatePpi(g_wrapped->original_services, guid, instance, descriptor, ppi); });
  if (!EfiError(status) && ppi != nullptr && *ppi == g_wrapped->original_pcd) *ppi = &g_wrapped->pcd;
  return status;
}
EFI_STATUS EFIAPI WrappedNotifyPpi(PeiServicesPointer, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  return OnSimStack([&] { return g_wrapped->original->NotifyPpi(g_wrapped->original_services, list); });
}
EFI_STATUS EFIAPI WrappedGetBootMode(PeiServicesPointer, EFI_BOOT_MODE* mode) {
  return OnSimStack([&] { return g_wrapped->original->GetBootMode(g_wrapped->original_services, mode); });
}
EFI_STATUS EFIAPI WrappedGetHobList(PeiServicesPointer, void** list) {
  return OnSimStack([&] { return g_wrapped->original->GetHobList(g_wrapped->original_services, list); });
}
EFI_STATUS EFIAPI WrappedCreateHob(PeiServicesPointer, uint16_t type, uint16_t length, void** hob) {
  return OnSimStack([&] { return g_wrapped->original->CreateHob(g_wrapped->original_services, type, length, hob); });
}
uint8_t EFIAPI WrappedPcdRead8(uint32_t token) {
  return OnSimStack([&] { return g_wrapped->original_pcd->PcdRead8(token); });
}
void* EFIAPI WrappedPcdReadPointer(uint32_t token) {
  return OnSimStack([&] { return g_wrapped->original_pcd->PcdReadPointer(token); });
}
BOOLEAN EFIAPI WrappedPcdReadBoolean(uint32_t token) {
  return OnSimStack([&] { return g_wrapped->original_pcd->PcdReadBoolean(token); });
}
EFI_STATUS EFIAPI WrappedPcdWrite8(uint32_t token, uint8_t value) {
  return OnSimStack([&] { return g_wrapped->original_pcd->PcdWrite8(token, value); });
}

constexpr size_t kPaintedBytes = 64 * 1024;
constexpr uint32_t kPaint = 0xA5C3E1F7;

struct PaintedRun {
  std::vector<uint32_t> stack;  // painted
  ucontext_t caller{};
  ucontext_t callee{};
  uintptr_t sp_at_call = 0;
  void (*body)() = nullptr;
};
PaintedRun* g_run = nullptr;

// Entered on the painted stack: notes the stack pointer, then runs the body.
void PaintedTrampoline() {
  uintptr_t sp;
  asm volatile("movl %%esp, %0" : "=r"(sp));
  g_run->sp_at_call = sp;
  g_run->body();
}

uint32_t RunPainted(void (*body)()) {
  PaintedRun run;
  run.stack.assign(kPaintedBytes / 4, kPaint);
  run.body = body;
  g_run = &run;
  getcontext(&run.callee);
  run.callee.uc_stack.ss_sp = run.stack.data();
  run.callee.uc_stack.ss_size = kPaintedBytes;
  run.callee.uc_link = &run.caller;
  makecontext(&run.callee, PaintedTrampoline, 0);
  swapcontext(&run.caller, &run.callee);
  g_run = nullptr;
  // The stack grows down from the end of the vector.
  const auto first_used = std::find_if(run.stack.begin(), run.stack.end(), [](uint32_t w) { return w != kPaint; });
  const uintptr_t lowest = reinterpret_cast<uintptr_t>(&*first_used);
  return run.sp_at_call > lowest ? static_cast<uint32_t>(run.sp_at_call - lowest) : 0;
}

PeiServicesPointer g_module_services = nullptr;
void RunEntry() { (void)ModuleEntry(nullptr, g_module_services); }
void RunCallback() { (void)LockdownCallback(g_module_services, &NotifyDescriptor, nullptr); }

}  // namespace

PaintedDepth MeasurePaintedStack(const tool::RunOptions& options, std::string* error) {
  PaintedDepth depth;
  std::unique_ptr<Platform> platform = Platform::Make(options, 1'000'000, error);
  if (!platform) return depth;
  sim::PeiEnvironment& env = platform->env;

  Wrapped wrapped{};
  wrapped.original_services = env.services();
  wrapped.original = *env.services();
  void* pcd = nullptr;
  if (EfiError(wrapped.original->LocatePpi(env.services(), &PcdServiceGuid, 0, nullptr, &pcd))) {
    *error = "no PCD service";
    return depth;
  }
  wrapped.original_pcd = static_cast<const PCD_SERVICE*>(pcd);
  wrapped.services = *wrapped.original;
  wrapped.services.LocatePpi = WrappedLocatePpi;
  wrapped.services.NotifyPpi = WrappedNotifyPpi;
  wrapped.services.GetBootMode = WrappedGetBootMode;
  wrapped.services.GetHobList = WrappedGetHobList;
  wrapped.services.CreateHob = WrappedCreateHob;
  wrapped.pcd = *wrapped.original_pcd;
  wrapped.pcd.PcdRead8 = WrappedPcdRead8;
  wrapped.pcd.PcdReadPointer = WrappedPcdReadPointer;
  wrapped.pcd.PcdReadBoolean = WrappedPcdReadBoolean;
  wrapped.pcd.PcdWrite8 = WrappedPcdWrite8;
  g_wrapped = &wrapped;
  // The services pointer (below the IDT, and what the foundation knows
  // itself by) stays; the table it points to is swapped for the run.
  auto* table_slot = const_cast<const EFI_PEI_SERVICES**>(env.services());
  *table_slot = &wrapped.services;
  g_module_services = env.services();

  std::vector<uint8_t> sim_stack(4 << 20);
  g_sim_stack_top = sim_stack.data() + sim_stack.size();
  sim::Machine::DivertSeam(true);
  depth.entry_bytes = RunPainted(RunEntry);
  depth.callback_bytes = RunPainted(RunCallback);
  sim::Machine::DivertSeam(false);
  g_sim_stack_top = nullptr;
  g_wrapped = nullptr;
  g_module_services = nullptr;
  *table_slot = wrapped.original;
  depth.ran = true;
  return depth;
}

}  // namespace costs
