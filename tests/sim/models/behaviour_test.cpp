// Each real-TPM behaviour profile drives a register model as the row it
// models says, shown through the machine's register trace: a small driver
// here makes the accesses the row is about (as a public driver would, not
// as the module does), and the reads in the trace show what the TPM gave.
// The TPM behind the registers is libtpms.
#include "sim/models/behaviour.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "sim/machine.h"
#include "sim/tpm_hardware.h"
#include "sim/tpm_register_map.h"

namespace sim {
namespace {

constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kS = 1000 * kMs;

// FIFO registers and bits.
constexpr uint32_t kAccess = fifo::kAccess.offset;
constexpr uint32_t kSts = fifo::kSts.offset;
constexpr uint32_t kBurstLow = fifo::kBurstCountLow.offset;
constexpr uint32_t kBurstHigh = fifo::kBurstCountHigh.offset;
constexpr uint32_t kFifo = fifo::kDataFifo.offset;
constexpr uint32_t kDidVid = fifo::kDidVid.offset;
constexpr uint32_t kInterfaceId = fifo::kInterfaceId.offset;
constexpr uint8_t kValid = 0x80, kReady = 0x40, kGo = 0x20, kData = 0x10, kExpect = 0x08, kRetry = 0x02;
constexpr uint8_t kRequestUse = 0x02, kActive = 0x20, kRelinquish = 0x20;

const std::vector<uint8_t> kStartup = BuildStartup();
const std::vector<uint8_t> kGetCapability = BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1);
const std::vector<uint8_t> kSelfTest = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x01, 0x43, 0x00};
const std::vector<uint8_t> kIncrementalSelfTest = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0E, 0x00,
                                                   0x00, 0x01, 0x42, 0x00, 0x00, 0x00, 0x00};

uint32_t CodeOf(const std::vector<uint8_t>& response) {
  const std::optional<ResponseHeader> header = ParseResponseHeader(response);
  return header ? header->code : 0xFFFFFFFF;
}

// The kind of hardware of a profile's interface.
TpmHardware HardwareOf(uint8_t interface) {
  switch (interface) {
    case kBehaviourTis:
      return TpmHardware::Tis;
    case kBehaviourPtpFifo:
      return TpmHardware::Fifo;
    case kBehaviourPtpCrb:
      return TpmHardware::Crb;
    default:
      return TpmHardware::CrbOnly;
  }
}

// One TPM model with one behaviour profile in front of it on the bus, and a
// driver that reaches it through the machine, so that every access is in
// the trace.
class Bench {
 public:
  Bench(uint8_t interface, const std::string& behaviour_text) {
    std::string error;
    if (!ParseBehaviour(behaviour_text, &behaviour_, &error)) ADD_FAILURE() << error;
    libtpms_ = MakeLibtpmsEngine();
    engine_ = std::make_unique<RecordingEngine>(*libtpms_);
    // A CRB model with idle bypass, as the models come.
    tpm_ = std::make_unique<PlatformTpm>(machine, *engine_,
                                         TpmHardwareConfig{.hardware = HardwareOf(interface), .idle_bypass = true});
    fifo_ = tpm_->fifo();
    crb_ = tpm_->crb();
    front_ =
        fifo_ != nullptr ? ApplyBehaviour(behaviour_, *fifo_, machine) : ApplyBehaviour(behaviour_, *crb_, machine);
    EXPECT_NE(front_, nullptr) << behaviour_text << " does not apply";
    if (front_) tpm_->Interpose(front_.get());
  }

  uint32_t Read(uint32_t offset, unsigned width) { return machine.MmioRead(kTpmBaseAddress + offset, width); }
  uint8_t R8(uint32_t offset) { return static_cast<uint8_t>(Read(offset, 1)); }
  uint32_t R32(uint32_t offset) { return Read(offset, 4); }
  void W8(uint32_t offset, uint32_t value) { machine.MmioWrite(kTpmBaseAddress + offset, 1, value); }
  void W32(uint32_t offset, uint32_t value) { machine.MmioWrite(kTpmBaseAddress + offset, 4, value); }
  void Wait(uint64_t ns) { machine.AdvanceNs(ns); }

  // Reads `read` every `step` until `done` holds or `limit` has passed; the
  // virtual time of the read that showed it.
  std::optional<uint64_t> Poll(const std::function<uint32_t()>& read, const std::function<bool(uint32_t)>& done,
                               uint64_t step, uint64_t limit) {
    const uint64_t end = machine.NowNs() + limit;
    while (machine.NowNs() <= end) {
      const uint64_t at = machine.NowNs();
      if (done(read())) return at;
      Wait(step);
    }
    return std::nullopt;
  }
  std::optional<uint64_t> PollSts(uint8_t mask, uint8_t value, uint64_t step, uint64_t limit) {
    return Poll([&] { return R8(kSts); }, [&](uint32_t v) { return (v & mask) == value; }, step, limit);
  }

  // The values read at `offset` since trace index `from`, in order.
  std::vector<uint32_t> ReadsSince(size_t from, uint32_t offset) const {
    std::vector<uint32_t> values;
    const std::vector<MmioAccess>& trace = machine.Trace();
    for (size_t i = from; i < trace.size(); ++i) {
      if (!trace[i].write && trace[i].address == kTpmBaseAddress + offset) values.push_back(trace[i].value);
    }
    return values;
  }
  size_t Mark() const { return machine.Trace().size(); }

  // --- FIFO, as a public driver goes about it

