// The CRB model driven register by register: locality arbitration, the
// identifier and its selector lock, the control-area state machine with and
// without idle bypass, command and response through the data buffer in
// virtual time, cancel, access widths per flavour, and power cycles.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/sim/models/crb_fixture.h"

namespace sim::crbtest {
namespace {

// One write to TPM_LOC_CTRL through the page of `locality`. The table writes 1 to request, 2 to
// relinquish and 4 to seize.
struct LocCtrlWrite {
  uint8_t locality;
  uint32_t value;
};

// The outcome of a sequence of TPM_LOC_CTRL writes, applied in order to a freshly built model.
struct LocalityCase {
  const char* name;
  std::vector<LocCtrlWrite> writes;
  // 0x80 marks the register valid, 0x02 says a locality is assigned, and the active locality sits
  // from bit 2 up. Locality 3 active therefore reads 0x80 + 0x02 + (3 << 2) = 0x8E.
  uint32_t loc_state;             // TPM_LOC_STATE afterwards
  // 1 means granted and 2 means beenSeized. The vector needs one entry for each locality page,
  // because the test indexes it without a bounds check.
  std::vector<uint32_t> loc_sts;  // TPM_LOC_STS of localities 0..4 afterwards
  size_t protocol_errors;
};

// Takes the arbitration rules one row at a time. In the row for the highest pending request,
// locality 0 holds the TPM while 1 and 3 wait; its relinquish passes over 1 and grants 3. Waiting,
// withdrawing and a seize without the rank for it are ordinary arbitration and report no protocol
// error; only malformed writes do.
TEST(CrbLocality, ArbitrationTable) {
  const LocalityCase cases[] = {
      {"reset: valid, nothing assigned", {}, 0x80, {0, 0, 0, 0, 0}, 0},
      {"request grants a free TPM", {{0, 1}}, 0x82, {1, 0, 0, 0, 0}, 0},
      {"request through page 2", {{2, 1}}, 0x8A, {0, 0, 1, 0, 0}, 0},
      {"second request waits", {{0, 1}, {2, 1}}, 0x82, {1, 0, 0, 0, 0}, 0},
      {"relinquish grants the highest pending", {{0, 1}, {1, 1}, {3, 1}, {0, 2}}, 0x8E, {0, 0, 0, 1, 0}, 0},
      {"relinquish of a waiting locality withdraws it", {{0, 1}, {2, 1}, {2, 2}, {0, 2}}, 0x80, {0, 0, 0, 0, 0}, 0},
      {"relinquish by a locality that is not active", {{0, 1}, {1, 2}}, 0x82, {1, 0, 0, 0, 0}, 0},
      {"seize by a higher locality", {{1, 1}, {4, 4}}, 0x92, {0, 2, 0, 0, 1}, 0},
      {"seize by a lower locality is ignored", {{3, 1}, {1, 4}}, 0x8E, {0, 0, 0, 1, 0}, 0},
      {"a new grant clears beenSeized", {{1, 1}, {4, 4}, {1, 1}, {4, 2}}, 0x86, {0, 1, 0, 0, 0}, 0},
      {"two requests in one write are refused", {{0, 3}}, 0x80, {0, 0, 0, 0, 0}, 1},
      {"reserved bits are refused", {{0, 0x11}}, 0x80, {0, 0, 0, 0, 0}, 1},
  };
  for (const LocalityCase& c : cases) {
    SCOPED_TRACE(c.name);
    CrbFixture f;
    // The register offset stays the same; the page address alone tells the model which locality is
    // asking.
    for (const LocCtrlWrite& w : c.writes) f.Write32(kCrbLocCtrl, w.value, w.locality);
    // TPM_LOC_STATE is one register seen the same through every page.
    for (uint8_t l = 0; l < kTpmLocalities; ++l) EXPECT_EQ(f.Read32(kCrbLocState, l), c.loc_state) << "page " << +l;
    // The unary plus promotes the uint8_t to int, so that a failure prints a number rather than a
    // control character.
    for (uint8_t l = 0; l < kTpmLocalities; ++l) EXPECT_EQ(f.Read32(kCrbLocSts, l), c.loc_sts[l]) << "locality " << +l;
    EXPECT_EQ(f.model->ProtocolErrors().size(), c.protocol_errors);
  }
}

// Starts with locality 0 already granted by the configuration, so no request is written before the
// registers are read.
TEST(CrbLocality, InitialLocalityAndEstablishment) {
  TpmModelConfig config;
  config.initial_locality = 0;
  config.established = true;
  CrbFixture f(config);
  // 0x82 for locality 0 active, plus bit 0 for the established flag.
  EXPECT_EQ(f.Read32(kCrbLocState), 0x83u);
  EXPECT_EQ(f.Read32(kCrbLocSts), kCrbLocStsGranted);

  // resetEstablishment is honoured from localities 3 and 4 only.
  const struct {
    uint8_t locality;
    bool cleared;
  } resets[] = {{0, false}, {2, false}, {3, true}, {4, true}};
  for (const auto& r : resets) {
    // Sets the flag again through the live configuration before each write. Without this the
    // locality 4 row would find it already cleared by locality 3 and would prove nothing.
    f.model->config().established = true;
    f.Write32(kCrbLocCtrl, kCrbLocCtrlResetEstablishment, r.locality);
    EXPECT_EQ((f.Read32(kCrbLocState) & kCrbLocStateEstablished) == 0, r.cleared) << "locality " << +r.locality;
  }
  // A reset from locality 0 or 2 is ignored silently; it does not count as a protocol error.
  EXPECT_TRUE(f.model->ProtocolErrors().empty());
}

// Idle bypass is the one option here that alters the identifier: it sets bit 9, turning 0x01025911
// into 0x01025B11. Both flavours report the same values.
TEST(CrbInterfaceId, ValuePerFlavourAndIdleBypass) {
  const struct {
    CrbFlavour flavour;
    bool idle_bypass;
    uint32_t id;
  } cases[] = {
      {CrbFlavour::Ptp, true, 0x01025B11},
      {CrbFlavour::Ptp, false, 0x01025911},
      {CrbFlavour::CrbOnly, true, 0x01025B11},
      {CrbFlavour::CrbOnly, false, 0x01025911},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flavour " << static_cast<int>(c.flavour) << " bypass " << c.idle_bypass);
    TpmModelConfig config;
    config.did_vid = 0x1234ABCD;
    // The options are initialised by position: flavour first, then idle bypass, then the fatal
    // error flag, which is left at its default here.
    CrbFixture f(config, {c.flavour, c.idle_bypass});
    EXPECT_EQ(f.Read32(kCrbInterfaceId), c.id);
    // The high half is the configured did_vid, unchanged.
    EXPECT_EQ(f.Read32(kCrbInterfaceIdHigh), 0x1234ABCDu);
    EXPECT_EQ(f.Read8(kCrbInterfaceId), 0x11);  // the byte a presence test looks at
    EXPECT_EQ(f.Read32(kCrbIntfCapability), 0u);
    EXPECT_TRUE(f.model->ProtocolErrors().empty());
  }
}

TEST(CrbInterfaceId, SelectorLockSticksUntilPowerCycle) {
  const struct {
    const char* name;
    // When empty, the model reports its own identifier; otherwise it reports this value in its
    // place.
    std::optional<uint32_t> override_id;
    uint32_t unlocked;
  } cases[] = {
      {"own identifier", std::nullopt, 0x01025B11},
      {"overridden identifier", 0x00002000u, 0x00002000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TpmModelConfig config;
    config.interface_id = c.override_id;
    CrbFixture f(config);
    // The lock is set by writing the present identifier back with the lock bit added, so this
    // write does not also try to switch the selector.
    f.Write32(kCrbInterfaceId, c.unlocked | kCrbIdSelectorLock);
    EXPECT_EQ(f.Read32(kCrbInterfaceId), c.unlocked | kCrbIdSelectorLock);
    // Writing the identifier back without the lock, or with the selector
    // switched, does not undo it.
    f.Write32(kCrbInterfaceId, c.unlocked);
    // Once locked, even a write with the selector field cleared is dropped without a report. The
    // same kind of write to an unlocked register is a protocol error, as the next test shows.
    f.Write32(kCrbInterfaceId, c.unlocked & ~kCrbIdSelectorMask);
    EXPECT_EQ(f.Read32(kCrbInterfaceId), c.unlocked | kCrbIdSelectorLock);
    EXPECT_TRUE(f.model->ProtocolErrors().empty());
    f.model->PowerCycle();
    // The power cycle drops the lock but keeps the configuration, so an overridden identifier
    // comes back as the override.
    EXPECT_EQ(f.Read32(kCrbInterfaceId), c.unlocked);
  }
}

TEST(CrbInterfaceId, SwitchingTheSelectorWhileUnlockedIsReported) {
  CrbFixture f;
  // Clears the selector field and leaves the other bits as the model reports them, so the selector
  // change is the only thing there is to object to.
  f.Write32(kCrbInterfaceId, 0x01025B11 & ~kCrbIdSelectorMask);
  EXPECT_EQ(f.model->ProtocolErrors().size(), 1u);
  EXPECT_EQ(f.Read32(kCrbInterfaceId), 0x01025B11u);  // still CRB, not locked
}

// CmdReady and GoIdle are single writes to TPM_CRB_CTRL_REQ. Run is a whole command, from filling
// the buffer to seeing it complete, and needs the ready state.
enum class Step { CmdReady, GoIdle, Run };

// The state reached after `steps`, starting from reset with locality 0 granted.
struct ControlCase {
  const char* name;
  bool idle_bypass;
  std::vector<Step> steps;
  // A request bit reads back as set only while the request is still pending; one that has been
  // carried out reads 0.
  uint32_t req;  // TPM_CRB_CTRL_REQ afterwards
  // 0 means neither idle nor in error, which covers both the ready state and a completed command.
  uint32_t sts;  // TPM_CRB_CTRL_STS afterwards
  size_t commands;
  size_t protocol_errors;
};

// Runs one command from the ready state to completion.
void RunCommand(CrbFixture& f) {
  // Ten bytes is a bare command header, with no body after it.
  f.WriteBuffer(CommandOfSize(10), false);
  f.Write32(kCrbCtrlStart, kCrbStart);
  f.machine.AdvanceNs(f.model->config().execution_ns);
  // ASSERT_EQ returns from this helper only, so the calling test carries on with its own checks
  // after a failure.
  ASSERT_EQ(f.Read32(kCrbCtrlStart), 0u);
}

// The rows differ mainly in what follows a completed command. With idle bypass, a ready request is
// taken at once. Without it, the request stays pending and is reported as an error until the
// driver goes idle first; going idle then clears the pending bit, but the error already logged
// remains, hence the count of 1 in both rows.
TEST(CrbControl, StateMachineTable) {
  using enum Step;
  const ControlCase cases[] = {
      {"reset is idle", true, {}, 0, kCrbStsIdle, 0, 0},
      {"command ready from idle", false, {CmdReady}, 0, 0, 0, 0},
      {"go idle from ready", false, {CmdReady, GoIdle}, 0, kCrbStsIdle, 0, 0},
      {"go idle when idle already", false, {GoIdle}, 0, kCrbStsIdle, 0, 0},
      {"ready twice", false, {CmdReady, CmdReady}, 0, 0, 0, 0},
      {"completed, bypass: ready again without idle", true, {CmdReady, Run, CmdReady, Run}, 0, 0, 2, 0},
      {"completed, bypass: go idle", true, {CmdReady, Run, GoIdle}, 0, kCrbStsIdle, 1, 0},
      {"completed, no bypass: ready request stays pending", false, {CmdReady, Run, CmdReady}, kCrbReqCmdReady, 0, 1, 1},
      {"completed, no bypass: go idle drops the pending request",
       false,
       {CmdReady, Run, CmdReady, GoIdle},
       0,
       kCrbStsIdle,
       1,
       1},
      {"completed, no bypass: idle then ready", false, {CmdReady, Run, GoIdle, CmdReady, Run}, 0, 0, 2, 0},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    CrbFixture f({}, {CrbFlavour::Ptp, c.idle_bypass});
    // The locality must be granted first: a ready request with no active locality is refused.
    f.Write32(kCrbLocCtrl, kCrbLocCtrlRequest);
    for (Step s : c.steps) {
      if (s == CmdReady) f.Write32(kCrbCtrlReq, kCrbReqCmdReady);
      if (s == GoIdle) f.Write32(kCrbCtrlReq, kCrbReqGoIdle);
      if (s == Run) RunCommand(f);
    }
    EXPECT_EQ(f.Read32(kCrbCtrlReq), c.req);
    EXPECT_EQ(f.Read32(kCrbCtrlSts), c.sts);
    EXPECT_EQ(f.engine.commands.size(), c.commands);
    EXPECT_EQ(f.model->ProtocolErrors().size(), c.protocol_errors);
  }
}

// Accesses a driver must not make, and that the TPM drops: each leaves the
// engine untouched and reports one protocol error.
TEST(CrbControl, RefusedAccessesChangeNothing) {
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so each row can carry its own
    // access.
    void (*act)(CrbFixture&);
    // Whether locality 0 is requested before the access. The rows without it check that a missing
    // locality is enough for a refusal.
    bool granted;
  } cases[] = {
      {"START in idle", [](CrbFixture& f) { f.Write32(kCrbCtrlStart, kCrbStart); }, true},
      {"data buffer written in idle", [](CrbFixture& f) { f.Write32(kCrbDataBuffer, 0x12345678); }, true},
      {"START with no locality", [](CrbFixture& f) { f.Write32(kCrbCtrlStart, kCrbStart); }, false},
      {"command ready with no locality", [](CrbFixture& f) { f.Write32(kCrbCtrlReq, kCrbReqCmdReady); }, false},
      {"command ready through another page", [](CrbFixture& f) { f.Write32(kCrbCtrlReq, kCrbReqCmdReady, 1); }, true},
      {"both requests at once", [](CrbFixture& f) { f.Write32(kCrbCtrlReq, 3); }, true},
      {"write to TPM_CRB_CTRL_STS", [](CrbFixture& f) { f.Write32(kCrbCtrlSts, 0); }, true},
      {"write to TPM_LOC_STATE", [](CrbFixture& f) { f.Write32(kCrbLocState, 0x82); }, true},
      {"write to a reserved register", [](CrbFixture& f) { f.Write32(0x20, 1); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrbFixture f;
    if (c.granted) f.Write32(kCrbLocCtrl, kCrbLocCtrlRequest);
    c.act(f);
    EXPECT_EQ(f.model->ProtocolErrors().size(), 1u);
    EXPECT_TRUE(f.engine.commands.empty());
    EXPECT_EQ(f.Read32(kCrbCtrlReq), 0u);
    EXPECT_EQ(f.Read32(kCrbCtrlSts), kCrbStsIdle);
    // Reading the buffer in idle is allowed and gives 0, which shows that the refused write of
    // 0x12345678 left nothing behind.
    EXPECT_EQ(f.Read32(kCrbDataBuffer), 0u);
    EXPECT_EQ(f.Read32(kCrbLocState), c.granted ? 0x82u : 0x80u);
  }
}

// Go idle, a second START and a buffer write each arrive while the command runs, and each adds one
// protocol error. The first command must still finish, run once and deliver its response unharmed.
TEST(CrbControl, RequestsWhileExecutingAreRefused) {
  CrbFixture f;
  f.GrantAndReady();
  f.WriteBuffer(CommandOfSize(12), false);
  f.Write32(kCrbCtrlStart, kCrbStart);
  // The default execution_ns has to outlast these writes, as each bus access advances virtual time
  // by 1000 ns.
  f.Write32(kCrbCtrlReq, kCrbReqGoIdle);
  f.Write32(kCrbCtrlStart, kCrbStart);
  f.Write32(kCrbDataBuffer, 0);
  EXPECT_EQ(f.model->ProtocolErrors().size(), 3u);
  EXPECT_EQ(f.Read32(kCrbCtrlSts), 0u);  // not idle
  f.machine.AdvanceNs(f.model->config().execution_ns);
  EXPECT_EQ(f.Read32(kCrbCtrlStart), 0u);
  EXPECT_EQ(f.engine.commands.size(), 1u);
  EXPECT_EQ(f.ReadBuffer(12, false), f.engine.response);
}

// The third option raises the fatal error. Only the error bit shows, because the TPM is ready and
// so not idle.
TEST(CrbControl, FatalErrorShowsInStatus) {
  CrbFixture f({}, {CrbFlavour::CrbOnly, true, true});
  f.GrantAndReady();
  EXPECT_EQ(f.Read32(kCrbCtrlSts), kCrbStsError);
  // The options are live: the next status read follows the change with no power cycle.
  f.model->options().fatal_error = false;
  EXPECT_EQ(f.Read32(kCrbCtrlSts), 0u);
}

// Command in, response out, in bytes (PTP) and in words (CRB-only).
TEST(CrbCommand, ThroughTheDataBufferInVirtualTime) {
  const struct {
    CrbFlavour flavour;
    bool words;
    // The size announced in the header. 13 leaves a partial last word, and 3968 fills the data
    // buffer completely.
    uint32_t size;
  } cases[] = {
      {CrbFlavour::Ptp, false, 12},    {CrbFlavour::Ptp, false, 13},    {CrbFlavour::Ptp, true, 3968},
      {CrbFlavour::CrbOnly, true, 12}, {CrbFlavour::CrbOnly, true, 13}, {CrbFlavour::CrbOnly, true, 3968},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flavour " << static_cast<int>(c.flavour) << " size " << c.size);
    TpmModelConfig config;
    // 50,000 ns is the time of 50 bus accesses, which fixes the number of polls expected below.
    config.execution_ns = 50'000;
    CrbFixture f(config, {c.flavour});
    f.engine.response = CommandOfSize(300);
    f.engine.response[9] = 0x00;
    f.GrantAndReady();
    // Bytes beyond the header's size are in the buffer but not the TPM's.
    std::vector<uint8_t> block = CommandOfSize(c.size);
    // The three extra bytes must not run past the end of the buffer, so the command that fills it
    // goes without them.
    if (c.size < kCrbDataBufferSize) block.insert(block.end(), {0xEE, 0xEE, 0xEE});
    f.WriteBuffer(block, c.words);
    f.Write32(kCrbCtrlStart, kCrbStart);
    const uint64_t started = f.machine.NowNs();

    // Every access costs 1000 ns: 49 reads land before the response is due
    // and see the command still running, with the command still in the
    // buffer.
    EXPECT_EQ(f.Read32(kCrbDataBuffer), 0x00000180u) << "the command's first word";
    const uint32_t running = f.MissedReads(kCrbCtrlStart, [](uint32_t v) { return v == 0; });
    // One buffer read and 48 polls make 49 accesses, or 49,000 ns. The 50th access reaches 50,000
    // ns and finds START cleared.
    EXPECT_EQ(running, 48u);  // plus the buffer read above
    EXPECT_EQ(f.ReadBuffer(300, c.words), f.engine.response);

    ASSERT_EQ(f.model->CommandLog().size(), 1u);
    const TpmCommandRecord& record = f.model->CommandLog()[0];
    // The record is cut to the header's size, so the 0xEE bytes must not appear in it.
    EXPECT_EQ(record.command, CommandOfSize(c.size));
    EXPECT_EQ(record.locality, 0);
    EXPECT_EQ(record.complete_ns - record.start_ns, 50'000u);
    // `started` was taken after the START write had returned, so the recorded start can be no
    // later than that.
    EXPECT_LE(record.start_ns, started);
    // The streamed part is evaluated only when the expectation fails, that is, when the list has a
    // first element to print.
    EXPECT_TRUE(f.model->ProtocolErrors().empty()) << f.model->ProtocolErrors()[0];
  }
}

// Drives the whole exchange through page 3, so the locality seen by the engine must come from
// arbitration and not from a default of 0.
TEST(CrbCommand, RunsAtTheActiveLocality) {
  CrbFixture f;
  f.Write32(kCrbLocCtrl, kCrbLocCtrlRequest, 3);
  f.Write32(kCrbCtrlReq, kCrbReqCmdReady, 3);
  f.WriteBuffer(CommandOfSize(10), true, 3);
  // Locality 3's control area addresses its own data buffer.
  f.Write32(kCrbCtrlCmdLaddr, kTpmBaseAddress + 0x3080, 3);
  // 0x3080 is three pages of 0x1000 plus the buffer's offset of 0x80. An address that pointed
  // elsewhere would be reported, as the next test shows.
  f.Write32(kCrbCtrlRspAddr, kTpmBaseAddress + 0x3080, 3);
  f.Write32(kCrbCtrlStart, kCrbStart, 3);
  f.machine.AdvanceNs(f.model->config().execution_ns);
  EXPECT_EQ(f.Read32(kCrbCtrlStart, 3), 0u);
  ASSERT_EQ(f.engine.localities.size(), 1u);
  EXPECT_EQ(f.engine.localities[0], 3);
  EXPECT_EQ(f.model->CommandLog()[0].locality, 3);
  EXPECT_TRUE(f.model->ProtocolErrors().empty());
}

// A wrong address or size is kept in the register and reported as one protocol error, but does not
// stop the command. The sizes sit near the limits: 3969 is one more than the buffer holds, and 11
// is one less than the 12-byte command.
TEST(CrbCommand, AddressRegistersResetToTheDataBufferAndAreChecked) {
  const struct {
    const char* name;
    uint32_t offset;
    uint32_t value;
    bool error;
  } cases[] = {
      {"as the transports write them", kCrbCtrlCmdLaddr, 0xFED40080, false},
      {"command address elsewhere", kCrbCtrlCmdLaddr, 0xFED40100, true},
      {"command high half set", kCrbCtrlCmdHaddr, 1, true},
      {"response address elsewhere", kCrbCtrlRspAddr, 0x00100000, true},
      {"response high half set", kCrbCtrlRspAddrHigh, 1, true},
      {"command size beyond the buffer", kCrbCtrlCmdSize, 3969, true},
      {"response size beyond the buffer", kCrbCtrlRspSize, 4096, true},
      {"command size below the command", kCrbCtrlCmdSize, 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrbFixture f;
    const std::pair<uint32_t, uint32_t> reset[] = {{kCrbCtrlCmdSize, 3968},       {kCrbCtrlCmdLaddr, 0xFED40080},
                                                   {kCrbCtrlCmdHaddr, 0},         {kCrbCtrlRspSize, 3968},
                                                   {kCrbCtrlRspAddr, 0xFED40080}, {kCrbCtrlRspAddrHigh, 0}};
    // The reset values are read before a locality is granted; reading them needs no grant.
    for (const auto& [offset, value] : reset) EXPECT_EQ(f.Read32(offset), value) << offset;
    f.GrantAndReady();
    f.Write32(c.offset, c.value);
    EXPECT_EQ(f.Read32(c.offset), c.value);
    f.WriteBuffer(CommandOfSize(12), true);
    f.Write32(kCrbCtrlStart, kCrbStart);
    EXPECT_EQ(f.model->ProtocolErrors().size(), c.error ? 1u : 0u);
    // No time has been advanced since START, so the engine receives the command at once;
    // execution_ns delays only the completion that the driver sees.
    EXPECT_EQ(f.engine.commands.size(), 1u);  // the TPM runs the command all the same
  }
}

TEST(CrbCommand, ResponseOverrideFillsTheBuffer) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    // The smaller of the response's length and the buffer's 3968 bytes.
    uint32_t visible;  // bytes of it the buffer holds
  } cases[] = {
      {"short, with a size field that disagrees", {0x00, 0xC4, 0x00, 0x00, 0x10, 0x00}, 6},
      {"longer than the data buffer", std::vector<uint8_t>(5000, 0x5A), 3968},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TpmModelConfig config;
    // The size field of the short response reads 0x00001000, or 4096, although only six bytes
    // exist. The model has to go by the real length and not by the header.
    config.response_override = ReplaceResponse(c.bytes);
    CrbFixture f(config);
    f.GrantAndReady();
    f.WriteBuffer(CommandOfSize(12), false);
    f.Write32(kCrbCtrlStart, kCrbStart);
    f.machine.AdvanceNs(f.model->config().execution_ns);
    EXPECT_EQ(f.Read32(kCrbCtrlStart), 0u);
    EXPECT_EQ(f.ReadBuffer(c.visible, true), std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + c.visible));
    EXPECT_EQ(f.engine.commands.size(), 1u);  // the engine ran the command first
    // The log keeps the full replacement, 5000 bytes in the second row, even though the buffer
    // holds only the first 3968.
    EXPECT_EQ(f.model->CommandLog()[0].response, c.bytes);
  }
}

TEST(CrbCancel, RunningCommandAnswersCanceled) {
  TpmModelConfig config;
  // Execution would take 90 ms against 5 µs for the cancel, so a completion after a few polls can
  // only come from the cancel.
  config.execution_ns = 90'000'000;
  config.cancel_ns = 5'000;
  CrbFixture f(config);
  f.GrantAndReady();
  f.WriteBuffer(CommandOfSize(12), false);
  f.Write32(kCrbCtrlStart, kCrbStart);
  f.Write32(kCrbCtrlCancel, kCrbCancel);
  EXPECT_EQ(f.Read32(kCrbCtrlCancel), kCrbCancel);
  // The scripted engine records each change of the line: one entry now, and a second once the
  // driver writes 0.
  EXPECT_EQ(f.engine.cancel_line, std::vector<bool>{true});
  // Due 5000 ns after the cancel write; the CANCEL read and three START
  // reads come before that.
  EXPECT_EQ(f.MissedReads(kCrbCtrlStart, [](uint32_t v) { return v == 0; }), 3u);
  // Tag 0x8001, size 10 and response code 0x909, which is TPM_RC_CANCELED.
  const std::vector<uint8_t> canceled = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x09, 0x09};
  EXPECT_EQ(f.ReadBuffer(10, false), canceled);
  f.Write32(kCrbCtrlCancel, 0);
  EXPECT_EQ(f.engine.cancel_line, (std::vector<bool>{true, false}));
  ASSERT_EQ(f.model->CommandLog().size(), 1u);
  EXPECT_TRUE(f.model->CommandLog()[0].cancelled);
  EXPECT_EQ(f.model->CommandLog()[0].response, canceled);
  EXPECT_TRUE(f.model->ProtocolErrors().empty());
}

// Cancel comes too late here. The line still goes up and down at the engine, but the response in
// the buffer and the logged record stay as they were.
TEST(CrbCancel, AfterCompletionTheResponseStands) {
  CrbFixture f;
  f.GrantAndReady();
  f.WriteBuffer(CommandOfSize(12), false);
  f.Write32(kCrbCtrlStart, kCrbStart);
  f.machine.AdvanceNs(f.model->config().execution_ns);
  f.Write32(kCrbCtrlCancel, kCrbCancel);
  f.Write32(kCrbCtrlCancel, 0);
  EXPECT_EQ(f.Read32(kCrbCtrlStart), 0u);
  EXPECT_EQ(f.ReadBuffer(12, false), f.engine.response);
  EXPECT_FALSE(f.model->CommandLog()[0].cancelled);
  EXPECT_EQ(f.engine.cancel_line, (std::vector<bool>{true, false}));
}

TEST(CrbCancel, StartWithTheCancelRaisedIsReported) {
  CrbFixture f;
  f.GrantAndReady();
  // Nothing in this test writes 0 to the register, so the `false` recorded at the end comes from
  // START itself.
  f.Write32(kCrbCtrlCancel, kCrbCancel);
  f.WriteBuffer(CommandOfSize(12), false);
  f.Write32(kCrbCtrlStart, kCrbStart);
  EXPECT_EQ(f.model->ProtocolErrors().size(), 1u);
  // A new command starts with the cancel line released.
  EXPECT_EQ(f.engine.cancel_line, (std::vector<bool>{true, false}));
}

// One access of a given width. Reads and writes share the table, and `write` decides how
// `read_value` is checked.
struct WidthCase {
  const char* name;
  CrbFlavour flavour;
  uint32_t offset;
  unsigned width;
  bool write;
  uint32_t read_value;  // what a read gives; for writes, what the register reads afterwards (32-bit)
  bool error;
};

// The CRB-only flavour decodes whole words and, as its one byte read here, the identifier's low
// byte. The PTP flavour also takes bytes, though not when written to TPM_CRB_CTRL_REQ. A refused
// read gives ones across its width, and a refused write leaves the register alone.
TEST(CrbWidth, DecodedWidthsPerFlavour) {
  using enum CrbFlavour;
  // Locality 0 granted and ready; the buffer's first word holds 0x44332211.
  const WidthCase cases[] = {
      {"CRB-only: identifier low byte", CrbOnly, kCrbInterfaceId, 1, false, 0x11, false},
      {"CRB-only: byte of TPM_LOC_STATE", CrbOnly, kCrbLocState, 1, false, 0xFF, true},
      {"CRB-only: identifier second byte", CrbOnly, kCrbInterfaceId + 1, 1, false, 0xFF, true},
      {"CRB-only: byte of the data buffer", CrbOnly, kCrbDataBuffer, 1, false, 0xFF, true},
      {"CRB-only: byte written to the data buffer", CrbOnly, kCrbDataBuffer, 1, true, 0x44332211, true},
      {"CRB-only: word of the data buffer", CrbOnly, kCrbDataBuffer, 4, false, 0x44332211, false},
      {"PTP: byte of TPM_LOC_STATE", Ptp, kCrbLocState, 1, false, 0x82, false},
      {"PTP: identifier second byte", Ptp, kCrbInterfaceId + 1, 1, false, 0x5B, false},
      {"PTP: byte of the data buffer", Ptp, kCrbDataBuffer + 2, 1, false, 0x33, false},
      {"PTP: byte written to the data buffer", Ptp, kCrbDataBuffer, 1, true, 0x443322AA, false},
      {"PTP: byte written to TPM_CRB_CTRL_REQ", Ptp, kCrbCtrlReq, 1, true, 0, true},
      {"PTP: misaligned word", Ptp, kCrbCtrlReq + 2, 4, false, 0xFFFFFFFF, true},
  };
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.name);
    CrbFixture f({}, {c.flavour});
    f.GrantAndReady();
    // The word is stored low byte first: 0x11 at offset 0 and 0x33 at offset 2. Writing the byte
    // 0xAA at offset 0 therefore gives 0x443322AA.
    f.Write32(kCrbDataBuffer, 0x44332211);
    if (c.write) {
      f.machine.MmioWrite(CrbFixture::Address(0, c.offset), c.width, 0xAA);
      // Errors are counted before the register is read back, so they can come only from the write
      // under test.
      EXPECT_EQ(f.model->ProtocolErrors().size(), c.error ? 1u : 0u);
      EXPECT_EQ(f.Read32(c.offset), c.read_value);
    } else {
      EXPECT_EQ(f.machine.MmioRead(CrbFixture::Address(0, c.offset), c.width), c.read_value);
      EXPECT_EQ(f.model->ProtocolErrors().size(), c.error ? 1u : 0u);
    }
  }
}

