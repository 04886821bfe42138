/*
 * Simulates a TPM behind its memory-mapped FIFO registers, in a TIS and a PTP kind. Bus accesses
 * enter through Read and Write, which first settle the open lanes and the clock, then take a short
 * path for the active locality's FIFO and status bytes or fall back to the register switch. One
 * state machine, one command buffer and one response serve all locality pages, so a change of the
 * active locality discards work in progress. A command moves from Ready through Reception and
 * Execution to Completion, while the burst count last read limits how many bytes may move before
 * it is read again.
 */
#include "sim/models/fifo_model.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace sim {

namespace {

// Register offsets within a locality (sim/tpm_register_map.h).
constexpr uint32_t kAccess = fifo::kAccess.offset;
constexpr uint32_t kIntEnable = fifo::kIntEnable.offset;
constexpr uint32_t kIntVector = fifo::kIntVector.offset;
constexpr uint32_t kIntStatus = fifo::kIntStatus.offset;
constexpr uint32_t kIntfCapability = fifo::kIntfCapability.offset;
constexpr uint32_t kSts = fifo::kSts.offset;
constexpr uint32_t kDataFifo = fifo::kDataFifo.offset;
constexpr uint32_t kInterfaceId = fifo::kInterfaceId.offset;
constexpr uint32_t kXDataFifo = fifo::kXDataFifo.offset;
constexpr uint32_t kDidVid = fifo::kDidVid.offset;
constexpr uint32_t kRid = fifo::kRid.offset;

// TPM_ACCESS bits.
constexpr uint8_t kAccessEstablishment = 0x01;  // active low
constexpr uint8_t kAccessRequestUse = 0x02;
constexpr uint8_t kAccessPendingRequest = 0x04;
constexpr uint8_t kAccessSeize = 0x08;
constexpr uint8_t kAccessBeenSeized = 0x10;
constexpr uint8_t kAccessActiveLocality = 0x20;
constexpr uint8_t kAccessValid = 0x80;

// TPM_STS bits.
constexpr uint32_t kStsResponseRetry = 0x02;
constexpr uint32_t kStsExpect = 0x08;
constexpr uint32_t kStsDataAvail = 0x10;
constexpr uint32_t kStsGo = 0x20;
constexpr uint32_t kStsCommandReady = 0x40;
constexpr uint32_t kStsValid = 0x80;
constexpr uint8_t kStsCancel = 0x01;              // bit 24, in byte 3
constexpr uint8_t kStsResetEstablishment = 0x02;  // bit 25, in byte 3
constexpr uint32_t kStsFamilyTpm20 = 0x04000000;  // tpmFamily (bits 27..26) = 01

constexpr size_t kHeaderSizeEnd = 6;  // tag and size: enough to know the length

// The longest result, 0x and eight digits with the terminator, takes 11 characters, so 16 are
// enough for any 32-bit value.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

const char* StateName(FifoState state) {
  switch (state) {
    case FifoState::Idle:
      return "Idle";
    case FifoState::Ready:
      return "Ready";
    case FifoState::Reception:
      return "Reception";
    case FifoState::Execution:
      return "Execution";
    case FifoState::Completion:
      return "Completion";
  }
  return "?";
}

// byte_index must be 0 to 3, as a larger one would shift by the width of the word or more.
// ReplaceByte(0x11223344, 1, 0xAB) gives 0x1122AB44.
uint32_t ReplaceByte(uint32_t word, uint32_t byte_index, uint32_t byte) {
  const unsigned shift = byte_index * 8;
  return (word & ~(0xFFu << shift)) | ((byte & 0xFF) << shift);
}

}  // namespace

// The reset runs in the body because it uses both config_, which the base class has taken by then,
// and the awaited signals, which are built just before it.
FifoTpmModel::FifoTpmModel(Machine& machine, TpmEngine& engine, FifoKind kind, TpmModelConfig config)
    : TpmModel(machine, engine, std::move(config)),
      kind_(kind),
      access_valid_(*this, TpmSignal::AccessValid),
      access_active_(*this, TpmSignal::AccessActiveLocality),
      command_ready_(*this, TpmSignal::StsCommandReady),
      sts_valid_(*this, TpmSignal::StsValid),
      expect_clear_(*this, TpmSignal::StsExpectClear),
      data_avail_(*this, TpmSignal::StsDataAvail),
      burst_send_(*this, TpmSignal::BurstCountSend),
      burst_receive_(*this, TpmSignal::BurstCountReceive) {
  FifoTpmModel::ResetRegisters();
}

