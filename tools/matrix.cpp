// The matrix runs in worker processes: the simulated machine and the
// in-process TPM engine exist once per process, so each worker boots its
// share of the combinations one after the other and sends back one line
// per row through a pipe.
#include "tools/matrix.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "tools/module_image.h"
#include "tools/run_report.h"
#include "tools/verdict.h"

namespace tool {
namespace {

// A fault value of the fault dimension: the option as given on the command
// line.
MatrixValue FaultValue(const char* option, const char* value) {
  // Skipping two characters drops the leading "--", and a "fault-" prefix goes too, so
  // "--fault-response-size" with "owner:148" is labelled "response-size=owner:148" and
  // "--no-trigger" is labelled "no-trigger".
  std::string name = option + 2;
  if (name.rfind("fault-", 0) == 0) name = name.substr(6);
  const std::string label = value != nullptr ? name + "=" + value : name;
  // The closure keeps the bare pointers, not copies of the text, so `option` and `value` must
  // outlive the dimension table. The callers pass string literals, which do.
  return {label, [option, value](RunOptions& o) {
            const FaultKind* kind = FindFaultKind(option);
            const std::optional<Fault> fault =
                kind != nullptr ? ParseFault(*kind, value != nullptr ? value : "") : std::nullopt;
            if (fault) o.faults.push_back(*fault);
          }};
}

// The interface type a discrete instance would have found and cached on an
// earlier boot: the CRB-only TPM answers at 0xFED40000 as a CRB interface,
// and an empty register block is cached as absent.
uint8_t DetectedInterfaceType(Hardware hardware) {
  switch (hardware) {
    case Hardware::Tis:
      return InterfaceTis;
    case Hardware::Fifo:
      return InterfaceFifo;
    case Hardware::Crb:
    case Hardware::CrbOnly:
      return InterfaceCrb;
    case Hardware::None:
      break;
  }
  return InterfaceAbsent;
}

// A real TPM's known deviation: none (the ideal register model), or a
// behaviour profile in one of its forms, each on the hardware it applies
// to. So many values, some with waits of minutes, are covered only when
// --only names them.
MatrixDimension BehaviourDimension() {
  // The trailing 1 is by_default: only the first value is covered by a plain run, so "none" has to
  // stay the first one pushed.
  MatrixDimension dimension{
      "behaviour", "a real TPM's known deviation (--behaviour), none unless --only names the profiles", {}, 1};
  dimension.values.push_back({"none", [](RunOptions& o) { o.behaviour.reset(); }});
  for (const sim::Behaviour& form : sim::BehaviourForms()) {
    // Each form is captured by copy, so the stored functions do not depend on the loop's
    // reference. The second function reads o.hardware, which is why this dimension must come after
    // "hardware" in the table.
    dimension.values.push_back({form.Label(), [form](RunOptions& o) { o.behaviour = form; },
                                [form](const RunOptions& o) { return BehaviourApplies(form, o.hardware); }});
  }
  return dimension;
}

// Order matters here: values are applied from the first entry to the last, and
// "interface-type-cache", "idle-bypass-cache" and "behaviour" read the hardware that the first
// entry set. With behaviour at its default "none" the table spans 5*3*2*2*2*2*2*7 = 3360
// combinations.
std::vector<MatrixDimension> MakeDimensions() {
  // Builds a value that sets one optional<bool> option through a pointer to member. Both "0" and
  // "1" store an explicit value, so neither leaves the option unset.
  auto flag = [](const char* label, bool value, std::optional<bool> RunOptions::*field) {
    return MatrixValue{label, [value, field](RunOptions& o) { o.*field = value; }};
  };
  return {
      {"hardware",
       "what answers at 0xFED40000",
       {{"tis", [](RunOptions& o) { o.hardware = Hardware::Tis; }},
        {"fifo", [](RunOptions& o) { o.hardware = Hardware::Fifo; }},
        {"crb", [](RunOptions& o) { o.hardware = Hardware::Crb; }},
        {"crb-only", [](RunOptions& o) { o.hardware = Hardware::CrbOnly; }},
        {"none", [](RunOptions& o) { o.hardware = Hardware::None; }}}},
      {"select",
       "token 208 TpmDeviceSelection",
       {{"none", [](RunOptions& o) { o.selection = ZeroGuid; }},
        {"discrete", [](RunOptions& o) { o.selection = DiscreteTpmGuid; }},
        {"crb-only", [](RunOptions& o) { o.selection = CrbOnlyTpmGuid; }}}},
      {"discrete-enabled",
       "token 35 DiscreteTpmEnabled",
       {flag("0", false, &RunOptions::discrete_enabled), flag("1", true, &RunOptions::discrete_enabled)}},
      {"crb-only-enabled",
       "token 48 CrbOnlyTpmEnabled",
       {flag("0", false, &RunOptions::crb_only_enabled), flag("1", true, &RunOptions::crb_only_enabled)}},
      {"interface-type-cache",
       "token 3 InterfaceTypeCache: as an earlier boot detected it (tis 0, fifo 1, crb and crb-only 2, none 3), or "
       "not yet (0xFF)",
       {{"detected", [](RunOptions& o) { o.interface_type_cache = DetectedInterfaceType(o.hardware); }},
        {"0xFF", [](RunOptions& o) { o.interface_type_cache = PcdNotYetKnown; }}}},
      {"idle-bypass-cache",
       "token 25 IdleBypassCache: as an earlier boot read it (the CRB TPM's capability; 0 for others), or not yet "
       "(0xFF)",
       {{"detected",
         [](RunOptions& o) {
           // The capability is consulted only for CRB hardware; everything else caches 0. The &&
           // binds before the ?:, so the whole condition picks 1 or 0.
           const bool crb = sim::IsCrb(o.hardware);
           o.idle_bypass_cache = crb && IdleBypassValue(o) ? 1 : 0;
         }},
        {"0xFF", [](RunOptions& o) { o.idle_bypass_cache = PcdNotYetKnown; }}}},
      {"boot-mode",
       "the boot mode",
       {{"normal", [](RunOptions& o) { o.boot_mode = BOOT_WITH_FULL_CONFIGURATION; }},
        {"s3", [](RunOptions& o) { o.boot_mode = BOOT_ON_S3_RESUME; }}}},
      {"fault",
       "what the platform gets wrong (the fault options of a run)",
       {{"none", [](RunOptions&) {}},
        FaultValue("--no-trigger", nullptr),
        FaultValue("--fault-response-code", "startup:TPM_RC_INITIALIZE"),
        FaultValue("--fault-response-code", "owner:TPM_RC_FAILURE"),
        FaultValue("--fault-response-size", "owner:148"),
        FaultValue("--fault-vanish-after-byte", "20"),
        FaultValue("--fault-dead-pm-timer", nullptr)}},
      BehaviourDimension(),
  };
}

// Tabs and newlines separate the fields and rows that workers send, so one inside a message would
// split the row in the wrong place. Each becomes a single space.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\t', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Boots and judges one combination inside a worker. A failed set-up and a failed TPM engine both
// give the outcome "error" with the message as reason and an empty detail; only a boot that passes
// both checks reaches Judge.
MatrixRow RunOne(const Combination& combination) {
  MatrixRow row{combination, "", "", ""};
  BootReport report;
  std::string error;
  if (!RunBoot(MatrixRunOptions(combination), &report, &error)) {
    row.outcome = "error";
    row.reason = error;
    return row;
  }
  // Tested before judging, because a verdict drawn from the answers of a failed engine would mean
  // nothing.
  if (!report.engine_fault.empty()) {
    row.outcome = "error";
    row.reason = report.engine_fault;
    return row;
  }
  const Verdict verdict = Judge(report);
  row.outcome = OutcomeName(verdict.outcome);
  row.reason = verdict.reason;
  row.detail = verdict.detail;
  return row;
}

// Runs `indices` of `combinations` and writes one line per row to `fd`:
// INDEX TAB OUTCOME TAB REASON TAB DETAIL.
void Work(const std::vector<Combination>& combinations, const std::vector<size_t>& indices, int fd) {
  // Each row is sent before the next combination boots, so a worker that dies later loses only the
  // rows it had not sent yet, and the parent can show progress.
  for (size_t index : indices) {
    const MatrixRow row = RunOne(combinations[index]);
    const std::string line =
        std::to_string(index) + "\t" + row.outcome + "\t" + OneLine(row.reason) + "\t" + OneLine(row.detail) + "\n";
    // A pipe may accept only part of a line, so the loop goes on from the first byte not yet
    // written.
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = write(fd, line.data() + written, line.size() - written);
      // Without a working pipe there is no way to report further rows. The parent marks the unsent
      // ones as errors once it sees this end closed.
      if (n <= 0) _exit(1);
      written += static_cast<size_t>(n);
    }
  }
}

// Reverses the line format of Work. On a malformed line it returns false and leaves both outputs
// untouched. It does not set row->combination, which the line does not carry; the caller looks
// that up by index.
bool ParseRowLine(const std::string& line, size_t* index, MatrixRow* row) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    // Empty fields are kept: "5", "open" and two empty fields still come out as four. After a
    // trailing tab `at` equals the line's length, for which substr gives an empty string.
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  uint64_t value;
  if (fields.size() != 4 || !ParseNumber(fields[0], UINT32_MAX, &value)) return false;
  *index = static_cast<size_t>(value);
  row->outcome = fields[1];
  row->reason = fields[2];
  row->detail = fields[3];
  return true;
}

