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

EFI_HOB_GENERIC_HEADER* NextGuidHob(const EFI_GUID* Guid, const void* StartHob) {
  // The list is the foundation's; the walk only reads it.
  auto* at = const_cast<uint8_t*>(static_cast<const uint8_t*>(StartHob));
  for (;;) {
    auto* hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at);
    if (hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        GuidEquals(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob)->Name, Guid)) {
      return hob;
    }
    // A HOB shorter than its own header cannot be stepped over (a length of
    // 0 would hold the walk in place for ever): the list ends here.
    if (hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    at += hob->HobLength;
  }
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
