// The simulated IA-32 machine the module runs on in host tests and tools.
//
// One virtual clock drives everything: every port access, MMIO access, TSC
// read and spin hint advances it by a configured cost, so busy-waits and
// time-outs behave as on hardware yet take no real time, and every run is
// deterministic. The PM timer and the TSC are functions of that clock.
//
// The MMIO bus dispatches each access by address to a device model, records
// it (time, width, address, value, direction) and reads all ones where
// nothing answers. A test may bend any read through a read filter while the
// models handle everything else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sim {

// A device on the MMIO bus. Offsets are relative to the mapped base; width
// is 1 or 4 bytes.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint32_t Read(uint32_t offset, unsigned width) = 0;
  virtual void Write(uint32_t offset, unsigned width, uint32_t value) = 0;
};

struct MmioAccess {
  uint64_t time_ns;  // virtual time at which the access started
  uint32_t address;
  uint8_t width;  // 1 or 4
  bool write;
  uint32_t value;  // the value written, or the value the module read
};

// One reading of the time-stamp counter, for placing what the module
// stamped with it back on the virtual time axis.
struct TscReading {
  uint64_t time_ns;  // virtual time at which the counter was read
  uint64_t value;
  bool interrupts_enabled;  // calibration windows read it with interrupts off
};

// Costs in virtual nanoseconds. The defaults are those of a typical platform:
// a legacy I/O read of the PM timer and a TPM register access on LPC both
// take about a microsecond.
struct Timing {
  uint32_t io_read_ns = 1000;
  uint32_t mmio_access_ns = 1000;
  uint32_t tsc_read_ns = 10;
  uint32_t spin_hint_ns = 40;
  uint32_t interrupt_flag_ns = 10;
};

struct PmTimerConfig {
  bool dead = false;         // the counter never moves
  uint32_t high_bits = 0;    // noise in bits 24..31 of every read (0: clean)
  uint32_t start_ticks = 0;  // counter value at time 0
};

struct TscConfig {
  uint64_t frequency_hz = 2'000'000'000;
  bool stuck = false;
  uint64_t start = 0;
};

// A stretch of a device's registers that the bus answers on its own for a
// while (Machine::OpenLane): byte reads give, byte writes take, the bytes
// of the device's memory; word writes store their four bytes (little-endian,
// as the bus carries them) at an aligned word's place.
enum class LaneKind : uint8_t { Read, Write, WordWrite };
struct LaneShape {
  uint32_t offset;     // the lane's first address, within the device's mapping
  uint32_t addresses;  // how many addresses from there it answers
  uint32_t accesses;   // how many accesses it answers at most
  uint8_t* bytes;      // the byte of the first address (of the first access, for a data port)
  uint32_t advance;    // how far `bytes` moves on per access: 1 for a data port, 0 for a buffer
};

// Returns the value the module is to see for a read; `model_value` is what
// the device model answered. Called for every MMIO read, in order (or for
// those of a range of addresses, Machine::SetReadFilter).
using ReadFilter = std::function<uint32_t(const MmioAccess& access, uint32_t model_value)>;

// `count` addresses from `first` on.
struct AddressRange {
  uint32_t first;
  uint32_t count;
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the port backend forwards to. One at a time.
  static Machine& Current() {
    if (current_ == nullptr) [[unlikely]]
      NoMachine();
    return *current_;
  }
  static bool HasCurrent() { return current_ != nullptr; }
  // The machine the port backend's busy-wait entry points reach directly:
  // the current one, or null when there is none or while a backend has
  // diverted the seam (the cost report does, to run each access on a stack
  // of its own during a painted run). One pointer to test on the way in;
  // anything else is left to a call they make as their last step.
  static Machine* SeamOrNull() { return seam_; }
  static void DivertSeam(bool diverted) {
    seam_diverted_ = diverted;
    seam_ = diverted ? nullptr : current_;
  }