// Whether a pattern holds every value of dimension `d` that a run covers
// unless --only names it: all of them, or all of its default ones.
bool HoldsEveryValue(const Pattern& pattern, size_t d) {
  const MatrixDimension& dim = MatrixDimensions()[d];
  // Comparing sizes is enough because a pattern lists each value index at most once.
  if (pattern[d].size() == dim.values.size()) return true;
  // The pattern must hold exactly the leading default values. For "behaviour", with by_default 1,
  // the pattern {0} passes, while {1} has the right size but fails the test 1 < 1.
  return dim.by_default != 0 && pattern[d].size() == dim.by_default &&
         std::all_of(pattern[d].begin(), pattern[d].end(), [&](size_t v) { return v < dim.by_default; });
}

std::string ValueLabel(size_t dimension, size_t value) { return MatrixDimensions()[dimension].values[value].label; }

// --- output

std::string Pad(const std::string& text, size_t width) {
  // Fills up with spaces on the right and never cuts: text already as wide as the column is
  // returned whole.
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Goes over the rows twice, first to find the column widths and then to print. The detail of a row
// is not shown here; only the JSON document carries it.
void PrintTable(const std::vector<MatrixRow>& rows) {
  const auto& dims = MatrixDimensions();
  std::vector<size_t> widths;
  for (size_t d = 0; d < dims.size(); ++d) {
    // As wide as the values the rows hold (of the behaviours, mostly none).
    size_t width = dims[d].name.size();
    for (const MatrixRow& row : rows) width = std::max(width, ValueLabel(d, row.combination[d]).size());
    widths.push_back(width);
  }
  std::string header;
  for (size_t d = 0; d < dims.size(); ++d) header += Pad(dims[d].name, widths[d]) + "  ";
  std::printf("%sverdict  reason\n", header.c_str());
  for (const MatrixRow& row : rows) {
    std::string line;
    for (size_t d = 0; d < dims.size(); ++d) line += Pad(ValueLabel(d, row.combination[d]), widths[d]) + "  ";
    // 7 is the length of the heading "verdict", which keeps the reasons under their own heading.
    // The reason comes last and so needs no padding.
    std::printf("%s%s  %s\n", line.c_str(), Pad(row.outcome, 7).c_str(), row.reason.c_str());
  }
}

// Groups the open rows by reason, leaving out those whose configuration enables no TPM. The map
// sorts the reasons, and within one reason the combinations keep the order of the rows, so the
// output does not depend on which worker finished first.
std::map<std::string, std::vector<Combination>> OpenWithTpmEnabled(const std::vector<MatrixRow>& rows) {
  std::map<std::string, std::vector<Combination>> by_reason;
  for (const MatrixRow& row : rows) {
    if (row.outcome == "open" && EnablesATpm(row.combination)) by_reason[row.reason].push_back(row.combination);
  }
  return by_reason;
}

// Builds the document for --json. Configurations are written as labels rather than indices, so a
// reader needs no knowledge of the table's order.
Json MatrixDocument(const std::vector<MatrixRow>& rows, double seconds, unsigned jobs) {
  const auto& dims = MatrixDimensions();
  Json doc = Json::object();
  doc["schema_version"] = kSchemaVersion;
  doc["tool"] = Json{{"name", "tpmpei-run"}, {"version", TPMPEI_VERSION}};
  Json dimensions = Json::array();
  for (const MatrixDimension& dim : dims) {
    Json values = Json::array();
    for (const MatrixValue& value : dim.values) values.push_back(value.label);
    dimensions.push_back(Json{{"name", dim.name}, {"help", dim.help}, {"values", values}});
  }
  doc["dimensions"] = dimensions;
  auto config = [&](const Combination& combination) {
    Json json = Json::object();
    for (size_t d = 0; d < dims.size(); ++d) json[dims[d].name] = ValueLabel(d, combination[d]);
    return json;
  };
  Json table = Json::array();
  for (const MatrixRow& row : rows) {
    // An empty reason or detail becomes null, so that a reader can tell "nothing to say" from a
    // text.
    table.push_back(Json{{"configuration", config(row.combination)},
                         {"outcome", row.outcome},
                         {"reason", row.reason.empty() ? Json(nullptr) : Json(row.reason)},
                         {"detail", row.detail.empty() ? Json(nullptr) : Json(row.detail)}});
  }
  doc["rows"] = table;
  Json open = Json::array();
  for (auto& [reason, combinations] : OpenWithTpmEnabled(rows)) {
    Json patterns = Json::array();
    for (const Pattern& pattern : MergePatterns(combinations)) {
      // Each dimension: the values the pattern holds, or "*" for all.
      Json json = Json::object();
      for (size_t d = 0; d < dims.size(); ++d) {
        // A dimension is either the string "*" or an array of labels, so a reader of the document
        // has to accept both types.
        if (HoldsEveryValue(pattern, d)) {
          json[dims[d].name] = "*";
          continue;
        }
        Json values = Json::array();
        for (size_t v : pattern[d]) values.push_back(ValueLabel(d, v));
        json[dims[d].name] = values;
      }
      patterns.push_back(json);
    }
    // "combinations" counts the combinations before merging, and is therefore often larger than
    // the number of patterns.
    open.push_back(Json{{"reason", reason}, {"combinations", combinations.size()}, {"patterns", patterns}});
  }
  doc["open_with_a_tpm_enabled"] = open;
  doc["combinations"] = rows.size();
  doc["jobs"] = jobs;
  doc["seconds"] = seconds;
  return doc;
}

}  // namespace