// Disturbs the locality, control, size, identifier, cancel and buffer state, then cuts the power
// in the middle of a command.
TEST(CrbPowerCycle, EverythingBackToReset) {
  TpmModelConfig config;
  config.initial_locality = 1;
  CrbFixture f(config);
  // Locality 1 holds the TPM from reset. Unless it lets go first, the request from locality 0
  // would wait and the control writes below would be refused.
  f.Write32(kCrbLocCtrl, kCrbLocCtrlRelinquish, 1);
  f.Write32(kCrbLocCtrl, kCrbLocCtrlRequest, 0);
  f.Write32(kCrbCtrlReq, kCrbReqCmdReady);
  f.WriteBuffer(CommandOfSize(12), true);
  // 100 is still large enough for the 12-byte command, yet differs from the reset value checked
  // below.
  f.Write32(kCrbCtrlCmdSize, 100);
  f.Write32(kCrbInterfaceId, 0x01025B11 | kCrbIdSelectorLock);
  f.Write32(kCrbCtrlStart, kCrbStart);
  f.Write32(kCrbCtrlCancel, kCrbCancel);

  f.model->PowerCycle();
  // The model passes the power cycle on to its engine, exactly once.
  EXPECT_EQ(f.engine.power_cycles, 1);
  // 0x82 + (1 << 2): the configured initial locality is granted again, and not locality 0, which
  // was active before.
  EXPECT_EQ(f.Read32(kCrbLocState), 0x86u);  // locality 1 again
  EXPECT_EQ(f.Read32(kCrbCtrlReq), 0u);
  EXPECT_EQ(f.Read32(kCrbCtrlSts), kCrbStsIdle);
  EXPECT_EQ(f.Read32(kCrbCtrlStart), 0u);
  EXPECT_EQ(f.Read32(kCrbCtrlCancel), 0u);
  EXPECT_EQ(f.Read32(kCrbCtrlCmdSize), 3968u);
  EXPECT_EQ(f.Read32(kCrbInterfaceId), 0x01025B11u);
  EXPECT_EQ(f.Read32(kCrbDataBuffer), 0u);
  // The command that ran before the power cycle never completes in the
  // buffer.
  f.machine.AdvanceNs(10 * f.model->config().execution_ns);
  // A completion left scheduled across the power cycle would have put a response here by now, at
  // ten times the execution time.
  EXPECT_EQ(f.Read32(kCrbDataBuffer), 0u);
}

}  // namespace
}  // namespace sim::crbtest
