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
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"
#include "tests/support/required_tool.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace sim {
namespace {

using test_support::TempDir;

constexpr uint32_t kTpmRcLocality = 0x907;

// Returns the first swtpm in PATH that access() accepts as executable, or an empty string. For
// "/a:/b" the first colon is at 2, so "/a/swtpm" is tried and start becomes 3. No further colon is
// found, std::min turns npos into the length 5, "/b/swtpm" is tried, and start 6 ends the loop.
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
  // Made without SOCK_CLOEXEC, so the descriptor stays open across exec and the server can be told
  // its number.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  // The length check above leaves room for the terminating NUL, which the + 1 copies too.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // From listen() on, the kernel queues connections, up to the backlog, before anyone calls
  // accept(). That is what lets an engine connect while the server is still starting.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP port on the loopback that was free a moment ago.
uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the kernel to pick a free one; getsockname() reads back its
  // choice. The socket is closed before returning so that the server can bind the port. 0 is
  // returned on failure.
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

// A malformed response fails the test without ending it. The engine's own failures have to arrive
// as well-formed responses too, or they would be caught here.
uint32_t Code(const std::vector<uint8_t>& response) {
  const std::optional<ResponseHeader> header = ParseResponseHeader(response);
  EXPECT_TRUE(header.has_value());
  return header ? header->code : 0xFFFFFFFFu;
}

// One server process with its state in `state_dir`.
class SwtpmServer {
 public:
  // Unix hands the server a descriptor that already listens; Tcp gives it only a port number to
  // bind. The control channel is a UNIX socket in both cases.
  enum class CommandChannel { Unix, Tcp };

  // Opens the sockets, builds the matching server options and engine address, and starts the
  // process. If a listening socket cannot be made it returns without starting anything, so a test
  // has to check started() before it uses the server.
  SwtpmServer(const std::string& swtpm, const std::string& state_dir, CommandChannel channel) {
    socket_path_ = sockets_.str() + "/tpm.sock";
    // The engine adds the same ".ctrl" to a unix: command path when it is given no control
    // address, so this name cannot change on its own.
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
    // The child has its own copies. With ours closed, the listening sockets disappear when the
    // server ends, and a later connection is refused instead of waiting in a queue nobody serves.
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
  // Declared last and so destroyed first, while the directory in sockets_ that holds the server's
  // sockets and log still exists.
  test_support::BackgroundProcess process_;
};

class SocketEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    swtpm_ = FindSwtpm();
    TPMPEI_REQUIRE_TOOL(!swtpm_.empty(), "swtpm");
    ASSERT_FALSE(state_.str().empty());
  }

  std::string swtpm_;
  // Owned by the fixture and not by SwtpmServer, so that two servers run one after the other in a
  // test can share it.
  TempDir state_;
};

TEST_F(SocketEngineTest, RoundTripAndLocalityOverUnixSockets) {
  SwtpmServer server(swtpm_, state_.str(), SwtpmServer::CommandChannel::Unix);
  ASSERT_TRUE(server.started());
  std::string error;
  // The control channel is derived from the command channel's path.
  std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), "", &error);
  ASSERT_NE(engine, nullptr) << error;

  // Connecting powered the TPM on: nothing answers before TPM2_Startup.
  EXPECT_FALSE(QueryStartupClear(*engine, &error).has_value());
  EXPECT_NE(error.find("TPM_RC_INITIALIZE"), std::string::npos) << error;
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  // The TPM is already started, and a second TPM2_Startup without a power cycle is refused.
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
  // Locality 2 comes twice in a row to cover a command that needs no change, and 1 follows it to
  // show that the earlier locality does not linger.
  for (const auto& c : cases) {
    EXPECT_EQ(Code(engine->Execute(BuildPcrReset(20), c.locality)), c.code) << "locality " << int{c.locality};
  }
}

