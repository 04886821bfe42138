/*
 * Makes a simulated TPM misbehave in one of a table of named ways. ParseBehaviour turns a text
 * such as "retry:times=3" into a Behaviour, a pointer to a table entry plus one value per
 * parameter, and BehaviourForms builds the variants with default values. ApplyBehaviour checks
 * that the entry fits the model's interface and runs its apply function. That function changes the
 * model's configuration (lateness, execution time, command hook), wraps the model in a front that
 * alters register reads and writes, or does both, and returns the device that stands for the TPM.
 * Fronts take the time from the Machine's virtual clock, so each delay is repeatable and costs no
 * real time.
 */
#include "sim/models/behaviour.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>

#include "sim/engine/tpm_client.h"

namespace sim {
namespace {

// The parameters are given in microseconds or milliseconds while the virtual clock counts
// nanoseconds. The longest delay the table allows, 3'600'000 ms, is 3.6e12 ns: beyond 32 bits but
// far within 64, so times are kept as uint64_t throughout.
constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000 * kNsPerUs;

uint32_t AllOnes(unsigned width) { return width == 1 ? 0xFFu : 0xFFFFFFFFu; }
// The register page repeats once per locality, so an offset into the window splits into a register
// offset (the remainder) and a locality number (the quotient). The fronts compare registers by the
// remainder, which makes a rule hold on each locality's page unless it also asks which locality is
// addressed.
uint32_t PageOffset(uint32_t offset) { return offset % kTpmLocalityStride; }
uint8_t PageLocality(uint32_t offset) { return static_cast<uint8_t>(offset / kTpmLocalityStride); }
// Rounds down to the register's aligned word, so that a byte access at offset 2 of a register is
// recognised as an access to that register.
uint32_t Word(uint32_t page_offset) { return page_offset & ~3u; }

// --- FIFO registers (sim/tpm_register_map.h) and bits

constexpr uint32_t kAccess = fifo::kAccess.offset;
constexpr uint32_t kSts = fifo::kSts.offset;
constexpr uint32_t kStsByte3 = fifo::kStsByte3.offset;
constexpr uint32_t kDataFifo = fifo::kDataFifo.offset;
constexpr uint32_t kXDataFifo = fifo::kXDataFifo.offset;
constexpr uint32_t kInterfaceIdOffset = fifo::kInterfaceId.offset;  // the same offset in the CRB layout
// SelectorNeedsReset stands in front of either model and uses the one constant for both; the build
// stops here if the two layouts ever part.
static_assert(fifo::kInterfaceId.offset == crb::kInterfaceId.offset);

constexpr uint32_t kAccessRequestUse = 0x02;
constexpr uint32_t kAccessActiveLocality = 0x20;
constexpr uint32_t kStsValid = 0x80;
constexpr uint32_t kStsCommandReady = 0x40;
constexpr uint32_t kStsGo = 0x20;
constexpr uint32_t kStsDataAvail = 0x10;
constexpr uint32_t kStsExpect = 0x08;
constexpr uint32_t kStsResponseRetry = 0x02;
constexpr uint32_t kStsCancelBit = 1u << 24;

// The bits of a read of `page_offset` at `width` that hold TPM_STS's status
// byte (its low byte at either width) and its burst count.
uint32_t StatusBits(uint32_t page_offset) { return page_offset == kSts ? 0xFFu : 0; }
// The burst count occupies bytes 1 and 2 of TPM_STS. A word read at kSts therefore holds it in
// bits 8 to 23, while a byte read holds eight bits of it at kSts + 1 or kSts + 2 and none
// elsewhere. Clearing the returned mask leaves the status byte and byte 3 as they were.
uint32_t BurstBits(uint32_t page_offset, unsigned width) {
  if (width == 4) return page_offset == kSts ? 0x00FFFF00u : 0;
  return page_offset == kSts + 1 || page_offset == kSts + 2 ? 0xFFu : 0;
}
// True for an access to any byte of the TPM_STS word. StatusStall uses it for writes as well.
bool IsStsRead(uint32_t page_offset) { return Word(page_offset) == kSts; }
bool IsDataFifo(uint32_t page_offset) { return Word(page_offset) == kDataFifo || Word(page_offset) == kXDataFifo; }
// The status byte a write carries when it is a write of TPM_STS's low byte.
uint32_t StatusWritten(uint32_t page_offset, uint32_t value) { return page_offset == kSts ? value & 0xFF : 0; }
// Cancel is bit 24 of the word, which is bit 0 of byte 3, so a word write at kSts and a byte write
// at kStsByte3 have to be tested differently. A word write of 0x01000000 and a byte write of 0x01
// both count.
bool CancelWritten(uint32_t page_offset, unsigned width, uint32_t value) {
  if (width == 4) return page_offset == kSts && (value & kStsCancelBit) != 0;
  return page_offset == kStsByte3 && (value & 1) != 0;
}

constexpr uint32_t kTpmRcRetry = 0x922;
constexpr uint32_t kTpmRcTesting = 0x90A;
// This response code has the same number as the command code on the next line. One is used to
// build answers, the other is compared with the code of an incoming command, so they are kept as
// separate constants.
constexpr uint32_t kTpmRcCommandCode = 0x143;
constexpr uint32_t kTpmCcSelfTest = 0x143;
constexpr uint32_t kTpmCcIncrementalSelfTest = 0x142;

// --- fronts

// Forwards to the model whatever the profile leaves alone.
class Front : public MmioDevice {
 public:
  // The front keeps references only, so the model and the machine must outlive it.
  // Machine::OpenLane opens a lane only for a device that is itself mapped; while a front is
  // mapped in the model's place, the model behind it gets no lane, and byte accesses keep coming
  // through the front one by one, as the quirks that count or time them need.
  Front(MmioDevice& model, Machine& machine) : model_(model), machine_(machine) {}
  uint32_t Read(uint32_t offset, unsigned width) override { return model_.Read(offset, width); }
  void Write(uint32_t offset, unsigned width, uint32_t value) override { model_.Write(offset, width, value); }

 protected:
  // The bus advances the clock by the cost of an access before it calls the device, so within Read
  // or Write this is the time at the end of that access, not at its start.
  uint64_t Now() const { return machine_.NowNs(); }
  MmioDevice& model_;
  Machine& machine_;
};

class FifoFront : public Front {
 public:
  FifoFront(FifoTpmModel& fifo, Machine& machine) : Front(fifo, machine), fifo_(fifo) {}

 protected:
  // True when the access goes to the page of the locality that holds the TPM. The quirks that test
  // this leave accesses through other pages as the model answers them, and do not count them
  // either.
  bool Active(uint32_t offset) const { return fifo_.active_locality() == PageLocality(offset); }
  // The same object as model_, under its own type, so that a front can ask for the state and the
  // active locality and reach the configuration.
  FifoTpmModel& fifo_;
};

class CrbFront : public Front {
 public:
  CrbFront(CrbTpmModel& crb, Machine& machine) : Front(crb, machine), crb_(crb) {}

 protected:
  CrbTpmModel& crb_;
};

// For profiles that work through the model's configuration alone: the device returned changes
// nothing on the bus, but the caller still receives one to map, as with the other profiles.
std::unique_ptr<MmioDevice> PlainFifo(const Behaviour&, FifoTpmModel& model, Machine& machine) {
  return std::make_unique<Front>(model, machine);
}
std::unique_ptr<MmioDevice> PlainCrb(const Behaviour&, CrbTpmModel& model, Machine& machine) {
  return std::make_unique<Front>(model, machine);
}

// Row 1: stsValid does not come up while the command bytes of the Nth
// command are written, however long the driver waits; the next
// command-ready request ends it.
class StsValidLost final : public FifoFront {
 public:
  // `command` counts from 1. A value of 0 is accepted by the parser but matches no command,
  // because the count is raised before it is compared.
  StsValidLost(FifoTpmModel& fifo, Machine& machine, uint64_t command) : FifoFront(fifo, machine), command_(command) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    uint32_t value = model_.Read(offset, width);
    // The loss is tied to the state and not to a time: it ends as soon as a read finds the model
    // out of Reception, for instance after a command-ready request has aborted the command.
    if (lost_ && fifo_.state() != FifoState::Reception) lost_ = false;
    // StatusBits is 0 for a read that does not hold the status byte. The mask is then all ones,
    // and a burst-count byte passes unchanged even if it has bit 0x80 set.
    if (lost_ && Active(offset)) value &= ~(kStsValid & StatusBits(PageOffset(offset)));
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    // A command begins with its first byte into a ready FIFO.
    if (Active(offset) && IsDataFifo(PageOffset(offset)) && fifo_.state() == FifoState::Ready) {
      // Counts the command, compares, then stores the outcome, so the flag is also cleared when a
      // command other than the chosen one begins. This must come before the byte is forwarded,
      // since that byte takes the model out of Ready and the start of the command would go
      // unnoticed.
      lost_ = ++commands_ == command_;
    }
    model_.Write(offset, width, value);
  }