  // --- virtual clock
  uint64_t NowNs() const { return now_ns_.Get(); }
  void AdvanceNs(uint64_t ns) { now_ns_.Set(now_ns_.Get() + ns); }
  Timing timing;

  // --- PM timer (I/O port 0x1808) and TSC
  PmTimerConfig pm_timer;
  TscConfig tsc;
  uint32_t PmTimerTicksAt(uint64_t time_ns) const;  // 24-bit counter value
  uint64_t TscAt(uint64_t time_ns) const;
  uint64_t io_reads = 0;
  uint64_t mmio_accesses = 0;  // register reads and writes, whether or not a device answers
  uint64_t spin_hints = 0;
  uint64_t tsc_reads = 0;
  // Of the register accesses, those a lane answered (OpenLane).
  uint64_t LaneAccesses() const {
    return lanes_answered_ + read_lane_.Answered() + write_lane_.Answered() + word_write_lane_.Answered();
  }

  // --- interrupt flag
  bool interrupts_enabled = true;
  uint64_t interrupt_disables = 0;

  // --- IDT: a table whose base - 4 holds the PEI services pointer
  const void* IdtBase() const;
  void SetPeiServicesPointer(const void* services);

  // --- MMIO bus
  void Map(uint32_t base, uint32_t size, MmioDevice* device);
  void Unmap(MmioDevice* device);
  void SetReadFilter(ReadFilter filter) { SetFilter(std::move(filter), {0, ~0u}, true); }
  // A filter for the reads whose address lies in `range` alone: the
  // others reach the module as the device answered them, on the bus's
  // fast way, as if the filter had left them alone.
  void SetReadFilter(ReadFilter filter, AddressRange range) { SetFilter(std::move(filter), range, false); }
  // The address of the register read before the one the filter is called
  // for: the last read since the filter was set (any address, filtered or
  // not), or 0 when there was none.
  uint32_t PreviousReadAddress() const { return previous_read_; }
  const std::vector<MmioAccess>& Trace() const { return trace_; }
  void ClearTrace() {
    trace_.clear();
    tsc_trace_.clear();
  }
  bool record_trace = true;  // MMIO accesses and TSC readings
  const std::vector<TscReading>& TscTrace() const { return tsc_trace_; }

  // --- the port seam's entry points (see sim/port_backend.h). The PM-timer
  // read and the spin hint are what a busy-wait is made of (about 30 of
  // each per 30-us poll), so they are inline and keep the timer's value
  // incrementally instead of scaling the clock anew. A register access is
  // inline up to the device's own handler (or a lane, below): the device
  // that answered the last one is tried first, and an access that is to be
  // recorded or filtered takes a way of its own, out of line.
  uint32_t MmioRead(uint32_t address, unsigned width) {
    if (record_trace || Filters(address)) [[unlikely]]
      return ObservedRead(address, width);
    previous_read_ = address;
    ++mmio_accesses;
    Advance(timing.mmio_access_ns);
    if (width == 1 && read_lane_.Answers(address)) [[likely]]
      return read_lane_.Take(address);
    return DeviceRead(address, width);
  }
  void MmioWrite(uint32_t address, unsigned width, uint32_t value) {
    if (record_trace) [[unlikely]]
      return ObservedWrite(address, width, value);
    ++mmio_accesses;
    Advance(timing.mmio_access_ns);
    if (width == 1 && write_lane_.Answers(address)) [[likely]] {
      write_lane_.Take(address) = static_cast<uint8_t>(value);
      return;
    }
    if (width == 4 && word_write_lane_.AnswersWord(address)) [[likely]]
      return word_write_lane_.TakeWord(address, value);
    DeviceWrite(address, width, value);
  }