  bool FifoLocality(uint64_t limit = 1 * kS) {
    W8(kAccess, kRequestUse);
    return Poll([&] { return R8(kAccess); }, [](uint32_t v) { return (v & 0xA0) == 0xA0; }, 30 * kUs, limit)
        .has_value();
  }
  uint16_t Burst() { return static_cast<uint16_t>(R8(kBurstLow) | R8(kBurstHigh) << 8); }
  // The command into the FIFO in runs of the burst count.
  bool FifoSend(const std::vector<uint8_t>& command, uint64_t limit = 1 * kS) {
    size_t sent = 0;
    while (sent < command.size()) {
      uint16_t burst = 0;
      if (!Poll([&] { return burst = Burst(); }, [](uint32_t v) { return v != 0; }, 30 * kUs, limit)) return false;
      for (; burst != 0 && sent < command.size(); --burst) W8(kFifo, command[sent++]);
    }
    return true;
  }
  std::vector<uint8_t> FifoReceive(uint64_t limit = 1 * kS) {
    std::vector<uint8_t> response;
    size_t size = 10;
    while (response.size() < size) {
      uint16_t burst = 0;
      if (!Poll([&] { return burst = Burst(); }, [](uint32_t v) { return v != 0; }, 30 * kUs, limit)) break;
      for (; burst != 0 && response.size() < size; --burst) {
        response.push_back(R8(kFifo));
        if (response.size() == 6) size = response[2] << 24 | response[3] << 16 | response[4] << 8 | response[5];
      }
    }
    return response;
  }
  // A whole exchange; empty when a wait ran out.
  std::vector<uint8_t> FifoExchange(const std::vector<uint8_t>& command, uint64_t step = 30 * kUs,
                                    uint64_t limit = 200 * kS) {
    W8(kSts, kReady);
    if (!PollSts(kReady, kReady, step, 3 * kS) || !FifoSend(command) ||
        !PollSts(kValid | kExpect, kValid, step, 3 * kS)) {
      return {};
    }
    W8(kSts, kGo);
    if (!PollSts(kValid | kData, kValid | kData, step, limit)) return {};
    return FifoReceive();
  }

  // --- CRB

  bool CrbLocality() {
    W32(kCrbLocCtrl, kCrbLocCtrlRequest);
    return Poll([&] { return R32(kCrbLocSts); }, [](uint32_t v) { return (v & 1) != 0; }, 50 * kUs, 1 * kS).has_value();
  }
  bool CrbReady() {
    W32(kCrbCtrlReq, kCrbReqCmdReady);
    return Poll([&] { return R32(kCrbCtrlReq); }, [](uint32_t v) { return (v & 1) == 0; }, 50 * kUs, 3 * kS)
        .has_value();
  }
  // Into the data buffer at `at`, in words (the CRB-only TPM decodes no
  // other width).
  void WriteWords(uint32_t at, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); i += 4) {
      uint32_t word = 0;
      for (size_t k = 0; k < 4 && i + k < bytes.size(); ++k) word |= uint32_t{bytes[i + k]} << (8 * k);
      machine.MmioWrite(at + static_cast<uint32_t>(i), 4, word);
    }
  }
  std::vector<uint8_t> ReadWords(uint32_t at, uint32_t count) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < count; i += 4) {
      const uint32_t word = machine.MmioRead(at + i, 4);
      for (uint32_t k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(word >> (8 * k)));
    }
    return bytes;
  }
  std::vector<uint8_t> CrbResponse(uint32_t at) {
    std::vector<uint8_t> header = ReadWords(at, 12);
    const uint32_t size = header[2] << 24 | header[3] << 16 | header[4] << 8 | header[5];
    std::vector<uint8_t> response = ReadWords(at, std::min<uint32_t>(size, kCrbDataBufferSize));
    response.resize(std::min<uint32_t>(size, kCrbDataBufferSize));
    return response;
  }
  // A whole exchange through the data buffer; empty when a wait ran out.
  std::vector<uint8_t> CrbExchange(const std::vector<uint8_t>& command, uint64_t limit = 10 * kS) {
    if (!CrbReady()) return {};
    WriteWords(kTpmBaseAddress + kCrbDataBuffer, command);
    W32(kCrbCtrlStart, kCrbStart);
    if (!Poll([&] { return R32(kCrbCtrlStart); }, [](uint32_t v) { return (v & 1) == 0; }, 50 * kUs, limit)) return {};
    return CrbResponse(kTpmBaseAddress + kCrbDataBuffer);
  }

  Machine machine;
  FifoTpmModel* fifo_ = nullptr;
  CrbTpmModel* crb_ = nullptr;
  RecordingEngine& engine() { return *engine_; }

 private:
  Behaviour behaviour_;
  std::unique_ptr<TpmEngine> libtpms_;
  std::unique_ptr<RecordingEngine> engine_;
  std::unique_ptr<MmioDevice> front_;
  std::unique_ptr<PlatformTpm> tpm_;  // off the bus before the front goes
};

bool All(const std::vector<uint32_t>& values, const std::function<bool(uint32_t)>& holds) {
  return !values.empty() && std::all_of(values.begin(), values.end(), holds);
}

// Every profile's name, parameters and interfaces round-trip through its
// text, and each row of the list appears once.
TEST(BehaviourProfiles, TextRoundTripsAndRowsAreUnique) {
  std::vector<int> rows;
  for (const BehaviourProfile& profile : BehaviourProfiles()) {
    Behaviour parsed;
    std::string error;
    ASSERT_TRUE(ParseBehaviour(profile.name, &parsed, &error)) << error;
    Behaviour again;
    ASSERT_TRUE(ParseBehaviour(parsed.Text(), &again, &error)) << error;
    EXPECT_EQ(again.values, parsed.values) << parsed.Text();
    EXPECT_EQ(profile.apply_fifo != nullptr, (profile.interfaces & kBehaviourFifo) != 0) << profile.name;
    EXPECT_EQ(profile.apply_crb != nullptr, (profile.interfaces & kBehaviourCrb) != 0) << profile.name;
    rows.push_back(profile.row);
  }
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end());
}

