// An external software TPM reached through its sockets.
//
// The command channel carries raw TPM 2.0 command and response blocks. The
// control channel carries the emulator's out-of-band requests, each a 32-bit
// big-endian code with its arguments, answered by a 32-bit result (0 is
// success): power-on initialisation, the locality of later commands, and the
// cancel line. Connecting powers the TPM on, as a machine reset would, so a
// boot on the simulator always meets a TPM that needs TPM2_Startup.
//
// A server that stops answering must not hang a test or the tool: every
// socket has a send and receive time-out of a few seconds (the commands of a
// boot take milliseconds), after which the exchange fails with
// TPM_RC_FAILURE and the engine stays failed (the byte stream can no longer
// be trusted to be in step), with the reason as its Fault().

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/engine/engine.h"

namespace sim {
namespace {

// Control-channel requests.
constexpr uint32_t kCtrlInit = 2;
constexpr uint32_t kCtrlSetLocality = 5;
constexpr uint32_t kCtrlCancelCommand = 9;

constexpr uint32_t kResponseHeaderSize = 10;
// Larger than any response of a TPM 2.0 with its usual 4 KiB buffers; a
// size beyond it means the stream is garbage.
constexpr uint32_t kMaxResponseSize = 64 * 1024;

std::vector<uint8_t> FailureResponse() {
  // TPM_ST_NO_SESSIONS, size 10, TPM_RC_FAILURE.
  return {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x01};
}

uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

struct Endpoint {
  bool unix_socket = false;
  std::string path;  // UNIX socket
  std::string host;  // TCP
  uint32_t port = 0;
};

bool ParseEndpoint(const std::string& text, Endpoint* out, std::string* error) {
  if (text.rfind("unix:", 0) == 0) {
    out->unix_socket = true;
    out->path = text.substr(5);
    if (out->path.empty()) {
      *error = "\"" + text + "\": the UNIX socket path is empty";
      return false;
    }
    if (out->path.size() >= sizeof(sockaddr_un::sun_path)) {
      *error = "\"" + text + "\": the UNIX socket path is too long";
      return false;
    }
    return true;
  }
  if (text.rfind("tcp:", 0) == 0) {
    const std::string rest = text.substr(4);
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
      *error = "\"" + text + "\": expected tcp:HOST:PORT";
      return false;
    }
    out->host = rest.substr(0, colon);
    // An IPv6 address stands in brackets, as in a URL: tcp:[::1]:2321.
    if (out->host.size() > 2 && out->host.front() == '[' && out->host.back() == ']') {
      out->host = out->host.substr(1, out->host.size() - 2);
    }
    const std::string port = rest.substr(colon + 1);
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) {
        *error = "\"" + text + "\": the port is not a number from 1 to 65535";
        return false;
      }
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) {
      *error = "\"" + text + "\": the port is not a number from 1 to 65535";
      return false;
    }
    out->port = value;
    return true;
  }
  *error = "\"" + text + "\": expected unix:PATH or tcp:HOST:PORT";
  return false;
}

// The control channel answers with a TPM_RESULT: small numbers. Four bytes
// of text ("HTTP") or anything this large come from another kind of server.
constexpr uint32_t kLargestControlResult = 0xFFFF;

// The four bytes of an answer, as text when they are printable.
std::string AnswerText(uint32_t answer) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((answer >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E) {
      char hex[16];
      std::snprintf(hex, sizeof(hex), "0x%08X", answer);
      return hex;
    }
    text += c;
  }
  return "\"" + text + "...\"";
}

