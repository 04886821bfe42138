// Walking the HOB list for GUID-extension HOBs and creating them.
#pragma once

#include "platform/pi.h"

// The first HOB of the list (GetHobList; its status is not examined).
EFI_HOB_GENERIC_HEADER* GetHobListStart();

// Walks from StartHob, StartHob itself included, and returns the first
// GUID-extension HOB named Guid, or null at the end-of-list HOB. The walk
// never goes past the end-of-list HOB that the PHIT HOB records
// (EfiEndOfHobList), whatever a length says: it also ends (null) at a HOB too
// short to step over (HobLength below 8) and at one that runs past that end.
// A GUID-extension HOB shorter than its 24-byte header matches no name. To
// find the next match after a HOB, pass that HOB's address plus its
// HobLength.
EFI_HOB_GENERIC_HEADER* NextGuidHob(const EFI_GUID* Guid, const void* StartHob);

// As NextGuidHob, but a HOB named Guid that is shorter than MinimumLength
// (too short for the layout its name stands for) is passed over like a HOB
// of another name.
EFI_HOB_GENERIC_HEADER* NextGuidHobOfLength(const EFI_GUID* Guid, uint32_t MinimumLength, const void* StartHob);

// The data area of a GUID-extension HOB (24 bytes past its start).
inline void* GuidHobData(EFI_HOB_GENERIC_HEADER* Hob) { return reinterpret_cast<uint8_t*>(Hob) + GUID_HOB_DATA_OFFSET; }

// Creates a GUID-extension HOB of 24 + DataSize bytes (which must fit in 16
// bits) and returns its data area, not cleared; null when CreateHob fails.
void* NewGuidHob(const EFI_GUID* Guid, uint32_t DataSize);

// As NewGuidHob, then copies DataSize bytes of Data into the data area.
// Null when CreateHob fails, with nothing written.
void* NewGuidHobWithData(const EFI_GUID* Guid, const void* Data, uint32_t DataSize);
