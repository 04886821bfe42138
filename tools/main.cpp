// tpmpei-run: boots the TPM PEI module on the simulated platform or, with
// `qemu`, on the QEMU board, and reports what it did (see --help);
// `matrix` boots every combination of platform states (see matrix --help).
//
// Exit status: 0 the boot ran (and ended as --expect says), 3 it ended
// otherwise than --expect says, 2 a bad option, 1 the platform could not be
// set up, its TPM engine failed or the board did not finish.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/boot_run.h"
#include "tools/matrix.h"
#include "tools/qemu_run.h"
#include "tools/run_options.h"
#include "tools/run_report.h"
#include "tools/timeline.h"
#include "tools/verdict.h"

namespace {

constexpr int kExitRan = 0;
constexpr int kExitSetUp = 1;
constexpr int kExitBadOption = 2;
constexpr int kExitUnexpected = 3;

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "tpmpei-run: %s\n", message.c_str());
  return status;
}

// Paths and messages are bytes, not necessarily UTF-8: a JSON document
// shows what it cannot encode as U+FFFD instead of failing.
std::string Dump(const tool::Json& doc, int indent) {
  return doc.dump(indent, ' ', false, tool::Json::error_handler_t::replace) + "\n";
}

// The whole run; returns the exit status.
int Run(std::vector<std::string> args) {
  if (!args.empty() && args[0] == "matrix") return tool::MatrixMain({args.begin() + 1, args.end()});
  // The table ./run.sh reads to refuse a misspelt option before it builds
  // anything (tools/cli/options.tsv).
  if (args.size() == 1 && args[0] == "option-table") {
    std::fputs((tool::RunOptionTableText() + tool::MatrixOptionTableText()).c_str(), stdout);
    return kExitRan;
  }
  tool::RunOptions options;
  if (!args.empty() && args[0] == "qemu") {
    options.platform = tool::Platform::Qemu;
    args.erase(args.begin());
  }
  std::string error;
  switch (tool::ParseOptions(args, &options, &error)) {
    case tool::ParseOutcome::Help:
      std::fputs(tool::HelpText().c_str(), stdout);
      return kExitRan;
    case tool::ParseOutcome::Version:
      std::fputs(tool::VersionText().c_str(), stdout);
      return kExitRan;
    case tool::ParseOutcome::Error:
      return Fail(kExitBadOption, error);
    case tool::ParseOutcome::Run:
      break;
  }

  // Opened before the boot, so that an unwritable file costs no boot.
  std::FILE* timeline = nullptr;
  if (options.timeline_file) {
    timeline = std::fopen(options.timeline_file->c_str(), "w");
    if (timeline == nullptr) {
      return Fail(kExitSetUp, "cannot write the timeline file " + *options.timeline_file + ": " + std::strerror(errno));
    }
  }

  tool::BootReport report;
  if (options.platform == tool::Platform::Qemu) {
    if (!tool::RunQemuBoot(options, &report, &error)) return Fail(kExitSetUp, "the QEMU run failed: " + error);
  } else if (!tool::RunBoot(options, &report, &error)) {
    if (timeline != nullptr) std::fclose(timeline);
    return Fail(kExitSetUp, "the platform could not be set up: " + error);
  }
  // What the TPM answered is meaningless once its engine failed (state not
  // saved, server lost): no report of it.
  if (!report.engine_fault.empty()) {
    if (timeline != nullptr) std::fclose(timeline);
    return Fail(kExitSetUp, "the TPM engine failed during the boot: " + report.engine_fault);
  }

  if (options.dump_hob_list_file && !tool::WriteHobListFile(*options.dump_hob_list_file, report.hob_list, &error)) {
    if (timeline != nullptr) std::fclose(timeline);
    return Fail(kExitSetUp, "--dump-hob-list: " + error);
  }
  if (options.json) {
    std::fputs(Dump(tool::JsonReport(report), 2).c_str(), stdout);
  } else {
    std::fputs(tool::TextSummary(report).c_str(), stdout);
    if (options.trace) {
      std::fputs("Register trace:\n", stdout);
      std::fputs(tool::TraceText(report).c_str(), stdout);
    }
  }
  if (timeline != nullptr) {
    const std::string text = Dump(tool::Timeline(report), -1);
    const bool written = std::fwrite(text.data(), 1, text.size(), timeline) == text.size();
    const int cause = errno;
    if (std::fclose(timeline) != 0 || !written) {
      return Fail(kExitSetUp,
                  "writing the timeline file " + *options.timeline_file + " failed: " + std::strerror(cause));
    }
  }
  if (options.expect) {
    const tool::Verdict verdict = tool::Judge(report);
    if (verdict.outcome != *options.expect) {
      std::fprintf(stderr, "tpmpei-run: expected %s, but %s\n", tool::OutcomeName(*options.expect),
                   tool::VerdictLine(verdict).c_str());
      return kExitUnexpected;
    }
  }
  return kExitRan;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& failure) {
    // Nothing below is meant to throw; should it, one line and status 1
    // rather than an abort.
    return Fail(kExitSetUp, std::string("internal error: ") + failure.what());
  }
}
