// Register traffic and virtual time of a boot against their floors.
//
// The register floor is what any driver must do to carry the same commands
// through the same interface of a PTP (or TIS) TPM, given that the platform
// needs the same answers the module needs: is a TPM there, is locality 0
// granted, is the interface selector locked. Counted at the widths the
// interface is driven at (FIFO registers and the discrete CRB data buffer 8
// bits wide, CRB control registers and the CRB-only data buffer 32 bits):
//
//   once per boot
//     presence       FIFO, discrete CRB: one 8-bit read at offset 0x00 (0xFF:
//                    no TPM). CRB-only: the PCIe presence dword and the 8-bit
//                    read of TPM_INTERFACE_ID.
//     selector lock  one 32-bit read of TPM_INTERFACE_ID (the interface type
//                    and the bits to keep) and, where the register exists
//                    (not on a TIS TPM, which reads all ones there), one
//                    32-bit write with the lock bit.
//     locality 0     FIFO: TPM_ACCESS request write, one read showing it
//                    granted. CRB: TPM_LOC_CTRL write, one TPM_LOC_STS read.
//                    CRB-only (locality handling is its own): one
//                    TPM_LOC_STATE read, the TPM_LOC_CTRL write, one
//                    TPM_LOC_STATE read showing the grant.
//     buffer set-up  CRB: the command and response address and size
//                    registers keep their values, so each is written once
//                    (six on the discrete CRB, the four the CRB-only device
//                    uses there).
//   per command of N bytes with a response of M bytes
//     FIFO           command ready written and seen (1 W, 1 R of TPM_STS);
//                    the two burst-count bytes read once per burst of the
//                    command and of the response (ceil(N / burst) and
//                    ceil(M / burst)); N FIFO writes; one TPM_STS read for
//                    status valid with expect clear; go written; one TPM_STS
//                    read showing data available; M FIFO reads; command ready
//                    written to release the response.
//     CRB            command ready written and one TPM_CRB_CTRL_REQ read
//                    showing it taken; the data buffer written (N 8-bit
//                    writes, or ceil(N / 4) 32-bit writes on the CRB-only
//                    TPM); TPM_CRB_CTRL_START written and read once showing
//                    it clear; the response read (M, or ceil(M / 4)).
//
// Not in the floor: polls that find a condition not yet true (their number
// follows from execution time and poll step, see PollsDuringExecution), idle
// checks and go-idle requests (a TPM may stay ready between commands),
// re-reads of registers whose answer is already known.
#include "costs/costs.h"

#include <algorithm>

#include "sim/tpm_register_map.h"
#include "sim/wait_bounds.h"
#include "tools/run_report.h"

