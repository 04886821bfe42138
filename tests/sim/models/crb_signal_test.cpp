// Each awaited CRB signal with its lateness knob: late by N reads of its own
// register (not by time, and not by reads of other registers), never, and
// only on chosen occasions.
#include <gtest/gtest.h>

#include <string>

#include "tests/sim/models/crb_fixture.h"

namespace sim::crbtest {
namespace {

struct SignalCase {
  const char* name;
  TpmSignal signal;
  // Brings the model to where the trigger can run; no occasion of the
  // signal happens here.
  void (*prepare)(CrbFixture&);
  // Makes the signal due afresh; repeatable.
  void (*trigger)(CrbFixture&);
  uint32_t polled;      // the register whose reads count
  uint32_t distractor;  // another register, whose reads must not count
  bool (*shows)(uint32_t);
  // Occasions the model has had before the first trigger (the register-valid
  // bit is due at reset).
  uint32_t occasions_before;
};

void Nothing(CrbFixture&) {}
void Grant(CrbFixture& f) { f.Write32(kCrbLocCtrl, kCrbLocCtrlRequest); }
void Regrant(CrbFixture& f) {
  f.Write32(kCrbLocCtrl, kCrbLocCtrlRelinquish);
  f.Write32(kCrbLocCtrl, kCrbLocCtrlRequest);
}
void CmdReady(CrbFixture& f) { f.Write32(kCrbCtrlReq, kCrbReqCmdReady); }
void GoIdle(CrbFixture& f) { f.Write32(kCrbCtrlReq, kCrbReqGoIdle); }
void LeaveIdle(CrbFixture& f) {
  GoIdle(f);
  CmdReady(f);
}
void EnterIdle(CrbFixture& f) {
  CmdReady(f);
  GoIdle(f);
}
void CompleteCommand(CrbFixture& f) {
  CmdReady(f);
  f.WriteBuffer(CommandOfSize(10), true);
  f.Write32(kCrbCtrlStart, kCrbStart);
  f.machine.AdvanceNs(f.model->config().execution_ns);
  // The TPM completes at the first access once the response is due.
  f.Read32(kCrbCtrlSts);
}

const SignalCase kSignals[] = {
    {"LocStateValid", TpmSignal::LocStateValid, Nothing, Grant, kCrbLocState, kCrbLocSts,
     [](uint32_t v) { return (v & kCrbLocStateValid) != 0; }, 1},
    {"LocStateAssigned", TpmSignal::LocStateAssigned, Nothing, Regrant, kCrbLocState, kCrbLocSts,
     [](uint32_t v) { return (v & 0x1E) == kCrbLocStateAssigned; }, 0},
    {"LocStsGranted", TpmSignal::LocStsGranted, Nothing, Regrant, kCrbLocSts, kCrbLocState,
     [](uint32_t v) { return (v & kCrbLocStsGranted) != 0; }, 0},
    {"CtrlReqCmdReadyClear", TpmSignal::CtrlReqCmdReadyClear, Grant, CmdReady, kCrbCtrlReq, kCrbCtrlSts,
     [](uint32_t v) { return (v & kCrbReqCmdReady) == 0; }, 0},
    {"CtrlReqGoIdleClear", TpmSignal::CtrlReqGoIdleClear, Grant, GoIdle, kCrbCtrlReq, kCrbCtrlSts,
     [](uint32_t v) { return (v & kCrbReqGoIdle) == 0; }, 0},
    {"CtrlStsIdleClear", TpmSignal::CtrlStsIdleClear, Grant, LeaveIdle, kCrbCtrlSts, kCrbCtrlReq,
     [](uint32_t v) { return (v & kCrbStsIdle) == 0; }, 0},
    {"CtrlStsIdleSet", TpmSignal::CtrlStsIdleSet, Grant, EnterIdle, kCrbCtrlSts, kCrbCtrlReq,
     [](uint32_t v) { return (v & kCrbStsIdle) != 0; }, 0},
    {"CtrlStartClear", TpmSignal::CtrlStartClear, Grant, CompleteCommand, kCrbCtrlStart, kCrbCtrlSts,
     [](uint32_t v) { return (v & kCrbStart) == 0; }, 0},
};

constexpr uint32_t kNeverLimit = 400;

struct KnobCase {
  const char* name;
  Lateness lateness;
  uint32_t missed;  // reads of the polled register that miss the signal
};

const KnobCase kKnobs[] = {
    {"on time", Lateness::Late(0), 0},      {"late 1", Lateness::Late(1), 1},          {"late 7", Lateness::Late(7), 7},
    {"late 250", Lateness::Late(250), 250}, {"never", Lateness::Never(), kNeverLimit},
};

class CrbSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(CrbSignal, LateByReadsOfItsRegister) {
  const SignalCase& s = GetParam();
  for (const KnobCase& k : kKnobs) {
    SCOPED_TRACE(k.name);
    CrbFixture f;
    s.prepare(f);
    f.model->config().lateness[s.signal] = k.lateness;
    s.trigger(f);
    // Neither time nor reads of another register bring it on.
    f.machine.AdvanceNs(1'000'000'000);
    for (int i = 0; i < 20; ++i) f.Read32(s.distractor);
    EXPECT_EQ(f.MissedReads(s.polled, s.shows, kNeverLimit), k.missed);
    EXPECT_TRUE(f.model->ProtocolErrors().empty());
  }
}

TEST_P(CrbSignal, NeverLastsUntilDueAfresh) {
  const SignalCase& s = GetParam();
  CrbFixture f;
  s.prepare(f);
  f.model->config().lateness[s.signal] = Lateness::Never(s.occasions_before, 1);
  s.trigger(f);
  EXPECT_EQ(f.MissedReads(s.polled, s.shows, kNeverLimit), kNeverLimit);
  // The next occasion is past `times`: on time.
  s.trigger(f);
  EXPECT_EQ(f.MissedReads(s.polled, s.shows), 0u);
}

TEST_P(CrbSignal, SkipAndTimesPickTheOccasions) {
  const SignalCase& s = GetParam();
  CrbFixture f;
  s.prepare(f);
  // The second and third triggers are late, the first and fourth on time.
  f.model->config().lateness[s.signal] = Lateness::Late(5, s.occasions_before + 1, 2);
  const uint32_t expected[] = {0, 5, 5, 0};
  for (uint32_t missed : expected) {
    s.trigger(f);
    EXPECT_EQ(f.MissedReads(s.polled, s.shows), missed);
  }
  EXPECT_TRUE(f.model->ProtocolErrors().empty());
}

// Late by a time: every read within that much virtual time after the
// signal became due misses it, however many there are, and the first read
// after it shows it.
TEST_P(CrbSignal, LateByATime) {
  const SignalCase& s = GetParam();
  CrbFixture f;
  s.prepare(f);
  f.model->config().lateness[s.signal] = Lateness::LateBy(500'000);
  s.trigger(f);
  const uint64_t due = f.machine.NowNs();
  uint32_t missed = 0;
  while (!s.shows(f.Read32(s.polled)) && missed < 10'000) ++missed;
  // Each read costs the machine's access time: the misses span the 500 us.
  EXPECT_GE(f.machine.NowNs() - due, 500'000u);
  EXPECT_LT(f.machine.NowNs() - due, 500'000u + 2 * f.machine.timing.mmio_access_ns);
  EXPECT_GT(missed, 100u);
  // Time alone brings it on.
  f.model->config().lateness[s.signal] = Lateness::LateBy(2'000'000);
  s.trigger(f);
  EXPECT_FALSE(s.shows(f.Read32(s.polled)));
  f.machine.AdvanceNs(2'000'000);
  EXPECT_TRUE(s.shows(f.Read32(s.polled)));
  EXPECT_TRUE(f.model->ProtocolErrors().empty());
}

// A knob is taken when the signal becomes due: set later, it waits for the
// next occasion.
TEST_P(CrbSignal, KnobSetAfterTheSignalIsDueWaits) {
  const SignalCase& s = GetParam();
  CrbFixture f;
  s.prepare(f);
  s.trigger(f);
  f.model->config().lateness[s.signal] = Lateness::Late(3);
  EXPECT_EQ(f.MissedReads(s.polled, s.shows), 0u);
  s.trigger(f);
  EXPECT_EQ(f.MissedReads(s.polled, s.shows), 3u);
}

INSTANTIATE_TEST_SUITE_P(Crb, CrbSignal, testing::ValuesIn(kSignals),
                         [](const testing::TestParamInfo<SignalCase>& param) { return std::string(param.param.name); });

// A hidden signal bends only its own bit: with START held at 1 the response
// is already in the buffer, and a late idle bit leaves the error bit alone.
TEST(CrbSignalScope, HiddenBitLeavesTheRestOfTheState) {
  TpmModelConfig config;
  config.lateness[TpmSignal::CtrlStartClear] = Lateness::Never();
  config.lateness[TpmSignal::CtrlStsIdleClear] = Lateness::Never();
  CrbFixture f(config, {CrbFlavour::CrbOnly, true, true});
  Grant(f);
  CompleteCommand(f);
  EXPECT_EQ(f.Read32(kCrbCtrlStart), kCrbStart);
  EXPECT_EQ(f.ReadBuffer(12, true), f.engine.response);
  EXPECT_EQ(f.Read32(kCrbCtrlSts), kCrbStsError | kCrbStsIdle);
  // The next command makes START due afresh; the knob still says never.
  CompleteCommand(f);
  EXPECT_EQ(f.model->CommandLog().size(), 2u);
  EXPECT_EQ(f.Read32(kCrbCtrlStart), kCrbStart);
  f.model->config().lateness.clear();
  CompleteCommand(f);
  EXPECT_EQ(f.Read32(kCrbCtrlStart), 0u);
}

}  // namespace
}  // namespace sim::crbtest
