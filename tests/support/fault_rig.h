// One simulated platform with one TPM behind one of the module's four
// interfaces (TIS FIFO, PTP FIFO, discrete PTP CRB with or without idle
// bypass, CRB-only), reached through the device entries as a later TPM user
// reaches them: RequestUse, then SubmitCommand.
//
// The machine's own trace is off (waits of tens of virtual seconds would
// fill it); a thin bus in front of the model records the writes instead,
// and counts the reads that reach the register block.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "sim/engine/engine.h"
#include "sim/pei_environment.h"
#include "sim/tpm_hardware.h"
#include "tests/support/response_block.h"
#include "tests/support/scripted_engine.h"

namespace faults {

// One of the module's interfaces as the rig fits it: a kind of TPM
// hardware and, for a CRB TPM, whether it has idle bypass (the discrete
// instance takes two ways through the CRB transport by it).
struct Interface {
  sim::TpmHardware hardware;
  bool idle_bypass;
  const char* name;
  bool operator==(const Interface& other) const {
    return hardware == other.hardware && idle_bypass == other.idle_bypass;
  }

  static const Interface Tis, PtpFifo, Crb, CrbIdleBypass, CrbOnly;
};
inline constexpr Interface Interface::Tis{sim::TpmHardware::Tis, false, "Tis"};
inline constexpr Interface Interface::PtpFifo{sim::TpmHardware::Fifo, false, "PtpFifo"};
inline constexpr Interface Interface::Crb{sim::TpmHardware::Crb, false, "Crb"};
inline constexpr Interface Interface::CrbIdleBypass{sim::TpmHardware::Crb, true, "CrbIdleBypass"};
// The CRB-only device asks for command-ready straight after a completed
// command, which a CRB TPM takes only with idle bypass.
inline constexpr Interface Interface::CrbOnly{sim::TpmHardware::CrbOnly, true, "CrbOnly"};

inline constexpr Interface kAllInterfaces[] = {Interface::Tis, Interface::PtpFifo, Interface::Crb,
                                               Interface::CrbIdleBypass, Interface::CrbOnly};

inline const char* InterfaceName(const Interface& i) { return i.name; }
// The place in kAllInterfaces, which also seeds the soak's command streams.
inline uint32_t InterfaceIndex(const Interface& i) {
  uint32_t index = 0;
  while (index < std::size(kAllInterfaces) && !(kAllInterfaces[index] == i)) ++index;
  return index;
}
inline void PrintTo(const Interface& i, std::ostream* os) { *os << i.name; }

inline bool IsFifo(const Interface& i) { return sim::IsFifo(i.hardware); }
inline bool IsDiscreteCrb(const Interface& i) { return i.hardware == sim::TpmHardware::Crb; }

// One register write of locality 0 as the TPM saw it.
struct RegWrite {
  uint32_t offset;
  uint8_t width;
  uint32_t value;
  bool operator==(const RegWrite&) const = default;
};

std::string ToString(const RegWrite& w);
std::string ToString(const std::vector<RegWrite>& writes);

// Forwards every access to the model; records writes and counts reads.
class RecordingBus final : public sim::MmioDevice {
 public:
  explicit RecordingBus(sim::MmioDevice& inner) : inner_(inner) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    ++reads;
    if (offset + width > read_end) read_end = offset + width;
    return inner_.Read(offset, width);
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    if (record_writes) writes.push_back({offset, static_cast<uint8_t>(width), value});
    inner_.Write(offset, width, value);
  }

  bool record_writes = true;
  std::vector<RegWrite> writes;
  uint64_t reads = 0;
  uint32_t read_end = 0;  // one past the highest byte read; locality 0's page ends at 0x1000

 private:
  sim::MmioDevice& inner_;
};

using test_support::ScriptedEngine;

struct RigOptions {
  sim::TpmModelConfig model;
  EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  uint32_t hob_memory_bytes = 256 * 1024;
  // Virtual cost of one PM-timer read. A delay polls the timer until it has
  // passed, so a 30-microsecond delay costs about 30 / 5 reads here instead
  // of 30 at the platform's 1 us: a 90-second wait stays quick to run, and
  // each delay overshoots by at most one read.
  uint32_t io_read_ns = 5000;
};

class Rig {
 public:
  Rig(Interface interface, sim::TpmEngine& engine, RigOptions options = {});
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  Interface interface() const { return interface_; }
  const TpmDeviceEntry& entry() const;
  sim::TpmModel& model() { return *tpm_->model(); }
  sim::FifoTpmModel* fifo() { return tpm_->fifo(); }
  sim::CrbTpmModel* crb() { return tpm_->crb(); }

  // RequestUse through the entry; SubmitCommand only when it succeeded.
  EFI_STATUS Exchange(std::span<const uint8_t> command, uint32_t* output_size, uint8_t* output);

  // Sets a read filter that makes every read of the register block give all
  // ones from its `first_vanished`-th read (0-based, counted from now) on.
  void VanishFromRead(uint64_t first_vanished);

  // Reads of the register block since the rig was made.
  uint64_t TpmReads() const { return tpm_reads_; }

  sim::PeiEnvironment env;
  std::unique_ptr<RecordingBus> bus;

 private:
  Interface interface_;
  std::unique_ptr<sim::PlatformTpm> tpm_;
  uint64_t tpm_reads_ = 0;
  std::optional<uint64_t> vanish_at_;
};

// A caller's response buffer of `capacity` bytes followed by canaries.
class GuardedBuffer {
 public:
  static constexpr uint8_t kFill = 0xA5;
  static constexpr uint32_t kCanaryBytes = 64;

  explicit GuardedBuffer(uint32_t capacity) : capacity_(capacity), bytes_(capacity + kCanaryBytes, kFill) {}
  uint8_t* data() { return bytes_.data(); }
  uint32_t capacity() const { return capacity_; }
  // True while no byte at or beyond the capacity changed.
  bool CanariesIntact() const;
  // True when bytes [from, capacity) still hold the fill.
  bool UntouchedFrom(uint32_t from) const;
  std::vector<uint8_t> Prefix(uint32_t count) const { return {bytes_.begin(), bytes_.begin() + count}; }

 private:
  uint32_t capacity_;
  std::vector<uint8_t> bytes_;
};

using test_support::ResponseBlock;

}  // namespace faults
