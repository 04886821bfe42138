// libtpms in-process as the simulator's TPM 2.0.
//
// libtpms keeps one TPM per process in its own globals and reaches its
// persistent storage and the command's locality through process-wide
// callbacks. The engine below therefore admits one live instance at a time
// and routes the callbacks to it through `g_active`.
//
// Storage: libtpms hands us its state as named blobs (permanent state,
// volatile state, save state). They are kept in memory for the life of the
// engine, so a power cycle finds them again, and mirrored into `state_dir`
// when one is given. Nothing is ever written to the working directory.
// The directory's files are checked before libtpms sees them: only regular
// files no larger than any TPM state are read, so a link to a device or a
// directory in their place is refused with its name instead of being read
// without end. A blob that cannot be saved is the engine's fault: the TPM
// in memory and the one on disk then differ.
//
// Manufacture: a TPM without permanent state manufactures itself on its first
// initialisation (new seeds, fresh NV). Every test makes a fresh engine, so
// the first manufactured state of the process is kept and handed to later
// fresh engines as their factory state.

#include <fcntl.h>
#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>
#include <libtpms/tpm_memory.h>
#include <libtpms/tpm_nvfilename.h>
#include <libtpms/tpm_types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "sim/engine/engine.h"
#include "sim/regular_file.h"

namespace sim {
namespace {

class LibtpmsEngine;

// Guards `g_active`; libtpms itself is not thread-safe either, so every call
// into it happens with this held.
std::mutex g_mutex;
LibtpmsEngine* g_active = nullptr;
// Permanent state of the first TPM manufactured in this process.
std::vector<uint8_t>* g_factory_state = nullptr;

const char* const kBlobNames[] = {TPM_PERMANENT_ALL_NAME, TPM_VOLATILESTATE_NAME, TPM_SAVESTATE_NAME};
// A TPM 2.0's state blobs are tens of kilobytes.
constexpr std::uintmax_t kMaxStateFileBytes = 1024 * 1024;

std::string ErrnoText() { return std::strerror(errno); }

// Reads one state file: a regular file (links followed) of at most
// kMaxStateFileBytes. False with `error` naming the file and the cause.
bool ReadStateFile(const std::filesystem::path& path, std::vector<uint8_t>* data, std::string* error) {
  FileReadFailure failure;
  if (ReadRegularFile(path, kMaxStateFileBytes, data, &failure)) return true;
  switch (failure.kind) {
    case FileReadFailure::Kind::NotRegular:
      *error = "the TPM state file " + path.string() + " is " + failure.what + ", not a regular file";
      break;
    case FileReadFailure::Kind::TooLarge:
      *error = "the TPM state file " + path.string() + " is larger than any TPM state (over 1 MiB)";
      break;
    default:
      *error = "cannot read the TPM state file " + path.string() + ": " + failure.what;
      break;
  }
  return false;
}

// Writes `data` to `path` through a temporary file and a rename, so that a
// failed save leaves the previous file whole. Empty on success, else the
// cause.
std::string WriteStateFile(const std::filesystem::path& path, std::span<const uint8_t> data) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoText();
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      const std::string cause = put < 0 ? ErrnoText() : "nothing written";
      close(fd);
      unlink(temporary.c_str());
      return cause;
    }
    done += static_cast<size_t>(put);
  }
  if (close(fd) != 0) {
    const std::string cause = ErrnoText();
    unlink(temporary.c_str());
    return cause;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string cause = ErrnoText();
    unlink(temporary.c_str());
    return cause;
  }
  return {};
}

// Whether a file can be made in `dir`: tried, not guessed from the mode
// bits (which do not bind root, while a read-only mount binds everyone).
std::string ProbeWritable(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / ".tpmpei-probe";
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoText();
  close(fd);
  unlink(probe.c_str());
  return {};
}

// libtpms reports why it refuses a state on its debug stream, not in its
// result: that stream goes to a file of our own while the TPM initialises.
class DebugCapture {
 public:
  DebugCapture() : file_(std::tmpfile()) {
    if (file_ != nullptr) TPMLIB_SetDebugFD(fileno(file_));
  }
  ~DebugCapture() {
    TPMLIB_SetDebugFD(STDERR_FILENO);
    if (file_ != nullptr) std::fclose(file_);
  }
  // The first line libtpms wrote, without its "libtpms/tpm2: " prefix.
  std::string FirstLine() {
    if (file_ == nullptr) return {};
    std::fflush(file_);
    std::rewind(file_);
    char line[256] = {};
    if (std::fgets(line, sizeof(line), file_) == nullptr) return {};
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t prefix = text.find(": ");
    if (text.rfind("libtpms", 0) == 0 && prefix != std::string::npos) text = text.substr(prefix + 2);
    return text;
  }

 private:
  std::FILE* file_;
};

