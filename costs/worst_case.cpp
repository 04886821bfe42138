#include "costs/worst_case.h"

#include <cstdio>

#include "crbonly/crbonly.h"
#include "crbonly/crbonly_internal.h"
#include "dtpm/crb_transport.h"
#include "dtpm/discrete.h"
#include "dtpm/fifo_transport.h"
#include "dtpm/transport_common.h"
#include "timer/timer.h"

namespace costs {
namespace {

using tool::Hardware;

constexpr uint64_t kNsPerS = 1'000'000'000;
constexpr uint64_t kUsPerS = 1'000'000;

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// --- the buses ----------------------------------------------------------
//
// LPC (the bus's revision 1.1 timing): a 33 MHz clock, 30 ns
// a clock. A TPM cycle moves one byte: START, CYCTYPE and direction, four
// clocks of address, the turn-around, SYNC and two clocks of data (the data
// and the turn-around change places for a write), 13 clocks with a TPM that
// is ready at once. The TPM holds SYNC in wait states for as long as it
// needs; the figure assumes 8 clocks of them per cycle (the bus protocol
// sets no limit on long waits). A 32-bit register access is four byte
// cycles, since a TPM cycle carries one byte.
constexpr uint32_t kLpcClockNs = 30;
constexpr uint32_t kLpcCycleClocks = 13;
constexpr uint32_t kLpcWaitClocks = 8;
constexpr uint32_t kLpcByteNs = (kLpcCycleClocks + kLpcWaitClocks) * kLpcClockNs;
constexpr uint32_t kLpcWordNs = 4 * kLpcByteNs;

// SPI (the TCG PC Client Platform TPM Profile's SPI interface): 24 MHz, the
// top of the clock range every SPI TPM supports; 8 clocks a byte. One
// transaction: a 4-byte header (direction and size, then the 24-bit
// address), the TPM's flow control, then the data bytes; the figure
// assumes one wait state (one byte time) per transaction. At a slower
// clock the figure grows in proportion.
constexpr uint32_t kSpiClockHz = 24'000'000;
constexpr uint32_t kSpiHeaderBytes = 4;
constexpr uint32_t kSpiWaitBytes = 1;
constexpr uint32_t SpiTransactionNs(uint32_t data_bytes) {
  return static_cast<uint32_t>(uint64_t{8} * (kSpiHeaderBytes + kSpiWaitBytes + data_bytes) * kNsPerS / kSpiClockHz);
}
constexpr uint32_t kSpiByteNs = SpiTransactionNs(1);
constexpr uint32_t kSpiWordNs = SpiTransactionNs(4);

// On both, the PM timer and the PCI Express configuration space are the
// chipset's, not the TPM bus's: a read of either costs what it costs in the
// simulator, 1 us, as does everything the processor does itself.
AccessTimes ChipsetTimes(const char* name, uint32_t byte_ns, uint32_t word_ns) {
  const sim::Timing simulated;
  AccessTimes times = SimulatorTimes(simulated);
  times.name = name;
  times.tpm_byte_ns = byte_ns;
  times.tpm_word_ns = word_ns;
  return times;
}

// --- delays ---------------------------------------------------------------

// What DelayMicroseconds waits for `step_us`: the ticks, rounded down.
uint64_t DelayTicks(uint32_t step_us) { return uint64_t{step_us} * PM_TIMER_FREQUENCY / kUsPerS; }

uint64_t TicksAtMostNs(uint64_t ticks) { return CeilDiv(ticks * kNsPerS, PM_TIMER_FREQUENCY); }

// A wait of n ticks lasts until the first reading past its target, at most
// n + 1 tick periods after the reading it started from, plus the spin hint
// and the read that see it (and the first read itself).
uint64_t PieceAtMostNs(uint64_t ticks, const AccessTimes& times) {
  return TicksAtMostNs(ticks + 1) + times.spin_hint_ns + 2ull * times.pm_timer_read_ns;
}

// A calibration window, with its interrupt-flag changes and TSC reads and
// the mark's own TSC reading.
constexpr uint64_t kTscReadsPerCalibration = 3;
uint64_t CalibrationAtMostNs(const AccessTimes& times) {
  return PieceAtMostNs(PM_TIMER_CALIBRATION_TICKS, times) + kTscReadsPerCalibration * times.tsc_read_ns +
         2ull * times.interrupt_flag_ns;
}

uint64_t AccessesNs(const RegisterAccesses& a, const AccessTimes& times) {
  return a.bytes * times.tpm_byte_ns + a.words * times.tpm_word_ns;
}

// --- the paths --------------------------------------------------------------

constexpr uint8_t kByte = 1, kWord = 4;
constexpr uint8_t kIdleBypassAbsent = 0, kIdleBypassSupported = 1;

PathWait DiscreteWait(const char* name, uint32_t bound_us, bool ran_out, uint8_t width, uint64_t times = 1,
                      uint32_t reads_per_poll = 1, bool first_read = false) {
  return PathWait{name, bound_us, PollStepMicroseconds, false, ran_out, reads_per_poll, width, first_read, times};
}

PathWait CrbOnlyWait(const char* name, uint32_t limit_us, bool ran_out, bool first_read) {
  return PathWait{name, limit_us, CrbOnlyPollStepMicroseconds, true, ran_out, 1, kWord, first_read, 1};
}

// The FIFO transport (TIS and PTP FIFO alike), one command: the ready
// wait, a burst-count wait per command byte, the command taken, the
// response wait run out, the cancel answered, a burst-count wait per
// response byte. The last command's last burst-count wait runs out, and
// that byte is never read.
void FifoCommand(WorstCasePath& path, const CommandShape& c, bool last) {
  path.waits.push_back(DiscreteWait("TPM_STS command ready", FifoReadyTimeout, false, kByte));
  path.waits.push_back(DiscreteWait("burst count, sending", FifoBurstCountTimeout, false, kByte, c.command_size, 2));
  path.waits.push_back(DiscreteWait("TPM_STS command taken", FifoCommandTakenTimeout, false, kByte));
  path.waits.push_back(DiscreteWait("TPM_STS response", FifoResponseTimeout, true, kByte));
  path.waits.push_back(DiscreteWait("TPM_STS response after the cancel", FifoCancelTimeout, false, kByte));
  const uint64_t received = c.response_capacity - (last ? 1 : 0);
  path.waits.push_back(DiscreteWait("burst count, receiving", FifoBurstCountTimeout, false, kByte, received, 2));
  if (last) path.waits.push_back(DiscreteWait("burst count, receiving", FifoBurstCountTimeout, true, kByte, 1, 2));
  // The command-ready, go and exit writes of TPM_STS, the bytes moved, and
  // the cancel, TPM_STS written as a word.
  path.other.bytes += 3 + c.command_size + received;
  path.other.words += 1;
}

// The discrete CRB transport, one command: the idle check and wait
// (without idle bypass), the ready request taken, the TPM out of idle, the
// completion run out and the cancel answered. The last command's cancel
// runs out, and no response is read; with idle bypass its go-idle exit
// then waits for idle.
void CrbCommand(WorstCasePath& path, uint8_t idle_bypass_cache, const CommandShape& c, bool last) {
  if (idle_bypass_cache == kIdleBypassAbsent) {
    path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_STS idle", CrbIdleTimeout, false, kWord, 1, 1, true));
  }
  path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_REQ ready request taken", CrbReadyTimeout, false, kWord));
  path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_STS out of idle", CrbReadyTimeout, false, kWord));
  path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_START completion", CrbCommandTimeout, true, kWord));
  path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_START cancel", CrbCancelTimeout, last, kWord));
  if (last && idle_bypass_cache == kIdleBypassSupported) {
    path.waits.push_back(DiscreteWait("TPM_CRB_CTRL_STS back to idle", CrbIdleTimeout, true, kWord));
  }
  // The ready request, six address writes, start, the cancel raised and
  // withdrawn, the exit request; the data buffer moves a byte at a time.
  path.other.words += 1 + 6 + 1 + 2 + 1;
  path.other.bytes += c.command_size + (last ? 0 : c.response_capacity);
}

// The CRB-only device, one command: two marks (a calibration window each),
// the register-valid wait run out from the state read (the device goes on),
// locality 0 granted, command ready and completion answered. The last
// command's completion runs out, and no response is read. During an S3
// resume each response read is followed by a go-idle write.
void CrbOnlyCommand(WorstCasePath& path, const CommandShape& c, bool last, EFI_BOOT_MODE boot_mode) {
  path.calibrations += 2;
  path.waits.push_back(CrbOnlyWait("TPM_LOC_STATE register valid", CrbOnlyRegisterValidTimeout, true, true));
  path.waits.push_back(CrbOnlyWait("TPM_LOC_STATE locality 0 granted", CrbOnlyLocalityTimeout, false, false));
  path.waits.push_back(CrbOnlyWait("TPM_CRB_CTRL_REQ command ready", CrbOnlyCommandReadyTimeout, false, true));
  path.waits.push_back(CrbOnlyWait("TPM_CRB_CTRL_START completion", CrbOnlyCompletionTimeout, last, true));
  // The locality request, four control-area writes, the busy test, the
  // command-ready request, the error test, start; the words moved.
  path.other.words += 1 + 4 + 1 + 1 + 1 + 1 + CeilDiv(c.command_size, 4);
  if (last) {
    path.other.words += 2;  // the cancel raised and withdrawn
    return;
  }
  // The header's three words, then the whole response again when it is
  // longer than the header.
  path.other.words += 3 + (c.response_capacity > TPM_RESPONSE_HEADER_SIZE ? CeilDiv(c.response_capacity, 4) : 0);
  if (boot_mode == BOOT_ON_S3_RESUME) path.other.words += 1;
}

}  // namespace

AccessTimes SimulatorTimes(const sim::Timing& timing) {
  AccessTimes times;
  times.name = "simulator";
  times.tpm_byte_ns = timing.mmio_access_ns;
  times.tpm_word_ns = timing.mmio_access_ns;
  times.pm_timer_read_ns = timing.io_read_ns;
  times.config_read_ns = timing.mmio_access_ns;
  times.tsc_read_ns = timing.tsc_read_ns;
  times.spin_hint_ns = timing.spin_hint_ns;
  times.interrupt_flag_ns = timing.interrupt_flag_ns;
  return times;
}

AccessTimes LpcTimes() { return ChipsetTimes("LPC", kLpcByteNs, kLpcWordNs); }

AccessTimes SpiTimes() { return ChipsetTimes("SPI", kSpiByteNs, kSpiWordNs); }

std::vector<AccessTimes> PlatformTimes(const sim::Timing& timing) {
  return {SimulatorTimes(timing), LpcTimes(), SpiTimes()};
}

std::vector<std::string> BusFigureNotes() {
  char lpc[512], spi[512];
  std::snprintf(lpc, sizeof(lpc),
                "LPC (bus revision 1.1): %u ns a clock (33 MHz); a TPM cycle moves one byte in %u "
                "clocks (START, cycle type, 4 address, turn-around, SYNC, 2 data, turn-around) plus %u clocks of "
                "SYNC wait states assumed: %u ns a byte; a 32-bit register is 4 cycles, %u ns",
                kLpcClockNs, kLpcCycleClocks, kLpcWaitClocks, kLpcByteNs, kLpcWordNs);
  std::snprintf(spi, sizeof(spi),
                "SPI (TCG PC Client Platform TPM Profile, SPI interface): %u MHz, 8 clocks a byte; a transaction "
                "is a %u-byte header, %u wait state assumed, then the data: %u ns for 8 bits, %u ns for 32 bits "
                "(at a slower clock, in proportion)",
                kSpiClockHz / 1'000'000, kSpiHeaderBytes, kSpiWaitBytes, kSpiByteNs, kSpiWordNs);
  return {lpc, spi,
          "PM-timer and PCIe configuration reads are the chipset's, 1 us on every row, as in the simulator; the "
          "module's own code between accesses is not counted"};
}

uint64_t PathWait::Delays() const {
  const uint64_t polls = CeilDiv(bound_us, step_us);
  // The discrete poll reads, then delays while the condition does not
  // show; no read follows the last delay. The CRB-only poll tests the value
  // in hand first, so a condition that shows in the read of the last poll
  // is not looked at: answered at its last poll, it saves that poll.
  return ran_out ? polls : polls - 1;
}

uint64_t PathWait::Reads() const {
  const uint64_t polls = CeilDiv(bound_us, step_us);
  const uint64_t reads = crb_only && !ran_out ? polls - 1 : polls;
  return (first_read ? 1 : 0) + reads * reads_per_poll;
}

uint64_t WorstCasePath::WaitCount() const {
  uint64_t n = 0;
  for (const PathWait& w : waits) n += w.times;
  return n;
}

uint64_t WorstCasePath::Delays() const {
  uint64_t n = 0;
  for (const PathWait& w : waits) n += w.times * w.Delays();
  return n;
}

RegisterAccesses WorstCasePath::Accesses() const {
  RegisterAccesses a = other;
  for (const PathWait& w : waits) (w.width == kByte ? a.bytes : a.words) += w.times * w.Reads();
  return a;
}

uint64_t WorstCasePath::TscReads() const { return kTscReadsPerCalibration * calibrations; }

uint64_t WorstCasePath::CountedNs() const {
  uint64_t ns = 0;
  for (const PathWait& w : waits) ns += w.times * w.Delays() * w.step_us * 1000ull;
  return ns;
}

uint64_t WorstCasePath::BoundNs(const AccessTimes& times) const {
  uint64_t ns =
      calibrations * CalibrationAtMostNs(times) + AccessesNs(Accesses(), times) + config_reads * times.config_read_ns;
  for (const PathWait& w : waits) ns += w.times * w.Delays() * DelayAtMostNs(w.step_us, times);
  return ns;
}

uint64_t WorstCasePath::LeastNs() const {
  uint64_t ns = calibrations * (uint64_t{PM_TIMER_CALIBRATION_TICKS} * kNsPerS / PM_TIMER_FREQUENCY);
  for (const PathWait& w : waits) ns += w.times * w.Delays() * DelayAtLeastNs(w.step_us);
  return ns;
}

uint64_t WorstCasePath::DeadTimerNs(const AccessTimes& times) const {
  return (Delays() + calibrations) * DeadTimerWaitNs(times) + AccessesNs(Accesses(), times) +
         config_reads * times.config_read_ns;
}

void WorstCasePath::Append(const WorstCasePath& part) {
  waits.insert(waits.end(), part.waits.begin(), part.waits.end());
  calibrations += part.calibrations;
  other.bytes += part.other.bytes;
  other.words += part.other.words;
  config_reads += part.config_reads;
}

uint32_t DiscretePollStepMicroseconds() { return PollStepMicroseconds; }

uint64_t DelayAtMostNs(uint32_t step_us, const AccessTimes& times) { return PieceAtMostNs(DelayTicks(step_us), times); }

uint64_t DelayAtLeastNs(uint32_t step_us) { return DelayTicks(step_us) * kNsPerS / PM_TIMER_FREQUENCY; }

// The first reading, then PM_TIMER_DEAD_READS spin hints and reads that
// show the counter where it was.
uint64_t DeadTimerWaitNs(const AccessTimes& times) {
  return times.pm_timer_read_ns + uint64_t{PM_TIMER_DEAD_READS} * (times.spin_hint_ns + times.pm_timer_read_ns);
}

// DetectInterfaceType on a TPM that answers: TPM_ACCESS, TPM_INTERFACE_ID
// and TPM_INTF_CAPABILITY; on a PTP CRB TPM with token 25 still unknown,
// TPM_INTERFACE_ID once more for the idle-bypass bit.
WorstCasePath EntryPath() {
  WorstCasePath path;
  path.name = "entry (ModuleEntry), any hardware";
  path.other = {1, 3};
  return path;
}

WorstCasePath LockdownOpening(Hardware hardware) {
  WorstCasePath path;
  // The selector lock reads TPM_INTERFACE_ID and TPM_INTF_CAPABILITY, and
  // where the CRB or the PTP FIFO test holds (not on a TIS TPM) reads
  // TPM_INTERFACE_ID again and writes it back.
  path.other.words = hardware == Hardware::Tis ? 2 : 4;
  switch (hardware) {
    case Hardware::Tis:
    case Hardware::Fifo:
      // TPM_ACCESS read and written, then the grant awaited.
      path.other.bytes += 2;
      path.waits.push_back(DiscreteWait("TPM_ACCESS locality granted", FifoLocalityTimeout, false, kByte));
      break;
    case Hardware::Crb:
      // TPM_LOC_STATE's byte read, TPM_LOC_CTRL written, TPM_LOC_STS awaited.
      path.other.bytes += 1;
      path.other.words += 1;
      path.waits.push_back(DiscreteWait("TPM_LOC_STS locality granted", CrbLocalityTimeout, false, kWord));
      break;
    case Hardware::CrbOnly:
      // The presence register, then TPM_INTERFACE_ID's low byte.
      path.config_reads += 1;
      path.other.bytes += 1;
      break;
    case Hardware::None:
      path.other.words = 2;
      break;
  }
  return path;
}

WorstCasePath CommandPath(Hardware hardware, uint8_t idle_bypass_cache, const CommandShape& command, bool last,
                          EFI_BOOT_MODE boot_mode) {
  WorstCasePath path;
  switch (hardware) {
    case Hardware::Tis:
    case Hardware::Fifo:
      FifoCommand(path, command, last);
      break;
    case Hardware::Crb:
      CrbCommand(path, idle_bypass_cache, command, last);
      break;
    case Hardware::CrbOnly:
      CrbOnlyCommand(path, command, last, boot_mode);
      break;
    case Hardware::None:
      break;
  }
  return path;
}

WorstCasePath LockdownPath(Hardware hardware, uint8_t idle_bypass_cache, const std::vector<CommandShape>& commands,
                           EFI_BOOT_MODE boot_mode) {
  WorstCasePath path = LockdownOpening(hardware);
  if (hardware == Hardware::None) return path;
  for (size_t i = 0; i < commands.size(); ++i) {
    path.Append(CommandPath(hardware, idle_bypass_cache, commands[i], i + 1 == commands.size(), boot_mode));
  }
  return path;
}

}  // namespace costs
