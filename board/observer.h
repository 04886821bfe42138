// The PEI core's view of the lockdown from outside the module: before the
// trigger is installed, the router records of the module's two devices in
// the HOB list are pointed at recording wrappers, which call the module's
// own operations and note each call's status and response code. The
// records are put back once the lockdown has run. The record lives in RAM
// at kObserverAddress; the board has no writable globals.
#pragma once

#include "platform/pi.h"

namespace board {

inline constexpr uint32_t kMaxObservedCalls = 16;
// Bytes of each command and response kept: the lockdown's blocks are far
// shorter.
inline constexpr uint32_t kMaxObservedBytes = 256;
inline constexpr uint8_t kObservedDiscrete = 0;
inline constexpr uint8_t kObservedCrbOnly = 1;

// One device call as it crossed the record: what went in and what came back,
// nothing judged.
struct ObservedCall {
  uint8_t device;    // kObservedDiscrete or kObservedCrbOnly
  bool request_use;  // RequestUse; else SubmitCommand
  EFI_STATUS status;
  // SubmitCommand: the block's length and its first bytes; the caller's
  // response capacity, the size the device returned (when it succeeded)
  // and the response's first bytes, never past that capacity.
  uint32_t command_size;
  uint8_t command[kMaxObservedBytes];
  uint32_t capacity;
  bool returned_size;
  uint32_t response_size;
  uint8_t response[kMaxObservedBytes];
};

struct ObservedCalls {
  ObservedCall calls[kMaxObservedCalls];
  uint32_t count;  // may exceed kMaxObservedCalls: the later calls are not kept
};

void StartObserving(const EFI_HOB_GENERIC_HEADER* hob_list);
void StopObserving();
const ObservedCalls& Observed();

}  // namespace board
