// TPM device router. Device instances register their records here; the
// router decides which one is active and forwards command blocks to it. All
// of its state lives in GUID-extension HOBs, so any later code that walks
// the HOB list finds the active device's record.
#pragma once

#include "platform/memory.h"
#include "platform/pi.h"

// Sends one TPM 2.0 command block and receives the response. OutputSize holds
// the capacity of OutputBlock on entry and the response length on success.
using TpmSubmitCommandFn = EFI_STATUS(EFIAPI*)(uint32_t InputSize, const uint8_t* InputBlock, uint32_t* OutputSize,
                                               uint8_t* OutputBlock);
// Makes the TPM ready to accept commands.
using TpmRequestUseFn = EFI_STATUS(EFIAPI*)();

// One record per device instance; stored by copy in router HOBs, so its
// layout is a format other modules read.
struct TpmDeviceEntry {
  EFI_GUID DeviceGuid;
  TpmSubmitCommandFn SubmitCommand;
  TpmRequestUseFn RequestUse;
};
static_assert(sizeof(TpmDeviceEntry) == 24);
static_assert(offsetof(TpmDeviceEntry, DeviceGuid) == 0);
static_assert(offsetof(TpmDeviceEntry, SubmitCommand) == 16);
static_assert(offsetof(TpmDeviceEntry, RequestUse) == 20);

// The operations of a stored entry. Entries live in HOB data areas, which
// lie at any byte address after another module's HOB of odd length, so they
// are loaded as unaligned words.
inline TpmSubmitCommandFn SubmitCommandOf(const TpmDeviceEntry* Entry) {
  return LoadUnaligned<TpmSubmitCommandFn>(reinterpret_cast<const uint8_t*>(Entry) +
                                           offsetof(TpmDeviceEntry, SubmitCommand));
}
inline TpmRequestUseFn RequestUseOf(const TpmDeviceEntry* Entry) {
  return LoadUnaligned<TpmRequestUseFn>(reinterpret_cast<const uint8_t*>(Entry) + offsetof(TpmDeviceEntry, RequestUse));
}

// Router HOBs. Data areas begin at HOB byte 24.
inline constexpr EFI_GUID ActiveDeviceHobGuid = {
    0x349CF818, 0xC0BA, 0x4C43, {0x92, 0x9A, 0xC8, 0xA1, 0xB1, 0xB3, 0xD2, 0x55}};
inline constexpr EFI_GUID CandidateDeviceHobGuid = {
    0xF53EF09B, 0xADA4, 0x414D, {0xB3, 0xA8, 0xF3, 0x70, 0x17, 0xF5, 0x30, 0x62}};
inline constexpr EFI_GUID PendingSelectionHobGuid = {
    0x044097DE, 0x61C8, 0x4096, {0x95, 0xEF, 0xAB, 0xF8, 0x51, 0x9C, 0xE0, 0x9F}};

inline constexpr uint32_t ActiveDeviceHobLength = GUID_HOB_DATA_OFFSET + sizeof(TpmDeviceEntry);
inline constexpr uint32_t CandidateDeviceHobLength = GUID_HOB_DATA_OFFSET + sizeof(TpmDeviceEntry);
inline constexpr uint32_t PendingSelectionHobLength = GUID_HOB_DATA_OFFSET + sizeof(EFI_GUID);
static_assert(ActiveDeviceHobLength == 48 && CandidateDeviceHobLength == 48);
static_assert(PendingSelectionHobLength == 40);
// The router HOBs are shared with every other module. A HOB of one of these
// names that is shorter than the length above is not one of the router's:
// every lookup passes it over like a HOB of another name, so nothing is read
// or written past its end, and a router HOB is created only when no
// well-formed one exists.

// Registers a device as TpmDeviceSelection (token 208) dictates.
//   EFI_SUCCESS           the selection names this device; its entry is stored
//                         as (or over) the active device.
//   EFI_UNSUPPORTED       the selection is zero (the entry is kept as a
//                         candidate) or names another device. Not an error.
//   EFI_OUT_OF_RESOURCES  the ActiveDeviceHob could not be created.
EFI_STATUS RegisterTpmDevice(const TpmDeviceEntry* Entry);

// The entry that is to receive commands now: the first ActiveDeviceHob's,
// else the candidate named by the PendingSelectionHob; null when neither,
// and while the pending selection holds the zero GUID (which names no
// device, whatever GUID another module's candidate HOB carries).
// The pointer is into the HOB list and stays valid for the rest of PEI.
TpmDeviceEntry* FindActiveDevice();

// The GUID held by the first well-formed PendingSelectionHob, or null when
// there is none. The pointer is into the HOB list; the lockdown writes the
// chosen device's GUID through it.
EFI_GUID* FindPendingSelection();

// Forwards a command to the active device, looked up anew. EFI_UNSUPPORTED
// when no device is active (nothing is sent); otherwise the device's status
// unchanged.
EFI_STATUS RouterSubmitCommand(uint32_t InputSize, const uint8_t* InputBlock, uint32_t* OutputSize,
                               uint8_t* OutputBlock);