std::vector<uint8_t> FailureResponse() {
  // TPM_ST_NO_SESSIONS, size 10, TPM_RC_FAILURE.
  return {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x01};
}

class LibtpmsEngine final : public TpmEngine {
 public:
  explicit LibtpmsEngine(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  ~LibtpmsEngine() override {
    std::lock_guard lock(g_mutex);
    if (running_) TPMLIB_Terminate();
    g_active = nullptr;
  }

  // Called with g_mutex held and g_active == this.
  bool Start(std::string* error) {
    if (dir_) {
      std::error_code ec;
      std::filesystem::create_directories(*dir_, ec);
      if (ec) {
        *error = "cannot create the TPM state directory " + dir_->string() + ": " + ec.message();
        return false;
      }
      if (!std::filesystem::is_directory(*dir_, ec)) {
        *error = "the TPM state directory " + dir_->string() + " is not a directory";
        return false;
      }
      if (const std::string cause = ProbeWritable(*dir_); !cause.empty()) {
        *error = "cannot write to the TPM state directory " + dir_->string() + ": " + cause;
        return false;
      }
      for (const char* name : kBlobNames) {
        const std::filesystem::path path = *dir_ / name;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
        std::vector<uint8_t> data;
        if (!ReadStateFile(path, &data, error)) return false;
        blobs_[name] = std::move(data);
        from_disk_.push_back(name);
      }
    }
    const bool fresh = blobs_.find(TPM_PERMANENT_ALL_NAME) == blobs_.end();
    if (fresh && g_factory_state != nullptr) Store(TPM_PERMANENT_ALL_NAME, *g_factory_state);
    if (!Init(error)) return false;
    if (fresh && g_factory_state == nullptr) {
      auto it = blobs_.find(TPM_PERMANENT_ALL_NAME);
      if (it != blobs_.end()) g_factory_state = new std::vector<uint8_t>(it->second);
    }
    return true;
  }

  std::vector<uint8_t> Execute(std::span<const uint8_t> command, uint8_t locality) override {
    std::lock_guard lock(g_mutex);
    if (!running_) {
      std::string ignored;
      if (!Init(&ignored)) return FailureResponse();
    }
    std::vector<uint8_t> input(command.begin(), command.end());
    locality_ = locality;
    unsigned char* response = nullptr;
    uint32_t response_size = 0;
    uint32_t buffer_size = 0;
    const TPM_RESULT result =
        TPMLIB_Process(&response, &response_size, &buffer_size, input.data(), static_cast<uint32_t>(input.size()));
    std::vector<uint8_t> out;
    if (result == TPM_SUCCESS && response != nullptr) {
      out.assign(response, response + response_size);
    } else {
      out = FailureResponse();
    }
    TPM_Free(response);
    return out;
  }

  void PowerCycle() override {
    std::lock_guard lock(g_mutex);
    if (running_) TPMLIB_Terminate();
    running_ = false;
    std::string ignored;
    // A TPM that fails to come back answers every command with
    // TPM_RC_FAILURE (Execute retries the initialisation).
    (void)Init(&ignored);
  }

  void SetCancel(bool asserted) override {
    std::lock_guard lock(g_mutex);
    cancel_ = asserted;
    // Commands run to completion inside Execute, so the line can only take
    // effect on a libtpms operation that polls it; raising it is what counts.
    if (asserted && running_) (void)TPMLIB_CancelCommand();
  }

  // Storage callbacks, with g_mutex held (they run inside libtpms calls).
  TPM_RESULT Load(const char* name, unsigned char** data, uint32_t* length) {
    auto it = blobs_.find(name);
    // TPM_RETRY tells libtpms that the blob does not exist (yet).
    if (it == blobs_.end()) return TPM_RETRY;
    *length = static_cast<uint32_t>(it->second.size());
    *data = static_cast<unsigned char*>(std::malloc(it->second.empty() ? 1 : it->second.size()));
    if (*data == nullptr) return TPM_FAIL;
    std::memcpy(*data, it->second.data(), it->second.size());
    return TPM_SUCCESS;
  }

  TPM_RESULT Store(const char* name, std::span<const uint8_t> data) {
    blobs_[name].assign(data.begin(), data.end());
    if (!dir_) return TPM_SUCCESS;
    const std::filesystem::path target = *dir_ / name;
    const std::string cause = WriteStateFile(target, data);
    if (cause.empty()) return TPM_SUCCESS;
    if (fault_.empty()) fault_ = "cannot save the TPM state file " + target.string() + ": " + cause;
    return TPM_FAIL;
  }

  std::string StateOrigin() const override {
    if (!dir_) return "";
    for (const std::string& name : from_disk_) {
      if (name == TPM_PERMANENT_ALL_NAME) return "loaded";
    }
    return "created";
  }

  std::string Fault() const override {
    std::lock_guard lock(g_mutex);
    return fault_;
  }

  TPM_RESULT Delete(const char* name, bool must_exist) {
    const bool existed = blobs_.erase(name) != 0;
    if (dir_) {
      std::error_code ec;
      std::filesystem::remove(*dir_ / name, ec);
    }
    return (must_exist && !existed) ? TPM_FAIL : TPM_SUCCESS;
  }

  uint8_t locality() const { return locality_; }

 private:
  bool Init(std::string* error);

  std::optional<std::filesystem::path> dir_;
  std::map<std::string, std::vector<uint8_t>> blobs_;
  std::vector<std::string> from_disk_;  // blobs read from dir_ at the start
  std::string fault_;
  bool running_ = false;
  bool cancel_ = false;
  uint8_t locality_ = 0;
};

TPM_RESULT NvInit() { return TPM_SUCCESS; }

TPM_RESULT NvLoad(unsigned char** data, uint32_t* length, uint32_t, const char* name) {
  return g_active != nullptr ? g_active->Load(name, data, length) : TPM_FAIL;
}

TPM_RESULT NvStore(const unsigned char* data, uint32_t length, uint32_t, const char* name) {
  return g_active != nullptr ? g_active->Store(name, {data, length}) : TPM_FAIL;
}

TPM_RESULT NvDelete(uint32_t, const char* name, TPM_BOOL must_exist) {
  return g_active != nullptr ? g_active->Delete(name, must_exist != 0) : TPM_FAIL;
}

TPM_RESULT IoInit() { return TPM_SUCCESS; }

TPM_RESULT IoLocality(TPM_MODIFIER_INDICATOR* locality, uint32_t) {
  *locality = g_active != nullptr ? g_active->locality() : 0;
  return TPM_SUCCESS;
}

TPM_RESULT IoPhysicalPresence(TPM_BOOL* present, uint32_t) {
  *present = 0;
  return TPM_SUCCESS;
}

bool LibtpmsEngine::Init(std::string* error) {
  TPM_RESULT result = TPMLIB_ChooseTPMVersion(TPMLIB_TPM_VERSION_2);
  if (result != TPM_SUCCESS) {
    *error = "libtpms cannot provide a TPM 2.0 (TPMLIB_ChooseTPMVersion: " + std::to_string(result) + ")";
    return false;
  }
  libtpms_callbacks callbacks{};
  callbacks.sizeOfStruct = sizeof(callbacks);
  callbacks.tpm_nvram_init = NvInit;
  callbacks.tpm_nvram_loaddata = NvLoad;
  callbacks.tpm_nvram_storedata = NvStore;
  callbacks.tpm_nvram_deletename = NvDelete;
  callbacks.tpm_io_init = IoInit;
  callbacks.tpm_io_getlocality = IoLocality;
  callbacks.tpm_io_getphysicalpresence = IoPhysicalPresence;
  result = TPMLIB_RegisterCallbacks(&callbacks);
  if (result != TPM_SUCCESS) {
    *error = "libtpms refused the storage callbacks (" + std::to_string(result) + ")";
    return false;
  }
  DebugCapture capture;
  result = TPMLIB_MainInit();
  if (result != TPM_SUCCESS) {
    const std::string reason = capture.FirstLine();
    const std::string detail = "TPMLIB_MainInit: " + std::to_string(result) + (reason.empty() ? "" : ", " + reason);
    if (!from_disk_.empty() && dir_) {
      std::string files;
      for (const std::string& name : from_disk_) files += (files.empty() ? "" : ", ") + (*dir_ / name).string();
      *error = "libtpms refused the TPM state in " + files + ": corrupt, or not written by this TPM (" + detail + ")";
    } else {
      *error = "libtpms failed to initialise the TPM (" + detail + ")";
    }
    return false;
  }
  running_ = true;
  return true;
}

}  // namespace

std::unique_ptr<TpmEngine> MakeLibtpmsEngine(std::optional<std::string> state_dir, std::string* error) {
  std::string message;
  std::unique_ptr<LibtpmsEngine> engine;
  {
    std::lock_guard lock(g_mutex);
    if (g_active != nullptr) {
      message = "a libtpms engine already exists in this process (libtpms has one TPM per process)";
    } else {
      engine =
          std::make_unique<LibtpmsEngine>(state_dir ? std::optional<std::filesystem::path>(*state_dir) : std::nullopt);
      g_active = engine.get();
      if (engine->Start(&message)) return engine;
    }
  }
  engine.reset();  // takes g_mutex itself, and clears g_active
  if (error != nullptr) {
    *error = message;
  } else {
    std::fprintf(stderr, "MakeLibtpmsEngine: %s\n", message.c_str());
  }
  return nullptr;
}

}  // namespace sim
