// What the engine tests share: the response code of an answer, and a real
// software TPM server that a test starts on its own sockets and its own
// state directory.
//
// The test makes the listening UNIX sockets itself and hands them to the
// server, so a connection is queued at once and answered as soon as the
// server is up: nothing waits in real time. A TCP command channel has to be
// bound by the server; the control channel (our listening socket) is then
// the barrier, since the server answers there only after it listens on both.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/engine/tpm_client.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace sim {

using test_support::TempDir;

inline std::string FindSwtpm() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/swtpm";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A listening UNIX socket at `path`, inheritable by a child; -1 on failure.
inline int ListenUnix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP port on the loopback that was free a moment ago.
inline uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// The response code of a response (a test failure when it has no header).
inline uint32_t Code(const std::vector<uint8_t>& response) {
  const std::optional<ResponseHeader> header = ParseResponseHeader(response);
  EXPECT_TRUE(header.has_value());
  return header ? header->code : 0xFFFFFFFFu;
}

// One server process with its state in `state_dir`.
class SwtpmServer {
 public:
  enum class CommandChannel { Unix, Tcp };

  SwtpmServer(const std::string& swtpm, const std::string& state_dir, CommandChannel channel) {
    socket_path_ = sockets_.str() + "/tpm.sock";
    control_path_ = socket_path_ + ".ctrl";
    const int control_fd = ListenUnix(control_path_);
    int data_fd = -1;
    std::string server_option;
    if (channel == CommandChannel::Unix) {
      data_fd = ListenUnix(socket_path_);
      server_option = "type=unixio,fd=" + std::to_string(data_fd);
      server_ = "unix:" + socket_path_;
    } else {
      const uint16_t port = FreeTcpPort();
      server_option = "type=tcp,port=" + std::to_string(port);
      server_ = "tcp:127.0.0.1:" + std::to_string(port);
    }
    if (control_fd < 0 || (channel == CommandChannel::Unix && data_fd < 0)) return;

    const std::vector<std::string> args = {swtpm,
                                           "socket",
                                           "--tpm2",
                                           "--tpmstate",
                                           "dir=" + state_dir,
                                           "--server",
                                           server_option,
                                           "--ctrl",
                                           "type=unixio,fd=" + std::to_string(control_fd),
                                           "--log",
                                           "file=" + sockets_.str() + "/log"};
    // The server must not outlive a test that dies.
    process_.Start(args, {.in_child = [] { prctl(PR_SET_PDEATHSIG, SIGKILL); }});
    close(control_fd);
    if (data_fd >= 0) close(data_fd);
  }

  // Ends the server and waits for it.
  void Stop() { process_.Stop(); }

  bool started() const { return process_.running(); }
  const std::string& server() const { return server_; }
  std::string control() const { return "unix:" + control_path_; }

 private:
  TempDir sockets_;
  std::string socket_path_;
  std::string control_path_;
  std::string server_;
  test_support::BackgroundProcess process_;
};

}  // namespace sim
