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
  bool locality_state_hob;        // provide a LocalityStateHob ...
  uint32_t locality_state;        // ... holding this (0: nothing recorded yet)
  bool install_trigger;           // install the lockdown trigger PPI after dispatch
};

// The platform defaults: tokens 3 and 25 not yet known (0xFF), the discrete
// TPM enabled, the CRB-only TPM disabled, no device selected, a normal boot,
// no LocalityStateHob, the trigger installed.
Scenario DefaultScenario();

// Applies one setting. Keys, with the values of the tool's options:
// scenario (a name of letters, digits, '_' and '-'), bootmode (normal, s3
// or a number), pcd3, pcd25 (numbers up to 255), pcd35, pcd48 (0 or 1),
// pcd208 (none, discrete, crb-only or a GUID in registry format, braces
// optional), localityhob (a 32-bit number: a LocalityStateHob holding it),
// trigger (0 or 1: whether the board installs the trigger PPI), fault (0
// or 1). Numbers are decimal (leading
// zeros too) or 0x-prefixed hexadecimal. `value` need not be
// NUL-terminated. False, with the scenario unchanged, for an unknown key or
// a value that does not parse or does not fit.
bool ApplySetting(Scenario* scenario, const char* key, const char* value, uint32_t value_length);

// Parses a GUID in registry format (36 characters, hexadecimal digits in
// either case), optionally in braces.
bool ParseGuid(const char* text, uint32_t length, EFI_GUID* guid);

}  // namespace board
