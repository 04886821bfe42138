// The register models' lanes (Machine::OpenLane): a model opens them only
// while it is on the bus itself, so the same model behind a device that
// forwards each access answers every access by its own code. Driven by the
// same seeded run of driver accesses (commands sent and read back in runs
// of the burst count, overruns, state requests at any moment, late
// signals), both must give every read the same value at the same virtual
// time and end with the same commands, responses and protocol errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/models/crb_model.h"
#include "sim/models/fifo_model.h"
#include "sim/tpm_register_map.h"

namespace sim {
namespace {

// Answers each command with a response of a size the command's last byte
// picks.
class SizedEngine final : public TpmEngine {
 public:
  std::vector<uint8_t> Execute(std::span<const uint8_t> command, uint8_t) override {
    const size_t size = 10 + (command.empty() ? 0 : command.back() % 200);
    std::vector<uint8_t> response(size);
    for (size_t i = 0; i < size; ++i) response[i] = static_cast<uint8_t>(i * 7 + command.size());
    response[0] = 0x80;
    response[1] = 0x01;
    response[2] = response[3] = 0;
    response[4] = static_cast<uint8_t>(size >> 8);
    response[5] = static_cast<uint8_t>(size);
    return response;
  }
  void PowerCycle() override {}
};

// Hands every access to the model: the model is then not on the bus itself.
class Forwarder final : public MmioDevice {
 public:
  explicit Forwarder(MmioDevice& model) : model_(model) {}
  uint32_t Read(uint32_t offset, unsigned width) override { return model_.Read(offset, width); }
  void Write(uint32_t offset, unsigned width, uint32_t value) override { model_.Write(offset, width, value); }