 private:
  uint64_t command_;
  uint64_t commands_ = 0;
  bool lost_ = false;
};

// Row 2 (FIFO part): stsValid shows `delay` after the last command byte
// written, not at once.
class SlowStsValid final : public FifoFront {
 public:
  SlowStsValid(FifoTpmModel& fifo, Machine& machine, uint64_t delay_ns) : FifoFront(fifo, machine), delay_(delay_ns) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    uint32_t value = model_.Read(offset, width);
    // The delay runs from the latest byte, whichever it is, as the front does not know the
    // command's length: a driver that checks stsValid between bytes waits there too. With 2250 ms
    // and a byte at time T, reads before T + 2'250'000'000 ns have the bit cleared, and a read at
    // exactly that time shows the model's own value.
    if (Active(offset) && fifo_.state() == FifoState::Reception && Now() < last_byte_ns_ + delay_) {
      value &= ~(kStsValid & StatusBits(PageOffset(offset)));
    }
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    // The state is not tested here, because the first byte of a command arrives while the model is
    // still Ready and has to start the delay as well.
    if (Active(offset) && IsDataFifo(PageOffset(offset))) last_byte_ns_ = Now();
    model_.Write(offset, width, value);
  }

 private:
  uint64_t delay_;
  uint64_t last_byte_ns_ = 0;
};

// Row 3, early form: Expect reads 0 while command bytes are still due.
class ExpectEarly final : public FifoFront {
 public:
  using FifoFront::FifoFront;
  uint32_t Read(uint32_t offset, unsigned width) override {
    uint32_t value = model_.Read(offset, width);
    // Only the Expect bit is hidden. The model goes on counting the bytes and takes the command
    // normally if the driver sends the rest regardless.
    if (Active(offset) && fifo_.state() == FifoState::Reception)
      value &= ~(kStsExpect & StatusBits(PageOffset(offset)));
    return value;
  }
};

// Rows 4 and 9: reads of TPM_STS closer together than `interval` while a
// command executes break the chip.
class FastPollDetector {
 public:
  explicit FastPollDetector(uint64_t interval_ns) : interval_(interval_ns) {}
  // Called after each read of TPM_STS; true once two reads during an
  // execution came too close.
  bool Broken(bool executing, uint64_t now) {
    // Leaving execution forgets the last read, so the first status read of the next command is not
    // measured against one from the command before. The verdict itself stays: nothing clears
    // broken_ once it is set.
    if (!executing) {
      have_last_ = false;
      return broken_;
    }
    // The first read of an execution only sets the reference. With an interval of 500 us, reads at
    // 0 and 499'999 ns break the chip and reads at 0 and 500'000 ns do not. Each register access
    // counts, so fetching TPM_STS byte by byte makes several reads in quick succession.
    if (have_last_ && now - last_ns_ < interval_) broken_ = true;
    have_last_ = true;
    last_ns_ = now;
    return broken_;
  }
  bool broken() const { return broken_; }

 private:
  uint64_t interval_;
  bool have_last_ = false;
  uint64_t last_ns_ = 0;
  bool broken_ = false;
};

// Row 4: once polled too fast the chip fails every command: the response
// being awaited and every later one is TPM_RC_FAILURE (later commands do not
// reach the engine at all).
class FastPollFails final : public FifoFront {
 public:
  FastPollFails(FifoTpmModel& fifo, Machine& machine, uint64_t interval_ns)
      : FifoFront(fifo, machine), detector_(std::make_shared<FastPollDetector>(interval_ns)) {
    std::shared_ptr<FastPollDetector> detector = detector_;
    // The hook lives in the model's configuration and may be called after this front is gone. It
    // therefore holds its own share of the detector and does not capture `this`.
    fifo.config().command_hook = [detector](std::span<const uint8_t>) {
      CommandTreatment treatment;
      // The detector is consulted when a command is handed over, so this covers the commands that
      // start after the chip broke. The one that was executing at that moment has already passed
      // the hook, and Read replaces its response instead.
      if (detector->broken()) treatment.answer = BuildBareResponse(kTpmRcFailure);
      return treatment;
    };
  }
  uint32_t Read(uint32_t offset, unsigned width) override {
    uint32_t value = model_.Read(offset, width);
    const uint32_t reg = PageOffset(offset);
    if (!Active(offset)) return value;
    // Only the effect on the detector matters here; the result is read through broken() below,
    // which also covers later reads that are not of TPM_STS.
    if (IsStsRead(reg)) detector_->Broken(fifo_.state() == FifoState::Execution, Now());
    // The model has already been read above, so its FIFO moves on and its status and burst count
    // keep following the real response. Only the bytes are exchanged for those of the failure
    // response.
    if (detector_->broken() && IsDataFifo(reg)) {
      static const std::vector<uint8_t> failure = BuildBareResponse(kTpmRcFailure);
      value = 0;
      for (unsigned i = 0; i < width; ++i, ++position_) {
        // Builds the value little-endian, the byte read first in the low bits. Past the end of the
        // failure response the FIFO gives 0, as the engine's response that is being replaced may
        // be longer.
        value |= uint32_t{position_ < failure.size() ? failure[position_] : uint8_t{0}} << (8 * i);
      }
    }
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    // tpmGo starts a new response, so the replacement has to begin again at its first byte;
    // otherwise the second failed command would read the tail of the response or zeros.
    if (Active(offset) && (StatusWritten(PageOffset(offset), value) & kStsGo) != 0) position_ = 0;
    model_.Write(offset, width, value);
  }

 private:
  std::shared_ptr<FastPollDetector> detector_;
  size_t position_ = 0;  // response bytes read since tpmGo
};

// Row 7: after a cancel of a running command TPM_STS reads a fixed pattern
// (no dataAvail, burst count 0) until the next command-ready request.
class CancelStatus final : public FifoFront {
 public:
  CancelStatus(FifoTpmModel& fifo, Machine& machine, uint32_t pattern) : FifoFront(fifo, machine), pattern_(pattern) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    uint32_t value = model_.Read(offset, width);
    const uint32_t reg = PageOffset(offset);
    if (cancelled_ && Active(offset) && IsStsRead(reg)) {
      const uint32_t status = StatusBits(reg);
      // Replaces the status byte and clears the burst count, whichever of them the read holds. A
      // word read of 0x00100090 with pattern 0x80 becomes 0x00000080; a byte read at kSts + 1 has
      // no status bits and becomes 0.
      value = (value & ~status & ~BurstBits(reg, width)) | (pattern_ & status);
    }
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    const uint32_t reg = PageOffset(offset);
    if (Active(offset)) {
      // The state is tested before the write is forwarded, because the model may leave Execution
      // when it receives the cancel. A cancel with no command running changes nothing.
      if (CancelWritten(reg, width, value) && fifo_.state() == FifoState::Execution) cancelled_ = true;
      // Comes after the cancel test on purpose: a single word write that carries both bits ends
      // with the fixed pattern off.
      if ((StatusWritten(reg, value) & kStsCommandReady) != 0) cancelled_ = false;
    }
    model_.Write(offset, width, value);
  }

 private:
  uint32_t pattern_;
  bool cancelled_ = false;
};

// Row 8: after each command-ready request the first read of TPM_STS shows
// commandReady, though the chip is ready only `ready` later: until then
// later reads show it clear and the burst count reads 0.
class FalseReady final : public FifoFront {
 public:
  // Nothing but what TPM_STS shows is altered. The request goes to the model at once, and command
  // bytes written during the wait are forwarded too.
  FalseReady(FifoTpmModel& fifo, Machine& machine, uint64_t ready_ns) : FifoFront(fifo, machine), ready_(ready_ns) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    uint32_t value = model_.Read(offset, width);
    const uint32_t reg = PageOffset(offset);
    // ready_at_ns_ starts at 0, so until the first command-ready request the model's status passes
    // through untouched.
    if (!Active(offset) || !IsStsRead(reg) || Now() >= ready_at_ns_) return value;
    value &= ~BurstBits(reg, width);
    // The one misleading read is used up only by a read that holds the status byte. Reading a
    // burst-count byte first gives 0 and leaves the false commandReady for the next status read.
    if (StatusBits(reg) != 0) {
      value = first_read_ ? value | kStsCommandReady : value & ~kStsCommandReady;
      first_read_ = false;
    }
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    // A further request during the wait starts the whole delay again and earns another misleading
    // first read, so a driver that keeps repeating the request faster than the delay does not get
    // past it.
    if (Active(offset) && (StatusWritten(PageOffset(offset), value) & kStsCommandReady) != 0) {
      ready_at_ns_ = Now() + ready_;
      first_read_ = true;
    }
    model_.Write(offset, width, value);
  }

 private:
  uint64_t ready_;
  uint64_t ready_at_ns_ = 0;
  bool first_read_ = false;
};

// Row 9: once polled too fast the chip wedges until a power cycle: TPM_STS
// reads 0 (nothing valid, nothing ready), the FIFO floats, writes are lost.
class FastPollWedges final : public FifoFront {
 public:
  FastPollWedges(FifoTpmModel& fifo, Machine& machine, uint64_t interval_ns)
      : FifoFront(fifo, machine), detector_(interval_ns) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    const uint32_t reg = PageOffset(offset);
    // Checked before the model is touched, so that a wedged chip's FIFO is not drained by reads.
    // Registers other than TPM_STS and the FIFO still answer, in every locality, which lets a
    // driver see that a TPM is present.
    if (detector_.broken()) {
      if (IsStsRead(reg)) return 0;
      if (IsDataFifo(reg)) return AllOnes(width);
      return model_.Read(offset, width);
    }
    const uint32_t value = model_.Read(offset, width);
    if (Active(offset) && IsStsRead(reg)) {
      // The read that comes too early already returns 0, and not just the ones after it. This is
      // why the model is read first and its value may then be thrown away.
      if (detector_.Broken(fifo_.state() == FifoState::Execution, Now())) return 0;
    }
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    // Dropping the writes is enough to stop later commands, so this front needs no command hook,
    // unlike FastPollFails. It also means that a command-ready request cannot bring the chip back.
    if (!detector_.broken()) model_.Write(offset, width, value);
  }

 private:
  FastPollDetector detector_;
};

