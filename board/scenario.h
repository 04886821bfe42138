// The run's scenario: PCD token values and the boot mode, chosen when QEMU
// starts (fw_cfg files opt/tpmpei/<key>) rather than when the image is
// built. Every key not given keeps the platform default.
#pragma once

#include "platform/pi.h"

namespace board {

inline constexpr uint32_t kScenarioNameSize = 32;

struct Scenario {
  char name[kScenarioNameSize];  // NUL-terminated; "default" when not given
  EFI_BOOT_MODE boot_mode;
  uint8_t interface_type_cache;   // token 3
  uint8_t idle_bypass_cache;      // token 25
  BOOLEAN discrete_tpm_enabled;   // token 35
  BOOLEAN crb_only_tpm_enabled;   // token 48
  EFI_GUID tpm_device_selection;  // token 208
  bool fault;                     // raise a CPU exception once the module has run
  bool locality_state_hob;        // provide a LocalityStateHob holding 0
};

// The platform defaults: tokens 3 and 25 not yet known (0xFF), the discrete
// TPM enabled, the CRB-only TPM disabled, no device selected, a normal boot.
Scenario DefaultScenario();

// Applies one setting. Keys: scenario (a name of letters, digits, '_' and
// '-'), bootmode, pcd3, pcd25 (numbers up to 255), pcd35, pcd48 (0 or 1),
// pcd208 (discrete, crbonly, zero or a GUID written 8-4-4-4-12), fault and
// localityhob (0 or 1). Numbers are decimal or 0x-prefixed hexadecimal. `value` need not be
// NUL-terminated. False, with the scenario unchanged, for an unknown key or
// a value that does not parse or does not fit.
bool ApplySetting(Scenario* scenario, const char* key, const char* value, uint32_t value_length);

// Parses a GUID in registry format (36 characters, hexadecimal digits in
// either case).
bool ParseGuid(const char* text, uint32_t length, EFI_GUID* guid);

}  // namespace board
