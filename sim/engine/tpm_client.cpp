/*
 * Turns typed requests into big-endian TPM 2.0 command blocks and raw responses back into fields,
 * property values and readable text. The builders append to a byte vector that starts with a
 * header whose size is stated up front, so each builder's literal must match the bytes it goes on
 * to append. The property queries chain a builder, an engine's Execute and the header parser, and
 * check lengths before reading at fixed offsets. Names come from two constant tables scanned in
 * order, with a hexadecimal fallback. The recording engine forwards to an inner engine and later
 * searches its stored exchanges with the same parsers.
 */
#include "sim/engine/tpm_client.h"

#include <cstdio>

namespace sim {
namespace {

void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  // The counter must be signed: it runs 24, 16, 8, 0 and ends the loop at -8. 0x0000017A is
  // appended as 00 00 01 7A.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Does no bounds check, so the caller must have made sure that at + 4 bytes are present. The first
// byte is widened to uint32_t before its shift because shifting it by 24 as an int could reach the
// sign bit.
uint32_t Get32(std::span<const uint8_t> in, size_t at) {
  return (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) | in[at + 3];
}

// The size is written as given, not computed: it must count these 10 bytes plus everything the
// caller appends afterwards. Adding a field to a builder means raising its literal too.
std::vector<uint8_t> Header(uint16_t tag, uint32_t size, uint32_t code) {
  std::vector<uint8_t> out;
  out.reserve(size);
  Put16(out, tag);
  Put32(out, size);
  Put32(out, code);
  return out;
}

std::string Hex(const char* prefix, uint32_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s0x%08X", prefix, value);
  return text;
}

// Lets callers pass null when they don't want the reason.
void SetError(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
}

// One row of a code-to-name table. The names are string literals, so pointers handed out by Lookup
// stay valid for the whole run.
struct Named {
  uint32_t value;
  const char* name;
};

constexpr Named kCommands[] = {
    {0x0000011F, "TPM2_NV_UndefineSpaceSpecial"},
    {0x00000120, "TPM2_EvictControl"},
    {0x00000121, "TPM2_HierarchyControl"},
    {0x00000122, "TPM2_NV_UndefineSpace"},
    {0x00000126, "TPM2_Clear"},
    {0x00000127, "TPM2_ClearControl"},
    {0x00000129, "TPM2_HierarchyChangeAuth"},
    {0x0000012A, "TPM2_NV_DefineSpace"},
    {0x0000012B, "TPM2_PCR_Allocate"},
    {0x00000131, "TPM2_CreatePrimary"},
    {0x00000137, "TPM2_NV_Write"},
    {0x00000139, "TPM2_DictionaryAttackLockReset"},
    {0x0000013D, "TPM2_PCR_Reset"},
    {0x00000142, "TPM2_IncrementalSelfTest"},
    {0x00000143, "TPM2_SelfTest"},
    {0x00000144, "TPM2_Startup"},
    {0x00000145, "TPM2_Shutdown"},
    {0x0000014E, "TPM2_NV_Read"},
    {0x00000165, "TPM2_FlushContext"},
    {0x00000169, "TPM2_NV_ReadPublic"},
    {0x00000173, "TPM2_ReadPublic"},
    {0x00000176, "TPM2_StartAuthSession"},
    {0x0000017A, "TPM2_GetCapability"},
    {0x0000017B, "TPM2_GetRandom"},
    {0x0000017C, "TPM2_GetTestResult"},
    {0x0000017E, "TPM2_PCR_Read"},
    {0x00000181, "TPM2_ReadClock"},
    {0x00000182, "TPM2_PCR_Extend"},
};

// Format-zero codes, and the error numbers of format-one codes (with
// RC_FMT1, 0x080, included).
constexpr Named kResponseCodes[] = {
    {0x000, "TPM_RC_SUCCESS"},
    {0x01E, "TPM_RC_BAD_TAG"},
    {0x100, "TPM_RC_INITIALIZE"},
    {0x101, "TPM_RC_FAILURE"},
    {0x103, "TPM_RC_SEQUENCE"},
    {0x120, "TPM_RC_DISABLED"},
    {0x121, "TPM_RC_EXCLUSIVE"},
    {0x124, "TPM_RC_AUTH_TYPE"},
    {0x125, "TPM_RC_AUTH_MISSING"},
    {0x126, "TPM_RC_POLICY"},
    {0x127, "TPM_RC_PCR"},
    {0x128, "TPM_RC_PCR_CHANGED"},
    {0x12D, "TPM_RC_UPGRADE"},
    {0x12F, "TPM_RC_AUTH_UNAVAILABLE"},
    {0x130, "TPM_RC_REBOOT"},
    {0x142, "TPM_RC_COMMAND_SIZE"},
    {0x143, "TPM_RC_COMMAND_CODE"},
    {0x144, "TPM_RC_AUTHSIZE"},
    {0x145, "TPM_RC_AUTH_CONTEXT"},
    {0x149, "TPM_RC_NV_LOCKED"},
    {0x14A, "TPM_RC_NV_AUTHORIZATION"},
    {0x14B, "TPM_RC_NV_UNINITIALIZED"},
    {0x14C, "TPM_RC_NV_SPACE"},
    {0x14D, "TPM_RC_NV_DEFINED"},
    {0x081, "TPM_RC_ASYMMETRIC"},
    {0x082, "TPM_RC_ATTRIBUTES"},
    {0x083, "TPM_RC_HASH"},
    {0x084, "TPM_RC_VALUE"},
    {0x085, "TPM_RC_HIERARCHY"},
    {0x087, "TPM_RC_KEY_SIZE"},
    {0x08B, "TPM_RC_HANDLE"},
    {0x08E, "TPM_RC_AUTH_FAIL"},
    {0x095, "TPM_RC_SIZE"},
    {0x097, "TPM_RC_TAG"},
    {0x098, "TPM_RC_SELECTOR"},
    {0x09A, "TPM_RC_INSUFFICIENT"},
    {0x09D, "TPM_RC_POLICY_FAIL"},
    {0x0A2, "TPM_RC_BAD_AUTH"},
    {0x901, "TPM_RC_CONTEXT_GAP"},
    {0x902, "TPM_RC_OBJECT_MEMORY"},
    {0x903, "TPM_RC_SESSION_MEMORY"},
    {0x904, "TPM_RC_MEMORY"},
    {0x907, "TPM_RC_LOCALITY"},
    {0x908, "TPM_RC_YIELDED"},
    {0x909, "TPM_RC_CANCELED"},
    {0x90A, "TPM_RC_TESTING"},
    {0x921, "TPM_RC_LOCKOUT"},
    {0x922, "TPM_RC_RETRY"},
    {0x923, "TPM_RC_NV_UNAVAILABLE"},
};

// Linear scan that returns the first match, or nullptr when the value is not listed; callers must
// handle the null before making a string of it.
const char* Lookup(std::span<const Named> table, uint32_t value) {
  for (const Named& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return nullptr;
}

}  // namespace

std::vector<uint8_t> BuildBareResponse(uint32_t code) {
  std::vector<uint8_t> out;
  Put16(out, kTpmStNoSessions);
  Put32(out, 10);
  Put32(out, code);
  return out;
}

std::vector<uint8_t> BuildStartup(uint16_t startup_type) {
  // 12 is the 10-byte header plus the 2-byte startup type.
  std::vector<uint8_t> out = Header(kTpmStNoSessions, 12, kTpmCcStartup);
  Put16(out, startup_type);
  return out;
}

std::vector<uint8_t> BuildShutdown(uint16_t shutdown_type) {
  std::vector<uint8_t> out = Header(kTpmStNoSessions, 12, kTpmCcShutdown);
  Put16(out, shutdown_type);
  return out;
}

namespace {

// authorizationSize, then an empty password session: handle, empty nonce,
// attributes 0, empty password.
void PutEmptyPasswordSession(std::vector<uint8_t>& out) {
  // The size counts what follows it, not itself: handle 4, nonce size 2, attributes 1, password
  // size 2, together 9. The whole area therefore adds 13 bytes to a command.
  Put32(out, 9);
  Put32(out, kTpmRsPw);
  Put16(out, 0);
  out.push_back(0);
  Put16(out, 0);
}

}  // namespace

std::vector<uint8_t> BuildPcrReset(uint32_t pcr) {
  // 27 is header 10, PCR handle 4 and session area 13; this command has no parameters after the
  // session.
  std::vector<uint8_t> out = Header(kTpmStSessions, 27, kTpmCcPcrReset);
  Put32(out, pcr);
  PutEmptyPasswordSession(out);
  return out;
}

std::vector<uint8_t> BuildHierarchyControl(uint32_t auth_handle, uint32_t enable, bool state) {
  // 32 is header 10, handle 4, session area 13, enable 4 and state 1. The order is fixed by the
  // TPM 2.0 command layout: handles, then the authorization area, then parameters.
  std::vector<uint8_t> out = Header(kTpmStSessions, 32, kTpmCcHierarchyControl);
  Put32(out, auth_handle);
  PutEmptyPasswordSession(out);
  Put32(out, enable);
  out.push_back(state ? 1 : 0);
  return out;
}

std::vector<uint8_t> BuildClearControl(uint32_t auth_handle, bool disable) {
  std::vector<uint8_t> out = Header(kTpmStSessions, 28, kTpmCcClearControl);
  Put32(out, auth_handle);
  PutEmptyPasswordSession(out);
  out.push_back(disable ? 1 : 0);
  return out;
}

std::vector<uint8_t> BuildGetCapability(uint32_t capability, uint32_t property, uint32_t count) {
  std::vector<uint8_t> out = Header(kTpmStNoSessions, 22, kTpmCcGetCapability);
  Put32(out, capability);
  Put32(out, property);
  Put32(out, count);
  return out;
}

std::optional<ResponseHeader> ParseResponseHeader(std::span<const uint8_t> response) {
  if (response.size() < 10) return std::nullopt;
  // The size field is passed on unchecked; a caller that reads past the header must compare it
  // with the bytes received, as QueryTpmProperty does.
  return ResponseHeader{static_cast<uint16_t>((response[0] << 8) | response[1]), Get32(response, 2),
                        Get32(response, 6)};
}

std::optional<uint32_t> CommandCodeOf(std::span<const uint8_t> command) {
  if (command.size() < 10) return std::nullopt;
  return Get32(command, 6);
}

std::optional<uint32_t> QueryTpmProperty(TpmEngine& engine, uint32_t property, std::string* error, uint8_t locality) {
  const std::vector<uint8_t> response = engine.Execute(BuildGetCapability(kTpmCapTpmProperties, property, 1), locality);
  const std::optional<ResponseHeader> header = ParseResponseHeader(response);
  if (!header) {
    SetError(error, "TPM2_GetCapability: short response (" + std::to_string(response.size()) + " bytes)");
    return std::nullopt;
  }
  // Tested before the length check below, since a failure is normally a bare 10-byte header and
  // would otherwise be reported as malformed instead of by its code.
  if (header->code != kTpmRcSuccess) {
    SetError(error, "TPM2_GetCapability failed: " + ResponseCodeName(header->code));
    return std::nullopt;
  }
  // moreData (1), capability (4), count (4), then TPMS_TAGGED_PROPERTY
  // entries of property (4) and value (4).
  if (header->size != response.size() || response.size() < 27) {
    SetError(error, "TPM2_GetCapability: malformed response");
    return std::nullopt;
  }
  // The property has to be compared as well: a TPM asked for one it lacks answers with the next
  // higher one it has, whose value would be mistaken for the requested one.
  if (Get32(response, 11) != kTpmCapTpmProperties || Get32(response, 15) < 1 || Get32(response, 19) != property) {
    SetError(error, "TPM2_GetCapability: the TPM does not report property " + Hex("", property));
    return std::nullopt;
  }
  return Get32(response, 23);
}

StartupClearState DecodeStartupClear(uint32_t value) {
  // The values are positional, so their order must follow the fields of StartupClearState. Higher
  // bits are ignored: 0x80000007 gives the first three flags set and ph_enable_nv clear.
  return StartupClearState{(value & 1u) != 0, (value & 2u) != 0, (value & 4u) != 0, (value & 8u) != 0};
}

std::optional<StartupClearState> QueryStartupClear(TpmEngine& engine, std::string* error, uint8_t locality) {
  const std::optional<uint32_t> value = QueryTpmProperty(engine, kTpmPtStartupClear, error, locality);
  if (!value) return std::nullopt;
  return DecodeStartupClear(*value);
}

std::string CommandName(uint32_t command_code) {
  const char* name = Lookup(kCommands, command_code);
  return name != nullptr ? name : Hex("TPM_CC_", command_code);
}

namespace {

// Format one: bit 7 set; bits 0..5 the error, bit 6 parameter, bits 8..11
// the number of the handle (1..7), session (8..15) or parameter. The error
// alone, when the code is of that format and its error has a name.
const char* FormatOneError(uint32_t response_code) {
  if ((response_code & 0xFFFFF000u) != 0 || (response_code & 0x080u) == 0) return nullptr;
  // The mask keeps bit 7 and the error bits and drops the parameter flag and the number: 0x1C4
  // becomes 0x084, TPM_RC_VALUE. Bit 7 stays set, so a format-zero entry cannot match.
  return Lookup(kResponseCodes, response_code & 0x0BFu);
}

}  // namespace

std::string ResponseCodeErrorName(uint32_t response_code) {
  if (const char* name = Lookup(kResponseCodes, response_code)) return name;
  if (const char* name = FormatOneError(response_code)) return name;
  return Hex("TPM_RC_", response_code);
}

std::string ResponseCodeSubject(uint32_t response_code) {
  if (Lookup(kResponseCodes, response_code) != nullptr || FormatOneError(response_code) == nullptr) return "";
  const uint32_t number = (response_code >> 8) & 0xF;
  // Bit 6 is tested first because a parameter number uses all four bits and may be 8 or more.
  // 0x1C4 gives "parameter 1", 0x98E "session 1" and 0x18B "handle 1".
  if ((response_code & 0x040u) != 0) return "parameter " + std::to_string(number);
  if (number >= 8) return "session " + std::to_string(number - 8);
  if (number != 0) return "handle " + std::to_string(number);
  return "";
}

std::string ResponseCodeName(uint32_t response_code) {
  const std::string subject = ResponseCodeSubject(response_code);
  return ResponseCodeErrorName(response_code) + (subject.empty() ? "" : " (" + subject + ")");
}

// Matches exact table names only, so a name with a subject or a hexadecimal fallback yields
// nullopt. A format-one name gives the bare error, 0x084 for "TPM_RC_VALUE".
std::optional<uint32_t> ResponseCodeByName(const std::string& name) {
  for (const Named& entry : kResponseCodes) {
    if (name == entry.name) return entry.value;
  }
  return std::nullopt;
}

std::vector<uint8_t> RecordingEngine::Execute(std::span<const uint8_t> command, uint8_t locality) {
  std::vector<uint8_t> response = inner_->Execute(command, locality);
  // The command is copied because the span does not own its bytes. Failed responses are recorded
  // like any other, and growing the vector can invalidate references taken through exchanges().
  exchanges_.push_back(Exchange{{command.begin(), command.end()}, response, locality});
  return response;
}

void RecordingEngine::PowerCycle() {
  ++power_cycles_;
  inner_->PowerCycle();
}

bool RecordingEngine::Saw(uint32_t command_code) const {
  for (const Exchange& exchange : exchanges_) {
    // A command under 10 bytes has no code; the empty optional compares unequal to every number,
    // so it is passed over.
    if (CommandCodeOf(exchange.command) == command_code) return true;
  }
  return false;
}

std::optional<uint32_t> RecordingEngine::LastResponseCode(uint32_t command_code) const {
  for (auto it = exchanges_.rbegin(); it != exchanges_.rend(); ++it) {
    if (CommandCodeOf(it->command) != command_code) continue;
    const std::optional<ResponseHeader> header = ParseResponseHeader(it->response);
    // The search ends at the newest match even if its response is too short, without falling back
    // to an older one. nullopt thus means either no such command or an unreadable last answer.
    if (!header) return std::nullopt;
    return header->code;
  }
  return std::nullopt;
}

}  // namespace sim