void FifoTpmModel::ResetRegisters() {
  // Lanes go first: they point into the command and response buffers, and closing them adds their
  // byte counts to the positions that are cleared below.
  CloseLanes();
  state_ = FifoState::Idle;
  active_.reset();
  pending_.fill(false);
  seized_.fill(false);
  command_size_ = 0;
  overflow_reported_ = false;
  abort_at_completion_ = false;
  response_.clear();
  response_pos_ = 0;
  data_avail_seen_ = false;
  run_left_ = 0;
  latched_burst_ = 0;
  selector_lock_ = false;
  int_enable_ = 0;
  int_vector_ = 0;
  // The signals are reset before the grant below, since Grant marks the active-locality signal as
  // due and a later reset would undo that.
  for (Awaited* signal : {&access_valid_, &access_active_, &command_ready_, &sts_valid_, &expect_clear_, &data_avail_,
                          &burst_send_, &burst_receive_}) {
    signal->Reset();
  }
  // An initial locality out of range is ignored, which leaves the TPM with no active locality.
  if (config_.initial_locality && *config_.initial_locality < kTpmLocalities) Grant(*config_.initial_locality);
  access_valid_.Due();
}

// Every state change that time brings (the end of an execution) happens
// here, at the first access at or after it is due.
void FifoTpmModel::EndExecution() {
  if (!ResponseDue(current_)) return;
  // The driver asked for command-ready while the command ran. The response is never copied out of
  // the log, and the driver finds the TPM ready for a new command.
  if (abort_at_completion_) {
    EnterReady();
    return;
  }
  state_ = FifoState::Completion;
  response_ = log_[current_].response;
  response_pos_ = 0;
  data_avail_seen_ = false;
  // No burst carries over into the response: the driver has to read the burst count again before
  // it takes the first byte.
  run_left_ = 0;
  sts_valid_.Due();
  data_avail_.Due();
  burst_receive_.Due();
}

// Drops the command and response in progress without touching the locality. Both a locality change
// and EnterReady rely on it to leave no bytes or shown signals behind.
void FifoTpmModel::GoIdle() {
  state_ = FifoState::Idle;
  command_size_ = 0;
  response_.clear();
  response_pos_ = 0;
  run_left_ = 0;
  abort_at_completion_ = false;
  for (Awaited* signal : {&command_ready_, &sts_valid_, &expect_clear_, &data_avail_}) signal->Fall();
}

void FifoTpmModel::EnterReady() {
  // GoIdle comes first because it lets the command-ready signal fall; after the Due below it would
  // take the new signal away again.
  GoIdle();
  state_ = FifoState::Ready;
  command_ready_.Due();
  burst_send_.Due();
}

// The size is big-endian in bytes 2 to 5 of the command: 80 01 00 00 00 0C gives 12. Callers check
// that six bytes have arrived, as the buffer is not wiped and may still hold an earlier command's
// header.
uint32_t FifoTpmModel::CommandSize() const {
  return uint32_t{command_[2]} << 24 | uint32_t{command_[3]} << 16 | uint32_t{command_[4]} << 8 | uint32_t{command_[5]};
}

// The first test keeps a stale size field from being read. A header that announces fewer than six
// bytes, even zero, makes the command complete at its sixth byte.
bool FifoTpmModel::CommandComplete() const { return command_size_ >= kHeaderSizeEnd && command_size_ >= CommandSize(); }

// Ready counts as sending so that a burst count is on offer before the first byte. A full buffer
// ends sending even when the header announces more.
bool FifoTpmModel::Sending() const {
  if (state_ == FifoState::Ready) return true;
  return state_ == FifoState::Reception && !CommandComplete() && command_size_ < kFifoBufferSize;
}