TEST_F(SocketEngineTest, PowerCyclesAndServerRestartsKeepTheStateDirectory) {
  {
    SwtpmServer server(swtpm_, state_.str(), SwtpmServer::CommandChannel::Tcp);
    ASSERT_TRUE(server.started());
    std::string error;
    // The control address is given explicitly, since nothing in a tcp: address leads to the UNIX
    // path the control channel uses.
    std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), server.control(), &error);
    ASSERT_NE(engine, nullptr) << error;
    ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
    ASSERT_EQ(Code(engine->Execute(BuildClearControl(kTpmRhPlatform, true), 0)), kTpmRcSuccess);
    // The platform authorises and the owner hierarchy is the one disabled, so sh_enable is the
    // flag to look at after the power cycle.
    ASSERT_EQ(Code(engine->Execute(BuildHierarchyControl(kTpmRhPlatform, kTpmRhOwner, false), 0)), kTpmRcSuccess);

    engine->PowerCycle();
    EXPECT_EQ(Code(engine->Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0)),
              kTpmRcInitialize);
    ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
    const std::optional<uint32_t> permanent = QueryTpmProperty(*engine, kTpmPtPermanent, &error);
    ASSERT_TRUE(permanent.has_value()) << error;
    EXPECT_NE(*permanent & kTpmaPermanentDisableClear, 0u);  // NV
    const std::optional<StartupClearState> state = QueryStartupClear(*engine, &error);
    ASSERT_TRUE(state.has_value()) << error;
    EXPECT_TRUE(state->sh_enable);  // volatile: back after TPM2_Startup(CLEAR)
  }
  // The first server was destroyed at the end of the block above, so this one has the state
  // directory to itself. It uses the other kind of command channel, which must make no difference
  // to the stored state.
  SwtpmServer server(swtpm_, state_.str(), SwtpmServer::CommandChannel::Unix);
  ASSERT_TRUE(server.started());
  std::string error;
  std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), server.control(), &error);
  ASSERT_NE(engine, nullptr) << error;
  ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  const std::optional<uint32_t> permanent = QueryTpmProperty(*engine, kTpmPtPermanent, &error);
  ASSERT_TRUE(permanent.has_value()) << error;
  EXPECT_NE(*permanent & kTpmaPermanentDisableClear, 0u);
}

TEST_F(SocketEngineTest, ServerThatGoesAwayFailsEveryLaterExchange) {
  SwtpmServer server(swtpm_, state_.str(), SwtpmServer::CommandChannel::Unix);
  ASSERT_TRUE(server.started());
  std::string error;
  std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), server.control(), &error);
  ASSERT_NE(engine, nullptr) << error;
  ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  // Stop() waits for the process to end, so the next command cannot still reach a live server.
  server.Stop();
  // The engine makes up a well-formed response with kTpmRcFailure, so callers need no separate
  // path for a lost server.
  EXPECT_EQ(Code(engine->Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0)), kTpmRcFailure);
  // Neither call is checked for a result: both have to return although the server is gone, and
  // must not bring the engine back.
  engine->PowerCycle();
  engine->SetCancel(true);
  // Locality 2 differs from the 0 used so far, so this also covers a command that would first need
  // a locality change.
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 2)), kTpmRcFailure);
}

