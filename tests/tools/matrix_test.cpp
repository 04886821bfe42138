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
                  {"fault", {"none", "no-trigger", "response-code=owner:TPM_RC_FAILURE"}}};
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
  c[Dimension("fault")] = Value("fault", "vanish-after-byte=20");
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

// The behaviours are a dimension a run covers only when --only names it,
// and each profile only with the hardware it applies to; its rows are the
// verdicts of single runs with that --behaviour.
TEST(Matrix, BehavioursOnlyWhenNamedAndOnTheirHardware) {
  const size_t behaviour = Dimension("behaviour");
  for (const Combination& c : MatrixCombinations({})) EXPECT_EQ(c[behaviour], Value("behaviour", "none"));

  MatrixOptions options;
  options.only = {{"select", {"none"}},
                  {"interface-type-cache", {"detected"}},
                  {"boot-mode", {"normal"}},
                  {"fault", {"none"}},
                  {"behaviour", {"expect-wrong:form=stuck", "idle-registers:reads=zeros"}}};
  const std::vector<Combination> combinations = MatrixCombinations(options);
  std::set<std::pair<std::string, Hardware>> seen;
  for (const Combination& c : combinations) {
    const RunOptions run = MatrixRunOptions(c);
    ASSERT_TRUE(run.behaviour);
    EXPECT_TRUE(BehaviourApplies(*run.behaviour, run.hardware)) << run.behaviour->Label();
    seen.insert({run.behaviour->Label(), run.hardware});
  }
  EXPECT_EQ(seen, (std::set<std::pair<std::string, Hardware>>{{"expect-wrong:form=stuck", Hardware::Tis},
                                                              {"expect-wrong:form=stuck", Hardware::Fifo},
                                                              {"idle-registers:reads=zeros", Hardware::Crb},
                                                              {"idle-registers:reads=zeros", Hardware::CrbOnly}}));
  // Two hardware each, four token combinations, two idle-bypass caches.
  ASSERT_EQ(combinations.size(), 2u * (2 * 4 * 2));
  const std::vector<MatrixRow> rows = RunMatrix(combinations, 4, {});
  for (size_t i = 0; i < rows.size(); ++i) {
    BootReport report;
    std::string error;
    ASSERT_TRUE(RunBoot(MatrixRunOptions(combinations[i]), &report, &error)) << error;
    EXPECT_EQ(rows[i].reason, Judge(report).reason) << i;
  }
  // A plain run's patterns do not name the dimension it does not cover.
  EXPECT_EQ(PatternText(MergePatterns(MatrixCombinations({}))[0]).find("behaviour"), std::string::npos);
}

Combination With(std::vector<std::pair<const char*, const char*>> values) {
  Combination c(MatrixDimensions().size(), 0);
  for (const auto& [dimension, label] : values) c[Dimension(dimension)] = Value(dimension, label);
  return c;
}

TEST(Matrix, PatternsGatherWhatDiffersInOneDimension) {
  // Every hardware but crb-only on a normal boot, and tis on an S3 resume:
  // the dimensions are gathered in table order, hardware first.
  std::vector<Combination> set;
  for (const char* hardware : {"tis", "fifo", "crb", "none"}) set.push_back(With({{"hardware", hardware}}));
  set.push_back(With({{"hardware", "tis"}, {"boot-mode", "s3"}}));
  const std::vector<Pattern> patterns = MergePatterns(set);
  std::vector<std::string> texts;
  for (const Pattern& p : patterns) texts.push_back(PatternText(p));
  std::sort(texts.begin(), texts.end());
  // The fixed dimensions all hold their first value.
  const std::string rest =
      " select=none discrete-enabled=0 crb-only-enabled=0 interface-type-cache=detected idle-bypass-cache=detected";
  EXPECT_EQ(texts, (std::vector<std::string>{"hardware!=crb-only" + rest + " boot-mode=normal fault=none",
                                             "hardware=tis" + rest + " boot-mode=s3 fault=none"}))
      << testing::PrintToString(texts);
  // Every combination of two dimensions: one pattern, both left out.
  std::vector<Combination> whole;
  for (const auto& hardware : MatrixDimensions()[Dimension("hardware")].values) {
    for (const char* boot : {"normal", "s3"}) {
      whole.push_back(With({{"hardware", hardware.label.c_str()}, {"boot-mode", boot}}));
    }
  }
  ASSERT_EQ(MergePatterns(whole).size(), 1u);
  EXPECT_EQ(PatternText(MergePatterns(whole)[0]).find("hardware"), std::string::npos);
  EXPECT_EQ(PatternText(MergePatterns(whole)[0]).find("boot-mode"), std::string::npos);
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
