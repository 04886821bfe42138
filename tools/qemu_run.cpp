// The QEMU platform. swtpm gets its control socket already bound and
// listening (it inherits it as descriptor 3), so QEMU can connect at once
// and nothing waits for anything. QEMU's debug console goes to a file that
// is read once QEMU has exited through the board's isa-debug-exit; only the
// board's own "done" code counts (QEMU exits 0 on a triple fault under
// -no-reboot, and 1 on its own errors).
#include "tools/qemu_run.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "sim/engine/tpm_client.h"
#include "sim/pei_environment.h"
#include "tools/module_image.h"
#include "tools/run_report.h"

namespace tool {
namespace {

namespace fs = std::filesystem;

// isa-debug-exit turns a code into the exit status (code << 1) | 1: 0x5A becomes 0xB4, then 0xB5,
// which is 181.
constexpr int kBoardDoneStatus = (0x5A << 1) | 1;  // board::kDoneCode through isa-debug-exit
constexpr uint32_t kInterfaceTypeMask = 0xF;
constexpr uint32_t kInterfaceTypeCrb = 0x1;
constexpr uint32_t kCapCrbIdleBypass = 1u << 9;

// --- processes

std::string FindProgram(const std::string& name) {
  // Spawn uses execv, which searches no directories, so the full path has to be found here. An
  // empty result means that no entry of PATH has the program.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element stands for the current directory, as it does in a shell.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// Starts `args` with standard output and error on `output_fd` (when not -1)
// and `inherit_fd` as descriptor 3 (when not -1). The child dies with the
// tool, so nothing outlives a killed run.
pid_t Spawn(const std::vector<std::string>& args, int output_fd, int inherit_fd) {
  // The argument array is built before the fork because allocating memory in the child is not
  // async-signal-safe. Its pointers borrow from `args`, and execv needs the closing null.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Close-on-exec applies to this descriptor only; the copies dup2 makes on 0, 1 and 2 stay open
  // in the new program.
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = fork();
  // The parent returns here with the child's pid, or with -1 when fork failed. A failed exec is
  // not seen at this point: that child exits later with 127.
  if (pid != 0) {
    if (null_fd >= 0) close(null_fd);
    return pid;
  }
  // Child: only async-signal-safe calls until exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Output nobody asked for goes to /dev/null. It is copied to 1 and 2 before descriptor 3 is set
  // up, since that step would overwrite an output descriptor that happened to be 3.
  const int out = output_fd >= 0 ? output_fd : null_fd;
  if (null_fd >= 0) dup2(null_fd, 0);
  if (out >= 0 && (dup2(out, 1) < 0 || dup2(out, 2) < 0)) _exit(127);
  if (inherit_fd >= 0) {
    // dup2 onto itself keeps close-on-exec: clear it by hand then.
    if (inherit_fd == 3 ? fcntl(3, F_SETFD, 0) < 0 : dup2(inherit_fd, 3) < 0) _exit(127);
  }
  execv(argv[0], argv.data());
  // _exit rather than exit: the child must not run the tool's exit handlers or flush its copy of
  // the tool's stdio buffers.
  _exit(127);
}

// Does nothing, but has to exist: SIGALRM's default action would end the tool, and an ignored
// signal would not interrupt waitpid.
void OnAlarm(int) {}

// The exit status, or -1 when the process did not exit normally or had to
// be killed after `limit_seconds` (0: no limit).
int WaitExit(pid_t pid, unsigned limit_seconds) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = OnAlarm;  // no SA_RESTART: the alarm interrupts waitpid
  sigaction(SIGALRM, &action, &previous);
  alarm(limit_seconds);
  int status = 0;
  pid_t waited;
  // Without a limit an interrupted wait is taken up again. With a limit an interruption ends the
  // loop with `waited` at -1, which leads to the kill below.
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR && limit_seconds == 0);
  // The alarm is cancelled before the old handler returns; a late SIGALRM would otherwise meet the
  // previous action, which by default ends the process.
  alarm(0);
  sigaction(SIGALRM, &previous, nullptr);
  if (waited != pid) {
    // SIGKILL cannot be caught, so the second waitpid gets the process and leaves no zombie
    // behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns a listening Unix socket that the caller must close, or -1. The socket file stays at
// `path` and goes away with the work directory.
int ListenAt(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path must fit with its terminating NUL, which the memcpy below copies too: if sun_path has
  // 108 bytes, 107 characters pass and 108 are refused.
  if (text.size() >= sizeof(address.sun_path)) {
    close(fd);
    return -1;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Owns the run's temporary directory with its console file, logs, socket and TPM state. The
// destructor deletes all of it, so whatever the report needs must be read while the object lives.
// An empty path() means that the directory could not be made.
class WorkDir {
 public:
  WorkDir() {
    std::string pattern = (fs::temp_directory_path() / "tpmpei-qemu-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~WorkDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that is missing or cannot be opened reads as empty text, so callers need no separate
// check.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Blank lines are skipped, so trailing newlines in a log do not hide its last message. Text
// without any content gives an empty string.
std::string LastLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// --- the console's facts

bool ParseHex(const std::string& text, uint64_t max, uint64_t* value) {
  // The length test refuses a bare "0x" and comes first, so that text[1] exists. The 'x' test
  // refuses digits without the prefix.
  return text.size() > 2 && ParseNumber(text, max, value) && text[1] == 'x';
}

// Two hex digits make one byte: "8001" gives 0x80, 0x01. Empty text is valid and gives no bytes;
// an odd length is refused before `bytes` is touched, while a bad digit leaves the bytes before it
// in place.
bool ParseBytes(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    uint64_t byte;
    if (!ParseNumber("0x" + text.substr(i, 2), 0xFF, &byte)) return false;
    bytes->push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

// "KEY=VALUE" words after the line's two leading words.
std::map<std::string, std::string> Fields(const std::vector<std::string>& words, size_t from) {
  // A word is split at its first '=', so a value may contain more of them. Words without '=' are
  // dropped, and a repeated key keeps its last value.
  std::map<std::string, std::string> fields;
  for (size_t i = from; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    if (eq != std::string::npos) fields[words[i].substr(0, eq)] = words[i].substr(eq + 1);
  }
  return fields;
}

// Typed access to the fields of one fact line. Each getter returns false after writing the shared
// error text, so callers can chain them with || and simply return false. A caller that goes on to
// call Fail(line) replaces that text with the whole line.
class FactReader {
 public:
  explicit FactReader(std::string* error) : error_(error) {}

  bool Fail(const std::string& what) {
    *error_ = "the board's report is malformed: " + what;
    return false;
  }

  // A missing key and a value that is not 32-bit hex give the same "no KEY" error; `value` is then
  // left alone.
  bool Number(const std::map<std::string, std::string>& fields, const char* key, uint32_t* value) {
    const auto it = fields.find(key);
    uint64_t parsed;
    if (it == fields.end() || !ParseHex(it->second, 0xFFFFFFFF, &parsed)) return Fail(std::string("no ") + key);
    *value = static_cast<uint32_t>(parsed);
    return true;
  }

  bool Flag(const std::map<std::string, std::string>& fields, const char* key, bool* value) {
    const auto it = fields.find(key);
    if (it == fields.end() || (it->second != "0" && it->second != "1")) return Fail(std::string("no ") + key);
    *value = it->second == "1";
    return true;
  }

  bool Guid(const std::map<std::string, std::string>& fields, const char* key, EFI_GUID* guid) {
    const auto it = fields.find(key);
    if (it == fields.end() || !sim::ParseGuid(it->second, guid)) return Fail(std::string("no GUID ") + key);
    return true;
  }

  // The keys are the numbers BoardSettings uses in its pcd names. The settings go out in decimal,
  // but the numeric values must come back in hex. `pcd` takes the four numbers only after every
  // field has parsed.
  bool Pcds(const std::map<std::string, std::string>& fields, PcdState* pcd) {
    uint32_t type, idle, discrete, crb_only;
    if (!Number(fields, "3", &type) || !Number(fields, "25", &idle) || !Number(fields, "35", &discrete) ||
        !Number(fields, "48", &crb_only) || !Guid(fields, "208", &pcd->selection)) {
      return false;
    }
    pcd->interface_type_cache = static_cast<uint8_t>(type);
    pcd->idle_bypass_cache = static_cast<uint8_t>(idle);
    pcd->discrete_enabled = discrete != 0;
    pcd->crb_only_enabled = crb_only != 0;
    return true;
  }

 private:
  std::string* error_;
};

// The hierarchies as the later user read them, in the engine query's terms.
void JudgeQuery(const BoardQuery& query, BootReport* report) {
  report->tpm_state.reset();
  if (query.device.empty()) {
    report->tpm_state_error = "no device record in the router HOBs to ask";
  } else if (EfiError(query.use_status)) {
    report->tpm_state_error =
        "RequestUse of the " + query.device + " record failed with " + EfiStatusName(query.use_status);
  } else if (query.startup_sent) {
    // The TPM had not been started: what the user read after its own
    // TPM2_Startup says nothing about the boot.
    report->tpm_state_error = "TPM2_GetCapability failed: " + sim::ResponseCodeName(sim::kTpmRcInitialize);
  } else if (EfiError(query.query_status)) {
    report->tpm_state_error = "TPM2_GetCapability failed with " + EfiStatusName(query.query_status);
  } else if (query.response_code != sim::kTpmRcSuccess) {
    report->tpm_state_error = "TPM2_GetCapability failed: " + sim::ResponseCodeName(query.response_code);
  } else if (!query.have_attributes) {
    report->tpm_state_error = "TPM2_GetCapability: malformed response";
  } else {
    report->tpm_state = sim::DecodeStartupClear(query.startup_clear);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> BoardSettings(const RunOptions& options) {
  auto number = [](uint32_t value) { return std::to_string(value); };
  std::vector<std::pair<std::string, std::string>> settings = {
      {"scenario", "tpmpei-run"},
      {"bootmode", options.boot_mode == BOOT_ON_S3_RESUME ? "s3" : "normal"},
      {"pcd3", number(InterfaceTypeCacheValue(options))},
      {"pcd25", number(options.idle_bypass_cache)},
      {"pcd35", DiscreteEnabledValue(options) ? "1" : "0"},
      {"pcd48", CrbOnlyEnabledValue(options) ? "1" : "0"},
      {"pcd208", sim::GuidToString(options.selection)},
  };
  // This key is sent only when the option was given, and "trigger" below only for the --no-trigger
  // fault. In other runs the keys are absent rather than sent with a default value.
  if (options.locality_hob) settings.push_back({"localityhob", number(*options.locality_hob)});
  if (FindFault(options, "--no-trigger") != nullptr) settings.push_back({"trigger", "0"});
  return settings;
}

// Reads the console line by line. Lines that start with neither "board: PEIM " nor "fact " are
// skipped, so other console output does no harm, but an unknown or malformed fact refuses the
// whole report. Calls, dispatch entries and HOB bytes are appended, so `report` must come in
// without any: leftover HOB bytes would fail the length check at the end.
bool ReadBoardConsole(const std::string& console, BootReport* report, std::string* error) {
  FactReader read(error);
  std::istringstream lines(console);
  std::string line;
  bool ended = false, pcd_before = false, pcd_after = false, trigger = false, registers = false;
  uint32_t hob_bytes = 0;
  bool hob_size_seen = false;
  // Turns true only when a peim fact names TpmPei, so a boot that never dispatched the module is
  // still a valid report.
  report->entry_called = false;
  while (std::getline(lines, line)) {
    if (line.rfind("board: PEIM ", 0) == 0) {
      report->dispatch_log.push_back(line.substr(std::strlen("board: PEIM ")));
      continue;
    }
    if (line.rfind("fact ", 0) != 0) continue;
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string word; split >> word;) words.push_back(word);
    // A line with "fact" and no key after it has one word; refusing it here keeps words[1] in
    // range.
    if (words.size() < 2) return read.Fail(line);
    const std::string& key = words[1];
    const auto fields = Fields(words, 2);
    if (key == "pcd_before" || key == "pcd") {
      // One parser serves both snapshots: "pcd_before" fills report->pcd_before and "pcd" fills
      // report->pcd. Both are required at the end.
      if (!read.Pcds(fields, key == "pcd" ? &report->pcd : &report->pcd_before)) return false;
      (key == "pcd" ? pcd_after : pcd_before) = true;
    } else if (key == "peim") {
      uint64_t status;
      // The form is "fact peim NAME 0xSTATUS", hence exactly four words.
      if (words.size() != 4 || !ParseHex(words[3], 0xFFFFFFFF, &status)) return read.Fail(line);
      report->dispatched.push_back(words[2]);
      if (words[2] == "TpmPei") {
        report->entry_called = true;
        report->entry_status = static_cast<EFI_STATUS>(status);
      }
    } else if (key == "trigger") {
      if (!read.Flag(fields, "installed", &report->trigger_installed) ||
          !read.Number(fields, "status", &report->trigger_status) ||
          !read.Number(fields, "callbacks", &report->trigger_callbacks)) {
        return false;
      }
      trigger = true;
    } else if (key == "call") {
      DeviceCall call;
      const auto device = fields.find("device");
      const auto op = fields.find("op");
      if (device == fields.end() || op == fields.end() || (op->second != "use" && op->second != "submit")) {
        return read.Fail(line);
      }
      call.device = device->second;
      call.request_use = op->second == "use";
      if (!read.Number(fields, "status", &call.status)) return false;
      // A "use" call carries just its status. A "submit" call must also bring the command's bytes,
      // the response capacity and what came back.
      if (!call.request_use) {
        uint32_t size;
        const auto command = fields.find("command");
        const auto returned = fields.find("returned");
        const auto response = fields.find("response");
        if (!read.Number(fields, "size", &size) || command == fields.end() ||
            !ParseBytes(command->second, &call.command) || !read.Number(fields, "capacity", &call.response_capacity) ||
            returned == fields.end() || response == fields.end()) {
          return read.Fail(line);
        }
        call.command_code = sim::CommandCodeOf(call.command);
        call.hierarchy = HierarchyOf(call.command);
        // "-" means that no response size was reported; the response fields then keep their
        // initial values.
        if (returned->second != "-") {
          uint32_t returned_size;
          if (!read.Number(fields, "returned", &returned_size) || !ParseBytes(response->second, &call.response)) {
            return read.Fail(line);
          }
          call.response_size = returned_size;
          // The code is taken from the response's own header, and only when the bytes hold one
          // that parses.
          if (auto header = sim::ParseResponseHeader(call.response)) call.response_code = header->code;
        }
      }
      report->calls.push_back(std::move(call));
    } else if (key == "query") {
      BoardQuery query;
      const auto device = fields.find("device");
      if (device == fields.end()) return read.Fail(line);
      EFI_GUID guid;
      // "-" means that the board found no device record to ask. The query is still stored, with an
      // empty device, so the completeness check passes and JudgeQuery can name the reason.
      if (device->second != "-") {
        if (!sim::ParseGuid(device->second, &guid)) return read.Fail(line);
        query.device = DeviceName(guid);
        if (!read.Number(fields, "use", &query.use_status) || !read.Flag(fields, "startup_sent", &query.startup_sent) ||
            !read.Number(fields, "startup_status", &query.startup_status) ||
            !read.Number(fields, "startup_rc", &query.startup_response_code) ||
            !read.Number(fields, "status", &query.query_status) || !read.Number(fields, "rc", &query.response_code) ||
            !read.Flag(fields, "attributes", &query.have_attributes) ||
            !read.Number(fields, "startup_clear", &query.startup_clear)) {
          return false;
        }
      }
      report->board_query = query;
    } else if (key == "registers") {
      uint32_t interface_id;
      if (!read.Number(fields, "interface_id", &interface_id) ||
          !read.Number(fields, "presence", &report->presence_register) || !fields.count("crb_idle")) {
        return false;
      }
      report->interface_id = interface_id;
      const std::string& idle = fields.at("crb_idle");
      // With "-" crb_idle is not written, which keeps "not reported" apart from "not idle".
      if (idle != "-") report->crb_idle = idle == "1";
      registers = true;
    } else if (key == "hob_list") {
      uint64_t size;
      // The announced size may be at most 0x40000 bytes, which is 256 KiB. It is compared with the
      // bytes received only after the loop, so it may come before or after the hob lines.
      if (words.size() != 3 || !ParseHex(words[2], 0x40000, &size)) return read.Fail(line);
      hob_bytes = static_cast<uint32_t>(size);
      hob_size_seen = true;
    } else if (key == "hob") {
      std::vector<uint8_t> bytes;
      if (words.size() != 3 || !ParseBytes(words[2], &bytes)) return read.Fail(line);
      // The HOB list can arrive in several pieces, joined in the order of their lines.
      report->hob_list.insert(report->hob_list.end(), bytes.begin(), bytes.end());
    } else if (key == "calls_not_kept") {
      // With calls missing, the report would show an incomplete command sequence as if it were the
      // whole one, so it is refused.
      return read.Fail("more device calls than the board keeps");
    } else if (key == "end") {
      ended = true;
    } else {
      return read.Fail("unknown fact '" + key + "'");
    }
  }
  // The "end" line alone does not prove a full report, so each required fact is checked as well.
  // Facts of the kinds "peim" and "call" are not required, as a boot may have none.
  if (!ended || !pcd_before || !pcd_after || !trigger || !registers || !report->board_query || !hob_size_seen) {
    *error = "the board's report ends early";
    return false;
  }
  if (report->hob_list.size() != hob_bytes) return read.Fail("the HOB list is not as long as its size says");
  // Both judgements wait until every fact is in and the HOB list has its announced length.
  if (report->board_query) JudgeQuery(*report->board_query, report);
  ReadHobListFacts(report);
  return true;
}

// Checks the image and the programs first, then starts swtpm if the hardware needs it, runs QEMU
// to its end, stops swtpm and only then reads the console. From the moment swtpm runs there is no
// early return until it has been stopped and reaped.
bool RunQemuBoot(const RunOptions& options, BootReport* report, std::string* error, const QemuTestKnobs& knobs) {
  *report = BootReport{};
  report->options = options;
  report->options.platform = Platform::Qemu;
  // Report fields that a QEMU run cannot supply, each with the reason, so that a gap is not
  // mistaken for a result.
  report->absent = {
      {"tpm.shutdown", "the commands that reach QEMU's TPM device are not observed"},
      {"tpm.received", "the commands that reach QEMU's TPM device are not observed"},
      {"commands[].reached_tpm", "the commands that reach QEMU's TPM device are not observed"},
      {"commands[].start_us", "a QEMU run has no virtual time axis"},
      {"commands[].end_us", "a QEMU run has no virtual time axis"},
      {"request_use[].start_us", "a QEMU run has no virtual time axis"},
      {"request_use[].end_us", "a QEMU run has no virtual time axis"},
      {"perf_records[].taken_us", "a QEMU run has no virtual time axis"},
      {"virtual_time_us", "a QEMU run has no virtual time axis"},
      {"interface_selector_locked",
       "the module's register writes are not observed in QEMU (interface_id holds the register as read after the "
       "boot)"},
  };
  const std::string flash = options.flash_file.value_or(TPMPEI_DEFAULT_FLASH_IMAGE);
  struct stat info;
  // stat alone would accept a directory; the image has to be a regular file.
  if (stat(flash.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "no flash image at " + flash + " (cmake --build build/host --target board_image builds it)";
    return false;
  }
  report->module_image = FlashModuleImage(flash);
  const std::string qemu_program = FindProgram("qemu-system-i386");
  if (qemu_program.empty()) {
    *error = "qemu-system-i386 is not installed (scripts/install-deps.sh installs it)";
    return false;
  }
  // Null means that this hardware has no TPM device in QEMU. swtpm is then neither looked for nor
  // started.
  const char* device = QemuDeviceName(options.hardware);
  std::string swtpm_program;
  if (device != nullptr) {
    swtpm_program = FindProgram("swtpm");
    if (swtpm_program.empty()) {
      *error = "swtpm is not installed (scripts/install-deps.sh installs it)";
      return false;
    }
  }
  // Made after the checks above, so a missing program leaves no directory behind. It lives to the
  // end of the function, and every later return removes it.
  WorkDir work;
  if (work.path().empty()) {
    *error = std::string("cannot make a temporary directory: ") + std::strerror(errno);
    return false;
  }
  const fs::path console = work.path() / "console.txt";
  const fs::path qemu_log = work.path() / "qemu.log";
  std::vector<std::string> qemu = {qemu_program,
                                   "-M",
                                   "q35",
                                   "-accel",
                                   "tcg",
                                   "-bios",
                                   flash,
                                   "-no-reboot",
                                   "-display",
                                   "none",
                                   "-nodefaults",
                                   "-debugcon",
                                   "file:" + console.string(),
                                   "-device",
                                   "isa-debug-exit"};
  pid_t swtpm = -1;
  if (device != nullptr) {
    const fs::path state = work.path() / "state";
    fs::create_directory(state);
    const fs::path socket_path = work.path() / "ctrl.sock";
    // The socket has to listen before either program starts: QEMU's connection can then wait in
    // the queue until swtpm accepts it.
    const int listener = ListenAt(socket_path);
    if (listener < 0) {
      *error = "cannot listen at " + socket_path.string() + ": " + std::strerror(errno);
      return false;
    }
    // The fd=3 in the arguments matches the descriptor on which Spawn places the listener. swtpm's
    // standard output is discarded; its messages go to a log in the work directory.
    swtpm = Spawn({swtpm_program, "socket", "--tpm2", "--tpmstate", "dir=" + state.string(), "--ctrl",
                   "type=unixio,fd=3", "--terminate", "--log", "file=" + (work.path() / "swtpm.log").string()},
                  -1, listener);
    // swtpm now holds the only open copy. If the tool kept its own, the socket would go on
    // accepting connections after swtpm had died, and QEMU could wait for an answer until the time
    // limit.
    close(listener);
    // Catches a failed fork only. If swtpm fails to exec, QEMU finds nobody at the socket and the
    // run fails further down.
    if (swtpm <= 0) {
      *error = "swtpm could not be started";
      return false;
    }
    qemu.insert(qemu.end(), {"-chardev", "socket,id=chrtpm,path=" + socket_path.string(), "-tpmdev",
                             "emulator,id=tpm0,chardev=chrtpm", "-device", std::string(device) + ",tpmdev=tpm0"});
    report->engine_description = std::string("swtpm via QEMU ") + device;
  } else {
    report->engine_description = "none (no TPM device)";
  }
  // The CRB-only TPM's presence register: a PCI device at 00:16.0 whose
  // configuration dword 0x40 has a low nibble other than 0xF.
  if (options.hardware == Hardware::CrbOnly) {
    qemu.insert(qemu.end(), {"-device", "edu,bus=pcie.0,addr=0x16"});
    report->presence_mapped = true;
  }
  std::vector<std::pair<std::string, std::string>> settings = BoardSettings(options);
  // The knobs' settings join the regular ones and take the same way to the board.
  settings.insert(settings.end(), knobs.board_settings.begin(), knobs.board_settings.end());
  for (const auto& [key, value] : settings) {
    // Each setting becomes one fw_cfg file, for example name=opt/tpmpei/pcd35,string=1.
    qemu.insert(qemu.end(), {"-fw_cfg", "name=opt/tpmpei/" + key + ",string=" + value});
  }
  qemu.insert(qemu.end(), knobs.qemu_arguments.begin(), knobs.qemu_arguments.end());
  const int log_fd = open(qemu_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A log that cannot be opened or a failed fork gives -1 here and then status -1 instead of a
  // return, so that the swtpm block below still runs.
  const pid_t qemu_pid = log_fd >= 0 ? Spawn(qemu, log_fd, -1) : -1;
  if (log_fd >= 0) close(log_fd);
  const int status = qemu_pid > 0 ? WaitExit(qemu_pid, kQemuRunLimitSeconds) : -1;
  if (swtpm > 0) {
    // swtpm ends by itself once QEMU has gone (--terminate); should QEMU
    // never have connected, nothing else would end it.
    kill(swtpm, SIGTERM);
    // Waiting without a limit reaps swtpm before the work directory with its state is deleted.
    WaitExit(swtpm, 0);
  }
  const std::string text = ReadText(console);
  // Status and console are stored before they are judged, so a caller has them for a failed run
  // too.
  report->board_exit_status = status;
  report->board_console = text;
  if (status != kBoardDoneStatus) {
    // The reason comes from the most telling source that has one: the board's last failure or
    // exception line, then the last line of QEMU's own output, then the bare exit status.
    std::string reason;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("board: fail", 0) == 0 || line.find("board: exception") != std::string::npos) reason = line;
    }
    if (reason.empty()) reason = LastLine(ReadText(qemu_log));
    if (reason.empty()) {
      reason = status < 0 ? "QEMU did not end within " + std::to_string(kQemuRunLimitSeconds) + " s"
                          : "QEMU exit status " + std::to_string(status);
    }
    *error = "the board did not finish: " + reason;
    return false;
  }
  if (!ReadBoardConsole(text, report, error)) return false;
  // The idle-bypass bit is read only when the hardware is a CRB and the register says so as well.
  // An interface_id of 0x201 has type 1 and bit 9 set, giving true; 0x001 gives false; with 0x200
  // the type is 0 and idle_bypass is not written.
  if (sim::IsCrb(options.hardware) && report->interface_id &&
      (*report->interface_id & kInterfaceTypeMask) == kInterfaceTypeCrb) {
    report->idle_bypass = (*report->interface_id & kCapCrbIdleBypass) != 0;
  }
  return true;
}

}  // namespace tool