// Row 10: a requestUse written within `window` of a relinquish is lost:
// requestUse clears at once and activeLocality never sets. Earlier boot
// firmware held locality 0 and gave it up as the boot began.
class RequestAfterRelinquish final : public FifoFront {
 public:
  RequestAfterRelinquish(FifoTpmModel& fifo, Machine& machine, uint64_t window_ns)
      : FifoFront(fifo, machine), window_(window_ns) {
    // Takes locality 0 and gives it up directly on the model, past this front's own Write, which
    // could otherwise drop the request. The window then runs from construction: with 5000 us, a
    // request made in the first 5 ms of the device's life is lost.
    model_.Write(kAccess, 1, kAccessRequestUse);
    model_.Write(kAccess, 1, kAccessActiveLocality);
    relinquished_ns_ = Now();
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    if (PageOffset(offset) == kAccess) {
      // The relinquish bit is looked at first, so a write with both bits counts as a relinquish
      // and is forwarded. A request that is dropped leaves relinquished_ns_ alone, so retrying
      // does not lengthen the window.
      if ((value & kAccessActiveLocality) != 0) {
        relinquished_ns_ = Now();
      } else if ((value & kAccessRequestUse) != 0 && Now() - relinquished_ns_ < window_) {
        return;
      }
    }
    model_.Write(offset, width, value);
  }

 private:
  uint64_t window_;
  uint64_t relinquished_ns_ = 0;
};

// Row 11: from the first write of TPM_STS (the first command) the TPM
// stalls for `length`: every register reads all ones (TPM_STS 0xFF, its
// must-be-zero bits set), writes are lost; then it answers again.
class StatusStall final : public FifoFront {
 public:
  StatusStall(FifoTpmModel& fifo, Machine& machine, uint64_t length_ns)
      : FifoFront(fifo, machine), length_(length_ns) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    // The model is not read while stalled, so polling during the stall has no side effect on it,
    // such as taking bytes out of the FIFO.
    if (Stalled()) return AllOnes(width);
    return model_.Read(offset, width);
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    // Only the first write to TPM_STS arms the stall, and began_ stays set, so it happens once in
    // the life of the device. Accesses before it, such as requesting the locality, work normally.
    if (!began_ && IsStsRead(PageOffset(offset))) {
      began_ = true;
      ends_ns_ = Now() + length_;
    }
    // The write that armed the stall is lost with the others, since the stall has just begun. With
    // a length of 0 the end equals the present time, nothing is stalled and the write goes
    // through.
    if (Stalled()) return;
    model_.Write(offset, width, value);
  }

 private:
  bool Stalled() const { return began_ && Now() < ends_ns_; }
  uint64_t length_;
  bool began_ = false;
  uint64_t ends_ns_ = 0;
};

// Row 12: no TPM: the window floats low (every read 0) or high (all ones),
// and nothing is taken.
class Floating final : public MmioDevice {
 public:
  explicit Floating(bool ones) : ones_(ones) {}
  uint32_t Read(uint32_t, unsigned width) override { return ones_ ? AllOnes(width) : 0; }
  void Write(uint32_t, unsigned, uint32_t) override {}

 private:
  bool ones_;
};

// Row 13: only locality 0 is decoded; the pages of localities 1 to 4 float.
class LocalityZeroOnly final : public Front {
 public:
  using Front::Front;
  uint32_t Read(uint32_t offset, unsigned width) override {
    // A read outside locality 0 does not reach the model at all, so it has no side effect there.
    return PageLocality(offset) == 0 ? model_.Read(offset, width) : AllOnes(width);
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    if (PageLocality(offset) == 0) model_.Write(offset, width, value);
  }
};

// Row 14, first form: the Nth command-ready request made while the TPM is
// not ready is lost (it takes a second one).
class ReadyRequestLost final : public FifoFront {
 public:
  ReadyRequestLost(FifoTpmModel& fifo, Machine& machine, uint64_t request)
      : FifoFront(fifo, machine), request_(request) {}
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    // The order of the tests matters: the count rises only for a command-ready request in the
    // active locality while the model is not Ready. The chosen request is dropped and the count
    // moves past it, so the next one is forwarded. A value of 0 loses none.
    if (Active(offset) && (StatusWritten(PageOffset(offset), value) & kStsCommandReady) != 0 &&
        fifo_.state() != FifoState::Ready && ++requests_ == request_) {
      return;
    }
    model_.Write(offset, width, value);
  }

 private:
  uint64_t request_;
  uint64_t requests_ = 0;
};

// Row 14, second form: an access sooner than `gap` after a read of
// TPM_ACCESS first showed the locality granted hangs the chip: from then on
// nothing answers (every read all ones, writes lost).
class GrantHang final : public FifoFront {
 public:
  GrantHang(FifoTpmModel& fifo, Machine& machine, uint64_t gap_ns) : FifoFront(fifo, machine), gap_(gap_ns) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    // The test comes before anything else in both Read and Write, so the access that arrives too
    // early is itself lost and not only those that follow.
    if (Hangs()) return AllOnes(width);
    const uint32_t value = model_.Read(offset, width);
    if (PageOffset(offset) == kAccess) {
      const bool granted = (value & kAccessActiveLocality) != 0;
      // Only the change from not granted to granted sets the time; further reads of TPM_ACCESS
      // that show the grant do not move it.
      if (granted && !granted_) granted_ns_ = Now();
      granted_ = granted;
    }
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    if (!Hangs()) model_.Write(offset, width, value);
  }

 private:
  bool Hangs() {
    // Time is taken at the end of each access. With the default access cost of 1000 ns and a gap
    // of 10 us, an access straight after the read that showed the grant finds 1000 ns elapsed,
    // less than 10'000, and the chip hangs. hung_ is kept apart from the test because the test
    // turns false again once the gap has passed.
    if (granted_ && Now() - granted_ns_ < gap_) hung_ = true;
    return hung_;
  }
  uint64_t gap_;
  bool granted_ = false;
  uint64_t granted_ns_ = 0;
  bool hung_ = false;
};

// Row 14, third form: on the response dataAvail shows `lag` after stsValid.
class ValidBeforeData final : public FifoFront {
 public:
  ValidBeforeData(FifoTpmModel& fifo, Machine& machine, uint64_t lag_ns) : FifoFront(fifo, machine), lag_(lag_ns) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    uint32_t value = model_.Read(offset, width);
    const uint32_t reg = PageOffset(offset);
    if (!Active(offset) || !IsStsRead(reg)) return value;
    // Seeing any other state rearms the measurement, so that the next response gets its own lag.
    // This relies on TPM_STS being read at least once between two responses, as a driver does when
    // it waits for commandReady.
    if (fifo_.state() != FifoState::Completion) {
      completed_ = false;
      return value;
    }
    // The lag runs from the first status read that finds the response complete, not from the
    // moment the model completed it. That read therefore shows stsValid without dataAvail even if
    // the driver comes back late, as long as the lag is not 0.
    if (!completed_) {
      completed_ = true;
      completed_ns_ = Now();
    }
    if (Now() - completed_ns_ < lag_) value &= ~(kStsDataAvail & StatusBits(reg));
    return value;
  }

 private:
  uint64_t lag_;
  bool completed_ = false;
  uint64_t completed_ns_ = 0;
};

// Row 15, second form: the first reading of each response has byte `at`
// corrupted (XORed with `mask`); after a responseRetry the bytes come right.
class CorruptResponse final : public FifoFront {
 public:
  CorruptResponse(FifoTpmModel& fifo, Machine& machine, uint64_t at, uint8_t mask)
      : FifoFront(fifo, machine), at_(at), mask_(mask) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    uint32_t value = model_.Read(offset, width);
    if (!Active(offset) || !IsDataFifo(PageOffset(offset))) return value;
    // Bytes are counted and not accesses, so either width hits the same byte. With at = 9 and word
    // reads, the third read covers bytes 8 to 11; byte 9 is at i = 1 and the mask is XORed in at
    // bits 8 to 15, turning a mask of 0x01 into 0x100.
    for (unsigned i = 0; i < width; ++i, ++position_) {
      if (!retried_ && position_ == at_) value ^= uint32_t{mask_} << (8 * i);
    }
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    const uint32_t status = Active(offset) ? StatusWritten(PageOffset(offset), value) : 0;
    // tpmGo starts a new response, so corruption is switched on again; responseRetry rewinds to
    // the first byte with corruption off. Both rewind the count, because the model gives the bytes
    // from the start again.
    if ((status & kStsGo) != 0) {
      position_ = 0;
      retried_ = false;
    } else if ((status & kStsResponseRetry) != 0) {
      position_ = 0;
      retried_ = true;
    }
    model_.Write(offset, width, value);
  }

 private:
  uint64_t at_;
  uint8_t mask_;
  uint64_t position_ = 0;
  bool retried_ = false;
};

