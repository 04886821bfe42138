// A hostile TPM whose every register read comes from the fuzzer's bytes.
//
// Each 32-bit register of the block has a script: it reads `before` for its
// first `switch_at` reads and `after` from then on (or its hints in turn,
// starting with `after`), or, in stream mode, a fresh value from a short
// fuzzed list at every read. So the fuzzer decides
// when each awaited bit arrives (including never, and exactly at a poll
// bound), what the other bits say meanwhile, and what burst counts and
// locality states look like. The CRB data buffer reads from a fuzzed
// response image; the FIFO data register hands out that image byte by byte.
// Writes are only counted: the machine's trace records every access for the
// checks.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "crbonly/crbonly_internal.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/script_odds.h"
#include "platform/tpm_registers.h"
#include "sim/machine.h"

namespace fuzz {

inline constexpr uint32_t kTpmBase = TPM_BASE_ADDRESS;
inline constexpr uint32_t kTpmBlockSize = 0x5000;  // localities 0..4
inline constexpr uint32_t kDataBufferOffset = TPM_CRB_DATA_BUFFER_8.Offset;
inline constexpr uint32_t kDataBufferSize = TPM_CRB_DATA_BUFFER_SIZE;
inline constexpr uint32_t kFifoDataOffset = TPM_DATA_FIFO.Offset;

// The polls a wait of the module makes before it gives up: it counts steps
// until their sum reaches the time-out.
constexpr uint32_t PollsOfWait(uint32_t timeout_us, uint32_t step_us) { return (timeout_us + step_us - 1) / step_us; }

// Read counts at which a register's value changes: the first reads, each
// CRB-only wait's bound with one either side (the discrete instance's
// 750000-us waits end on the same count as the completion wait), and counts
// beyond any of those bounds.
inline constexpr uint32_t kRegisterValidPolls = PollsOfWait(CrbOnlyRegisterValidTimeout, CrbOnlyPollStepMicroseconds);
inline constexpr uint32_t kCommandReadyPolls = PollsOfWait(CrbOnlyCommandReadyTimeout, CrbOnlyPollStepMicroseconds);
inline constexpr uint32_t kLocalityPolls = PollsOfWait(CrbOnlyLocalityTimeout, CrbOnlyPollStepMicroseconds);
inline constexpr uint32_t kCompletionPolls = PollsOfWait(CrbOnlyCompletionTimeout, CrbOnlyPollStepMicroseconds);
inline constexpr uint32_t kBeyondTheBounds = 33334;
static_assert(kBeyondTheBounds > kCompletionPolls + 1 && kCompletionPolls > kLocalityPolls);
inline constexpr uint32_t kInterestingSwitches[] = {0,
                                                    1,
                                                    2,
                                                    3,
                                                    kRegisterValidPolls - 1,
                                                    kRegisterValidPolls,
                                                    kRegisterValidPolls + 1,
                                                    kCommandReadyPolls - 1,
                                                    kCommandReadyPolls,
                                                    kCommandReadyPolls + 1,
                                                    kLocalityPolls - 1,
                                                    kLocalityPolls,
                                                    kLocalityPolls + 1,
                                                    kCompletionPolls - 1,
                                                    kCompletionPolls,
                                                    kCompletionPolls + 1,
                                                    kBeyondTheBounds,
                                                    kBeyondTheBounds + 1,
                                                    0xFFFFFFFF};

struct RegisterScript {
  uint32_t before = 0;
  uint32_t after = 0;
  uint32_t switch_at = 0;
  std::vector<uint32_t> stream;  // non-empty: stream mode
  std::vector<uint32_t> cycle;   // non-empty: read in turn after the switch, from `cycle_start`
  size_t cycle_start = 0;
  uint32_t give_in_after = 0xFFFFFFFF;  // reads, then `give_in_value` for good
  uint32_t give_in_value = 0;
  uint32_t reads = 0;