const std::vector<MatrixDimension>& MatrixDimensions() {
  // Built on the first call and constant from then on. Combinations and patterns hold plain
  // indices into this vector, so they mean something only as long as its order stays the same.
  static const std::vector<MatrixDimension> dimensions = MakeDimensions();
  return dimensions;
}

RunOptions MatrixRunOptions(const Combination& combination) {
  RunOptions options;
  const auto& dims = MatrixDimensions();
  // Starts from default options and applies one value per dimension in table order. The
  // combination must hold a valid index for each dimension; none is checked here.
  for (size_t d = 0; d < dims.size(); ++d) dims[d].values[combination[d]].apply(options);
  return options;
}

bool EnablesATpm(const Combination& combination) {
  const RunOptions options = MatrixRunOptions(combination);
  return DiscreteEnabledValue(options) || CrbOnlyEnabledValue(options);
}

std::vector<Combination> MatrixCombinations(const MatrixOptions& options) {
  const auto& dims = MatrixDimensions();
  // First decides for each dimension which value indices stay, then walks through all their
  // products.
  std::vector<std::vector<size_t>> kept(dims.size());
  for (size_t d = 0; d < dims.size(); ++d) {
    for (size_t v = 0; v < dims[d].values.size(); ++v) {
      // Without --only a value stays if it is among the defaults. An --only for this dimension
      // replaces that answer, which is how values beyond the defaults get in. If the same
      // dimension is named twice, the later option decides.
      bool keep = dims[d].by_default == 0 || v < dims[d].by_default;
      for (const auto& [name, labels] : options.only) {
        if (name == dims[d].name)
          keep = std::find(labels.begin(), labels.end(), dims[d].values[v].label) != labels.end();
      }
      if (keep) kept[d].push_back(v);
    }
  }
  std::vector<Combination> combinations;
  Combination current(dims.size(), 0);
  // A std::function, because the lambda calls itself. It goes one dimension deeper per call and
  // adds a combination once all are chosen, so the last dimension varies fastest. `so_far` holds
  // the options as the earlier dimensions left them.
  std::function<void(size_t, const RunOptions&)> fill = [&](size_t d, const RunOptions& so_far) {
    if (d == dims.size()) {
      combinations.push_back(current);
      return;
    }
    for (size_t v : kept[d]) {
      const MatrixValue& value = dims[d].values[v];
      // Checked against the options before this value is applied. Skipping here drops every
      // combination that would continue from this value, and if no value applies the branch yields
      // none.
      if (value.applies && !value.applies(so_far)) continue;
      current[d] = v;
      // Each value gets its own copy of the options; with a shared one, the fault added for one
      // value would still be there for the next.
      RunOptions next = so_far;
      value.apply(next);
      fill(d + 1, next);
    }
  };
  fill(0, RunOptions{});
  return combinations;
}

