// Programs the tests start: an argument vector, never a shell command line,
// so no argument is split or expanded on the way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessRun {
  int exit_status = -1;  // the exit code, or 128 + the signal that ended it; -1 when it could not start
  std::string out;
  std::string err;  // empty with `merge_err`
  double seconds = 0;
};

struct ProcessOptions {
  // Runs in the child between fork and exec (async-signal-safe calls only):
  // to drop privileges, limit file sizes, or end the child with the test.
  std::function<void()> in_child{};
  // Standard error goes where standard output goes, as `2>&1` would.
  bool merge_err = false;
  // False: the program writes to the test's own standard output and error,
  // nothing is read (for a server that forks itself away and keeps them).
  bool capture = true;
};

// Runs `argv` (argv[0] looked up on PATH unless it holds a '/') to its end,
// with standard output and error read from pipes (see `capture`).
ProcessRun RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program that runs beside the test (a TPM server), its standard streams
// the test's own; sent SIGTERM and waited for by Stop() or when this goes.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess() { Stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // False when the program could not be started.
  bool Start(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  void Stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace test_support
