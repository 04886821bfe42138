// Recording wrappers around the router records of the module's devices.
#include "board/observer.h"

#include "board/guid.h"
#include "board/hob_walk.h"
#include "board/io.h"
#include "board/memory_map.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "router/router.h"

namespace board {
namespace {

constexpr uint32_t kMaxWrapped = 4;

// submit and request_use hold the module's own operations, indexed by kObservedDiscrete or
// kObservedCrbOnly. wrapped and saved run in parallel: saved[i] is the record at wrapped[i] as it
// was before patching.
struct ObserverState {
  TpmSubmitCommandFn submit[2];
  TpmRequestUseFn request_use[2];
  TpmDeviceEntry* wrapped[kMaxWrapped];
  TpmDeviceEntry saved[kMaxWrapped];
  uint32_t wrapped_count;
  ObservedCalls observed;
};

ObserverState& State() { return *At<ObserverState>(kObserverAddress); }

// Claims the next slot in the order calls begin, or returns null once all 16 are taken. The count
// still rises, so a 17th call leaves it at 17 and shows that one was dropped. The byte arrays are
// not cleared; only the sizes tell which bytes belong to this call.
ObservedCall* NewCall(uint8_t device) {
  ObservedCalls& observed = State().observed;
  ObservedCall* call = observed.count < kMaxObservedCalls ? &observed.calls[observed.count] : nullptr;
  ++observed.count;
  if (call != nullptr) {
    call->device = device;
    call->request_use = false;
    call->status = 0;
    call->command_size = 0;
    call->capacity = 0;
    call->returned_size = false;
    call->response_size = 0;
  }
  return call;
}

void CopyUpTo(uint8_t* to, const uint8_t* from, uint32_t count) {
  const uint32_t kept = count < kMaxObservedBytes ? count : kMaxObservedBytes;
  for (uint32_t i = 0; i < kept; ++i) to[i] = from[i];
}

// The operation's signature has no context argument, so the device number is a template parameter:
// each device gets its own function, which finds the original operation by that index.
template <uint8_t Device>
EFI_STATUS EFIAPI ObservedSubmit(uint32_t input_size, const uint8_t* input, uint32_t* output_size, uint8_t* output) {
  ObservedCall* call = NewCall(Device);
  if (call != nullptr) {
    if (input != nullptr) {
      call->command_size = input_size;
      CopyUpTo(call->command, input, input_size);
    }
    // Read before the call, because the device may replace it with the response size.
    if (output_size != nullptr) call->capacity = *output_size;
  }
  const EFI_STATUS status = State().submit[Device](input_size, input, output_size, output);
  if (call == nullptr) return status;
  call->status = status;
  if (!EfiError(status) && output_size != nullptr && output != nullptr) {
    call->returned_size = true;
    // With a capacity of 64 and a returned size of 80, this records 80 while only 64 bytes are
    // copied.
    call->response_size = *output_size;
    // Never past what the caller's buffer holds, whatever size came back.
    CopyUpTo(call->response, output, *output_size < call->capacity ? *output_size : call->capacity);
  }
  return status;
}

template <uint8_t Device>
EFI_STATUS EFIAPI ObservedRequestUse() {
  ObservedCall* call = NewCall(Device);
  const EFI_STATUS status = State().request_use[Device]();
  if (call != nullptr) {
    call->request_use = true;
    call->status = status;
  }
  return status;
}

void Wrap(TpmDeviceEntry* entry) {
  ObserverState& state = State();
  uint8_t device;
  if (SameGuid(entry->DeviceGuid, DiscreteTpmGuid)) {
    device = kObservedDiscrete;
  } else if (SameGuid(entry->DeviceGuid, CrbOnlyTpmGuid)) {
    device = kObservedCrbOnly;
  } else {
    return;  // another module's device: left alone
  }
  // Once the table is full, further records keep their own operations and calls through them are
  // not recorded.
  if (state.wrapped_count == kMaxWrapped) return;
  state.wrapped[state.wrapped_count] = entry;
  state.saved[state.wrapped_count++] = *entry;
  // The originals must be read before the pointers are replaced below, or the wrapper would
  // forward to itself without end.
  state.submit[device] = entry->SubmitCommand;
  state.request_use[device] = entry->RequestUse;
  entry->SubmitCommand =
      device == kObservedDiscrete ? ObservedSubmit<kObservedDiscrete> : ObservedSubmit<kObservedCrbOnly>;
  entry->RequestUse =
      device == kObservedDiscrete ? ObservedRequestUse<kObservedDiscrete> : ObservedRequestUse<kObservedCrbOnly>;
}

}  // namespace

void StartObserving(const EFI_HOB_GENERIC_HEADER* hob_list) {
  ObserverState& state = State();
  state.wrapped_count = 0;
  state.observed.count = 0;
  // Only HOBs long enough to hold a whole record are touched.
  ForEachGuidHob(hob_list, [](const EFI_HOB_GENERIC_HEADER* hob, const EFI_GUID& name) {
    if (hob->HobLength < GUID_HOB_DATA_OFFSET + sizeof(TpmDeviceEntry)) return;
    if (!SameGuid(name, ActiveDeviceHobGuid) && !SameGuid(name, CandidateDeviceHobGuid)) return;
    auto* data = reinterpret_cast<uint8_t*>(const_cast<EFI_HOB_GENERIC_HEADER*>(hob)) + GUID_HOB_DATA_OFFSET;
    Wrap(reinterpret_cast<TpmDeviceEntry*>(data));
  });
}

// Puts back whole records, not just the two pointers, so a change made to another field meanwhile
// is undone. Zeroing the count makes a second call do nothing; the recorded calls stay for
// Observed().
void StopObserving() {
  ObserverState& state = State();
  for (uint32_t i = 0; i < state.wrapped_count; ++i) *state.wrapped[i] = state.saved[i];
  state.wrapped_count = 0;
}

const ObservedCalls& Observed() { return State().observed; }

}  // namespace board