bool FifoTpmModel::Receiving() const { return state_ == FifoState::Completion && response_pos_ < response_.size(); }

// --- locality arbitration

uint8_t FifoTpmModel::ReadAccess(uint8_t locality) {
  // The bit is active low, so an established TPM reads 0 here.
  uint8_t value = config_.established ? 0 : kAccessEstablishment;
  if (!access_valid_.HideOnRead()) value |= kAccessValid;
  if (active_ == locality) {
    // HideOnRead holds a due signal back for this read. It is asked only on the active locality's
    // own page, the one place where this bit can show.
    if (!access_active_.HideOnRead()) value |= kAccessActiveLocality;
  } else if (pending_[locality]) {
    value |= kAccessRequestUse;
  }
  if (seized_[locality]) value |= kAccessBeenSeized;
  for (uint8_t other = 0; other < kTpmLocalities; ++other) {
    // A locality sees its own waiting request as requestUse above; this bit tells only of requests
    // from the others.
    if (other != locality && pending_[other]) value |= kAccessPendingRequest;
  }
  return value;
}

void FifoTpmModel::WriteAccess(uint8_t locality, uint8_t value) {
  constexpr uint8_t kWritable = kAccessRequestUse | kAccessSeize | kAccessBeenSeized | kAccessActiveLocality;
  const uint8_t action = value & kWritable;
  // Read-only bits are reported but do not void the write: 0x82 is an error and still requests the
  // locality.
  if ((value & ~kWritable) != 0) ProtocolError("TPM_ACCESS write sets read-only bits: " + Hex(value));
  if (SeveralBits(action)) {
    // The TPM takes one request at a time and drops a write that asks for more.
    ProtocolError("TPM_ACCESS write with more than one request: " + Hex(value));
  } else if (action == kAccessRequestUse) {
    if (!active_) {
      Grant(locality);
    } else if (*active_ != locality) {
      // The request waits until the active locality relinquishes; a repeated one changes nothing.
      pending_[locality] = true;
    }
  } else if (action == kAccessSeize) {
    if (!active_) {
      // Seizing a free TPM works like a plain request. Otherwise only a higher locality succeeds:
      // with 2 active, 3 takes over and 2 reads beenSeized, while a seize from 1 or 2 is ignored.
      Grant(locality);
    } else if (locality > *active_) {
      // The loser is recorded before Grant overwrites active_, and the old signal falls before
      // Grant makes it due for the new owner.
      seized_[*active_] = true;
      access_active_.Fall();
      GoIdle();
      Grant(locality);
    }
  } else if (action == kAccessBeenSeized) {
    seized_[locality] = false;
  } else if (action == kAccessActiveLocality) {
    if (active_ == locality) {
      active_.reset();
      access_active_.Fall();
      GoIdle();
      // Comes last, since the grant sets active_ and its signal anew. With nobody waiting the TPM
      // stays free.
      GrantHighestPending();
    } else {
      pending_[locality] = false;  // withdraws a request not yet granted
    }
  }
  access_valid_.Due();
}

// Does not clean up after a previous owner: callers that take the TPM from one let its signal fall
// and call GoIdle beforehand.
void FifoTpmModel::Grant(uint8_t locality) {
  active_ = locality;
  pending_[locality] = false;
  access_active_.Due();
}

void FifoTpmModel::GrantHighestPending() {
  // A signed int lets the countdown pass zero and end; an unsigned counter would wrap and never
  // fail the test.
  for (int locality = kTpmLocalities - 1; locality >= 0; --locality) {
    if (pending_[locality]) {
      Grant(static_cast<uint8_t>(locality));
      return;
    }
  }
}

// --- status register