// Row 17: while idle, the TPM keeps only START, REQUEST, CANCEL and
// LOC_CTRL: TPM_CRB_CTRL_STS and the command and response address and size
// registers read `value`, and writes to the latter are lost; once the TPM is
// ready they read their real values again.
class IdleRegisters final : public CrbFront {
 public:
  IdleRegisters(CrbTpmModel& crb, Machine& machine, uint32_t value) : CrbFront(crb, machine), value_(value) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    const uint32_t word = Word(PageOffset(offset));
    // Asks the model whether it is idle at each access, so the real values come back with no
    // further step once the model has become ready. TPM_CRB_CTRL_STS is included for reads only; a
    // write to it while idle still reaches the model.
    if (crb_.idle() && (word == kCrbCtrlSts || LostWhileIdle(word))) {
      // Picks the bytes of the fixed word that the access covers: the shift moves the addressed
      // byte to the bottom and the mask cuts it to the width. A byte read at offset 2 of a
      // register with 0xFFFFFFFF gives 0xFF.
      return (value_ >> (8 * (PageOffset(offset) & 3))) & AllOnes(width);
    }
    return model_.Read(offset, width);
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    if (crb_.idle() && LostWhileIdle(Word(PageOffset(offset)))) return;
    model_.Write(offset, width, value);
  }

 private:
  // Tests a single range, which relies on the command and response size and address registers
  // lying next to each other from kCrbCtrlCmdSize to kCrbCtrlRspAddrHigh.
  static bool LostWhileIdle(uint32_t word) { return word >= kCrbCtrlCmdSize && word <= kCrbCtrlRspAddrHigh; }
  uint32_t value_;
};

// Row 18: a command-ready request made before the locality is granted is
// acknowledged but the command after it is dropped (START stays set until
// the TPM is sent idle); a relinquish before goIdle has completed is
// ignored.
class LocalityOrder final : public CrbFront {
 public:
  using CrbFront::CrbFront;
  uint32_t Read(uint32_t offset, unsigned width) override {
    const uint32_t value = model_.Read(offset, width);
    if (start_stuck_ && Word(PageOffset(offset)) == kCrbCtrlStart) return value | (kCrbStart & AllOnes(width));
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    const uint32_t reg = PageOffset(offset);
    const bool granted = crb_.active_locality() == PageLocality(offset);
    // The request does not reach the model, so the request bit reads as clear, which a driver
    // takes for the acknowledgement. The mistake is only remembered here and shows at the next
    // command.
    if (reg == kCrbCtrlReq && value == kCrbReqCmdReady && !granted) {
      dropping_ = true;
      return;
    }
    // goIdle is the only way out of the dropped state; a second cmdReady, even with the locality
    // granted by then, leaves dropping_ set. The write is still forwarded below, so the model goes
    // idle too.
    if (reg == kCrbCtrlReq && value == kCrbReqGoIdle) dropping_ = start_stuck_ = false;
    // START is swallowed and only shown as set by Read, so the model runs nothing and a driver
    // polling for START to clear waits until it gives up.
    if (dropping_ && reg == kCrbCtrlStart && value == kCrbStart) {
      start_stuck_ = true;
      return;
    }
    // The command bytes of a dropped command are not stored either, so the model's buffer keeps
    // what it held before.
    if (dropping_ && reg >= kCrbDataBuffer) return;
    // The model's own state decides: until it reports idle the relinquish is discarded and the
    // locality stays held, so a driver that does not wait for goIdle to complete keeps the TPM.
    if (reg == kCrbLocCtrl && value == kCrbLocCtrlRelinquish && !crb_.idle()) return;
    model_.Write(offset, width, value);
  }

 private:
  bool dropping_ = false;
  bool start_stuck_ = false;
};

// Row 19, ACPI form: a command starts only with the platform's ACPI start
// method besides the write of 1 to TPM_CRB_CTRL_START; with the write alone
// START stays set and nothing runs, until the TPM is sent idle or ready.
class AcpiStartNeeded final : public CrbFront {
 public:
  using CrbFront::CrbFront;
  uint32_t Read(uint32_t offset, unsigned width) override {
    const uint32_t value = model_.Read(offset, width);
    if (pending_ && Word(PageOffset(offset)) == kCrbCtrlStart) return value | (kCrbStart & AllOnes(width));
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    const uint32_t reg = PageOffset(offset);
    // The model does not see the start, and nothing in this front stands for the ACPI method, so
    // the command cannot complete by itself; Read shows START as set for as long as pending_
    // holds.
    if (reg == kCrbCtrlStart && value == kCrbStart) {
      pending_ = true;
      return;
    }
    // Any request, cmdReady or goIdle, ends the pending start and is then forwarded, so the driver
    // can recover after its time-out.
    if (reg == kCrbCtrlReq && value != 0) pending_ = false;
    model_.Write(offset, width, value);
  }

 private:
  bool pending_ = false;
};

// Plain memory on the bus: a buffer of a firmware TPM outside the register
// block.
class Memory final : public MmioDevice {
 public:
  // Read and Write do no bounds check of their own. The bus calls a device only when the whole
  // access lies within its mapping, and SplitBuffers maps exactly `size` bytes and keeps its own
  // copies below that.
  explicit Memory(uint32_t size) : bytes_(size, 0) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    uint32_t value = 0;
    // Assembles the bytes little-endian, the lowest address in the lowest bits; Write takes them
    // apart the same way, so byte and word accesses to the same place agree.
    for (unsigned i = 0; i < width; ++i) value |= uint32_t{bytes_[offset + i]} << (8 * i);
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    for (unsigned i = 0; i < width; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Row 20: the command and response buffers lie in memory of their own,
// apart from each other and from the register block, at the addresses the
// (read-only) address registers give, with the size the size registers
// give; nothing is decoded at TPM_CRB_DATA_BUFFER. A driver that takes the
// buffers from the registers works; one that assumes 0xFED40080 writes into
// nothing and reads all ones.
class SplitBuffers final : public CrbFront {
 public:
  SplitBuffers(CrbTpmModel& crb, Machine& machine, uint32_t command_address, uint32_t response_address, uint32_t size)
      : CrbFront(crb, machine),
        command_address_(command_address),
        response_address_(response_address),
        size_(size),
        command_(size),
        response_(size) {
    // The machine keeps raw pointers to the two members, so they are mapped only now that both
    // exist, and this object must stay where it is until the destructor. Map aborts the process
    // when a range overlaps a device already on the bus.
    machine.Map(command_address, size, &command_);
    machine.Map(response_address, size, &response_);
  }
  // Takes the buffers off the bus before the members are destroyed; otherwise the machine would go
  // on sending accesses to memory that is gone. The machine therefore has to outlive this front.
  ~SplitBuffers() override {
    machine_.Unmap(&command_);
    machine_.Unmap(&response_);
  }
  uint32_t Read(uint32_t offset, unsigned width) override {
    const uint32_t reg = PageOffset(offset);
    if (reg >= kCrbDataBuffer) return AllOnes(width);
    // The address and size registers are answered here and not by the model, whose own registers
    // describe its buffer in the page. The shift and mask pick out a single byte for a byte read.
    if (const std::optional<uint32_t> fixed = Fixed(Word(reg))) return (*fixed >> (8 * (reg & 3))) & AllOnes(width);
    const uint32_t value = model_.Read(offset, width);
    // The driver's own polling moves the response: it is copied when a read of START first shows
    // the bit clear after a start. A driver that looks at the response buffer without having seen
    // START clear finds the old contents. Clearing started_ makes the copy happen once per
    // command, so later polls do not overwrite the buffer.
    if (started_ && Word(reg) == kCrbCtrlStart && (value & kCrbStart) == 0) {
      // The command is done: the response goes to the TPM's response buffer.
      started_ = false;
      // Copies no more than either buffer holds, in whole words; rounding down keeps the last word
      // inside both. A size of 18 copies 16 bytes.
      const uint32_t count = std::min<uint32_t>(size_, kCrbDataBufferSize) & ~3u;
      for (uint32_t i = 0; i < count; i += 4) response_.Write(i, 4, model_.Read(kCrbDataBuffer + i, 4));
    }
    return value;
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    const uint32_t reg = PageOffset(offset);
    // Writes to the fixed registers and to the page's data buffer are lost. The model's buffer is
    // filled solely by the copy below, which calls the model directly.
    if (reg >= kCrbDataBuffer || Fixed(Word(reg))) return;
    // The copy must be complete before START is forwarded at the end, because the model takes the
    // command from its own buffer when it starts. A start from a locality that is not active
    // copies nothing and is left for the model to judge.
    if (reg == kCrbCtrlStart && value == kCrbStart && crb_.active_locality() == PageLocality(offset)) {
      // The TPM takes the command from its command buffer.
      const uint32_t page = offset - reg;
      const uint32_t count = std::min<uint32_t>(size_, kCrbDataBufferSize) & ~3u;
      for (uint32_t i = 0; i < count; i += 4) model_.Write(page + kCrbDataBuffer + i, 4, command_.Read(i, 4));
      started_ = true;
    }
    model_.Write(offset, width, value);
  }

 private:
  // The value of a register that this front answers itself, or nothing for one that belongs to the
  // model. Read and Write share it, so a register given here is also read-only.
  std::optional<uint32_t> Fixed(uint32_t word) const {
    switch (word) {
      case kCrbCtrlCmdSize:
      case kCrbCtrlRspSize:
        return size_;
      case kCrbCtrlCmdLaddr:
        return command_address_;
      case kCrbCtrlRspAddr:
        return response_address_;
      case kCrbCtrlCmdHaddr:
      case kCrbCtrlRspAddrHigh:
        // The buffers lie below 4 GiB, so the high halves are 0. This is still a value and not the
        // empty result: the register reads 0 and takes no writes.
        return 0;
      default:
        return std::nullopt;
    }
  }
  uint32_t command_address_;
  uint32_t response_address_;
  uint32_t size_;
  Memory command_;
  Memory response_;
  bool started_ = false;
};

// Row 22: a device with both interfaces: TPM_INTERFACE_ID announces both
// capabilities and InterfaceType shows the one in use; a new
// InterfaceSelector is taken and read back but takes effect only after a
// reset, so the interface in use stays.
class SelectorNeedsReset final : public Front {
 public:
  SelectorNeedsReset(MmioDevice& model, Machine& machine, uint32_t other_capability)
      : Front(model, machine), other_capability_(other_capability) {}
  uint32_t Read(uint32_t offset, unsigned width) override {
    if (Word(PageOffset(offset)) != kInterfaceIdOffset) return model_.Read(offset, width);
    // The word is always read whole from its aligned offset, even for a byte access, so that the
    // capability and selector bits can be merged at their places in the word before the requested
    // byte is cut out.
    const uint32_t word_offset = offset - (PageOffset(offset) & 3);
    uint32_t value = model_.Read(word_offset, 4) | other_capability_;
    // After a selection the register reads back the pending selector, while the interface type
    // still comes from the model and so shows the interface in use.
    if (selector_) value = (value & ~kCrbIdSelectorMask) | *selector_;
    return (value >> (8 * (PageOffset(offset) & 3))) & AllOnes(width);
  }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    // Only a whole word written at the register's own offset is treated as a selection; a byte
    // write to it passes straight to the model.
    if (PageOffset(offset) != kInterfaceIdOffset || width != 4) {
      model_.Write(offset, width, value);
      return;
    }
    const uint32_t current = model_.Read(offset, 4);
    // The lock is taken from the register as it stands before this write. One write may therefore
    // set a new selector and the lock together, and later writes then leave the selector as it is.
    if ((current & kCrbIdSelectorLock) == 0 && (value & kCrbIdSelectorMask) != (current & kCrbIdSelectorMask)) {
      selector_ = value & kCrbIdSelectorMask;  // pending until the next reset
    }
    // The model receives its own present selector in place of the new one, so it does not switch
    // interfaces, while the remaining bits, the lock among them, reach it as written.
    model_.Write(offset, width, (value & ~kCrbIdSelectorMask) | (current & kCrbIdSelectorMask));
  }

 private:
  uint32_t other_capability_;
  std::optional<uint32_t> selector_;
};

// Row 27: a command stalls the whole system: the write that starts it
// returns only after the stall, by which time the command is done. The
// stalls vary from `shortest` to `longest`, command by command.
class SystemStall final : public CrbFront {
 public:
  SystemStall(CrbTpmModel& crb, Machine& machine, uint64_t shortest_ns, uint64_t longest_ns)
      : CrbFront(crb, machine), shortest_(shortest_ns), longest_(longest_ns) {}
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    // The command has to start before the clock jumps; the stall then covers its execution time,
    // and when the write returns the driver finds the command done, provided that its execution is
    // no longer than the stall.
    model_.Write(offset, width, value);
    if (PageOffset(offset) == kCrbCtrlStart && value == kCrbStart) {
      // A fixed spread over [shortest, longest], the same in every run.
      const uint64_t tenths = (commands_++ * 7) % 11;
      // Uses the 64-bit advance, as a stall may exceed the 4.29 s that fit in 32 bits of
      // nanoseconds. The difference requires shortest not to exceed longest, which Refusal checks
      // for parsed values.
      machine_.AdvanceNs(shortest_ + (longest_ - shortest_) * tenths / 10);
    }
  }