// Each form's short label names it alone, as the matrix and the table's
// cases take it: no comma, and it parses back to the same values.
TEST(BehaviourProfiles, FormsHaveShortLabels) {
  std::vector<std::string> labels;
  for (const Behaviour& form : BehaviourForms()) {
    const std::string label = form.Label();
    EXPECT_EQ(label.find(','), std::string::npos) << label;
    Behaviour parsed;
    std::string error;
    ASSERT_TRUE(ParseBehaviour(label, &parsed, &error)) << error;
    EXPECT_EQ(parsed.values, form.values) << label;
    labels.push_back(label);
  }
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "expect-wrong:form=early"), 1);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "shared-buffer"), 1);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(std::adjacent_find(labels.begin(), labels.end()), labels.end());
}

TEST(BehaviourProfiles, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char* text;
    const char* says;
  };
  for (const Case& c : std::vector<Case>{
           {"nonsense", "unknown behaviour 'nonsense'"},
           {"slow-send:seconds=3", "has no parameter 'seconds'; it takes ms"},
           {"locality0-only:x=1", "it takes none"},
           {"slow-send:ms=fast", "expected a number from 0 to"},
           {"slow-send:ms=", "expected a number"},
           {"expect-wrong:form=late", "expected stuck or early"},
           {"system-stall:min=3000,max=2000", "min must not exceed max"},
           {"split-buffers:cmd=0x7FFF0000", "must lie apart"},
           {"split-buffers:cmd=0x7FFEF800", "4-KiB aligned"},
       }) {
    Behaviour behaviour;
    std::string error;
    EXPECT_FALSE(ParseBehaviour(c.text, &behaviour, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
  }
  Behaviour behaviour;
  std::string error;
  ASSERT_TRUE(ParseBehaviour("burst-quirks:xor=0x81,form=corrupt", &behaviour, &error)) << error;
  EXPECT_EQ(behaviour.Text(), "burst-quirks:form=corrupt,ms=750,byte=9,xor=0x81");
}

// Row 1: the second command's stsValid never comes up, however long the
// driver polls; the next command-ready request ends it.
TEST(BehaviourProfiles, Row01StsValidLostOnOneCommand) {
  Bench b(kBehaviourPtpFifo, "sts-valid-lost:command=2");
  ASSERT_TRUE(b.FifoLocality());
  EXPECT_EQ(CodeOf(b.FifoExchange(kStartup)), kTpmRcSuccess);
  b.W8(kSts, kReady);
  ASSERT_TRUE(b.PollSts(kReady, kReady, 30 * kUs, 1 * kS));
  ASSERT_TRUE(b.FifoSend(kGetCapability));
  const size_t after_bytes = b.Mark();
  EXPECT_FALSE(b.PollSts(kValid, kValid, 10 * kMs, 3 * kS));
  EXPECT_TRUE(All(b.ReadsSince(after_bytes, kSts), [](uint32_t v) { return (v & kValid) == 0; }));
  EXPECT_EQ(CodeOf(b.FifoExchange(kGetCapability)), kTpmRcSuccess);
}

// Row 2: commandReady and stsValid after the command bytes each come 2.25 s
// late; on CRB cmdReady clears 2.25 s after the request.
TEST(BehaviourProfiles, Row02SlowSendPath) {
  {
    Bench b(kBehaviourTis, "slow-send");
    ASSERT_TRUE(b.FifoLocality());
    const uint64_t asked = b.machine.NowNs();
    b.W8(kSts, kReady);
    const std::optional<uint64_t> ready = b.PollSts(kReady, kReady, 10 * kMs, 3 * kS);
    ASSERT_TRUE(ready);
    EXPECT_GE(*ready - asked, 2250 * kMs);
    EXPECT_LT(*ready - asked, 2270 * kMs);
    ASSERT_TRUE(b.FifoSend(kStartup));
    const uint64_t sent = b.machine.NowNs();
    const std::optional<uint64_t> valid = b.PollSts(kValid, kValid, 10 * kMs, 3 * kS);
    ASSERT_TRUE(valid);
    EXPECT_GE(*valid - sent, 2250 * kMs);
  }
  {
    Bench b(kBehaviourCrbOnly, "slow-send:ms=500");
    ASSERT_TRUE(b.CrbLocality());
    const uint64_t asked = b.machine.NowNs();
    ASSERT_TRUE(b.CrbReady());
    const std::vector<uint32_t> req = b.ReadsSince(0, kCrbCtrlReq);
    EXPECT_GE(b.machine.NowNs() - asked, 500 * kMs);
    EXPECT_EQ(req.back() & 1, 0u);
    EXPECT_TRUE(std::all_of(req.begin(), req.end() - 1, [](uint32_t v) { return (v & 1) != 0; }));
  }
}

// Row 3: Expect stays set after the last byte, or reads 0 while bytes are
// still due.
TEST(BehaviourProfiles, Row03ExpectWrong) {
  {
    Bench b(kBehaviourTis, "expect-wrong:form=stuck");
    ASSERT_TRUE(b.FifoLocality());
    b.W8(kSts, kReady);
    ASSERT_TRUE(b.FifoSend(kStartup));
    const size_t after_bytes = b.Mark();
    EXPECT_FALSE(b.PollSts(kExpect, 0, 10 * kMs, 2 * kS));
    EXPECT_TRUE(All(b.ReadsSince(after_bytes, kSts), [](uint32_t v) { return (v & (kValid | kExpect)) == 0x88; }));
  }
  {
    Bench b(kBehaviourTis, "expect-wrong:form=early");
    ASSERT_TRUE(b.FifoLocality());
    b.W8(kSts, kReady);
    b.W8(kFifo, kStartup[0]);  // one byte of twelve
    const size_t partway = b.Mark();
    for (int i = 0; i < 3; ++i) b.R8(kSts);
    EXPECT_TRUE(All(b.ReadsSince(partway, kSts), [](uint32_t v) { return (v & (kValid | kExpect)) == kValid; }));
  }
}

// Row 4: status polls 100 us apart during a command make the chip fail it
// and every later command, which then never reach the engine; 1-ms polls
// are fine.
TEST(BehaviourProfiles, Row04FastPollsFailCommands) {
  {
    Bench b(kBehaviourPtpFifo, "fast-poll-fails");
    ASSERT_TRUE(b.FifoLocality());
    EXPECT_EQ(CodeOf(b.FifoExchange(kStartup, 1 * kMs)), kTpmRcSuccess);
  }
  Bench b(kBehaviourPtpFifo, "fast-poll-fails:us=500");
  ASSERT_TRUE(b.FifoLocality());
  EXPECT_EQ(CodeOf(b.FifoExchange(kStartup, 100 * kUs)), kTpmRcFailure);
  const size_t reached = b.engine().exchanges().size();
  EXPECT_EQ(CodeOf(b.FifoExchange(kGetCapability, 1 * kMs)), kTpmRcFailure);
  EXPECT_EQ(b.engine().exchanges().size(), reached);
}

// Row 5: each wait takes its override time: A, B, C, D.
TEST(BehaviourProfiles, Row05TisOverrideTimeouts) {
  Bench b(kBehaviourTis, "tis-timeouts:a=100,b=400,c=200,d=300");
  uint64_t asked = b.machine.NowNs();
  b.W8(kAccess, kRequestUse);
  std::optional<uint64_t> shown =
      b.Poll([&] { return b.R8(kAccess); }, [](uint32_t v) { return (v & kActive) != 0; }, 1 * kMs, 1 * kS);
  ASSERT_TRUE(shown);
  EXPECT_NEAR(static_cast<double>(*shown - asked), 100.0 * kMs, 2.0 * kMs);
  asked = b.machine.NowNs();
  b.W8(kSts, kReady);
  // The burst count is due as the TPM takes the request.
  shown = b.Poll([&] { return b.Burst(); }, [](uint32_t v) { return v != 0; }, 1 * kMs, 1 * kS);
  ASSERT_TRUE(shown);
  EXPECT_NEAR(static_cast<double>(*shown - asked), 300.0 * kMs, 2.0 * kMs);
  shown = b.PollSts(kReady, kReady, 1 * kMs, 1 * kS);
  ASSERT_TRUE(shown);
  EXPECT_NEAR(static_cast<double>(*shown - asked), 400.0 * kMs, 2.0 * kMs);
  ASSERT_TRUE(b.FifoSend(kStartup));
  asked = b.machine.NowNs();
  shown = b.PollSts(kValid, kValid, 1 * kMs, 1 * kS);
  ASSERT_TRUE(shown);
  EXPECT_NEAR(static_cast<double>(*shown - asked), 200.0 * kMs, 2.0 * kMs);
}

// Row 6: a command executes for two minutes.
TEST(BehaviourProfiles, Row06LongDurations) {
  Bench b(kBehaviourTis, "long-durations");
  ASSERT_TRUE(b.FifoLocality());
  b.W8(kSts, kReady);
  ASSERT_TRUE(b.FifoSend(kStartup));
  const uint64_t go = b.machine.NowNs();
  b.W8(kSts, kGo);
  const std::optional<uint64_t> done = b.PollSts(kData, kData, 1 * kS, 200 * kS);
  ASSERT_TRUE(done);
  EXPECT_GE(*done - go, 120 * kS);
  EXPECT_LT(*done - go, 122 * kS);
}

// Row 7: after a cancel TPM_STS reads the vendor's pattern, burst count 0,
// and no response comes.
TEST(BehaviourProfiles, Row07CancelStatusPattern) {
  for (const auto& [text, pattern] :
       {std::pair{"cancel-status:ms=5000", 0x80}, {"cancel-status:sts=valid-ready,ms=5000", 0xC0}}) {
    Bench b(kBehaviourPtpFifo, text);
    ASSERT_TRUE(b.FifoLocality());
    b.W8(kSts, kReady);
    ASSERT_TRUE(b.FifoSend(kStartup));
    b.W8(kSts, kGo);
    b.Wait(1 * kS);
    b.W32(kSts, 1u << 24);  // cancel
    const size_t cancelled = b.Mark();
    EXPECT_FALSE(b.PollSts(kData, kData, 100 * kMs, 10 * kS)) << text;
    EXPECT_TRUE(All(b.ReadsSince(cancelled, kSts), [&](uint32_t v) { return v == static_cast<uint32_t>(pattern); }));
    EXPECT_EQ(b.Burst(), 0);
    EXPECT_EQ(CodeOf(b.FifoExchange(kStartup)), kTpmRcInitialize) << "ready again after commandReady";
  }
}

// Row 8: the first read after the request shows commandReady, the next ones
// do not, and the burst count stays 0 until the chip is really ready.
TEST(BehaviourProfiles, Row08FalseReady) {
  Bench b(kBehaviourTis, "false-ready:ms=1000");
  ASSERT_TRUE(b.FifoLocality());
  const uint64_t asked = b.machine.NowNs();
  b.W8(kSts, kReady);
  EXPECT_EQ(b.R8(kSts) & kReady, kReady);
  EXPECT_EQ(b.R8(kSts) & kReady, 0);
  const std::optional<uint64_t> burst =
      b.Poll([&] { return b.Burst(); }, [](uint32_t v) { return v != 0; }, 10 * kMs, 2 * kS);
  ASSERT_TRUE(burst);
  EXPECT_GE(*burst - asked, 1000 * kMs);
  EXPECT_EQ(b.R8(kSts) & kReady, kReady);
}

// Row 9: polls 100 us apart wedge the chip: TPM_STS reads 0 for good and
// nothing it is given helps.
TEST(BehaviourProfiles, Row09FastPollsWedge) {
  {
    Bench b(kBehaviourTis, "fast-poll-wedges");
    ASSERT_TRUE(b.FifoLocality());
    EXPECT_EQ(CodeOf(b.FifoExchange(kStartup, 1 * kMs)), kTpmRcSuccess);
  }
  Bench b(kBehaviourTis, "fast-poll-wedges:us=750");
  ASSERT_TRUE(b.FifoLocality());
  b.W8(kSts, kReady);
  ASSERT_TRUE(b.FifoSend(kStartup));
  b.W8(kSts, kGo);
  const size_t go = b.Mark();
  EXPECT_FALSE(b.PollSts(kData, kData, 100 * kUs, 3 * kS));
  b.W32(kSts, 1u << 24);
  b.W8(kSts, kReady);
  EXPECT_FALSE(b.PollSts(kReady, kReady, 10 * kMs, 1 * kS));
  EXPECT_TRUE(All(b.ReadsSince(go, kSts), [](uint32_t v) { return v == 0; }));
}

// Row 10: a request within 5 ms of the relinquish (made as the boot began)
// clears at once and activeLocality never sets; one after it is granted.
TEST(BehaviourProfiles, Row10RequestAfterRelinquish) {
  Bench b(kBehaviourPtpFifo, "request-after-relinquish");
  EXPECT_FALSE(b.FifoLocality(1 * kMs));
  EXPECT_TRUE(All(b.ReadsSince(0, kAccess), [](uint32_t v) { return (v & (kRequestUse | kActive)) == 0; }));
  b.Wait(5 * kMs);
  EXPECT_TRUE(b.FifoLocality());
  b.W8(kAccess, kRelinquish);
  EXPECT_FALSE(b.FifoLocality(2 * kMs));
}

// Row 11: from the first command on, every register reads all ones for the
// stall, and writes are lost; then the TPM answers again.
TEST(BehaviourProfiles, Row11StatusStall) {
  Bench b(kBehaviourTis, "status-stall:ms=1000");
  ASSERT_TRUE(b.FifoLocality());
  b.W8(kSts, kReady);
  const size_t stalled = b.Mark();
  for (uint32_t offset : {kAccess, kSts, kDidVid}) b.R8(offset);
  b.Wait(999 * kMs);
  for (uint32_t offset : {kAccess, kSts, kDidVid}) b.R8(offset);
  for (uint32_t offset : {kAccess, kSts, kDidVid}) {
    EXPECT_TRUE(All(b.ReadsSince(stalled, offset), [](uint32_t v) { return v == 0xFF; })) << offset;
  }
  b.Wait(2 * kMs);
  EXPECT_EQ(b.R8(kSts) & kReady, 0) << "the request made in the stall is lost";
  EXPECT_EQ(CodeOf(b.FifoExchange(kStartup)), kTpmRcSuccess);
}

// Row 12: no TPM: the window reads 0 or all ones, registers of both layouts.
TEST(BehaviourProfiles, Row12NoTpmFloats) {
  for (uint8_t interface : {kBehaviourTis, kBehaviourPtpCrb}) {
    for (const auto& [text, value] : {std::pair{"no-tpm:reads=zeros", 0u}, {"no-tpm:reads=ones", 0xFFFFFFFFu}}) {
      Bench b(interface, text);
      b.W8(kAccess, kRequestUse);
      b.W32(kCrbLocCtrl, kCrbLocCtrlRequest);
      EXPECT_EQ(b.R32(kDidVid), value) << text;
      EXPECT_EQ(b.R32(kInterfaceId), value) << text;
      EXPECT_EQ(b.R8(kAccess), value & 0xFF) << text;
    }
  }
}

// Row 13: only locality 0 answers.
TEST(BehaviourProfiles, Row13LocalityZeroOnly) {
  Bench b(kBehaviourTis, "locality0-only");
  b.W8(kTpmLocalityStride + kAccess, kRequestUse);
  EXPECT_EQ(b.R8(kTpmLocalityStride + kAccess), 0xFF);
  EXPECT_EQ(b.R8(kAccess) & 0x04, 0) << "no request pending from locality 1";
  EXPECT_TRUE(b.FifoLocality());
  EXPECT_EQ(CodeOf(b.FifoExchange(kStartup)), kTpmRcSuccess);
}

// Row 14: a lost command-ready request; a hang when the chip is touched
// within 10 us of the grant; dataAvail 10 us after stsValid.
TEST(BehaviourProfiles, Row14ReadyQuirks) {
  {
    Bench b(kBehaviourTis, "ready-quirks:form=ready-write");
    ASSERT_TRUE(b.FifoLocality());
    b.W8(kSts, kReady);
    EXPECT_FALSE(b.PollSts(kReady, kReady, 10 * kMs, 1 * kS));
    b.W8(kSts, kReady);
    EXPECT_TRUE(b.PollSts(kReady, kReady, 10 * kMs, 1 * kS));
  }
  for (const uint64_t pause : {uint64_t{0}, 10 * kUs}) {
    Bench b(kBehaviourTis, "ready-quirks:form=grant-delay");
    b.W8(kAccess, kRequestUse);
    ASSERT_EQ(b.R8(kAccess) & kActive, kActive);
    b.Wait(pause);
    b.W8(kSts, kReady);
    if (pause == 0) {
      EXPECT_EQ(b.R8(kSts), 0xFF);
      EXPECT_EQ(b.R8(kAccess), 0xFF);
    } else {
      EXPECT_EQ(CodeOf(b.FifoExchange(kStartup)), kTpmRcSuccess);
    }
  }
  {
    Bench b(kBehaviourTis, "ready-quirks:form=data-race");
    ASSERT_TRUE(b.FifoLocality());
    b.W8(kSts, kReady);
    ASSERT_TRUE(b.FifoSend(kStartup));
    b.W8(kSts, kGo);
    b.Wait(2 * kMs);  // the command is done
    EXPECT_EQ(b.R8(kSts) & (kValid | kData), kValid);
    b.Wait(9 * kUs);
    EXPECT_EQ(b.R8(kSts) & (kValid | kData), kValid | kData);
  }
}

// Row 15: the burst count reads 0 for a while after commandReady and after
// each run; a corrupted byte on the first reading, right after responseRetry.
TEST(BehaviourProfiles, Row15BurstQuirks) {
  {
    Bench b(kBehaviourPtpFifo, "burst-quirks:form=burst-zero,ms=100");
    b.fifo_->SetBurstCount(8);
    ASSERT_TRUE(b.FifoLocality());
    b.W8(kSts, kReady);
    const uint64_t ready = b.machine.NowNs();
    std::optional<uint64_t> shown =
        b.Poll([&] { return b.Burst(); }, [](uint32_t v) { return v != 0; }, 1 * kMs, 1 * kS);
    ASSERT_TRUE(shown);
    EXPECT_GE(*shown - ready, 100 * kMs);
    for (int i = 0; i < 8; ++i) b.W8(kFifo, kStartup[i]);
    const uint64_t run_used = b.machine.NowNs();
    shown = b.Poll([&] { return b.Burst(); }, [](uint32_t v) { return v != 0; }, 1 * kMs, 1 * kS);
    ASSERT_TRUE(shown);
    EXPECT_GE(*shown - run_used, 100 * kMs);
  }
  {
    Bench b(kBehaviourPtpFifo, "burst-quirks:form=corrupt,byte=9,xor=0x01");
    ASSERT_TRUE(b.FifoLocality());
    const std::vector<uint8_t> first = b.FifoExchange(kStartup);
    ASSERT_GE(first.size(), 10u);
    EXPECT_EQ(CodeOf(first), 0x1u);
    b.W8(kSts, kRetry);
    const std::vector<uint8_t> again = b.FifoReceive();
    EXPECT_EQ(CodeOf(again), kTpmRcSuccess);
  }
}

// Row 17: while idle, TPM_CRB_CTRL_STS and the address and size registers
// read wrong and take no writes; once ready they are right.
TEST(BehaviourProfiles, Row17IdleRegisters) {
  for (uint8_t interface : {kBehaviourPtpCrb, kBehaviourCrbOnly}) {
    for (const auto& [text, value] :
         {std::pair{"idle-registers:reads=zeros", 0u}, {"idle-registers:reads=ones", 0xFFFFFFFFu}}) {
      Bench b(interface, text);
      ASSERT_TRUE(b.CrbLocality());
      b.W32(kCrbCtrlCmdSize, 100);
      EXPECT_EQ(b.R32(kCrbCtrlSts), value) << text << ": the TPM is idle";
      EXPECT_EQ(b.R32(kCrbCtrlCmdLaddr), value) << text;
      EXPECT_EQ(b.R32(kCrbCtrlRspSize), value) << text;
      ASSERT_TRUE(b.CrbReady());
      EXPECT_EQ(b.R32(kCrbCtrlSts), 0u) << text << ": ready, no error";
      EXPECT_EQ(b.R32(kCrbCtrlCmdSize), kCrbDataBufferSize) << text << ": the write made while idle is lost";
      EXPECT_EQ(b.R32(kCrbCtrlCmdLaddr), kTpmBaseAddress + kCrbDataBuffer) << text;
    }
  }
}

// Row 18: cmdReady before the grant is acknowledged but the command after
// it is dropped; a relinquish before goIdle completed is ignored.
TEST(BehaviourProfiles, Row18LocalityOrder) {
  Bench b(kBehaviourPtpCrb, "locality-order");
  b.W32(kCrbCtrlReq, kCrbReqCmdReady);
  EXPECT_EQ(b.R32(kCrbCtrlReq), 0u) << "acknowledged";
  ASSERT_TRUE(b.CrbLocality());
  b.WriteWords(kTpmBaseAddress + kCrbDataBuffer, kStartup);
  b.W32(kCrbCtrlStart, kCrbStart);
  const size_t started = b.Mark();
  EXPECT_FALSE(b.Poll([&] { return b.R32(kCrbCtrlStart); }, [](uint32_t v) { return (v & 1) == 0; }, 10 * kMs, 1 * kS));
  EXPECT_TRUE(All(b.ReadsSince(started, kCrbCtrlStart), [](uint32_t v) { return v == 1; }));
  EXPECT_TRUE(b.engine().exchanges().empty());
  b.W32(kCrbCtrlReq, kCrbReqGoIdle);
  EXPECT_EQ(b.R32(kCrbCtrlStart), 0u);
  EXPECT_EQ(CodeOf(b.CrbExchange(kStartup)), kTpmRcSuccess) << "in the right order it works";
  b.W32(kCrbLocCtrl, kCrbLocCtrlRelinquish);
  EXPECT_EQ(b.R32(kCrbLocSts) & kCrbLocStsGranted, kCrbLocStsGranted) << "not idle yet: the relinquish is ignored";
  b.W32(kCrbCtrlReq, kCrbReqGoIdle);
  b.W32(kCrbLocCtrl, kCrbLocCtrlRelinquish);
  EXPECT_EQ(b.R32(kCrbLocSts) & kCrbLocStsGranted, 0u);
}

// Row 19: with the ACPI start method needed, START alone leaves the command
// unstarted; with the CRB start enough, it runs.
TEST(BehaviourProfiles, Row19StartMethod) {
  {
    Bench b(kBehaviourCrbOnly, "start-method:needs=acpi");
    ASSERT_TRUE(b.CrbLocality());
    EXPECT_TRUE(b.CrbExchange(kStartup, 2 * kS).empty());
    EXPECT_TRUE(All(b.ReadsSince(0, kCrbCtrlStart), [](uint32_t v) { return v == 1; }));
    EXPECT_TRUE(b.engine().exchanges().empty());
    b.W32(kCrbCtrlReq, kCrbReqGoIdle);
    EXPECT_EQ(b.R32(kCrbCtrlStart), 0u);
  }
  Bench b(kBehaviourCrbOnly, "start-method:needs=crb");
  ASSERT_TRUE(b.CrbLocality());
  EXPECT_EQ(CodeOf(b.CrbExchange(kStartup)), kTpmRcSuccess);
}

// Row 20: the registers give buffers elsewhere, of another size; a driver
// that follows them works, the data buffer of the register block takes
// nothing.
TEST(BehaviourProfiles, Row20SplitBuffers) {
  Bench b(kBehaviourPtpCrb, "split-buffers");
  ASSERT_TRUE(b.CrbLocality());
  ASSERT_TRUE(b.CrbReady());
  b.W32(kCrbCtrlCmdLaddr, kTpmBaseAddress + kCrbDataBuffer);
  const uint32_t command = b.R32(kCrbCtrlCmdLaddr), response = b.R32(kCrbCtrlRspAddr);
  EXPECT_EQ(command, 0x7FFEF000u) << "read-only";
  EXPECT_EQ(response, 0x7FFF0000u);
  EXPECT_EQ(b.R32(kCrbCtrlCmdSize), 0x1000u);
  EXPECT_EQ(b.R32(kCrbCtrlRspSize), 0x1000u);
  b.W8(kCrbDataBuffer, 0x80);
  EXPECT_EQ(b.R8(kCrbDataBuffer), 0xFF);
  b.WriteWords(command, kStartup);
  b.W32(kCrbCtrlStart, kCrbStart);
  ASSERT_TRUE(b.Poll([&] { return b.R32(kCrbCtrlStart); }, [](uint32_t v) { return v == 0; }, 50 * kUs, 1 * kS));
  EXPECT_EQ(CodeOf(b.CrbResponse(response)), kTpmRcSuccess);
  EXPECT_EQ(b.R32(kCrbDataBuffer), 0xFFFFFFFFu);
}

// Row 21: one 3968-byte buffer for command and response, as the registers
// say: the response lands over the command.
TEST(BehaviourProfiles, Row21SharedBuffer) {
  Bench b(kBehaviourPtpCrb, "shared-buffer");
  EXPECT_EQ(b.R32(kCrbCtrlCmdSize), kCrbDataBufferSize);
  EXPECT_EQ(b.R32(kCrbCtrlRspSize), kCrbDataBufferSize);
  EXPECT_EQ(b.R32(kCrbCtrlCmdLaddr), b.R32(kCrbCtrlRspAddr));
  EXPECT_EQ(b.R32(kCrbCtrlCmdLaddr), kTpmBaseAddress + kCrbDataBuffer);
  EXPECT_EQ(kCrbDataBuffer + kCrbDataBufferSize, kTpmLocalityStride);
  ASSERT_TRUE(b.CrbLocality());
  EXPECT_EQ(CodeOf(b.CrbExchange(kStartup)), kTpmRcSuccess);
  EXPECT_EQ(b.R8(kCrbDataBuffer + 5), 10) << "the 10-byte response over the 12-byte command";
}

// Row 22: both interfaces announced; a new selector reads back but the
// interface in use stays until a reset; once locked it no longer changes.
TEST(BehaviourProfiles, Row22SelectorNeedsReset) {
  {
    Bench b(kBehaviourPtpFifo, "selector-needs-reset");
    const uint32_t id = b.R32(kInterfaceId);
    EXPECT_EQ(id & (kCrbIdCapFifo | kCrbIdCapCrb), kCrbIdCapFifo | kCrbIdCapCrb);
    EXPECT_EQ(id & 0xF, 0u) << "FIFO in use";
    b.W32(kInterfaceId, (id & ~kCrbIdSelectorMask) | kCrbIdSelectorCrb);
    EXPECT_EQ(b.R32(kInterfaceId) & kCrbIdSelectorMask, kCrbIdSelectorCrb);
    EXPECT_EQ(b.R32(kInterfaceId) & 0xF, 0u);
    ASSERT_TRUE(b.FifoLocality());
    EXPECT_EQ(CodeOf(b.FifoExchange(kStartup)), kTpmRcSuccess);
  }
  Bench b(kBehaviourPtpCrb, "selector-needs-reset");
  const uint32_t id = b.R32(kInterfaceId);
  EXPECT_EQ(id & (kCrbIdCapFifo | kCrbIdCapCrb), kCrbIdCapFifo | kCrbIdCapCrb);
  b.W32(kInterfaceId, id | kCrbIdSelectorLock);
  b.W32(kInterfaceId, (id & ~kCrbIdSelectorMask) | kCrbIdSelectorLock);
  EXPECT_EQ(b.R32(kInterfaceId) & kCrbIdSelectorMask, kCrbIdSelectorCrb) << "locked";
}

// Row 23: TPM2_SelfTest keeps answering TPM_RC_TESTING, the partial
// self-test TPM_RC_COMMAND_CODE; neither runs.
TEST(BehaviourProfiles, Row23SelfTestTesting) {
  Bench b(kBehaviourTis, "self-test-testing");
  ASSERT_TRUE(b.FifoLocality());
  EXPECT_EQ(CodeOf(b.FifoExchange(kStartup)), kTpmRcSuccess);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CodeOf(b.FifoExchange(kSelfTest)), 0x90Au);
  EXPECT_EQ(CodeOf(b.FifoExchange(kIncrementalSelfTest)), 0x143u);
  EXPECT_EQ(b.engine().exchanges().size(), 1u);
}

