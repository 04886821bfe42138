// What a register-level TPM model does wrong when a fuzz target asks it to:
// awaited signals late by telling numbers of polls (or never), and responses
// the target writes itself in place of the engine's (raw bytes, or a header
// of telling tag, size and code values and a body). Shared by the targets
// that drive the module through the models; `In` is FuzzedDataProvider or a
// provider with the same Consume calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/models/tpm_model.h"

namespace fuzz {

// Poll counts that sit on the waits' bounds (30 us steps: 200 ms, 750 ms,
// 2 s; 140 us steps: 30.1 ms, 750 ms, 200 ms, 3.5 s), one either side, and
// small ones.
inline constexpr uint32_t kBoundPolls[] = {0,    1,    2,    3,    214,  215,   216,   1428,  1429,  1430,  5356,
                                           5357, 5358, 6665, 6666, 6667, 24999, 25000, 25001, 66665, 66666, 66667};

// The signals each kind of hardware shows. The signals of the two
// 90-second waits (stsValid and dataAvail on FIFO, START clearing on the
// discrete CRB) only get short delays, so that a run stays fast: those
// time-outs are the transport targets' own.
struct SignalChoice {
  sim::TpmSignal signal;
  bool long_wait;
};
inline constexpr SignalChoice kFifoSignals[] = {
    {sim::TpmSignal::AccessValid, false},     {sim::TpmSignal::AccessActiveLocality, false},
    {sim::TpmSignal::StsCommandReady, false}, {sim::TpmSignal::StsValid, true},
    {sim::TpmSignal::StsExpectClear, false},  {sim::TpmSignal::StsDataAvail, true},
    {sim::TpmSignal::BurstCountSend, false},  {sim::TpmSignal::BurstCountReceive, false},
};
inline constexpr SignalChoice kCrbSignals[] = {
    {sim::TpmSignal::LocStateValid, false},      {sim::TpmSignal::LocStateAssigned, false},
    {sim::TpmSignal::LocStsGranted, false},      {sim::TpmSignal::CtrlReqCmdReadyClear, false},
    {sim::TpmSignal::CtrlReqGoIdleClear, false}, {sim::TpmSignal::CtrlStsIdleClear, false},
    {sim::TpmSignal::CtrlStsIdleSet, false},     {sim::TpmSignal::CtrlStartClear, true},
};

template <typename In>
std::vector<uint8_t> FuzzedResponse(In& in) {
  std::vector<uint8_t> r;
  if (in.ConsumeBool()) {
    // Raw bytes, as an interposer might put on the bus.
    return in.template ConsumeBytes<uint8_t>(in.template ConsumeIntegralInRange<size_t>(0, 300));
  }
  // A header of telling values, then a body.
  constexpr uint16_t kTags[] = {0x8001, 0x8002, 0x00C4, 0xFFFF};
  constexpr uint32_t kSizes[] = {0, 9, 10, 11, 19, 146, 147, 148, 3967, 3968, 3969, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  constexpr uint32_t kCodes[] = {0, 0x100, 0x101, 0x9A2, 0x909, 0xFFFFFFFF};
  const uint16_t tag = in.ConsumeBool() ? kTags[in.template ConsumeIntegralInRange<size_t>(0, std::size(kTags) - 1)]
                                        : in.template ConsumeIntegral<uint16_t>();
  const std::vector<uint8_t> body =
      in.template ConsumeBytes<uint8_t>(in.template ConsumeIntegralInRange<size_t>(0, 200));
  uint32_t size;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      size = static_cast<uint32_t>(10 + body.size());
      break;
    case 1:
      size = kSizes[in.template ConsumeIntegralInRange<size_t>(0, std::size(kSizes) - 1)];
      break;
    default:
      size = in.template ConsumeIntegral<uint32_t>();
      break;
  }
  const uint32_t code = in.ConsumeBool() ? kCodes[in.template ConsumeIntegralInRange<size_t>(0, std::size(kCodes) - 1)]
                                         : in.template ConsumeIntegral<uint32_t>();
  r = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(size >> (24 - 8 * i)));
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(code >> (24 - 8 * i)));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// A FIFO TPM that runs out of bytes before the header or the size it
// claims shows a burst count of 0 until the transport's 750 ms wait ends (a
// response of no bytes at all: no data available for 90 seconds). That
// costs tens of thousands of polls, and the transport targets cover it;
// here the FIFO gives at least the header and what its size field claims,
// up to 300 bytes.
inline void CompleteForFifo(std::vector<uint8_t>& r) {
  size_t claimed = 10;
  if (r.size() >= 6) {
    const uint32_t size = BigEndian32(&r[2]);
    if (size <= 300) claimed = std::max<size_t>(claimed, size);
  }
  if (r.size() < claimed) r.resize(claimed, 0);
}

// Up to three late signals of the hardware's kind. The CRB-only device's
// START wait is 3.5 s: bounds apply to it.
template <typename In>
void AddLateness(In& in, bool fifo, bool crb_only_device, sim::TpmModelConfig& config) {
  const SignalChoice* signals = fifo ? kFifoSignals : kCrbSignals;
  const size_t count = fifo ? std::size(kFifoSignals) : std::size(kCrbSignals);
  const int n = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < n; ++i) {
    const SignalChoice& choice = signals[in.template ConsumeIntegralInRange<size_t>(0, count - 1)];
    const bool long_wait = choice.long_wait && !crb_only_device;
    // Time-outs are rare: each costs up to 66667 polls, and what the
    // lockdown does with one is the same whichever wait it was.
    sim::Lateness late;
    const int kind = in.ConsumeIntegralInRange(0, 31);
    if (!long_wait && kind == 0) {
      late.never = true;
    } else if (!long_wait && kind == 1) {
      late.polls = kBoundPolls[in.template ConsumeIntegralInRange<size_t>(0, std::size(kBoundPolls) - 1)];
    } else {
      late.polls = in.template ConsumeIntegralInRange<uint32_t>(0, long_wait ? 300 : 40);
    }
    late.skip = in.template ConsumeIntegralInRange<uint32_t>(0, 7);
    // A few occasions: a burst count late on every run would cost a
    // 750 ms wait per byte.
    late.times = in.template ConsumeIntegralInRange<uint32_t>(1, 3);
    config.lateness[choice.signal] = late;
  }
}

}  // namespace fuzz