 private:
  uint64_t shortest_;
  uint64_t longest_;
  uint64_t commands_ = 0;
};

// --- per-command behaviour of the TPM's firmware

uint32_t CodeOf(std::span<const uint8_t> command) { return CommandCodeOf(command).value_or(0); }

// A model has a single hook, so setting one replaces whatever was there, including a hook from
// another behaviour.
void SetCommandHook(TpmModel& model, CommandHook hook) { model.config().command_hook = std::move(hook); }

// Row 23: TPM2_SelfTest keeps answering TPM_RC_TESTING; the partial
// self-test is answered TPM_RC_COMMAND_CODE.
void SelfTestAnswers(TpmModel& model) {
  // Commands other than the two self-tests get an untouched treatment and run as usual, and so
  // does one too short to hold a command code, for which CodeOf gives 0.
  SetCommandHook(model, [](std::span<const uint8_t> command) {
    CommandTreatment treatment;
    if (CodeOf(command) == kTpmCcSelfTest) treatment.answer = BuildBareResponse(kTpmRcTesting);
    if (CodeOf(command) == kTpmCcIncrementalSelfTest) treatment.answer = BuildBareResponse(kTpmRcCommandCode);
    return treatment;
  });
}

// Row 24: the first `times` commands are answered `code` and not run.
void RetryAnswers(TpmModel& model, uint32_t code, uint64_t times) {
  // The count belongs to the hook and covers commands of every kind, not repeats of one. With
  // times = 2, a driver that sends a command, repeats it and then repeats it again is served at
  // the third attempt. With times = 0 nothing is refused.
  SetCommandHook(model, [code, times, answered = uint64_t{0}](std::span<const uint8_t>) mutable {
    CommandTreatment treatment;
    if (answered < times) {
      ++answered;
      treatment.answer = BuildBareResponse(code);
    }
    return treatment;
  });
}

// Row 25. Not started by earlier firmware: every command but TPM2_Startup is
// answered TPM_RC_INITIALIZE until a TPM2_Startup has run. Started by it:
// the TPM runs TPM2_Startup again but answers TPM_RC_INITIALIZE, as a TPM
// started already does.
void InitializeAnswers(TpmModel& model, bool started_earlier) {
  if (started_earlier) {
    // Works on the response and not through the command hook, because the command has to run in
    // the engine and only its answer changes. It applies to the first TPM2_Startup alone; a later
    // one gets the engine's own answer.
    model.config().response_override = [first = true](std::span<const uint8_t> command,
                                                      std::vector<uint8_t> response) mutable {
      if (!first || CodeOf(command) != kTpmCcStartup) return response;
      first = false;
      return BuildBareResponse(kTpmRcInitialize);
    };
    return;
  }
  SetCommandHook(model, [started = false](std::span<const uint8_t> command) mutable {
    CommandTreatment treatment;
    if (CodeOf(command) == kTpmCcStartup) {
      // The TPM counts as started from the arrival of TPM2_Startup, whose treatment is left
      // untouched so that it runs. Its response is not known at this point and plays no part.
      started = true;
    } else if (!started) {
      treatment.answer = BuildBareResponse(kTpmRcInitialize);
    }
    return treatment;
  });
}

// Row 26: each command takes its longest time from a per-command table.
void CommandDurations(TpmModel& model, const Behaviour& b) {
  // The values are read now and copied into the hook, since the Behaviour is only borrowed for
  // this call and the hook runs much later. A default of 3000 ms becomes 3'000'000'000 ns.
  const uint64_t startup = b.Value("startup") * kNsPerMs, self_test = b.Value("self-test") * kNsPerMs,
                 hierarchy = b.Value("hierarchy-control") * kNsPerMs, capability = b.Value("get-capability") * kNsPerMs,
                 other = b.Value("other") * kNsPerMs;
  SetCommandHook(model, [=](std::span<const uint8_t> command) {
    CommandTreatment treatment;
    switch (CodeOf(command)) {
      case kTpmCcStartup:
        treatment.execution_ns = startup;
        break;
      case kTpmCcSelfTest:
        treatment.execution_ns = self_test;
        break;
      case kTpmCcHierarchyControl:
        treatment.execution_ns = hierarchy;
        break;
      case kTpmCcGetCapability:
        treatment.execution_ns = capability;
        break;
      default:
        // Also taken for a command without a readable code, which CodeOf reports as 0.
        treatment.execution_ns = other;
        break;
    }
    return treatment;
  });
}

// --- the profiles

void Late(TpmModel& model, TpmSignal signal, uint64_t ns) { model.config().lateness[signal] = Lateness::LateBy(ns); }

BehaviourParameter Milliseconds(uint64_t default_value, const char* meaning) {
  // The order is name, default, greatest value, named forms and meaning, with an optional last
  // flag for printing in hexadecimal. The limit is one hour in milliseconds.
  return {"ms", default_value, 3'600'000, {}, meaning};
}