// Row 24: the first commands are answered TPM_RC_RETRY (or TESTING) and do
// not run; then the TPM works.
TEST(BehaviourProfiles, Row24Retry) {
  {
    Bench b(kBehaviourCrbOnly, "retry:rc=retry,times=2");
    ASSERT_TRUE(b.CrbLocality());
    EXPECT_EQ(CodeOf(b.CrbExchange(kStartup)), 0x922u);
    EXPECT_EQ(CodeOf(b.CrbExchange(kStartup)), 0x922u);
    EXPECT_TRUE(b.engine().exchanges().empty());
    EXPECT_EQ(CodeOf(b.CrbExchange(kStartup)), kTpmRcSuccess);
  }
  Bench testing(kBehaviourTis, "retry:rc=testing");
  ASSERT_TRUE(testing.FifoLocality());
  EXPECT_EQ(CodeOf(testing.FifoExchange(kStartup)), 0x90Au);
}

// Row 25: not started: every other command is TPM_RC_INITIALIZE until
// TPM2_Startup; started by earlier firmware: TPM2_Startup itself is.
TEST(BehaviourProfiles, Row25Initialize) {
  {
    Bench b(kBehaviourPtpCrb, "initialize:earlier=none");
    ASSERT_TRUE(b.CrbLocality());
    EXPECT_EQ(CodeOf(b.CrbExchange(kGetCapability)), kTpmRcInitialize);
    EXPECT_TRUE(b.engine().exchanges().empty());
    EXPECT_EQ(CodeOf(b.CrbExchange(kStartup)), kTpmRcSuccess);
    EXPECT_EQ(CodeOf(b.CrbExchange(kGetCapability)), kTpmRcSuccess);
  }
  Bench b(kBehaviourPtpCrb, "initialize:earlier=startup");
  ASSERT_TRUE(b.CrbLocality());
  EXPECT_EQ(CodeOf(b.CrbExchange(kStartup)), kTpmRcInitialize);
  EXPECT_EQ(CodeOf(b.CrbExchange(kGetCapability)), kTpmRcSuccess) << "the TPM is started";
}