uint32_t FifoTpmModel::ReadSts(bool reads_burst_low) {
  // The burst count in bits 23 to 8 is latched when its low byte is read, so that two byte reads
  // agree: for 0x0140, byte 1 gives 0x40 and byte 2 then gives 0x01.
  uint32_t value = kind_ == FifoKind::PtpFifo ? kStsFamilyTpm20 : 0;
  bool valid = true;
  switch (state_) {
    case FifoState::Idle:
      break;
    case FifoState::Ready:
      if (!command_ready_.HideOnRead()) value |= kStsCommandReady;
      break;
    case FifoState::Reception:
      if (CommandComplete()) {
        valid = !sts_valid_.HideOnRead();
        // Here the awaited event is a bit going to 0, so hiding it means that Expect still reads 1
        // although the command is whole.
        if (expect_clear_.HideOnRead()) value |= kStsExpect;
      } else {
        value |= kStsExpect;
      }
      break;
    case FifoState::Execution:
      valid = false;  // dataAvail is not yet meaningful
      break;
    case FifoState::Completion:
      valid = !sts_valid_.HideOnRead();
      if (response_pos_ < response_.size() && !data_avail_.HideOnRead()) {
        value |= kStsDataAvail;
        // Counts as seen only when the valid bit shows in the same read. WriteStsHigh uses this to
        // decide whether a cancel can still land.
        if (valid) data_avail_seen_ = true;
      }
      break;
  }
  if (valid) value |= kStsValid;
  if (reads_burst_low) {
    latched_burst_ = NextBurstCount();
    // The run is replaced, not added to: reading the count twice does not permit twice the bytes.
    run_left_ = latched_burst_;
  }
  return value | uint32_t{latched_burst_} << 8;
}

// Has side effects, as it uses up an entry of burst_sequence_ and asks a signal, so it runs only
// for reads that cover the low burst byte. Sequence entries are given as they stand, without the
// limit applied below.
uint16_t FifoTpmModel::NextBurstCount() {
  const bool sending = Sending();
  if (!sending && !Receiving()) return 0;
  if ((sending ? burst_send_ : burst_receive_).HideOnRead()) return 0;
  if (burst_next_ < burst_sequence_.size()) return burst_sequence_[burst_next_++];
  size_t left;
  if (sending) {
    left = kFifoBufferSize - command_size_;
    // Cannot underflow: sending with six or more bytes stored means that the command is still
    // short of its size. With 6 of 12 bytes stored, at most 6 more are offered.
    if (command_size_ >= kHeaderSizeEnd) left = std::min<size_t>(left, CommandSize() - command_size_);
  } else {
    left = response_.size() - response_pos_;
  }
  return static_cast<uint16_t>(std::min<size_t>(burst_count_, left));
}

void FifoTpmModel::WriteStsLow(uint8_t value) {
  constexpr uint8_t kActions = kStsCommandReady | kStsGo | kStsResponseRetry;
  const uint8_t action = value & kActions;
  if ((value & ~kActions) != 0) ProtocolError("TPM_STS write sets read-only bits: " + Hex(value));
  if (SeveralBits(action)) {
    ProtocolError("TPM_STS write with more than one request: " + Hex(value));
    // The whole write is dropped, unlike one with read-only bits, whose single valid request is
    // still carried out.
    return;
  }
  switch (action) {
    case kStsCommandReady:
      if (state_ == FifoState::Execution) {
        // The command runs to its end; its response is dropped and the TPM
        // is ready after that.
        abort_at_completion_ = true;
      } else if (state_ != FifoState::Ready) {
        // From Idle, Reception or Completion this discards whatever was there. In Ready the
        // request has no effect.
        EnterReady();
      }
      break;
    case kStsGo:
      if (state_ != FifoState::Reception || !CommandComplete()) {
        ProtocolError(std::string("tpmGo without a whole command, in state ") + StateName(state_));
        break;
      }
      // active_ holds a value here, because both bus paths let status writes through only from the
      // active locality.
      current_ = StartCommand({command_.data(), command_size_}, *active_);
      state_ = FifoState::Execution;
      abort_at_completion_ = false;
      // What is left of the sending burst must not count towards response bytes.
      run_left_ = 0;
      sts_valid_.Fall();
      expect_clear_.Fall();
      break;
    case kStsResponseRetry:
      if (state_ != FifoState::Completion) {
        ProtocolError(std::string("responseRetry in state ") + StateName(state_));
        break;
      }
      // Rewinds to the first byte, and the driver needs a fresh burst count. data_avail_seen_
      // keeps its value, so a response already seen cannot be cancelled after a retry.
      response_pos_ = 0;
      run_left_ = 0;
      data_avail_.Due();
      burst_receive_.Due();
      break;
    default:
      break;
  }
}