TEST(SocketEngine, UnusableAddressesAreRefusedWithAReason) {
  TempDir dir;
  const std::string missing = "unix:" + dir.str() + "/nobody-listens";
  // Each row has to fail for its own reason, which is matched as a part of the message. 65535 is a
  // valid port but is refused as a command port when no control address is given. 99999999999 cut
  // to 16 bits would be 59391, a usable port, so the range has to be checked before narrowing.
  // "23a1" must not pass as 23. The row with "ftp:x" has a good command address, so its reason
  // concerns the control address. The last row shows the derived ".ctrl" path.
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
      {"tcp:127.0.0.1:65535", "", "PORT must be at most 65534"},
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

// --- the byte streams, against a scripted server ------------------------------
//
// A server of our own on a thread, answering from a script, shows what the
// engine does with answers a real server never gives.

struct ScriptedAnswer {
  // Each chunk is a send of its own, so the engine can receive a response in pieces. With no
  // chunks the command gets no answer.
  std::vector<std::vector<uint8_t>> chunks;  // sent one after another
  bool close_after = false;                  // then the command channel is closed
};

// Plays both channels of a TPM server on one thread. A test sets the scripted results, calls
// Start(), drives the engine, destroys it and calls Join(). What arrived may be read only after
// Join(), because the thread fills those vectors without a lock. The script must not change after
// Start() for the same reason.
class ScriptedServer {
 public:
  // The sockets listen from construction on, so the engine can connect before the thread reaches
  // accept().
  ScriptedServer() {
    data_path_ = dir_.str() + "/tpm.sock";
    data_listen_ = ListenUnix(data_path_);
    control_listen_ = ListenUnix(data_path_ + ".ctrl");
  }
  // Joins before closing, because the thread still uses the listening sockets. The thread ends
  // when the engine's connections do, so the engine has to go first; tests declare it after the
  // server, which gives that order on an early return too.
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    close(data_listen_);
    close(control_listen_);
  }

  // Answers to the control channel: by request code, the result sent back.
  uint32_t init_result = 0;
  // By default every locality is accepted; a nonzero result refuses it.
  std::function<uint32_t(uint8_t)> locality_result = [](uint8_t) { return 0u; };
  std::vector<ScriptedAnswer> answers;  // one per command, in order

  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }
  // Waits for the server to see both channels closed.
  void Join() {
    // The check lets the destructor run after an explicit Join(), when there is no thread left to
    // join.
    if (thread_.joinable()) thread_.join();
  }
  std::string server() const { return "unix:" + data_path_; }

  // What arrived, in order.
  std::vector<std::vector<uint8_t>> commands;
  std::vector<uint32_t> control_requests;
  std::vector<uint8_t> localities;

 private:
  // A stream read may return fewer bytes than asked for, so it repeats until all have come. End of
  // stream and errors both give false, which the callers take as a closed connection.
  static bool ReadFully(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t got = read(fd, data, size);
      if (got <= 0) return false;
      data += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would kill
  // the whole test program. The error is dropped here, because the next read on that connection
  // reports the loss.
  static void WriteFully(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<size_t>(sent);
    }
  }
  // Most significant byte first, the TPM's byte order: 0x1C4 becomes 00 00 01 C4. The shift is
  // signed so that it can reach -8 and end the loop.
  static void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  }

  // false once the control connection is gone.
  bool ServeControl(int fd) {
    uint8_t code_bytes[4];
    if (!ReadFully(fd, code_bytes, 4)) return false;
    const uint32_t code = (uint32_t{code_bytes[0]} << 24) | (uint32_t{code_bytes[1]} << 16) |
                          (uint32_t{code_bytes[2]} << 8) | code_bytes[3];
    control_requests.push_back(code);
    // Other requests are answered with success, and nothing beyond their four code bytes is read.
    uint32_t result = 0;
    // Power-on carries four bytes of flags. Their value is ignored, but they have to be read, or
    // they would be taken for the next request code.
    if (code == 2) {
      uint8_t flags[4];
      if (!ReadFully(fd, flags, 4)) return false;
      result = init_result;
    } else if (code == 5) {
      uint8_t locality = 0;
      if (!ReadFully(fd, &locality, 1)) return false;
      localities.push_back(locality);
      result = locality_result(locality);
    }
    std::vector<uint8_t> answer;
    Put32(answer, result);
    WriteFully(fd, answer);
    return true;
  }

  // false once the command connection is gone or closed by the script.
  bool ServeCommand(int fd) {
    // A TPM command starts with ten bytes: a two-byte tag, a four-byte size and a four-byte
    // command code.
    uint8_t header[10];
    if (!ReadFully(fd, header, sizeof(header))) return false;
    // The size counts the header as well: a TPM2_Startup of 12 bytes leaves 2 to read after these
    // ten.
    const uint32_t size =
        (uint32_t{header[2]} << 24) | (uint32_t{header[3]} << 16) | (uint32_t{header[4]} << 8) | header[5];
    std::vector<uint8_t> command(header, header + sizeof(header));
    // Never less than the header, so the subtraction on the next line cannot wrap around.
    command.resize(std::max<uint32_t>(size, sizeof(header)));
    if (!ReadFully(fd, command.data() + sizeof(header), command.size() - sizeof(header))) return false;
    // Taken before the command is added, so the first command uses answers[0].
    const size_t index = commands.size();
    commands.push_back(command);
    // A command beyond the end of the script is still recorded, then its connection is closed
    // without an answer.
    if (index >= answers.size()) return false;
    for (const std::vector<uint8_t>& chunk : answers[index].chunks) WriteFully(fd, chunk);
    return !answers[index].close_after;
  }

  // Serves both channels until the engine has closed them. Control comes first, because the engine
  // connects there and powers the TPM on before it opens the command channel; from then on poll()
  // takes requests from either side in whatever order they come.
  void Serve() {
    const int control = accept(control_listen_, nullptr, nullptr);
    if (control < 0) return;
    // The power-on comes before the command channel is connected.
    if (!ServeControl(control)) {
      close(control);
      return;
    }
    int data = -1;
    bool control_open = true;
    bool data_open = false;
    bool data_accepted = false;
    while (control_open || data_open) {
      // poll() skips negative descriptors. The second slot first waits for the command connection,
      // then for commands on it, and is switched off for good once that connection ends, so a
      // second one is never accepted.
      pollfd fds[2] = {{control_open ? control : -1, POLLIN, 0},
                       {data_open ? data : (data_accepted ? -1 : data_listen_), POLLIN, 0}};
      // There is no time limit: the loop depends on the engine closing its connections.
      if (poll(fds, 2, -1) <= 0) break;
      // POLLHUP counts as readable so that a closed connection reaches the read, which then
      // reports the end.
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0 && !ServeControl(control)) control_open = false;
      if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        if (!data_accepted) {
          data = accept(data_listen_, nullptr, nullptr);
          data_accepted = true;
          data_open = data >= 0;
        } else if (!ServeCommand(data)) {
          data_open = false;
          close(data);
        }
      }
      // Without a command channel the engine can only be closing.
      if (!data_accepted && !control_open) break;
    }
    close(control);
  }

  TempDir dir_;
  std::string data_path_;
  int data_listen_ = -1;
  int control_listen_ = -1;
  std::thread thread_;
};

