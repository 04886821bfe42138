// Scenario settings: small parsers, strict about what they accept, so that a
// misspelt setting stops the run instead of quietly giving the default.
#include "board/scenario.h"

#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"

namespace board {
namespace {

// Compares a NUL-terminated a with b, which is given by length only. Testing a[i] for NUL first
// ends the loop at the end of a, so a longer b cannot lead to a read past it.
bool SameText(const char* a, const char* b, uint32_t b_length) {
  uint32_t i = 0;
  for (; i < b_length; ++i) {
    if (a[i] == '\0' || a[i] != b[i]) return false;
  }
  // A b that is only a prefix of a fails here: "s" against "s3" stops with a[1] still '3'.
  return a[i] == '\0';
}

// Whole-key comparison of two NUL-terminated strings, so "pcd35" does not pass for "pcd3": after
// four equal characters key[4] is '5', not NUL. A shorter key mismatches at its own NUL and is
// read no further.
bool SameKey(const char* key, const char* expected) {
  uint32_t i = 0;
  for (; expected[i] != '\0'; ++i) {
    if (key[i] != expected[i]) return false;
  }
  return key[i] == '\0';
}

// Gives -1 for anything else, so callers test the sign before casting to unsigned.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal or 0x-prefixed hexadecimal, at most `limit`.
bool ParseNumber(const char* text, uint32_t length, uint32_t limit, uint32_t* value) {
  uint32_t base = 10;
  uint32_t i = 0;
  // A bare "0x" has length 2, stays decimal and is refused at the 'x'.
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == length) return false;
  uint32_t result = 0;
  // The limit is checked before each step, so result never wraps, even with limit 0xFFFFFFFF. With
  // limit 255, "255" passes its last digit because 25 <= (255 - 5) / 10 = 25, while "256" fails
  // because 25 > (255 - 6) / 10 = 24. Comparing the digit with the limit first keeps that
  // subtraction from going below zero when the limit is 1.
  for (; i < length; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0 || static_cast<uint32_t>(digit) >= base) return false;
    // result * base + digit <= limit, without overflow.
    if (static_cast<uint32_t>(digit) > limit || result > (limit - static_cast<uint32_t>(digit)) / base) return false;
    result = result * base + static_cast<uint32_t>(digit);
  }
  *value = result;
  return true;
}

// `digits` hexadecimal digits at text[at], most significant first.
bool ParseHexField(const char* text, uint32_t at, uint32_t digits, uint32_t* value) {
  // There is no length check here: the caller guarantees that at + digits lies within text. More
  // than 8 digits would shift the first ones out.
  uint32_t result = 0;
  for (uint32_t i = 0; i < digits; ++i) {
    const int digit = HexDigit(text[at + i]);
    if (digit < 0) return false;
    result = (result << 4) | static_cast<uint32_t>(digit);
  }
  *value = result;
  return true;
}

