// Host-side TPM 2.0 client helpers for tests and tools: command blocks, the
// response header, the hierarchy state of TPM_PT_STARTUP_CLEAR, readable
// names, and an engine decorator that records every exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/engine/engine.h"

namespace sim {

inline constexpr uint16_t kTpmStNoSessions = 0x8001;
inline constexpr uint16_t kTpmStSessions = 0x8002;
inline constexpr uint16_t kTpmSuClear = 0x0000;
inline constexpr uint16_t kTpmSuState = 0x0001;

inline constexpr uint32_t kTpmCcHierarchyControl = 0x00000121;
inline constexpr uint32_t kTpmCcClearControl = 0x00000127;
inline constexpr uint32_t kTpmCcPcrReset = 0x0000013D;
inline constexpr uint32_t kTpmCcStartup = 0x00000144;
inline constexpr uint32_t kTpmCcShutdown = 0x00000145;
inline constexpr uint32_t kTpmCcGetCapability = 0x0000017A;

inline constexpr uint32_t kTpmRhOwner = 0x40000001;
inline constexpr uint32_t kTpmRsPw = 0x40000009;
inline constexpr uint32_t kTpmRhEndorsement = 0x4000000B;
inline constexpr uint32_t kTpmRhPlatform = 0x4000000C;

inline constexpr uint32_t kTpmCapTpmProperties = 0x00000006;
inline constexpr uint32_t kTpmPtPermanent = 0x00000200;
inline constexpr uint32_t kTpmPtStartupClear = 0x00000201;
// TPMA_PERMANENT.disableClear: set by TPM2_ClearControl, kept in NV.
inline constexpr uint32_t kTpmaPermanentDisableClear = 1u << 8;

inline constexpr uint32_t kTpmRcSuccess = 0x000;
inline constexpr uint32_t kTpmRcInitialize = 0x100;
inline constexpr uint32_t kTpmRcFailure = 0x101;

// TPM2_Startup / TPM2_Shutdown with the given type (TPM_SU_CLEAR by default).
std::vector<uint8_t> BuildStartup(uint16_t startup_type = kTpmSuClear);
std::vector<uint8_t> BuildShutdown(uint16_t shutdown_type = kTpmSuClear);
// TPM2_HierarchyControl(authHandle, enable, state) authorised by an empty
// password session. Every flag it changes (phEnableNV included) is a
// TPMA_STARTUP_CLEAR one, set again by each TPM2_Startup(CLEAR).
std::vector<uint8_t> BuildHierarchyControl(uint32_t auth_handle, uint32_t enable, bool state);
// TPM2_ClearControl(authHandle, disable) authorised by an empty password
// session: sets or clears TPMA_PERMANENT.disableClear, which lives in NV and
// survives power cycles and TPM2_Startup(CLEAR).
std::vector<uint8_t> BuildClearControl(uint32_t auth_handle, bool disable);
// TPM2_PCR_Reset(pcr) authorised by an empty password session. Which
// localities may reset a PCR is the TPM's policy (PCR 20: locality 2 only).
std::vector<uint8_t> BuildPcrReset(uint32_t pcr);
// A response that is its header alone: TPM_ST_NO_SESSIONS, size 10, `code`.
std::vector<uint8_t> BuildBareResponse(uint32_t code);
// TPM2_GetCapability(capability, property, propertyCount).
std::vector<uint8_t> BuildGetCapability(uint32_t capability, uint32_t property, uint32_t count);

struct ResponseHeader {
  uint16_t tag;
  uint32_t size;
  uint32_t code;
};
// The first 10 bytes of a response; nullopt when fewer arrived.
std::optional<ResponseHeader> ParseResponseHeader(std::span<const uint8_t> response);
// commandCode (bytes 6..9) of a command block; nullopt when it is shorter.
std::optional<uint32_t> CommandCodeOf(std::span<const uint8_t> command);

// One TPM property by TPM2_GetCapability(TPM_CAP_TPM_PROPERTIES). nullopt,
// with the reason in `error` (if given), when the TPM fails the command
// (TPM_RC_INITIALIZE before TPM2_Startup), the response is malformed, or the
// TPM does not report that property.
std::optional<uint32_t> QueryTpmProperty(TpmEngine& engine, uint32_t property, std::string* error = nullptr,
                                         uint8_t locality = 0);

struct StartupClearState {
  bool ph_enable;     // bit 0
  bool sh_enable;     // bit 1
  bool eh_enable;     // bit 2
  bool ph_enable_nv;  // bit 3 (bit 31 is orderly)
};
StartupClearState DecodeStartupClear(uint32_t value);
// TPM_PT_STARTUP_CLEAR of the TPM behind `engine`; fails as QueryTpmProperty.
std::optional<StartupClearState> QueryStartupClear(TpmEngine& engine, std::string* error = nullptr,
                                                   uint8_t locality = 0);

// "TPM2_Startup", "TPM2_HierarchyControl", ...; "TPM_CC_0x%08X" for codes
// not in the table.
std::string CommandName(uint32_t command_code);
// "TPM_RC_SUCCESS", "TPM_RC_INITIALIZE", ...; format-one codes name their
// handle, parameter or session ("TPM_RC_VALUE (parameter 1)");
// "TPM_RC_0x%08X" for codes not in the table.
std::string ResponseCodeName(uint32_t response_code);
// The same in two parts: the error alone ("TPM_RC_VALUE"), and what a
// format-one code points at ("parameter 1", "session 1", "handle 2"; empty
// for every other code).
std::string ResponseCodeErrorName(uint32_t response_code);
std::string ResponseCodeSubject(uint32_t response_code);
// The code a name in the table stands for ("TPM_RC_FAILURE": 0x101).
std::optional<uint32_t> ResponseCodeByName(const std::string& name);

// Wraps an engine and records every exchange in order; power cycles and the
// cancel line pass through (power cycles are counted).
class RecordingEngine final : public TpmEngine {
 public:
  struct Exchange {
    std::vector<uint8_t> command;
    std::vector<uint8_t> response;
    uint8_t locality;
  };

  // Does not own `inner`, which must outlive this engine.
  explicit RecordingEngine(TpmEngine& inner) : inner_(&inner) {}
  explicit RecordingEngine(std::unique_ptr<TpmEngine> inner) : owned_(std::move(inner)), inner_(owned_.get()) {}

  std::vector<uint8_t> Execute(std::span<const uint8_t> command, uint8_t locality) override;
  void PowerCycle() override;
  void SetCancel(bool asserted) override { inner_->SetCancel(asserted); }
  std::string Fault() const override { return inner_->Fault(); }

  const std::vector<Exchange>& exchanges() const { return exchanges_; }
  int power_cycles() const { return power_cycles_; }
  // Whether a command with this code reached the engine, and how it was
  // answered (the response code of the last such exchange).
  bool Saw(uint32_t command_code) const;
  std::optional<uint32_t> LastResponseCode(uint32_t command_code) const;
  void Clear() { exchanges_.clear(); }

  TpmEngine& inner() { return *inner_; }

 private:
  std::unique_ptr<TpmEngine> owned_;
  TpmEngine* inner_;
  std::vector<Exchange> exchanges_;
  int power_cycles_ = 0;
};

}  // namespace sim
