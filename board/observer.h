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
inline constexpr uint8_t kObservedDiscrete = 0;
inline constexpr uint8_t kObservedCrbOnly = 1;

struct ObservedCall {
  uint8_t device;      // kObservedDiscrete or kObservedCrbOnly
  bool request_use;    // RequestUse; else SubmitCommand
  bool responded;      // a response header came back
  uint32_t command;    // the command code (SubmitCommand)
  uint32_t hierarchy;  // the hierarchy a TPM2_HierarchyControl disables, else 0
  EFI_STATUS status;
  uint32_t response_code;
};

struct ObservedCalls {
  ObservedCall calls[kMaxObservedCalls];
  uint32_t count;  // may exceed kMaxObservedCalls: the later calls are not kept
};

void StartObserving(const EFI_HOB_GENERIC_HEADER* hob_list);
void StopObserving();
const ObservedCalls& Observed();

}  // namespace board
