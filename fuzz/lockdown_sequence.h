// The lockdown as its device sees it: RequestUse, then the commands byte
// for byte in order, each judged as the lockdown judges it, ending at the
// first step that fails. Shared by the targets that watch the lockdown
// through wrappers around the device operations.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/lockdown_commands.h"
#include "fuzz/fuzz_support.h"
#include "platform/efi.h"

namespace fuzz {

// One call of a device operation, as a wrapper saw it. `device` tells the
// devices apart (which one is the target's choice).
struct DeviceCall {
  bool request_use;
  int device;
  EFI_STATUS status;
  std::vector<uint8_t> command;
  uint32_t capacity;
  uint32_t returned_size;
  std::array<uint8_t, 10> header;
};

inline std::vector<uint8_t> SuCommand(uint8_t code_low) {
  return {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, code_low, 0, 0};
}

inline std::vector<uint8_t> HierarchyControlCommand(uint32_t hierarchy) {
  std::vector<uint8_t> c = {0x80, 0x02, 0, 0,    0,    0x20, 0, 0,    0x01, 0x21, 0x40, 0, 0, 0x0C,
                            0,    0,    0, 0x09, 0x40, 0,    0, 0x09, 0,    0,    0,    0, 0};
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(hierarchy >> (24 - 8 * i)));
  c.push_back(0);
  return c;
}

struct ExpectedCommand {
  std::vector<uint8_t> bytes;
  uint32_t capacity;
  enum Rule { Startup, Hierarchy, Shutdown } rule;
};

inline std::vector<ExpectedCommand> LockdownCommands() {
  return {{SuCommand(0x44), 10, ExpectedCommand::Startup},
          {HierarchyControlCommand(TPM_RH_ENDORSEMENT), 147, ExpectedCommand::Hierarchy},
          {HierarchyControlCommand(TPM_RH_OWNER), 147, ExpectedCommand::Hierarchy},
          {HierarchyControlCommand(TPM_RH_PLATFORM), 147, ExpectedCommand::Hierarchy},
          {SuCommand(0x45), 10, ExpectedCommand::Shutdown}};
}

// Verdict of one lockdown command on what the device handed back.
inline EFI_STATUS StepVerdict(const DeviceCall& call, ExpectedCommand::Rule rule) {
  if (EfiError(call.status)) return call.status;
  const uint32_t code = BigEndian32(&call.header[6]);
  switch (rule) {
    case ExpectedCommand::Startup:
      return code == 0 || code == 0x100 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    case ExpectedCommand::Shutdown:
      return code == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    case ExpectedCommand::Hierarchy:
      if (call.returned_size > 147 || BigEndian32(&call.header[2]) > 147) return EFI_BUFFER_TOO_SMALL;
      return code == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// The calls made: RequestUse, then the lockdown's commands in order to the
// chosen device, stopping at the first that fails, the Shutdown only when
// `shutdown`. Returns the status LockdownTpm must have given.
FUZZ_NOT_COVERED inline EFI_STATUS CheckSequence(const std::vector<DeviceCall>& calls, int device, bool shutdown) {
  fuzz::Check(!calls.empty() && calls[0].request_use, "lockdown did not start with RequestUse");
  for (const DeviceCall& c : calls) fuzz::Check(c.device == device, "call to the device not chosen", c.device);
  if (EfiError(calls[0].status)) {
    fuzz::Check(calls.size() == 1, "commands after a failed RequestUse", calls.size());
    return calls[0].status;
  }
  const std::vector<ExpectedCommand> expected = LockdownCommands();
  const size_t planned = shutdown ? 5 : 4;
  for (size_t i = 1; i < calls.size(); ++i) {
    const size_t k = i - 1;
    fuzz::Check(k < planned, "command beyond the lockdown", k);
    fuzz::Check(!calls[i].request_use, "RequestUse within the lockdown");
    fuzz::Check(calls[i].command == expected[k].bytes, "command bytes", k);
    fuzz::Check(calls[i].capacity == expected[k].capacity, "capacity", k, calls[i].capacity);
    const EFI_STATUS verdict = StepVerdict(calls[i], expected[k].rule);
    if (expected[k].rule == ExpectedCommand::Shutdown) continue;  // its status is dropped
    if (EfiError(verdict)) {
      fuzz::Check(i + 1 == calls.size(), "commands after a failed step", k);
      return verdict;
    }
  }
  fuzz::Check(calls.size() == planned + 1, "lockdown ended early", calls.size());
  return EFI_SUCCESS;
}

}  // namespace fuzz
