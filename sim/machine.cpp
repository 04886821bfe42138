#include "sim/machine.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sim {
namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;

// floor(time_ns * rate / 1e9) without overflowing 64 bits.
uint64_t ScaleNs(uint64_t time_ns, uint64_t rate_hz) {
  return (time_ns / kNsPerSecond) * rate_hz + (time_ns % kNsPerSecond) * rate_hz / kNsPerSecond;
}

}  // namespace

Machine::Machine() : idt_(1 + 2 * 256, 0) {
  if (current_ != nullptr) {
    std::fprintf(stderr, "sim::Machine: only one machine may exist at a time\n");
    std::abort();
  }
  current_ = this;
  seam_ = seam_diverted_ ? nullptr : this;
}

Machine::~Machine() {
  current_ = nullptr;
  seam_ = nullptr;
}

void Machine::NoMachine() {
  std::fprintf(stderr, "sim::Machine: the module touched hardware with no machine\n");
  std::abort();
}

// (Inline in the timer's read off the busy-wait's way, its one caller.)
[[gnu::always_inline]] inline uint32_t Machine::PmClock::NewStep(const SplitTime& time) {
  // The step since the last reading, in 32 bits when it is that short
  // (the halves apart: IA-32 code then holds no 64-bit value).
  const uint32_t last_low = next_.low - busy_.ns;
  const uint32_t last_high = next_.high - (next_.low < busy_.ns ? 1u : 0u);
  const uint32_t step = time.low - last_low;
  const bool short_step = time.high - last_high - (time.low < last_low ? 1u : 0u) == 0 && step <= kStepLimitNs;
  // A wait's first reading, after the same other step as the last wait's.
  if (short_step && step == other_.ns && last_low != other_at_) [[likely]] {
    Restart(time);
    return Take(other_);
  }
  return Reshape(time, step, short_step, last_low == other_at_);
}

uint32_t Machine::PmClock::Reshape(const SplitTime& time, uint32_t step, bool short_step, bool after_other) {
  uint32_t ticks;
  if (short_step) {
    // The same other step twice in a row: the busy-wait's from now on.
    const bool again = after_other && other_.ns == step;
    if (other_.ns != step) {
      const uint32_t share = step * kNumerator;
      other_ = {step, share / kDenominator, share % kDenominator};
    }
    ticks = Take(other_);
    if (again) std::swap(busy_, other_);
  } else {
    // A long step, or the clock went back: from scratch.
    const uint64_t time_ns = time.Get();
    const uint64_t whole = time_ns / kDenominator;
    const uint64_t part = (time_ns % kDenominator) * kNumerator;
    ticks = ticks_ = static_cast<uint32_t>(whole * kNumerator + part / kDenominator);
    rest_ = static_cast<uint32_t>(part % kDenominator);
  }
  Restart(time);
  return ticks;
}

uint32_t Machine::UnansweredIoRead32() {
  Machine& m = Current();
  ++m.io_reads;
  m.Advance(m.timing.io_read_ns);
  return 0xFFFFFFFF;
}

uint32_t Machine::PmTimerIoRead32() {
  Machine& m = Current();
  ++m.io_reads;
  const SplitTime at = m.now_ns_;
  m.Advance(m.timing.io_read_ns);
  // Off the busy-wait's way (IoRead32): the timer is dead, or this reading
  // is not one busy-wait step after the last.
  return m.PmTimerReading(m.pm_timer.dead ? 0 : m.pm_clock_.NewStep(at));
}

uint32_t Machine::PmTimerTicksAt(uint64_t time_ns) const {
  const uint64_t ticks = pm_timer.dead ? 0 : ScaleNs(time_ns, kPmTimerHz);
  return static_cast<uint32_t>((pm_timer.start_ticks + ticks) & 0xFFFFFF);
}

uint64_t Machine::TscAt(uint64_t time_ns) const {
  return tsc.start + (tsc.stuck ? 0 : ScaleNs(time_ns, tsc.frequency_hz));
}

const void* Machine::IdtBase() const { return &idt_[1]; }

void Machine::SetPeiServicesPointer(const void* services) {
  idt_[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(services));
}

void Machine::Map(uint32_t base, uint32_t size, MmioDevice* device) {
  for (const Mapping& m : mappings_) {
    const bool overlap = base < m.base + m.size && m.base < base + size;
    if (overlap) {
      std::fprintf(stderr, "sim::Machine: MMIO range 0x%08x+0x%x overlaps another device\n", base, size);
      std::abort();
    }
  }
  mappings_.push_back({base, size, device});
}

void Machine::Unmap(MmioDevice* device) {
  std::erase_if(mappings_, [device](const Mapping& m) { return m.device == device; });
  if (last_.device == device) last_ = {0, 0, nullptr};
  // The bus no longer sends the device anything; what its lanes answered
  // stays for CloseLane.
  for (Lane* lane : {&read_lane_, &write_lane_, &word_write_lane_}) {
    if (lane->device == device) lane->addresses = 0;
  }
}

const Machine::Mapping* Machine::MappingOf(const MmioDevice* device) const {
  for (const Mapping& m : mappings_) {
    if (m.device == device) return &m;
  }
  return nullptr;
}

const Machine::Mapping* Machine::Search(uint32_t address, unsigned width) {
  for (const Mapping& m : mappings_) {
    if (Covers(m, address, width)) {
      last_ = m;
      return &last_;
    }
  }
  return nullptr;
}

uint32_t Machine::ObservedRead(uint32_t address, unsigned width) {
  ++mmio_accesses;
  const uint64_t start = NowNs();
  Advance(timing.mmio_access_ns);
  const uint32_t model_value =
      width == 1 && read_lane_.Answers(address) ? read_lane_.Take(address) : DeviceRead(address, width);
  MmioAccess access{start, address, static_cast<uint8_t>(width), false, model_value};
  if (Filters(address)) access.value = read_filter_(access, model_value) & AllOnes(width);
  previous_read_ = address;
  if (record_trace) trace_.push_back(access);
  return access.value;
}

void Machine::ObservedWrite(uint32_t address, unsigned width, uint32_t value) {
  ++mmio_accesses;
  const uint64_t start = NowNs();
  Advance(timing.mmio_access_ns);
  trace_.push_back({start, address, static_cast<uint8_t>(width), true, value});
  if (width == 1 && write_lane_.Answers(address)) {
    write_lane_.Take(address) = static_cast<uint8_t>(value);
    return;
  }
  if (width == 4 && word_write_lane_.AnswersWord(address)) return word_write_lane_.TakeWord(address, value);
  DeviceWrite(address, width, value);
}

uint64_t Machine::ReadTsc() {
  ++tsc_reads;
  const uint64_t at = NowNs();
  Advance(timing.tsc_read_ns);
  const uint64_t value = TscAt(at);
  if (record_trace) tsc_trace_.push_back({at, value, interrupts_enabled});
  return value;
}

bool Machine::InterruptFlag() { return interrupts_enabled; }

void Machine::SetInterruptFlag(bool enabled) {
  Advance(timing.interrupt_flag_ns);
  if (!enabled && interrupts_enabled) ++interrupt_disables;
  interrupts_enabled = enabled;
}

}  // namespace sim
