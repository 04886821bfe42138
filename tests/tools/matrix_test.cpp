// The matrix of verdicts: each row is the verdict a single run of its
// combination gives (however the rows were spread over the workers), the
// combinations follow --only, and the open ones are gathered with * exactly
// where every value of a dimension gives the reason.
#include "tools/matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tools/verdict.h"

namespace tool {
namespace {

size_t Dimension(const std::string& name) {
  const auto& dims = MatrixDimensions();
  for (size_t d = 0; d < dims.size(); ++d) {
    if (dims[d].name == name) return d;
  }
  ADD_FAILURE() << name;
  return 0;
}

size_t Value(const std::string& dimension, const std::string& label) {
  const auto& values = MatrixDimensions()[Dimension(dimension)].values;
  for (size_t v = 0; v < values.size(); ++v) {
    if (values[v].label == label) return v;
  }
  ADD_FAILURE() << dimension << "=" << label;
  return 0;
}

TEST(Matrix, RowsAreTheVerdictsOfSingleRuns) {
  MatrixOptions options;
  options.only = {{"hardware", {"tis", "crb-only"}},
                  {"boot-mode", {"s3"}},
                  {"idle-bypass-cache", {"0xFF"}},
                  {"fault", {"none", "no-trigger", "fault-response-code=owner:TPM_RC_FAILURE"}}};
  const std::vector<Combination> combinations = MatrixCombinations(options);
  ASSERT_EQ(combinations.size(), 2u * 3 * 2 * 2 * 2 * 1 * 1 * 3);
  size_t last_progress = 0;
  const std::vector<MatrixRow> rows = RunMatrix(combinations, 5, [&](size_t done) { last_progress = done; });
  EXPECT_EQ(last_progress, combinations.size());
  ASSERT_EQ(rows.size(), combinations.size());
  std::set<std::string> reasons;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].combination, combinations[i]);
    BootReport report;
    std::string error;
    ASSERT_TRUE(RunBoot(MatrixRunOptions(combinations[i]), &report, &error)) << error;
    const Verdict verdict = Judge(report);
    EXPECT_EQ(rows[i].outcome, OutcomeName(verdict.outcome)) << i;
    EXPECT_EQ(rows[i].reason, verdict.reason) << i;
    EXPECT_EQ(rows[i].detail, verdict.detail) << i;
    reasons.insert(rows[i].reason);
  }
  // The slice holds locked rows and several reasons, so a row judged as
  // another combination would show.
  EXPECT_GE(reasons.size(), 5u);
}

TEST(Matrix, ValuesApplyAfterTheHardware) {
  Combination c(MatrixDimensions().size(), 0);
  c[Dimension("hardware")] = Value("hardware", "crb-only");
  c[Dimension("interface-type-cache")] = Value("interface-type-cache", "detected");
  c[Dimension("idle-bypass-cache")] = Value("idle-bypass-cache", "detected");
  c[Dimension("discrete-enabled")] = Value("discrete-enabled", "0");
  c[Dimension("crb-only-enabled")] = Value("crb-only-enabled", "1");
  c[Dimension("fault")] = Value("fault", "fault-vanish-after-byte=20");
  const RunOptions options = MatrixRunOptions(c);
  EXPECT_EQ(options.hardware, Hardware::CrbOnly);
  EXPECT_EQ(options.interface_type_cache, 2);
  EXPECT_EQ(options.idle_bypass_cache, 1);
  EXPECT_TRUE(CrbOnlyEnabledValue(options));
  EXPECT_FALSE(DiscreteEnabledValue(options));
  ASSERT_EQ(options.faults.size(), 1u);
  EXPECT_EQ(options.faults[0].number, 20u);
  EXPECT_TRUE(EnablesATpm(c));
}

TEST(Matrix, PatternsMergeOnlyWholeDimensions) {
  const size_t hardware = Dimension("hardware");
  const size_t boot = Dimension("boot-mode");
  const size_t values = MatrixDimensions()[hardware].values.size();
  Combination base(MatrixDimensions().size(), 0);
  std::vector<Combination> set;
  // Every hardware with the first boot mode, and one with the second.
  for (size_t h = 0; h < values; ++h) {
    Combination c = base;
    c[hardware] = h;
    set.push_back(c);
  }
  Combination odd = base;
  odd[hardware] = 2;
  odd[boot] = 1;
  set.push_back(odd);
  Combination any_hardware = base;
  any_hardware[hardware] = kAnyValue;
  EXPECT_EQ(MergePatterns(set), (std::vector<Combination>{odd, any_hardware}));
  // With the last hardware missing, no hardware is *; the one hardware with
  // both boot modes has * there.
  set.erase(set.begin() + static_cast<long>(values) - 1);
  Combination either_boot = odd;
  either_boot[boot] = kAnyValue;
  const std::vector<Combination> merged = MergePatterns(set);
  ASSERT_EQ(merged.size(), values - 1);
  EXPECT_NE(std::find(merged.begin(), merged.end(), either_boot), merged.end());
  for (const Combination& c : merged) EXPECT_NE(c[hardware], kAnyValue);
  // Both boot modes of every hardware: one pattern, * in both.
  std::vector<Combination> whole;
  for (size_t h = 0; h < values; ++h) {
    for (size_t b = 0; b < 2; ++b) {
      Combination c = base;
      c[hardware] = h;
      c[boot] = b;
      whole.push_back(c);
    }
  }
  Combination both = base;
  both[hardware] = kAnyValue;
  both[boot] = kAnyValue;
  EXPECT_EQ(MergePatterns(whole), (std::vector<Combination>{both}));
}

TEST(Matrix, OnlyRefusesWhatTheMatrixDoesNotHave) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--only", "hardware=spi"}, {"--only", "colour=red"}, {"--only", "hardware"}, {"--jobs", "0"}}) {
    MatrixOptions options;
    std::string error;
    EXPECT_EQ(ParseWithTable(MatrixOptionTable(), Platform::Simulator, args, &options, &error), ParseOutcome::Error)
        << args[1];
    EXPECT_NE(error.find(args[0]), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tool
