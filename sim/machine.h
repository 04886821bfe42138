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

// Returns the value the module is to see for a read; `model_value` is what
// the device model answered. Called for every MMIO read, in order.
using ReadFilter = std::function<uint32_t(const MmioAccess& access, uint32_t model_value)>;

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the port backend forwards to. One at a time.
  static Machine& Current();
  static bool HasCurrent();

  // --- virtual clock
  uint64_t NowNs() const { return now_ns_; }
  void AdvanceNs(uint64_t ns) { now_ns_ += ns; }
  Timing timing;

  // --- PM timer (I/O port 0x1808) and TSC
  PmTimerConfig pm_timer;
  TscConfig tsc;
  uint32_t PmTimerTicksAt(uint64_t time_ns) const;  // 24-bit counter value
  uint64_t TscAt(uint64_t time_ns) const;
  uint64_t io_reads = 0;
  uint64_t spin_hints = 0;
  uint64_t tsc_reads = 0;

  // --- interrupt flag
  bool interrupts_enabled = true;
  uint64_t interrupt_disables = 0;

  // --- IDT: a table whose base - 4 holds the PEI services pointer
  const void* IdtBase() const;
  void SetPeiServicesPointer(const void* services);

  // --- MMIO bus
  void Map(uint32_t base, uint32_t size, MmioDevice* device);
  void Unmap(MmioDevice* device);
  void SetReadFilter(ReadFilter filter) { read_filter_ = std::move(filter); }
  const std::vector<MmioAccess>& Trace() const { return trace_; }
  void ClearTrace() {
    trace_.clear();
    tsc_trace_.clear();
  }
  bool record_trace = true;  // MMIO accesses and TSC readings
  const std::vector<TscReading>& TscTrace() const { return tsc_trace_; }

  // --- the port seam's entry points (see sim/port_sim.cpp)
  uint32_t MmioRead(uint32_t address, unsigned width);
  void MmioWrite(uint32_t address, unsigned width, uint32_t value);
  uint32_t IoRead32(uint16_t port);
  uint64_t ReadTsc();
  void SpinHint();
  bool InterruptFlag();
  void SetInterruptFlag(bool enabled);

 private:
  struct Mapping {
    uint32_t base;
    uint32_t size;
    MmioDevice* device;
  };
  const Mapping* Find(uint32_t address, unsigned width) const;

  uint64_t now_ns_ = 0;
  std::vector<Mapping> mappings_;
  std::vector<MmioAccess> trace_;
  std::vector<TscReading> tsc_trace_;
  ReadFilter read_filter_;
  std::vector<uint32_t> idt_;  // [0] is the services slot; the IDT starts at [1]
};

}  // namespace sim