  // --- lanes. A register model knows when the bytes that follow through a
  // register are all that its next accesses would move (the rest of a
  // burst through a data FIFO, a buffer while it takes or holds a
  // command): it then lets the bus answer them from its memory without a
  // call, as a lane, in one of its own accesses, and closes the lane at the
  // start of its next one, learning how many accesses the lane answered.
  // Every access still counts, takes its time and is traced and filtered
  // as any other. Only byte accesses go through a lane (word writes
  // through a word lane, at its aligned words), only while the bus sends
  // the lane's addresses to the device that opened it, and at most
  // `shape.accesses` of them. (Inline: a model opens lanes at most of its
  // accesses.)
  void OpenLane(LaneKind kind, MmioDevice* device, const LaneShape& shape) {
    Lane& lane = LaneOf(kind);
    lanes_answered_ += lane.Answered();
    // The device opens its lanes while it answers an access: the mapping
    // found last is then its own.
    const Mapping* m = last_.device == device ? &last_ : MappingOf(device);
    // The whole lane within the mapping, which no other overlaps.
    if (m == nullptr || shape.accesses == 0 || shape.addresses == 0 || shape.offset >= m->size ||
        shape.addresses > m->size - shape.offset) [[unlikely]] {
      lane = Lane{};
      return;
    }
    lane = Lane{m->base + shape.offset, shape.addresses, shape.accesses, shape.accesses, shape.bytes,
                shape.advance,          device};
  }
  // The accesses the lane answered since `device` opened it (0 when it
  // has none open).
  uint32_t CloseLane(LaneKind kind, MmioDevice* device) {
    Lane& lane = LaneOf(kind);
    if (lane.device != device) return 0;
    const uint32_t answered = lane.Answered();
    lanes_answered_ += answered;
    lane = Lane{};
    return answered;
  }
  // A reading of the live timer one busy-wait step after the last takes
  // no branch out of here; every other read is made out of line.
  uint32_t IoRead32(uint16_t port) {
    if (port != kPmTimerPort) [[unlikely]]
      return UnansweredIoRead32();
    if (pm_timer.dead || !pm_clock_.Continues(now_ns_)) [[unlikely]]
      return PmTimerIoRead32();
    // The two times are updated in memory from here: kept in registers
    // after the comparison, they would not leave IA-32 enough of them.
    asm("" ::: "memory");
    ++io_reads;
    Advance(timing.io_read_ns);
    return PmTimerReading(pm_clock_.Continue());
  }
  uint64_t ReadTsc();
  void SpinHint() {
    ++spin_hints;
    Advance(timing.spin_hint_ns);
  }
  bool InterruptFlag();
  void SetInterruptFlag(bool enabled);

  static constexpr uint16_t kPmTimerPort = 0x1808;
  static constexpr uint32_t kPmTimerHz = 3'579'545;