namespace costs {
namespace {

using tool::Hardware;

constexpr uint32_t kTpmBase = sim::kTpmBaseAddress;
constexpr uint32_t kCrbStart = kTpmBase + sim::crb::kCtrlStart.offset;
constexpr uint32_t kFifoSts = kTpmBase + sim::fifo::kSts.offset;
constexpr uint32_t kDiscretePollNs = sim::waits::kDiscretePollUs * 1000;
constexpr uint32_t kCrbOnlyPollNs = sim::waits::kCrbOnlyPollUs * 1000;

std::string FoldedName(Hardware hardware, uint32_t address) {
  std::string name = tool::RegisterName(hardware, address);
  if (name.rfind("TPM_CRB_DATA_BUFFER", 0) == 0) return "TPM_CRB_DATA_BUFFER";
  return name;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

uint32_t CompletionRegister(Hardware hardware) { return IsCrb(hardware) ? kCrbStart : kFifoSts; }

bool IsCompletionRead(Hardware hardware, const sim::MmioAccess& access) {
  return !access.write && access.address == CompletionRegister(hardware);
}

// Length of [begin, end) outside every [start, complete) of the commands.
uint64_t OutsideExecution(const std::vector<sim::TpmCommandRecord>& commands, uint64_t begin, uint64_t end) {
  uint64_t inside = 0;
  for (const sim::TpmCommandRecord& c : commands) {
    const uint64_t lo = std::max(begin, c.start_ns);
    const uint64_t hi = std::min(end, c.complete_ns);
    if (hi > lo) inside += hi - lo;
  }
  return (end - begin) - inside;
}

uint64_t Overlap(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
  const uint64_t lo = std::max(a0, b0);
  const uint64_t hi = std::min(a1, b1);
  return hi > lo ? hi - lo : 0;
}

}  // namespace

uint64_t TotalAccesses(const Traffic& traffic) {
  uint64_t total = 0;
  for (const auto& [key, counts] : traffic) total += counts.Total();
  return total;
}

Traffic CountAccesses(const tool::BootReport& report) {
  Traffic traffic;
  for (const sim::MmioAccess& access : report.trace) {
    AccessCounts& counts = traffic[{FoldedName(report.options.hardware, access.address), access.width}];
    ++(access.write ? counts.writes : counts.reads);
  }
  return traffic;
}

Traffic ProtocolFloor(const tool::BootReport& report, uint32_t burst_count) {
  const Hardware hw = report.options.hardware;
  Traffic floor;
  auto reads = [&](const char* name, uint8_t width, uint64_t n) {
    if (n != 0) floor[{name, width}].reads += n;
  };
  auto writes = [&](const char* name, uint8_t width, uint64_t n) {
    if (n != 0) floor[{name, width}].writes += n;
  };
  if (hw == Hardware::None) return floor;
  const bool any_command = !report.tpm_commands.empty();

  // Selector lock: only once the module got as far as locking.
  if (report.selector_locked || hw == Hardware::Tis) {
    reads("TPM_INTERFACE_ID", 4, 1);
    if (hw != Hardware::Tis) writes("TPM_INTERFACE_ID", 4, 1);
  }
  switch (hw) {
    case Hardware::Tis:
    case Hardware::Fifo: {
      reads("TPM_ACCESS", 1, 1);
      if (any_command) {
        writes("TPM_ACCESS", 1, 1);
        reads("TPM_ACCESS", 1, 1);
      }
      for (const sim::TpmCommandRecord& c : report.tpm_commands) {
        const uint64_t bursts = CeilDiv(c.command.size(), burst_count) + CeilDiv(c.response.size(), burst_count);
        writes("TPM_STS", 1, 3);  // command ready, go, command ready
        reads("TPM_STS", 1, 3);   // ready, valid with expect clear, data available
        reads("TPM_STS+1", 1, bursts);
        reads("TPM_STS+2", 1, bursts);
        writes("TPM_DATA_FIFO", 1, c.command.size());
        reads("TPM_DATA_FIFO", 1, c.response.size());
      }
      break;
    }
    case Hardware::Crb: {
      reads("TPM_LOC_STATE", 1, 1);
      if (any_command) {
        writes("TPM_LOC_CTRL", 4, 1);
        reads("TPM_LOC_STS", 4, 1);
        for (const char* name : {"TPM_CRB_CTRL_CMD_HADDR", "TPM_CRB_CTRL_CMD_LADDR", "TPM_CRB_CTRL_CMD_SIZE",
                                 "TPM_CRB_CTRL_RSP_ADDR", "TPM_CRB_CTRL_RSP_ADDR+4", "TPM_CRB_CTRL_RSP_SIZE"}) {
          writes(name, 4, 1);
        }
      }
      for (const sim::TpmCommandRecord& c : report.tpm_commands) {
        writes("TPM_CRB_CTRL_REQ", 4, 1);
        reads("TPM_CRB_CTRL_REQ", 4, 1);
        writes("TPM_CRB_DATA_BUFFER", 1, c.command.size());
        writes("TPM_CRB_CTRL_START", 4, 1);
        reads("TPM_CRB_CTRL_START", 4, 1);
        reads("TPM_CRB_DATA_BUFFER", 1, c.response.size());
      }
      break;
    }
    case Hardware::CrbOnly: {
      reads("PCIE 00:16.0 +0x40", 4, 1);
      reads("TPM_INTERFACE_ID", 1, 1);
      if (any_command) {
        reads("TPM_LOC_STATE", 4, 2);
        writes("TPM_LOC_CTRL", 4, 1);
        for (const char* name :
             {"TPM_CRB_CTRL_CMD_LADDR", "TPM_CRB_CTRL_CMD_SIZE", "TPM_CRB_CTRL_RSP_ADDR", "TPM_CRB_CTRL_RSP_SIZE"}) {
          writes(name, 4, 1);
        }
      }
      for (const sim::TpmCommandRecord& c : report.tpm_commands) {
        writes("TPM_CRB_CTRL_REQ", 4, 1);
        reads("TPM_CRB_CTRL_REQ", 4, 1);
        writes("TPM_CRB_DATA_BUFFER", 4, CeilDiv(c.command.size(), 4));
        writes("TPM_CRB_CTRL_START", 4, 1);
        reads("TPM_CRB_CTRL_START", 4, 1);
        reads("TPM_CRB_DATA_BUFFER", 4, CeilDiv(c.response.size(), 4));
      }
      break;
    }
    case Hardware::None:
      break;
  }
  return floor;
}

uint64_t PollsDuringExecution(const tool::BootReport& report) {
  uint64_t polls = 0;
  for (const sim::MmioAccess& access : report.trace) {
    if (!IsCompletionRead(report.options.hardware, access)) continue;
    for (const sim::TpmCommandRecord& c : report.tpm_commands) {
      // The read takes its value at its end; one that ends before the
      // response is due cannot show it.
      if (access.time_ns >= c.start_ns && access.time_ns < c.complete_ns) {
        ++polls;
        break;
      }
    }
  }
  return polls;
}

TimeSplit SplitTime(const tool::BootReport& report, const sim::Timing& timing, uint64_t calibrations,
                    uint64_t calibration_window_ns) {
  const Hardware hw = report.options.hardware;
  const uint64_t a = timing.mmio_access_ns;
  TimeSplit split;
  split.total_ns = report.virtual_time_ns - report.entry_start_ns;
  for (const sim::TpmCommandRecord& c : report.tpm_commands) split.execution_ns += c.complete_ns - c.start_ns;
  for (const sim::MmioAccess& access : report.trace) {
    split.register_ns += OutsideExecution(report.tpm_commands, access.time_ns, access.time_ns + a);
  }
  // After each response is due: the time until the module's next step (its
  // first access other than a completion poll), less the accesses inside.
  for (const sim::TpmCommandRecord& c : report.tpm_commands) {
    uint64_t next = report.virtual_time_ns;
    uint64_t accesses = 0;
    for (const sim::MmioAccess& access : report.trace) {
      if (access.time_ns + a <= c.complete_ns) continue;
      if (access.time_ns >= c.complete_ns && !IsCompletionRead(hw, access)) {
        next = access.time_ns;
        break;
      }
      accesses += Overlap(access.time_ns, access.time_ns + a, c.complete_ns, UINT64_MAX);
    }
    const uint64_t overshoot =
        next > c.complete_ns ? next - c.complete_ns - std::min(accesses, next - c.complete_ns) : 0;
    split.overshoot_per_command_ns.push_back(overshoot);
    split.overshoot_ns += overshoot;
  }
  split.calibration_ns = calibrations * calibration_window_ns;
  const uint64_t known = split.execution_ns + split.register_ns + split.overshoot_ns + split.calibration_ns;
  split.other_ns = split.total_ns > known ? split.total_ns - known : 0;
  return split;
}

TimeSplit FloorTime(const tool::BootReport& report, const sim::Timing& timing, uint64_t calibrations,
                    uint32_t burst_count) {
  const Hardware hw = report.options.hardware;
  const uint64_t a = timing.mmio_access_ns;
  TimeSplit floor;
  for (const sim::TpmCommandRecord& c : report.tpm_commands) {
    const uint64_t s = c.start_ns;
    floor.execution_ns += c.complete_ns - s;
    // A read started at r takes its value at r + a.
    if (hw == Hardware::CrbOnly) {
      // Value in hand read at s; then read, delay, look at what was read.
      if (s + a >= c.complete_ns) continue;
      uint64_t r = s + a;
      while (r + a < c.complete_ns) r += a + kCrbOnlyPollNs;
      floor.overshoot_ns += kCrbOnlyPollNs + (r > c.complete_ns ? r - c.complete_ns : 0);
    } else {
      // Read, and delay only while the condition does not show.
      uint64_t r = s;
      while (r + a < c.complete_ns) r += a + kDiscretePollNs;
      floor.overshoot_ns += r > c.complete_ns ? r - c.complete_ns : 0;
    }
  }
  floor.register_ns = TotalAccesses(ProtocolFloor(report, burst_count)) * a;
  floor.calibration_ns = calibrations * kNominalCalibrationNs;
  if (hw == Hardware::CrbOnly) {
    // Its locality wait starts from a value that never shows the grant: one
    // delay whenever locality 0 is requested.
    const bool requested = std::any_of(report.trace.begin(), report.trace.end(), [](const sim::MmioAccess& x) {
      return x.write && x.address == kTpmBase + sim::crb::kLocCtrl.offset;
    });
    if (requested) floor.other_ns += kCrbOnlyPollNs;
  }
  floor.total_ns = floor.execution_ns + floor.register_ns + floor.overshoot_ns + floor.calibration_ns + floor.other_ns;
  return floor;
}

}  // namespace costs