void FifoTpmModel::WriteStsHigh(uint8_t locality, uint8_t value) {
  // The empty check guards the index into the log. A command already cancelled, or one whose
  // response will be dropped anyway, takes no further cancel.
  if ((value & kStsCancel) != 0 && !log_.empty() && !log_[current_].cancelled && !abort_at_completion_) {
    if (state_ == FifoState::Execution) {
      CancelCommand(current_);
    } else if (state_ == FifoState::Completion && !data_avail_seen_ && response_pos_ == 0) {
      // The driver has not seen the response yet: to it the command is
      // still running, so the cancel still lands.
      CancelCommand(current_);
      // Back in Execution, the command delivers its response through EndExecution once that is
      // due.
      state_ = FifoState::Execution;
      response_.clear();
      sts_valid_.Fall();
      data_avail_.Fall();
    }
  }
  if ((value & kStsResetEstablishment) != 0) {
    // Only localities 3 and up may clear the flag; from then on bit 0 of TPM_ACCESS reads 1 in
    // every page.
    if (locality >= 3) {
      config_.established = false;
    } else {
      ProtocolError("resetEstablishmentBit written from locality " + std::to_string(locality));
    }
  }
  if ((value & ~(kStsCancel | kStsResetEstablishment)) != 0) {
    // Shifted back to its place in the 32-bit register, so the message shows the value as a word
    // write would have it.
    ProtocolError("TPM_STS write sets reserved bits: " + Hex(uint32_t{value} << 24));
  }
}

// --- data FIFO

// Counts one byte against the run the last burst-count read announced. A
// driver that moves more bytes than that overruns the FIFO.
void FifoTpmModel::UseRunByte(const char* what) {
  // An overrun is only reported: the callers still move the byte, and the run stays at 0 instead
  // of wrapping.
  if (run_left_ == 0) {
    ProtocolError(std::string(what) + " beyond the burst count");
    return;
  }
  --run_left_;
}

uint8_t FifoTpmModel::ReadFifo() {
  // Within a run and short of the last byte: nothing but the byte changes.
  if (run_left_ > 1 && state_ == FifoState::Completion && response_pos_ + 1 < response_.size()) [[likely]] {
    --run_left_;
    return response_[response_pos_++];
  }
  if (!Receiving()) {
    // The position does not move, so reading past the end leaves the response intact for a
    // responseRetry.
    ProtocolError(std::string("data FIFO read with no response byte, in state ") + StateName(state_));
    return 0xFF;
  }
  // Remembered so that only the byte that ends a run makes the next burst count due; a byte beyond
  // the burst does not. With a burst of 4 on a 10-byte response, the fourth byte does so.
  const bool had_run = run_left_ != 0;
  UseRunByte("response byte read");
  const uint8_t byte = response_[response_pos_++];
  if (response_pos_ == response_.size()) {
    // The state stays Completion after the last byte, which is what lets responseRetry replay the
    // response.
    data_avail_.Fall();
  } else if (had_run && run_left_ == 0) {
    burst_receive_.Due();
  }
  return byte;
}

void FifoTpmModel::WriteFifo(uint8_t byte) {
  // Within a run, past the header and short of the last byte the header
  // announces: nothing but the byte changes.
  if (run_left_ > 1 && state_ == FifoState::Reception && command_size_ >= kHeaderSizeEnd &&
      command_size_ < kFifoBufferSize && command_size_ + 1 < CommandSize()) [[likely]] {
    --run_left_;
    command_[command_size_++] = byte;
    return;
  }
  if (state_ == FifoState::Ready) {
    // The first byte starts the command, and from here the register shows Expect instead of
    // commandReady.
    state_ = FifoState::Reception;
    command_size_ = 0;
    overflow_reported_ = false;
    command_ready_.Fall();
  } else if (state_ != FifoState::Reception) {
    ProtocolError(std::string("command byte written in state ") + StateName(state_));
    return;
  }
  if (CommandComplete()) {
    ProtocolError("command byte beyond the size in its header");
    return;
  }
  // Reached when the header announces more than the buffer holds. Such a command never becomes
  // complete, so tpmGo is refused; the error is reported once per command.
  if (command_size_ >= kFifoBufferSize) {
    if (!overflow_reported_) ProtocolError("command longer than the TPM's buffer");
    overflow_reported_ = true;
    return;
  }
  const bool had_run = run_left_ != 0;
  UseRunByte("command byte written");
  command_[command_size_++] = byte;
  if (CommandComplete()) {
    // The driver sees Expect drop and the valid bit return only when these signals are let through
    // in ReadSts.
    expect_clear_.Due();
    sts_valid_.Due();
  } else if (had_run && run_left_ == 0 && Sending()) {
    burst_send_.Due();
  }
}