 private:
  struct Mapping {
    uint32_t base;
    uint32_t size;
    MmioDevice* device;
  };
  static uint32_t AllOnes(unsigned width) { return width == 1 ? 0xFFu : 0xFFFFFFFFu; }
  static bool Covers(const Mapping& m, uint32_t address, unsigned width) {
    return address >= m.base && address - m.base + width <= m.size;
  }
  // The mapping that holds the whole access, or null. Mappings do not
  // overlap, so the one that answered last is as good as a search.
  const Mapping* Find(uint32_t address, unsigned width) {
    if (Covers(last_, address, width)) [[likely]]
      return &last_;
    return Search(address, width);
  }
  const Mapping* Search(uint32_t address, unsigned width);
  const Mapping* MappingOf(const MmioDevice* device) const;
  // A read of a port nothing answers, and one of the timer off the
  // busy-wait's way. (Of the one machine there is: without arguments, the
  // fast path's caller can jump to them as they are.)
  [[gnu::noinline]] static uint32_t UnansweredIoRead32();
  [[gnu::noinline]] static uint32_t PmTimerIoRead32();
  // The counter in the low 24 bits, the configured noise above them.
  uint32_t PmTimerReading(uint32_t ticks) const {
    return (((pm_timer.start_ticks + ticks) ^ pm_timer.high_bits) & 0xFFFFFF) ^ pm_timer.high_bits;
  }
  uint32_t DeviceRead(uint32_t address, unsigned width) {
    const Mapping* m = Find(address, width);
    return m != nullptr ? m->device->Read(address - m->base, width) : AllOnes(width);
  }
  void DeviceWrite(uint32_t address, unsigned width, uint32_t value) {
    if (const Mapping* m = Find(address, width)) m->device->Write(address - m->base, width, value);
  }
  void SetFilter(ReadFilter filter, AddressRange range, bool everywhere) {
    read_filter_ = std::move(filter);
    const bool set = static_cast<bool>(read_filter_);
    filter_first_ = set ? range.first : 0;
    filter_count_ = set ? range.count : 0;
    filter_everywhere_ = set && everywhere;
    previous_read_ = 0;
  }
  // Whether the filter is to see a read at `address`. (An unsigned
  // difference: one comparison for the range; a filter everywhere also
  // sees the last address, beyond a range of 2^32 - 1.)
  bool Filters(uint32_t address) const { return address - filter_first_ < filter_count_ || filter_everywhere_; }
  // The same with the access recorded and the read filtered.
  uint32_t ObservedRead(uint32_t address, unsigned width);
  void ObservedWrite(uint32_t address, unsigned width, uint32_t value);
  [[noreturn]] static void NoMachine();

  // A 64-bit time kept as its two 32-bit halves, so that IA-32 code adds a
  // 32-bit step to it in memory, an addition and a carry, with no register
  // for the step's zero upper half or for either half of the time.
  struct SplitTime {
    uint64_t Get() const { return uint64_t{high} << 32 | low; }
    void Set(uint64_t time) {
      low = static_cast<uint32_t>(time);
      high = static_cast<uint32_t>(time >> 32);
    }
    void Add(uint32_t ns) {
      low += ns;
      high += low < ns ? 1u : 0u;
    }
    bool operator==(const SplitTime&) const = default;
    uint32_t low = 0;
    uint32_t high = 0;
  };
  void Advance(uint32_t ns) { now_ns_.Add(ns); }

  // The PM timer's count since time 0, floor(t * 3579545 / 10^9), kept as
  // the count and the remainder at the last reading, so that the next
  // reading only adds the elapsed step's share. A busy-wait reads the timer
  // at one step after another (a port read and a spin hint): the reading
  // one such step after the last costs two additions and a carry, with no
  // multiplication or division in the dependency chain from one reading to
  // the next. 3579545 / 10^9 is 715909 / (2 * 10^8) in lowest terms, so the
  // remainder fits in 32 bits. Any other step is NewStep's: the wait's
  // first reading comes after a step of its own (the poll's register
  // access), whose share is kept for the next wait, and a step that comes
  // twice in a row becomes the busy-wait's. A step whose share is not kept
  // is split once (32-bit arithmetic); one longer than kStepLimitNs, or the
  // clock going back, scales the clock from scratch. Either way the count
  // is exact.
  class PmClock {
   public:
    // Whether a reading at `time` is one busy-wait step after the last.
    bool Continues(const SplitTime& time) const { return time == next_; }
    // The count at such a reading.
    uint32_t Continue() {
      next_.Add(busy_.ns);
      return Take(busy_);
    }
    // The count at a reading that is not one busy-wait step after the last.
    uint32_t NewStep(const SplitTime& time);

