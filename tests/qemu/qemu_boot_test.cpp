// Boots the flash image in QEMU's q35 machine against QEMU's own TPM device
// models, each backed by a fresh swtpm, and checks the board's result line.
//
// Each run gets a new temporary directory with a new TPM state. The control
// socket is bound and listening before swtpm starts (it inherits it), so
// QEMU can connect at once: there is nothing to wait for. Only the board's
// own pass code counts as a pass; QEMU exits 0 on a triple fault under
// -no-reboot and 1 on its own errors.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

constexpr int kPassStatus = (0x5A << 1) | 1;        // board::kPassCode through isa-debug-exit
constexpr int kFailStatus = (0x2D << 1) | 1;        // board::kFailCode
constexpr int kUnexpectedStatus = (0x33 << 1) | 1;  // board::kUnexpectedCode
constexpr unsigned kRunLimitSeconds = 60;           // a run takes well under a second

enum class Tpm { None, Tis, Crb };

struct Boot {
  Tpm tpm = Tpm::None;
  // A PCI device at 00:16.0 whose configuration dword 0x40 has a low nibble
  // other than 0xF: the CRB-only TPM's presence.
  bool crb_only_presence = false;
  std::vector<std::pair<std::string, std::string>> settings;  // opt/tpmpei/<key>=<value>
  const char* flash = TPMPEI_FLASH_IMAGE;
  const char* cpu = nullptr;  // QEMU's -cpu model; its default when null
};

