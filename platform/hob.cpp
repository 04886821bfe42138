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

EFI_HOB_GENERIC_HEADER* NextGuidHobOfLength(const EFI_GUID* Guid, uint32_t MinimumLength, const void* StartHob) {
  const uintptr_t end = EndOfHobList();
  // The list is the foundation's; the walk only reads it.
  auto* at = const_cast<uint8_t*>(static_cast<const uint8_t*>(StartHob));
  for (;;) {
    auto* hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at);
    const uintptr_t here = reinterpret_cast<uintptr_t>(at);
    if (here >= end) {
      return MinimumLength == EndOfHobListWanted ? hob : nullptr;
    }
    const uint16_t type = HobTypeOf(at);
    const uint16_t length = HobLengthOf(at);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    // A HOB shorter than its own header cannot be stepped over (a length of
    // 0 would hold the walk in place for ever), and one that runs past the
    // end-of-list HOB is no HOB of this list: the walk ends at either.
    if (length < sizeof(EFI_HOB_GENERIC_HEADER) || length > end - here) {
      return nullptr;
    }
    // A GUID HOB too short for its name has no name to match.
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(EFI_HOB_GUID_TYPE) && length >= MinimumLength &&
        GuidEquals(reinterpret_cast<const EFI_GUID*>(at + offsetof(EFI_HOB_GUID_TYPE, Name)), Guid)) {
      return hob;
    }
    at += length;
  }
}

void* NewGuidHob(const EFI_GUID* Guid, uint32_t DataSize) {
  PeiServicesPointer services = GetPeiServices();
  void* created = nullptr;
  const auto length = static_cast<uint16_t>(GUID_HOB_DATA_OFFSET + DataSize);
  if (EfiError((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, length, &created))) {
    return nullptr;
  }
  // CreateHob has filled in the type and length; the name is ours. It lies
  // right before the data area.
  static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) + sizeof(EFI_GUID) == GUID_HOB_DATA_OFFSET);
  auto* data = static_cast<EFI_GUID*>(GuidHobData(static_cast<EFI_HOB_GENERIC_HEADER*>(created)));
  GuidCopy(data - 1, Guid);
  return data;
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
