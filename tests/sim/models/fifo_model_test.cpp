// The FIFO TPM model driven register by register, as a driver would, without
// the module in between (except where the module's own detection and lock
// show that the identification registers read as each kind must).
#include "sim/models/fifo_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "dtpm/discrete.h"
#include "dtpm/discrete_internal.h"
#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "sim/machine.h"
#include "sim/tpm_register_map.h"
#include "tests/support/scripted_engine.h"

namespace sim {
namespace {

// Register offsets (sim/tpm_register_map.h).
constexpr uint32_t kAccess = fifo::kAccess.offset;
constexpr uint32_t kSts = fifo::kSts.offset;
constexpr uint32_t kBurstLow = fifo::kBurstCountLow.offset;
// The two burst count bytes are read apart because the model ties the high byte to the last
// low-byte read; Burst() depends on that order.
constexpr uint32_t kBurstHigh = fifo::kBurstCountHigh.offset;
// Top byte of the 32-bit status register, so bit 0 here is bit 24 there (cancel) and 0x02 here is
// bit 25 (clear the establishment).
constexpr uint32_t kStsCancelByte = fifo::kStsByte3.offset;
constexpr uint32_t kFifo = fifo::kDataFifo.offset;
constexpr uint32_t kXFifo = fifo::kXDataFifo.offset;
constexpr uint32_t kInterfaceIdReg = fifo::kInterfaceId.offset;
constexpr uint32_t kCapabilityReg = fifo::kIntfCapability.offset;

// Bits of the low TPM_STS byte. The tests mostly compare the whole byte, so a stray bit fails them
// as surely as a missing one.
constexpr uint8_t kValid = 0x80;
constexpr uint8_t kCommandReady = 0x40;
constexpr uint8_t kGo = 0x20;
constexpr uint8_t kDataAvail = 0x10;
constexpr uint8_t kExpect = 0x08;

// A 12-byte command whose header says 12 bytes.
const std::vector<uint8_t> kCommand12 = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x7A, 0x11, 0x22};

// Builds a buffer whose big-endian size field (bytes 2 to 5) matches its length: 300 is 0x012C,
// stored as 00 00 01 2C. The header writes need `size` to be at least 6. It also serves as a
// response, since Receive() reads the size from the same place.
std::vector<uint8_t> CommandOfSize(uint32_t size) {
  std::vector<uint8_t> command(size, 0x5A);
  command[0] = 0x80;
  command[1] = 0x01;
  command[2] = static_cast<uint8_t>(size >> 24);
  command[3] = static_cast<uint8_t>(size >> 16);
  command[4] = static_cast<uint8_t>(size >> 8);
  command[5] = static_cast<uint8_t>(size);
  return command;
}

using test_support::ScriptedEngine;

// A machine with a FIFO model at the TPM block, and the register accesses a
// driver makes. Bus accesses cost no virtual time here, so time moves only
// when a test says so.
class FifoFixture {
 public:
  // With no engine given, the model runs on the fixture's own scripted engine. An engine passed in
  // is not owned and has to outlive the fixture.
  explicit FifoFixture(FifoKind kind, TpmModelConfig config = {}, TpmEngine* engine = nullptr)
      : engine_(engine != nullptr ? engine : &scripted) {
    // Tests check times to the nanosecond, such as 4999 against 5000 in CommandLifecycle; a cost
    // per access would shift the moment at which a command completes.
    machine.timing.mmio_access_ns = 0;
    model = std::make_unique<FifoTpmModel>(machine, *engine_, kind, std::move(config));
    machine.Map(kTpmBaseAddress, kTpmRegionSize, model.get());
  }

  // Localities are equal windows one stride apart, so the same register of locality 2 lies two
  // strides above that of locality 0.
  static uint32_t At(uint32_t reg, uint8_t locality) { return kTpmBaseAddress + kTpmLocalityStride * locality + reg; }
  uint8_t R8(uint32_t reg, uint8_t locality = 0) {
    return static_cast<uint8_t>(machine.MmioRead(At(reg, locality), 1));
  }
  uint32_t R32(uint32_t reg, uint8_t locality = 0) { return machine.MmioRead(At(reg, locality), 4); }
  void W8(uint32_t reg, uint8_t value, uint8_t locality = 0) { machine.MmioWrite(At(reg, locality), 1, value); }
  void W32(uint32_t reg, uint32_t value, uint8_t locality = 0) { machine.MmioWrite(At(reg, locality), 4, value); }

  // One call is one read of the register, which counts as a poll when a lateness knob hides one of
  // its bits.
  uint8_t Sts() { return R8(kSts); }
  // Low byte first, as the module reads it.
  uint16_t Burst() {
    // A separate statement, because the operands of | have no fixed order of evaluation and the
    // high byte must be read second.
    const uint8_t low = R8(kBurstLow);
    return static_cast<uint16_t>(R8(kBurstHigh) << 8 | low);
  }

  // Requests use and checks valid (0x80) and active (0x20) with a single read. A failed ASSERT
  // returns from this helper only, and the test goes on after it.
  void TakeLocality0() {
    W8(kAccess, 0x02);
    ASSERT_EQ(R8(kAccess) & 0xA0, 0xA0);
  }
  // Expects commandReady at the very first read, so call it only where no knob delays
  // StsCommandReady.
  void MakeReady() {
    W8(kSts, kCommandReady);
    ASSERT_EQ(Sts() & kCommandReady, kCommandReady);
  }

