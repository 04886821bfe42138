// GUID-extension HOBs: the module's only storage that outlives a call.
#include "platform/hob.h"

#include "platform/memory.h"
#include "platform/pei_services.h"

EFI_HOB_GENERIC_HEADER* GetHobListStart() {
  PeiServicesPointer services = GetPeiServices();
  void* list = nullptr;
  // Not examined: a PEI foundation always has a HOB list.
  IgnoreStatus((*services)->GetHobList(services, &list));
  return static_cast<EFI_HOB_GENERIC_HEADER*>(list);
}

namespace {

// Where the list ends: the end-of-list HOB that the PHIT HOB (the first HOB,
// written by the foundation) records. Every other length in the list comes
// from whichever module made the HOB, so none of them may carry a walk past
// this point.
uintptr_t EndOfHobList() {
  const auto* phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(GetHobListStart());
  return static_cast<uintptr_t>(phit->EfiEndOfHobList);
}

}  // namespace

EFI_HOB_GENERIC_HEADER* NextGuidHob(const EFI_GUID* Guid, const void* StartHob) {
  const uintptr_t end = EndOfHobList();
  // The list is the foundation's; the walk only reads it.
  auto* at = const_cast<uint8_t*>(static_cast<const uint8_t*>(StartHob));
  for (;;) {
    const uintptr_t here = reinterpret_cast<uintptr_t>(at);
    if (here >= end) {
      return nullptr;
    }
    auto* hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at);
    if (hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    // A HOB shorter than its own header cannot be stepped over (a length of
    // 0 would hold the walk in place for ever), and one that runs past the
    // end-of-list HOB is no HOB of this list: the walk ends at either.
    if (hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || hob->HobLength > end - here) {
      return nullptr;
    }
    // A GUID HOB too short for its name has no name to match.
    if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && hob->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidEquals(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob)->Name, Guid)) {
      return hob;
    }
    at += hob->HobLength;
  }
}

EFI_HOB_GENERIC_HEADER* NextGuidHobOfLength(const EFI_GUID* Guid, uint32_t MinimumLength, const void* StartHob) {
  EFI_HOB_GENERIC_HEADER* hob = NextGuidHob(Guid, StartHob);
  while (hob != nullptr && hob->HobLength < MinimumLength) {
    hob = NextGuidHob(Guid, reinterpret_cast<uint8_t*>(hob) + hob->HobLength);
  }
  return hob;
}

void* NewGuidHob(const EFI_GUID* Guid, uint32_t DataSize) {
  PeiServicesPointer services = GetPeiServices();
  void* created = nullptr;
  const auto length = static_cast<uint16_t>(GUID_HOB_DATA_OFFSET + DataSize);
  if (EfiError((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, length, &created))) {
    return nullptr;
  }
  // CreateHob has filled in the type and length; the name is ours.
  auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(created);
  GuidCopy(&hob->Name, Guid);
  return GuidHobData(&hob->Header);
}

void* NewGuidHobWithData(const EFI_GUID* Guid, const void* Data, uint32_t DataSize) {
  void* data = NewGuidHob(Guid, DataSize);
  if (data == nullptr) {
    return nullptr;
  }
  if (DataSize != 0 && data != Data) {
    CopyBytes(data, Data, DataSize);
  }
  return data;
}
