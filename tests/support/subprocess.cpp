/*
 * Starts programs with fork and execvp and turns wait statuses into plain numbers. RunProcess
 * blocks until the child ends, either sharing the test's streams with it or draining two pipes
 * before waiting. BackgroundProcess keeps just the pid between Start and Stop. Argument arrays are
 * built before the fork, so the child need not allocate them.
 */
#include "tests/support/subprocess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace test_support {
namespace {

// The pointers borrow from args, which must outlive the result; execvp needs the closing null.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A child killed by SIGKILL (9) gives 137.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ProcessRun RunProcess(const std::vector<std::string>& args, const ProcessOptions& options) {
  ProcessRun run;
  if (args.empty()) return run;
  if (!options.capture) {
    std::vector<char*> argv = Argv(args);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      if (options.in_child) options.in_child();
      execvp(argv[0], argv.data());
      // Reached only when execvp fails; _exit skips the atexit handlers and stdio buffers copied
      // from the parent.
      _exit(127);
    }
    if (pid < 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exit_status = ExitStatus(status);
    return run;
  }
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) return run;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  std::vector<char*> argv = Argv(args);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(options.merge_err ? out_pipe[1] : err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (options.in_child) options.in_child();
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_pipes = 2;
  // Both pipes are drained together, since a child blocked on one full pipe could not finish.
  while (open_pipes > 0 && poll(fds, 2, -1) > 0) {
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = read(fds[k].fd, buffer, sizeof(buffer));
      if (got <= 0) {
        close(fds[k].fd);
        // poll ignores negative descriptors.
        fds[k].fd = -1;
        --open_pipes;
      } else {
        sinks[k]->append(buffer, static_cast<size_t>(got));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exit_status = ExitStatus(status);
  return run;
}

bool BackgroundProcess::Start(const std::vector<std::string>& args, const ProcessOptions& options) {
  // An earlier child is ended first, as pid_ holds one.
  Stop();
  if (args.empty()) return false;
  std::vector<char*> argv = Argv(args);
  pid_ = fork();
  if (pid_ == 0) {
    if (options.in_child) options.in_child();
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid_ > 0;
}

void BackgroundProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Makes a second Stop, such as the destructor's, do nothing.
  pid_ = -1;
}

}  // namespace test_support