// --- identification

uint32_t FifoTpmModel::InterfaceId() const {
  // A configured value wins for either kind. The lock bit is added on top, so it shows whatever
  // the source.
  uint32_t value;
  if (config_.interface_id) {
    value = *config_.interface_id;
  } else if (kind_ == FifoKind::Tis) {
    value = 0xFFFFFFFF;  // not decoded: the bus floats
  } else {
    value = kPtpFifoInterfaceId | uint32_t{config_.rid} << 24;
  }
  return selector_lock_ ? value | kInterfaceSelectorLock : value;
}

void FifoTpmModel::WriteInterfaceId(uint32_t value) {
  if (kind_ == FifoKind::Tis && !config_.interface_id) {
    ProtocolError("TPM_INTERFACE_ID written on a TIS TPM, which does not decode it: " + Hex(value));
    return;
  }
  // Only the selector (bits 18..17) and its lock are writable, and the
  // selector only until the lock is set. This TPM has no other interface
  // to switch to.
  const uint32_t current = InterfaceId();
  // The shift binds before the mask, so this compares bits 18 and 17 only. The written selector is
  // not stored.
  if (!selector_lock_ && ((value ^ current) >> 17 & 3) != 0) {
    ProtocolError("interface selector set to an interface this TPM does not have: " + Hex(value));
  }
  // Sticks until ResetRegisters; no write can clear it.
  if ((value & kInterfaceSelectorLock) != 0) selector_lock_ = true;
}

// --- bus

uint32_t FifoTpmModel::Read(uint32_t offset, unsigned width) {
  // Must come before anything else: until the lanes are closed, the run and the buffer positions
  // lack the bytes the bus moved on its own.
  CloseLanes();
  Tick();
  if (ActiveDataFifoByte(offset, width)) [[likely]] {
    const uint8_t byte = ReadFifo();
    // Opened after the byte is taken, so the lane starts at the next one.
    OpenReadLane(offset);
    return byte;
  }
  // A byte of TPM_STS of the active locality: what a driver polls and
  // reads the burst count from, as ReadRegister gives it.
  const uint32_t sts_byte = offset % kTpmLocalityStride - kSts;
  // The subtraction is unsigned, so a register below kSts wraps to a huge number and the single
  // comparison rejects both sides. With no active locality the last test fails too.
  if (width == 1 && sts_byte < 4 && active_ == offset / kTpmLocalityStride) [[likely]]
    return (ReadSts(sts_byte == 1) >> (8 * sts_byte)) & 0xFF;
  return ReadRegister(offset, width);
}

void FifoTpmModel::Write(uint32_t offset, unsigned width, uint32_t value) {
  CloseLanes();
  Tick();
  if (ActiveDataFifoByte(offset, width)) [[likely]] {
    WriteFifo(static_cast<uint8_t>(value));
    OpenWriteLane(offset);
    return;
  }
  // TPM_STS's low byte of the active locality: the driver's requests.
  if (width == 1 && offset % kTpmLocalityStride == kSts && active_ == offset / kTpmLocalityStride) [[likely]]
    return WriteStsLow(static_cast<uint8_t>(value));
  WriteRegister(offset, width, value);
}

// --- lanes

