// A TPM response block for the tests: tag and size field as given,
// response code `code`, then a recognisable body (byte i is i * 7 + 3), in
// all `length` bytes, so that misplaced or missing bytes show. The size
// field need not agree with the length.
#pragma once

#include <cstdint>
#include <vector>

namespace test_support {

inline std::vector<uint8_t> ResponseBlock(uint16_t tag, uint32_t size, uint32_t length, uint32_t code = 0) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint8_t header[10] = {static_cast<uint8_t>(tag >> 8),   static_cast<uint8_t>(tag),
                              static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                              static_cast<uint8_t>(size >> 8),  static_cast<uint8_t>(size),
                              static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
                              static_cast<uint8_t>(code >> 8),  static_cast<uint8_t>(code)};
  for (uint32_t i = 0; i < 10 && i < length; ++i) bytes[i] = header[i];
  return bytes;
}

}  // namespace test_support
