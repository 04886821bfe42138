// Writes fuzz inputs for targets that read them through libFuzzer's
// FuzzedDataProvider: each call states the value the target's matching
// Consume call is to return, in the order the target makes them.
//
// The provider takes byte strings from the front of the input and integers
// from the back, one byte per 8 bits of the range, the first byte taken the
// most significant; so the input is the front part followed by the integer
// bytes in reverse order of consumption.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace seeds {

class SeedWriter {
 public:
  // ConsumeBool.
  void Bool(bool value) { back_.push_back(value ? 1 : 0); }

  // ConsumeIntegralInRange(min, max) returning `value` (min <= value <= max;
  // signed ranges with a negative end are not needed by any target).
  void Range(uint64_t value, uint64_t min, uint64_t max) {
    if (min > max || value < min || value > max) throw std::invalid_argument("value outside its range");
    const uint64_t range = max - min;
    const uint64_t offset = value - min;
    int bytes = 0;
    for (uint64_t r = range; r != 0 && bytes < 8; r >>= 8) ++bytes;
    for (int i = bytes - 1; i >= 0; --i) back_.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  }

  // ConsumeIntegral<T>() for an unsigned T.
  template <typename T>
  void Integral(T value) {
    static_assert(!std::numeric_limits<T>::is_signed);
    Range(value, 0, std::numeric_limits<T>::max());
  }

  // ConsumeBytes(n) with n == bytes.size().
  void Bytes(const std::vector<uint8_t>& bytes) { front_.insert(front_.end(), bytes.begin(), bytes.end()); }

  // The input: what a raw prefix (bytes the target reads itself before the
  // provider starts) and the calls so far make.
  std::vector<uint8_t> Data(const std::vector<uint8_t>& raw_prefix = {}) const {
    std::vector<uint8_t> data = raw_prefix;
    data.insert(data.end(), front_.begin(), front_.end());
    data.insert(data.end(), back_.rbegin(), back_.rend());
    return data;
  }

 private:
  std::vector<uint8_t> front_;
  std::vector<uint8_t> back_;  // in order of consumption
};

}  // namespace seeds
