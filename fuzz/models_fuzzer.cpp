// The discrete instance through the simulator's register-level TPM models
// (TIS, PTP FIFO, PTP CRB with and without idle bypass), whose state
// machines are real, with the fuzzer deciding what a register model can be
// made to do: how late each awaited signal shows (or never), the execution
// and cancel times, the burst counts, a fatal-error flag, and the response
// the TPM gives (any length and header) from an engine of this file.
//
// Each exchange must keep to the caller's buffers, hand the TPM exactly the
// command, deliver exactly the response the model gave, and end within the
// sum of its waits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "dtpm/discrete.h"
#include "fuzz/discrete_submit.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/model_faults.h"
#include "platform/pi.h"
#include "sim/pei_environment.h"
#include "sim/tpm_hardware.h"
#include "sim/wait_bounds.h"
#include "tests/support/scripted_engine.h"

namespace {

// The response every command gets: fuzzed (any length, any header), or a
// well-formed one of a fuzzed size.
std::vector<uint8_t> MakeResponse(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 16) == 16) {
    // Anything at all, but something: a TPM that never answers only runs
    // into the 90-second time-out, which the other cases reach too. (One in
    // 17, and not on a 0xFF byte: a response shorter than its header costs
    // the FIFO a 750 ms wait.)
    std::vector<uint8_t> r = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 64));
    if (r.empty()) r.push_back(0);
    return r;
  }
  // A header whose size field agrees with the length, or is off by a bit.
  const uint32_t length =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(10, 40) : in.ConsumeIntegralInRange<uint32_t>(10, 4100);
  std::vector<uint8_t> r(length, in.ConsumeIntegral<uint8_t>());
  const uint16_t tag = in.ConsumeBool() ? 0x8001 : (in.ConsumeBool() ? 0x00C4 : in.ConsumeIntegral<uint16_t>());
  // A size field beyond the bytes the TPM has costs the FIFO a 750 ms burst
  // count wait: now and then, not every fourth run.
  uint32_t size = length;
  if (in.ConsumeIntegralInRange(0, 14) == 14) size = in.ConsumeIntegral<uint32_t>();
  r[0] = static_cast<uint8_t>(tag >> 8);
  r[1] = static_cast<uint8_t>(tag);
  for (int i = 0; i < 4; ++i) r[2 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return r;
}

constexpr uint32_t kInterestingPolls[] = {0, 1, 2, 3, 10, 100, 6665, 6666, 6667, 24999, 25000, 25001, 66666, 66667};

