// One command through the router, as a later TPM user sends it, into a
// response buffer of exactly the capacity given, between canaries: the
// status, the size word as the device left it, the response as far as the
// buffer holds it, and whether any byte beside the buffer changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "router/router.h"

namespace test_support {

struct RouterCall {
  EFI_STATUS status;
  uint32_t size;  // OutputSize after the call
  std::vector<uint8_t> response;
  bool canaries_intact;
};

inline RouterCall SubmitThroughRouter(const std::vector<uint8_t>& command, uint32_t capacity) {
  constexpr uint32_t kGuard = 32;
  constexpr uint8_t kCanary = 0xA5;
  std::vector<uint8_t> bytes(capacity + 2 * kGuard, kCanary);
  RouterCall call{EFI_SUCCESS, capacity, {}, true};
  call.status =
      RouterSubmitCommand(static_cast<uint32_t>(command.size()), command.data(), &call.size, bytes.data() + kGuard);
  for (uint32_t i = 0; i < kGuard; ++i) {
    call.canaries_intact &= bytes[i] == kCanary && bytes[kGuard + capacity + i] == kCanary;
  }
  call.response.assign(bytes.begin() + kGuard, bytes.begin() + kGuard + std::min(call.size, capacity));
  return call;
}

}  // namespace test_support
