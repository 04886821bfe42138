/*
 * Models a TPM's CRB register interface for a simulated machine: bus accesses come in through Read
 * and Write, which decode the locality page, check the width and pass on to register handlers or
 * the data buffer. A command passes through idle, ready, executing and completed; the request,
 * start and cancel registers drive these steps, and SettleExecution puts the response where the
 * command was. Changes a driver has to poll for are held as a "due" flag paired with an Awaited
 * signal, so a read may still show the old value after the state has moved. Lanes let the machine
 * reach the buffer and transfer registers directly, and must be closed before a state change makes
 * such direct access wrong.
 */
#include "sim/models/crb_model.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>
#include <utility>

namespace sim {
namespace {

constexpr uint32_t kResponseHeaderSize = 10;
// Works as a mask only while the locality stride is a power of two.
constexpr uint32_t kPageMask = kTpmLocalityStride - 1;

uint32_t BufferAddress(uint8_t locality) { return kTpmBaseAddress + kTpmLocalityStride * locality + kCrbDataBuffer; }

// The value a refused read returns: 0xFF for a byte, and 32 ones for any other width, including
// widths the model does not decode.
uint32_t AllOnes(unsigned width) { return width == 1 ? 0xFFu : 0xFFFFFFFFu; }

// Read and Write pass the offset from the start of the TPM's range, so it includes the locality
// page; the register handlers pass the offset within a page. Text beyond the array is cut off by
// snprintf.
std::string Describe(const char* what, uint32_t offset, unsigned width, uint32_t value) {
  char text[160];
  std::snprintf(text, sizeof text, "CRB: %s (offset 0x%04x, %u-bit, value 0x%08x)", what, offset, width * 8, value);
  return text;
}

// The names are indexed by the numeric value of State, so they must stay in the order of its
// enumerators.
const char* StateName(int state) {
  static constexpr const char* kNames[] = {"idle", "ready", "executing", "completed"};
  return kNames[state];
}

}  // namespace

CrbTpmModel::CrbTpmModel(Machine& machine, TpmEngine& engine, TpmModelConfig config, CrbModelOptions options)
    : TpmModel(machine, engine, std::move(config)), options_(options) {
  ResetRegisters();
}

// Brings the model to its power-on state, from the constructor and on later resets. The order
// matters at both ends: lanes close before the memory behind them is rewritten, and the initial
// locality is granted last.
void CrbTpmModel::ResetRegisters() {
  // An open lane stores straight into the model's arrays without passing Write, so none may
  // survive into the reset state, where no locality is active.
  CloseLanes();
  (void)machine_.CloseLane(LaneKind::WordWrite, this);
  active_.reset();
  pending_request_.fill(false);
  been_seized_.fill(false);
  state_ = State::Idle;
  cmd_ready_pending_ = false;
  cancel_ = 0;
  // The engine's cancel line is lowered only if it is up, so a plain reset makes no needless call
  // to the engine.
  if (engine_cancel_) SetEngineCancel(false);
  int_enable_ = 0;
  // The control area points at locality 0's data buffer out of reset, so a
  // driver that never writes an address register still addresses it.
  transfer_[kCmdSize] = kCrbDataBufferSize;
  transfer_[kCmdLaddr] = BufferAddress(0);
  transfer_[kCmdHaddr] = 0;
  transfer_[kRspSize] = kCrbDataBufferSize;
  transfer_[kRspLaddr] = BufferAddress(0);
  transfer_[kRspHaddr] = 0;
  selector_locked_ = false;
  running_ = 0;
  running_cancelled_ = false;
  buffer_.fill(0);

  // With a due flag false, ReadRegister does not consult the matching signal and reports the
  // settled value at once.
  assigned_due_ = granted_due_ = false;
  cmd_ready_clear_due_ = go_idle_clear_due_ = false;
  idle_clear_due_ = idle_set_due_ = start_clear_due_ = false;
  for (Awaited* signal : {&loc_valid_, &loc_assigned_, &loc_granted_, &cmd_ready_clear_, &go_idle_clear_, &idle_clear_,
                          &idle_set_, &start_clear_}) {
    signal->Reset();
  }
  // Must follow the loop, which would otherwise undo it: the valid bit becomes due afresh after
  // reset.
  loc_valid_.Due();
  // Grant sets active_ and starts the assigned and granted signals, all of which the lines above
  // clear, so it has to come last. A configured locality out of range is ignored and the TPM
  // starts with none active.
  if (config_.initial_locality && *config_.initial_locality < kTpmLocalities) Grant(*config_.initial_locality);
}

// Callers have already refused widths other than 1 and 4, so past the first test the access is a
// single byte.
bool CrbTpmModel::WidthDecoded(uint32_t page_offset, unsigned width, bool write) const {
  if (width == 4) return true;
  // The CRB-only flavour takes one byte access in all: a read of the lowest byte of the interface
  // identifier.
  if (options_.flavour == CrbFlavour::CrbOnly) return !write && page_offset == kCrbInterfaceId;
  // A PTP CRB TPM reads any byte lane; of the writes it takes bytes only in
  // the data buffer.
  return !write || page_offset >= kCrbDataBuffer;
}

uint32_t CrbTpmModel::Read(uint32_t offset, unsigned width) {
  // Lanes are closed on entry and reopened only by a data buffer access, so after a register
  // access the next buffer access comes through here again and is checked against the new state.
  CloseLanes();
  Settle();
  const uint8_t locality = static_cast<uint8_t>(offset / kTpmLocalityStride);
  const uint32_t page_offset = offset & kPageMask;
  if ((width != 1 && width != 4) || (width == 4 && (page_offset & 3) != 0)) {
    ProtocolError(Describe("misaligned or undecoded read", offset, width, 0));
    return AllOnes(width);
  }
  if (!WidthDecoded(page_offset, width, false)) {
    ProtocolError(Describe("read of a width this TPM does not decode", offset, width, 0));
    return AllOnes(width);
  }
  if (page_offset >= kCrbDataBuffer) {
    const uint32_t at = page_offset - kCrbDataBuffer;
    uint32_t value = 0;
    // The lowest address gives the lowest byte: buffer bytes 80 01 00 00 read as the word
    // 0x00000180.
    for (unsigned i = 0; i < width; ++i) value |= static_cast<uint32_t>(buffer_[at + i]) << (8 * i);
    OpenLanes(locality);
    return value;
  }
  const uint32_t lane = page_offset & 3;
  // A byte read fetches the whole aligned register and shifts: offset 1 of a register gives lane
  // 1, so bits 8 to 15. It therefore counts as a read of the register for any signal still
  // awaited.
  const uint32_t value = ReadRegister(locality, page_offset - lane) >> (8 * lane);
  return value & AllOnes(width);
}

void CrbTpmModel::Write(uint32_t offset, unsigned width, uint32_t value) {
  CloseLanes();
  Settle();
  const uint8_t locality = static_cast<uint8_t>(offset / kTpmLocalityStride);
  const uint32_t page_offset = offset & kPageMask;
  if ((width != 1 && width != 4) || (width == 4 && (page_offset & 3) != 0)) {
    ProtocolError(Describe("misaligned or undecoded write", offset, width, value));
    return;
  }
  if (!WidthDecoded(page_offset, width, true)) {
    ProtocolError(Describe("write of a width this TPM does not decode", offset, width, value));
    return;
  }
  // Locality requests go through any page; the control area and the data
  // buffer belong to the active locality.
  const bool control_area = page_offset >= kCrbCtrlReq;
  // An empty active_ compares unequal to any locality, so with no locality active the control area
  // and buffer refuse writes. The handlers behind this check may rely on active_ being set.
  if (control_area && active_ != locality) {
    ProtocolError(Describe("control-area write from a locality that is not active", offset, width, value));
    return;
  }
  if (page_offset >= kCrbDataBuffer) {
    WriteBuffer(page_offset - kCrbDataBuffer, width, value);
    // Called even if WriteBuffer refused the data; OpenLanes checks the state itself and opens the
    // write lane only where a write would be accepted.
    OpenLanes(locality);
    return;
  }
  WriteRegister(locality, page_offset, value);
}

uint32_t CrbTpmModel::ReadRegister(uint8_t locality, uint32_t reg) {
  switch (reg) {
    case kCrbLocState:
      return LocState();
    case kCrbLocSts: {
      // A locality that is not active sees only whether it was seized. That mark stays until the
      // locality is granted again or the registers are reset.
      if (active_ != locality) return been_seized_[locality] ? kCrbLocStsBeenSeized : 0;
      // The due flag is tested first, so HideOnRead is asked only while a change is under way;
      // when it returns true this read shows the old value. The other awaited bits follow the same
      // pattern.
      const bool hidden = granted_due_ && loc_granted_.HideOnRead();
      return hidden ? 0 : kCrbLocStsGranted;
    }
    case kCrbIntfCapability:
      return config_.intf_capability.value_or(0);
    case kCrbInterfaceId:
      return InterfaceId();
    case kCrbInterfaceIdHigh:
      return config_.did_vid;
    case kCrbCtrlReq: {
      uint32_t value = 0;
      // Command ready reads as set for two reasons: the request is stuck after completion without
      // idle bypass, or it was accepted and its clearing is not visible yet.
      if (cmd_ready_pending_ || (cmd_ready_clear_due_ && cmd_ready_clear_.HideOnRead())) value |= kCrbReqCmdReady;
      if (go_idle_clear_due_ && go_idle_clear_.HideOnRead()) value |= kCrbReqGoIdle;
      return value;
    }
    case kCrbCtrlSts: {
      bool idle;
      // Each direction has its own signal: in the idle state the bit may still be late to rise,
      // and in the other states it may still be late to fall.
      if (state_ == State::Idle) {
        idle = !(idle_set_due_ && idle_set_.HideOnRead());
      } else {
        idle = idle_clear_due_ && idle_clear_.HideOnRead();
      }
      return (options_.fatal_error ? kCrbStsError : 0) | (idle ? kCrbStsIdle : 0);
    }
    case kCrbCtrlCancel:
      return cancel_;
    case kCrbCtrlStart: {
      // Start stays set through execution and then until its delayed clearing shows, so a driver
      // polling it may see the command as running a little after the response is in the buffer.
      const bool running = state_ == State::Executing || (start_clear_due_ && start_clear_.HideOnRead());
      return running ? kCrbStart : 0;
    }
    case kCrbIntEnable:
      return int_enable_;
    case kCrbCtrlCmdSize:
      return transfer_[kCmdSize];
    case kCrbCtrlCmdLaddr:
      return transfer_[kCmdLaddr];
    case kCrbCtrlCmdHaddr:
      return transfer_[kCmdHaddr];
    case kCrbCtrlRspSize:
      return transfer_[kRspSize];
    case kCrbCtrlRspAddr:
      return transfer_[kRspLaddr];
    case kCrbCtrlRspAddrHigh:
      return transfer_[kRspHaddr];
    default:
      return 0;  // TPM_LOC_CTRL (write-only), interrupt status, reserved
  }
}

void CrbTpmModel::WriteRegister(uint8_t locality, uint32_t reg, uint32_t value) {
  switch (reg) {
    case kCrbLocCtrl:
      WriteLocCtrl(locality, value);
      return;
    case kCrbInterfaceId: {
      // Only the selector and its lock are writable. The lock holds until
      // TPM_Init; switching the interface itself is not modelled.
      const bool switches = (value & kCrbIdSelectorMask) != (InterfaceId() & kCrbIdSelectorMask);
      // Writing back the current selector is accepted quietly, and after locking a different
      // selector is ignored without an error. The lock is taken after this test, so a write that
      // both switches and locks is still reported.
      if (switches && !selector_locked_) {
        ProtocolError(Describe("interface selector changed (not modelled)", reg, 4, value));
      }
      if ((value & kCrbIdSelectorLock) != 0) selector_locked_ = true;
      return;
    }
    case kCrbCtrlReq:
      WriteCtrlReq(value);
      return;
    case kCrbCtrlCancel:
      WriteCancel(value);
      return;
    case kCrbCtrlStart:
      WriteStart(value);
      return;
    case kCrbIntEnable:
      // Stored for reading back only; nothing here acts on it.
      int_enable_ = value;
      return;
    case kCrbIntSts:
      return;  // write 1 to clear; no interrupt is ever raised
    case kCrbCtrlCmdSize:
      transfer_[kCmdSize] = value;
      return;
    case kCrbCtrlCmdLaddr:
      transfer_[kCmdLaddr] = value;
      return;
    case kCrbCtrlCmdHaddr:
      transfer_[kCmdHaddr] = value;
      return;
    case kCrbCtrlRspSize:
      transfer_[kRspSize] = value;
      return;
    case kCrbCtrlRspAddr:
      transfer_[kRspLaddr] = value;
      return;
    case kCrbCtrlRspAddrHigh:
      transfer_[kRspHaddr] = value;
      return;
    case kCrbLocState:
    case kCrbLocSts:
    case kCrbIntfCapability:
    case kCrbInterfaceIdHigh:
    case kCrbCtrlSts:
      ProtocolError(Describe("write to a read-only register", reg, 4, value));
      return;
    default:
      ProtocolError(Describe("write to a reserved register", reg, 4, value));
      return;
  }
}

// Takes no locality because the answer is the same from any page. Until the assignment becomes
// visible, both the assigned bit and the active locality number are left out.
uint32_t CrbTpmModel::LocState() {
  uint32_t value = config_.established ? kCrbLocStateEstablished : 0;
  if (!loc_valid_.HideOnRead()) value |= kCrbLocStateValid;
  if (active_ && !(assigned_due_ && loc_assigned_.HideOnRead())) {
    value |= kCrbLocStateAssigned | (static_cast<uint32_t>(*active_) << kCrbLocStateActiveShift);
  }
  return value;
}

uint32_t CrbTpmModel::InterfaceId() const {
  uint32_t value = config_.interface_id.value_or(
      kCrbIdTypeCrb | kCrbIdVersionCrb | kCrbIdCapLocality | (options_.idle_bypass ? kCrbIdCapIdleBypass : 0) |
      kCrbIdCapDataXfer64 | kCrbIdCapCrb | kCrbIdSelectorCrb | (static_cast<uint32_t>(config_.rid) << kCrbIdRidShift));
  // The lock bit is added even to an identifier given by the configuration, so a driver can read
  // back that its lock took effect.
  if (selector_locked_) value |= kCrbIdSelectorLock;
  return value;
}

void CrbTpmModel::WriteLocCtrl(uint8_t locality, uint32_t value) {
  // Comes before the checks, so a zero or malformed write makes the valid bit due again too.
  loc_valid_.Due();
  if (value == 0) return;
  if ((value & ~0xFu) != 0 || SeveralBits(value)) {
    ProtocolError(Describe("TPM_LOC_CTRL with more than one request", kCrbLocCtrl, 4, value));
    return;
  }
  switch (value) {
    case kCrbLocCtrlRequest:
      if (!active_) {
        Grant(locality);
      } else if (*active_ != locality) {
        // The request waits until the active locality relinquishes. A request from the locality
        // that is already active changes nothing.
        pending_request_[locality] = true;
      }
      return;
    case kCrbLocCtrlRelinquish:
      // A locality that is not active thereby withdraws its waiting request.
      pending_request_[locality] = false;
      if (active_ == locality) {
        // Example: locality 0 relinquishes while 1 and 3 wait; the loop starts at the top and
        // grants 3, and 1 stays pending for the next relinquish.
        Release();
        // The highest pending locality is granted next.
        for (int l = kTpmLocalities - 1; l >= 0; --l) {
          if (pending_request_[l]) {
            Grant(static_cast<uint8_t>(l));
            break;
          }
        }
      }
      return;
    case kCrbLocCtrlSeize:
      // Only a higher locality takes the TPM from the active one.
      if (!active_) {
        Grant(locality);
      } else if (locality > *active_) {
        // Must precede Release, which empties active_ and with it the number of the locality that
        // lost the TPM.
        been_seized_[*active_] = true;
        Release();
        Grant(locality);
      }
      return;
    case kCrbLocCtrlResetEstablishment:
      if (locality >= 3) config_.established = false;  // ignored from localities 0..2
      return;
    default:
      return;
  }
}

// The command and response addresses and sizes, which the TPM only
// stores, as a word lane of the active locality's page in either flavour,
// open while the locality is.
void CrbTpmModel::OpenTransferLane(uint8_t locality) {
  static_assert(std::endian::native == std::endian::little, "a word lane stores the bus's byte order");
  // Guarantees that the registers lie without gaps on the bus, so one lane over transfer_ puts a
  // word where WriteRegister would. The array's index order must match the register order.
  static_assert(kCrbCtrlRspAddrHigh - kCrbCtrlCmdSize == 4 * (kTransferRegisters - 1));
  machine_.OpenLane(LaneKind::WordWrite, this,
                    {kTpmLocalityStride * locality + kCrbCtrlCmdSize, 4 * kTransferRegisters, 0xFFFFFFFF,
                     reinterpret_cast<uint8_t*>(transfer_.data()), 0});
}

// Called only with no locality active: callers test active_ or call Release first. That keeps a
// single transfer lane open, on the page of the active locality.
void CrbTpmModel::Grant(uint8_t locality) {
  OpenTransferLane(locality);
  active_ = locality;
  pending_request_[locality] = false;
  been_seized_[locality] = false;
  assigned_due_ = true;
  loc_assigned_.Due();
  granted_due_ = true;
  loc_granted_.Due();
}

// Ends the active locality's hold but leaves state_ and the buffer as they are; the command state
// belongs to the TPM, not to the locality.
void CrbTpmModel::Release() {
  (void)machine_.CloseLane(LaneKind::WordWrite, this);
  active_.reset();
  assigned_due_ = false;
  loc_assigned_.Fall();
  granted_due_ = false;
  loc_granted_.Fall();
}

void CrbTpmModel::WriteCtrlReq(uint32_t value) {
  if (value == 0) return;
  if ((value & ~(kCrbReqCmdReady | kCrbReqGoIdle)) != 0 || value == (kCrbReqCmdReady | kCrbReqGoIdle)) {
    ProtocolError(Describe("TPM_CRB_CTRL_REQ with more than one request", kCrbCtrlReq, 4, value));
    return;
  }
  if (state_ == State::Executing) {
    ProtocolError(Describe("TPM_CRB_CTRL_REQ written while a command executes", kCrbCtrlReq, 4, value));
    return;
  }
  // Go idle is taken from ready, completed and idle alike, and is the way out of completed when
  // idle bypass is not offered.
  if (value == kCrbReqGoIdle) {
    EnterIdle();
    return;
  }
  if (state_ == State::Completed && !options_.idle_bypass) {
    // Without idle bypass the TPM leaves the completed state only for idle;
    // the request stays pending until the driver asks for idle.
    cmd_ready_pending_ = true;
    ProtocolError(Describe("command ready after completion without idle bypass", kCrbCtrlReq, 4, value));
    return;
  }
  EnterReady();
}

void CrbTpmModel::EnterReady() {
  // Only a real departure from idle makes the idle bit fall. With idle bypass, going from
  // completed to ready leaves the bit clear throughout.
  if (state_ == State::Idle) {
    idle_set_due_ = false;
    idle_set_.Fall();
    idle_clear_due_ = true;
    idle_clear_.Due();
  }
  state_ = State::Ready;
  cmd_ready_pending_ = false;
  // The two request bits are reported together, so a go idle whose clearing has not shown yet must
  // be dropped, or it would read as set beside command ready.
  go_idle_clear_due_ = false;
  go_idle_clear_.Fall();
  cmd_ready_clear_due_ = true;
  cmd_ready_clear_.Due();
}

// Mirror of EnterReady: the opposite edge of the idle bit and the opposite request are dropped
// before the new ones become due, and any command ready left pending after completion is
// forgotten.
void CrbTpmModel::EnterIdle() {
  if (state_ != State::Idle) {
    idle_clear_due_ = false;
    idle_clear_.Fall();
    idle_set_due_ = true;
    idle_set_.Due();
  }
  state_ = State::Idle;
  cmd_ready_pending_ = false;
  cmd_ready_clear_due_ = false;
  cmd_ready_clear_.Fall();
  go_idle_clear_due_ = true;
  go_idle_clear_.Due();
}

void CrbTpmModel::WriteCancel(uint32_t value) {
  if ((value & ~kCrbCancel) != 0) {
    ProtocolError(Describe("reserved bits in TPM_CRB_CTRL_CANCEL", kCrbCtrlCancel, 4, value));
    return;
  }
  cancel_ = value;
  if (value == 0) {
    // Lowering the line does not revive a command already cancelled; running_cancelled_ stays set
    // until the next start.
    SetEngineCancel(false);
  } else if (state_ == State::Executing && !running_cancelled_) {
    // Makes sure CancelCommand is called once per command, however often the driver writes the
    // cancel bit.
    running_cancelled_ = true;
    CancelCommand(running_);
  } else {
    SetEngineCancel(true);  // nothing runs: the line is raised, no command is affected
  }
}

// Reserved bits and a wrong state refuse the start. A raised cancel, odd addresses or odd sizes
// are reported, but the command still runs from the model's own buffer.
void CrbTpmModel::WriteStart(uint32_t value) {
  if ((value & ~kCrbStart) != 0) {
    ProtocolError(Describe("reserved bits in TPM_CRB_CTRL_START", kCrbCtrlStart, 4, value));
    return;
  }
  if (value == 0) return;  // writing 0 has no effect
  if (state_ != State::Ready) {
    char what[64];
    std::snprintf(what, sizeof what, "START in the %s state", StateName(static_cast<int>(state_)));
    ProtocolError(Describe(what, kCrbCtrlStart, 4, value));
    return;
  }
  if (cancel_ != 0) ProtocolError(Describe("START with the cancel still raised", kCrbCtrlStart, 4, value));
  // Both addresses must point at the buffer in the active locality's own page, so the reset
  // values, which name locality 0, are reported when another locality starts a command.
  const uint32_t buffer_address = BufferAddress(*active_);
  if (transfer_[kCmdLaddr] != buffer_address || transfer_[kCmdHaddr] != 0 || transfer_[kRspLaddr] != buffer_address ||
      transfer_[kRspHaddr] != 0) {
    ProtocolError(Describe("command or response address is not the data buffer", kCrbCtrlStart, 4, value));
  }
  if (transfer_[kCmdSize] < kResponseHeaderSize || transfer_[kCmdSize] > kCrbDataBufferSize ||
      transfer_[kRspSize] < kResponseHeaderSize || transfer_[kRspSize] > kCrbDataBufferSize) {
    ProtocolError(Describe("command or response size outside the data buffer", kCrbCtrlStart, 4, value));
  }

  // The TPM takes the command as far as its header's size field says, within
  // the buffer.
  const uint32_t size = (static_cast<uint32_t>(buffer_[2]) << 24) | (static_cast<uint32_t>(buffer_[3]) << 16) |
                        (static_cast<uint32_t>(buffer_[4]) << 8) | buffer_[5];
  if (size > transfer_[kCmdSize])
    ProtocolError(Describe("command larger than TPM_CRB_CTRL_CMD_SIZE", kCrbCtrlStart, 4, size));
  // Bytes 2 to 5 hold the size with the highest byte first: 00 00 00 0C takes 12 bytes. A size of
  // 0 still takes the 10 header bytes, and an oversized one is cut to the buffer, so the span
  // never leaves buffer_.
  const uint32_t taken = std::clamp(size, kResponseHeaderSize, kCrbDataBufferSize);
  // The returned number is the command's index in log_, where SettleExecution finds the response.
  running_ = StartCommand({buffer_.data(), taken}, *active_);
  running_cancelled_ = false;
  state_ = State::Executing;
  start_clear_due_ = false;
  start_clear_.Fall();
}

void CrbTpmModel::WriteBuffer(uint32_t at, unsigned width, uint32_t value) {
  if (state_ != State::Ready) {
    char what[64];
    std::snprintf(what, sizeof what, "data buffer written in the %s state", StateName(static_cast<int>(state_)));
    ProtocolError(Describe(what, kCrbDataBuffer + at, width, value));
    return;
  }
  for (unsigned i = 0; i < width; ++i) buffer_[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The data buffer as a lane of `locality`'s page: its byte reads, which
// only read it, while no command executes (a response may be due at any
// access then); its byte writes, which only store, while the TPM is ready
// for a command and the page is the active locality's. A TPM that decodes
// only word accesses (CRB-only) answers byte accesses with errors, and has
// no lane.
void CrbTpmModel::OpenLanes(uint8_t locality) {
  if (options_.flavour != CrbFlavour::Ptp || state_ == State::Executing) return;
  const LaneShape buffer{kTpmLocalityStride * locality + kCrbDataBuffer, kCrbDataBufferSize, 0xFFFFFFFF, buffer_.data(),
                         0};
  // The machine may now read buffer_ without calling Read, which is why this is not done while a
  // response could still arrive.
  machine_.OpenLane(LaneKind::Read, this, buffer);
  lanes_open_ = true;
  // These are the conditions under which Write and WriteBuffer accept data, so a write through the
  // lane cannot get past a check that would have refused it.
  if (state_ == State::Ready && active_ == locality) machine_.OpenLane(LaneKind::Write, this, buffer);
}

// Leaves the word lane over the transfer registers alone; that one lives from Grant to Release.
void CrbTpmModel::TakeLanes() {
  (void)machine_.CloseLane(LaneKind::Read, this);
  (void)machine_.CloseLane(LaneKind::Write, this);
  lanes_open_ = false;
}

// The response overwrites the command in the same buffer, and bytes beyond it are kept: a 10-byte
// response to a 12-byte command leaves command bytes 10 and 11 in place.
void CrbTpmModel::SettleExecution() {
  const std::vector<uint8_t>& response = log_[running_].response;
  // A response (from an override) longer than the buffer loses its tail.
  const size_t length = std::min<size_t>(response.size(), buffer_.size());
  std::copy_n(response.begin(), length, buffer_.begin());
  state_ = State::Completed;
  // From here the start bit depends on this signal alone, since the state is no longer executing.
  start_clear_due_ = true;
  start_clear_.Due();
}

}  // namespace sim
