// Walking the HOB list for GUID-extension HOBs and creating them.
#pragma once

#include "platform/memory.h"
#include "platform/pi.h"

// The first HOB of the list (GetHobList; its status is not examined).
EFI_HOB_GENERIC_HEADER* GetHobListStart();

// The header fields of the HOB at Hob. HOBs keep the exact lengths their
// makers gave them, so a HOB may lie at any byte address.
inline uint16_t HobTypeOf(const void* Hob) {
  return LoadUnaligned<uint16_t>(static_cast<const uint8_t*>(Hob) + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
}
inline uint16_t HobLengthOf(const void* Hob) {
  return LoadUnaligned<uint16_t>(static_cast<const uint8_t*>(Hob) + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
}

// Walks from StartHob, StartHob itself included, and returns the first
// GUID-extension HOB named Guid that is at least MinimumLength bytes long,
// or null. A HOB of that name that is shorter (too short for the layout its
// name stands for) is passed over like a HOB of another name, and a GUID HOB
// shorter than its 24-byte header matches no name. The walk never goes past
// the end-of-list HOB that the PHIT HOB records (EfiEndOfHobList), whatever a
// length says: it also ends, with null, at a HOB too short to step over
// (HobLength below 8), at one that runs past that end, and at an end-of-list
// HOB before it. A MinimumLength longer than any HOB (EndOfHobListWanted)
// matches nothing and returns the recorded end-of-list HOB itself when the
// walk gets there. To find the next match after a HOB, pass that HOB's
// address plus its HobLength.
EFI_HOB_GENERIC_HEADER* NextGuidHobOfLength(const EFI_GUID* Guid, uint32_t MinimumLength, const void* StartHob);

inline constexpr uint32_t EndOfHobListWanted = 0x10000;

// The end-of-list HOB that the PHIT HOB records, when a walk from StartHob
// gets there; null when a HOB that cannot be walked over ends the walk
// first, so that whatever is created at the end of the list would be out of
// every walk's reach.
inline EFI_HOB_GENERIC_HEADER* ReachableEndOfHobList(const void* StartHob) {
  return NextGuidHobOfLength(&ZeroGuid, EndOfHobListWanted, StartHob);
}

// As NextGuidHobOfLength, with no length asked for beyond the GUID HOB's
// header.
inline EFI_HOB_GENERIC_HEADER* NextGuidHob(const EFI_GUID* Guid, const void* StartHob) {
  return NextGuidHobOfLength(Guid, 0, StartHob);
}

// The data area of a GUID-extension HOB (24 bytes past its start).
inline void* GuidHobData(EFI_HOB_GENERIC_HEADER* Hob) { return reinterpret_cast<uint8_t*>(Hob) + GUID_HOB_DATA_OFFSET; }

// Creates a GUID-extension HOB of 24 + DataSize bytes (which must fit in 16
// bits) and returns its data area, not cleared; null when CreateHob fails.
void* NewGuidHob(const EFI_GUID* Guid, uint32_t DataSize);

// As NewGuidHob, then copies DataSize bytes of Data into the data area.
// Null when CreateHob fails, with nothing written.
void* NewGuidHobWithData(const EFI_GUID* Guid, const void* Data, uint32_t DataSize);