  FUZZ_NOT_COVERED uint32_t Next() {
    const uint32_t n = reads++;
    if (n >= give_in_after) return give_in_value;
    if (!stream.empty()) return stream[n % stream.size()];
    if (n < switch_at) return before;
    if (cycle.empty()) return after;
    return cycle[(cycle_start + (n - switch_at)) % cycle.size()];
  }
};

// Response images: the header fields the checks care about, taken from
// interesting values most of the time.
struct ResponseImage {
  std::array<uint8_t, kDataBufferSize> bytes{};
  uint16_t tag = 0;
  uint32_t size = 0;
};

inline uint32_t InterestingSize(FuzzedDataProvider& in, uint32_t capacity, uint32_t command_size) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return in.ConsumeIntegralInRange<uint32_t>(0, 12);
    case 1:
      return kDataBufferSize - 3 + in.ConsumeIntegralInRange<uint32_t>(0, 6);
    case 2:
      return capacity - 1 + in.ConsumeIntegralInRange<uint32_t>(0, 5);
    case 3:
      return command_size;
    case 4:
      return 0x80000000u | in.ConsumeIntegral<uint32_t>();
    case 5:
      return 0xFFFFFFFFu;
    case 6:
      return in.ConsumeIntegralInRange<uint32_t>(10, 200);
    default:
      return in.ConsumeIntegral<uint32_t>();
  }
}

inline ResponseImage MakeResponseImage(FuzzedDataProvider& in, uint32_t capacity, uint32_t command_size) {
  ResponseImage image;
  image.bytes.fill(in.ConsumeIntegral<uint8_t>());
  const uint16_t tags[] = {0x8001, 0x8002, 0x00C4, 0xFFFF, 0x0000};
  image.tag = in.ConsumeBool() ? tags[in.ConsumeIntegralInRange<size_t>(0, 4)] : in.ConsumeIntegral<uint16_t>();
  image.size = InterestingSize(in, capacity, command_size);
  const uint32_t code = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
  image.bytes[0] = static_cast<uint8_t>(image.tag >> 8);
  image.bytes[1] = static_cast<uint8_t>(image.tag);
  for (int i = 0; i < 4; ++i) {
    image.bytes[2 + i] = static_cast<uint8_t>(image.size >> (24 - 8 * i));
    image.bytes[6 + i] = static_cast<uint8_t>(code >> (24 - 8 * i));
  }
  const std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
  for (size_t i = 0; i < body.size(); ++i) image.bytes[10 + i] = body[i];
  return image;
}

class ScriptedTpm : public sim::MmioDevice {
 public:
  // Scripts for the registers in `hints` (aligned offsets within the
  // block); any other register reads `fallback`. Each register's value after
  // its switch is mostly one of its hints (values that end the waits on it),
  // so that most runs get through an exchange (the first hint of each should let
  // every wait on it end) and the search spends its time
  // on the ways it can go wrong, not in 90-second time-outs.
  ScriptedTpm(FuzzedDataProvider& in, const std::map<uint32_t, std::vector<uint32_t>>& hints, ResponseImage image,
              ScriptOdds odds = {})
      : image_(image), fallback_(in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>()) {
    const auto take = [&in](uint8_t odds_value) {
      return in.ConsumeIntegralInRange<uint8_t>(0, odds_value) == odds_value;
    };
    for (const auto& entry : hints) {
      const uint32_t offset = entry.first;
      const std::vector<uint32_t>& values = entry.second;
      if (offset >= kScriptedSpan) continue;
      scripted_[offset / 4] = true;
      RegisterScript& s = scripts_[offset / 4];
      if (!values.empty()) s.give_in_value = values[0];
      s.before = in.ConsumeIntegral<uint32_t>();
      // An exhausted input (all zeros from here on) takes the first hint.
      const auto pick_hint = [&] { return in.ConsumeIntegralInRange<size_t>(0, values.size() - 1); };
      if (!values.empty() && !take(odds.any_after)) {
        s.cycle_start = pick_hint();
        s.after = values[s.cycle_start];
        if (values.size() > 1 && odds.hold_one_hint != 0 && !take(odds.hold_one_hint)) s.cycle = values;
      } else {
        s.after = in.ConsumeIntegral<uint32_t>();
      }
      // Now and then on a poll bound or never: the long time-outs are slow
      // to run, so the search should not spend most of its time in them.
      if (take(odds.switch_on_bound)) {
        s.switch_at = kInterestingSwitches[in.ConsumeIntegralInRange<size_t>(0, std::size(kInterestingSwitches) - 1)];
      } else {
        s.switch_at = in.ConsumeIntegralInRange<uint32_t>(0, 40);
      }
      if (take(odds.stream)) {
        const size_t n = in.ConsumeIntegralInRange<size_t>(1, 8);
        for (size_t i = 0; i < n; ++i) {
          const bool any = values.empty() || odds.stream_any_value == 0 || take(odds.stream_any_value);
          s.stream.push_back(any ? in.ConsumeIntegral<uint32_t>() : values[pick_hint()]);
        }
      }
    }
  }