std::vector<BehaviourProfile> MakeProfiles() {
  // Each entry gives its name, row number, interfaces, summary, parameters, and then the apply
  // function for a FIFO model and for a CRB model, with nullptr where it has none. The row number
  // is a label and not an index, 15 being followed by 17; entries are looked up by name. The names
  // used in b.Value must match the parameter list of the same entry, or the process aborts when
  // the behaviour is applied.
  std::vector<BehaviourProfile> profiles;
  profiles.push_back({
      "sts-valid-lost",
      1,
      kBehaviourFifo,
      "TPM_STS.stsValid does not come up while the bytes of one command are written, however long the driver waits",
      {{"command", 1, 1'000'000, {}, "the command it happens to (1: the first)"}},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        // The lambda states its return type because make_unique would otherwise make it a pointer
        // to the derived front and not to MmioDevice.
        return std::make_unique<StsValidLost>(m, machine, b.Value("command"));
      },
      nullptr,
  });
  profiles.push_back({
      "slow-send",
      2,
      kBehaviourAll,
      "commandReady (FIFO; TPM_CRB_CTRL_REQ.cmdReady clearing on CRB) and stsValid after the command bytes come "
      "only after a wait beyond the 2-s TIMEOUT_B",
      {Milliseconds(2250, "how long each of those waits takes")},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        // The two waits are made in different places: commandReady is late in the model itself,
        // stsValid is hidden by the front. Both use the same parameter, so a send meets the delay
        // at least twice.
        Late(m, TpmSignal::StsCommandReady, b.Value("ms") * kNsPerMs);
        return std::make_unique<SlowStsValid>(m, machine, b.Value("ms") * kNsPerMs);
      },
      [](const Behaviour& b, CrbTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        // On CRB only the clearing of cmdReady is delayed, and the model can do that alone, so a
        // plain front is enough.
        Late(m, TpmSignal::CtrlReqCmdReadyClear, b.Value("ms") * kNsPerMs);
        return PlainCrb(b, m, machine);
      },
  });
  profiles.push_back({
      "expect-wrong",
      3,
      kBehaviourFifo,
      "TPM_STS.Expect does not follow the command: it stays 1 after the last byte (stuck), or reads 0 while bytes "
      "are still due (early)",
      {{"form", 0, 1, {"stuck", "early"}, "how Expect goes wrong"}},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        if (b.Value("form") == 1) return std::make_unique<ExpectEarly>(m, machine);
        // The stuck form needs no front: the model is told that Expect does not clear, and the
        // rest of its behaviour stays as it is.
        m.config().lateness[TpmSignal::StsExpectClear] = Lateness::Never();
        return PlainFifo(b, m, machine);
      },
      nullptr,
  });
  profiles.push_back({
      "fast-poll-fails",
      4,
      kBehaviourFifo,
      "reads of TPM_STS closer together than the interval while a command executes make the chip fail that "
      "command and every later one (TPM_RC_FAILURE) until a reset",
      {{"us", 500, 1'000'000, {}, "the shortest interval between status reads the chip survives, in microseconds"}},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<FastPollFails>(m, machine, b.Value("us") * kNsPerUs);
      },
      nullptr,
  });
  profiles.push_back({
      "tis-timeouts",
      5,
      kBehaviourFifo,
      "the chip needs the override time-outs: the locality grant takes A, commandReady B, stsValid and dataAvail C, "
      "each non-zero burst count D",
      {{"a", 750, 3'600'000, {}, "milliseconds until activeLocality"},
       {"b", 2000, 3'600'000, {}, "milliseconds until commandReady"},
       {"c", 750, 3'600'000, {}, "milliseconds until stsValid and dataAvail"},
       {"d", 750, 3'600'000, {}, "milliseconds until each non-zero burst count"}},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        Late(m, TpmSignal::AccessActiveLocality, b.Value("a") * kNsPerMs);
        Late(m, TpmSignal::StsCommandReady, b.Value("b") * kNsPerMs);
        Late(m, TpmSignal::StsValid, b.Value("c") * kNsPerMs);
        // stsValid and dataAvail share the parameter c, just as both directions of the burst count
        // share d below.
        Late(m, TpmSignal::StsDataAvail, b.Value("c") * kNsPerMs);
        Late(m, TpmSignal::BurstCountSend, b.Value("d") * kNsPerMs);
        Late(m, TpmSignal::BurstCountReceive, b.Value("d") * kNsPerMs);
        return PlainFifo(b, m, machine);
      },
      nullptr,
  });
  profiles.push_back({
      "long-durations",
      6,
      kBehaviourFifo,
      "every command executes for the given time, longer than the durations the chip reports",
      {Milliseconds(120'000, "how long each command executes")},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        m.config().execution_ns = b.Value("ms") * kNsPerMs;
        return PlainFifo(b, m, machine);
      },
      nullptr,
  });
  profiles.push_back({
      "cancel-status",
      7,
      kBehaviourFifo,
      "commands run past the driver's completion wait, and after a cancel TPM_STS reads stsValid alone (0x80) or "
      "stsValid|commandReady (0xC0) instead of giving a response",
      {{"sts", 0, 1, {"valid", "valid-ready"}, "TPM_STS after the cancel: 0x80, or 0xC0"},
       Milliseconds(120'000, "how long each command executes")},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        // The long execution is what brings the driver to cancel; the front acts only on a cancel
        // that arrives while the command still runs.
        m.config().execution_ns = b.Value("ms") * kNsPerMs;
        return std::make_unique<CancelStatus>(m, machine,
                                              b.Value("sts") == 0 ? kStsValid : kStsValid | kStsCommandReady);
      },
      nullptr,
  });
  profiles.push_back({
      "false-ready",
      8,
      kBehaviourFifo,
      "after a command-ready request the first TPM_STS read shows commandReady although the chip is not ready; "
      "until it is, TPM_STS shows it clear and the burst count reads 0",
      {Milliseconds(1000, "how long after each request the chip is really ready")},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<FalseReady>(m, machine, b.Value("ms") * kNsPerMs);
      },
      nullptr,
  });
  profiles.push_back({
      "fast-poll-wedges",
      9,
      kBehaviourFifo,
      "reads of TPM_STS closer together than the interval while a command executes wedge the chip until a power "
      "cycle: TPM_STS reads 0, nothing is taken",
      {{"us", 750, 1'000'000, {}, "the shortest interval between status reads the chip survives, in microseconds"}},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<FastPollWedges>(m, machine, b.Value("us") * kNsPerUs);
      },
      nullptr,
  });
  profiles.push_back({
      "request-after-relinquish",
      10,
      kBehaviourFifo,
      "TPM_ACCESS.requestUse written within the pause after a relinquish clears at once and activeLocality never "
      "sets; earlier boot firmware gave locality 0 up as the boot began",
      {{"us", 5000, 1'000'000, {}, "microseconds after a relinquish in which a request is lost"}},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<RequestAfterRelinquish>(m, machine, b.Value("us") * kNsPerUs);
      },
      nullptr,
  });
  profiles.push_back({
      "status-stall",
      11,
      kBehaviourFifo,
      "from its first command the TPM stalls: every register reads all ones (TPM_STS 0xFF, must-be-zero bits "
      "set) and writes are lost, then it answers again",
      {Milliseconds(30'000, "how long the stall lasts")},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<StatusStall>(m, machine, b.Value("ms") * kNsPerMs);
      },
      nullptr,
  });
  profiles.push_back({
      "no-tpm",
      12,
      kBehaviourAll,
      "no TPM: the whole window floats, every register (TPM_DID_VID, TPM_INTERFACE_ID...) reads 0 or all ones",
      {{"reads", 0, 1, {"zeros", "ones"}, "what the floating window reads"}},
      [](const Behaviour& b, FifoTpmModel&, Machine&) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<Floating>(b.Value("reads") == 1);
      },
      [](const Behaviour& b, CrbTpmModel&, Machine&) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<Floating>(b.Value("reads") == 1);
      },
  });
  profiles.push_back({
      "locality0-only",
      13,
      kBehaviourFifo,
      "only locality 0 is decoded: the pages of localities 1 to 4 read all ones and take nothing",
      {},
      [](const Behaviour&, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<LocalityZeroOnly>(m, machine);
      },
      nullptr,
  });
  profiles.push_back({
      "ready-quirks",
      14,
      kBehaviourFifo,
      "ready-write: a command-ready request is lost (a second one is taken); grant-delay: an access sooner than "
      "the gap after the locality grant shows hangs the chip; data-race: dataAvail shows the gap after stsValid",
      {{"form", 0, 2, {"ready-write", "grant-delay", "data-race"}, "which of the three"},
       {"request", 1, 1'000'000, {}, "ready-write: the request lost, counting those made while not ready"},
       {"us", 10, 1'000'000, {}, "grant-delay and data-race: the gap in microseconds"}},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        // Only the parameters of the chosen form are used: `request` for the first, `us` for the
        // other two. A value given for the others is accepted and has no effect.
        switch (b.Value("form")) {
          case 0:
            return std::make_unique<ReadyRequestLost>(m, machine, b.Value("request"));
          case 1:
            return std::make_unique<GrantHang>(m, machine, b.Value("us") * kNsPerUs);
          default:
            return std::make_unique<ValidBeforeData>(m, machine, b.Value("us") * kNsPerUs);
        }
      },
      nullptr,
  });
  profiles.push_back({
      "burst-quirks",
      15,
      kBehaviourFifo,
      "burst-zero: the burst count reads 0 for a while after commandReady and after each run of bytes; corrupt: "
      "the first reading of each response has one byte wrong, right after TPM_STS.responseRetry",
      {{"form", 0, 1, {"burst-zero", "corrupt"}, "which of the two"},
       Milliseconds(750, "burst-zero: how long the burst count reads 0"),
       {"byte", 9, 4095, {}, "corrupt: the response byte that is wrong (9: the response code's last)"},
       {"xor", 0x01, 0xFF, {}, "corrupt: the bits that are wrong", true}},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        if (b.Value("form") == 1) {
          // The narrowing loses nothing, as the parameter's limit is 0xFF. A mask of 0 leaves the
          // response correct.
          return std::make_unique<CorruptResponse>(m, machine, b.Value("byte"), static_cast<uint8_t>(b.Value("xor")));
        }
        Late(m, TpmSignal::BurstCountSend, b.Value("ms") * kNsPerMs);
        Late(m, TpmSignal::BurstCountReceive, b.Value("ms") * kNsPerMs);
        return PlainFifo(b, m, machine);
      },
      nullptr,
  });
  profiles.push_back({
      "idle-registers",
      17,
      kBehaviourCrb,
      "while idle the TPM keeps only START, REQUEST, CANCEL and LOC_CTRL: TPM_CRB_CTRL_STS and the command and "
      "response address and size read wrong (zeros or ones) and take no writes until the TPM is ready",
      {{"reads", 0, 1, {"zeros", "ones"}, "what those registers read while idle"}},
      nullptr,
      [](const Behaviour& b, CrbTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<IdleRegisters>(m, machine, b.Value("reads") == 1 ? 0xFFFFFFFFu : 0u);
      },
  });
  profiles.push_back({
      "locality-order",
      18,
      kBehaviourCrb,
      "a cmdReady request made before the locality is granted is acknowledged but drops the next command (START "
      "stays 1); a relinquish before goIdle has completed is ignored",
      {},
      nullptr,
      [](const Behaviour&, CrbTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<LocalityOrder>(m, machine);
      },
  });
  profiles.push_back({
      "start-method",
      19,
      kBehaviourCrb,
      "the device starts a command on TPM_CRB_CTRL_START (crb), or only with the platform's ACPI start method "
      "besides it (acpi): then START stays 1 and nothing runs",
      {{"needs", 0, 1, {"crb", "acpi"}, "what starts a command"}},
      nullptr,
      [](const Behaviour& b, CrbTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        if (b.Value("needs") == 1) return std::make_unique<AcpiStartNeeded>(m, machine);
        return PlainCrb(b, m, machine);
      },
  });
  profiles.push_back({
      "split-buffers",
      20,
      kBehaviourCrb,
      "the command and response buffers lie apart, outside the register block, at the addresses the read-only "
      "address registers give, with sizes other than 3968; nothing is decoded at TPM_CRB_DATA_BUFFER",
      {{"cmd", 0x7FFEF000, 0xEFFFF000, {}, "the command buffer's address (4-KiB aligned)", true},
       {"rsp", 0x7FFF0000, 0xEFFFF000, {}, "the response buffer's address (4-KiB aligned)", true},
       {"size", 0x1000, 0x1000, {}, "the size both size registers give (16 to 4096)", true}},
      nullptr,
      [](const Behaviour& b, CrbTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        // The limits in the table make these casts lossless. They also keep the end of a buffer
        // within 32 bits: the highest address and size give 0xEFFFF000 + 0x1000 = 0xF0000000, so
        // the overlap test in Machine::Map does not wrap.
        return std::make_unique<SplitBuffers>(m, machine, static_cast<uint32_t>(b.Value("cmd")),
                                              static_cast<uint32_t>(b.Value("rsp")),
                                              static_cast<uint32_t>(b.Value("size")));
      },
  });
  profiles.push_back({
      "shared-buffer",
      21,
      kBehaviourCrb,
      "the data buffer is the 3968 bytes from 0x80 to the end of the page, shared by command and response "
      "(TPM_CRB_CTRL_CMD_LADDR equal to TPM_CRB_CTRL_RSP_ADDR, both sizes 3968): the register models' own layout",
      {},
      nullptr,
      PlainCrb,
  });
  profiles.push_back({
      "selector-needs-reset",
      22,
      static_cast<uint8_t>(kBehaviourPtpFifo | kBehaviourCrb),
      "the device has both interfaces: TPM_INTERFACE_ID announces both, InterfaceType shows the one in use, and a "
      "new InterfaceSelector reads back but takes effect only after a reset",
      {},
      [](const Behaviour&, FifoTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        // Each model is given the capability bit of the other interface, so that TPM_INTERFACE_ID
        // announces both.
        return std::make_unique<SelectorNeedsReset>(m, machine, kCrbIdCapCrb);
      },
      [](const Behaviour&, CrbTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<SelectorNeedsReset>(m, machine, kCrbIdCapFifo);
      },
  });
  profiles.push_back({
      "self-test-testing",
      23,
      kBehaviourAll,
      "TPM2_SelfTest keeps being answered TPM_RC_TESTING and TPM2_IncrementalSelfTest TPM_RC_COMMAND_CODE, "
      "without running",
      {},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) {
        SelfTestAnswers(m);
        return PlainFifo(b, m, machine);
      },
      [](const Behaviour& b, CrbTpmModel& m, Machine& machine) {
        SelfTestAnswers(m);
        return PlainCrb(b, m, machine);
      },
  });
  profiles.push_back({
      "retry",
      24,
      kBehaviourAll,
      "the first commands are answered TPM_RC_RETRY (0x922), or TPM_RC_TESTING (0x90A), without running",
      {{"rc", 0, 1, {"retry", "testing"}, "the answer"}, {"times", 1, 1'000'000, {}, "how many commands get it"}},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) {
        RetryAnswers(m, b.Value("rc") == 0 ? kTpmRcRetry : kTpmRcTesting, b.Value("times"));
        return PlainFifo(b, m, machine);
      },
      [](const Behaviour& b, CrbTpmModel& m, Machine& machine) {
        RetryAnswers(m, b.Value("rc") == 0 ? kTpmRcRetry : kTpmRcTesting, b.Value("times"));
        return PlainCrb(b, m, machine);
      },
  });
  profiles.push_back({
      "initialize",
      25,
      kBehaviourAll,
      "earlier firmware sent no TPM2_Startup, so every other command is answered TPM_RC_INITIALIZE (none); or it "
      "did, so TPM2_Startup is answered TPM_RC_INITIALIZE (startup)",
      {{"earlier", 0, 1, {"none", "startup"}, "what earlier firmware sent"}},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) {
        InitializeAnswers(m, b.Value("earlier") == 1);
        return PlainFifo(b, m, machine);
      },
      [](const Behaviour& b, CrbTpmModel& m, Machine& machine) {
        InitializeAnswers(m, b.Value("earlier") == 1);
        return PlainCrb(b, m, machine);
      },
  });
  profiles.push_back({
      "command-durations",
      26,
      kBehaviourAll,
      "each command executes for its longest duration in the per-command table (TPM2_SelfTest 3 s)",
      {{"startup", 750, 3'600'000, {}, "TPM2_Startup, milliseconds"},
       {"self-test", 3000, 3'600'000, {}, "TPM2_SelfTest, milliseconds"},
       {"hierarchy-control", 2000, 3'600'000, {}, "TPM2_HierarchyControl, milliseconds"},
       {"get-capability", 750, 3'600'000, {}, "TPM2_GetCapability, milliseconds"},
       {"other", 2000, 3'600'000, {}, "any other command, milliseconds (the long duration)"}},
      [](const Behaviour& b, FifoTpmModel& m, Machine& machine) {
        CommandDurations(m, b);
        return PlainFifo(b, m, machine);
      },
      [](const Behaviour& b, CrbTpmModel& m, Machine& machine) {
        CommandDurations(m, b);
        return PlainCrb(b, m, machine);
      },
  });
  profiles.push_back({
      "system-stall",
      27,
      kBehaviourCrb,
      "each command stalls the whole system for 1 to 2 s: the START write returns only when the command is done",
      {{"min", 1000, 3'600'000, {}, "the shortest stall, milliseconds"},
       {"max", 2000, 3'600'000, {}, "the longest stall, milliseconds"}},
      nullptr,
      [](const Behaviour& b, CrbTpmModel& m, Machine& machine) -> std::unique_ptr<MmioDevice> {
        return std::make_unique<SystemStall>(m, machine, b.Value("min") * kNsPerMs, b.Value("max") * kNsPerMs);
      },
  });
  return profiles;
}