 private:
  MmioDevice& model_;
};

// What a run shows.
struct Outcome {
  std::vector<uint64_t> reads;  // value and virtual time of each read
  std::vector<std::vector<uint8_t>> commands;
  std::vector<std::vector<uint8_t>> responses;
  std::vector<std::string> errors;
  uint64_t end_ns = 0;
  uint64_t lane_accesses = 0;
  std::vector<uint64_t> record_times;  // each record's start and completion, and whether it was cancelled
};

// A driver making a seeded run of accesses, some at random, most as a
// driver would.
class Driver {
 public:
  Driver(Machine& machine, uint32_t seed) : machine_(machine), random_(seed) {}

  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
  static uint32_t At(uint32_t reg, uint8_t locality) { return kTpmBaseAddress + kTpmLocalityStride * locality + reg; }
  uint32_t Read(uint32_t reg, unsigned width, uint8_t locality = 0) {
    const uint32_t value = machine_.MmioRead(At(reg, locality), width);
    outcome.reads.push_back(uint64_t{value} << 32 ^ machine_.NowNs());
    return value;
  }
  void Write(uint32_t reg, unsigned width, uint32_t value, uint8_t locality = 0) {
    machine_.MmioWrite(At(reg, locality), width, value);
  }
  // A command of a size of its own, whose bytes the driver writes in turn.
  // One in eight has a size that ends within its header (the bytes after
  // that are an overrun).
  void NewCommand() {
    const uint32_t extra = Pick(300);
    command_.assign(6 + extra, 0);
    for (size_t i = 6; i < command_.size(); ++i) command_[i] = static_cast<uint8_t>(Pick(256));
    command_[0] = 0x80;
    command_[1] = 0x01;
    const size_t size = extra % 8 == 0 ? extra % 7 : command_.size();
    command_[4] = static_cast<uint8_t>(size >> 8);
    command_[5] = static_cast<uint8_t>(size);
    sent_ = 0;
  }
  uint8_t NextCommandByte() {
    if (sent_ >= command_.size()) return static_cast<uint8_t>(Pick(256));  // an overrun
    return command_[sent_++];
  }
  void Wait() { machine_.AdvanceNs(Pick(4) == 0 ? Pick(3'000'000) : Pick(2'000)); }

  Outcome outcome;

 private:
  Machine& machine_;
  std::mt19937 random_;
  std::vector<uint8_t> command_;
  size_t sent_ = 0;
};

template <typename Model>
void Finish(Driver& driver, const Model& model, const Machine& machine) {
  for (const TpmCommandRecord& record : model.CommandLog()) {
    driver.outcome.commands.push_back(record.command);
    driver.outcome.responses.push_back(record.response);
    driver.outcome.record_times.insert(driver.outcome.record_times.end(),
                                       {record.start_ns, record.complete_ns, record.cancelled, record.locality});
  }
  driver.outcome.errors = model.ProtocolErrors();
  driver.outcome.end_ns = machine.NowNs();
  driver.outcome.lane_accesses = machine.LaneAccesses();
}

struct LaneCase {
  uint32_t seed;
  bool traced;  // whether the machine records its accesses: an access then takes another way
};

void PrintTo(const LaneCase& c, std::ostream* out) { *out << "seed " << c.seed << (c.traced ? ", traced" : ""); }

std::string LaneCaseName(const ::testing::TestParamInfo<LaneCase>& info) {
  return "Seed" + std::to_string(info.param.seed) + (info.param.traced ? "Traced" : "Untraced");
}

std::vector<LaneCase> LaneCases() { return {{1, false}, {2, false}, {3, false}, {10, false}, {16, false}, {1, true}}; }

TpmModelConfig LateSignals(Driver& driver) {
  TpmModelConfig config;
  config.execution_ns = 20'000;
  config.initial_locality = 0;
  for (TpmSignal signal :
       {TpmSignal::BurstCountSend, TpmSignal::BurstCountReceive, TpmSignal::StsValid, TpmSignal::StsDataAvail,
        TpmSignal::StsExpectClear, TpmSignal::CtrlStartClear, TpmSignal::CtrlReqCmdReadyClear}) {
    if (driver.Pick(3) != 0) config.lateness[signal] = Lateness::Late(1 + driver.Pick(2), driver.Pick(2));
  }
  return config;
}

class FifoLanes : public ::testing::TestWithParam<LaneCase> {};

// `keep_log` false: the model keeps its last command only
// (TpmModelConfig::keep_command_log).
Outcome RunFifo(const LaneCase& c, bool forwarded, FifoKind kind, bool keep_log = true) {
  Machine machine;
  machine.record_trace = c.traced;
  machine.timing.mmio_access_ns = 100;
  SizedEngine engine;
  Driver d(machine, c.seed);
  TpmModelConfig config = LateSignals(d);
  config.keep_command_log = keep_log;
  FifoTpmModel model(machine, engine, kind, config);
  model.SetBurstCount(static_cast<uint16_t>(1 + d.Pick(70)));
  // Counts beyond what the command needs or the response holds, too.
  std::vector<uint16_t> counts(40);
  for (uint16_t& count : counts) count = static_cast<uint16_t>(d.Pick(400));
  model.SetBurstSequence(counts);
  Forwarder front(model);
  machine.Map(kTpmBaseAddress, kTpmRegionSize, forwarded ? static_cast<MmioDevice*>(&front) : &model);
  using namespace fifo;
  d.NewCommand();
  for (int step = 0; step < 2000; ++step) {
    const uint32_t op = d.Pick(100);
    if (op < 30) {  // a run of command bytes, through the FIFO the driver uses
      const uint32_t reg = kind == FifoKind::PtpFifo && d.Pick(4) == 0 ? kXDataFifo.offset : kDataFifo.offset;
      for (uint32_t n = 1 + d.Pick(40); n > 0; --n) d.Write(reg, 1, d.NextCommandByte());
    } else if (op < 60) {  // a run of response bytes
      const uint32_t reg = kind == FifoKind::PtpFifo && d.Pick(4) == 0 ? kXDataFifo.offset : kDataFifo.offset;
      for (uint32_t n = 1 + d.Pick(40); n > 0; --n) d.Read(reg, 1);
    } else if (op < 72) {  // the burst count, low byte first, and as many bytes, as a driver moves them
      const uint32_t low = d.Read(kBurstCountLow.offset, 1);
      const uint32_t count = d.Read(kBurstCountHigh.offset, 1) << 8 | low;
      const bool send = d.Pick(2) == 0;
      for (uint32_t n = 0; n < count && n < 400; ++n) {
        if (send) {
          d.Write(kDataFifo.offset, 1, d.NextCommandByte());
        } else {
          d.Read(kDataFifo.offset, 1);
        }
      }
    } else if (op < 78) {
      d.Read(kSts.offset, d.Pick(2) == 0 ? 1 : 4);
    } else if (op < 83) {
      d.Write(kSts.offset, 1, 0x40);  // commandReady
      d.NewCommand();
    } else if (op < 87) {
      d.Write(kSts.offset, 1, 0x20);  // tpmGo
    } else if (op < 89) {
      d.Write(kSts.offset, 1, 0x02);  // responseRetry
    } else if (op < 91) {             // a whole word through the FIFO, or a byte of another locality
      if (d.Pick(2) == 0) {
        d.Write(kDataFifo.offset, 4, d.NextCommandByte() * 0x01010101u);
      } else {
        d.Read(kDataFifo.offset, 1, static_cast<uint8_t>(1 + d.Pick(4)));
      }
    } else if (op < 93) {
      d.Read(kDataFifo.offset, 4);
    } else if (op < 95) {  // the locality released and requested again
      d.Write(kAccess.offset, 1, d.Pick(2) == 0 ? 0x20 : 0x02);
      d.Read(kAccess.offset, 1);
    } else {
      d.Wait();
    }
  }
  Finish(d, model, machine);
  return d.outcome;
}

// The run with lanes used them and saw everything the run without them saw.
void ExpectSameRun(const Outcome& lanes, const Outcome& model) {
  EXPECT_GT(lanes.lane_accesses, 300u) << "the run hardly used a lane";
  EXPECT_EQ(model.lane_accesses, 0u);
  EXPECT_GE(model.commands.size(), 2u);
  EXPECT_EQ(lanes.reads, model.reads);
  EXPECT_EQ(lanes.commands, model.commands);
  EXPECT_EQ(lanes.responses, model.responses);
  EXPECT_EQ(lanes.errors, model.errors);
  EXPECT_EQ(lanes.end_ns, model.end_ns);
}

// A model that keeps its last command only answers every access as one
// that keeps them all, and its record is the other's last, field by field.
void ExpectSameRunWithShortLog(const Outcome& full, const Outcome& short_log) {
  EXPECT_EQ(short_log.reads, full.reads);
  EXPECT_EQ(short_log.errors, full.errors);
  EXPECT_EQ(short_log.end_ns, full.end_ns);
  ASSERT_EQ(short_log.commands.size(), 1u);
  EXPECT_EQ(short_log.commands[0], full.commands.back());
  EXPECT_EQ(short_log.responses[0], full.responses.back());
  ASSERT_EQ(short_log.record_times.size(), 4u);
  EXPECT_TRUE(std::equal(short_log.record_times.begin(), short_log.record_times.end(), full.record_times.end() - 4));
}

TEST_P(FifoLanes, AnswerAsTheModelWould) {
  for (FifoKind kind : {FifoKind::Tis, FifoKind::PtpFifo}) {
    const Outcome lanes = RunFifo(GetParam(), false, kind);
    ExpectSameRun(lanes, RunFifo(GetParam(), true, kind));
    ExpectSameRunWithShortLog(lanes, RunFifo(GetParam(), false, kind, false));
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, FifoLanes, ::testing::ValuesIn(LaneCases()), LaneCaseName);

class CrbLanes : public ::testing::TestWithParam<LaneCase> {};

Outcome RunCrb(const LaneCase& c, bool forwarded, bool keep_log = true) {
  Machine machine;
  machine.record_trace = c.traced;
  machine.timing.mmio_access_ns = 100;
  SizedEngine engine;
  Driver d(machine, c.seed);
  CrbModelOptions options;
  options.idle_bypass = d.Pick(2) == 0;
  TpmModelConfig config = LateSignals(d);
  config.keep_command_log = keep_log;
  CrbTpmModel model(machine, engine, config, options);
  Forwarder front(model);
  machine.Map(kTpmBaseAddress, kTpmRegionSize, forwarded ? static_cast<MmioDevice*>(&front) : &model);
  using namespace crb;
  d.NewCommand();
  uint32_t at = 0;  // where the driver writes the command's next byte
  for (int step = 0; step < 4000; ++step) {
    const uint32_t op = d.Pick(100);
    const uint8_t locality = d.Pick(10) == 0 ? static_cast<uint8_t>(1 + d.Pick(4)) : 0;
    if (op < 30) {  // command bytes in turn
      for (uint32_t n = 1 + d.Pick(60); n > 0 && at < kDataBufferSize; --n) {
        d.Write(kDataBuffer.offset + at++, 1, d.NextCommandByte(), locality);
      }
    } else if (op < 55) {  // response bytes from a place of the buffer
      for (uint32_t n = 1 + d.Pick(60), from = d.Pick(300); n > 0 && from < kDataBufferSize; --n) {
        d.Read(kDataBuffer.offset + from++, 1, locality);
      }
    } else if (op < 60) {
      d.Read(kDataBufferWord.offset + 4 * d.Pick(50), 4, locality);
    } else if (op < 63) {
      d.Write(kDataBufferWord.offset + 4 * d.Pick(50), 4, d.Pick(0xFFFFFFFF), locality);
    } else if (op < 70) {
      d.Write(kCtrlReq.offset, 4, kCrbReqCmdReady, locality);
      d.NewCommand();
      at = 0;
    } else if (op < 73) {
      d.Write(kCtrlReq.offset, 4, kCrbReqGoIdle, locality);
    } else if (op < 79) {
      d.Write(kCtrlStart.offset, 4, kCrbStart, locality);
    } else if (op < 86) {
      d.Read(d.Pick(2) == 0 ? kCtrlStart.offset : kCtrlSts.offset, 4, locality);
    } else if (op < 89) {
      d.Read(kCtrlReq.offset, d.Pick(2) == 0 ? 1 : 4, locality);
    } else if (op < 92) {
      d.Write(kLocCtrl.offset, 4, d.Pick(2) == 0 ? kCrbLocCtrlRequest : kCrbLocCtrlRelinquish, locality);
      d.Read(kLocState.offset, 4, locality);
    } else if (op < 94) {
      d.Write(kCtrlCancel.offset, 4, d.Pick(2), locality);
    } else if (op < 97) {  // a command or response address or size: the data buffer's, or not; now and then misaligned
      const uint32_t reg = kCtrlCmdSize.offset + 4 * d.Pick(6) + (d.Pick(8) == 0 ? 1 + d.Pick(3) : 0);
      const bool size = reg < kCtrlCmdLaddr.offset || (reg >= kCtrlRspSize.offset && reg < kCtrlRspAddr.offset);
      const uint32_t buffer = size ? kDataBufferSize : kTpmBaseAddress + kDataBuffer.offset;
      const bool high = (reg & ~3u) == kCtrlCmdHaddr.offset || (reg & ~3u) == kCtrlRspAddrHigh.offset;
      const uint32_t value = d.Pick(3) != 0 ? (high ? 0 : buffer) : d.Pick(0xFFFFFFFF);
      if (d.Pick(4) == 0) {
        d.Read(reg & ~3u, 4, locality);
      } else {
        d.Write(reg, d.Pick(6) == 0 ? 1 : 4, value, locality);
      }
    } else {
      d.Wait();
    }
  }
  Finish(d, model, machine);
  return d.outcome;
}

TEST_P(CrbLanes, AnswerAsTheModelWould) {
  const Outcome lanes = RunCrb(GetParam(), false);
  ExpectSameRun(lanes, RunCrb(GetParam(), true));
  ExpectSameRunWithShortLog(lanes, RunCrb(GetParam(), false, false));
}

INSTANTIATE_TEST_SUITE_P(Runs, CrbLanes, ::testing::ValuesIn(LaneCases()), LaneCaseName);

}  // namespace
}  // namespace sim
