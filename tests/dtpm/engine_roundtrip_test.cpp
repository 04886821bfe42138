// Real commands through each discrete interface: the instance detects the
// register model in front of libtpms, obtains locality 0 and runs Startup,
// GetCapability and HierarchyControl through the router, and the TPM's own
// state shows that it took them.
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

namespace {

// A discrete interface: the hardware, and for CRB its idle-bypass
// capability.
struct Interface {
  sim::TpmHardware hardware;
  bool idle_bypass = false;
};
constexpr Interface kTis{sim::TpmHardware::Tis};
constexpr Interface kPtpFifo{sim::TpmHardware::Fifo};
constexpr Interface kCrbIdleBypass{sim::TpmHardware::Crb, true};
constexpr Interface kCrbNoIdleBypass{sim::TpmHardware::Crb, false};

struct RoundTripCase {
  const char* label;
  Interface interface;
  uint8_t type;
  uint8_t idle_bypass;  // IdleBypassCache after start-up
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.label; }

// A response in a buffer with a canary on either side.
struct Guarded {
  static constexpr uint32_t kGuard = 32;
  explicit Guarded(uint32_t capacity) : bytes(capacity + 2 * kGuard, 0xA5), size(capacity), capacity_(capacity) {}
  uint8_t* data() { return bytes.data() + kGuard; }
  bool Intact() const {
    for (uint32_t i = 0; i < kGuard; ++i) {
      if (bytes[i] != 0xA5 || bytes[kGuard + capacity_ + i] != 0xA5) return false;
    }
    return true;
  }
  std::vector<uint8_t> Response() const {
    return {bytes.begin() + kGuard, bytes.begin() + kGuard + std::min(size, capacity_)};
  }
  std::vector<uint8_t> bytes;
  uint32_t size;

 private:
  uint32_t capacity_;
};

// The platform, libtpms and the register model of one interface, with the
// discrete instance selected.
class DiscreteEngine {
 protected:
  ::testing::AssertionResult Start(Interface interface) {
    std::string error;
    engine = sim::MakeLibtpmsEngine(std::nullopt, &error);
    if (engine == nullptr) return ::testing::AssertionFailure() << error;
    tpm = std::make_unique<sim::PlatformTpm>(
        env.machine, *engine,
        sim::TpmHardwareConfig{.hardware = interface.hardware, .idle_bypass = interface.idle_bypass});
    model = tpm->model();
    env.SetSelection(DiscreteTpmGuid);
    return ::testing::AssertionSuccess();
  }

  // One command through the router; the response code, or a failure.
  ::testing::AssertionResult Send(const std::vector<uint8_t>& command, uint32_t capacity, uint32_t* code,
                                  EFI_STATUS* status_out = nullptr) {
    Guarded out(capacity);
    const EFI_STATUS status =
        RouterSubmitCommand(static_cast<uint32_t>(command.size()), command.data(), &out.size, out.data());
    if (status_out != nullptr) *status_out = status;
    if (!out.Intact()) return ::testing::AssertionFailure() << "response buffer overrun";
    if (status != EFI_SUCCESS) return ::testing::AssertionFailure() << "status " << std::hex << status;
    const auto header = sim::ParseResponseHeader(out.Response());
    if (!header || header->size != out.size ||
        (header->tag != sim::kTpmStNoSessions && header->tag != sim::kTpmStSessions)) {
      return ::testing::AssertionFailure() << "malformed response of " << out.size << " bytes";
    }
    *code = header->code;
    last_response = out.Response();
    return ::testing::AssertionSuccess();
  }

  sim::PeiEnvironment env;
  std::unique_ptr<sim::TpmEngine> engine;
  std::unique_ptr<sim::PlatformTpm> tpm;
  sim::TpmModel* model = nullptr;
  std::vector<uint8_t> last_response;
};

class DiscreteRoundTrip : public DiscreteEngine, public ::testing::TestWithParam<RoundTripCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(Start(GetParam().interface)); }
};

