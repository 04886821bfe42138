// tpmpei-run: boots the TPM PEI module on the simulated platform and reports
// what it did (see --help).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/boot_run.h"
#include "tools/report.h"
#include "tools/run_options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tool::RunOptions options;
  std::string error;
  switch (tool::ParseOptions(args, &options, &error)) {
    case tool::ParseOutcome::Help:
      std::fputs(tool::HelpText().c_str(), stdout);
      return 0;
    case tool::ParseOutcome::Error:
      std::fprintf(stderr, "tpmpei-run: %s\n", error.c_str());
      return 2;
    case tool::ParseOutcome::Run:
      break;
  }

  // Opened before the boot, so that an unwritable file costs no boot.
  std::ofstream timeline;
  if (options.timeline_file) {
    timeline.open(*options.timeline_file, std::ios::out | std::ios::trunc);
    if (!timeline) {
      std::fprintf(stderr, "tpmpei-run: cannot write the timeline file %s\n", options.timeline_file->c_str());
      return 1;
    }
  }

  tool::BootReport report;
  if (!tool::RunBoot(options, &report, &error)) {
    std::fprintf(stderr, "tpmpei-run: the platform could not be set up: %s\n", error.c_str());
    return 1;
  }

  if (options.dump_hob_list_file && !tool::WriteHobListFile(*options.dump_hob_list_file, report.hob_list, &error)) {
    std::fprintf(stderr, "tpmpei-run: --dump-hob-list: %s\n", error.c_str());
    return 1;
  }
  if (options.json) {
    std::fputs(tool::JsonReport(report).Dump().c_str(), stdout);
  } else {
    std::fputs(tool::TextSummary(report).c_str(), stdout);
    if (options.trace) {
      std::fputs("Register trace:\n", stdout);
      std::fputs(tool::TraceText(report).c_str(), stdout);
    }
  }
  if (options.timeline_file) {
    timeline << tool::Timeline(report).Dump(false) << "\n";
    timeline.close();
    if (!timeline) {
      std::fprintf(stderr, "tpmpei-run: writing the timeline file %s failed\n", options.timeline_file->c_str());
      return 1;
    }
  }
  return 0;
}
