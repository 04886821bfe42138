// TPM device router. Its whole state is the HOB list: the router keeps no
// memory of its own, so every lookup walks the list from its head.
#include "router/router.h"

#include "platform/hob.h"
#include "platform/memory.h"
#include "platform/pei_services.h"
#include "router/router_internal.h"

namespace {

// Token 208, read anew at each use: the platform may change it between calls.
const EFI_GUID* Selection() { return static_cast<const EFI_GUID*>(PcdReadPointer(TpmDeviceSelection)); }

TpmDeviceEntry* EntryOf(EFI_HOB_GENERIC_HEADER* Hob) { return static_cast<TpmDeviceEntry*>(GuidHobData(Hob)); }

// A stored entry's GUID, its first field, without a typed access to an entry
// that may lie at any byte address.
const EFI_GUID* DeviceGuidOf(const TpmDeviceEntry* Entry) {
  static_assert(offsetof(TpmDeviceEntry, DeviceGuid) == 0);
  return reinterpret_cast<const EFI_GUID*>(Entry);
}

// The first well-formed ActiveDeviceHob or CandidateDeviceHob from Start: one
// too short for its entry (another module's) is passed over, never read or
// written.
EFI_HOB_GENERIC_HEADER* NextEntryHob(const EFI_GUID* Name, const void* Start) {
  static_assert(ActiveDeviceHobLength == CandidateDeviceHobLength);
  return NextGuidHobOfLength(Name, ActiveDeviceHobLength, Start);
}

// Entries are overwritten in place; a caller may pass the stored entry itself.
void StoreEntry(TpmDeviceEntry* Stored, const TpmDeviceEntry* Entry) {
  if (Stored != Entry) {
    CopyBytes(Stored, Entry, sizeof(TpmDeviceEntry));
  }
}

}  // namespace

EFI_STATUS RegisterTpmDevice(const TpmDeviceEntry* Entry) {
  if (GuidEquals(Selection(), &ZeroGuid)) {
    // No device selected: remember every device as a candidate so that a
    // pending selection can make one of them act as the active device.
    if (FindPendingSelection() == nullptr) {
      // Without this HOB no candidate can be chosen; the device is still
      // recorded, and the result is EFI_UNSUPPORTED either way.
      (void)NewGuidHobWithData(&PendingSelectionHobGuid, &ZeroGuid, sizeof(EFI_GUID));
    }
    // The first registration of a GUID wins while nothing is selected.
    if (FindCandidateDevice(&Entry->DeviceGuid) == nullptr) {
      IgnoreStatus(SaveCandidateDevice(Entry));
    }
  }

  if (!GuidEquals(Selection(), &Entry->DeviceGuid)) {
    return EFI_UNSUPPORTED;  // not the selected device: an ordinary outcome
  }

  // Whatever entry receives commands now (the ActiveDeviceHob's, or the
  // chosen candidate's) takes this device's operations.
  TpmDeviceEntry* active = FindActiveDevice();
  if (active != nullptr) {
    StoreEntry(active, Entry);
    return EFI_SUCCESS;
  }
  if (NewGuidHobWithData(&ActiveDeviceHobGuid, Entry, sizeof(TpmDeviceEntry)) == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

TpmDeviceEntry* FindActiveDevice() {
  EFI_HOB_GENERIC_HEADER* hob = NextEntryHob(&ActiveDeviceHobGuid, GetHobListStart());
  if (hob != nullptr) {
    return EntryOf(hob);
  }
  const EFI_GUID* pending = FindPendingSelection();
  if (pending == nullptr) {
    return nullptr;
  }
  // The zero GUID names no candidate (FindCandidateDevice).
  return FindCandidateDevice(pending);
}

EFI_GUID* FindPendingSelection() {
  EFI_HOB_GENERIC_HEADER* hob =
      NextGuidHobOfLength(&PendingSelectionHobGuid, PendingSelectionHobLength, GetHobListStart());
  return hob != nullptr ? static_cast<EFI_GUID*>(GuidHobData(hob)) : nullptr;
}

TpmDeviceEntry* FindCandidateDevice(const EFI_GUID* DeviceGuid) {
  // Every device instance has a non-zero GUID; the zero GUID means none,
  // whatever GUID another module's candidate HOB carries.
  if (GuidEquals(DeviceGuid, &ZeroGuid)) {
    return nullptr;
  }
  EFI_HOB_GENERIC_HEADER* hob = NextEntryHob(&CandidateDeviceHobGuid, GetHobListStart());
  while (hob != nullptr) {
    TpmDeviceEntry* entry = EntryOf(hob);
    if (GuidEquals(DeviceGuidOf(entry), DeviceGuid)) {
      return entry;
    }
    hob = NextEntryHob(&CandidateDeviceHobGuid, reinterpret_cast<uint8_t*>(hob) + HobLengthOf(hob));
  }
  return nullptr;
}

EFI_STATUS SaveCandidateDevice(const TpmDeviceEntry* Entry) {
  TpmDeviceEntry* stored = FindCandidateDevice(&Entry->DeviceGuid);
  if (stored != nullptr) {
    StoreEntry(stored, Entry);
    return EFI_SUCCESS;
  }
  if (NewGuidHobWithData(&CandidateDeviceHobGuid, Entry, sizeof(TpmDeviceEntry)) == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RouterSubmitCommand(uint32_t InputSize, const uint8_t* InputBlock, uint32_t* OutputSize,
                               uint8_t* OutputBlock) {
  // Looked up per command, so a change of the pending selection takes effect
  // at the next command.
  TpmDeviceEntry* active = FindActiveDevice();
  if (active == nullptr) {
    return EFI_UNSUPPORTED;  // nothing is sent
  }
  return SubmitCommandOf(active)(InputSize, InputBlock, OutputSize, OutputBlock);
}
