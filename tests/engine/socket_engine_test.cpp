// The socket engine against a real software TPM server that each test starts
// on its own sockets and its own state directory.
//
// The test makes the listening UNIX sockets itself and hands them to the
// server, so a connection is queued at once and answered as soon as the
// server is up: nothing waits in real time. A TCP command channel has to be
// bound by the server; the control channel (our listening socket) is then
// the barrier, since the server answers there only after it listens on both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "tests/engine/temp_dir.h"

namespace sim {
namespace {

constexpr uint32_t kTpmRcLocality = 0x907;

std::string FindSwtpm() {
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
int ListenUnix(const std::string& path) {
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
uint16_t FreeTcpPort() {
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

uint32_t Code(const std::vector<uint8_t>& response) {
  const std::optional<ResponseHeader> header = ParseResponseHeader(response);
  EXPECT_TRUE(header.has_value());
  return header ? header->code : 0xFFFFFFFFu;
}

// One server process with its state in `state_dir`.
class SwtpmServer {
 public:
  enum class CommandChannel { Unix, Tcp };

  SwtpmServer(const std::string& swtpm, const std::string& state_dir, CommandChannel channel) {
    socket_path_ = sockets_.path() + "/tpm.sock";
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
                                           "file=" + sockets_.path() + "/log"};
    pid_ = fork();
    if (pid_ == 0) {
      // The server must not outlive a test that dies.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> argv;
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(control_fd);
    if (data_fd >= 0) close(data_fd);
  }

  ~SwtpmServer() { Stop(); }

  // Ends the server and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool started() const { return pid_ > 0; }
  const std::string& server() const { return server_; }
  std::string control() const { return "unix:" + control_path_; }

 private:
  TempDir sockets_;
  std::string socket_path_;
  std::string control_path_;
  std::string server_;
  pid_t pid_ = -1;
};

class SocketEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    swtpm_ = FindSwtpm();
    if (swtpm_.empty()) GTEST_SKIP() << "no swtpm binary on PATH";
    ASSERT_FALSE(state_.path().empty());
  }

  std::string swtpm_;
  TempDir state_;
};

TEST_F(SocketEngineTest, RoundTripAndLocalityOverUnixSockets) {
  SwtpmServer server(swtpm_, state_.path(), SwtpmServer::CommandChannel::Unix);
  ASSERT_TRUE(server.started());
  std::string error;
  // The control channel is derived from the command channel's path.
  std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), "", &error);
  ASSERT_NE(engine, nullptr) << error;

  // Connecting powered the TPM on: nothing answers before TPM2_Startup.
  EXPECT_FALSE(QueryStartupClear(*engine, &error).has_value());
  EXPECT_NE(error.find("TPM_RC_INITIALIZE"), std::string::npos) << error;
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcInitialize);
  const std::optional<StartupClearState> state = QueryStartupClear(*engine, &error);
  ASSERT_TRUE(state.has_value()) << error;
  EXPECT_TRUE(state->ph_enable && state->sh_enable && state->eh_enable && state->ph_enable_nv);

  // PCR 20 may be reset from locality 2 only: the locality reaches the TPM
  // with each command, and changes back.
  const struct {
    uint8_t locality;
    uint32_t code;
  } cases[] = {{0, kTpmRcLocality}, {2, kTpmRcSuccess}, {2, kTpmRcSuccess}, {1, kTpmRcLocality}, {2, kTpmRcSuccess}};
  for (const auto& c : cases) {
    EXPECT_EQ(Code(engine->Execute(BuildPcrReset(20), c.locality)), c.code) << "locality " << int{c.locality};
  }
}

TEST_F(SocketEngineTest, PowerCyclesAndServerRestartsKeepTheStateDirectory) {
  {
    SwtpmServer server(swtpm_, state_.path(), SwtpmServer::CommandChannel::Tcp);
    ASSERT_TRUE(server.started());
    std::string error;
    std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), server.control(), &error);
    ASSERT_NE(engine, nullptr) << error;
    ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
    ASSERT_EQ(Code(engine->Execute(BuildHierarchyControl(kTpmRhPlatform, kTpmRhPlatformNv, false), 0)), kTpmRcSuccess);
    ASSERT_EQ(Code(engine->Execute(BuildHierarchyControl(kTpmRhPlatform, kTpmRhOwner, false), 0)), kTpmRcSuccess);

    engine->PowerCycle();
    EXPECT_EQ(Code(engine->Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0)),
              kTpmRcInitialize);
    ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
    const std::optional<StartupClearState> state = QueryStartupClear(*engine, &error);
    ASSERT_TRUE(state.has_value()) << error;
    EXPECT_FALSE(state->ph_enable_nv);  // NV
    EXPECT_TRUE(state->sh_enable);      // volatile: back after TPM2_Startup(CLEAR)
  }
  SwtpmServer server(swtpm_, state_.path(), SwtpmServer::CommandChannel::Unix);
  ASSERT_TRUE(server.started());
  std::string error;
  std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), server.control(), &error);
  ASSERT_NE(engine, nullptr) << error;
  ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  const std::optional<StartupClearState> state = QueryStartupClear(*engine, &error);
  ASSERT_TRUE(state.has_value()) << error;
  EXPECT_FALSE(state->ph_enable_nv);
  EXPECT_TRUE(state->ph_enable);
}

TEST_F(SocketEngineTest, ServerThatGoesAwayFailsEveryLaterExchange) {
  SwtpmServer server(swtpm_, state_.path(), SwtpmServer::CommandChannel::Unix);
  ASSERT_TRUE(server.started());
  std::string error;
  std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), server.control(), &error);
  ASSERT_NE(engine, nullptr) << error;
  ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  server.Stop();
  EXPECT_EQ(Code(engine->Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0)), kTpmRcFailure);
  engine->PowerCycle();
  engine->SetCancel(true);
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 2)), kTpmRcFailure);
}

TEST(SocketEngine, UnusableAddressesAreRefusedWithAReason) {
  TempDir dir;
  const std::string missing = "unix:" + dir.path() + "/nobody-listens";
  const struct {
    std::string server;
    std::string control;
    std::string reason;
  } cases[] = {
      {"", "", "expected unix:PATH or tcp:HOST:PORT"},
      {"swtpm.sock", "", "expected unix:PATH or tcp:HOST:PORT"},
      {"unix:", "", "path is empty"},
      {"unix:" + std::string(200, 'x'), "", "too long"},
      {"tcp:localhost", "", "expected tcp:HOST:PORT"},
      {"tcp::2321", "", "expected tcp:HOST:PORT"},
      {"tcp:localhost:", "", "expected tcp:HOST:PORT"},
      {"tcp:localhost:0", "", "1 to 65535"},
      {"tcp:localhost:65536", "", "1 to 65535"},
      {"tcp:localhost:23a1", "", "1 to 65535"},
      {"tcp:localhost:99999999999", "", "1 to 65535"},
      {"tcp:127.0.0.1:65535", "", "name the control channel"},
      {"tcp:127.0.0.1:2321", "ftp:x", "expected unix:PATH or tcp:HOST:PORT"},
      {missing, "", "cannot connect to the TPM server's control channel " + missing + ".ctrl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " / " + c.control);
    std::string error;
    EXPECT_EQ(MakeSocketEngine(c.server, c.control, &error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace sim