// Forks the workers, gathers their lines with poll until each pipe has closed, reaps them, and
// fills in the rows nobody answered. Rows come back in the order of `combinations`, whatever order
// they arrived in.
std::vector<MatrixRow> RunMatrix(const std::vector<Combination>& combinations, unsigned jobs,
                                 const std::function<void(size_t done)>& progress) {
  std::vector<MatrixRow> rows(combinations.size());
  // Set beforehand, so that even a row no worker answers can be printed with its configuration.
  for (size_t i = 0; i < combinations.size(); ++i) rows[i].combination = combinations[i];
  if (combinations.empty()) return rows;
  // At least one worker and never more than there are combinations: 8 jobs for 3 combinations
  // become 3.
  jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(combinations.size())));
  // Hashed once here rather than in every worker.
  (void)SimulatorModuleImage();
  // fork copies the stdio buffers. Text still waiting in them could otherwise be printed again by
  // a worker.
  std::fflush(stdout);
  std::fflush(stderr);
  struct Worker {
    pid_t pid;
    int fd;
    std::string pending;
  };
  std::vector<Worker> workers;
  for (unsigned k = 0; k < jobs; ++k) {
    std::vector<size_t> indices;
    // Deals the combinations out in strides instead of blocks: with 10 combinations and 4 jobs,
    // worker 0 gets 0, 4 and 8, and worker 3 gets 3 and 7. Neighbouring combinations, which differ
    // least, thus land on different workers.
    for (size_t i = k; i < combinations.size(); i += jobs) indices.push_back(i);
    int fds[2];
    // The workers already started carry on. The strides from k onwards have no worker, and their
    // rows end up as errors below.
    if (pipe(fds) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      // The worker keeps only its own write end. It closes the read ends it inherited, its own and
      // those of the earlier workers, so that the parent alone holds them.
      close(fds[0]);
      for (const Worker& other : workers) close(other.fd);
      Work(combinations, indices, fds[1]);
      close(fds[1]);
      // Ends the child here, without the exit handlers and buffers copied from the parent, and
      // keeps it from going on into the parent's loop.
      _exit(0);
    }
    // The parent has to drop its copy of the write end, or read would never report the end of the
    // pipe and the loop below would wait forever. Doing it before the next fork also keeps later
    // workers from inheriting it.
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      break;
    }
    workers.push_back({pid, fds[0], ""});
  }
  size_t done = 0;
  // Tells answered rows from unanswered ones, and keeps a row that arrives twice from being
  // counted twice.
  std::vector<bool> seen(combinations.size(), false);
  size_t open = workers.size();
  while (open > 0) {
    std::vector<pollfd> fds;
    // One entry per worker, finished ones included, so that fds[w] always belongs to workers[w]. A
    // finished worker has fd -1, which poll ignores.
    for (const Worker& worker : workers) fds.push_back({worker.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t w = 0; w < workers.size(); ++w) {
      // Any event counts, not just POLLIN: a worker that has exited may show up only as a hang-up,
      // and the read below then finds the end of the pipe.
      if (workers[w].fd < 0 || fds[w].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(workers[w].fd, buffer, sizeof(buffer));
      // End of the pipe or a read error: this worker is finished. An incomplete line left in
      // `pending` is dropped, and its row counts as unanswered.
      if (got <= 0) {
        close(workers[w].fd);
        workers[w].fd = -1;
        --open;
        continue;
      }
      // A read may stop in the middle of a line or bring several at once. Whole lines are taken
      // off the front, and the rest waits for the next read.
      workers[w].pending.append(buffer, static_cast<size_t>(got));
      size_t newline;
      while ((newline = workers[w].pending.find('\n')) != std::string::npos) {
        const std::string line = workers[w].pending.substr(0, newline);
        workers[w].pending.erase(0, newline + 1);
        size_t index = 0;
        MatrixRow row;
        // The index comes from text, so it is checked against the table before anything is stored
        // under it.
        if (!ParseRowLine(line, &index, &row) || index >= rows.size()) continue;
        row.combination = combinations[index];
        rows[index] = row;
        if (!seen[index]) {
          seen[index] = true;
          ++done;
        }
      }
      // Called once per read rather than once per row, so `done` can stay the same or jump by
      // several between calls.
      if (progress) progress(done);
    }
  }
  // Reached only when the pipes are closed. The exit status is not looked at, because missing rows
  // already show that a worker ended early.
  for (const Worker& worker : workers) {
    int status;
    waitpid(worker.pid, &status, 0);
  }
  // A worker that died leaves its rows unanswered.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!seen[i]) {
      rows[i].outcome = "error";
      rows[i].reason = "the worker running this combination ended before it";
    }
  }
  return rows;
}