// Values the parameters cannot take together, or that the machine cannot
// map: a sentence, or empty.
std::string Refusal(const Behaviour& b) {
  // The profile's name is a C string; copying it into a std::string makes the comparisons below
  // compare text and not addresses.
  const std::string name = b.profile->name;
  // SystemStall subtracts the shortest from the longest in unsigned arithmetic, and a negative
  // range would wrap to an enormous stall. Equal values are allowed and give a constant stall.
  if (name == "system-stall" && b.Value("min") > b.Value("max")) return "min must not exceed max";
  if (name == "split-buffers") {
    const uint64_t cmd = b.Value("cmd"), rsp = b.Value("rsp"), size = b.Value("size");
    if (size < 16) return "size must be at least 16";
    if ((cmd | rsp) % 0x1000 != 0) return "cmd and rsp must be 4-KiB aligned";
    // With both addresses on 4-KiB boundaries and a size of at most 0x1000, two different
    // addresses cannot overlap, so inequality is all that needs testing. The defaults touch
    // exactly: 0x7FFEF000 + 0x1000 = 0x7FFF0000. Overlap with another device on the bus is not
    // seen here and ends in Machine::Map.
    if (cmd == rsp) return "cmd and rsp must lie apart";
  }
  return "";
}

// Stores a named form as its index in the list, which is what the apply functions compare against,
// and a number as itself. On failure *value is left as it was.
bool ParseValue(std::string_view text, const BehaviourParameter& parameter, uint64_t* value) {
  if (!parameter.forms.empty()) {
    for (size_t i = 0; i < parameter.forms.size(); ++i) {
      if (text == parameter.forms[i]) {
        *value = i;
        return true;
      }
    }
    return false;
  }
  int base = 10;
  // Needs at least one character after the prefix, so "0x" alone stays decimal and fails below
  // because the parse stops at the x. Either notation is accepted for any number: "0x1F" and "31"
  // are the same value.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
  // The whole text has to be used up, so "12ms" is refused although from_chars reads 12 from it. A
  // minus sign fails too, since the type is unsigned, and a number too large for 64 bits is
  // reported through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || parsed > parameter.max) return false;
  *value = parsed;
  return true;
}