// A signal a few polls late is cheap; one late to a poll bound or never
// there costs up to its wait's time-out: 25,000 to 66,667 polls, and three
// million for the response and START waits (about a second of real time).
// So those are rare, rarest on the 90-second waits, and apply to one or two
// occasions only (a burst count late on every run would cost a time-out per
// byte). The moduli leave a 0xFF byte, a favourite of the mutations, on the
// cheap choice.
sim::Lateness MakeLateness(FuzzedDataProvider& in, bool ninety_second_wait) {
  sim::Lateness l;
  const int most = ninety_second_wait ? 254 : 30;
  const int kind = in.ConsumeIntegralInRange(0, most);
  if (kind == most) {
    l.never = true;
  } else if (kind >= most - 2) {
    l.polls = kInterestingPolls[in.ConsumeIntegralInRange<size_t>(0, std::size(kInterestingPolls) - 1)];
  } else {
    l.polls = in.ConsumeIntegralInRange<uint32_t>(0, 20);
  }
  l.skip = in.ConsumeIntegralInRange<uint32_t>(0, 3);
  const bool slow = l.never || l.polls > 20;
  l.times = slow ? in.ConsumeIntegralInRange<uint32_t>(1, 2) : in.ConsumeIntegralInRange<uint32_t>(0, 2);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int kind = in.ConsumeIntegralInRange(0, 3);  // TIS, PTP FIFO, CRB with bypass, CRB without
  const bool crb = kind >= 2;
  const int calls = in.ConsumeIntegralInRange(1, 2);
  // One input in 63 may run into a 90-second wait (a command that long, a
  // response or START that never shows); in the others those choices give
  // a command of 5 ms and a signal 66,667 polls late. A mutation that shifts
  // the input's bytes draws every choice afresh, and each such time-out
  // costs about a second.
  const bool ninety_second_timeouts = in.ConsumeIntegralInRange(0, 62) == 62;

  sim::PeiEnvironment env;
  env.machine.timing.io_read_ns = fuzz::kCoarsePmReadNs;
  env.machine.record_trace = false;
  env.SetPcd8(InterfaceTypeCache, crb ? InterfaceCrb : (kind == 0 ? InterfaceTis : InterfaceFifo));
  env.SetPcd8(IdleBypassCache, kind == 2 ? 1 : 0);

  test_support::ScriptedEngine engine(MakeResponse(in));
  sim::TpmModelConfig config;
  // Rarely a command that runs into the 90-second time-out (slow to run:
  // three million polls).
  const uint64_t long_runs[] = {89'990'000'000, 90'000'000'000, 90'010'000'000, 95'000'000'000};
  config.execution_ns = in.ConsumeIntegralInRange(0, 254) == 254 ? long_runs[in.ConsumeIntegralInRange<size_t>(0, 3)]
                                                                 : in.ConsumeIntegralInRange<uint64_t>(0, 5'000'000);
  if (!ninety_second_timeouts) config.execution_ns = std::min<uint64_t>(config.execution_ns, 5'000'000);
  config.cancel_ns = in.ConsumeIntegralInRange<uint64_t>(0, 3'000'000'000);
  config.initial_locality = in.ConsumeBool() ? std::optional<uint8_t>(0) : std::nullopt;
  for (const fuzz::SignalChoice& choice : crb ? std::span(fuzz::kCrbSignals) : std::span(fuzz::kFifoSignals)) {
    if (in.ConsumeIntegralInRange(0, 3) == 3) {
      const sim::TpmSignal signal = choice.signal;
      const bool ninety_second_wait = choice.long_wait;
      sim::Lateness late = MakeLateness(in, ninety_second_wait);
      if (late.never && ninety_second_wait && !ninety_second_timeouts) late = {66'667, false, late.skip, late.times};
      config.lateness[signal] = late;
    }
  }
  // What only one interface has: a CRB TPM's fatal-error flag, a FIFO TPM's
  // burst counts.
  bool fatal_error = false;
  std::optional<uint16_t> burst_count;
  std::vector<uint16_t> burst_sequence;
  if (crb) {
    fatal_error = in.ConsumeIntegralInRange(0, 15) == 15;
  } else {
    burst_count = in.ConsumeIntegralInRange(0, 7) == 7 ? in.ConsumeIntegral<uint16_t>()
                                                       : 1 + in.ConsumeIntegralInRange<uint16_t>(0, 63);
    if (in.ConsumeIntegralInRange(0, 3) == 3) {
      const size_t n = in.ConsumeIntegralInRange<size_t>(1, 8);
      for (size_t i = 0; i < n; ++i) burst_sequence.push_back(in.ConsumeIntegralInRange<uint16_t>(0, 300));
    }
  }
  sim::PlatformTpm tpm(env.machine, engine,
                       {.hardware = crb         ? sim::TpmHardware::Crb
                                    : kind == 0 ? sim::TpmHardware::Tis
                                                : sim::TpmHardware::Fifo,
                        .model = config,
                        .idle_bypass = kind == 2,
                        .burst_count = burst_count});
  sim::TpmModel* model = tpm.model();
  if (crb) tpm.crb()->options().fatal_error = fatal_error;
  if (!burst_sequence.empty()) tpm.fifo()->SetBurstSequence(burst_sequence);

  for (int call = 0; call < calls; ++call) {
    const uint64_t request_start = env.machine.NowNs();
    const EFI_STATUS use = DiscreteRequestUse();
    fuzz::CheckRequestUse(use, env.machine.NowNs() - request_start);

    // A command of the usual shape (tag, size, code) and a fuzzed length.
    const uint32_t input_size = in.ConsumeIntegralInRange<uint32_t>(10, in.ConsumeBool() ? 64 : 3968);
    fuzz::GuardedBuffer input(input_size, in.ConsumeIntegral<uint8_t>());
    input.data()[0] = 0x80;
    input.data()[1] = 0x01;
    for (int i = 0; i < 4; ++i) input.data()[2 + i] = static_cast<uint8_t>(input_size >> (24 - 8 * i));
    const uint32_t capacity = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 64)
                                               : 4096 - in.ConsumeIntegralInRange<uint32_t>(0, 4096);
    fuzz::GuardedBuffer output(capacity, 0xEE);
    fuzz::GuardedBuffer size_word(sizeof(uint32_t));
    std::memcpy(size_word.data(), &capacity, 4);

    const size_t log_before = model->CommandLog().size();
    const uint64_t start = env.machine.NowNs();
    const EFI_STATUS status =
        DiscreteSubmitCommand(input_size, input.data(), reinterpret_cast<uint32_t*>(size_word.data()), output.data());
    const uint64_t took = env.machine.NowNs() - start;
    fuzz::CountSubmitOutcome(status);

    fuzz::Check(input.Intact() && output.Intact() && size_word.Intact(), "caller canary");
    fuzz::CheckSubmitStatus(status);
    // Ready, idle and burst waits (one per run of bytes at most), the
    // command and its cancel.
    const uint64_t budget_us =
        crb ? sim::waits::kCrbCommandWaitsUs
            : sim::waits::kFifoCommandWaitsUs + uint64_t{sim::waits::kFifoBurstCountUs} * (input_size + capacity + 3);
    fuzz::Check(took <= (budget_us / fuzz::kPollUs + 8) * fuzz::kCoarsePollNsLimit + 20'000'000,
                "exchange took too long", took);

    if (status != EFI_SUCCESS) continue;
    // The TPM executed this command, and the caller got its response.
    const std::vector<sim::TpmCommandRecord>& log = model->CommandLog();
    fuzz::Check(log.size() == log_before + 1, "commands executed for one exchange", log.size() - log_before);
    const sim::TpmCommandRecord& record = log.back();
    fuzz::Check(
        record.command.size() == input_size && std::memcmp(record.command.data(), input.data(), input_size) == 0,
        "command garbled");
    uint32_t size_after;
    std::memcpy(&size_after, size_word.data(), 4);
    const std::vector<uint8_t>& response = record.response;
    // A response shorter than its header leaves the rest to whatever the
    // model shows past its end; only what the TPM really sent is compared.
    if (response.size() < 10) continue;
    const uint32_t header_size = fuzz::BigEndian32(response.data() + 2);
    fuzz::Check(size_after == header_size, "OutputSize on success", size_after, header_size);
    fuzz::Check(size_after <= capacity, "OutputSize beyond the capacity");
    const uint32_t compare = std::min<uint32_t>(size_after, static_cast<uint32_t>(response.size()));
    fuzz::Check(std::memcmp(output.data(), response.data(), compare) == 0, "response garbled");
  }
  fuzz::CountVirtualTime(env.machine.NowNs());
  fuzz::KeepOutOfCorpusIfSlow(env.machine.NowNs());
  return 0;
}