// Merges greedily, one dimension at a time. From (0,0), (0,1) and (1,0), the first dimension joins
// the two that end in 0 into ({0,1},{0}), and ({0},{1}) stays by itself. Earlier dimensions merge
// first, so their order can affect which patterns come out.
std::vector<Pattern> MergePatterns(const std::vector<Combination>& combinations) {
  const size_t dims = MatrixDimensions().size();
  std::set<Pattern> patterns;
  for (const Combination& c : combinations) {
    // Each combination starts as a pattern with a single value per dimension; the set drops
    // duplicates.
    Pattern p(dims);
    for (size_t d = 0; d < dims; ++d) p[d] = {c[d]};
    patterns.insert(p);
  }
  bool merged = true;
  // Goes round again after any merge, since a merge in one dimension can make patterns alike in
  // another. It ends because every merge leaves fewer patterns.
  while (merged) {
    merged = false;
    for (size_t d = 0; d < dims; ++d) {
      // Patterns alike but for dimension d become one holding the values of
      // all of them there.
      std::map<Pattern, std::set<size_t>> groups;
      for (const Pattern& p : patterns) {
        // Emptying dimension d gives patterns that differ only there the same key. Their values
        // are collected in a set, which keeps the merged list sorted and free of duplicates, as
        // HoldsEveryValue and the comparison of patterns need.
        Pattern key = p;
        key[d].clear();
        groups[key].insert(p[d].begin(), p[d].end());
      }
      // As many groups as patterns means each group has one member, so nothing merges in this
      // dimension.
      if (groups.size() == patterns.size()) continue;
      std::set<Pattern> next;
      for (auto& [key, values] : groups) {
        Pattern p = key;
        p[d].assign(values.begin(), values.end());
        next.insert(p);
      }
      patterns = std::move(next);
      merged = true;
    }
  }
  return {patterns.begin(), patterns.end()};
}

