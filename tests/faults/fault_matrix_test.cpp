// The fault matrix: one command through each of the module's interfaces
// while the TPM misbehaves in one way at a time.
//
//  - Waits: each awaited bit of an exchange never shows, in turn.
//  - Malformed responses: size fields below the header, above the caller's
//    capacity, above the CRB data buffer, with bit 31 set; the TPM_ST_RSP_COMMAND
//    tag; the command echoed back; a size field the TPM does not deliver.
//  - The TPM vanishes: every register reads all ones from the k-th read on,
//    for every k of a whole exchange.
//  - Reserved status bits read as set.
//
// Every row checks the status, OutputSize, the bytes beyond the caller's
// capacity, the last register writes (the way out: command ready, go idle,
// cancel and its withdrawal) and the virtual time the call took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "perf/perf_log.h"
#include "sim/engine/tpm_client.h"
#include "sim/perf_records.h"
#include "sim/tpm_register_map.h"
#include "sim/wait_bounds.h"
#include "tests/support/fault_rig.h"

namespace faults {
namespace {

using sim::Lateness;
using sim::TpmSignal;

// Register offsets of locality 0 (sim/tpm_register_map.h).
constexpr uint32_t kAccess = sim::fifo::kAccess.offset, kLocCtrl = sim::crb::kLocCtrl.offset,
                   kSts = sim::fifo::kSts.offset, kFifo = sim::fifo::kDataFifo.offset, kReq = sim::crb::kCtrlReq.offset,
                   kCancel = sim::crb::kCtrlCancel.offset, kStart = sim::crb::kCtrlStart.offset,
                   kRspSize = sim::crb::kCtrlRspSize.offset;

RegWrite W8(uint32_t offset, uint32_t value) { return {offset, 1, value}; }
RegWrite W32(uint32_t offset, uint32_t value) { return {offset, 4, value}; }

const std::vector<uint8_t> kCommand = sim::BuildStartup();
// A 27-byte response, as to TPM2_GetCapability of one property.
const std::vector<uint8_t> kResponse = ResponseBlock(0x8001, 27, 27);
constexpr uint32_t kCapacity = 64;

namespace waits = sim::waits;

// A bound of the CRB-only device in the whole polls it takes.
constexpr uint64_t CrbOnlyWholePolls(uint32_t bound_us) {
  return uint64_t{waits::Polls(bound_us, waits::kCrbOnlyPollUs)} * waits::kCrbOnlyPollUs;
}

// A delay of 30 (140) microseconds takes a little longer in virtual time
// than it asks for: the PM-timer read that sees it pass, the register read
// of the poll. 107 PM-timer ticks are slightly less than 30 microseconds.
constexpr double kPollOverheadFactor = 1.3;
constexpr double kPollShortfallFactor = 0.99;
// Everything an exchange does besides its waits running out: a 1-ms command
// execution, the register accesses, the marks' calibrations.
constexpr uint64_t kExchangeSlackUs = 20'000;

struct Result {
  EFI_STATUS status;
  uint32_t output_size;
  uint64_t elapsed_us;
};

Result RunExchange(Rig& rig, GuardedBuffer& out, const std::vector<uint8_t>& command = kCommand) {
  uint32_t size = out.capacity();
  const uint64_t start = rig.env.machine.NowNs();
  const EFI_STATUS status = rig.Exchange(command, &size, out.data());
  return {status, size, (rig.env.machine.NowNs() - start) / 1000};
}

std::vector<RegWrite> Tail(const Rig& rig, size_t count) {
  const std::vector<RegWrite>& all = rig.bus->writes;
  if (all.size() < count) return all;
  return {all.end() - static_cast<std::ptrdiff_t>(count), all.end()};
}

std::optional<uint16_t> LastMark(Rig& rig) {
  const std::vector<uint16_t> ids = sim::PerformanceRecordIds(rig.env);
  if (ids.empty()) return std::nullopt;
  return ids.back();
}

std::string Hex(EFI_STATUS s) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", s);
  return text;
}

// --- every wait of an exchange, failing in turn

struct WaitCase {
  std::string label;
  std::vector<Interface> interfaces;
  std::function<void(Rig&)> setup;
  EFI_STATUS status;
  // nullopt: OutputSize and the whole buffer untouched.
  std::optional<uint32_t> output_size;
  std::vector<uint8_t> output;                      // what the buffer starts with (when output_size is set)
  std::vector<RegWrite> exit;                       // the last writes of the call
  uint64_t waited_us;                               // time-outs that ran out, in full
  std::optional<uint16_t> end_mark = std::nullopt;  // CRB-only: last record (0x3400 when none ended)
  std::vector<uint8_t> response = kResponse;
};

struct WaitParam {
  Interface interface;
  WaitCase c;
  std::string label;
};

std::function<void(Rig&)> Knob(TpmSignal signal, Lateness lateness) {
  return [=](Rig& rig) { rig.model().config().lateness[signal] = lateness; };
}
std::function<void(Rig&)> Knobs(std::vector<std::pair<TpmSignal, Lateness>> knobs) {
  return [=](Rig& rig) {
    for (const auto& [signal, lateness] : knobs) rig.model().config().lateness[signal] = lateness;
  };
}
std::function<void(Rig&)> ExecutionTime(uint64_t ns) {
  return [=](Rig& rig) { rig.model().config().execution_ns = ns; };
}

const std::vector<uint8_t> kCanceled = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x09, 0x09};
const std::vector<uint8_t> kForty = ResponseBlock(0x8001, 40, 40);

