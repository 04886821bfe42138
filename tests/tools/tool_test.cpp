// tpmpei-run as integrators use it: the JSON document's fields, what goes
// to standard output and standard error, exit statuses, the timeline file,
// and a boot against an external swtpm that tpm2-tools inspect afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/required_tool.h"
#include "tools/boot_run.h"
#include "tools/report.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tool::Json;

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tpmpei-tool-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ToolRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs a program with standard output and error in files of `dir`.
ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
  const fs::path out = dir / "stdout", err = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  ToolRun run;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

ToolRun RunTool(const std::vector<std::string>& args, const fs::path& dir) { return RunProgram(TPMPEI_RUN, args, dir); }

const Json* Path(const Json& doc, std::initializer_list<const char*> keys) {
  const Json* at = &doc;
  for (const char* key : keys) {
    at = at->Get(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// ---------------------------------------------------------------------------

TEST(JsonReport, CarriesEveryFieldOfTheDefaultLockdown) {
  tool::RunOptions options;
  tool::BootReport report;
  std::string error;
  ASSERT_TRUE(tool::RunBoot(options, &report, &error)) << error;
  const Json doc = tool::JsonReport(report);

  // The TPM as the engine reports it: started, all three disabled, shut down.
  for (const char* field : {"ph_enable", "sh_enable", "eh_enable"}) {
    const Json* value = Path(doc, {"tpm", field});
    ASSERT_NE(value, nullptr) << field;
    EXPECT_EQ(value->Bool(), false) << field;
  }
  EXPECT_EQ(Path(doc, {"tpm", "shutdown"})->Bool(), true);

  const Json* commands = doc.Get("commands");
  ASSERT_NE(commands, nullptr);
  const char* const codes[] = {"TPM2_Startup", "TPM2_HierarchyControl", "TPM2_HierarchyControl",
                               "TPM2_HierarchyControl", "TPM2_Shutdown"};
  ASSERT_EQ(commands->Size(), std::size(codes));
  for (size_t i = 0; i < std::size(codes); ++i) {
    const Json& command = *commands->At(i);
    EXPECT_EQ(command.Get("device")->Str(), "discrete");
    EXPECT_EQ(command.Get("code")->Str(), codes[i]);
    EXPECT_EQ(command.Get("status")->Str(), "EFI_SUCCESS");
    EXPECT_EQ(command.Get("response_code")->Int(), 0);
  }

  EXPECT_TRUE(Path(doc, {"router", "active"})->IsNull());
  EXPECT_EQ(Path(doc, {"router", "pending_selection"})->Str(), "00000000-0000-0000-0000-000000000000");
  const Json* candidates = Path(doc, {"router", "candidates"});
  ASSERT_EQ(candidates->Size(), 2u);
  EXPECT_EQ(candidates->At(0)->Str(), "286BF25A-C2C3-408C-B3B4-25E6758B7317");
  EXPECT_EQ(candidates->At(1)->Str(), "93D66F66-55DA-4F03-9B5F-32CF9E543B3A");

  EXPECT_EQ(Path(doc, {"pcd", "interface_type_cache"})->Int(), 2);
  EXPECT_EQ(Path(doc, {"pcd", "idle_bypass_cache"})->Int(), 0xFF);
  EXPECT_EQ(Path(doc, {"pcd", "discrete_enabled"})->Bool(), true);
  EXPECT_EQ(Path(doc, {"pcd", "crb_only_enabled"})->Bool(), false);
  EXPECT_EQ(Path(doc, {"pcd", "selection"})->Str(), "00000000-0000-0000-0000-000000000000");
  ASSERT_NE(doc.Get("perf_records"), nullptr);
  EXPECT_EQ(doc.Get("perf_records")->Size(), 0u);
  ASSERT_NE(doc.Get("virtual_time_us"), nullptr);
}

TEST(JsonReport, ListsTheCrbOnlyPerformanceRecordsAndAbsentState) {
  tool::RunOptions options;
  options.hardware = tool::Hardware::CrbOnly;
  options.crb_only_enabled = true;
  tool::BootReport report;
  std::string error;
  ASSERT_TRUE(tool::RunBoot(options, &report, &error)) << error;
  Json doc = tool::JsonReport(report);
  const Json* records = doc.Get("perf_records");
  ASSERT_EQ(records->Size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(records->At(i)->Get("id")->Int(), i % 2 == 0 ? 0x3400 : 0x3401);
    ASSERT_TRUE(records->At(i)->Get("timestamp_ns")->Int().has_value());
    if (i > 0) {
      EXPECT_GE(*records->At(i)->Get("timestamp_ns")->Int(), *records->At(i - 1)->Get("timestamp_ns")->Int());
    }
  }
  EXPECT_EQ(Path(doc, {"tpm", "shutdown"})->Bool(), false);

  // A TPM that never received Startup has no hierarchy state to report.
  options = {};
  options.hardware = tool::Hardware::None;
  ASSERT_TRUE(tool::RunBoot(options, &report, &error)) << error;
  doc = tool::JsonReport(report);
  EXPECT_TRUE(Path(doc, {"tpm", "ph_enable"})->IsNull());
  EXPECT_EQ(Path(doc, {"tpm", "started"})->Bool(), false);
  EXPECT_EQ(doc.Get("commands")->Size(), 0u);
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int exit_status;
  const char* out_has;  // standard output contains this
  const char* err_has;  // standard error contains this
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ToolExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ToolExit, StatusAndStreams) {
  TempDir dir;
  const ExitCase& c = GetParam();
  const ToolRun run = RunTool(c.args, dir.path);
  EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
  EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
  if (c.exit_status == 2) {
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolExit,
    testing::ValuesIn(std::vector<ExitCase>{
        {"NoArguments", {}, 0, "platform disabled, owner disabled, endorsement disabled; Shutdown received", ""},
        {"LockdownThatFails", {"--hardware", "none"}, 0, "not started", ""},
        {"Help", {"--help"}, 0, "--tpm-server unix:PATH|tcp:HOST:PORT", ""},
        {"BadValue", {"--hardware", "spi"}, 2, "", "--hardware"},
        {"UnknownOption", {"--verbose"}, 2, "", "--verbose"},
        {"UnreachableServer", {"--tpm-server", "unix:/nonexistent/swtpm.sock"}, 1, "", "could not be set up"},
        {"UnwritableTimeline", {"--timeline", "/nonexistent/dir/t.json"}, 1, "", "timeline"},
        {"Trace", {"--trace"}, 0, "TPM_CRB_CTRL_START", ""},
        // The CRB-only device records the first locality state it reads into
        // the platform's HOB: registers valid, no locality assigned yet.
        {"LocalityHob",
         {"--hardware", "crb-only", "--crb-only-enabled", "1", "--locality-hob", "0"},
         0,
         "LocalityStateHob holds 0x00000080",
         ""},
        {"S3Resume",
         {"--hardware", "crb-only", "--crb-only-enabled", "1", "--boot-mode", "s3"},
         0,
         "platform disabled, owner disabled, endorsement disabled; Shutdown not received",
         ""},
    }),
    [](const testing::TestParamInfo<ExitCase>& row) { return std::string(row.param.name); });

TEST(Tool, JsonOutputIsOneDocumentAndNothingElse) {
  TempDir dir;
  const ToolRun run = RunTool({"--json", "--trace", "--hardware", "fifo"}, dir.path);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.front(), '{');
  EXPECT_EQ(run.out.substr(run.out.size() - 2), "}\n");
  // One top-level object: the only closing brace at column 0 ends the output.
  EXPECT_EQ(run.out.find("\n}"), run.out.size() - 3);
  EXPECT_NE(run.out.find("\"trace\""), std::string::npos);
  EXPECT_NE(run.out.find("\"register\": \"TPM_DATA_FIFO\""), std::string::npos);
}

TEST(Tool, TimelineHoldsCommandsWaitsAndMarks) {
  TempDir dir;
  const fs::path timeline = dir.path / "timeline.json";
  const ToolRun run =
      RunTool({"--hardware", "crb-only", "--crb-only-enabled", "1", "--timeline", timeline.string()}, dir.path);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string text = ReadFile(timeline);
  EXPECT_EQ(text.rfind("{\"traceEvents\":[", 0), 0u) << text.substr(0, 80);
  for (const char* event :
       {"\"name\":\"crb-only TPM2_Startup\"", "\"name\":\"TPM2_HierarchyControl\"",
        "\"name\":\"wait TPM_CRB_CTRL_START\"", "\"name\":\"mark 0x3400 EventRec\"", "\"name\":\"ModuleEntry\""}) {
    EXPECT_NE(text.find(event), std::string::npos) << event;
  }
}

TEST(Tool, TpmStateDirectoryIsFilledAndBootsAgain) {
  TempDir dir;
  const fs::path state = dir.path / "state";
  fs::create_directory(state);
  for (int boot = 0; boot < 2; ++boot) {
    const ToolRun run = RunTool({"--tpm-state", state.string()}, dir.path);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // The second boot loads what the first one saved: a TPM that was shut
    // down and takes TPM2_Startup again.
    EXPECT_NE(run.out.find("platform disabled, owner disabled, endorsement disabled"), std::string::npos)
        << "boot " << boot << ": " << run.out;
    EXPECT_FALSE(fs::is_empty(state));
  }
}

// Each command the TPM ran lies inside the device call that sent it, and
// every call inside the lockdown phase, on the one virtual time axis.
TEST(Timeline, NestsTpmCommandsInDeviceCallsInTheLockdown) {
  for (tool::Hardware hardware : {tool::Hardware::Tis, tool::Hardware::Crb, tool::Hardware::CrbOnly}) {
    tool::RunOptions options;
    options.hardware = hardware;
    options.crb_only_enabled = hardware == tool::Hardware::CrbOnly;
    tool::BootReport report;
    std::string error;
    ASSERT_TRUE(tool::RunBoot(options, &report, &error)) << error;
    const Json timeline = tool::Timeline(report);
    const Json* events = timeline.Get("traceEvents");
    ASSERT_NE(events, nullptr);
    struct Span {
      std::string name;
      double start, end;
    };
    std::vector<Span> phases, calls, commands;
    for (size_t i = 0; i < events->Size(); ++i) {
      const Json& event = *events->At(i);
      if (event.Get("ph")->Str() != "X") continue;
      const Span span{*event.Get("name")->Str(), *event.Get("ts")->Number(),
                      *event.Get("ts")->Number() + *event.Get("dur")->Number()};
      EXPECT_LE(span.start, span.end) << span.name;
      const std::string category = *event.Get("cat")->Str();
      if (category == "phase") phases.push_back(span);
      if (category == "device") calls.push_back(span);
      if (category == "tpm") commands.push_back(span);
    }
    ASSERT_EQ(phases.size(), 2u);
    ASSERT_EQ(commands.size(), report.tpm_exchanges.size());
    ASSERT_FALSE(commands.empty());
    for (const Span& call : calls) {
      EXPECT_GE(call.start, phases[1].start) << call.name;
      EXPECT_LE(call.end, phases[1].end) << call.name;
    }
    for (const Span& command : commands) {
      const bool inside = std::any_of(calls.begin(), calls.end(), [&](const Span& call) {
        return call.start <= command.start && command.end <= call.end &&
               call.name.find(command.name) != std::string::npos;
      });
      EXPECT_TRUE(inside) << tool::HardwareName(hardware) << ": " << command.name << " at " << command.start;
    }
  }
}

// ---------------------------------------------------------------------------
// An external swtpm: the tool boots against it, and afterwards tpm2-tools,
// another client of the same TPM, sees the hierarchies disabled.

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A listening TCP socket on the loopback interface; port 0 picks a free one.
int Listen(uint16_t port, uint16_t* bound) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *bound = ntohs(address.sin_port);
  return fd;
}

class ExternalSwtpm : public testing::Test {
 protected:
  void SetUp() override {
    TPMPEI_REQUIRE_TOOL(OnPath("swtpm"), "swtpm");
    // The command socket on a free port and the control socket on the next
    // one, as the tool and tpm2-tools expect them. swtpm daemonizes once
    // both listen, so the sockets accept connections as soon as the spawned
    // process has exited. A port taken in between makes swtpm fail; then
    // another pair is tried.
    for (int attempt = 0; attempt < 10 && daemon_ <= 0; ++attempt) {
      const int server = Listen(0, &port_);
      uint16_t ctrl_port = 0;
      const int ctrl = server >= 0 && port_ < 65535 ? Listen(static_cast<uint16_t>(port_ + 1), &ctrl_port) : -1;
      if (server >= 0) close(server);
      if (ctrl < 0) continue;
      close(ctrl);
      StartSwtpm();
    }
    ASSERT_GT(daemon_, 0) << "swtpm did not start: " << ReadFile(dir_.path / "swtpm.log");
  }

  void StartSwtpm() {
    StartSwtpm({"--server", "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port_), "--ctrl",
                "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port_ + 1)});
  }

  void StartSwtpm(const std::vector<std::string>& sockets) {
    const fs::path pid_file = dir_.path / "swtpm.pid";
    std::vector<std::string> args = {"swtpm", "socket", "--tpm2"};
    args.insert(args.end(), sockets.begin(), sockets.end());
    for (const std::string& arg : {std::string("--tpmstate"), "dir=" + dir_.path.string(), std::string("--log"),
                                   "file=" + (dir_.path / "swtpm.log").string(), std::string("--pid"),
                                   "file=" + pid_file.string(), std::string("--daemon")}) {
      args.push_back(arg);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t parent;
    if (posix_spawnp(&parent, "swtpm", nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    waitpid(parent, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
    daemon_ = std::atoi(ReadFile(pid_file).c_str());
  }

  void TearDown() override {
    if (daemon_ > 0) kill(daemon_, SIGTERM);
  }

  std::string Server() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

  TempDir dir_;
  TempDir run_dir_;
  uint16_t port_ = 0;
  pid_t daemon_ = -1;
};

// The value tpm2-tools print for one field ("phEnable:   0"), or -1.
int FieldValue(const std::string& text, const std::string& field) {
  const size_t at = text.find(field + ":");
  if (at == std::string::npos) return -1;
  const size_t digit = text.find_first_not_of(' ', at + field.size() + 1);
  if (digit == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[digit]))) return -1;
  return text[digit] - '0';
}

TEST_F(ExternalSwtpm, IsLeftWithItsHierarchiesDisabledAsTpm2ToolsSee) {
  const ToolRun run = RunTool({"--json", "--tpm-server", Server()}, run_dir_.path);
  ASSERT_EQ(run.exit_status, 0) << run.err << ReadFile(dir_.path / "swtpm.log");
  EXPECT_NE(run.out.find("\"ph_enable\": false"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"sh_enable\": false"), std::string::npos);
  EXPECT_NE(run.out.find("\"eh_enable\": false"), std::string::npos);
  EXPECT_NE(run.out.find("\"shutdown\": true"), std::string::npos);

  TPMPEI_REQUIRE_TOOL(OnPath("tpm2_getcap"), "tpm2-tools (tpm2_getcap)");
  const ToolRun query =
      RunProgram("tpm2_getcap", {"-T", "swtpm:host=127.0.0.1,port=" + std::to_string(port_), "properties-variable"},
                 run_dir_.path);
  ASSERT_EQ(query.exit_status, 0) << query.err;
  const size_t at = query.out.find("TPM2_PT_STARTUP_CLEAR:");
  ASSERT_NE(at, std::string::npos) << query.out;
  const std::string block = query.out.substr(at);
  EXPECT_EQ(FieldValue(block, "phEnable"), 0) << block;
  EXPECT_EQ(FieldValue(block, "shEnable"), 0) << block;
  EXPECT_EQ(FieldValue(block, "ehEnable"), 0) << block;
  // The platform's NV enable is not the lockdown's business.
  EXPECT_EQ(FieldValue(block, "phEnableNV"), 1) << block;
}

// The same through UNIX sockets: the command socket at PATH, the control
// socket at PATH.ctrl.
class ExternalSwtpmUnix : public ExternalSwtpm {
 protected:
  void SetUp() override {
    TPMPEI_REQUIRE_TOOL(OnPath("swtpm"), "swtpm");
    socket_ = dir_.path / "swtpm.sock";
    StartSwtpm({"--server", "type=unixio,path=" + socket_.string(), "--ctrl",
                "type=unixio,path=" + socket_.string() + ".ctrl"});
    ASSERT_GT(daemon_, 0) << "swtpm did not start: " << ReadFile(dir_.path / "swtpm.log");
  }
  fs::path socket_;
};

TEST_F(ExternalSwtpmUnix, IsLeftWithItsHierarchiesDisabled) {
  const ToolRun run = RunTool({"--json", "--tpm-server", "unix:" + socket_.string()}, run_dir_.path);
  ASSERT_EQ(run.exit_status, 0) << run.err << ReadFile(dir_.path / "swtpm.log");
  EXPECT_NE(run.out.find("\"ph_enable\": false"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"sh_enable\": false"), std::string::npos);
  EXPECT_NE(run.out.find("\"eh_enable\": false"), std::string::npos);
  EXPECT_NE(run.out.find("\"shutdown\": true"), std::string::npos);
}

}  // namespace