// Row 26: each command takes its time from the per-command table.
TEST(BehaviourProfiles, Row26CommandDurations) {
  Bench b(kBehaviourCrbOnly, "command-durations");
  ASSERT_TRUE(b.CrbLocality());
  for (const auto& [command, ms] : {std::pair{kStartup, 750u}, {kSelfTest, 3000u}, {kGetCapability, 750u}}) {
    const uint64_t start = b.machine.NowNs();
    EXPECT_FALSE(b.CrbExchange(command).empty());
    EXPECT_NEAR(static_cast<double>(b.machine.NowNs() - start), ms * 1e6, 1e6) << CommandName(CodeOf(command));
  }
}

// Row 27: the write of START returns only after a stall of 1 to 2 s, with
// the command done; stalls vary.
TEST(BehaviourProfiles, Row27SystemStall) {
  Bench b(kBehaviourPtpCrb, "system-stall");
  ASSERT_TRUE(b.CrbLocality());
  std::vector<uint64_t> stalls;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(b.CrbReady());
    b.WriteWords(kTpmBaseAddress + kCrbDataBuffer, kGetCapability);
    const uint64_t before = b.machine.NowNs();
    b.W32(kCrbCtrlStart, kCrbStart);
    stalls.push_back(b.machine.NowNs() - before);
    EXPECT_EQ(b.R32(kCrbCtrlStart), 0u) << "done when the write returns";
  }
  for (uint64_t stall : stalls) {
    EXPECT_GE(stall, 1 * kS);
    EXPECT_LE(stall, 2 * kS + 1 * kUs);
  }
  EXPECT_NE(stalls[0], stalls[1]);
  const std::vector<MmioAccess>& trace = b.machine.Trace();
  for (size_t i = 0; i + 1 < trace.size(); ++i) {
    if (trace[i].write && trace[i].address == kTpmBaseAddress + kCrbCtrlStart) {
      EXPECT_GE(trace[i + 1].time_ns - trace[i].time_ns, 1 * kS) << "the gap shows in the trace";
    }
  }
}

}  // namespace
}  // namespace sim