struct Outcome {
  int exit_status = -1;  // QEMU's exit status; -1 when it did not exit normally
  std::string console;
  std::string qemu_log;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `args` with `stdio_fd` as its standard output and error (when not
// -1) and `inherit_fd` as its descriptor 3 (when not -1). The child is killed
// with the test process, so nothing outlives a crashed or killed test.
pid_t Spawn(const std::vector<std::string>& args, int stdio_fd, int inherit_fd) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (stdio_fd >= 0 && (dup2(stdio_fd, 1) < 0 || dup2(stdio_fd, 2) < 0)) _exit(127);
  if (inherit_fd >= 0 && dup2(inherit_fd, 3) < 0) _exit(127);
  execv(argv[0], argv.data());
  _exit(127);
}

void OnAlarm(int) {}

// The exit status, or -1 when the process did not exit normally. A run that
// has not ended after `limit_seconds` is killed: a hung board must fail the
// test rather than leave QEMU behind. This bounds a hang; it measures
// nothing.
int WaitExit(pid_t pid, unsigned limit_seconds = 0) {
  struct sigaction action = {};
  action.sa_handler = OnAlarm;  // no SA_RESTART: the alarm interrupts waitpid
  sigaction(SIGALRM, &action, nullptr);
  alarm(limit_seconds);
  int status = 0;
  pid_t waited = waitpid(pid, &status, 0);
  alarm(0);
  if (waited != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A listening Unix socket at `path`, or -1.
int ListenAt(const std::filesystem::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return close(fd), -1;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tpmpei-qemu-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Outcome BootQemu(const Boot& boot) {
  Outcome outcome;
  TempDir dir;
  if (dir.path().empty()) return outcome;
  const auto console = dir.path() / "console.txt";
  const auto qemu_log = dir.path() / "qemu.log";

  std::vector<std::string> qemu = {TPMPEI_QEMU,
                                   "-M",
                                   "q35",
                                   "-accel",
                                   "tcg",
                                   "-bios",
                                   boot.flash,
                                   "-no-reboot",
                                   "-display",
                                   "none",
                                   "-nodefaults",
                                   "-debugcon",
                                   "file:" + console.string(),
                                   "-device",
                                   "isa-debug-exit"};
  if (boot.cpu != nullptr) qemu.insert(qemu.end(), {"-cpu", boot.cpu});
  pid_t swtpm = -1;
  if (boot.tpm != Tpm::None) {
    const auto state = dir.path() / "state";
    std::filesystem::create_directory(state);
    const auto socket_path = dir.path() / "ctrl.sock";
    const int listener = ListenAt(socket_path);
    if (listener < 0) return outcome;
    const std::string log = "file=" + (dir.path() / "swtpm.log").string();
    swtpm = Spawn({TPMPEI_SWTPM, "socket", "--tpm2", "--tpmstate", "dir=" + state.string(), "--ctrl",
                   "type=unixio,fd=3", "--terminate", "--log", log},
                  -1, listener);
    close(listener);
    if (swtpm <= 0) return outcome;
    qemu.insert(qemu.end(), {"-chardev", "socket,id=chrtpm,path=" + socket_path.string(), "-tpmdev",
                             "emulator,id=tpm0,chardev=chrtpm", "-device",
                             boot.tpm == Tpm::Tis ? "tpm-tis,tpmdev=tpm0" : "tpm-crb,tpmdev=tpm0"});
  }
  if (boot.crb_only_presence) qemu.insert(qemu.end(), {"-device", "edu,bus=pcie.0,addr=0x16"});
  for (const auto& [key, value] : boot.settings) {
    qemu.insert(qemu.end(), {"-fw_cfg", "name=opt/tpmpei/" + key + ",string=" + value});
  }

  const int log_fd = open(qemu_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t qemu_pid = log_fd >= 0 ? Spawn(qemu, log_fd, -1) : -1;
  if (log_fd >= 0) close(log_fd);
  if (qemu_pid > 0) outcome.exit_status = WaitExit(qemu_pid, kRunLimitSeconds);
  if (swtpm > 0) {
    // swtpm ends by itself once QEMU has gone (--terminate); should QEMU
    // never have connected, nothing else would end it.
    kill(swtpm, SIGTERM);
    WaitExit(swtpm);
  }
  outcome.console = ReadFile(console);
  outcome.qemu_log = ReadFile(qemu_log);
  return outcome;
}

// The one "result" line; empty when there is not exactly one.
std::string ResultLine(const std::string& console) {
  std::istringstream lines(console);
  std::string line;
  std::string result;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("result ", 0) == 0) {
      result = line;
      ++count;
    }
  }
  return count == 1 ? result : std::string();
}

std::map<std::string, std::string> ResultFields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

std::string Repeat(const std::string& text, int count, const std::string& separator) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? separator : "") + text;
  return out;
}

struct BootCase {
  const char* name;
  Boot boot;
  std::map<std::string, std::string> expect;    // fields of the result line that must match
  std::vector<std::string> console_once = {};   // console lines that must appear exactly once
  std::vector<std::string> console_never = {};  // text that must not appear on the console
};

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

const std::string kBothCandidates = "pending:none;candidates:discrete,crb-only";
// The module waits for the PCD service, which the board's PEIM behind it in
// the volume installs.
const std::string kDispatchOrder = "BoardPcd,TpmPei";
// One start and one success mark per command given to the CRB-only TPM.
std::string CrbOnlyMarks(int commands) { return Repeat("0x3400,0x3401", commands, ","); }

// A test volume whose module is never called: no router HOB, no selector
// lock, the boot goes on to its result; `once` on the console says why.
BootCase NeverCalled(const char* name, const char* scenario, const char* flash, std::vector<std::string> once,
                     std::vector<std::string> never) {
  return {name,
          {Tpm::Tis, false, {{"scenario", scenario}, {"pcd3", "1"}, {"expect", "open"}}, flash},
          {{"dispatched", "BoardPcd"},
           {"router", "empty"},
           {"device", "-"},
           {"lock", "0"},
           {"verdict", "open:not-triggered"}},
          std::move(once),
          std::move(never)};
}

// Every case states the outcome it expects (the board's pass code means
// that outcome came about) and checks the verdict the board gives.
std::vector<BootCase> BootCases() {
  // clang-format off
  return {
      // Nothing selected, discrete TPM enabled, interface type preset: the
      // lockdown goes through the discrete instance; the TPM answers the
      // query at once, so it was started, and all three hierarchies are off.
      // The selector lock sticks on the FIFO model; the CRB model ignores
      // writes to TPM_INTERFACE_ID.
      {"LockdownThroughTis",
       {Tpm::Tis, false, {{"scenario", "tis"}, {"pcd3", "1"}, {"expect", "locked"}}},
       {{"dispatched", kDispatchOrder}, {"router", kBothCandidates}, {"device", "discrete"}, {"use", "EFI_SUCCESS"},
        {"startup", "none"}, {"rc", "TPM_RC_SUCCESS"}, {"ph", "0"}, {"sh", "0"}, {"eh", "0"}, {"pcd3", "0x01"},
        {"lock", "1"}, {"perf", "none"}, {"verdict", "locked"}, {"expect", "locked"}}},
      {"LockdownThroughCrb",
       {Tpm::Crb, false, {{"scenario", "crb"}, {"pcd3", "2"}, {"expect", "locked"}}},
       {{"dispatched", kDispatchOrder}, {"router", kBothCandidates}, {"device", "discrete"}, {"use", "EFI_SUCCESS"},
        {"startup", "none"}, {"rc", "TPM_RC_SUCCESS"}, {"ph", "0"}, {"sh", "0"}, {"eh", "0"}, {"pcd3", "0x02"},
        {"lock", "0"}, {"perf", "none"}, {"verdict", "locked"}}},
      // No expect key: a locked TPM is what the board expects by default.
      {"LockedIsTheDefaultExpectation",
       {Tpm::Crb, false, {{"pcd3", "2"}}},
       {{"verdict", "locked"}, {"expect", "locked"}}},
      // Idle bypass preset (token 25): with it the CRB transport keeps the
      // TPM ready after each command; without it the TPM is sent idle.
      {"CrbTransportKeepsTpmReadyWithIdleBypass",
       {Tpm::Crb, false, {{"scenario", "crb_idle_bypass"}, {"pcd3", "2"}, {"pcd25", "1"}, {"expect", "locked"}}},
       {{"device", "discrete"}, {"rc", "TPM_RC_SUCCESS"}, {"ph", "0"}, {"sh", "0"}, {"eh", "0"}, {"pcd25", "0x01"},
        {"crbidle", "0"}, {"verdict", "locked"}}},
      {"CrbTransportSendsTpmIdleWithoutIdleBypass",
       {Tpm::Crb, false, {{"scenario", "crb_no_idle_bypass"}, {"pcd3", "2"}, {"pcd25", "0"}, {"expect", "locked"}}},
       {{"device", "discrete"}, {"rc", "TPM_RC_SUCCESS"}, {"ph", "0"}, {"sh", "0"}, {"eh", "0"}, {"pcd25", "0x00"},
        {"crbidle", "1"}, {"verdict", "locked"}}},
      // No type preset: the discrete instance cannot request the TPM, so the
      // lockdown stops before its first command and leaves the cache alone.
      {"LockdownWithoutInterfaceTypeSendsNothing",
       {Tpm::Tis, false, {{"scenario", "tis_unknown_type"}, {"expect", "open"}}},
       {{"router", kBothCandidates}, {"device", "discrete"}, {"use", "EFI_NOT_FOUND"}, {"pcd3", "0xff"}, {"lock", "1"},
        {"perf", "none"}, {"verdict", "open:interface-type-not-cached"}, {"expect", "open"}}},
      // With no TPM device the register block reads 0, not all ones: the
      // discrete instance sees a TPM that never grants the locality.
      {"LockdownWithoutTpmDeviceTimesOut",
       {Tpm::None, false, {{"scenario", "no_tpm"}, {"pcd3", "1"}, {"expect", "open"}}},
       {{"device", "discrete"}, {"use", "EFI_TIMEOUT"}, {"rc", "-"}, {"ifid", "0x00000000"}, {"perf", "none"},
        {"verdict", "open:step-failed"}, {"failed", "RequestUse:EFI_TIMEOUT"}}},
      // CRB-only enabled (the discrete TPM is enabled too, by default): the
      // CRB-only device is chosen. Startup and three HierarchyControl (no
      // Shutdown), then the board's query, each with its two marks.
      {"LockdownThroughCrbOnlyDevice",
       {Tpm::Crb, true, {{"scenario", "crbonly"}, {"pcd48", "1"}, {"expect", "locked"}}},
       {{"router", kBothCandidates}, {"device", "crb-only"}, {"use", "EFI_SUCCESS"}, {"startup", "none"},
        {"rc", "TPM_RC_SUCCESS"}, {"ph", "0"}, {"sh", "0"}, {"eh", "0"}, {"crbidle", "0"}, {"locstate", "-"},
        {"perf", CrbOnlyMarks(5)}, {"verdict", "locked"}}},
      // With a LocalityStateHob holding 0 ("nothing recorded yet") the device
      // records the first locality state it reads: QEMU's reset state, valid
      // and established (0x81), before any locality is requested. Without
      // one nothing is recorded.
      {"CrbOnlyDeviceRecordsFirstLocalityState",
       {Tpm::Crb, true, {{"scenario", "crbonly_locality_hob"}, {"pcd48", "1"}, {"localityhob", "0"},
                         {"expect", "locked"}}},
       {{"device", "crb-only"}, {"rc", "TPM_RC_SUCCESS"}, {"ph", "0"}, {"sh", "0"}, {"eh", "0"},
        {"locstate", "0x00000081"}, {"perf", CrbOnlyMarks(5)}, {"verdict", "locked"}}},
      {"CrbOnlyDeviceAbsentWithoutPresenceRegister",
       {Tpm::Crb, false, {{"scenario", "crbonly_absent"}, {"pcd48", "1"}, {"expect", "open"}}},
       {{"device", "crb-only"}, {"use", "EFI_DEVICE_ERROR"}, {"rc", "-"}, {"perf", "none"},
        {"verdict", "open:crb-only-absent"}}},
      // Present by its PCI register, but the block is a FIFO one: locality 0
      // is never granted, so each command leaves a start mark and no end
      // mark, and the lockdown stops at Startup.
      {"CrbOnlyDeviceOverFifoRegistersFails",
       {Tpm::Tis, true, {{"scenario", "crbonly_on_fifo"}, {"pcd48", "1"}, {"expect", "open"}}},
       {{"device", "crb-only"}, {"use", "EFI_SUCCESS"}, {"startup", "-"}, {"rc", "status:EFI_DEVICE_ERROR"},
        {"lock", "1"}, {"perf", "0x3400,0x3400"}, {"verdict", "open:step-failed"},
        {"failed", "TPM2_Startup:EFI_DEVICE_ERROR"}}},
      // During an S3 resume the CRB-only device sends the TPM idle after
      // each command; the model would not idle by itself once it has run one.
      {"S3ResumeThroughCrbOnlyDevice",
       {Tpm::Crb, true, {{"scenario", "s3"}, {"pcd48", "1"}, {"bootmode", "s3"}, {"expect", "locked"}}},
       {{"bootmode", "s3"}, {"device", "crb-only"}, {"startup", "none"}, {"rc", "TPM_RC_SUCCESS"}, {"ph", "0"},
        {"sh", "0"}, {"eh", "0"}, {"crbidle", "1"}, {"perf", CrbOnlyMarks(5)}, {"verdict", "locked"}}},
      // A device selected: no lockdown. The TPM was never started (the board
      // has to start it) and its hierarchies are all enabled; the discrete
      // instance detected and cached the interface itself. The selector is
      // locked all the same.
      {"SelectedDiscreteOverTisIsNotLocked",
       {Tpm::Tis, false, {{"scenario", "selected_tis"}, {"pcd208", "discrete"}, {"expect", "open"}}},
       {{"router", "active:discrete"}, {"device", "discrete"}, {"startup", "TPM_RC_SUCCESS"}, {"rc", "TPM_RC_SUCCESS"},
        {"ph", "1"}, {"sh", "1"}, {"eh", "1"}, {"pcd3", "0x01"}, {"pcd25", "0xff"}, {"pcd208", "discrete"},
        {"lock", "1"}, {"verdict", "open:device-selected"}}},
      {"SelectedDiscreteOverCrbIsNotLocked",
       {Tpm::Crb, false, {{"scenario", "selected_crb"}, {"pcd208", "discrete"}, {"expect", "open"}}},
       {{"router", "active:discrete"}, {"startup", "TPM_RC_SUCCESS"}, {"ph", "1"}, {"sh", "1"}, {"eh", "1"},
        {"pcd3", "0x02"}, {"pcd25", "0x00"}, {"verdict", "open:device-selected"}}},
      {"SelectedCrbOnlyDeviceIsNotLocked",
       {Tpm::Crb, true, {{"scenario", "selected_crbonly"}, {"pcd208", "crb-only"}, {"expect", "open"}}},
       {{"router", "active:crb-only"}, {"device", "crb-only"}, {"startup", "TPM_RC_SUCCESS"}, {"ph", "1"}, {"sh", "1"},
        {"eh", "1"}, {"pcd3", "0xff"}, {"crbidle", "0"}, {"perf", CrbOnlyMarks(3)},
        {"verdict", "open:device-selected"}}},
      // No TPM enabled: nothing at all, not even the selector lock.
      {"NoTpmEnabledIsNotLocked",
       {Tpm::Tis, false, {{"scenario", "none_enabled"}, {"pcd35", "0"}, {"pcd3", "1"}, {"expect", "open"}}},
       {{"router", kBothCandidates}, {"device", "discrete"}, {"startup", "TPM_RC_SUCCESS"}, {"ph", "1"}, {"sh", "1"},
        {"eh", "1"}, {"pcd35", "0"}, {"lock", "0"}, {"verdict", "open:no-tpm-enabled"}}},
      // A selection naming no device of this module, braces and all: no
      // router HOB at all; a TPM is enabled, so the selector is still locked.
      {"UnknownSelectionRegistersNothing",
       {Tpm::Tis, false, {{"scenario", "other"}, {"pcd208", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
                          {"expect", "open"}}},
       {{"router", "empty"}, {"device", "-"}, {"lock", "1"}, {"perf", "none"}, {"pcd208", "other"},
        {"verdict", "open:device-selected"}}},
      // Test volumes: the module's dependency expression asks for a PPI
      // nobody installs, is malformed, or has a byte after its END; the
      // module's file is deleted, or its data checksum fails. The module is
      // never called (no router HOB, no selector lock), the boot goes on
      // to its result, and the console says why, once: a refused PEIM is
      // not tried again on the pass after the trigger.
      NeverCalled("ModuleWithUnsatisfiableDependencyIsNeverCalled", "depex_never", TPMPEI_NEVER_IMAGE, {}, {}),
      NeverCalled("ModuleWithMalformedDependencyIsNeverCalled", "depex_malformed", TPMPEI_MALFORMED_IMAGE,
                  {"board: PEIM TpmPei: malformed dependency expression, never dispatched\n"},
                  {"board: PEIM TpmPei at "}),
      NeverCalled("ModuleWithByteAfterDependencyEndIsNeverCalled", "depex_trailing", TPMPEI_TRAILING_IMAGE,
                  {"board: PEIM TpmPei: malformed dependency expression, never dispatched\n"},
                  {"board: PEIM TpmPei at "}),
      NeverCalled("DeletedModuleFileIsNeverCalled", "module_deleted", TPMPEI_DELETED_IMAGE,
                  {"board: firmware volume: 1 deleted or invalid file(s) passed over\n"}, {"TpmPei"}),
      NeverCalled("CorruptModuleFileIsNeverCalled", "module_corrupt", TPMPEI_CORRUPT_IMAGE,
                  {"board: PEIM TpmPei: file data checksum does not hold, never dispatched\n"},
                  {"board: PEIM TpmPei at "}),
  };
  // clang-format on
}

// Test names carry the case; the parameter printer adds nothing more.
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class QemuBoot : public testing::TestWithParam<BootCase> {};

TEST_P(QemuBoot, ResultLine) {
  const BootCase& c = GetParam();
  const Outcome outcome = BootQemu(c.boot);
  ASSERT_EQ(outcome.exit_status, kPassStatus) << outcome.console << outcome.qemu_log;
  const std::string line = ResultLine(outcome.console);
  ASSERT_FALSE(line.empty()) << "no single result line:\n" << outcome.console;
  const auto fields = ResultFields(line);
  for (const auto& [key, value] : c.expect) {
    const auto found = fields.find(key);
    ASSERT_NE(found, fields.end()) << key << " missing:\n" << outcome.console;
    EXPECT_EQ(found->second, value) << key << " in:\n" << outcome.console;
  }
  for (const std::string& text : c.console_once) {
    EXPECT_EQ(Occurrences(outcome.console, text), 1u) << text << " in:\n" << outcome.console;
  }
  for (const std::string& text : c.console_never) {
    EXPECT_EQ(outcome.console.find(text), std::string::npos) << text << " in:\n" << outcome.console;
  }
  RecordProperty("result", line);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, QemuBoot, testing::ValuesIn(BootCases()),
                         [](const testing::TestParamInfo<BootCase>& param) { return std::string(param.param.name); });

// The dispatcher's own account: the module is tried first, deferred while
// the PCD service is missing, and called once the PCD PEIM has installed it.
// (A malformed expression refuses it for good: the test volumes above.)
TEST(QemuDispatch, ModuleWaitsForThePcdService) {
  const Outcome outcome = BootQemu({Tpm::Tis, false, {{"pcd3", "1"}}});
  ASSERT_EQ(outcome.exit_status, kPassStatus) << outcome.console << outcome.qemu_log;
  const size_t deferred = outcome.console.find("board: PEIM TpmPei: deferred\n");
  const size_t pcd = outcome.console.find("board: PEIM BoardPcd at ");
  const size_t module = outcome.console.find("board: PEIM TpmPei at ");
  ASSERT_NE(deferred, std::string::npos) << outcome.console;
  ASSERT_NE(pcd, std::string::npos) << outcome.console;
  ASSERT_NE(module, std::string::npos) << outcome.console;
  EXPECT_LT(deferred, pcd);
  EXPECT_LT(pcd, module);
}

// The pass code stands for the expected outcome: a run that ends otherwise
// prints its result line all the same and exits with the unexpected code.
struct ExpectCase {
  const char* name;
  Boot boot;
  const char* verdict;
};
void PrintTo(const ExpectCase& c, std::ostream* os) { *os << c.name; }
class QemuUnexpectedOutcome : public testing::TestWithParam<ExpectCase> {};

TEST_P(QemuUnexpectedOutcome, ExitsWithTheUnexpectedCode) {
  const ExpectCase& c = GetParam();
  const Outcome outcome = BootQemu(c.boot);
  EXPECT_EQ(outcome.exit_status, kUnexpectedStatus) << outcome.console << outcome.qemu_log;
  const auto fields = ResultFields(ResultLine(outcome.console));
  EXPECT_EQ(fields.count("verdict") ? fields.at("verdict") : "", c.verdict) << outcome.console;
  EXPECT_NE(outcome.console.find("board: unexpected outcome"), std::string::npos) << outcome.console;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, QemuUnexpectedOutcome,
    testing::ValuesIn(std::vector<ExpectCase>{
        {"LockedWhenOpenWasExpected", {Tpm::Tis, false, {{"pcd3", "1"}, {"expect", "open"}}}, "locked"},
        // The first boot, nothing cached yet, with the default expectation.
        {"OpenWhenLockedWasExpected", {Tpm::Tis, false, {}}, "open:interface-type-not-cached"},
    }),
    [](const testing::TestParamInfo<ExpectCase>& param) { return std::string(param.param.name); });

// Runs that must end with the board's fail code and no result line.
struct FailCase {
  const char* name;
  Boot boot;
  const char* console_mark;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class QemuBootFails : public testing::TestWithParam<FailCase> {};

constexpr const char kTooOld[] =
    "board: fail: the processor lacks CPUID, CMOV or the time-stamp counter; the module needs a P6-class (i686) "
    "processor\n";

TEST_P(QemuBootFails, FailCodeAndNoResult) {
  const FailCase& c = GetParam();
  const Outcome outcome = BootQemu(c.boot);
  EXPECT_EQ(outcome.exit_status, kFailStatus) << outcome.console << outcome.qemu_log;
  EXPECT_NE(outcome.console.find(c.console_mark), std::string::npos) << outcome.console;
  EXPECT_EQ(outcome.console.find("result "), std::string::npos) << outcome.console;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, QemuBootFails,
    testing::ValuesIn(std::vector<FailCase>{
        // A CPU exception after the module ran reaches the board's handler
        // through the IDT instead of becoming a triple fault.
        {"ExceptionEndsWithFailCode", {Tpm::Tis, false, {{"pcd3", "1"}, {"fault", "1"}}}, "exception vector=6 "},
        {"BooleanOutOfRangeIsRefused", {Tpm::Tis, false, {{"pcd48", "2"}}}, "bad scenario setting: opt/tpmpei/pcd48"},
        {"UnknownSettingIsRefused", {Tpm::None, false, {{"pcd49", "1"}}}, "bad scenario setting: opt/tpmpei/pcd49"},
        // A sound file whose image cannot run in place is a fault of the
        // volume: the boot ends before any PEIM runs.
        {"ModuleImageNotIa32FailsTheBoot",
         {Tpm::Tis, false, {{"pcd3", "1"}}, TPMPEI_BAD_IMAGE},
         "board: fail: PEIM image: not an IA-32 image\n"},
        // Older than P6: no CMOV (a Pentium), nor the time-stamp counter (a
        // 486). The reset code says so before anything else runs.
        {"PentiumIsTooOld", {Tpm::Tis, false, {{"pcd3", "1"}}, TPMPEI_FLASH_IMAGE, "pentium"}, kTooOld},
        {"I486IsTooOld", {Tpm::Tis, false, {{"pcd3", "1"}}, TPMPEI_FLASH_IMAGE, "486"}, kTooOld},
    }),
    [](const testing::TestParamInfo<FailCase>& param) { return std::string(param.param.name); });

}  // namespace