std::string Expected(const BehaviourParameter& parameter) {
  if (parameter.forms.empty()) return "a number from 0 to " + std::to_string(parameter.max);
  std::string list;
  for (size_t i = 0; i < parameter.forms.size(); ++i) {
    // The last form is joined with "or", the ones before it with commas: "zeros or ones", or
    // "ready-write, grant-delay or data-race".
    if (i > 0) list += i + 1 == parameter.forms.size() ? " or " : ", ";
    list += parameter.forms[i];
  }
  return list;
}

}  // namespace

const std::vector<BehaviourProfile>& BehaviourProfiles() {
  // Built at the first call and kept unchanged until the program ends. Each Behaviour holds a
  // pointer into this vector, so it must not be rebuilt or resized.
  static const std::vector<BehaviourProfile> profiles = MakeProfiles();
  return profiles;
}

// values runs parallel to the profile's parameters, so the index of the name is the index of the
// value. Whoever builds a Behaviour by hand has to fill in one value per parameter. An unknown
// name is a mistake in the calling code and not in user input, hence the abort.
uint64_t Behaviour::Value(std::string_view parameter) const {
  for (size_t i = 0; i < profile->parameters.size(); ++i) {
    if (parameter == profile->parameters[i].name) return values[i];
  }
  std::fprintf(stderr, "sim::Behaviour: %s has no parameter %.*s\n", profile->name, static_cast<int>(parameter.size()),
               parameter.data());
  std::abort();
}

// Writes out every parameter, defaults included, in a form that ParseBehaviour reads back to the
// same values. The defaults of burst-quirks give
// "burst-quirks:form=burst-zero,ms=750,byte=9,xor=0x1"; a profile without parameters gives its
// bare name.
std::string Behaviour::Text() const {
  std::string text = profile->name;
  for (size_t i = 0; i < profile->parameters.size(); ++i) {
    const BehaviourParameter& parameter = profile->parameters[i];
    text += i == 0 ? ":" : ",";
    text += parameter.name;
    text += "=";
    if (!parameter.forms.empty()) {
      text += parameter.forms[values[i]];
    } else if (parameter.hex) {
      // Room for "0x", the 16 digits of a full 64-bit value and the terminating null.
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(values[i]));
      text += hex;
    } else {
      text += std::to_string(values[i]);
    }
  }
  return text;
}

// Shorter than Text: it names only the first parameter with named forms, as in
// "ready-quirks:form=grant-delay", which is enough to tell apart the variants that BehaviourForms
// makes of one profile. Numbers are left out, so two behaviours differing only in a number share a
// label.
std::string Behaviour::Label() const {
  for (size_t i = 0; i < profile->parameters.size(); ++i) {
    const BehaviourParameter& parameter = profile->parameters[i];
    if (!parameter.forms.empty())
      return std::string(profile->name) + ":" + parameter.name + "=" + parameter.forms[values[i]];
  }
  return profile->name;
}

// Gives one Behaviour per named form of a profile, or a single one when it has no such parameter,
// with the numbers at their defaults. Only the first parameter with forms is varied; a second one
// in the same profile would stay at its default.
std::vector<Behaviour> BehaviourForms() {
  std::vector<Behaviour> forms;
  for (const BehaviourProfile& profile : BehaviourProfiles()) {
    Behaviour defaults{&profile, {}};
    for (const BehaviourParameter& parameter : profile.parameters) defaults.values.push_back(parameter.default_value);
    const auto named = std::find_if(profile.parameters.begin(), profile.parameters.end(),
                                    [](const BehaviourParameter& p) { return !p.forms.empty(); });
    if (named == profile.parameters.end()) {
      forms.push_back(defaults);
      continue;
    }
    for (size_t form = 0; form < named->forms.size(); ++form) {
      Behaviour variant = defaults;
      // The iterator's distance from the start is the parameter's index, and so the place of its
      // value.
      variant.values[static_cast<size_t>(named - profile.parameters.begin())] = form;
      forms.push_back(variant);
    }
  }
  return forms;
}

std::string BehaviourNames() {
  std::string names;
  for (const BehaviourProfile& profile : BehaviourProfiles()) {
    if (!names.empty()) names += ", ";
    names += profile.name;
  }
  return names;
}

// Reads "name" or "name:key=value,key=value". Parameters not mentioned keep their defaults, and a
// key given twice takes the last value. *behaviour is written only on success and *error only on
// failure, so a caller's earlier value survives a bad text.
bool ParseBehaviour(std::string_view text, Behaviour* behaviour, std::string* error) {
  const size_t colon = text.find(':');
  // Without a colon the position is npos, and substr then takes the whole text as the name.
  const std::string_view name = text.substr(0, colon);
  const auto& profiles = BehaviourProfiles();
  const auto it =
      std::find_if(profiles.begin(), profiles.end(), [&](const BehaviourProfile& p) { return name == p.name; });
  if (it == profiles.end()) {
    *error = "unknown behaviour '" + std::string(name) + "'; the behaviours are " + BehaviourNames();
    return false;
  }
  Behaviour parsed{&*it, {}};
  for (const BehaviourParameter& parameter : it->parameters) parsed.values.push_back(parameter.default_value);
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  // The condition does not change inside the loop: it skips the loop when there is no colon, and
  // the break after the last item ends it. A colon with nothing after it, or a trailing comma,
  // yields an empty item and is refused as an unknown parameter ''.
  while (colon != std::string_view::npos) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const size_t equals = item.find('=');
    const std::string_view key = item.substr(0, equals);
    const auto p = std::find_if(it->parameters.begin(), it->parameters.end(),
                                [&](const BehaviourParameter& candidate) { return key == candidate.name; });
    if (p == it->parameters.end()) {
      std::string names;
      for (const BehaviourParameter& parameter : it->parameters)
        names += std::string(names.empty() ? "" : ", ") + parameter.name;
      *error = "behaviour " + std::string(name) + " has no parameter '" + std::string(key) + "'" +
               (names.empty() ? " (it takes none)" : "; it takes " + names);
      return false;
    }
    // A key without "=" gets an empty value, which ParseValue refuses, so the message lists what
    // was expected.
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    if (!ParseValue(value, *p, &parsed.values[static_cast<size_t>(p - it->parameters.begin())])) {
      *error = "bad value '" + std::string(value) + "' for " + std::string(name) + " parameter " + p->name +
               ": expected " + Expected(*p);
      return false;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Runs after all items are in, because these rules compare parameters with each other and the
  // order in the text should not matter. For example, "system-stall:min=3000" alone is refused, as
  // max stays at 2000.
  if (const std::string refusal = Refusal(parsed); !refusal.empty()) {
    *error = "behaviour " + std::string(name) + ": " + refusal;
    return false;
  }
  *behaviour = parsed;
  return true;
}

// Maps the model to a single interface bit, against which the profile's set of interfaces is
// tested. The two kinds of FIFO are told apart because a profile may cover only one of them, as
// selector-needs-reset does.
uint8_t BehaviourInterfaceOf(const FifoTpmModel& model) {
  return model.kind() == FifoKind::Tis ? kBehaviourTis : kBehaviourPtpFifo;
}

uint8_t BehaviourInterfaceOf(const CrbTpmModel& model) {
  return model.options().flavour == CrbFlavour::Ptp ? kBehaviourPtpCrb : kBehaviourCrbOnly;
}

// Returns the device to map in place of the model, or null when the profile does not fit this
// interface; the test comes first, so a refused model keeps its configuration. An accepted one may
// have its configuration changed, and destroying the returned device does not undo that. The model
// and the machine must outlive the device.
std::unique_ptr<MmioDevice> ApplyBehaviour(const Behaviour& behaviour, FifoTpmModel& model, Machine& machine) {
  if (!behaviour.Applies(BehaviourInterfaceOf(model)) || behaviour.profile->apply_fifo == nullptr) return nullptr;
  return behaviour.profile->apply_fifo(behaviour, model, machine);
}

std::unique_ptr<MmioDevice> ApplyBehaviour(const Behaviour& behaviour, CrbTpmModel& model, Machine& machine) {
  if (!behaviour.Applies(BehaviourInterfaceOf(model)) || behaviour.profile->apply_crb == nullptr) return nullptr;
  return behaviour.profile->apply_crb(behaviour, model, machine);
}

}  // namespace sim