  // Writes `command` in runs of the burst count; returns the counts read.
  std::vector<uint16_t> Send(std::span<const uint8_t> command, uint32_t fifo = kFifo) {
    // Holds the count as read, even if the command ends sooner: 12 bytes sent into a run of 32
    // give {32}.
    std::vector<uint16_t> counts;
    size_t sent = 0;
    // The limit on reads ends the loop if the burst count stays 0; the command is then left partly
    // sent.
    while (sent < command.size() && counts.size() < 1000) {
      uint16_t run = Burst();
      counts.push_back(run);
      for (; run > 0 && sent < command.size(); --run) W8(fifo, command[sent++]);
    }
    return counts;
  }

  // Reads the response by its size field, in runs of the burst count.
  std::vector<uint8_t> Receive(std::vector<uint16_t>* counts = nullptr, uint32_t fifo = kFifo) {
    std::vector<uint8_t> response;
    // Ten bytes is a bare header. The real length replaces it once the sixth byte is in, as the
    // size field ends there; a 40-byte response raises it to 40 in the middle of a run.
    size_t want = 10;
    // If the size field promises more bytes than come, the loop gives up after 1000 burst reads
    // and returns what it has.
    for (int reads = 0; response.size() < want && reads < 1000; ++reads) {
      uint16_t run = Burst();
      if (counts != nullptr) counts->push_back(run);
      for (; run > 0 && response.size() < want; --run) {
        response.push_back(R8(fifo));
        if (response.size() == 6) {
          want = uint32_t{response[2]} << 24 | uint32_t{response[3]} << 16 | uint32_t{response[4]} << 8 | response[5];
        }
      }
    }
    return response;
  }