TEST_P(DiscreteRoundTrip, StartupCapabilityAndHierarchyControl) {
  const RoundTripCase& c = GetParam();
  ASSERT_EQ(DiscreteInstanceStart(), EFI_SUCCESS);
  EXPECT_EQ(env.Pcd8(InterfaceTypeCache), c.type);
  EXPECT_EQ(env.Pcd8(IdleBypassCache), c.idle_bypass);
  ASSERT_NE(FindActiveDevice(), nullptr);
  ASSERT_EQ(FindActiveDevice()->RequestUse(), EFI_SUCCESS);

  uint32_t code = ~0u;
  ASSERT_TRUE(Send(sim::BuildStartup(), 10, &code));
  EXPECT_EQ(code, sim::kTpmRcSuccess);

  ASSERT_TRUE(Send(sim::BuildGetCapability(sim::kTpmCapTpmProperties, sim::kTpmPtStartupClear, 1), 147, &code));
  EXPECT_EQ(code, sim::kTpmRcSuccess);
  // TPMS_CAPABILITY_DATA: moreData (1), capability (4), count (4), then the
  // property (4) and its value (4).
  ASSERT_GE(last_response.size(), 10u + 17);
  const uint8_t* value = last_response.data() + 10 + 1 + 4 + 4 + 4;
  const uint32_t startup_clear = (uint32_t{value[0]} << 24) | (value[1] << 16) | (value[2] << 8) | value[3];
  EXPECT_TRUE(sim::DecodeStartupClear(startup_clear).eh_enable);

  ASSERT_TRUE(Send(sim::BuildHierarchyControl(sim::kTpmRhPlatform, sim::kTpmRhEndorsement, false), 147, &code));
  EXPECT_EQ(code, sim::kTpmRcSuccess);
  ASSERT_TRUE(Send(sim::BuildHierarchyControl(sim::kTpmRhPlatform, sim::kTpmRhOwner, false), 147, &code));
  EXPECT_EQ(code, sim::kTpmRcSuccess);

  // The TPM itself, asked past the module, shows both hierarchies disabled.
  std::string error;
  const auto state = sim::QueryStartupClear(*engine, &error);
  ASSERT_TRUE(state.has_value()) << error;
  EXPECT_FALSE(state->eh_enable);
  EXPECT_FALSE(state->sh_enable);
  EXPECT_TRUE(state->ph_enable);

  EXPECT_EQ(model->CommandLog().size(), 4u);
  EXPECT_TRUE(model->ProtocolErrors().empty()) << model->ProtocolErrors().front();
}

TEST_P(DiscreteRoundTrip, SelectorLockSticks) {
  ASSERT_EQ(DiscreteInstanceStart(), EFI_SUCCESS);
  const EFI_STATUS status = LockInterfaceSelector();
  const uint32_t id = static_cast<uint32_t>(model->Read(0x30, 4));
  if (GetParam().interface.hardware == sim::TpmHardware::Tis) {
    EXPECT_EQ(status, EFI_UNSUPPORTED);
  } else {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_NE(id & 0x80000u, 0u);
  }
  EXPECT_TRUE(model->ProtocolErrors().empty()) << model->ProtocolErrors().front();
}

const RoundTripCase kRoundTripCases[] = {
    {"Tis", kTis, InterfaceTis, 0xFF},
    {"PtpFifo", kPtpFifo, InterfaceFifo, 0xFF},
    {"CrbIdleBypass", kCrbIdleBypass, InterfaceCrb, 1},
    {"CrbNoIdleBypass", kCrbNoIdleBypass, InterfaceCrb, 0},
};

INSTANTIATE_TEST_SUITE_P(Engine, DiscreteRoundTrip, ::testing::ValuesIn(kRoundTripCases),
                         [](const ::testing::TestParamInfo<RoundTripCase>& p) { return std::string(p.param.label); });

// --- the waits at their bounds, against the real model

// A signal of the model late by `polls` reads: a wait that still looks at
// the read that shows it succeeds; one read later it has run out.
struct BoundCase {
  const char* label;
  Interface interface;
  sim::TpmSignal signal;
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
    model->config().lateness[c.signal] = sim::Lateness::Late(c.polls);
    EXPECT_EQ(FindActiveDevice()->RequestUse(), c.status);
    return;
  }
  ASSERT_EQ(FindActiveDevice()->RequestUse(), EFI_SUCCESS);
  model->config().lateness[c.signal] = sim::Lateness::Late(c.polls);
  uint32_t code = ~0u;
  EFI_STATUS status = EFI_SUCCESS;
  const auto sent = Send(sim::BuildStartup(), 10, &code, &status);
  EXPECT_EQ(status, c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_TRUE(sent);
    EXPECT_EQ(code, sim::kTpmRcSuccess);
    EXPECT_TRUE(model->ProtocolErrors().empty()) << model->ProtocolErrors().front();
  }
}

using sim::TpmSignal;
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