// Builds a response whose header claims `size` bytes while actual_size are really produced, so the
// two can disagree: Response(40, 0, 20) announces 40 and delivers 20. It is never shorter than the
// ten-byte header. Each byte after the header holds its own index, so lost or reordered pieces
// show up in a comparison.
std::vector<uint8_t> Response(uint32_t size, uint32_t code, size_t actual_size) {
  std::vector<uint8_t> out = {0x80,
                              0x01,
                              static_cast<uint8_t>(size >> 24),
                              static_cast<uint8_t>(size >> 16),
                              static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size),
                              static_cast<uint8_t>(code >> 24),
                              static_cast<uint8_t>(code >> 16),
                              static_cast<uint8_t>(code >> 8),
                              static_cast<uint8_t>(code)};
  for (size_t i = out.size(); i < actual_size; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

TEST(SocketEngineStream, ResponsesAreReassembledFromAnyNumberOfPieces) {
  ScriptedServer server;
  const std::vector<uint8_t> whole = Response(27, 0, 27);
  const std::vector<uint8_t> header_only = Response(10, 0x100, 10);
  // The first answer comes whole. The second is cut at 3, inside the header, and at 11, one byte
  // into the body. The third is only a header and is cut at 9, so its last byte comes alone.
  server.answers = {
      {{whole}},
      {{{whole.begin(), whole.begin() + 3},
        {whole.begin() + 3, whole.begin() + 11},
        {whole.begin() + 11, whole.end()}}},
      {{{header_only.begin(), header_only.begin() + 9}, {header_only.begin() + 9, header_only.end()}}},
  };
  server.Start();
  std::string error;
  std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), "", &error);
  ASSERT_NE(engine, nullptr) << error;
  EXPECT_EQ(engine->Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0), whole);
  EXPECT_EQ(engine->Execute(BuildStartup(), 0), whole);
  EXPECT_EQ(engine->Execute(BuildShutdown(), 0), header_only);
  // Destroying the engine closes both channels, which ends the server thread; Join() would wait
  // forever without it.
  engine.reset();
  server.Join();
  ASSERT_EQ(server.commands.size(), 3u);
  // The command bytes have to reach the server unchanged.
  EXPECT_EQ(server.commands[0], BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1));
  EXPECT_EQ(server.commands[2], BuildShutdown());
  // Power-on, then the locality once: it did not change afterwards.
  EXPECT_EQ(server.control_requests, (std::vector<uint32_t>{2, 5}));
}

