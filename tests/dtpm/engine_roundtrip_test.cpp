// The discrete instance on each interface's register model in front of
// libtpms: the interface-selector lock, and each wait at its bound. (The
// round trip of real commands through every device is in
// tests/scenarios/device_round_trip_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dtpm/discrete.h"
#include "router/router.h"
#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "sim/pei_environment.h"
#include "sim/tpm_hardware.h"
#include "tests/support/router_call.h"

namespace {

// A discrete interface: the hardware, and for CRB its idle-bypass
// capability.
struct Interface {
  sim::TpmHardware hardware;
  // Only CRB entries set this. The TIS and FIFO ones keep the default, and Start hands the value
  // to the model in either case.
  bool idle_bypass = false;
};
constexpr Interface kTis{sim::TpmHardware::Tis};
constexpr Interface kPtpFifo{sim::TpmHardware::Fifo};
// The bound cases use this pair to reach different CRB waits: the wait for the command-ready
// request to clear runs with bypass, the wait for the idle status to clear runs without it.
constexpr Interface kCrbIdleBypass{sim::TpmHardware::Crb, true};
constexpr Interface kCrbNoIdleBypass{sim::TpmHardware::Crb, false};

struct InterfaceCase {
  const char* label;
  Interface interface;
};
void PrintTo(const InterfaceCase& c, std::ostream* os) { *os << c.label; }

// The platform, libtpms and the register model of one interface, with the
// discrete instance selected.
class DiscreteEngine {
 protected:
  ::testing::AssertionResult Start(Interface interface) {
    std::string error;
    // The engine has to exist before the register model, which is built on a reference to it. A
    // failed engine creation ends Start here with the library's error text, and tpm and model stay
    // null.
    engine = sim::MakeLibtpmsEngine(std::nullopt, &error);
    if (engine == nullptr) return ::testing::AssertionFailure() << error;
    tpm = std::make_unique<sim::PlatformTpm>(
        env.machine, *engine,
        sim::TpmHardwareConfig{.hardware = interface.hardware, .idle_bypass = interface.idle_bypass});
    model = tpm->model();
    // Must precede DiscreteInstanceStart, which probes nothing and leaves its caches unknown
    // unless the discrete device is the selected one.
    env.SetSelection(DiscreteTpmGuid);
    return ::testing::AssertionSuccess();
  }

  // One command through the router; the response code, or a failure.
  ::testing::AssertionResult Send(const std::vector<uint8_t>& command, uint32_t capacity, uint32_t* code,
                                  EFI_STATUS* status_out = nullptr) {
    const test_support::RouterCall call = test_support::SubmitThroughRouter(command, capacity);
    // Handed out before any check, so a caller that expects a failing command still gets its
    // status when Send itself reports failure. The too-late cases of DiscreteBound depend on this.
    if (status_out != nullptr) *status_out = call.status;
    // Checked ahead of the status, so an overrun is reported even when the command also failed.
    if (!call.canaries_intact) return ::testing::AssertionFailure() << "response buffer overrun";
    if (call.status != EFI_SUCCESS) return ::testing::AssertionFailure() << "status " << std::hex << call.status;
    const auto header = sim::ParseResponseHeader(call.response);
    // The size in the response header must equal the size the router returned, and the tag must be
    // one of the two success-format tags. A missing header is caught first, so it is never
    // dereferenced.
    if (!header || header->size != call.size ||
        (header->tag != sim::kTpmStNoSessions && header->tag != sim::kTpmStSessions)) {
      return ::testing::AssertionFailure() << "malformed response of " << call.size << " bytes";
    }
    *code = header->code;
    // Reached only by a well-formed response. After any failure the caller's code and
    // last_response keep their earlier values.
    last_response = call.response;
    return ::testing::AssertionSuccess();
  }

