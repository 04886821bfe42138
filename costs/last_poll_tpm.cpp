#include "costs/last_poll_tpm.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <span>

#include "core/lockdown_commands.h"
#include "costs/worst_case.h"
#include "crbonly/crbonly_internal.h"
#include "dtpm/crb_transport.h"
#include "dtpm/fifo_transport.h"
#include "sim/models/crb_model.h"
#include "sim/tpm_register_map.h"
#include "sim/wait_bounds.h"

namespace costs {
namespace {

using tool::Hardware;

uint32_t Address(const sim::TpmRegisterField& field) { return sim::kTpmBaseAddress + field.offset; }

uint32_t DiscreteReads(uint32_t bound_us) { return sim::waits::Polls(bound_us, costs::DiscretePollStepMicroseconds()); }
uint32_t CrbOnlyPolls(uint32_t limit_us) { return sim::waits::Polls(limit_us, CrbOnlyPollStepMicroseconds); }

// The padding that makes a HierarchyControl response as large as the
// module's buffer for it: the engine's response, zeros after it, its size
// field raised.
std::vector<uint8_t> PadToCapacity(std::vector<uint8_t> response) {
  response.resize(HierarchyControlResponseSize, 0);
  response[2] = 0;
  response[3] = 0;
  response[4] = 0;
  response[5] = static_cast<uint8_t>(HierarchyControlResponseSize);
  return response;
}

uint32_t CommandCode(std::span<const uint8_t> command) {
  return uint32_t{command[6]} << 24 | uint32_t{command[7]} << 16 | uint32_t{command[8]} << 8 | command[9];
}

// Hides a condition in runs of consecutive reads of one register: the
// first `count` reads of a run have `set` bits set and `clear` bits clear.
struct Hiding {
  uint32_t count = 0, set = 0, clear = 0;
};
struct RunFilter {
  uint32_t address;
  std::function<Hiding(uint32_t previous_address)> for_run;  // from the register read before the run
  Hiding hiding{};
  uint32_t run = 0;
};

}  // namespace

void MakeLastPollTpm(Platform& platform, const tool::RunOptions& options, size_t commands) {
  sim::TpmModelConfig& config = platform.model()->config();
  sim::TpmModel* model = platform.model();
  using sim::Lateness;
  using sim::TpmSignal;
  auto& late = config.lateness;
  config.cancel_too_late = true;
  auto filters = std::make_shared<std::vector<RunFilter>>();
  // The override sees each command as the TPM starts it: the last one
  // takes its longest way out.
  auto started = std::make_shared<size_t>(0);
  std::function<void()> at_last_command;

  switch (options.hardware) {
    case Hardware::Tis:
    case Hardware::Fifo:
      late[TpmSignal::AccessActiveLocality] = Lateness::Late(DiscreteReads(FifoLocalityTimeout) - 1);
      late[TpmSignal::StsCommandReady] = Lateness::Late(DiscreteReads(FifoReadyTimeout) - 1);
      late[TpmSignal::BurstCountSend] = Lateness::Late(DiscreteReads(FifoBurstCountTimeout) - 1);
      late[TpmSignal::StsExpectClear] = Lateness::Late(DiscreteReads(FifoCommandTakenTimeout) - 1);
      late[TpmSignal::StsDataAvail] = Lateness::Late(DiscreteReads(FifoCancelTimeout) - 1);
      late[TpmSignal::BurstCountReceive] = Lateness::Late(DiscreteReads(FifoBurstCountTimeout) - 1);
      break;
    case Hardware::Crb: {
      late[TpmSignal::LocStsGranted] = Lateness::Late(DiscreteReads(CrbLocalityTimeout) - 1);
      late[TpmSignal::CtrlReqCmdReadyClear] = Lateness::Late(DiscreteReads(CrbReadyTimeout) - 1);
      late[TpmSignal::CtrlStartClear] = Lateness::Late(DiscreteReads(CrbCancelTimeout) - 1);
      // TPM_CRB_CTRL_STS: right after the ready request is taken the TPM
      // stays idle until the last poll; before a ready request it is not
      // idle until the last poll (the check read included), and after the
      // last command's failed cancel never.
      const uint32_t out_of_idle = DiscreteReads(CrbReadyTimeout) - 1;
      const uint32_t to_idle = DiscreteReads(CrbIdleTimeout);
      filters->push_back(RunFilter{Address(sim::crb::kCtrlSts), [=](uint32_t previous) {
                                     return previous == Address(sim::crb::kCtrlReq)
                                                ? Hiding{out_of_idle, sim::kCrbStsIdle, 0}
                                                : Hiding{to_idle, 0, sim::kCrbStsIdle};
                                   }});
      at_last_command = [model] { model->config().lateness[TpmSignal::CtrlStartClear] = Lateness::Never(); };
      break;
    }
    case Hardware::CrbOnly: {
      // Each command finds locality 0 neither valid nor granted: the
      // register-valid wait runs out, the grant shows at the last poll.
      const uint32_t hidden = 1 + CrbOnlyPolls(CrbOnlyRegisterValidTimeout) + CrbOnlyPolls(CrbOnlyLocalityTimeout) - 2;
      filters->push_back(RunFilter{Address(sim::crb::kLocState), [=](uint32_t) {
                                     return Hiding{hidden, 0, sim::kCrbLocStateValid | sim::kCrbLocStateAssigned};
                                   }});
      late[TpmSignal::CtrlReqCmdReadyClear] = Lateness::Late(CrbOnlyPolls(CrbOnlyCommandReadyTimeout) - 1);
      late[TpmSignal::CtrlStartClear] = Lateness::Late(CrbOnlyPolls(CrbOnlyCompletionTimeout) - 1);
      at_last_command = [model] { model->config().lateness[TpmSignal::CtrlStartClear] = Lateness::Never(); };
      break;
    }
    case Hardware::None:
      break;
  }
  config.response_override = [=](std::span<const uint8_t> command, std::vector<uint8_t> response) {
    if (++*started == commands && at_last_command) at_last_command();
    const bool fifo = sim::IsFifo(options.hardware);
    return fifo && CommandCode(command) == TPM_CC_HierarchyControl ? PadToCapacity(std::move(response)) : response;
  };
  sim::Machine& machine = platform.env.machine;
  auto filter = [filters, &machine](const sim::MmioAccess& access, uint32_t value) {
    const uint32_t previous = machine.PreviousReadAddress();
    for (RunFilter& f : *filters) {
      if (access.address != f.address) continue;
      if (previous != f.address) {
        f.run = 0;
        f.hiding = f.for_run(previous);
      }
      if (f.run++ < f.hiding.count) value = (value | f.hiding.set) & ~f.hiding.clear;
    }
    return value;
  };
  if (filters->empty()) {
    machine.SetReadFilter(filter);
    return;
  }
  // The filter changes only the reads of its registers: the rest keep the
  // bus's fast way (a CRB model answers no read with bits beyond its width).
  uint32_t first = ~0u, last = 0;
  for (const RunFilter& f : *filters) {
    first = std::min(first, f.address);
    last = std::max(last, f.address);
  }
  machine.SetReadFilter(filter, {first, last - first + 1});
}

uint64_t LastPollExecutionNs(tool::Hardware hardware) {
  return hardware == Hardware::CrbOnly ? 0 : 1'000'000'000'000'000ull;
}

}  // namespace costs