   private:
    static constexpr uint32_t kNumerator = 715'909;
    static constexpr uint32_t kDenominator = 200'000'000;
    // A step's share, step * kNumerator, fits in 32 bits up to here.
    static constexpr uint32_t kStepLimitNs = 5000;
    static_assert(uint64_t{kNumerator} * 5 == kPmTimerHz && uint64_t{kDenominator} * 5 == 1'000'000'000);
    static_assert(uint64_t{kStepLimitNs} * kNumerator <= 0xFFFFFFFFu);

    // The rest of NewStep: a step whose share is not kept, one that
    // becomes the busy-wait's, or a long one.
    [[gnu::noinline]] uint32_t Reshape(const SplitTime& time, uint32_t step, bool short_step, bool after_other);
    // The next reading expected one busy_ step after one at `time`.
    void Restart(const SplitTime& time) {
      other_at_ = time.low;
      next_ = time;
      next_.Add(busy_.ns);
    }

    struct Step {
      uint32_t ns = 0;
      uint32_t ticks = 0;  // ns * kNumerator / kDenominator
      uint32_t rest = 0;   // ... and its remainder
    };
    // The count one step later.
    uint32_t Take(const Step& step) {
      // A branch, not a computed carry: for a busy-wait's fixed step the
      // carries come in a pattern the branch predictor learns, and the
      // reading then waits for no carry computation of the one before.
      uint32_t rest = rest_ + step.rest;
      uint32_t ticks = ticks_ + step.ticks;
      if (rest >= kDenominator) {
        rest -= kDenominator;
        ++ticks;
      }
      rest_ = rest;
      ticks_ = ticks;
      return ticks;
    }
    SplitTime next_;      // the reading one busy_ step after the last one
    Step busy_;           // the busy-wait's step
    Step other_;          // the last other step
    uint32_t ticks_ = 0;  // at the last reading, modulo 2^32 (the low 24 bits are read)
    uint32_t rest_ = 0;   // (last reading's time * kNumerator) mod kDenominator
    // The low half of the time of the last reading that came after another
    // step: enough to tell two such readings in a row (a false match would
    // only choose the busy-wait's step wrongly, and cost time).
    uint32_t other_at_ = ~0u;
  };

  static inline Machine* current_ = nullptr;
  static inline Machine* seam_ = nullptr;
  static inline bool seam_diverted_ = false;
  SplitTime now_ns_;
  PmClock pm_clock_;
  std::vector<Mapping> mappings_;
  Mapping last_{0, 0, nullptr};  // a copy of the mapping found last (size 0: none)

  struct Lane {
    bool Answers(uint32_t address) const { return address - first < addresses && left != 0; }
    bool AnswersWord(uint32_t address) const { return Answers(address) && (address - first) % 4 == 0; }
    uint8_t& Take(uint32_t address) {
      --left;
      uint8_t& byte = bytes[address - first];
      bytes += advance;
      return byte;
    }
    void TakeWord(uint32_t address, uint32_t value) {
      uint8_t* word = &Take(address);
      for (unsigned i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    uint32_t Answered() const { return opened - left; }
    uint32_t first = 0;
    uint32_t addresses = 0;  // 0: answers nothing
    uint32_t left = 0;
    uint32_t opened = 0;  // `left` when it was opened
    uint8_t* bytes = nullptr;
    uint32_t advance = 0;
    MmioDevice* device = nullptr;
  };
  Lane& LaneOf(LaneKind kind) {
    return kind == LaneKind::Read ? read_lane_ : kind == LaneKind::Write ? write_lane_ : word_write_lane_;
  }
  Lane read_lane_;
  Lane write_lane_;
  Lane word_write_lane_;
  uint64_t lanes_answered_ = 0;  // by the lanes closed
  std::vector<MmioAccess> trace_;
  std::vector<TscReading> tsc_trace_;
  ReadFilter read_filter_;
  uint32_t filter_first_ = 0;  // the filter's range (count 0: no filter)
  uint32_t filter_count_ = 0;
  bool filter_everywhere_ = false;
  uint32_t previous_read_ = 0;  // the address of the last read (PreviousReadAddress)
  std::vector<uint32_t> idt_;   // [0] is the services slot; the IDT starts at [1]
};

}  // namespace sim
