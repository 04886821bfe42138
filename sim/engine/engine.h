// The TPM 2.0 engine behind the simulator's register-level TPM models.
//
// An engine takes a whole command block and returns the whole response
// block; the models decide when the module may see it (execution time) and
// how it moves through their registers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class TpmEngine {
 public:
  virtual ~TpmEngine() = default;
  virtual std::vector<uint8_t> Execute(std::span<const uint8_t> command, uint8_t locality) = 0;
  // Power off and on again: the TPM needs TPM2_Startup before other commands.
  virtual void PowerCycle() = 0;
  // Cancel line of the TPM (TPM_CRB_CTRL_CANCEL, TPM_STS.cancel).
  virtual void SetCancel(bool asserted) { (void)asserted; }
  // A failure of the engine itself rather than of the TPM, which makes what
  // the TPM answered since meaningless: state that could not be saved, a
  // server that stopped answering or does not speak the protocol. Empty
  // while there is none; the first one is kept.
  virtual std::string Fault() const { return {}; }
  // Where the TPM's NV state came from when it is kept in files: "loaded"
  // (an earlier run's state) or "created" (a new TPM); empty otherwise.
  virtual std::string StateOrigin() const { return {}; }
};

// libtpms in-process. libtpms has one TPM per process, so at most one
// LibtpmsEngine exists at a time. NV state lives in memory and, when
// `state_dir` is given, in that directory (loaded at start if present, saved
// on every change), so that a later run or another TPM client can pick it up.
// Only regular files of at most 1 MiB are loaded; a directory that cannot be
// written is refused at once, and a save that fails later is the engine's
// Fault(). Returns null when another LibtpmsEngine is alive, the state
// directory or a state file in it is unusable, or libtpms cannot start (a
// corrupt state file is named with libtpms' reason), with the reason in
// `error` (on standard error when `error` is null).
// Destroying the engine ends the TPM; a new one may be made afterwards.
std::unique_ptr<TpmEngine> MakeLibtpmsEngine(std::optional<std::string> state_dir = std::nullopt,
                                             std::string* error = nullptr);

// An external software TPM reached by its sockets: `server` is "unix:PATH"
// or "tcp:HOST:PORT" for the command channel; `control` likewise for the
// control channel (power-on, locality, cancel), or empty to derive it
// (PORT + 1 for TCP, PATH + ".ctrl" for a UNIX socket). Connecting powers the
// TPM on, so it needs TPM2_Startup first; its NV state is the server's.
// Each command runs at the locality passed with it (a locality the server
// refuses fails that command with TPM_RC_FAILURE). A server that closes,
// stops answering (kServerTimeoutSeconds) or answers with something that is
// not a response fails that exchange and every later one with
// TPM_RC_FAILURE, and is the engine's Fault(). Returns null with `error` set
// when the address is malformed, the server cannot be reached, does not
// answer the power-on in time, answers it as no TPM simulator would, or
// fails it.
inline constexpr int kServerTimeoutSeconds = 3;
std::unique_ptr<TpmEngine> MakeSocketEngine(const std::string& server, const std::string& control, std::string* error);

}  // namespace sim