void SetTimeouts(int fd) {
  timeval timeout{};
  timeout.tv_sec = kServerTimeoutSeconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

std::string ConnectError() {
  if (errno == EINPROGRESS || errno == EAGAIN) {
    return "no answer within " + std::to_string(kServerTimeoutSeconds) + " s";
  }
  return std::strerror(errno);
}

// A connected stream socket, or -1 with `error` set.
int Connect(const Endpoint& endpoint, const std::string& name, std::string* error) {
  if (endpoint.unix_socket) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = "socket: " + std::string(std::strerror(errno));
      return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, endpoint.path.c_str(), endpoint.path.size() + 1);
    SetTimeouts(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      *error = "cannot connect to " + name + ": " + ConnectError();
      close(fd);
      return -1;
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(endpoint.host.c_str(), std::to_string(endpoint.port).c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve " + name + ": " + gai_strerror(rc);
    return -1;
  }
  std::string last = "no address";
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    // On Linux the send time-out bounds the connection attempt too.
    SetTimeouts(fd);
    if (connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
      freeaddrinfo(found);
      return fd;
    }
    last = ConnectError();
    close(fd);
  }
  freeaddrinfo(found);
  *error = "cannot connect to " + name + ": " + last;
  return -1;
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool ReceiveAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // closed, error or time-out
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

class SocketEngine final : public TpmEngine {
 public:
  explicit SocketEngine(int control_fd) : control_fd_(control_fd) {}
  ~SocketEngine() override {
    if (data_fd_ >= 0) close(data_fd_);
    close(control_fd_);
  }
  void AttachCommandChannel(int data_fd) { data_fd_ = data_fd; }

  // Power-on: initialises the TPM, which then needs TPM2_Startup.
  bool PowerOn(const std::string& name, std::string* error) {
    uint32_t result = 0;
    if (!Control({kCtrlInit, 0}, {}, &result)) {
      *error = name + " does not answer the power-on request (" + std::to_string(kServerTimeoutSeconds) +
               " s time-out, or the connection closed)";
      return false;
    }
    if (result > kLargestControlResult) {
      *error = name + " is not a TPM simulator's control channel: it answered the power-on request with " +
               AnswerText(result);
      return false;
    }
    if (result != 0) {
      *error = "the TPM server failed to initialise the TPM (result " + std::to_string(result) + ")";
      return false;
    }
    return true;
  }

  std::vector<uint8_t> Execute(std::span<const uint8_t> command, uint8_t locality) override {
    if (!fault_.empty()) return FailureResponse();
    if (!locality_set_ || locality != locality_) {
      uint32_t result = 0;
      if (!Control({kCtrlSetLocality}, {locality}, &result)) return Break("the control channel stopped answering");
      // A locality the server refuses (e.g. 4 on a server that rejects it)
      // fails the command; the TPM stays at its previous locality.
      if (result != 0) return FailureResponse();
      locality_ = locality;
      locality_set_ = true;
    }
    if (!SendAll(data_fd_, command.data(), command.size())) return Break("the command channel closed");
    uint8_t header[kResponseHeaderSize];
    if (!ReceiveAll(data_fd_, header, sizeof(header))) return Break("no response to a command");
    const uint32_t size = Get32(header + 2);
    if (size < kResponseHeaderSize || size > kMaxResponseSize) {
      return Break("an answer that is no TPM response (responseSize " + std::to_string(size) + ")");
    }
    std::vector<uint8_t> response(header, header + sizeof(header));
    response.resize(size);
    if (!ReceiveAll(data_fd_, response.data() + kResponseHeaderSize, size - kResponseHeaderSize)) {
      return Break("a response cut short");
    }
    return response;
  }

  void PowerCycle() override {
    if (!fault_.empty()) return;
    uint32_t result = 0;
    // A TPM that does not come back answers its next command with
    // TPM_RC_FAILURE.
    if (!Control({kCtrlInit, 0}, {}, &result)) (void)Break("the control channel stopped answering");
  }

  void SetCancel(bool asserted) override {
    // The exchange is synchronous: a command has run to completion before
    // the line can be raised, so raising it is all there is to pass on.
    if (!asserted || !fault_.empty()) return;
    uint32_t result = 0;
    if (!Control({kCtrlCancelCommand}, {}, &result)) (void)Break("the control channel stopped answering");
  }

  std::string Fault() const override { return fault_; }
  void SetName(std::string name) { name_ = std::move(name); }

 private:
  std::vector<uint8_t> Break(const std::string& what) {
    if (fault_.empty()) {
      fault_ = name_ + ": " + what + " (time-out " + std::to_string(kServerTimeoutSeconds) + " s)";
    }
    return FailureResponse();
  }

  bool Control(std::initializer_list<uint32_t> words, std::initializer_list<uint8_t> bytes, uint32_t* result) {
    std::vector<uint8_t> request;
    for (uint32_t word : words) Put32(request, word);
    request.insert(request.end(), bytes.begin(), bytes.end());
    uint8_t answer[4];
    if (!SendAll(control_fd_, request.data(), request.size()) || !ReceiveAll(control_fd_, answer, sizeof(answer))) {
      return false;
    }
    *result = Get32(answer);
    return true;
  }

  int data_fd_ = -1;
  int control_fd_;
  uint8_t locality_ = 0;
  bool locality_set_ = false;
  std::string name_ = "the TPM server";
  std::string fault_;  // set once the stream is out of step
};

}  // namespace

std::unique_ptr<TpmEngine> MakeSocketEngine(const std::string& server, const std::string& control, std::string* error) {
  std::string ignored;
  std::string& message = error != nullptr ? *error : ignored;
  Endpoint data;
  if (!ParseEndpoint(server, &data, &message)) return nullptr;
  Endpoint ctrl;
  std::string control_text = control;
  if (control_text.empty()) {
    if (data.unix_socket) {
      control_text = "unix:" + data.path + ".ctrl";
    } else if (data.port == 65535) {
      message = "\"" + server + "\": the control channel is on PORT+1, so PORT must be at most 65534";
      return nullptr;
    } else {
      const bool ipv6 = data.host.find(':') != std::string::npos;
      control_text = "tcp:" + (ipv6 ? "[" + data.host + "]" : data.host) + ":" + std::to_string(data.port + 1);
    }
  }
  if (!ParseEndpoint(control_text, &ctrl, &message)) return nullptr;

  // The control channel first, and the power-on through it: the server
  // answers there only once it is fully up, its command channel listening.
  const int control_fd = Connect(ctrl, "the TPM server's control channel " + control_text, &message);
  if (control_fd < 0) return nullptr;
  auto engine = std::make_unique<SocketEngine>(control_fd);
  if (!engine->PowerOn("the TPM server's control channel " + control_text, &message)) return nullptr;
  const int data_fd = Connect(data, "the TPM server " + server, &message);
  if (data_fd < 0) return nullptr;
  engine->AttachCommandChannel(data_fd);
  engine->SetName("the TPM server " + server);
  return engine;
}

}  // namespace sim
