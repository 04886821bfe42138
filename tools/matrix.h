// `tpmpei-run matrix`: which platform states leave the TPM open? Every
// combination of the dimensions below boots once on the simulated platform,
// in parallel over the cores, and is judged as a single run would be; the
// table lists each combination with its verdict, and the combinations that
// leave an enabled TPM open are gathered by reason, with a dimension shown
// as * where every value of it gives that reason.
//
// Each dimension is one entry of MatrixDimensions(): its name and its
// values, each value a change to a run's options (applied in table order,
// so a later dimension sees the hardware already chosen). A new dimension
// is one more entry; a new fault is one more value of the fault dimension.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/run_options.h"

namespace tool {

struct MatrixValue {
  std::string label;  // as the table and --only write it
  std::function<void(RunOptions&)> apply;
  // Whether the value means anything with the options the earlier
  // dimensions set (a behaviour profile of another interface does not); a
  // combination with a value that does not is left out. Empty: always.
  std::function<bool(const RunOptions&)> applies = {};
};

struct MatrixDimension {
  std::string name;  // "hardware", "fault", ...
  std::string help;
  std::vector<MatrixValue> values;
  // How many of the first values a run covers unless --only names the
  // dimension; 0: all of them.
  size_t by_default = 0;
};

const std::vector<MatrixDimension>& MatrixDimensions();

struct MatrixOptions {
  unsigned jobs = 0;  // 0: one per online processor
  bool json = false;
  // --only DIM=V1,V2: the values of a dimension to keep.
  std::vector<std::pair<std::string, std::vector<std::string>>> only;
};

const std::vector<OptionRule<MatrixOptions>>& MatrixOptionTable();
std::string MatrixHelpText();
std::string MatrixOptionTableText();

// One combination: the index of each dimension's value.
using Combination = std::vector<size_t>;

// A combination's row after its boot.
struct MatrixRow {
  Combination combination;
  std::string outcome;  // "locked", "open", or "error" when the platform could not be set up
  std::string reason;   // the verdict's slug; the error's message for "error"
  std::string detail;
};

// The combinations a run covers, in table order.
std::vector<Combination> MatrixCombinations(const MatrixOptions& options);

// The options of one combination's run.
RunOptions MatrixRunOptions(const Combination& combination);

// Boots every combination over `jobs` processes; `progress` (when set) is
// called with the number of rows done so far.
std::vector<MatrixRow> RunMatrix(const std::vector<Combination>& combinations, unsigned jobs,
                                 const std::function<void(size_t done)>& progress);

// A set of combinations as patterns: for each dimension the values it
// holds. Combinations that differ in one dimension only merge into one
// pattern holding the values of both, until nothing merges: the short
// answer to "which states give this?".
using Pattern = std::vector<std::vector<size_t>>;  // sorted value indices per dimension
std::vector<Pattern> MergePatterns(const std::vector<Combination>& combinations);

// "hardware=tis|fifo fault!=no-trigger": a dimension holding every value is
// left out, one holding most of them is written by the values it lacks.
std::string PatternText(const Pattern& pattern);

// Whether a combination's PCD configuration enables a TPM (token 35 or 48).
bool EnablesATpm(const Combination& combination);

// The whole job: parses `args`, runs, prints; returns the exit status.
int MatrixMain(const std::vector<std::string>& args);

}  // namespace tool