// An answer that cannot be a response leaves the stream out of step: that
// exchange and every later one fail without another byte on the wire.
TEST(SocketEngineStream, MalformedOrCutAnswersFailTheEngineForGood) {
  // The first three rows are wrong by their header alone: 9 and 0 are below the ten header bytes,
  // and 0x00100000 is a megabyte. The others close the connection too early, after 3 bytes of
  // header, after 20 of 40 announced bytes, or with nothing sent.
  const struct {
    const char* what;
    ScriptedAnswer answer;
  } cases[] = {
      {"size below the header", {{Response(9, 0, 10)}}},
      {"size zero", {{Response(0, 0, 10)}}},
      {"size beyond any TPM buffer", {{Response(0x00100000, 0, 10)}}},
      {"closed inside the header", {{{0x80, 0x01, 0x00}}, true}},
      {"closed inside the body", {{Response(40, 0, 20)}, true}},
      {"closed without an answer", {{}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server;
    // The second answer is a good one. An engine that sent another command would get success, and
    // the test would notice.
    server.answers = {c.answer, {{Response(10, 0, 10)}}};
    server.Start();
    std::string error;
    std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), "", &error);
    ASSERT_NE(engine, nullptr) << error;
    EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcFailure);
    EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcFailure);
    // A power cycle must not revive the engine, nor even be sent: the requests checked below hold
    // only the first power-on and the first locality.
    engine->PowerCycle();
    EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcFailure);
    engine.reset();
    server.Join();
    EXPECT_EQ(server.commands.size(), 1u);
    EXPECT_EQ(server.control_requests, (std::vector<uint32_t>{2, 5}));
  }
}

TEST(SocketEngineStream, RefusedLocalityFailsOnlyThatCommand) {
  ScriptedServer server;
  // Any nonzero result refuses the change; localities other than 4 are accepted.
  server.locality_result = [](uint8_t locality) { return locality == 4 ? 0x3Du : 0u; };
  // Two answers for three commands, since the refused one must not use up an answer.
  server.answers = {{{Response(10, 0, 10)}}, {{Response(10, 0, 10)}}};
  server.Start();
  std::string error;
  std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), "", &error);
  ASSERT_NE(engine, nullptr) << error;
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 3)), kTpmRcSuccess);
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 4)), kTpmRcFailure);
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 3)), kTpmRcSuccess);
  engine.reset();
  server.Join();
  // The refused command never reached the TPM; locality 3 still held, so it
  // was not asked for again.
  EXPECT_EQ(server.commands.size(), 2u);
  EXPECT_EQ(server.localities, (std::vector<uint8_t>{3, 4}));
}

TEST(SocketEngineStream, FailedPowerOnIsReported) {
  // A TPM_RESULT is a failure of the TPM; four bytes of text, or a number
  // no TPM_RESULT reaches, come from a server of another kind.
  const struct {
    uint32_t result;
    const char* reason;
  } cases[] = {{0x09, "the TPM server failed to initialise the TPM (result 9)"},
               {0x48545450,
                "is not a TPM simulator's control channel: it answered the power-on request with "
                "\"HTTP...\""},
               {0x00010000,
                "is not a TPM simulator's control channel: it answered the power-on request with "
                "0x00010000"}};
  // The bytes of 0x48545450 are the letters H, T, T, P, as in the start of a web server's reply,
  // so the message shows them as text. 0x00010000 is not printable and is shown in hexadecimal,
  // while 9 passes for a real TPM result.
  for (const auto& c : cases) {
    ScriptedServer server;
    server.init_result = c.result;
    server.Start();
    std::string error;
    EXPECT_EQ(MakeSocketEngine(server.server(), "", &error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // No engine was returned to destroy, so the failed attempt must have closed its own control
    // connection for this to return.
    server.Join();
    EXPECT_TRUE(server.commands.empty());
  }
}

TEST(SocketEngineStream, LostServerIsTheEngineFault) {
  ScriptedServer server;
  // The first command is answered; the second finds its connection closed with nothing sent.
  server.answers = {{{Response(10, 0, 10)}}, {{}, true}};
  server.Start();
  std::string error;
  std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), "", &error);
  ASSERT_NE(engine, nullptr) << error;
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  // Fault() is empty for as long as the exchanges work.
  EXPECT_EQ(engine->Fault(), "");
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcFailure);
  // The message names the server by the address the caller gave, and has this wording although the
  // connection was closed rather than silent.
  EXPECT_EQ(engine->Fault(), "the TPM server " + server.server() + ": no response to a command (time-out 3 s)");
  engine.reset();
  server.Join();
}

}  // namespace
}  // namespace sim