// The response bytes the bus may give on its own after this one: those
// that leave the run unfinished, which is all ReadFifo does with them, or,
// when the run holds the rest of the response, all of it (data available
// then falls as the lane closes, before any access that could show it).
void FifoTpmModel::OpenReadLane(uint32_t offset) {
  if (state_ != FifoState::Completion || run_left_ == 0 || response_pos_ >= response_.size()) return;
  const uint32_t left = static_cast<uint32_t>(response_.size() - response_pos_);
  // With 10 bytes left and a run of 4 the lane gets 3, and the fourth goes through ReadFifo, which
  // makes the next burst count due. With 3 left and a run of 4 it gets all 3.
  const uint32_t bytes = left <= run_left_ ? left : run_left_ - 1;
  machine_.OpenLane(LaneKind::Read, this, {offset, 1, bytes, response_.data() + response_pos_, 1});
  reading_lane_ = true;
}

// The command bytes the bus may take on its own after this one: those
// that leave the run unfinished, the command short of the size its
// header gives and the buffer not full, which is all WriteFifo does with
// them. Within the header no byte but the size field's last can end the
// command: there the lane takes the bytes up to that one.
void FifoTpmModel::OpenWriteLane(uint32_t offset) {
  if (state_ != FifoState::Reception || run_left_ < 2) return;
  uint32_t bytes;
  if (command_size_ + 1 < kHeaderSizeEnd) {
    // After the first byte this allows up to 4 more, bytes 1 to 4. Byte 5 completes the size field
    // and has to pass through WriteFifo, which checks for the end.
    bytes = std::min(run_left_ - 1, static_cast<uint32_t>(kHeaderSizeEnd - 1 - command_size_));
  } else if (command_size_ < kHeaderSizeEnd || command_size_ >= kFifoBufferSize || command_size_ + 1 >= CommandSize()) {
    return;
  } else {
    // For a 12-byte command with 6 stored, a run of 8 and ample room, the lane takes 5 bytes; the
    // twelfth goes through WriteFifo, which marks the command complete.
    bytes = std::min({run_left_ - 1, CommandSize() - static_cast<uint32_t>(command_size_) - 1,
                      static_cast<uint32_t>(kFifoBufferSize - command_size_)});
  }
  machine_.OpenLane(LaneKind::Write, this, {offset, 1, bytes, command_.data() + command_size_, 1});
  writing_lane_ = true;
}

void FifoTpmModel::TakeLanes() {
  if (reading_lane_) {
    const uint32_t bytes = machine_.CloseLane(LaneKind::Read, this);
    // Cannot underflow, as a lane is never opened for more bytes than the run has left.
    run_left_ -= bytes;
    response_pos_ += bytes;
    if (bytes != 0 && response_pos_ == response_.size()) data_avail_.Fall();
    reading_lane_ = false;
  }
  if (writing_lane_) {
    const uint32_t bytes = machine_.CloseLane(LaneKind::Write, this);
    run_left_ -= bytes;
    // No check for a complete command is needed, because a write lane stops short of the last
    // byte.
    command_size_ += bytes;
    writing_lane_ = false;
  }
}

uint32_t FifoTpmModel::ReadRegister(uint32_t offset, unsigned width) {
  const uint32_t all_ones = width == 1 ? 0xFF : 0xFFFFFFFF;
  const uint8_t locality = static_cast<uint8_t>(offset / kTpmLocalityStride);
  const uint32_t reg = offset % kTpmLocalityStride;
  if ((width != 1 && width != 4) || (width == 4 && reg % 4 != 0)) {
    ProtocolError("read of width " + std::to_string(width) + " at " + Hex(offset));
    return all_ones;
  }
  const uint32_t word = reg & ~3u;
  const uint32_t byte_index = reg & 3;
  const auto pick = [&](uint32_t value) { return width == 4 ? value : (value >> (byte_index * 8)) & 0xFF; };
  // The second FIFO address exists only in the PTP kind; on a TIS TPM it falls through to the
  // default and reads 0.
  const bool fifo = word == kDataFifo || (kind_ == FifoKind::PtpFifo && word == kXDataFifo);
  const bool active = active_ == locality;

  if (fifo) {
    if (!active) {
      ProtocolError("data FIFO read from locality " + std::to_string(locality) + ", which is not active");
      return all_ones;
    }
    uint32_t value = 0;
    // Each byte counts against the run, the first one landing in the low bits: 80 01 00 00 reads
    // as 0x00000180. If the response ends midway, the remaining lanes are filled with 0xFF and
    // reported.
    for (unsigned i = 0; i < width; ++i) value |= uint32_t{ReadFifo()} << (8 * i);
    return value;
  }
  switch (word) {
    case kAccess:
      return byte_index == 0 ? ReadAccess(locality) : 0;
    case kIntEnable:
      return pick(int_enable_);
    case kIntVector:
      return pick(int_vector_);
    case kIntStatus:
      return 0;
    case kIntfCapability:
      return pick(
          config_.intf_capability.value_or(kind_ == FifoKind::PtpFifo ? kPtpFifoIntfCapability : kTisIntfCapability));
    case kSts:
      // Unlike a FIFO read, polling the status from an inactive locality is no protocol error.
      if (!active) return all_ones;
      // Polling byte 0 alone neither latches a new burst count nor renews the run.
      return pick(ReadSts(width == 4 || byte_index == 1));
    case kInterfaceId:
      return pick(InterfaceId());
    case kDidVid:
      return pick(config_.did_vid);
    case kRid:
      return pick(config_.rid);
    default:
      return 0;
  }
}

