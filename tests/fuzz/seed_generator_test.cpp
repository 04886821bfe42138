// Seed corpora for the fuzz targets, from real exchanges with the engine.
//
// The lockdown runs through the module on each register model against
// libtpms, once on a fresh TPM and once more on the same TPM (already
// started, hierarchies disabled: the engine's error answers). The commands
// and the engine's responses of those runs, and the performance marks the
// CRB-only device logged, are written as inputs of each target, in the
// target's own input format (see each target's LLVMFuzzerTestOneInput), with
// register behaviour that lets every wait end at once, so the search starts
// from exchanges that succeed.
//
// The writer is a disabled test, run by hand:
//   TPMPEI_SEED_DIR=fuzz/corpus build/<dir>/tests/fuzz/fuzz_seeds_test
//     --gtest_also_run_disabled_tests --gtest_filter='Seeds.DISABLED_*'
#include TPMPEI_FUZZED_DATA_PROVIDER
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "core/lockdown.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "fuzz/script_odds.h"
#include "perf/perf_log.h"
#include "platform/pi.h"
#include "sim/engine/engine.h"
#include "sim/pei_environment.h"
#include "sim/perf_records.h"
#include "sim/tpm_hardware.h"
#include "tests/fuzz/seed_writer.h"

namespace {

using seeds::SeedWriter;

// --- the writer against libFuzzer's own provider

struct BoolOp {
  bool value;
};
struct RangeOp {
  uint64_t value, min, max;
  int width;  // bytes of the type the target asks for
};
struct BytesOp {
  std::vector<uint8_t> bytes;
};
using Op = std::variant<BoolOp, RangeOp, BytesOp>;

uint64_t Consume(FuzzedDataProvider& in, const RangeOp& op) {
  switch (op.width) {
    case 1:
      return in.ConsumeIntegralInRange<uint8_t>(static_cast<uint8_t>(op.min), static_cast<uint8_t>(op.max));
    case 2:
      return in.ConsumeIntegralInRange<uint16_t>(static_cast<uint16_t>(op.min), static_cast<uint16_t>(op.max));
    case 4:
      return in.ConsumeIntegralInRange<uint32_t>(static_cast<uint32_t>(op.min), static_cast<uint32_t>(op.max));
    default:
      return in.ConsumeIntegralInRange<uint64_t>(op.min, op.max);
  }
}

struct WriterCase {
  const char* name;
  std::vector<Op> ops;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class SeedWriterTest : public testing::TestWithParam<WriterCase> {};

TEST_P(SeedWriterTest, ProviderReadsBackEveryValue) {
  SeedWriter w;
  for (const Op& op : GetParam().ops) {
    if (auto* b = std::get_if<BoolOp>(&op)) w.Bool(b->value);
    if (auto* r = std::get_if<RangeOp>(&op)) w.Range(r->value, r->min, r->max);
    if (auto* y = std::get_if<BytesOp>(&op)) w.Bytes(y->bytes);
  }
  const std::vector<uint8_t> data = w.Data({0xAB});
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data[0], 0xAB);
  FuzzedDataProvider in(data.data() + 1, data.size() - 1);
  for (size_t i = 0; i < GetParam().ops.size(); ++i) {
    const Op& op = GetParam().ops[i];
    if (auto* b = std::get_if<BoolOp>(&op)) {
      EXPECT_EQ(in.ConsumeBool(), b->value) << "op " << i;
    }
    if (auto* r = std::get_if<RangeOp>(&op)) {
      EXPECT_EQ(Consume(in, *r), r->value) << "op " << i;
    }
    if (auto* y = std::get_if<BytesOp>(&op)) {
      EXPECT_EQ(in.ConsumeBytes<uint8_t>(y->bytes.size()), y->bytes) << "op " << i;
    }
  }
  EXPECT_EQ(in.remaining_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, SeedWriterTest,
    testing::Values(WriterCase{"Bools", {BoolOp{true}, BoolOp{false}, BoolOp{true}}},
                    // Ranges of 0, 1, 2, 3 and 8 bytes, at both ends and with a non-zero
                    // minimum.
                    WriterCase{
                        "Ranges",
                        {RangeOp{0, 0, 0, 4}, RangeOp{3, 0, 3, 4}, RangeOp{0, 0, 3, 4}, RangeOp{300, 0, 300, 4},
                         RangeOp{64, 1, 64, 2}, RangeOp{4000, 10, 0x10000, 4}, RangeOp{0xFFFFFFFF, 0, 0xFFFFFFFF, 4},
                         RangeOp{0x0123456789ABCDEF, 0, ~0ull, 8}, RangeOp{0xC5, 0, 0xFF, 1}}},
                    WriterCase{"BytesBetweenIntegers",
                               {RangeOp{5, 0, 300, 4}, BytesOp{{1, 2, 3, 4, 5}}, BoolOp{true}, BytesOp{{}},
                                RangeOp{9, 0, 15, 4}, BytesOp{{0x80, 0x01, 0, 0, 0, 0x0A, 0, 0, 0, 0}}}}),
    [](const testing::TestParamInfo<WriterCase>& param) { return std::string(param.param.name); });

// --- real exchanges

using Hardware = sim::TpmHardware;
constexpr Hardware kHardware[] = {Hardware::Tis, Hardware::Fifo, Hardware::Crb, Hardware::CrbOnly};
// In the seeds' file names.
const char* Name(Hardware hw) {
  switch (hw) {
    case Hardware::Tis:
      return "tis";
    case Hardware::Fifo:
      return "ptp-fifo";
    case Hardware::Crb:
      return "ptp-crb";
    case Hardware::CrbOnly:
      return "crb-only";
    case Hardware::None:
      break;
  }
  return "";
}
uint8_t InterfaceType(Hardware hw) {
  return hw == Hardware::Tis ? InterfaceTis : hw == Hardware::Fifo ? InterfaceFifo : InterfaceCrb;
}

struct Exchange {
  std::vector<uint8_t> command;
  std::vector<uint8_t> response;
};

struct Mark {
  uint16_t id;
  uint64_t counter;
};

struct LockdownRun {
  std::vector<Exchange> exchanges;
  std::vector<Mark> marks;
};

// One boot with no device selected and the hardware's TPM enabled, up to the
// trigger PPI, as the board runs it.
LockdownRun RunLockdown(sim::TpmEngine& engine, Hardware hw) {
  sim::PeiEnvironment env;
  env.SetPcdBoolean(CrbOnlyTpmEnabled, hw == Hardware::CrbOnly);
  env.SetPcdBoolean(DiscreteTpmEnabled, hw != Hardware::CrbOnly);
  env.SetPcd8(InterfaceTypeCache, InterfaceType(hw));
  env.SetPcd8(IdleBypassCache, 1);
  sim::PlatformTpm tpm(env.machine, engine, {.hardware = hw, .idle_bypass = true, .presence = 0});
  EXPECT_EQ(ModuleEntry(nullptr, env.services()), EFI_SUCCESS);
  env.InstallPpi(LockdownTriggerGuid);

  LockdownRun run;
  for (const sim::TpmCommandRecord& r : tpm.model()->CommandLog()) run.exchanges.push_back({r.command, r.response});
  for (const sim::PerfRecord& r : sim::DecodePerformanceRecords(env)) {
    run.marks.push_back({r.measurement_id, env.machine.TscAt(r.timestamp_ns)});
  }
  return run;
}

uint32_t BigEndian32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// --- each target's input format

// lockdown_fuzzer: hardware byte, path, boot mode, tokens, model, one
// response per command index (the engine's, as raw bytes).
std::vector<uint8_t> LockdownSeed(Hardware hw, int path, bool s3, const std::vector<Exchange>& exchanges) {
  SeedWriter w;
  w.Range(path, 0, 2);
  w.Bool(s3);
  w.Range(1, 0, 31);  // not both TPMs enabled
  w.Range(1, 0, 31);  // the right interface type cached
  w.Bool(true);       // idle bypass
  w.Range(0, 0, 3);   // ... cached as the TPM has it
  w.Range(1, 0, 7);   // the CRB-only TPM fitted
  w.Bool(false);      // no LocalityStateHob
  w.Range(3, 0, 3);   // 1 ms per command
  w.Range(0, 0, 3);   // nothing late
  for (size_t k = 0; k < 5; ++k) {
    if (k >= exchanges.size()) {
      w.Range(0, 0, 3);  // the stand-in engine's answer
      continue;
    }
    w.Range(1, 0, 3);
    w.Bool(true);  // raw bytes
    w.Range(exchanges[k].response.size(), 0, 300);
    w.Bytes(exchanges[k].response);
  }
  if (sim::IsFifo(hw)) w.Range(32, 1, 64);
  return w.Data({static_cast<uint8_t>(hw)});
}

// The response image of the transport targets (fuzz/scripted_tpm.h):
// exactly the engine's response.
void ResponseImage(SeedWriter& w, const Exchange& e) {
  const std::vector<uint8_t>& r = e.response;
  w.Range(e.command.size(), 10, 64);
  w.Integral<uint8_t>(0);  // filler
  const uint16_t tag = static_cast<uint16_t>(r[0] << 8 | r[1]);
  w.Bool(true);
  w.Range(tag == 0x8002 ? 1 : 0, 0, 4);
  w.Range(6, 0, 7);  // a size in 10..200
  w.Range(BigEndian32(r, 2), 10, 200);
  const uint32_t code = BigEndian32(r, 6);
  w.Bool(code == 0);
  if (code != 0) w.Integral<uint32_t>(code);
  w.Range(r.size() - 10, 0, 64);
  w.Bytes(std::vector<uint8_t>(r.begin() + 10, r.end()));
}

struct Script {
  uint32_t before;
  size_t hint;  // index into the target's hint list for the register
  size_t hints;
  uint32_t switch_at;
  std::optional<uint32_t> after = std::nullopt;  // a value of its own after the switch, not a hint
};

// The target's fuzz::ScriptOdds; a register with several hints reads them in
// turn, from the one named, when the odds allow it.
void Scripts(SeedWriter& w, const std::vector<Script>& scripts, const fuzz::ScriptOdds& odds = {}) {
  w.Bool(true);  // other registers read 0
  for (const Script& s : scripts) {
    w.Integral<uint32_t>(s.before);
    if (s.after) {
      w.Range(odds.any_after, 0, odds.any_after);
      w.Integral<uint32_t>(*s.after);
    } else {
      w.Range(0, 0, odds.any_after);  // after: a hint
      w.Range(s.hint, 0, s.hints - 1);
      if (s.hints > 1 && odds.hold_one_hint != 0) w.Range(0, 0, odds.hold_one_hint);  // in turn
    }
    w.Range(0, 0, odds.switch_on_bound);  // a switch in 0..40
    w.Range(s.switch_at, 0, 40);
    w.Range(0, 0, odds.stream);  // no stream
  }
}

// crbonly_fuzzer: the presence test, then one command.
// The plan of the transport targets: two calls, the locality request (or
// presence test) and then one command.
void Plan(SeedWriter& w, int most_calls) {
  w.Range(2, 1, most_calls);
  w.Range(3, 0, 3);  // RequestUse
  w.Range(0, 0, 3);  // a command
  w.Range(0, 0, 3);
}

std::vector<uint8_t> CrbOnlySeed(bool s3, const Exchange& e) {
  SeedWriter w;
  Plan(w, 3);
  w.Bool(s3);
  w.Bool(false);            // no padding HOB
  w.Range(0, 0, 2);         // no LocalityStateHob
  w.Bool(true);             // presence register mapped ...
  w.Integral<uint32_t>(0);  // ... reading "fitted"
  w.Range(e.response.size(), 0, 4000);
  ResponseImage(w, e);
  // TPM_LOC_STATE valid, then locality 0 assigned; the requests taken after
  // one read; START clear (the device refuses to start over a START that
  // reads 1, and one value cannot show it rise and fall).
  Scripts(w, {{0x80, 0, 3, 1}, {0, 0, 1, 0}, {1, 0, 1, 1}, {2, 0, 1, 1}, {0, 0, 1, 0}}, fuzz::kCrbOnlyScriptOdds);
  w.Range(0, 0, 3);
  w.Range(e.command.size(), 0, 40);
  const uint32_t capacity = e.command.size() == 12 ? 10 : 147;
  w.Bool(capacity == 10);
  if (capacity == 10) {
    w.Range(10, 0, 24);
  } else {
    w.Bool(true);  // 147
  }
  for (int i = 0; i < 3; ++i) w.Range(1, 0, 15);  // no null argument
  w.Bytes(e.command);
  return w.Data();
}

// discrete_fuzzer: the locality request, then one command. With
// `timeout`, the TPM never shows the response (FIFO) or never clears START
// (CRB), nor after the cancel: the 90-second wait runs out, then the
// cancel's.
std::vector<uint8_t> DiscreteSeed(Hardware hw, const Exchange& e, bool timeout = false) {
  SeedWriter w;
  Plan(w, 2);
  w.Range(timeout ? 62 : 0, 0, 62);  // 90-second time-outs allowed, or not
  w.Bool(true);
  w.Range(InterfaceType(hw), 0, 4);
  w.Bool(true);
  w.Range(1, 0, 2);  // idle bypass
  w.Range(e.response.size(), 0, 4000);
  ResponseImage(w, e);
  // In offset order: TPM_ACCESS valid, then active; TPM_LOC_STS granted;
  // TPM_INTF_CAPABILITY; TPM_STS ready, valid, data available, burst 1;
  // TPM_INTERFACE_ID; the CRB requests taken, idle cleared, START cleared.
  // With `timeout`, TPM_STS reads ready, valid and a burst count of 1 but
  // never data available, and START stays set.
  const std::optional<uint32_t> sts_after = timeout ? std::optional<uint32_t>(0x000001C0) : std::nullopt;
  const std::optional<uint32_t> start_after = timeout ? std::optional<uint32_t>(1) : std::nullopt;
  Scripts(w,
          {{0x80, 0, 3, 1},
           {0, 0, 1, 1},
           {0x30000000, 0, 1, 0},
           {0x80, 0, 5, 1, sts_after},
           {0, 0, 1, 0},
           {1, 0, 1, 1},
           {2, 1, 2, 1},
           {1, 0, 1, 3, start_after}},
          fuzz::kDiscreteScriptOdds);
  w.Bool(true);
  w.Range(e.command.size(), 0, 40);
  w.Range(0, 0, 3);  // capacity 4100 - n
  w.Range(4100 - (e.command.size() == 12 ? 10 : 147), 0, 4100);
  w.Bytes(e.command);
  return w.Data();
}

// models_fuzzer: one locality request and command on the register model,
// the engine's response as raw bytes (the command is the target's own, of
// the lockdown command's length). With `timeout`, the signal of the
// 90-second wait (data available on the FIFO, START clearing on the CRB)
// never shows for the command: the wait runs out and the module cancels;
// the FIFO then shows the cancelled command's response 1 ms later, START
// stays set.
std::vector<uint8_t> ModelsSeed(Hardware hw, const Exchange& e, bool timeout = false) {
  SeedWriter w;
  const bool crb = hw == Hardware::Crb;
  w.Range(hw == Hardware::Tis ? 0 : hw == Hardware::Fifo ? 1 : 2, 0, 3);  // CRB with idle bypass
  w.Range(1, 1, 2);
  w.Range(timeout ? 62 : 0, 0, 62);  // 90-second time-outs allowed, or not
  w.Range(16, 0, 16);                // raw response bytes
  w.Range(e.response.size(), 1, 64);
  w.Bytes(e.response);
  w.Range(0, 0, 254);                                  // no 90-second command
  w.Range(1'000'000, 0, 5'000'000);                    // 1 ms per command
  w.Range(timeout ? 1'000'000 : 0, 0, 3'000'000'000);  // the cancel's time
  w.Bool(false);                                       // no locality active after reset
  // In the target's order of signals: the 90-second wait's is the sixth on
  // the FIFO (data available), the eighth on the CRB (START clearing).
  const int late_signal = !timeout ? -1 : crb ? 7 : 5;
  for (int i = 0; i < 8; ++i) {
    w.Range(i == late_signal ? 3 : 0, 0, 3);
    if (i != late_signal) continue;
    w.Range(254, 0, 254);  // never
    w.Range(0, 0, 3);      // from the first occasion
    w.Range(1, 1, 2);      // for one occasion
  }
  if (crb) {
    w.Range(0, 0, 15);  // no fatal error
  } else {
    w.Range(0, 0, 7);
    w.Range(31, 0, 63);  // burst count 32
    w.Range(0, 0, 3);    // no burst sequence
  }
  w.Bool(true);
  w.Range(e.command.size(), 10, 64);
  w.Integral<uint8_t>(0);
  const uint32_t capacity = e.command.size() == 12 ? 10 : 147;
  w.Bool(capacity == 10);
  if (capacity == 10) {
    w.Range(10, 0, 64);
  } else {
    w.Range(4096 - capacity, 0, 4096);
  }
  return w.Data();
}

// perf_log_fuzzer: the CRB-only device's marks, into a fresh list or after
// a log that already holds `existing` records.
std::vector<uint8_t> PerfLogSeed(const std::vector<Mark>& marks, uint32_t existing) {
  SeedWriter w;
  w.Range(64, 8, 64);
  w.Range(existing != 0 ? 1 : 0, 0, 6);
  if (existing != 0) {
    w.Range(0, 0, 3);  // a log HOB of the standard size
    w.Integral<uint8_t>(0);
    w.Range(2, 0, 3);  // UsedBytes: whole records
    w.Range(existing, 0, 20);
    w.Integral<uint32_t>(0);
    w.Bool(false);  // not full
  }
  w.Bool(false);  // CreateHob does not fail
  const size_t calls = std::min<size_t>(marks.size(), 8);
  w.Range(calls, 1, 8);
  for (size_t i = 0; i < calls; ++i) {
    w.Range(0, 0, 3);
    w.Range(10, 0, 15);  // "EventRec"
    w.Range(1, 0, 2);
    w.Integral<uint64_t>(marks[i].counter);
    w.Integral<uint16_t>(marks[i].id);
    w.Bool(false);
    w.Bool(false);
    w.Bool(true);
    w.Range(marks[i].id == CrbOnlyMarkStart ? PerfStart : PerfEnd, 0, 2);
  }
  return w.Data();
}

void WriteSeed(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& data) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << (dir / name);
}

std::string CommandName(const Exchange& e, size_t index) {
  const uint32_t code = BigEndian32(e.command, 6);
  const char* name = code == 0x144 ? "startup" : code == 0x145 ? "shutdown" : "hierarchy";
  return std::string(name) + (code == 0x121 ? std::to_string(index) : "");
}

TEST(Seeds, DISABLED_WriteSeeds) {
  const char* root_env = std::getenv("TPMPEI_SEED_DIR");
  ASSERT_NE(root_env, nullptr) << "set TPMPEI_SEED_DIR (fuzz/corpus)";
  const std::filesystem::path root(root_env);

  LockdownRun crb_only_fresh;
  for (Hardware hw : kHardware) {
    std::string error;
    std::unique_ptr<sim::TpmEngine> engine = sim::MakeLibtpmsEngine(std::nullopt, &error);
    ASSERT_NE(engine, nullptr) << error;
    const LockdownRun fresh = RunLockdown(*engine, hw);
    const LockdownRun again = RunLockdown(*engine, hw);
    // A complete lockdown, then one that stops where the TPM refuses.
    ASSERT_EQ(fresh.exchanges.size(), hw == Hardware::CrbOnly ? 4u : 5u);
    ASSERT_LT(again.exchanges.size(), fresh.exchanges.size());
    if (hw == Hardware::CrbOnly) crb_only_fresh = fresh;

    const std::string base = Name(hw);
    const char* paths[] = {"trigger", "direct", "selected"};
    for (int path = 0; path < 3; ++path) {
      WriteSeed(root / "lockdown_fuzzer", base + "-" + paths[path] + "-fresh",
                LockdownSeed(hw, path, false, fresh.exchanges));
      WriteSeed(root / "lockdown_fuzzer", base + "-" + paths[path] + "-again",
                LockdownSeed(hw, path, false, again.exchanges));
    }
    if (hw == Hardware::CrbOnly) {
      WriteSeed(root / "lockdown_fuzzer", base + "-trigger-fresh-s3", LockdownSeed(hw, 0, true, fresh.exchanges));
    }
    for (const LockdownRun* run : {&fresh, &again}) {
      const std::string when = run == &fresh ? "-fresh" : "-again";
      for (size_t i = 0; i < run->exchanges.size(); ++i) {
        const Exchange& e = run->exchanges[i];
        const std::string name = base + "-" + CommandName(e, i) + when;
        if (hw == Hardware::CrbOnly) {
          WriteSeed(root / "crbonly_fuzzer", name, CrbOnlySeed(false, e));
          if (i == 0) WriteSeed(root / "crbonly_fuzzer", name + "-s3", CrbOnlySeed(true, e));
        } else {
          WriteSeed(root / "discrete_fuzzer", name, DiscreteSeed(hw, e));
          WriteSeed(root / "models_fuzzer", name, ModelsSeed(hw, e));
          // The 90-second waits' time-outs and their cancels, which inputs
          // that slow never bring into a campaign's corpus
          // (fuzz::KeepOutOfCorpusIfSlow).
          if (i == 0 && run == &fresh && hw != Hardware::Fifo) {
            WriteSeed(root / "discrete_fuzzer", name + "-timeout", DiscreteSeed(hw, e, true));
            WriteSeed(root / "models_fuzzer", name + "-timeout", ModelsSeed(hw, e, true));
          }
        }
      }
    }
  }
  ASSERT_EQ(crb_only_fresh.marks.size(), 8u);
  WriteSeed(root / "perf_log_fuzzer", "crb-only-lockdown-marks", PerfLogSeed(crb_only_fresh.marks, 0));
  WriteSeed(root / "perf_log_fuzzer", "crb-only-lockdown-marks-after-two",
            PerfLogSeed(std::vector<Mark>(crb_only_fresh.marks.begin() + 2, crb_only_fresh.marks.end()), 2));
}

}  // namespace