std::string PatternText(const Pattern& pattern) {
  const auto& dims = MatrixDimensions();
  std::string text;
  for (size_t d = 0; d < dims.size(); ++d) {
    const size_t all = dims[d].values.size();
    if (HoldsEveryValue(pattern, d)) continue;
    // Chooses the shorter way to write it, by the values missing, once more than half (rounded up)
    // are held. Of the five hardware values, four are written as "hardware!=none", while three are
    // still listed with "=".
    const bool lacking = pattern[d].size() > all / 2 + (all % 2);
    std::string values;
    for (size_t v = 0; v < all; ++v) {
      const bool held = std::find(pattern[d].begin(), pattern[d].end(), v) != pattern[d].end();
      // Picks the held values when `lacking` is false and the missing ones when it is true.
      if (held != lacking) values += (values.empty() ? "" : "|") + dims[d].values[v].label;
    }
    text += (text.empty() ? "" : " ") + dims[d].name + (lacking ? "!=" : "=") + values;
  }
  return text.empty() ? "every combination" : text;
}

const std::vector<OptionRule<MatrixOptions>>& MatrixOptionTable() {
  static const std::vector<OptionRule<MatrixOptions>> table = {
      {"--jobs", "N", "Matrix", "boot in N processes at once. Default: one per online processor.",
       "a number from 1 to 1024",
       [](const std::string& v, MatrixOptions* o) {
         uint64_t n;
         // Zero is refused here because jobs == 0 in MatrixOptions already means that no number
         // was given.
         if (!ParseNumber(v, 1024, &n) || n == 0) return false;
         o->jobs = static_cast<unsigned>(n);
         return true;
       }},
      {"--only", "DIMENSION=VALUE[,VALUE...]", "Matrix",
       "keep only these values of one dimension (may be given for several dimensions). Dimensions and values: "
       "hardware tis,fifo,crb,crb-only,none; select none,discrete,crb-only; discrete-enabled 0,1; crb-only-enabled "
       "0,1; interface-type-cache detected,0xFF; idle-bypass-cache detected,0xFF; boot-mode normal,s3; fault none, "
       "no-trigger, response-code=startup:TPM_RC_INITIALIZE, response-code=owner:TPM_RC_FAILURE, "
       "response-size=owner:148, vanish-after-byte=20, dead-pm-timer (each the fault option of that name); "
       "behaviour none, or a behaviour profile as NAME or NAME:PARAMETER=FORM (see tpmpei-run --help; each "
       "only with the hardware it applies to, and none unless named here).",
       "DIMENSION=VALUE[,VALUE...] with a dimension and values of the matrix (see --help)",
       [](const std::string& v, MatrixOptions* o) {
         // Splits at the first "=" only, since labels may contain one:
         // "fault=response-size=owner:148" gives the dimension "fault" and the label
         // "response-size=owner:148".
         const size_t eq = v.find('=');
         if (eq == std::string::npos) return false;
         const std::string name = v.substr(0, eq);
         const MatrixDimension* dimension = nullptr;
         for (const MatrixDimension& d : MatrixDimensions()) {
           if (d.name == name) dimension = &d;
         }
         if (dimension == nullptr) return false;
         std::vector<std::string> labels;
         size_t at = eq + 1;
         for (;;) {
           const size_t comma = v.find(',', at);
           labels.push_back(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
           if (comma == std::string::npos) break;
           at = comma + 1;
         }
         for (const std::string& label : labels) {
           // Labels must match exactly, and one unknown label refuses the whole option, so a
           // misspelt value cannot quietly shrink the matrix.
           const bool known = std::any_of(dimension->values.begin(), dimension->values.end(),
                                          [&](const MatrixValue& value) { return value.label == label; });
           if (!known) return false;
         }
         o->only.push_back({name, labels});
         return true;
       }},
      {"--json", nullptr, "Matrix",
       "print one JSON document (the rows and the open combinations) instead of the table.", "",
       [](const std::string&, MatrixOptions* o) { return o->json = true; }},
      {"--help", nullptr, "Matrix", "print this help.", "", [](const std::string&, MatrixOptions*) { return true; }},
      {"--version", nullptr, "Matrix", "print the tool's version.", "",
       [](const std::string&, MatrixOptions*) { return true; }},
  };
  return table;
}

std::string MatrixHelpText() {
  std::string dims;
  // The list comes from the dimension table itself, so a new dimension or value appears in the
  // help without a change here. It also shows values a run covers only when --only names them.
  for (const MatrixDimension& d : MatrixDimensions()) {
    std::string values;
    for (const MatrixValue& v : d.values) values += (values.empty() ? "" : ", ") + v.label;
    dims += "  " + d.name + ": " + values + "\n      (" + d.help + ")\n";
  }
  return R"(Usage: tpmpei-run matrix [OPTION]...
Which platform states leave an enabled TPM open? Boots every combination of
the dimensions below once on the simulated platform, in parallel, judges each
as a single run would, and prints one row per combination (its
configuration, the verdict and the reason), then every combination that
leaves an enabled TPM open, gathered by reason, with * for a dimension whose
every value gives that reason. A progress line goes to standard error on a
terminal.

Dimensions:
)" + dims +
         OptionHelp(MatrixOptionTable()) +
         R"(
Exit status: 0 once the table is printed; 2 for a bad option; 1 when a
combination could not be booted (its row says why).
)";
}