void FifoTpmModel::WriteRegister(uint32_t offset, unsigned width, uint32_t value) {
  const uint8_t locality = static_cast<uint8_t>(offset / kTpmLocalityStride);
  const uint32_t reg = offset % kTpmLocalityStride;
  if ((width != 1 && width != 4) || (width == 4 && reg % 4 != 0)) {
    ProtocolError("write of width " + std::to_string(width) + " at " + Hex(offset));
    return;
  }
  const uint32_t word = reg & ~3u;
  const uint32_t byte_index = reg & 3;
  const bool fifo = word == kDataFifo || (kind_ == FifoKind::PtpFifo && word == kXDataFifo);
  const bool active = active_ == locality;
  // TPM_ACCESS is left out of this check, since an inactive locality has to write it to request
  // the TPM.
  if ((fifo || word == kSts) && !active) {
    ProtocolError("write to " + Hex(reg) + " from locality " + std::to_string(locality) + ", which is not active");
    return;
  }

  if (fifo) {
    for (unsigned i = 0; i < width; ++i) WriteFifo(static_cast<uint8_t>(value >> (8 * i)));
    return;
  }
  switch (word) {
    case kAccess:
      if (byte_index != 0 || (width == 4 && (value >> 8) != 0)) {
        ProtocolError("write to the reserved bytes after TPM_ACCESS at " + Hex(offset));
      }
      // The low byte is acted on even when the bytes above it were reported.
      if (byte_index == 0) WriteAccess(locality, static_cast<uint8_t>(value));
      return;
    case kIntEnable:
      int_enable_ = width == 4 ? value : ReplaceByte(int_enable_, byte_index, value);
      return;
    case kIntVector:
      if (byte_index == 0) int_vector_ = static_cast<uint8_t>(value);
      return;
    case kIntStatus:
      return;  // write-one-to-clear, and no interrupt is ever pending
    case kSts:
      if (width == 4) {
        // The low byte goes first, so one word write of 0x01000020 after a whole command starts it
        // and then cancels it. The burst count bits of a word write are ignored.
        WriteStsLow(static_cast<uint8_t>(value));
        if ((value >> 24) != 0) WriteStsHigh(locality, static_cast<uint8_t>(value >> 24));
      } else if (byte_index == 0) {
        WriteStsLow(static_cast<uint8_t>(value));
      } else if (byte_index == 3) {
        WriteStsHigh(locality, static_cast<uint8_t>(value));
      } else {
        ProtocolError("write to the read-only burst count at " + Hex(offset));
      }
      return;
    case kInterfaceId:
      // A byte write is merged into the present value, so the untouched bytes compare as unchanged
      // and only the written byte can alter the selector or set the lock.
      WriteInterfaceId(width == 4 ? value : ReplaceByte(InterfaceId(), byte_index, value));
      return;
    default:
      ProtocolError("write to read-only or unknown register " + Hex(reg) + ": " + Hex(value));
      return;
  }
}

}  // namespace sim