// Rows: label, interfaces, knobs, status, OutputSize (none: untouched) and
// the bytes it leads with, the last writes, the time-outs that run out in
// full (microseconds), the CRB-only end mark.
// clang-format off
std::vector<WaitCase> WaitCases() {
  const std::vector<Interface> fifo = {Interface::Tis, Interface::PtpFifo};
  const std::vector<Interface> crb = {Interface::Crb, Interface::CrbIdleBypass};
  const std::vector<Interface> crb0 = {Interface::Crb};
  const std::vector<Interface> crb1 = {Interface::CrbIdleBypass};
  const std::vector<Interface> only = {Interface::CrbOnly};
  const RegWrite ready = W8(kSts, 0x40);
  const RegWrite go = W8(kSts, 0x20);
  const RegWrite fifo_cancel = W32(kSts, 0x01000000);
  const RegWrite last_byte = W8(kFifo, kCommand.back());
  const std::vector<RegWrite> crb_cancel = {W32(kStart, 1), W32(kCancel, 1), W32(kCancel, 0)};
  const auto then = [](std::vector<RegWrite> writes, RegWrite last) { writes.push_back(last); return writes; };
  const uint64_t forever = 1'000'000'000'000;  // ns: far beyond any bound, with its poll overhead
  return {
      // FIFO
      {"LocalityNeverGranted", fifo, Knob(TpmSignal::AccessActiveLocality, Lateness::Never()),
       EFI_TIMEOUT, {}, {}, {W8(kAccess, 0x02)}, waits::kFifoLocalityUs},
      {"AccessNeverValid", fifo, Knob(TpmSignal::AccessValid, Lateness::Never(1)),
       EFI_TIMEOUT, {}, {}, {W8(kAccess, 0x02)}, waits::kFifoLocalityUs},
      {"NeverReadyForTheCommand", fifo, Knob(TpmSignal::StsCommandReady, Lateness::Never()),
       EFI_DEVICE_ERROR, {}, {}, {W8(kAccess, 0x02), ready}, waits::kFifoReadyUs},
      {"BurstCountStaysZeroBeforeTheCommand", fifo, Knob(TpmSignal::BurstCountSend, Lateness::Never()),
       EFI_DEVICE_ERROR, {}, {}, {ready, ready}, waits::kFifoBurstCountUs},
      {"BurstCountStaysZeroInTheCommand", fifo,
       [](Rig& rig) {
         rig.fifo()->SetBurstCount(4);
         rig.model().config().lateness[TpmSignal::BurstCountSend] = Lateness::Never(1);
       },
       EFI_DEVICE_ERROR, {}, {}, {W8(kFifo, kCommand[3]), ready}, waits::kFifoBurstCountUs},
      {"StatusNeverValidAfterTheCommand", fifo, Knob(TpmSignal::StsValid, Lateness::Never(0, 1)),
       EFI_BUFFER_TOO_SMALL, {}, {}, {last_byte, ready}, waits::kFifoCommandTakenUs},
      {"ExpectNeverClears", fifo, Knob(TpmSignal::StsExpectClear, Lateness::Never()),
       EFI_BUFFER_TOO_SMALL, {}, {}, {last_byte, ready}, waits::kFifoCommandTakenUs},
      {"DataNeverAvailableNorAfterTheCancel", fifo, Knob(TpmSignal::StsDataAvail, Lateness::Never()),
       EFI_DEVICE_ERROR, {}, {}, {go, fifo_cancel, ready}, waits::kFifoResponseUs + waits::kFifoCancelUs},
      {"StatusNeverValidAtCompletion", fifo, Knob(TpmSignal::StsValid, Lateness::Never(1)),
       EFI_DEVICE_ERROR, {}, {}, {go, fifo_cancel, ready}, waits::kFifoResponseUs + waits::kFifoCancelUs},
      {"CommandOutlastsItsBoundAndTheCancelAnswers", fifo, ExecutionTime(forever),
       EFI_SUCCESS, 10, kCanceled, {go, fifo_cancel, ready}, waits::kFifoResponseUs},
      {"BurstCountStaysZeroBeforeTheHeader", fifo, Knob(TpmSignal::BurstCountReceive, Lateness::Never()),
       EFI_DEVICE_ERROR, {}, {}, {go, ready}, waits::kFifoBurstCountUs},
      // The header and two body bytes arrive in the first run of 12; the size
      // is already stored when the next burst count never comes.
      {"BurstCountStaysZeroInTheBody", fifo,
       [](Rig& rig) {
         rig.fifo()->SetBurstCount(12);
         rig.model().config().lateness[TpmSignal::BurstCountReceive] = Lateness::Never(1);
       },
       EFI_DEVICE_ERROR, 40, std::vector<uint8_t>(kForty.begin(), kForty.begin() + 12), {go, ready}, waits::kFifoBurstCountUs,
       std::nullopt, kForty},

      // Discrete CRB, without and with idle bypass
      {"LocalityNeverGranted", crb, Knob(TpmSignal::LocStsGranted, Lateness::Never()),
       EFI_TIMEOUT, {}, {}, {W32(kLocCtrl, 1)}, waits::kCrbLocalityUs},
      {"NeverIdleBeforeTheReadyRequest", crb0,
       [](Rig& rig) {
         rig.model().config().initial_locality = 0;
         rig.model().PowerCycle();
         rig.env.machine.MmioWrite(sim::kTpmBaseAddress + kReq, 4, 1);  // left ready by an earlier user
         rig.bus->writes.clear();
       },
       EFI_DEVICE_ERROR, {}, {}, {W32(kLocCtrl, 1), W32(kReq, 2)}, waits::kCrbIdleUs},
      {"ReadyRequestNeverTaken", crb, Knob(TpmSignal::CtrlReqCmdReadyClear, Lateness::Never()),
       EFI_DEVICE_ERROR, {}, {}, {W32(kReq, 1), W32(kReq, 2)}, waits::kCrbReadyUs},
      {"NeverOutOfIdle", crb, Knob(TpmSignal::CtrlStsIdleClear, Lateness::Never()),
       EFI_DEVICE_ERROR, {}, {}, {W32(kReq, 1), W32(kReq, 2)}, waits::kCrbReadyUs},
      // Only with idle bypass does a failure wait for idle; without it the
      // time shows that no wait follows the go-idle request.
      {"ReadyRequestNeverTakenNorIdleAfterwards", crb0,
       Knobs({{TpmSignal::CtrlReqCmdReadyClear, Lateness::Never()}, {TpmSignal::CtrlStsIdleSet, Lateness::Never()}}),
       EFI_DEVICE_ERROR, {}, {}, {W32(kReq, 1), W32(kReq, 2)}, waits::kCrbReadyUs},
      {"ReadyRequestNeverTakenNorIdleAfterwards", crb1,
       Knobs({{TpmSignal::CtrlReqCmdReadyClear, Lateness::Never()}, {TpmSignal::CtrlStsIdleSet, Lateness::Never()}}),
       EFI_DEVICE_ERROR, {}, {}, {W32(kReq, 1), W32(kReq, 2)}, waits::kCrbReadyUs + waits::kCrbIdleUs},
      {"StartNeverClearsNorAfterTheCancel", crb, Knob(TpmSignal::CtrlStartClear, Lateness::Never()),
       EFI_DEVICE_ERROR, {}, {}, then(crb_cancel, W32(kReq, 2)), waits::kCrbCommandUs + waits::kCrbCancelUs},
      {"CommandOutlastsItsBoundAndTheCancelAnswers", crb0, ExecutionTime(forever),
       EFI_SUCCESS, 10, kCanceled, then(crb_cancel, W32(kReq, 2)), waits::kCrbCommandUs},
      {"CommandOutlastsItsBoundAndTheCancelAnswers", crb1, ExecutionTime(forever),
       EFI_SUCCESS, 10, kCanceled, then(crb_cancel, W32(kReq, 1)), waits::kCrbCommandUs},

      // CRB-only: the register-valid wait merely ends; the others fail.
      {"RegisterNeverValidBeforeTheRequest", only,
       [](Rig& rig) {
         rig.model().config().lateness[TpmSignal::LocStateValid] = Lateness::Never(0, 1);
         rig.model().PowerCycle();  // the knob applies from reset on
       },
       EFI_SUCCESS, 28, kResponse, {W32(kStart, 1)}, CrbOnlyWholePolls(waits::kCrbOnlyRegisterValidUs), CrbOnlyMarkSuccess},
      {"LocalityNeverGranted", only, Knob(TpmSignal::LocStateAssigned, Lateness::Never()),
       EFI_DEVICE_ERROR, {}, {}, {W32(kLocCtrl, 1)}, CrbOnlyWholePolls(waits::kCrbOnlyLocalityUs), CrbOnlyMarkStart},
      {"ReadyRequestNeverTaken", only, Knob(TpmSignal::CtrlReqCmdReadyClear, Lateness::Never()),
       EFI_DEVICE_ERROR, {}, {}, {W32(kRspSize, 3968), W32(kReq, 1)}, CrbOnlyWholePolls(waits::kCrbOnlyCommandReadyUs), CrbOnlyMarkSendFailed},
      {"StartNeverClears", only, Knob(TpmSignal::CtrlStartClear, Lateness::Never()),
       EFI_DEVICE_ERROR, {}, {}, crb_cancel, waits::kCrbOnlyCompletionUs, CrbOnlyMarkReceiveFailed},
      {"CommandOutlastsTheCompletionBound", only, ExecutionTime(10'000'000'000),
       EFI_DEVICE_ERROR, {}, {}, crb_cancel, waits::kCrbOnlyCompletionUs, CrbOnlyMarkReceiveFailed},
      // No response was read: no go-idle request, even during an S3 resume.
      {"StartNeverClearsDuringS3Resume", only,
       [](Rig& rig) {
         rig.env.SetBootMode(BOOT_ON_S3_RESUME);
         rig.model().config().lateness[TpmSignal::CtrlStartClear] = Lateness::Never();
       },
       EFI_DEVICE_ERROR, {}, {}, crb_cancel, waits::kCrbOnlyCompletionUs, CrbOnlyMarkReceiveFailed},
  };
}
// clang-format on

std::vector<WaitParam> WaitParams() {
  std::vector<WaitParam> params;
  for (const WaitCase& c : WaitCases()) {
    for (Interface i : c.interfaces) params.push_back({i, c, std::string(InterfaceName(i)) + "_" + c.label});
  }
  return params;
}

class WaitFails : public ::testing::TestWithParam<WaitParam> {};

TEST_P(WaitFails, StatusOutputExitAndTime) {
  const WaitParam& p = GetParam();
  const WaitCase& c = p.c;
  ScriptedEngine engine;
  engine.response = c.response;
  Rig rig(p.interface, engine);
  c.setup(rig);
  GuardedBuffer out(kCapacity);

  const Result r = RunExchange(rig, out);

  EXPECT_EQ(Hex(r.status), Hex(c.status));
  if (c.output_size) {
    EXPECT_EQ(r.output_size, *c.output_size);
    EXPECT_EQ(out.Prefix(static_cast<uint32_t>(c.output.size())), c.output);
    EXPECT_TRUE(out.UntouchedFrom(std::max<uint32_t>(*c.output_size, static_cast<uint32_t>(c.output.size()))));
  } else {
    EXPECT_EQ(r.output_size, kCapacity);
    EXPECT_TRUE(out.UntouchedFrom(0));
  }
  EXPECT_TRUE(out.CanariesIntact());
  EXPECT_EQ(ToString(Tail(rig, c.exit.size())), ToString(c.exit));
  // Each wait that ran out took its whole bound, and nothing else took long.
  EXPECT_GE(r.elapsed_us, static_cast<uint64_t>(c.waited_us * kPollShortfallFactor));
  EXPECT_LE(r.elapsed_us, static_cast<uint64_t>(c.waited_us * kPollOverheadFactor) + kExchangeSlackUs);
  if (p.interface == Interface::CrbOnly) {
    EXPECT_EQ(LastMark(rig), c.end_mark);
  }
  // A cancel raised during the call is withdrawn before it returns.
  const std::vector<RegWrite>& writes = rig.bus->writes;
  for (size_t i = 0; i < writes.size(); ++i) {
    if (IsFifo(p.interface) || writes[i].offset != kCancel || writes[i].value != 1) continue;
    ASSERT_LT(i + 1, writes.size());
    EXPECT_EQ(writes[i + 1], W32(kCancel, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWait, WaitFails, ::testing::ValuesIn(WaitParams()),
                         [](const ::testing::TestParamInfo<WaitParam>& param_info) { return param_info.param.label; });

// --- malformed responses

struct Outcome {
  EFI_STATUS status;
  std::optional<uint32_t> output_size;  // nullopt: left at the capacity
  uint32_t delivered;                   // leading bytes that equal the TPM's response
  uint32_t untouched_from;              // the buffer holds its fill from here to the capacity
};

enum class CrbExit { Final, GoIdle };

struct MalformedCase {
  std::string label;
  std::vector<uint8_t> response;  // empty: the TPM echoes the command
  std::vector<uint8_t> command;
  uint32_t capacity;
  Outcome fifo;
  Outcome crb;
  CrbExit crb_exit;
  Outcome crb_only;
};

// Rows: label, the TPM's response (empty: the command echoed), the command,
// the capacity, then for FIFO, discrete CRB (with its exit) and CRB-only:
// status, OutputSize (none: the capacity), leading bytes that are the
// response's, first byte still untouched.
// clang-format off
std::vector<MalformedCase> MalformedCases() {
  const std::vector<uint8_t> get_capability = sim::BuildGetCapability(sim::kTpmCapTpmProperties, 0x100, 8);
  const std::vector<uint8_t> hierarchy_control =
      sim::BuildHierarchyControl(sim::kTpmRhPlatform, sim::kTpmRhOwner, false);
  const auto size = [](const std::vector<uint8_t>& v) { return static_cast<uint32_t>(v.size()); };
  const uint32_t gc = size(get_capability);
  const uint32_t gc_rounded = (gc + 3) & ~3u;
  const uint32_t hc = size(hierarchy_control);
  constexpr EFI_STATUS OK = EFI_SUCCESS, SMALL = EFI_BUFFER_TOO_SMALL, DEVICE = EFI_DEVICE_ERROR,
                       UNSUPPORTED = EFI_UNSUPPORTED;
  return {
      {"SizeFieldNine", ResponseBlock(0x8001, 9, 10), kCommand, 64,
       {DEVICE, std::nullopt, 10, 10}, {DEVICE, std::nullopt, 10, 10}, CrbExit::Final, {DEVICE, 9, 10, 12}},
      {"SizeFieldZero", ResponseBlock(0x8001, 0, 10), kCommand, 64,
       {DEVICE, std::nullopt, 10, 10}, {DEVICE, std::nullopt, 10, 10}, CrbExit::Final, {DEVICE, 0, 10, 12}},
      {"HeaderOnly", ResponseBlock(0x8001, 10, 10), kCommand, 64,
       {OK, 10, 10, 10}, {OK, 10, 10, 10}, CrbExit::Final, {OK, 10, 10, 12}},
      {"SizeEqualToTheCapacity", ResponseBlock(0x8001, 64, 64), kCommand, 64,
       {OK, 64, 64, 64}, {OK, 64, 64, 64}, CrbExit::Final, {OK, 64, 64, 64}},
      // The rounded copy does not fit: the CRB-only device copies the exact size.
      {"SizeEqualToAnOddCapacity", ResponseBlock(0x8001, 63, 63), kCommand, 63,
       {OK, 63, 63, 63}, {OK, 63, 63, 63}, CrbExit::Final, {OK, 63, 63, 63}},
      {"OddSizeWhoseRoundingFits", ResponseBlock(0x8001, 61, 61), kCommand, 64,
       {OK, 61, 61, 61}, {OK, 61, 61, 61}, CrbExit::Final, {OK, 64, 61, 64}},
      {"SizeOneAboveTheCapacity", ResponseBlock(0x8001, 65, 65), kCommand, 64,
       {SMALL, {}, 10, 10}, {SMALL, {}, 10, 10}, CrbExit::Final, {SMALL, 65, 12, 12}},
      // The FIFO has no data buffer to outgrow; the CRB data buffer holds
      // 3968 bytes and no response can be longer.
      {"SizeAboveTheDataBufferWithinTheCapacity", ResponseBlock(0x8001, 3969, 3969), kCommand, 4096,
       {OK, 3969, 3969, 3969}, {DEVICE, {}, 10, 10}, CrbExit::GoIdle, {SMALL, 3969, 12, 12}},
      {"SizeAboveTheDataBufferAndTheCapacity", ResponseBlock(0x8001, 5000, 64), kCommand, 64,
       {SMALL, {}, 10, 10}, {SMALL, {}, 10, 10}, CrbExit::Final, {SMALL, 5000, 12, 12}},
      {"SizeFieldWithBit31", ResponseBlock(0x8001, 0x8000000C, 12), kCommand, 64,
       {SMALL, {}, 10, 10}, {SMALL, {}, 10, 10}, CrbExit::Final, {SMALL, 0x8000000C, 12, 12}},
      {"SizeFieldAllOnes", ResponseBlock(0x8001, 0xFFFFFFFF, 12), kCommand, 64,
       {SMALL, {}, 10, 10}, {SMALL, {}, 10, 10}, CrbExit::Final, {SMALL, 0xFFFFFFFF, 12, 12}},
      {"TagRspCommand", ResponseBlock(0x00C4, 10, 10, 0x1E), kCommand, 64,
       {UNSUPPORTED, {}, 10, 10}, {UNSUPPORTED, {}, 10, 10}, CrbExit::GoIdle, {DEVICE, {}, 10, 12}},
      // The tag is judged before the size.
      {"TagRspCommandWithASizeAboveTheCapacity", ResponseBlock(0x00C4, 100, 100), kCommand, 64,
       {UNSUPPORTED, {}, 10, 10}, {UNSUPPORTED, {}, 10, 10}, CrbExit::GoIdle, {DEVICE, {}, 12, 12}},
      {"CommandEchoedBack", {}, get_capability, 64,
       {OK, gc, gc, gc}, {OK, gc, gc, gc}, CrbExit::Final, {OK, gc_rounded, gc, gc_rounded}},
      {"CommandLargerThanTheCapacityEchoedBack", {}, hierarchy_control, 20,
       {SMALL, {}, 10, 10}, {SMALL, {}, 10, 10}, CrbExit::Final, {SMALL, hc, 12, 12}},
      // The FIFO runs dry; the CRB buffers still hold older bytes, which are
      // indistinguishable from a response.
      {"SizeFieldAboveTheBytesDelivered", ResponseBlock(0x8001, 40, 10), kCommand, 64,
       {DEVICE, 40, 10, 10}, {OK, 40, 10, 40}, CrbExit::Final, {OK, 40, 10, 40}},
  };
}
// clang-format on

struct MalformedParam {
  Interface interface;
  MalformedCase c;
  std::string label;
  bool s3_resume = false;
};

std::vector<MalformedParam> MalformedParams() {
  std::vector<MalformedParam> params;
  for (const MalformedCase& c : MalformedCases()) {
    for (Interface i : kAllInterfaces) params.push_back({i, c, std::string(InterfaceName(i)) + "_" + c.label});
    // During an S3 resume the CRB-only device sends the TPM idle after every
    // response it read, whatever it made of it.
    params.push_back({Interface::CrbOnly, c, "CrbOnlyS3Resume_" + c.label, true});
  }
  return params;
}

class MalformedResponse : public ::testing::TestWithParam<MalformedParam> {};

TEST_P(MalformedResponse, StatusOutputAndExit) {
  const MalformedParam& p = GetParam();
  const MalformedCase& c = p.c;
  ScriptedEngine engine;
  engine.response = c.response;
  engine.echo = c.response.empty();
  const std::vector<uint8_t>& delivered = engine.echo ? c.command : c.response;
  RigOptions options;
  if (p.s3_resume) options.boot_mode = BOOT_ON_S3_RESUME;
  Rig rig(p.interface, engine, options);
  GuardedBuffer out(c.capacity);

  const Result r = RunExchange(rig, out, c.command);

  const Outcome& want = IsFifo(p.interface) ? c.fifo : IsDiscreteCrb(p.interface) ? c.crb : c.crb_only;
  EXPECT_EQ(Hex(r.status), Hex(want.status));
  EXPECT_EQ(r.output_size, want.output_size.value_or(c.capacity));
  EXPECT_EQ(out.Prefix(want.delivered), std::vector<uint8_t>(delivered.begin(), delivered.begin() + want.delivered));
  EXPECT_TRUE(out.UntouchedFrom(want.untouched_from));
  EXPECT_TRUE(out.CanariesIntact());
  // No size field takes a read past the data buffer, into the next page.
  EXPECT_LE(rig.bus->read_end, 0x1000u);

  std::vector<RegWrite> exit;
  if (IsFifo(p.interface)) {
    exit = {W8(kSts, 0x40)};
  } else if (p.interface == Interface::CrbOnly) {
    // Outside an S3 resume nothing follows the start.
    exit = p.s3_resume ? std::vector<RegWrite>{W32(kStart, 1), W32(kReq, 2)} : std::vector<RegWrite>{W32(kStart, 1)};
    EXPECT_EQ(LastMark(rig), EfiError(want.status) ? 0x3405 : 0x3401);
  } else {
    const bool ready_again = p.interface == Interface::CrbIdleBypass && c.crb_exit == CrbExit::Final;
    exit = {W32(kReq, ready_again ? 1 : 2)};
  }
  EXPECT_EQ(ToString(Tail(rig, exit.size())), ToString(exit));
  // At most one 750-ms wait (the FIFO that runs dry) runs out.
  EXPECT_LE(r.elapsed_us, static_cast<uint64_t>(waits::kFifoBurstCountUs * kPollOverheadFactor) + kExchangeSlackUs);
}

INSTANTIATE_TEST_SUITE_P(EveryClass, MalformedResponse, ::testing::ValuesIn(MalformedParams()),
                         [](const ::testing::TestParamInfo<MalformedParam>& param_info) {
                           return param_info.param.label;
                         });

// The CRB-only device reads the header twice: once to judge it, once with
// the whole response. Something on the bus that gives a sound header to the
// first read and another to the second must not get its second header past
// the checks.
TEST(HeaderRewrittenBetweenReads, IsNotReportedAsSuccess) {
  const struct {
    const char* label;
    uint32_t second_word1;  // data-buffer word at 0x84: size bytes 2..3, then the code's upper half
  } cases[] = {
      {"size grown past the capacity", 0x0000'0010},  // size 0x00001000
      {"size shrunk below the header", 0x0000'0500},  // size 5
      {"response code changed", 0x0101'1B00},         // size 27, code 0x01010000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedEngine engine;
    engine.response = kResponse;
    Rig rig(Interface::CrbOnly, engine);
    int reads_of_word1 = 0;
    rig.env.machine.SetReadFilter([&](const sim::MmioAccess& access, uint32_t value) -> uint32_t {
      if (access.address != sim::kTpmBaseAddress + sim::crb::kDataBufferWord.offset + 4) return value;
      return ++reads_of_word1 == 1 ? value : c.second_word1;
    });
    GuardedBuffer out(kCapacity);
    const Result r = RunExchange(rig, out);
    EXPECT_EQ(reads_of_word1, 2);
    EXPECT_EQ(Hex(r.status), Hex(EFI_DEVICE_ERROR));
    EXPECT_TRUE(out.CanariesIntact());
    EXPECT_TRUE(out.UntouchedFrom(28));
    EXPECT_EQ(LastMark(rig), 0x3405);
  }
}

// A response buffer that cannot hold even the header. The discrete
// transports refuse it before they touch the TPM; the CRB-only device
// learns the response's size only from the TPM and places no more than the
// capacity.
TEST(CapacityBelowTheHeader, IsRefusedWithinTheBuffer) {
  for (Interface interface : kAllInterfaces) {
    SCOPED_TRACE(InterfaceName(interface));
    ScriptedEngine engine;
    engine.response = ResponseBlock(0x8001, 10, 10);
    Rig rig(interface, engine);
    ASSERT_EQ(rig.entry().RequestUse(), EFI_SUCCESS);
    const size_t writes_before = rig.bus->writes.size();
    const uint64_t reads_before = rig.TpmReads();
    GuardedBuffer out(4);
    uint32_t size = out.capacity();
    const EFI_STATUS status =
        rig.entry().SubmitCommand(static_cast<uint32_t>(kCommand.size()), kCommand.data(), &size, out.data());
    EXPECT_EQ(Hex(status), Hex(EFI_BUFFER_TOO_SMALL));
    EXPECT_TRUE(out.CanariesIntact());
    if (interface == Interface::CrbOnly) {
      EXPECT_EQ(size, 10u);
      EXPECT_EQ(out.Prefix(4), ResponseBlock(0x8001, 10, 4));
      EXPECT_EQ(LastMark(rig), CrbOnlyMarkReceiveFailed);
    } else {
      EXPECT_EQ(size, 4u);
      EXPECT_TRUE(out.UntouchedFrom(0));
      EXPECT_EQ(rig.bus->writes.size(), writes_before);
      EXPECT_EQ(rig.TpmReads(), reads_before);
      EXPECT_EQ(engine.executed, 0u);
    }
  }
}

// --- the TPM vanishes mid-command

// The longest an exchange may take: the sum of the bounds of every wait it
// can reach once (locality, ready, one burst count each way, command taken,
// command and cancel; for the CRB-only device locality and its register-
// valid wait, command ready, completion).
uint64_t ExchangeMaximumUs(Interface i) {
  if (IsFifo(i)) return waits::kFifoLocalityUs + waits::kFifoCommandWaitsUs + 2 * uint64_t{waits::kFifoBurstCountUs};
  if (IsDiscreteCrb(i)) return waits::kCrbLocalityUs + waits::kCrbCommandWaitsUs;
  return waits::kCrbOnlyExchangeWaitsUs;
}

class TpmVanishes : public ::testing::TestWithParam<Interface> {};

// From every read of a whole exchange on, the TPM reads all ones. Whatever
// the module makes of it, it stays within the caller's buffer and the
// exchange's time bound, leaves the TPM as its exits say, and never calls
// the exchange a success unless the response's size field was read intact.
TEST_P(TpmVanishes, FromEveryReadOnward) {
  const Interface interface = GetParam();
  sim::TpmModelConfig config;
  config.execution_ns = 0;
  uint64_t clean_reads = 0;
  {
    ScriptedEngine engine;
    engine.response = kResponse;
    Rig rig(interface, engine, {config});
    GuardedBuffer out(kCapacity);
    const uint64_t before = rig.TpmReads();
    const Result r = RunExchange(rig, out);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    clean_reads = rig.TpmReads() - before;
  }
  ASSERT_GT(clean_reads, 10u);

  int successes = 0;
  for (uint64_t k = 0; k <= clean_reads; ++k) {
    SCOPED_TRACE("all ones from read " + std::to_string(k));
    ScriptedEngine engine;
    engine.response = kResponse;
    Rig rig(interface, engine, {config});
    GuardedBuffer out(kCapacity);
    rig.VanishFromRead(k);
    const Result r = RunExchange(rig, out);

    EXPECT_TRUE(out.CanariesIntact());
    EXPECT_LE(r.elapsed_us,
              static_cast<uint64_t>(ExchangeMaximumUs(interface) * kPollOverheadFactor) + kExchangeSlackUs);
    if (r.status == EFI_SUCCESS) {
      ++successes;
      const uint32_t expected_size = interface == Interface::CrbOnly ? 28 : 27;
      EXPECT_EQ(r.output_size, expected_size) << "a success must carry the TPM's own size field";
      EXPECT_EQ(out.Prefix(6), std::vector<uint8_t>(kResponse.begin(), kResponse.begin() + 6));
      EXPECT_TRUE(out.UntouchedFrom(expected_size));
    } else {
      EXPECT_TRUE(EfiError(r.status)) << Hex(r.status);
      // Only the CRB-only device reports a refused size; the FIFO stores the
      // size before it reads the body.
      if (IsDiscreteCrb(interface)) {
        EXPECT_EQ(r.output_size, kCapacity);
      }
      if (IsFifo(interface)) {
        EXPECT_TRUE(r.output_size == kCapacity || r.output_size == 27) << r.output_size;
      }
    }
    if (k == 0) {
      // Nothing answers from the first read: the presence tests say so.
      EXPECT_EQ(Hex(r.status), Hex(interface == Interface::CrbOnly ? EFI_DEVICE_ERROR : EFI_NOT_FOUND));
      EXPECT_TRUE(rig.bus->writes.empty());
    }
    if (k == clean_reads) {
      EXPECT_EQ(r.status, EFI_SUCCESS);  // the exchange was over before
    }
    if (interface == Interface::CrbOnly && k > 0) {
      // A start mark, and an end mark telling the outcome unless locality 0
      // was never granted.
      const std::vector<uint16_t> ids = sim::PerformanceRecordIds(rig.env);
      ASSERT_FALSE(ids.empty());
      EXPECT_EQ(ids[0], CrbOnlyMarkStart);
      if (ids.size() == 1) {
        EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
      } else {
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_EQ(ids[1] == CrbOnlyMarkSuccess, r.status == EFI_SUCCESS) << std::hex << ids[1];
      }
    }
    // The way out, once the exchange got going.
    const std::vector<RegWrite>& writes = rig.bus->writes;
    if (IsFifo(interface) && writes.size() > 2) {
      EXPECT_EQ(writes.back(), W8(kSts, 0x40));
    }
    if (IsDiscreteCrb(interface) && writes.size() > 1) {
      const bool ready_again =
          interface == Interface::CrbIdleBypass && (r.status == EFI_SUCCESS || r.status == EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(writes.back(), W32(kReq, ready_again ? 1 : 2));
    }
    for (size_t i = 0; i < writes.size(); ++i) {
      if (IsFifo(interface) || writes[i].offset != kCancel || writes[i].value != 1) continue;
      ASSERT_LT(i + 1, writes.size());
      EXPECT_EQ(writes[i + 1], W32(kCancel, 0));
    }
  }
  // The last reads bring in body bytes only: those exchanges succeed.
  EXPECT_GT(successes, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryInterface, TpmVanishes, ::testing::ValuesIn(kAllInterfaces),
                         [](const ::testing::TestParamInfo<Interface>& param_info) {
                           return InterfaceName(param_info.param);
                         });

// --- reserved status bits

// Bits that the register layouts reserve (or that read 0 by definition)
// read as set. The module looks only at the bits it waits for: the same
// writes as on a clean TPM, and the same response.
uint32_t ReservedBits(Interface i, uint32_t offset, unsigned width) {
  if (IsFifo(i)) {
    if (offset == kAccess && width == 1) return 0x40;  // bit 6 reserved
    if (offset == kSts && width == 1) return 0x27;     // tpmGo, selfTestDone, responseRetry, bit 0
    return 0;
  }
  switch (offset) {
    case 0x00:  // TPM_LOC_STATE: bits 5, 6 and 8..31
      return width == 1 ? 0x60 : 0xFFFFFF60;
    case 0x0C:  // TPM_LOC_STS: bits 2..31
      return 0xFFFFFFFC;
    case kReq:  // TPM_CRB_CTRL_REQ: bits 2..31
      return 0xFFFFFFFC;
    case 0x44:  // TPM_CRB_CTRL_STS: bits 2..31
      return 0xFFFFFFFC;
    case kStart:  // TPM_CRB_CTRL_START: bits 1..31
      return 0xFFFFFFFE;
    default:
      return 0;
  }
}

class ReservedStatusBits : public ::testing::TestWithParam<Interface> {};

TEST_P(ReservedStatusBits, ChangeNothing) {
  const Interface interface = GetParam();
  std::vector<RegWrite> clean_writes;
  std::vector<uint8_t> clean_output;
  for (const bool reserved_set : {false, true}) {
    SCOPED_TRACE(reserved_set ? "reserved bits set" : "clean");
    ScriptedEngine engine;
    engine.response = kResponse;
    Rig rig(interface, engine);
    if (reserved_set) {
      rig.env.machine.SetReadFilter([interface](const sim::MmioAccess& access, uint32_t value) -> uint32_t {
        if (access.address < sim::kTpmBaseAddress || access.address >= sim::kTpmBaseAddress + sim::kTpmLocalityStride)
          return value;
        return value | ReservedBits(interface, access.address - sim::kTpmBaseAddress, access.width);
      });
    }
    GuardedBuffer out(kCapacity);
    const Result r = RunExchange(rig, out);
    EXPECT_EQ(Hex(r.status), Hex(EFI_SUCCESS));
    EXPECT_TRUE(out.CanariesIntact());
    EXPECT_LE(r.elapsed_us, kExchangeSlackUs);
    if (!reserved_set) {
      clean_writes = rig.bus->writes;
      clean_output = out.Prefix(r.output_size);
      continue;
    }
    EXPECT_EQ(ToString(rig.bus->writes), ToString(clean_writes));
    EXPECT_EQ(out.Prefix(r.output_size), clean_output);
  }
  EXPECT_EQ(std::vector<uint8_t>(clean_output.begin(), clean_output.begin() + 27), kResponse);
}

INSTANTIATE_TEST_SUITE_P(EveryInterface, ReservedStatusBits, ::testing::ValuesIn(kAllInterfaces),
                         [](const ::testing::TestParamInfo<Interface>& param_info) {
                           return InterfaceName(param_info.param);
                         });

}  // namespace
}  // namespace faults