  // Declaration order matters: members are destroyed in reverse, so the register model goes before
  // the engine and the machine it was built on.
  sim::PeiEnvironment env;
  std::unique_ptr<sim::TpmEngine> engine;
  std::unique_ptr<sim::PlatformTpm> tpm;
  // Borrowed from tpm and never deleted here. Null until Start succeeds.
  sim::TpmModel* model = nullptr;
  std::vector<uint8_t> last_response;
};

class DiscreteOnTheModel : public DiscreteEngine, public ::testing::TestWithParam<InterfaceCase> {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the body never runs with a
  // null model.
  void SetUp() override { ASSERT_TRUE(Start(GetParam().interface)); }
};

TEST_P(DiscreteOnTheModel, SelectorLockSticks) {
  ASSERT_EQ(DiscreteInstanceStart(), EFI_SUCCESS);
  const EFI_STATUS status = LockInterfaceSelector();
  // Read from the model directly, not through the driver, to see what the identification register
  // really holds after the lock attempt.
  const uint32_t id = static_cast<uint32_t>(model->Read(0x30, 4));
  if (GetParam().interface.hardware == sim::TpmHardware::Tis) {
    EXPECT_EQ(status, EFI_UNSUPPORTED);
  } else {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_NE(id & 0x80000u, 0u);
  }
  // GoogleTest evaluates the streamed message only on failure, so front() is never called on an
  // empty list.
  EXPECT_TRUE(model->ProtocolErrors().empty()) << model->ProtocolErrors().front();
}

const InterfaceCase kInterfaces[] = {
    {"Tis", kTis},
    {"PtpFifo", kPtpFifo},
    {"CrbIdleBypass", kCrbIdleBypass},
    {"CrbNoIdleBypass", kCrbNoIdleBypass},
};

INSTANTIATE_TEST_SUITE_P(Engine, DiscreteOnTheModel, ::testing::ValuesIn(kInterfaces),
                         [](const ::testing::TestParamInfo<InterfaceCase>& p) { return std::string(p.param.label); });

// --- the waits at their bounds, against the real model

// A signal of the model late by `polls` reads: a wait that still looks at
// the read that shows it succeeds; one read later it has run out.
struct BoundCase {
  const char* label;
  Interface interface;
  sim::TpmSignal signal;
  // With a bound of 25000 reads, 24999 late reads leave the last one to show the signal, while
  // 25000 leave none.
  uint32_t polls;
  bool request_use;  // the locality request waits, not the command
  EFI_STATUS status;
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.label; }

class DiscreteBound : public DiscreteEngine, public ::testing::TestWithParam<BoundCase> {};

TEST_P(DiscreteBound, LateSignalAtTheBound) {
  const BoundCase& c = GetParam();
  ASSERT_TRUE(Start(c.interface));
  ASSERT_EQ(DiscreteInstanceStart(), EFI_SUCCESS);
  if (c.request_use) {
    // Set after start-up but before the request, so detection runs on time and only the locality
    // wait sees the delay.
    model->config().lateness[c.signal] = sim::Lateness::Late(c.polls);
    EXPECT_EQ(FindActiveDevice()->RequestUse(), c.status);
    return;
  }
  // The locality is taken while every signal is still on time. The delay set next can then only
  // hit the command exchange.
  ASSERT_EQ(FindActiveDevice()->RequestUse(), EFI_SUCCESS);
  model->config().lateness[c.signal] = sim::Lateness::Late(c.polls);
  // A value that is not success, so a response code that was never delivered cannot pass the check
  // below.
  uint32_t code = ~0u;
  EFI_STATUS status = EFI_SUCCESS;
  // Ten bytes hold a response header and nothing more, which is all a Startup answer needs.
  const auto sent = Send(sim::BuildStartup(), 10, &code, &status);
  EXPECT_EQ(status, c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_TRUE(sent);
    EXPECT_EQ(code, sim::kTpmRcSuccess);
    EXPECT_TRUE(model->ProtocolErrors().empty()) << model->ProtocolErrors().front();
  }
}

using sim::TpmSignal;
// The signals come in pairs one read apart, around bounds of 66667, 25000 and 6667 reads. The
// failing status depends on the wait: a late expect bit gives EFI_BUFFER_TOO_SMALL, a late
// locality EFI_TIMEOUT, the others EFI_DEVICE_ERROR.
const BoundCase kBoundCases[] = {
    {"FifoReadyLastPoll", kPtpFifo, TpmSignal::StsCommandReady, 66666, false, EFI_SUCCESS},
    {"FifoReadyTooLate", kPtpFifo, TpmSignal::StsCommandReady, 66667, false, EFI_DEVICE_ERROR},
    {"FifoSendBurstLastPoll", kPtpFifo, TpmSignal::BurstCountSend, 24999, false, EFI_SUCCESS},
    {"FifoSendBurstTooLate", kPtpFifo, TpmSignal::BurstCountSend, 25000, false, EFI_DEVICE_ERROR},
    {"FifoExpectLastPoll", kTis, TpmSignal::StsExpectClear, 24999, false, EFI_SUCCESS},
    {"FifoExpectTooLate", kTis, TpmSignal::StsExpectClear, 25000, false, EFI_BUFFER_TOO_SMALL},
    {"FifoReceiveBurstLastPoll", kTis, TpmSignal::BurstCountReceive, 24999, false, EFI_SUCCESS},
    {"FifoReceiveBurstTooLate", kTis, TpmSignal::BurstCountReceive, 25000, false, EFI_DEVICE_ERROR},
    {"FifoLocalityLastPoll", kTis, TpmSignal::AccessActiveLocality, 24999, true, EFI_SUCCESS},
    {"FifoLocalityTooLate", kTis, TpmSignal::AccessActiveLocality, 25000, true, EFI_TIMEOUT},
    {"CrbReadyLastPoll", kCrbIdleBypass, TpmSignal::CtrlReqCmdReadyClear, 6666, false, EFI_SUCCESS},
    {"CrbReadyTooLate", kCrbIdleBypass, TpmSignal::CtrlReqCmdReadyClear, 6667, false, EFI_DEVICE_ERROR},
    {"CrbOutOfIdleLastPoll", kCrbNoIdleBypass, TpmSignal::CtrlStsIdleClear, 6666, false, EFI_SUCCESS},
    {"CrbOutOfIdleTooLate", kCrbNoIdleBypass, TpmSignal::CtrlStsIdleClear, 6667, false, EFI_DEVICE_ERROR},
    {"CrbLocalityLastPoll", kCrbIdleBypass, TpmSignal::LocStsGranted, 24999, true, EFI_SUCCESS},
    {"CrbLocalityTooLate", kCrbIdleBypass, TpmSignal::LocStsGranted, 25000, true, EFI_TIMEOUT},
};

INSTANTIATE_TEST_SUITE_P(Engine, DiscreteBound, ::testing::ValuesIn(kBoundCases),
                         [](const ::testing::TestParamInfo<BoundCase>& p) { return std::string(p.param.label); });

}  // namespace