std::string MatrixOptionTableText() { return OptionTableText("matrix", MatrixOptionTable()); }

// Ties the parts together: options, combinations, boots, then either the JSON document or the
// table with its summary. Open combinations do not affect the exit status; only rows with the
// outcome "error" turn it into 1.
int MatrixMain(const std::vector<std::string>& args) {
  MatrixOptions options;
  std::string error;
  switch (ParseWithTable(MatrixOptionTable(), Platform::Simulator, args, &options, &error)) {
    case ParseOutcome::Help:
      std::fputs(MatrixHelpText().c_str(), stdout);
      return 0;
    case ParseOutcome::Version:
      std::fputs(VersionText().c_str(), stdout);
      return 0;
    case ParseOutcome::Error:
      std::fprintf(stderr, "tpmpei-run: %s\n", error.c_str());
      return 2;
    case ParseOutcome::Run:
      break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell the number of processors; one job is used then.
  const unsigned jobs = options.jobs != 0 ? options.jobs : static_cast<unsigned>(online > 0 ? online : 1);
  const std::vector<Combination> combinations = MatrixCombinations(options);
  const bool terminal = isatty(STDERR_FILENO) != 0;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<MatrixRow> rows = RunMatrix(combinations, jobs, [&](size_t done) {
    // The carriage return rewrites the same line each time, which only makes sense on a terminal;
    // redirected output gets no progress at all.
    if (terminal) std::fprintf(stderr, "\rmatrix: %zu of %zu combinations", done, combinations.size());
  });
  if (terminal) std::fprintf(stderr, "\n");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool any_error = std::any_of(rows.begin(), rows.end(), [](const MatrixRow& r) { return r.outcome == "error"; });
  if (options.json) {
    std::fputs((MatrixDocument(rows, seconds, jobs).dump(2, ' ', false, Json::error_handler_t::replace) + "\n").c_str(),
               stdout);
    return any_error ? 1 : 0;
  }
  PrintTable(rows);
  // Open rows that enable no TPM are absent here, so this count can be lower than the number of
  // "open" verdicts in the table above it.
  const auto open = OpenWithTpmEnabled(rows);
  size_t open_count = 0;
  for (const auto& [reason, list] : open) open_count += list.size();
  std::printf("\nCombinations that leave an enabled TPM open: %zu of %zu\n", open_count, rows.size());
  for (const auto& [reason, list] : open) {
    std::printf("  %s (%zu):\n", reason.c_str(), list.size());
    for (const Pattern& pattern : MergePatterns(list)) std::printf("    %s\n", PatternText(pattern).c_str());
  }
  std::printf("\n%zu combinations in %.1f s on %u jobs\n", rows.size(), seconds, jobs);
  return any_error ? 1 : 0;
}

}  // namespace tool
