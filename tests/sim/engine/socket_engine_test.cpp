// The socket engine's own behaviour: against a real software TPM server
// that each test starts on its own sockets and its own state directory
// (tests/sim/engine/engine_servers.h), a server that goes away; the addresses it
// refuses; and, against a scripted server, the byte streams a real server
// never sends. What every engine does is in engine_contract_test.cpp.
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
#include "tests/sim/engine/engine_servers.h"
#include "tests/support/required_tool.h"

namespace sim {
namespace {

// Tests in this fixture talk to a real swtpm process. FindSwtpm gives an empty string when no
// executable of that name is on PATH, so the tool check has to come before a server is started.
// GoogleTest builds a new fixture object for each test, so the TPM state does not carry over from
// one to the next.
class SocketEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    swtpm_ = FindSwtpm();
    TPMPEI_REQUIRE_TOOL(!swtpm_.empty(), "swtpm");
    ASSERT_FALSE(state_.str().empty());
  }

  std::string swtpm_;
  TempDir state_;
};

// Once the server is gone, Execute must still return, with kTpmRcFailure as the response code. The
// Startup before Stop matters: it proves that the engine worked, so the later failures come from
// the loss and not from a bad set-up.
TEST_F(SocketEngineTest, ServerThatGoesAwayFailsEveryLaterExchange) {
  SwtpmServer server(swtpm_, state_.str(), SwtpmServer::CommandChannel::Unix);
  ASSERT_TRUE(server.started());
  std::string error;
  std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), server.control(), &error);
  ASSERT_NE(engine, nullptr) << error;
  ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  // Stop waits for the process to end, so the next command cannot race with a server that is still
  // answering.
  server.Stop();
  EXPECT_EQ(Code(engine->Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0)), kTpmRcFailure);
  // A power cycle and a cancel on a dead server must return too, and the power cycle must not
  // bring the engine back. The last command uses locality 2 where the earlier ones used 0, so a
  // needed change of locality is covered as well.
  engine->PowerCycle();
  engine->SetCancel(true);
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 2)), kTpmRcFailure);
}

TEST(SocketEngine, UnusableAddressesAreRefusedWithAReason) {
  TempDir dir;
  // The directory exists but has no socket in it, so the address is well formed and only the
  // connection fails. The expected reason names the path with .ctrl added: an empty control
  // address is derived from the server address, and the control channel is connected first.
  const std::string missing = "unix:" + dir.str() + "/nobody-listens";
  const struct {
    std::string server;
    std::string control;
    // A part of the error text that must be present, not the whole message.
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
  // The port cases guard against silent narrowing: 99999999999 cut to 16 bits would be 59391, a
  // usable port, and 65536 would become 0. The ftp:x case pairs a valid server address with a bad
  // control address and expects the complaint about the format, not about a connection.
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
  // Each chunk is written on its own, but a stream socket keeps no message boundaries, so the
  // engine may still receive several at once.
  std::vector<std::vector<uint8_t>> chunks;  // sent one after another
  bool close_after = false;                  // then the command channel is closed
};

// One thread serves one control connection and one command connection. There is no lock: a test
// fills in the results and answers before Start, and reads what arrived only after Join. The
// listening sockets exist from construction on, so the engine can connect before the thread gets
// to accept.
class ScriptedServer {
 public:
  ScriptedServer() {
    data_path_ = dir_.str() + "/tpm.sock";
    data_listen_ = ListenUnix(data_path_);
    control_listen_ = ListenUnix(data_path_ + ".ctrl");
  }
  // The thread uses the listening sockets, so it is joined before they are closed. That join waits
  // for the engine to close its channels; the tests therefore declare the server before the
  // engine, so that an early return from a failed ASSERT destroys the engine first.
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    close(data_listen_);
    close(control_listen_);
  }

  // Answers to the control channel: by request code, the result sent back.
  uint32_t init_result = 0;
  // Runs on the server thread. The default grants every locality; a result other than 0 is a
  // refusal.
  std::function<uint32_t(uint8_t)> locality_result = [](uint8_t) { return 0u; };
  std::vector<ScriptedAnswer> answers;  // one per command, in order

  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }
  // Waits for the server to see both channels closed.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string server() const { return "unix:" + data_path_; }

  // What arrived, in order.
  std::vector<std::vector<uint8_t>> commands;
  std::vector<uint32_t> control_requests;
  std::vector<uint8_t> localities;

 private:
  // A read may return fewer bytes than asked for, hence the loop. End of stream and a read error
  // both give false, and the callers treat either as a lost connection.
  static bool ReadFully(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t got = read(fd, data, size);
      if (got <= 0) return false;
      data += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
  // the whole test process. The rest of the bytes is then dropped, and the next read reports the
  // lost connection.
  static void WriteFully(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<size_t>(sent);
    }
  }
  // Most significant byte first, as on the wire: 0x3D goes out as 00 00 00 3D.
  static void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  }

  // false once the control connection is gone.
  bool ServeControl(int fd) {
    uint8_t code_bytes[4];
    if (!ReadFully(fd, code_bytes, 4)) return false;
    const uint32_t code = (uint32_t{code_bytes[0]} << 24) | (uint32_t{code_bytes[1]} << 16) |
                          (uint32_t{code_bytes[2]} << 8) | code_bytes[3];
    // Recorded before the payload is read, so a request that is cut off after its code still shows
    // up.
    control_requests.push_back(code);
    uint32_t result = 0;
    if (code == 2) {
      // The flags are not checked, but they must be consumed: left in the stream, they would be
      // read as the code of the next request.
      uint8_t flags[4];
      if (!ReadFully(fd, flags, 4)) return false;
      result = init_result;
    } else if (code == 5) {
      uint8_t locality = 0;
      if (!ReadFully(fd, &locality, 1)) return false;
      // Noted before the verdict, so refused localities are in the list too.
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
    // A command starts with a two-byte tag, a four-byte size and a four-byte code. The size counts
    // these ten bytes as well.
    uint8_t header[10];
    if (!ReadFully(fd, header, sizeof(header))) return false;
    const uint32_t size =
        (uint32_t{header[2]} << 24) | (uint32_t{header[3]} << 16) | (uint32_t{header[4]} << 8) | header[5];
    std::vector<uint8_t> command(header, header + sizeof(header));
    // The lower bound keeps the header whole and the subtraction below from wrapping around. A
    // size of 12 leaves 2 bytes to read; a size of 4 is raised to 10 and leaves none.
    command.resize(std::max<uint32_t>(size, sizeof(header)));
    if (!ReadFully(fd, command.data() + sizeof(header), command.size() - sizeof(header))) return false;
    const size_t index = commands.size();
    commands.push_back(command);
    // A command beyond the end of the script is still recorded, then the channel is closed without
    // an answer.
    if (index >= answers.size()) return false;
    for (const std::vector<uint8_t>& chunk : answers[index].chunks) WriteFully(fd, chunk);
    return !answers[index].close_after;
  }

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
      // poll ignores an entry whose descriptor is -1, which is how a closed channel drops out. The
      // second entry watches the listening socket until the command connection is accepted, then
      // that connection, and nothing once it is closed.
      pollfd fds[2] = {{control_open ? control : -1, POLLIN, 0},
                       {data_open ? data : (data_accepted ? -1 : data_listen_), POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0) break;
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0 && !ServeControl(control)) control_open = false;
      if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        if (!data_accepted) {
          data = accept(data_listen_, nullptr, nullptr);
          data_accepted = true;
          data_open = data >= 0;
        } else if (!ServeCommand(data)) {
          // Only the command channel ends here. The loop goes on serving control requests until
          // the engine closes that channel, so a request sent after a scripted close would still
          // be recorded.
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

// The size field and the real length are separate, so a header can lie: Response(40, 0, 20)
// announces 40 bytes and holds 20. Each filler byte is its own index, which makes lost or swapped
// pieces visible. The result is never shorter than the ten header bytes.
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
  // The second answer arrives as 3, 8 and 16 bytes: the first cut falls inside the size field, the
  // second one byte into the body. The third is a bare header whose last byte comes alone.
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
  // Destroying the engine closes both channels, which lets the server thread finish. Join would
  // wait forever while the engine is alive.
  engine.reset();
  server.Join();
  ASSERT_EQ(server.commands.size(), 3u);
  EXPECT_EQ(server.commands[0], BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1));
  EXPECT_EQ(server.commands[2], BuildShutdown());
  // Power-on, then the locality once: it did not change afterwards.
  EXPECT_EQ(server.control_requests, (std::vector<uint32_t>{2, 5}));
}