  // Polls TPM_STS until `mask` is set, each poll 30 us later; the number of
  // polls that missed it, or nullopt after `limit`.
  std::optional<int> PollSts(uint8_t mask, int limit) {
    // The first read comes before any time passes, so 0 means the bits already showed. Time moves
    // only after a miss: a limit of 100 spans 3 ms of virtual time.
    for (int missed = 0; missed < limit; ++missed) {
      if ((Sts() & mask) == mask) return missed;
      machine.AdvanceNs(30'000);
    }
    return std::nullopt;
  }

  // Ready, command, tpmGo and the execution time passed.
  void RunToCompletion(std::span<const uint8_t> command) {
    // Stops with the response due but neither polled nor read, so the caller makes the first
    // status read after completion. It advances by the configured execution time, which must be
    // set before the call.
    MakeReady();
    Send(command);
    W8(kSts, kGo);
    machine.AdvanceNs(model->config().execution_ns);
  }

  // Machine and scripted engine are declared ahead of the model, so they are built before it and
  // destroyed after it.
  Machine machine;
  ScriptedEngine scripted;
  std::unique_ptr<FifoTpmModel> model;

 private:
  TpmEngine* engine_;
};

// --- locality arbitration

struct AccessWrite {
  uint8_t locality;
  uint8_t value;
};

// The writes are made in order and only then are the five access registers read, so a case
// describes an end state and not the steps towards it.
struct LocalityCase {
  const char* name;
  std::vector<AccessWrite> writes;
  std::array<uint8_t, kTpmLocalities> access;  // TPM_ACCESS of localities 0..4 afterwards
  size_t protocol_errors = 0;
};
// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const LocalityCase& c, std::ostream* os) { *os << c.name; }

class FifoLocality : public ::testing::TestWithParam<LocalityCase> {};

// SecondRequestWaits, traced: locality 0 holds the TPM and sees another waiting, 0x80 + 0x20 +
// 0x04 + 0x01 = 0xA5. Locality 2 waits itself and sees no other waiter, 0x80 + 0x02 + 0x01 = 0x83.
// The idle ones see a waiter, 0x85.
TEST_P(FifoLocality, ArbitratesRequests) {
  FifoFixture tpm(FifoKind::PtpFifo);
  for (const AccessWrite& write : GetParam().writes) tpm.W8(kAccess, write.value, write.locality);
  for (uint8_t locality = 0; locality < kTpmLocalities; ++locality) {
    EXPECT_EQ(tpm.R8(kAccess, locality), GetParam().access[locality]) << "locality " << int{locality};
  }
  EXPECT_EQ(tpm.model->ProtocolErrors().size(), GetParam().protocol_errors);
}

// 0x80 valid, 0x20 active, 0x10 been seized, 0x04 another locality waits,
// 0x02 this locality waits, 0x01 not established.
INSTANTIATE_TEST_SUITE_P(
    Access, FifoLocality,
    ::testing::Values(
        LocalityCase{"NoneActiveAfterReset", {}, {0x81, 0x81, 0x81, 0x81, 0x81}},
        LocalityCase{"RequestWhenFreeIsGranted", {{0, 0x02}}, {0xA1, 0x81, 0x81, 0x81, 0x81}},
        LocalityCase{"SecondRequestWaits", {{0, 0x02}, {2, 0x02}}, {0xA5, 0x85, 0x83, 0x85, 0x85}},
        LocalityCase{"RelinquishGrantsHighestWaiting",
                     {{0, 0x02}, {1, 0x02}, {3, 0x02}, {0, 0x20}},
                     {0x85, 0x83, 0x85, 0xA5, 0x85}},
        LocalityCase{"RelinquishWithNoneWaitingFreesTheTpm", {{1, 0x02}, {1, 0x20}}, {0x81, 0x81, 0x81, 0x81, 0x81}},
        LocalityCase{"WithdrawnRequestIsForgotten",
                     {{0, 0x02}, {1, 0x02}, {1, 0x20}, {0, 0x20}},
                     {0x81, 0x81, 0x81, 0x81, 0x81}},
        LocalityCase{"SeizeByHigherLocality", {{0, 0x02}, {2, 0x08}}, {0x91, 0x81, 0xA1, 0x81, 0x81}},
        LocalityCase{"SeizeByLowerLocalityIgnored", {{2, 0x02}, {0, 0x08}}, {0x81, 0x81, 0xA1, 0x81, 0x81}},
        LocalityCase{"BeenSeizedClearedByWritingIt", {{0, 0x02}, {2, 0x08}, {0, 0x10}}, {0x81, 0x81, 0xA1, 0x81, 0x81}},
        LocalityCase{"TwoRequestsInOneWriteDropped", {{0, 0x22}}, {0x81, 0x81, 0x81, 0x81, 0x81}, 1}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(FifoLocalityConfig, InitialLocalityAndEstablishment) {
  TpmModelConfig config;
  config.initial_locality = 0;
  config.established = true;
  FifoFixture tpm(FifoKind::Tis, config);
  // Valid and active without a request having been written; bit 0 is clear because the
  // establishment is set.
  EXPECT_EQ(tpm.R8(kAccess), 0xA0);
  // Clearing the establishment is for localities 3 and 4 only.
  tpm.W8(kAccess, 0x20);
  // Locality 3 can be granted at once because locality 0 has just relinquished. The status write
  // below needs it to be the active one.
  tpm.W8(kAccess, 0x02, 3);
  tpm.W8(kStsCancelByte, 0x02, 3);
  // 0xA1 is 0xA0 plus the "not established" bit, which shows that the establishment was cleared.
  EXPECT_EQ(tpm.R8(kAccess, 3), 0xA1);
  EXPECT_TRUE(tpm.model->ProtocolErrors().empty());
}

// --- one command, register by register

class FifoKinds : public ::testing::TestWithParam<FifoKind> {};

// Walks one command through idle, ready, reception, execution and completion, then back to ready.
// Two protocol errors are provoked on the way, and the checks on their number are cumulative.
TEST_P(FifoKinds, CommandLifecycle) {
  TpmModelConfig config;
  config.execution_ns = 5000;
  FifoFixture tpm(GetParam(), config);
  tpm.TakeLocality0();
  EXPECT_EQ(tpm.Sts(), kValid) << "idle";
  EXPECT_EQ(tpm.Burst(), 0);

  tpm.W8(kSts, kCommandReady);
  EXPECT_EQ(tpm.Sts(), kValid | kCommandReady);

  // The header announces 12 bytes, so after 11 the model still expects one.
  tpm.Send(std::span(kCommand12).first(11));
  EXPECT_EQ(tpm.Sts(), kValid | kExpect) << "one byte still to come";
  tpm.W8(kSts, kGo);
  EXPECT_TRUE(tpm.scripted.commands.empty()) << "tpmGo before the last byte must be refused";
  EXPECT_EQ(tpm.model->ProtocolErrors().size(), 1u);

  // The refused tpmGo must not have disturbed the reception: the missing byte is still accepted
  // and completes the same command.
  tpm.Send(std::span(kCommand12).subspan(11));
  EXPECT_EQ(tpm.Sts(), kValid) << "whole command: expect clear";
  tpm.W8(kSts, kGo);
  // The engine runs at the tpmGo write itself; the execution time only delays when the response
  // shows in the registers.
  ASSERT_EQ(tpm.scripted.commands.size(), 1u);
  EXPECT_EQ(tpm.scripted.commands[0], kCommand12);
  EXPECT_EQ(tpm.scripted.localities[0], 0);

  // One nanosecond short of the 5000 configured, to pin the exact edge at which valid and
  // dataAvail return.
  tpm.machine.AdvanceNs(4999);
  EXPECT_EQ(tpm.Sts() & (kValid | kDataAvail), 0) << "still executing";
  tpm.machine.AdvanceNs(1);
  EXPECT_EQ(tpm.Sts(), kValid | kDataAvail);

  EXPECT_EQ(tpm.Receive(), tpm.scripted.response);
  EXPECT_EQ(tpm.Sts(), kValid) << "response read whole";
  // The response is used up, so this read gets 0xFF and adds the second error to the one from the
  // early tpmGo.
  EXPECT_EQ(tpm.R8(kFifo), 0xFF);
  EXPECT_EQ(tpm.model->ProtocolErrors().size(), 2u) << "read past the response";

  tpm.W8(kSts, kCommandReady);
  EXPECT_EQ(tpm.Sts(), kValid | kCommandReady);

  ASSERT_EQ(tpm.model->CommandLog().size(), 1u);
  const TpmCommandRecord& record = tpm.model->CommandLog()[0];
  EXPECT_EQ(record.complete_ns - record.start_ns, 5000u);
  EXPECT_EQ(record.response, tpm.scripted.response);
  EXPECT_FALSE(record.cancelled);
}

TEST_P(FifoKinds, OtherLocalitiesSeeNoStatusAndCannotWrite) {
  FifoFixture tpm(GetParam());
  tpm.TakeLocality0();
  tpm.MakeReady();
  // Reading from an inactive locality gives all ones and is no protocol error. The count of 2
  // below comes from the two writes alone.
  EXPECT_EQ(tpm.R8(kSts, 1), 0xFF);
  tpm.W8(kFifo, 0x80, 1);
  tpm.W8(kSts, kCommandReady, 2);
  EXPECT_EQ(tpm.model->ProtocolErrors().size(), 2u);
  EXPECT_EQ(tpm.Sts(), kValid | kCommandReady) << "locality 0's state untouched";
}

TEST_P(FifoKinds, ResponseOverrideDeliversItsBytesAsTheyAre) {
  // The size field says 0x40, 64 bytes, while only 10 exist. Receive() would trust the field and
  // keep polling, so this test reads the bytes by the burst count.
  const std::vector<uint8_t> lie = {0x80, 0x01, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x01, 0x01};
  TpmModelConfig config;
  config.response_override = ReplaceResponse(lie);
  FifoFixture tpm(GetParam(), config);
  tpm.TakeLocality0();
  tpm.RunToCompletion(kCommand12);
  uint16_t run = tpm.Burst();
  EXPECT_EQ(run, lie.size()) << "the run ends with the bytes, not with the size field";
  std::vector<uint8_t> read;
  for (; run > 0; --run) read.push_back(tpm.R8(kFifo));
  EXPECT_EQ(read, lie);
  EXPECT_EQ(tpm.Sts() & kDataAvail, 0);
  EXPECT_TRUE(tpm.model->ProtocolErrors().empty());
  EXPECT_EQ(tpm.model->CommandLog().at(0).response, lie);
  EXPECT_EQ(tpm.scripted.commands.size(), 1u) << "the engine still ran the command";
}

TEST_P(FifoKinds, CommandReadyWhileExecutingDropsTheResponse) {
  FifoFixture tpm(GetParam());
  tpm.TakeLocality0();
  tpm.MakeReady();
  tpm.Send(kCommand12);
  tpm.W8(kSts, kGo);
  // The command cannot be stopped this way. The request is remembered, and once the execution time
  // is over the model goes straight to ready without offering the response.
  tpm.W8(kSts, kCommandReady);
  EXPECT_EQ(tpm.Sts() & (kCommandReady | kDataAvail), 0) << "the command runs to its end first";
  tpm.machine.AdvanceNs(tpm.model->config().execution_ns);
  EXPECT_EQ(tpm.Sts(), kValid | kCommandReady);
  EXPECT_TRUE(tpm.model->ProtocolErrors().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, FifoKinds, ::testing::Values(FifoKind::Tis, FifoKind::PtpFifo),
                         [](const auto& case_info) { return case_info.param == FifoKind::Tis ? "Tis" : "PtpFifo"; });

// --- burst count

struct BurstCase {
  const char* name;
  // Offered once the sequence is used up. After the size field is in, it is capped by the bytes
  // still to come: with 8 and a 20-byte command the runs are 8, 8 and 4.
  uint16_t fixed;
  // Counts handed out first, one for each new burst count read, zeros included.
  std::vector<uint16_t> sequence;
  uint32_t command_size;
  std::vector<uint16_t> counts;  // the burst counts the sender reads
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class FifoBurst : public ::testing::TestWithParam<BurstCase> {};

// Neither taking the locality nor becoming ready reads the burst count, so the first entry of the
// sequence is left for Send().
TEST_P(FifoBurst, PacesTheCommand) {
  const BurstCase& c = GetParam();
  FifoFixture tpm(FifoKind::PtpFifo);
  tpm.model->SetBurstCount(c.fixed);
  tpm.model->SetBurstSequence(c.sequence);
  tpm.TakeLocality0();
  tpm.MakeReady();
  const std::vector<uint8_t> command = CommandOfSize(c.command_size);
  EXPECT_EQ(tpm.Send(command), c.counts);
  EXPECT_EQ(tpm.Sts(), kValid);
  EXPECT_TRUE(tpm.model->ProtocolErrors().empty());
}

// In ZerosInSequenceAreShown only 5 bytes are in when the sequence ends, one short of the whole
// size field, so the model offers the full 16 although 7 bytes remain. In SequenceOf258ThenFixed
// the length is known by then: 300 - 258 - 32 leaves 10. The value 0x0102 also needs both count
// bytes to be right.
INSTANTIATE_TEST_SUITE_P(Send, FifoBurst,
                         ::testing::Values(
                             // Before the size field is in, the TPM offers its whole run.
                             BurstCase{"FixedLongerThanCommand", 32, {}, 12, {32}},
                             BurstCase{"FixedCappedByWhatIsLeft", 8, {}, 20, {8, 8, 4}},
                             BurstCase{"SequenceOf258ThenFixed", 32, {0x0102}, 300, {258, 32, 10}},
                             BurstCase{"ZerosInSequenceAreShown", 16, {0, 0, 5}, 12, {0, 0, 5, 16}}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(FifoBurstReceive, TwelveAtTheHeaderThenFreshRuns) {
  FifoFixture tpm(FifoKind::PtpFifo);
  tpm.scripted.response = CommandOfSize(40);
  tpm.model->SetBurstCount(16);
  tpm.TakeLocality0();
  tpm.RunToCompletion(kCommand12);
  // Set only after the command has been sent, because Send() reads burst counts too and would have
  // consumed the 12.
  tpm.model->SetBurstSequence({12});
  std::vector<uint16_t> counts;
  EXPECT_EQ(tpm.Receive(&counts), tpm.scripted.response);
  // 12 from the sequence, then the fixed 16, then the 40 - 28 = 12 bytes that are left.
  EXPECT_EQ(counts, (std::vector<uint16_t>{12, 16, 12}));
  EXPECT_TRUE(tpm.model->ProtocolErrors().empty());
}

TEST(FifoBurstReceive, HighByteComesFromTheLowByteRead) {
  FifoFixture tpm(FifoKind::PtpFifo);
  tpm.TakeLocality0();
  tpm.MakeReady();
  tpm.model->SetBurstSequence({0x0102, 0x0304});
  EXPECT_EQ(tpm.R8(kBurstLow), 0x02);
  EXPECT_EQ(tpm.R8(kBurstHigh), 0x01);
  EXPECT_EQ(tpm.R8(kBurstHigh), 0x01) << "a high-byte read alone takes no new count";
  // The count sits in bits 8 to 23 of the 32-bit register, hence the shift by 8 and the 16-bit
  // mask.
  EXPECT_EQ(tpm.R32(kSts) >> 8 & 0xFFFF, 0x0304u) << "a 32-bit read takes the next";
}

TEST(FifoBurstSend, ByteBeyondTheRunIsAProtocolError) {
  FifoFixture tpm(FifoKind::PtpFifo);
  tpm.TakeLocality0();
  tpm.MakeReady();
  tpm.model->SetBurstSequence({2});
  ASSERT_EQ(tpm.Burst(), 2);
  // Two bytes fill the run and the third goes beyond it without a new burst count having been
  // read, which gives the single error.
  for (int i = 0; i < 3; ++i) tpm.W8(kFifo, kCommand12[i]);
  ASSERT_EQ(tpm.model->ProtocolErrors().size(), 1u);
  EXPECT_NE(tpm.model->ProtocolErrors()[0].find("burst count"), std::string::npos);
}

// --- cancel

struct CancelCase {
  const char* name;
  uint64_t execution_ns;
  uint64_t cancel_after_ns;  // from tpmGo
  // Knob for StsDataAvail; nullopt leaves the signal on time.
  std::optional<Lateness> data_avail;
  bool read_status_first;  // poll TPM_STS once after the execution time
  // Whether the cancel takes effect, or comes too late and the engine's response stands.
  bool cancelled;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class FifoCancel : public ::testing::TestWithParam<CancelCase> {};

// What decides is whether dataAvail has been shown to the driver, not whether the execution time
// is over. Three cases cancel at 1000 ns, just when the response is due, and differ only in the
// status read and the knob.
TEST_P(FifoCancel, CancelBitOnTheRunningCommand) {
  const CancelCase& c = GetParam();
  TpmModelConfig config;
  config.execution_ns = c.execution_ns;
  config.cancel_ns = 2000;
  if (c.data_avail) config.lateness[TpmSignal::StsDataAvail] = *c.data_avail;
  FifoFixture tpm(FifoKind::PtpFifo, config);
  tpm.TakeLocality0();
  tpm.MakeReady();
  tpm.Send(kCommand12);
  tpm.W8(kSts, kGo);
  tpm.machine.AdvanceNs(c.cancel_after_ns);
  // This read can show dataAvail and so settle the response, unless the knob hides the bit.
  if (c.read_status_first) tpm.Sts();
  // Only bit 24 is set. The low byte is 0, so the same write requests neither commandReady nor
  // tpmGo.
  tpm.W32(kSts, 0x01000000);  // as the module writes it
  // Lets the configured cancel_ns pass, after which the cancelled response is due.
  tpm.machine.AdvanceNs(2000);
  // A limit of 1 allows a single read. It succeeds in the Never(0, 1) case as well, since that
  // knob covers one occasion and the cancelled response is the next.
  ASSERT_EQ(tpm.PollSts(kValid | kDataAvail, 1), 0);
  // A bare 10-byte header with response code 0x909, TPM_RC_CANCELED.
  const std::vector<uint8_t> canceled = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x09, 0x09};
  const std::vector<uint8_t> expected = c.cancelled ? canceled : tpm.scripted.response;
  EXPECT_EQ(tpm.Receive(), expected);
  EXPECT_EQ(tpm.model->CommandLog().at(0).cancelled, c.cancelled);
  EXPECT_EQ(tpm.model->CommandLog().at(0).response, expected);
  // The parentheses pick the count-and-value constructor: one `true` if cancelled, otherwise an
  // empty vector.
  EXPECT_EQ(tpm.scripted.cancel_line, std::vector<bool>(c.cancelled ? 1 : 0, true));

  // The next command starts with the cancel line released.
  tpm.W8(kSts, kCommandReady);
  tpm.RunToCompletion(kCommand12);
  // The release is recorded only if the line had been raised, so a cancel that came too late
  // leaves no entries at all.
  EXPECT_EQ(tpm.scripted.cancel_line, (c.cancelled ? std::vector<bool>{true, false} : std::vector<bool>{}));
  EXPECT_TRUE(tpm.model->ProtocolErrors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cancel, FifoCancel,
    ::testing::Values(CancelCase{"WhileExecuting", 10'000'000'000, 1000, std::nullopt, true, true},
                      // A response the driver cannot see yet is a command still running to it.
                      CancelCase{"ResponseDueButDataAvailNeverShown", 1000, 1000, Lateness::Never(0, 1), true, true},
                      CancelCase{"ResponseDueNotYetPolled", 1000, 1000, std::nullopt, false, true},
                      CancelCase{"AfterDataAvailWasSeenTheResponseStands", 1000, 1000, std::nullopt, true, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// --- identification and the interface-selector lock

struct DetectCase {
  const char* name;
  std::optional<FifoKind> kind;  // nullopt: nothing mapped
  // Overrides the capability register; nullopt keeps the value the model gives for its kind.
  std::optional<uint32_t> intf_capability;
  uint8_t detected;
};
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class FifoDetect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(FifoDetect, ModuleDetectsTheKind) {
  const DetectCase& c = GetParam();
  TpmModelConfig config;
  config.intf_capability = c.intf_capability;
  // DetectInterfaceType() takes no machine as an argument, so one must be alive while it runs.
  // Exactly one of these two is filled: a fixture with a model, or a machine with nothing mapped.
  std::optional<FifoFixture> tpm;
  std::optional<Machine> bare;
  if (c.kind) {
    tpm.emplace(*c.kind, config);
  } else {
    bare.emplace();
  }
  EXPECT_EQ(DetectInterfaceType(), c.detected);
}

// The override 0x20000000 puts 2 into bits 28 to 30, the same value TisHasNothingToLock reads from
// a Tis model, and detection then reports TIS for a PtpFifo model.
INSTANTIATE_TEST_SUITE_P(Kinds, FifoDetect,
                         ::testing::Values(DetectCase{"Tis", FifoKind::Tis, std::nullopt, InterfaceTis},
                                           DetectCase{"PtpFifo", FifoKind::PtpFifo, std::nullopt, InterfaceFifo},
                                           DetectCase{"PtpFifoReportingTisVersion", FifoKind::PtpFifo, 0x20000000,
                                                      InterfaceTis},
                                           DetectCase{"Absent", std::nullopt, std::nullopt, InterfaceAbsent}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(FifoSelectorLock, SticksUntilPowerCycle) {
  FifoFixture tpm(FifoKind::PtpFifo);
  // Kept as the reference value, so that the later checks also catch a change in any bit other
  // than the lock.
  const uint32_t id = tpm.R32(kInterfaceIdReg);
  EXPECT_EQ(id & kInterfaceSelectorLock, 0u);
  EXPECT_EQ(LockInterfaceSelector(), EFI_SUCCESS);
  EXPECT_EQ(tpm.R32(kInterfaceIdReg), id | kInterfaceSelectorLock);
  // Bit 19 is bit 3 of byte 2, hence offset 2 and mask 0x08.
  EXPECT_EQ(tpm.R8(kInterfaceIdReg + 2) & 0x08, 0x08) << "bit 19 in the byte view";

  // An attempt to clear the lock is ignored silently; unlike a refused selector change, it adds no
  // protocol error.
  tpm.W32(kInterfaceIdReg, id & ~kInterfaceSelectorLock);
  EXPECT_EQ(tpm.R32(kInterfaceIdReg), id | kInterfaceSelectorLock) << "writing 0 does not unlock";
  EXPECT_TRUE(tpm.model->ProtocolErrors().empty());

  // The power cycle reaches the engine too, and the register returns to its value from before the
  // lock.
  tpm.model->PowerCycle();
  EXPECT_EQ(tpm.scripted.power_cycles, 1);
  EXPECT_EQ(tpm.R32(kInterfaceIdReg), id);
}

TEST(FifoSelectorLock, SelectorChangeOnAFifoOnlyTpmIsRefused) {
  FifoFixture tpm(FifoKind::PtpFifo);
  const uint32_t id = tpm.R32(kInterfaceIdReg);
  // The shift binds tighter than |, so this is the old value with bit 17 added.
  tpm.W32(kInterfaceIdReg, id | 1u << 17);  // select CRB
  EXPECT_EQ(tpm.R32(kInterfaceIdReg), id);
  EXPECT_EQ(tpm.model->ProtocolErrors().size(), 1u);
}

TEST(FifoSelectorLock, TisHasNothingToLock) {
  FifoFixture tpm(FifoKind::Tis);
  EXPECT_EQ(tpm.R32(kInterfaceIdReg), 0xFFFFFFFFu);
  EXPECT_EQ(tpm.R32(kCapabilityReg) & 0x70000000u, 0x20000000u);
  // Drops the reads made above, so that the trace holds just the accesses of the lock call.
  tpm.machine.ClearTrace();
  EXPECT_EQ(LockInterfaceSelector(), EFI_UNSUPPORTED);
  // Reads are allowed, since the module has to look before it can decline; a write would mean it
  // tried to lock.
  for (const MmioAccess& access : tpm.machine.Trace()) EXPECT_FALSE(access.write);
}

// --- lateness of each awaited signal

struct SignalCase {
  const char* name;
  TpmSignal signal;
  // Signals raised here still come on time, which the ASSERTs in TakeLocality0() and MakeReady()
  // rely on.
  std::function<void(FifoFixture&)> setup;     // before the knob is set
  // Must not use up polls of the awaited signal, or the missed count comes out short. Execute()
  // does read burst counts, but while sending, before the receive count is due.
  std::function<void(FifoFixture&)> make_due;  // brings the signal due
  std::function<bool(FifoFixture&)> poll;      // one read; true if it shows
};

void Nothing(FifoFixture&) {}
void Locality(FifoFixture& tpm) { tpm.TakeLocality0(); }
void LocalityReady(FifoFixture& tpm) {
  tpm.TakeLocality0();
  tpm.MakeReady();
}
void SendCommand(FifoFixture& tpm) { tpm.Send(kCommand12); }
// Like RunToCompletion() without MakeReady(), because its setup, LocalityReady(), has already made
// the model ready.
void Execute(FifoFixture& tpm) {
  tpm.Send(kCommand12);
  tpm.W8(kSts, kGo);
  tpm.machine.AdvanceNs(tpm.model->config().execution_ns);
}

// StsExpectClear shows when its bit falls, so its poll tests for 0. The two burst count polls read
// two bytes but count as one poll each.
const SignalCase kSignals[] = {
    {"AccessValid", TpmSignal::AccessValid, Nothing, [](FifoFixture& t) { t.W8(kAccess, 0x02); },
     [](FifoFixture& t) { return (t.R8(kAccess) & 0x80) != 0; }},
    {"AccessActiveLocality", TpmSignal::AccessActiveLocality, Nothing, [](FifoFixture& t) { t.W8(kAccess, 0x02); },
     [](FifoFixture& t) { return (t.R8(kAccess) & 0x20) != 0; }},
    {"StsCommandReady", TpmSignal::StsCommandReady, Locality, [](FifoFixture& t) { t.W8(kSts, kCommandReady); },
     [](FifoFixture& t) { return (t.Sts() & kCommandReady) != 0; }},
    {"StsValid", TpmSignal::StsValid, LocalityReady, SendCommand,
     [](FifoFixture& t) { return (t.Sts() & kValid) != 0; }},
    {"StsExpectClear", TpmSignal::StsExpectClear, LocalityReady, SendCommand,
     [](FifoFixture& t) { return (t.Sts() & kExpect) == 0; }},
    {"StsDataAvail", TpmSignal::StsDataAvail, LocalityReady, Execute,
     [](FifoFixture& t) { return (t.Sts() & kDataAvail) != 0; }},
    {"BurstCountSend", TpmSignal::BurstCountSend, Locality, [](FifoFixture& t) { t.W8(kSts, kCommandReady); },
     [](FifoFixture& t) { return t.Burst() != 0; }},
    {"BurstCountReceive", TpmSignal::BurstCountReceive, LocalityReady, Execute,
     [](FifoFixture& t) { return t.Burst() != 0; }},
};

struct LateCase {
  SignalCase signal;
  // With nullopt the knob is left untouched, which checks the on-time default.
  std::optional<Lateness> lateness;
  int missed;  // polls that miss the signal; -1: all of them
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.signal.name; }

class FifoLateness : public ::testing::TestWithParam<LateCase> {};

TEST_P(FifoLateness, SignalMissesExactlyItsPolls) {
  const LateCase& c = GetParam();
  FifoFixture tpm(FifoKind::PtpFifo);
  c.signal.setup(tpm);
  if (c.lateness) tpm.model->config().lateness[c.signal.signal] = *c.lateness;
  c.signal.make_due(tpm);
  // No time passes between polls here, so the reads alone bring a late signal on. Fifty misses
  // stand for "never", far beyond the 3 of the late case.
  int missed = 0;
  while (missed < 50 && !c.signal.poll(tpm)) ++missed;
  EXPECT_EQ(missed, c.missed < 0 ? 50 : c.missed);
  EXPECT_TRUE(tpm.model->ProtocolErrors().empty());
}

// Crosses the 8 signals with on time, 3 polls late and never, giving 24 cases.
std::vector<LateCase> LateCases() {
  std::vector<LateCase> cases;
  for (const SignalCase& signal : kSignals) {
    cases.push_back({signal, std::nullopt, 0});
    cases.push_back({signal, Lateness::Late(3), 3});
    cases.push_back({signal, Lateness::Never(), -1});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, FifoLateness, ::testing::ValuesIn(LateCases()), [](const auto& case_info) {
  const LateCase& c = case_info.param;
  // The suffix does not come from the number of polls. A second Late(n) in LateCases() would need
  // its own suffix, as GoogleTest requires unique names within a suite.
  const std::string how = !c.lateness ? "OnTime" : c.lateness->never ? "Never" : "Late3";
  return std::string(c.signal.name) + how;
});

TEST(FifoLatenessOccasions, SkipAndTimesPickTheOccasions) {
  FifoFixture tpm(FifoKind::PtpFifo);
  tpm.TakeLocality0();
  // Two polls late, skipping one occasion and then applying to one: the second request is late,
  // the first and third are on time.
  tpm.model->config().lateness[TpmSignal::StsCommandReady] = Lateness::Late(2, 1, 1);
  std::vector<int> missed;
  for (int occasion = 0; occasion < 3; ++occasion) {
    tpm.W8(kSts, kCommandReady);
    // A miss of the whole limit is recorded as -1, so it cannot be mistaken for a count.
    missed.push_back(tpm.PollSts(kCommandReady, 10).value_or(-1));
    tpm.Send(std::span(kCommand12).first(1));  // leaves Ready, so the next request is a new occasion
  }
  EXPECT_EQ(missed, (std::vector<int>{0, 2, 0}));
}

TEST(FifoLatenessOccasions, NeverLastsUntilTheSignalFalls) {
  FifoFixture tpm(FifoKind::PtpFifo);
  tpm.TakeLocality0();
  tpm.model->config().lateness[TpmSignal::StsDataAvail] = Lateness::Never(0, 1);
  tpm.RunToCompletion(kCommand12);
  // The 100 polls also let 3 ms pass, so neither reads nor time end a "never".
  EXPECT_EQ(tpm.PollSts(kDataAvail, 100), std::nullopt);
  // Receive() goes by the burst count and never looks at dataAvail, which is why it works while
  // the bit is hidden.
  EXPECT_EQ(tpm.Receive(), tpm.scripted.response) << "the bytes are there all the same";
  // Ends the first occasion. The knob covers one occasion only, so the second response shows at
  // the first poll.
  tpm.W8(kSts, kCommandReady);
  tpm.RunToCompletion(kCommand12);
  EXPECT_EQ(tpm.PollSts(kDataAvail, 100), 0);
}

// --- the real engine behind the registers

class FifoLibtpms : public ::testing::TestWithParam<FifoKind> {};

TEST_P(FifoLibtpms, StartupAndGetCapability) {
  std::string error;
  std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine(std::nullopt, &error);
  ASSERT_NE(engine, nullptr) << error;
  // The engine is declared before the fixture, so it is destroyed after the model that uses it.
  FifoFixture tpm(GetParam(), {}, engine.get());
  // The PtpFifo run goes through the extended data register, the Tis run through the plain one, so
  // both get used for commands and responses.
  const uint32_t fifo = GetParam() == FifoKind::PtpFifo ? kXFifo : kFifo;
  tpm.TakeLocality0();

  const auto exchange = [&](const std::vector<uint8_t>& command) {
    tpm.MakeReady();
    tpm.Send(command, fifo);
    EXPECT_EQ(tpm.Sts(), kValid);
    tpm.W8(kSts, kGo);
    // Completion is polled for, with 30 us between reads, instead of skipping a known execution
    // time.
    EXPECT_TRUE(tpm.PollSts(kValid | kDataAvail, 100).has_value());
    std::vector<uint8_t> response = tpm.Receive(nullptr, fifo);
    EXPECT_EQ(tpm.Sts() & kDataAvail, 0);
    // Gives up the response just read and returns the model to ready for the next exchange.
    tpm.W8(kSts, kCommandReady);
    return response;
  };

  const std::vector<uint8_t> startup = exchange(BuildStartup());
  const std::optional<ResponseHeader> startup_header = ParseResponseHeader(startup);
  ASSERT_TRUE(startup_header.has_value());
  EXPECT_EQ(startup_header->code, kTpmRcSuccess);
  EXPECT_EQ(startup.size(), 10u);

  const std::vector<uint8_t> capability = exchange(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1));
  const std::optional<ResponseHeader> header = ParseResponseHeader(capability);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->code, kTpmRcSuccess);
  ASSERT_EQ(capability.size(), header->size);
  // moreData, capability, count, then the one (property, value) pair.
  ASSERT_EQ(capability.size(), 27u);
  // Big-endian word at a byte offset. The 27 bytes are 10 of header, 1 moreData, 4 capability, 4
  // count and 8 for the pair, which puts the capability at 11, the property at 19 and its value at
  // 23. The size check above must come first, as the lambda does not check bounds.
  const auto word = [&](size_t at) {
    return uint32_t{capability[at]} << 24 | uint32_t{capability[at + 1]} << 16 | uint32_t{capability[at + 2]} << 8 |
           capability[at + 3];
  };
  EXPECT_EQ(word(11), kTpmCapTpmProperties);
  EXPECT_EQ(word(19), kTpmPtStartupClear);
  // Ties the two exchanges together: the startup sent first has to have reached the same engine
  // for the property to report this flag.
  EXPECT_TRUE(DecodeStartupClear(word(23)).ph_enable);

  ASSERT_EQ(tpm.model->CommandLog().size(), 2u);
  EXPECT_EQ(tpm.model->CommandLog()[0].command, BuildStartup());
  EXPECT_TRUE(tpm.model->ProtocolErrors().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, FifoLibtpms, ::testing::Values(FifoKind::Tis, FifoKind::PtpFifo),
                         [](const auto& case_info) { return case_info.param == FifoKind::Tis ? "Tis" : "PtpFifo"; });

}  // namespace
}  // namespace sim
