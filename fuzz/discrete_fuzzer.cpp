// The discrete TPM instance's two transports (FIFO for TIS and PTP FIFO,
// CRB) and their locality requests against a hostile TPM: every register
// read comes from the fuzzer's bytes (when each awaited bit arrives, the
// burst counts, the response's header and body), with any cached interface
// type and idle-bypass value, and any command and capacity.
//
// Each call must keep to the caller's buffers, access only locality 0's
// registers at the interface's widths with values the transport may write,
// deliver the response it read unchanged, leave the TPM asked to be ready or
// idle as its interface requires, and end within the sum of its waits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

#include "dtpm/discrete.h"
#include "fuzz/discrete_submit.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_tpm.h"
#include "platform/pi.h"
#include "platform/tpm_registers.h"
#include "sim/pei_environment.h"

namespace {

// FIFO registers (8 bits wide unless noted).
constexpr uint32_t kAccess = TPM_ACCESS.Offset;
constexpr uint32_t kSts = TPM_STS.Offset;  // also 32 bits wide, for the cancel write
constexpr uint32_t kBurstLow = TPM_BURST_COUNT_LOW.Offset;
constexpr uint32_t kBurstHigh = TPM_BURST_COUNT_HIGH.Offset;
constexpr uint32_t kFifo = TPM_DATA_FIFO.Offset;
// CRB registers (32 bits wide; the data buffer one byte at a time).
constexpr uint32_t kLocCtrl = TPM_LOC_CTRL.Offset;
constexpr uint32_t kLocSts = TPM_LOC_STS.Offset;
constexpr uint32_t kCtrlReq = TPM_CRB_CTRL_REQ.Offset;
constexpr uint32_t kCtrlSts = TPM_CRB_CTRL_STS.Offset;
constexpr uint32_t kCtrlCancel = TPM_CRB_CTRL_CANCEL.Offset;
constexpr uint32_t kCtrlStart = TPM_CRB_CTRL_START.Offset;
constexpr uint32_t kCmdSize = TPM_CRB_CTRL_CMD_SIZE.Offset;
constexpr uint32_t kCmdLaddr = TPM_CRB_CTRL_CMD_LADDR.Offset;
constexpr uint32_t kCmdHaddr = TPM_CRB_CTRL_CMD_HADDR.Offset;
constexpr uint32_t kRspSize = TPM_CRB_CTRL_RSP_SIZE.Offset;
constexpr uint32_t kRspAddr = TPM_CRB_CTRL_RSP_ADDR.Offset;
constexpr uint32_t kRspAddrHigh = TPM_CRB_CTRL_RSP_ADDR_HIGH.Offset;

// Beyond the bound of every wait but the response and START waits.
constexpr uint32_t kGiveInReads = 70'000;
static_assert(kGiveInReads > FifoReadyTimeout / PollStepMicroseconds &&
              kGiveInReads > FifoCancelTimeout / PollStepMicroseconds &&
              kGiveInReads > CrbCancelTimeout / PollStepMicroseconds &&
              kGiveInReads < CrbCommandTimeout / PollStepMicroseconds &&
              kGiveInReads < FifoResponseTimeout / PollStepMicroseconds);

struct Access {
  uint32_t offset;
  uint8_t width;
  bool write;
  uint32_t value;
};

struct Recorder {
  bool crb = false;
  std::vector<Access> writes;
  uint64_t accesses = 0;
};

FUZZ_NOT_COVERED bool InDataBuffer(uint32_t offset) {
  return offset >= fuzz::kDataBufferOffset && offset < fuzz::kDataBufferOffset + fuzz::kDataBufferSize;
}

FUZZ_NOT_COVERED void CheckFifoAccess(uint32_t offset, unsigned width, bool write, uint32_t value) {
  if (width == 4) {
    fuzz::Check(write && offset == kSts && value == 0x01000000, "32-bit FIFO access other than the cancel", offset,
                value);
    return;
  }
  fuzz::Check(width == 1, "FIFO access width", offset, width);
  if (!write) {
    const bool ok = offset == kAccess || offset == kSts || offset == kBurstLow || offset == kBurstHigh ||
                    offset == kFifo || offset == 0x30 || offset == 0x14;
    fuzz::Check(ok, "FIFO read of a register the transport does not use", offset);
    return;
  }
  const bool ok =
      (offset == kAccess && value == 0x02) || (offset == kSts && (value == 0x40 || value == 0x20)) || offset == kFifo;
  fuzz::Check(ok, "FIFO write the transport may not make", offset, value);
}

FUZZ_NOT_COVERED void CheckCrbAccess(uint32_t offset, unsigned width, bool write, uint32_t value) {
  if (InDataBuffer(offset)) {
    fuzz::Check(width == 1, "CRB data buffer not moved a byte at a time", offset, width);
    return;
  }
  if (!write) {
    if (width == 1) {
      fuzz::Check(offset == kAccess, "8-bit CRB read other than the presence byte", offset);
      return;
    }
    const bool ok = offset == kLocSts || offset == kCtrlReq || offset == kCtrlSts || offset == kCtrlStart ||
                    offset == 0x00 || offset == 0x30;
    fuzz::Check(ok, "CRB read of a register the transport does not use", offset);
    return;
  }
  fuzz::Check(width == 4, "CRB control write width", offset, width);
  bool ok = false;
  switch (offset) {
    case kLocCtrl:
      ok = value == 1;
      break;
    case kCtrlReq:
      ok = value == 1 || value == 2;
      break;
    case kCtrlCancel:
      ok = value == 1 || value == 0;
      break;
    case kCtrlStart:
      ok = value == 1;
      break;
    case kCmdHaddr:
    case kRspAddrHigh:
      ok = value == 0;
      break;
    case kCmdLaddr:
    case kRspAddr:
      ok = value == fuzz::kTpmBase + fuzz::kDataBufferOffset;
      break;
    case kCmdSize:
    case kRspSize:
      ok = value == fuzz::kDataBufferSize;
      break;
    default:
      break;
  }
  fuzz::Check(ok, "CRB write the transport may not make", offset, value);
}

FUZZ_NOT_COVERED void RecordAccess(void* context, uint32_t offset, unsigned width, bool write, uint32_t value) {
  Recorder& rec = *static_cast<Recorder*>(context);
  fuzz::Check(offset < 0x1000, "access outside locality 0", offset);
  ++rec.accesses;
  if (rec.crb) {
    CheckCrbAccess(offset, width, write, value);
  } else {
    CheckFifoAccess(offset, width, write, value);
  }
  if (write) rec.writes.push_back({offset, static_cast<uint8_t>(width), write, value});
}

void RequestUse(sim::PeiEnvironment& env, Recorder& rec) {
  rec.writes.clear();
  const uint64_t start = env.machine.NowNs();
  const EFI_STATUS status = DiscreteRequestUse();
  fuzz::CheckRequestUse(status, env.machine.NowNs() - start);
  for (const Access& w : rec.writes) {
    const bool ok = rec.crb ? (w.offset == kLocCtrl && w.value == 1) : (w.offset == kAccess && w.value == 0x02);
    fuzz::Check(ok, "locality request wrote something else", w.offset, w.value);
  }
  fuzz::Check(rec.writes.size() <= 1, "locality requested more than once");
}

void Submit(FuzzedDataProvider& in, sim::PeiEnvironment& env, fuzz::ScriptedTpm& tpm, Recorder& rec,
            uint8_t idle_bypass) {
  uint32_t input_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 40)
                                         : in.ConsumeIntegralInRange<uint32_t>(0, fuzz::kDataBufferSize + 4);
  // An exhausted input gives a capacity that holds any response.
  uint32_t capacity = 0;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      capacity = 4100 - in.ConsumeIntegralInRange<uint32_t>(0, 4100);
      break;
    case 1:
      capacity = tpm.image().size - 1 + in.ConsumeIntegralInRange<uint32_t>(0, 2);
      break;
    default:
      capacity = in.ConsumeIntegralInRange<uint32_t>(0, 16);
      break;
  }
  capacity = std::min<uint32_t>(capacity, 8192);
  fuzz::GuardedBuffer input(input_size);
  const std::vector<uint8_t> command = in.ConsumeBytes<uint8_t>(input_size);
  if (!command.empty()) std::memcpy(input.data(), command.data(), command.size());
  fuzz::GuardedBuffer output(capacity, 0xEE);
  fuzz::GuardedBuffer size_word(sizeof(uint32_t));
  std::memcpy(size_word.data(), &capacity, sizeof(capacity));

  rec.writes.clear();
  rec.accesses = 0;
  tpm.RestartFifo();
  const uint64_t start = env.machine.NowNs();
  const EFI_STATUS status =
      DiscreteSubmitCommand(input_size, input.data(), reinterpret_cast<uint32_t*>(size_word.data()), output.data());
  const uint64_t took = env.machine.NowNs() - start;

  fuzz::CountSubmitOutcome(status);
  fuzz::Check(input.Intact() && output.Intact() && size_word.Intact(), "caller canary");
  fuzz::Check(env.machine.interrupts_enabled, "interrupts left disabled");
  fuzz::CheckSubmitStatus(status);
  uint32_t size_after;
  std::memcpy(&size_after, size_word.data(), 4);

  // The sum of the waits the exchange may make: ready/idle waits, one burst
  // count wait per run of bytes moved, the command and the cancel.
  const uint64_t moved = rec.writes.size() + tpm.fifo_bytes_read();
  const uint64_t budget_us = rec.crb
                                 ? 2ull * CrbIdleTimeout + 2ull * CrbReadyTimeout + CrbCommandTimeout + CrbCancelTimeout
                                 : FifoReadyTimeout + uint64_t{FifoBurstCountTimeout} * (moved + 3) +
                                       FifoCommandTakenTimeout + FifoResponseTimeout + FifoCancelTimeout;
  fuzz::Check(took <= (budget_us / fuzz::kPollUs + 8) * fuzz::kCoarsePollNsLimit + 10'000'000 + rec.accesses * 2000,
              "exchange took too long", took);

  if (rec.accesses == 0) {
    // Refused before the TPM was touched: too small a buffer or too long a
    // command.
    fuzz::Check(status == EFI_BUFFER_TOO_SMALL || status == EFI_INVALID_PARAMETER, "refused with", status);
    fuzz::Check(size_after == capacity, "OutputSize touched by a refusal");
    return;
  }
  fuzz::Check(!rec.writes.empty(), "exchange without a write");

  // The command's bytes, in order, never beyond InputSize.
  uint32_t sent = 0;
  for (const Access& w : rec.writes) {
    const bool data = rec.crb ? InDataBuffer(w.offset) : w.offset == kFifo;
    if (!data) continue;
    if (rec.crb) fuzz::Check(w.offset == fuzz::kDataBufferOffset + sent, "command byte out of place", w.offset);
    fuzz::Check(sent < input_size, "more command bytes than InputSize", sent);
    fuzz::Check(w.value == input.data()[sent], "command byte garbled", sent);
    ++sent;
  }

  // The response as the TPM gave it.
  const uint8_t* image = tpm.image().bytes.data();
  const uint32_t header_size = fuzz::BigEndian32(image + 2);
  if (status == EFI_SUCCESS) {
    fuzz::Check(sent == input_size, "success without the whole command", sent, input_size);
    fuzz::Check(size_after == header_size && header_size <= capacity, "OutputSize on success", size_after, header_size);
    // A size field below the header read is no response.
    fuzz::Check(header_size >= 10, "success with a size below the header", header_size);
    const uint32_t delivered = std::max<uint32_t>(header_size, 10);
    // The FIFO hands the image out again after its 3968 bytes; the CRB
    // buffer ends there, and a larger size is refused.
    for (uint32_t i = 0; i < std::min(delivered, capacity); ++i) {
      if (output.data()[i] != image[i % fuzz::kDataBufferSize]) fuzz::Fail("response garbled", i, header_size);
    }
    if (!rec.crb) fuzz::Check(tpm.fifo_bytes_read() == delivered, "FIFO bytes read", tpm.fifo_bytes_read());
  } else {
    fuzz::Check(size_after == capacity || (!rec.crb && status == EFI_DEVICE_ERROR && size_after == header_size),
                "OutputSize changed by a failure", size_after);
  }

  // How the TPM is left.
  const Access& last = rec.writes.back();
  if (rec.crb) {
    fuzz::Check(last.offset == kCtrlReq && (last.value == 1 || last.value == 2), "CRB exit write", last.offset,
                last.value);
    if (last.value == 1) {
      // The final exit: a delivered response, one too large for the buffer,
      // or one whose size field is below the header.
      fuzz::Check(idle_bypass == 1 && (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL ||
                                       (status == EFI_DEVICE_ERROR && header_size < 10)),
                  "left ready without idle bypass", status);
    }
    bool cancel_raised = false;
    uint32_t last_cancel = 0;
    for (const Access& w : rec.writes) {
      if (w.offset == kCtrlCancel) {
        cancel_raised |= w.value == 1;
        last_cancel = w.value;
      }
    }
    fuzz::Check(!cancel_raised || last_cancel == 0, "cancel left raised");
  } else {
    fuzz::Check(last.offset == kSts && last.width == 1 && last.value == 0x40, "FIFO exit not command ready",
                last.offset, last.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The plan first, so that short inputs already reach the exchanges: each
  // call is a command unless its choice says otherwise (an exhausted input
  // reads as zeros).
  // At most two calls: each may run into a 90-second time-out (three million
  // polls, about a second of real time here).
  const int calls = in.ConsumeIntegralInRange(1, 2);
  bool request_use[3] = {};
  for (bool& r : request_use) r = in.ConsumeIntegralInRange(0, 3) == 3;
  // One input in 63 may run into the 90-second response or START wait: in
  // the others TPM_STS and CTRL_START give in after 70,000 reads (beyond
  // every other wait's bound of at most 66,667 polls). A mutation that
  // shifts the input's bytes draws every choice afresh, so without this a
  // few per cent of them would cost three million polls.
  const bool ninety_second_timeouts = in.ConsumeIntegralInRange(0, 62) == 62;
  sim::PeiEnvironment env;
  env.machine.timing.io_read_ns = fuzz::kCoarsePmReadNs;
  env.machine.record_trace = false;

  const uint8_t types[] = {0, 1, 2, 3, 0xFF};
  const uint8_t type =
      in.ConsumeBool() ? types[in.ConsumeIntegralInRange<size_t>(0, 4)] : in.ConsumeIntegral<uint8_t>();
  const uint8_t bypass_values[] = {0, 1, 0xFF};
  const uint8_t idle_bypass =
      in.ConsumeBool() ? bypass_values[in.ConsumeIntegralInRange<size_t>(0, 2)] : in.ConsumeIntegral<uint8_t>();
  env.SetPcd8(InterfaceTypeCache, type);
  env.SetPcd8(IdleBypassCache, idle_bypass);

  const uint32_t capacity_hint = in.ConsumeIntegralInRange<uint32_t>(0, 4000);
  // Values that end each wait: TPM_ACCESS valid and active; TPM_STS ready,
  // valid, data available and expect clear, with burst counts of 1, 12, 258,
  // 0xFFFF and 3; locality granted; control requests taken, idle either way,
  // START clear.
  const std::map<uint32_t, std::vector<uint32_t>> hints = {
      {0x00, {0xA0, 0xA1, 0x83}},
      {0x0C, {0x01}},
      {0x14, {0x30000000}},
      {kSts, {0x000001D0, 0x000C00D0, 0x010200D0, 0xFFFF00D0, 0x000300D0}},
      {0x30, {0}},
      {kCtrlReq, {0}},
      {kCtrlSts, {2, 0}},
      {kCtrlStart, {0}},
  };
  fuzz::ScriptedTpm tpm(in, hints,
                        fuzz::MakeResponseImage(in, capacity_hint, in.ConsumeIntegralInRange<uint32_t>(10, 64)),
                        fuzz::kDiscreteScriptOdds);
  if (!ninety_second_timeouts) {
    tpm.GiveInAfter(kSts, kGiveInReads);
    tpm.GiveInAfter(kCtrlStart, kGiveInReads);
  }
  Recorder rec;
  rec.crb = type == 2;
  tpm.on_access = RecordAccess;
  tpm.on_access_context = &rec;
  env.machine.Map(fuzz::kTpmBase, fuzz::kTpmBlockSize, &tpm);
  fuzz::BusSpy spy(env.machine);

  const bool known_type = type <= 2;
  for (int i = 0; i < calls; ++i) {
    if (!known_type) {
      uint32_t capacity = 10;
      uint8_t out[10];
      const uint8_t cmd[12] = {};
      fuzz::Check(DiscreteSubmitCommand(sizeof(cmd), cmd, &capacity, out) == EFI_NOT_FOUND, "unknown type submit");
      fuzz::Check(DiscreteRequestUse() == EFI_NOT_FOUND, "unknown type request");
      fuzz::Check(rec.accesses == 0, "unknown type touched the TPM");
      break;
    }
    if (request_use[i]) {
      RequestUse(env, rec);
    } else {
      Submit(in, env, tpm, rec, idle_bypass);
    }
  }
  fuzz::CountVirtualTime(env.machine.NowNs());
  fuzz::KeepOutOfCorpusIfSlow(env.machine.NowNs());
  env.machine.Unmap(&tpm);
  return 0;
}