// An answer that cannot be a response leaves the stream out of step: that
// exchange and every later one fail without another byte on the wire.
TEST(SocketEngineStream, MalformedOrCutAnswersFailTheEngineForGood) {
  // In the first three cases the channel stays open, so the engine has to reject the size field by
  // itself; in the others the stream ends early.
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
    // The second answer is a valid one that must never be used: if the engine sent another
    // command, it would succeed and the checks below would fail.
    server.answers = {c.answer, {{Response(10, 0, 10)}}};
    server.Start();
    std::string error;
    std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), "", &error);
    ASSERT_NE(engine, nullptr) << error;
    EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcFailure);
    EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcFailure);
    engine->PowerCycle();
    EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcFailure);
    engine.reset();
    server.Join();
    EXPECT_EQ(server.commands.size(), 1u);
    // The 2 belongs to the creation of the engine and the 5 to the first command. PowerCycle on
    // the failed engine adds no further 2.
    EXPECT_EQ(server.control_requests, (std::vector<uint32_t>{2, 5}));
  }
}

TEST(SocketEngineStream, RefusedLocalityFailsOnlyThatCommand) {
  ScriptedServer server;
  server.locality_result = [](uint8_t locality) { return locality == 4 ? 0x3Du : 0u; };
  // Two answers are enough for three calls, because the command at locality 4 is not sent.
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
  // 0x48545450 is the ASCII text HTTP, so the error quotes it; the bytes of 0x00010000 are not
  // printable and are shown as a number.
  for (const auto& c : cases) {
    ScriptedServer server;
    server.init_result = c.result;
    server.Start();
    std::string error;
    EXPECT_EQ(MakeSocketEngine(server.server(), "", &error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Join returns only if the failed creation has closed its control connection.
    server.Join();
    EXPECT_TRUE(server.commands.empty());
  }
}

// Fault is empty while the engine works and holds the reason once it has failed. The whole text is
// compared, so a change to its wording or to the 3 s limit shows up here.
TEST(SocketEngineStream, LostServerIsTheEngineFault) {
  ScriptedServer server;
  server.answers = {{{Response(10, 0, 10)}}, {{}, true}};
  server.Start();
  std::string error;
  std::unique_ptr<TpmEngine> engine = MakeSocketEngine(server.server(), "", &error);
  ASSERT_NE(engine, nullptr) << error;
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  EXPECT_EQ(engine->Fault(), "");
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcFailure);
  EXPECT_EQ(engine->Fault(), "the TPM server " + server.server() + ": no response to a command (time-out 3 s)");
  engine.reset();
  server.Join();
}

}  // namespace
}  // namespace sim
