// A register block that answers from a script and records what it is asked.
//
// Each register offset has a script: runs of (value, number of reads); the
// last run holds for every read after it. The CRB data buffer (0x80..0xFFF)
// answers reads from `buffer` and keeps writes in `written`, so a test sees
// the command it was sent beside the response it gave. The FIFO data port
// (0x24) answers reads from `fifo_out`, one byte per read, and appends
// writes to `fifo_in`. Hooks may replace the answer of any offset.
//
// Every access is logged in order; consecutive reads of one offset that
// return one value collapse into one entry with a repeat count, so a poll of
// 25000 reads is a single entry and the log stays readable.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "sim/machine.h"
#include "sim/tpm_register_map.h"

namespace tpmtest {

struct Step {
  uint32_t value;
  uint32_t reads = 1;
};

struct RegisterEvent {
  uint32_t offset;
  uint8_t width;
  bool write;
  uint32_t value;
  uint32_t repeat;    // reads collapsed into this entry (1 for a write)
  uint64_t first_ns;  // virtual time of the first and of the last access
  uint64_t last_ns;
};

struct RegisterWrite {
  uint32_t offset;
  uint8_t width;
  uint32_t value;
  bool operator==(const RegisterWrite&) const = default;
};

class ScriptedRegisters : public sim::MmioDevice {
 public:
  static constexpr uint32_t kBufferStart = sim::crb::kDataBuffer.offset;
  static constexpr uint32_t kBufferEnd = kBufferStart + sim::crb::kDataBufferSize;
  static constexpr uint32_t kFifo = sim::fifo::kDataFifo.offset;

  explicit ScriptedRegisters(sim::Machine& machine) : machine_(machine) {
    buffer.assign(kBufferEnd - kBufferStart, 0);
    written.assign(kBufferEnd - kBufferStart, 0);
  }

  void Script(uint32_t offset, std::vector<Step> runs) { scripts_[offset] = {std::move(runs), 0, 0}; }
  void Set(uint32_t offset, uint32_t value) { Script(offset, {{value}}); }
  // `value` for the first `reads` reads, then `then` for good.
  void Hold(uint32_t offset, uint32_t value, uint32_t reads, uint32_t then) {
    Script(offset, {{value, reads}, {then}});
  }
  std::function<void(uint32_t offset, unsigned width, uint32_t value)> on_write;

  // The response as the CRB data buffer shows it (from offset 0x80).
  void SetBuffer(const std::vector<uint8_t>& bytes) { std::copy(bytes.begin(), bytes.end(), buffer.begin()); }

  uint32_t Read(uint32_t offset, unsigned width) override {
    uint32_t value = 0;
    if (offset >= kBufferStart && offset + width <= kBufferEnd) {
      for (unsigned i = 0; i < width; ++i) value |= uint32_t{buffer[offset - kBufferStart + i]} << (8 * i);
    } else if (offset == kFifo && width == 1 && !fifo_out.empty()) {
      value = fifo_out.front();
      fifo_out.pop_front();
      ++fifo_reads;
    } else if (auto script = scripts_.find(offset); script != scripts_.end()) {
      value = Next(script->second);
    }
    Log(offset, width, false, value);
    return value;
  }

  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    if (offset >= kBufferStart && offset + width <= kBufferEnd) {
      for (unsigned i = 0; i < width; ++i) written[offset - kBufferStart + i] = static_cast<uint8_t>(value >> (8 * i));
    } else if (offset == kFifo && width == 1) {
      fifo_in.push_back(static_cast<uint8_t>(value));
    }
    Log(offset, width, true, value);
    if (on_write) on_write(offset, width, value);
  }

  // --- what the module did
  const std::vector<RegisterEvent>& Events() const { return events_; }
  void ClearEvents() { events_.clear(); }

  std::vector<RegisterWrite> Writes() const {
    std::vector<RegisterWrite> out;
    for (const RegisterEvent& e : events_)
      if (e.write) out.push_back({e.offset, e.width, e.value});
    return out;
  }
  // Writes outside the data buffer and the FIFO data port: the control
  // sequence.
  std::vector<RegisterWrite> ControlWrites() const {
    std::vector<RegisterWrite> out;
    for (const RegisterWrite& w : Writes())
      if (w.offset != kFifo && (w.offset < kBufferStart || w.offset >= kBufferEnd)) out.push_back(w);
    return out;
  }
  uint32_t ReadsOf(uint32_t offset) const {
    uint32_t n = 0;
    for (const RegisterEvent& e : events_)
      if (!e.write && e.offset == offset) n += e.repeat;
    return n;
  }
  uint32_t WritesTo(uint32_t offset) const {
    uint32_t n = 0;
    for (const RegisterEvent& e : events_)
      if (e.write && e.offset == offset) ++n;
    return n;
  }
  uint32_t AccessCount() const {
    uint32_t n = 0;
    for (const RegisterEvent& e : events_) n += e.repeat;
    return n;
  }
  // Virtual time of the last access of any kind.
  uint64_t LastAccessNs() const { return events_.empty() ? 0 : events_.back().last_ns; }

  std::vector<uint8_t> buffer;   // what reads of the data buffer return
  std::vector<uint8_t> written;  // what was written into the data buffer
  std::deque<uint8_t> fifo_out;  // bytes that reads of the FIFO data port return
  std::vector<uint8_t> fifo_in;  // bytes written to the FIFO data port
  uint32_t fifo_reads = 0;

 private:
  struct Script_ {
    std::vector<Step> runs;
    size_t run = 0;
    uint32_t used = 0;
  };

  static uint32_t Next(Script_& s) {
    if (s.runs.empty()) return 0;
    while (s.run + 1 < s.runs.size() && s.used >= s.runs[s.run].reads) {
      ++s.run;
      s.used = 0;
    }
    ++s.used;
    return s.runs[s.run].value;
  }

  void Log(uint32_t offset, unsigned width, bool write, uint32_t value) {
    const uint64_t now = machine_.NowNs();
    if (!write && !events_.empty()) {
      RegisterEvent& last = events_.back();
      if (!last.write && last.offset == offset && last.width == width && last.value == value) {
        ++last.repeat;
        last.last_ns = now;
        return;
      }
    }
    events_.push_back({offset, static_cast<uint8_t>(width), write, value, 1, now, now});
  }

  sim::Machine& machine_;
  std::map<uint32_t, Script_> scripts_;
  std::vector<RegisterEvent> events_;
};

}  // namespace tpmtest