bool ValidName(const char* text, uint32_t length) {
  // At most 31 characters, which leaves room for the terminator in Scenario::name.
  if (length == 0 || length >= kScenarioNameSize) return false;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Scenario DefaultScenario() {
  Scenario scenario = {};
  const char kDefault[] = "default";
  // sizeof counts the terminating NUL, so it is copied too.
  for (uint32_t i = 0; i < sizeof(kDefault); ++i) scenario.name[i] = kDefault[i];
  scenario.boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  scenario.interface_type_cache = PcdNotYetKnown;
  scenario.idle_bypass_cache = PcdNotYetKnown;
  scenario.discrete_tpm_enabled = 1;
  scenario.crb_only_tpm_enabled = 0;
  scenario.tpm_device_selection = ZeroGuid;
  scenario.fault = false;
  scenario.locality_state_hob = false;
  scenario.locality_state = 0;
  scenario.install_trigger = true;
  return scenario;
}

bool ParseGuid(const char* text, uint32_t length, EFI_GUID* guid) {
  if (length == 38 && text[0] == '{' && text[37] == '}') {
    ++text;
    length = 36;
  }
  // The length is tested first, which keeps all the fixed offsets below within the 36 characters.
  if (length != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  uint32_t data1, data2, data3, clock;
  if (!ParseHexField(text, 0, 8, &data1) || !ParseHexField(text, 9, 4, &data2) || !ParseHexField(text, 14, 4, &data3) ||
      !ParseHexField(text, 19, 4, &clock)) {
    return false;
  }
  EFI_GUID result = {data1, static_cast<uint16_t>(data2), static_cast<uint16_t>(data3), {}};
  // Data4 is a byte array in text order, unlike the three integers before it: a fourth group
  // "A3E1" gives 0xA3, then 0xE1.
  result.Data4[0] = static_cast<uint8_t>(clock >> 8);
  result.Data4[1] = static_cast<uint8_t>(clock);
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t byte;
    if (!ParseHexField(text, 24 + 2 * i, 2, &byte)) return false;
    result.Data4[2 + i] = static_cast<uint8_t>(byte);
  }
  *guid = result;
  return true;
}

// Each branch parses or validates the value before its first write to the scenario, which is what
// leaves it unchanged on failure. A key applied twice keeps the later value.
bool ApplySetting(Scenario* scenario, const char* key, const char* value, uint32_t value_length) {
  uint32_t number;
  if (SameKey(key, "scenario")) {
    if (!ValidName(value, value_length)) return false;
    for (uint32_t i = 0; i < value_length; ++i) scenario->name[i] = value[i];
    scenario->name[value_length] = '\0';
    return true;
  }
  if (SameKey(key, "bootmode")) {
    if (SameText("normal", value, value_length)) {
      number = BOOT_WITH_FULL_CONFIGURATION;
    } else if (SameText("s3", value, value_length)) {
      number = BOOT_ON_S3_RESUME;
    } else if (!ParseNumber(value, value_length, 0xFFFFFFFFu, &number)) {
      return false;
    }
    scenario->boot_mode = number;
    return true;
  }
  if (SameKey(key, "localityhob")) {
    if (!ParseNumber(value, value_length, 0xFFFFFFFFu, &number)) return false;
    // A value of 0 still asks for the HOB.
    scenario->locality_state_hob = true;
    scenario->locality_state = number;
    return true;
  }
  if (SameKey(key, "trigger")) {
    if (!ParseNumber(value, value_length, 1, &number)) return false;
    scenario->install_trigger = number != 0;
    return true;
  }
  if (SameKey(key, "pcd3") || SameKey(key, "pcd25")) {
    // The fourth character tells the two keys apart below: '3' in pcd3, '2' in pcd25.
    if (!ParseNumber(value, value_length, 0xFF, &number)) return false;
    (key[3] == '3' ? scenario->interface_type_cache : scenario->idle_bypass_cache) = static_cast<uint8_t>(number);
    return true;
  }
  if (SameKey(key, "pcd35") || SameKey(key, "pcd48")) {
    // The limit of 1 matters for pcd48, since LockdownCallback picks the CRB-only TPM only on an
    // exact 1.
    if (!ParseNumber(value, value_length, 1, &number)) return false;
    (key[3] == '3' ? scenario->discrete_tpm_enabled : scenario->crb_only_tpm_enabled) = static_cast<BOOLEAN>(number);
    return true;
  }
  if (SameKey(key, "fault")) {
    if (!ParseNumber(value, value_length, 1, &number)) return false;
    scenario->fault = number != 0;
    return true;
  }
  if (SameKey(key, "pcd208")) {
    EFI_GUID guid;
    if (SameText("discrete", value, value_length)) {
      guid = DiscreteTpmGuid;
    } else if (SameText("crb-only", value, value_length)) {
      guid = CrbOnlyTpmGuid;
    } else if (SameText("none", value, value_length)) {
      guid = ZeroGuid;
    } else if (!ParseGuid(value, value_length, &guid)) {
      return false;
    }
    scenario->tpm_device_selection = guid;
    return true;
  }
  return false;
}

}  // namespace board