  // Called for every access with the value read or written; a target's
  // checks of widths and values go here when the machine's trace is off.
  // A plain function (not std::function, whose instrumented call would run
  // on every poll): it is called with `on_access_context`.
  using AccessHook = void (*)(void* context, uint32_t offset, unsigned width, bool write, uint32_t value);
  AccessHook on_access = nullptr;
  void* on_access_context = nullptr;

  FUZZ_NOT_COVERED uint32_t Read(uint32_t offset, unsigned width) override {
    const uint32_t value = ReadValue(offset, width);
    if (on_access) on_access(on_access_context, offset, width, false, value);
    return value;
  }

  FUZZ_NOT_COVERED void Write(uint32_t offset, unsigned width, uint32_t value) override {
    if (on_access) on_access(on_access_context, offset, width, true, value);
  }

  // From its `reads`-th read on, the register reads its first hint (which
  // ends every wait on it): a TPM late, but not beyond a long wait's bound.
  void GiveInAfter(uint32_t offset, uint32_t reads) { scripts_[offset / 4].give_in_after = reads; }

  const ResponseImage& image() const { return image_; }
  // The FIFO hands out the response from its first byte again.
  void RestartFifo() { fifo_next_ = 0; }
  uint32_t fifo_bytes_read() const { return fifo_next_; }

 private:
  FUZZ_NOT_COVERED uint32_t ReadValue(uint32_t offset, unsigned width) {
    if (offset >= kDataBufferOffset && offset + width <= kDataBufferOffset + kDataBufferSize) {
      return Lanes(&image_.bytes[offset - kDataBufferOffset], width);
    }
    const uint32_t reg = offset & ~3u;
    if (reg == kFifoDataOffset) {
      uint32_t value = 0;
      for (unsigned i = 0; i < width; ++i) value |= uint32_t{NextFifoByte()} << (8 * i);
      return value;
    }
    const uint32_t word = reg < kScriptedSpan && scripted_[reg / 4] ? scripts_[reg / 4].Next() : fallback_;
    const uint32_t shifted = word >> (8 * (offset & 3));
    return width == 1 ? (shifted & 0xFF) : shifted;
  }

  FUZZ_NOT_COVERED static uint32_t Lanes(const uint8_t* at, unsigned width) {
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint32_t{at[i]} << (8 * i);
    return value;
  }
  FUZZ_NOT_COVERED uint8_t NextFifoByte() {
    const uint8_t b = image_.bytes[fifo_next_ % kDataBufferSize];
    ++fifo_next_;
    return b;
  }

  ResponseImage image_;
  uint32_t fallback_;
  // Scripted registers lie in the first page's control part.
  static constexpr uint32_t kScriptedSpan = kDataBufferOffset;
  std::array<RegisterScript, kScriptedSpan / 4> scripts_{};
  std::array<bool, kScriptedSpan / 4> scripted_{};
  uint32_t fifo_next_ = 0;
};

// Answers, and fails the run, for any access outside the TPM block: mapped
// over the rest of the address space when the machine's trace is off.
class BusSpy : public sim::MmioDevice {
 public:
  explicit BusSpy(sim::Machine& machine) : machine_(machine) {
    machine_.Map(0, kTpmBase, this);
    machine_.Map(kTpmBase + kTpmBlockSize, 0xFFFFFFFFu - (kTpmBase + kTpmBlockSize), this);
  }
  ~BusSpy() override { machine_.Unmap(this); }
  uint32_t Read(uint32_t offset, unsigned) override { Fail("read outside the TPM block", offset); }
  void Write(uint32_t offset, unsigned, uint32_t) override { Fail("write outside the TPM block", offset); }

 private:
  sim::Machine& machine_;
};

}  // namespace fuzz
