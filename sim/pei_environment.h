// A simulated PEI platform: the machine, the PEI foundation with its HOB
// list, PPI database and PCD database, and the services pointer stored below
// the IDT, ready for the module to run on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pei_foundation/foundation.h"
#include "sim/machine.h"

namespace sim {

// The HOB memory a simulated platform gets unless it asks for other.
inline constexpr uint32_t kDefaultHobMemoryBytes = 256 * 1024;

class PeiEnvironment {
 public:
  // A fresh platform: HOB list with only the PHIT HOB, the PCD service
  // installed with the platform defaults (tokens 3 and 25 0xFF, 35 TRUE,
  // 48 FALSE, 208 the zero GUID), boot mode as given.
  explicit PeiEnvironment(EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION,
                          uint32_t hob_memory_bytes = kDefaultHobMemoryBytes);
  ~PeiEnvironment();
  PeiEnvironment(const PeiEnvironment&) = delete;
  PeiEnvironment& operator=(const PeiEnvironment&) = delete;

  Machine machine;
  pei::Foundation& foundation() { return *foundation_; }
  PeiServicesPointer services() { return foundation_->Services(); }

  // --- PCD tokens, as the platform's PCD database holds them
  void SetPcd8(uint32_t token, uint8_t value) { foundation_->SetPcd8(token, value); }
  void SetPcdBoolean(uint32_t token, bool value) { foundation_->SetPcdBoolean(token, value ? 1 : 0); }
  void SetSelection(const EFI_GUID& device) { foundation_->SetPcdPointer(TpmDeviceSelection, &device, 16); }
  uint8_t Pcd8(uint32_t token);
  bool PcdBoolean(uint32_t token);
  EFI_GUID Selection();

  // --- HOBs. The foundation keeps each HOB at the exact length asked for
  // (unless foundation().RoundHobLengths is on), so after a HOB whose length
  // is not a multiple of 4 the next header is unaligned: read such headers
  // with memcpy.
  // GUID-extension HOBs with that name, in list order.
  std::vector<EFI_HOB_GENERIC_HEADER*> GuidHobs(const EFI_GUID& name) const;
  // Every HOB, in list order, the end-of-list HOB excluded.
  std::vector<EFI_HOB_GENERIC_HEADER*> AllHobs() const;
  // Creates a GUID-extension HOB as another module would (through CreateHob)
  // and returns its data area, or null when CreateHob fails.
  void* AddGuidHob(const EFI_GUID& name, const void* data, uint16_t data_size);

  // Places raw HOB bytes at the end of the list, verbatim (the foundation's
  // AppendRawHobs); false when the HOB memory cannot take them.
  bool AddRawHobs(const std::vector<uint8_t>& bytes);
  // The list's bytes from the PHIT HOB to the end of the end-of-list HOB
  // that the PHIT's EfiEndOfHobList points at.
  std::vector<uint8_t> HobListBytes() const;

  // --- LocalityStateHob, as the platform leaves it for the CRB-only TPM: a
  // GUID HOB whose first data word is the recorded locality state. Returns
  // the data area (not necessarily 4-byte aligned: HOBs keep the exact
  // length asked for), or null when CreateHob fails. A HOB too short for the
  // word, or with more after it, can be made with AddGuidHob.
  void* AddLocalityStateHob(uint32_t recorded_state);
  // The first LocalityStateHob's word; nullopt when there is none or it is
  // too short to hold one.
  std::optional<uint32_t> RecordedLocalityState() const;

  // --- PPIs: installs a PPI with this GUID (dummy interface), as the
  // platform module that owns it would; matching notifications run now.
  EFI_STATUS InstallPpi(const EFI_GUID& guid);

  // --- boot mode (BOOT_ON_S3_RESUME for a resume from S3); also kept in the
  // PHIT HOB
  EFI_BOOT_MODE BootMode() const { return foundation_->BootMode(); }
  void SetBootMode(EFI_BOOT_MODE mode) { foundation_->SetBootMode(mode); }

 private:
  std::unique_ptr<pei::Foundation> foundation_;
  std::vector<uint64_t> hob_memory_;  // 8-byte aligned
  std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR>> installed_;
  std::vector<std::unique_ptr<EFI_GUID>> installed_guids_;
};

// GUIDs in registry format, upper case: "286BF25A-C2C3-408C-B3B4-25E6758B7317".
std::string GuidToString(const EFI_GUID& guid);
bool ParseGuid(const std::string& text, EFI_GUID* guid);

// Byte for byte, as read from outside the module (not by its GuidEquals).
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);
// The zero GUID: no device named.
bool IsZeroGuid(const EFI_GUID& guid);

}  // namespace sim
