// The PEI foundation: services table, HOB list, PPI database, PCD database.
//
// Everything here runs freestanding: the tables below are constant objects
// in read-only memory, every piece of state lives in the Foundation object,
// and copies are plain loops so that nothing calls into a C runtime.
#include "pei_foundation/foundation.h"

#include "platform/port.h"

#if defined(__SANITIZE_ADDRESS__)
#define PEI_FENCE_HOB_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEI_FENCE_HOB_MEMORY 1
#endif
#endif
#ifdef PEI_FENCE_HOB_MEMORY
#include <sanitizer/asan_interface.h>
#endif

namespace pei {
namespace {

constexpr uint32_t kHandoffHobVersion = 0x0009;
constexpr uint32_t kPhitLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
constexpr uint32_t kEndHobLength = sizeof(EFI_HOB_GENERIC_HEADER);
// What a fresh HOB body holds: CreateHob does not clear it, and a reader
// that relies on zeroes should not get them by luck.
constexpr uint8_t kHobBodyFiller = 0xA5;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (uint32_t i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// HOBs have the exact length their creator asked for, so a header may sit
// at any byte offset: it is written byte by byte.
void WriteHobHeader(uint8_t* at, uint16_t type, uint16_t length) {
  at[0] = static_cast<uint8_t>(type);
  at[1] = static_cast<uint8_t>(type >> 8);
  at[2] = static_cast<uint8_t>(length);
  at[3] = static_cast<uint8_t>(length >> 8);
  for (uint32_t i = 4; i < kEndHobLength; ++i) at[i] = 0;
}

uint64_t AddressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// --- the PEI services table ------------------------------------------------

EFI_STATUS EFIAPI ServiceInstallPpi(PeiServicesPointer services, const EFI_PEI_PPI_DESCRIPTOR* list) {
  return Foundation::FromServices(services)->InstallPpi(list);
}

// Replacing an installed PPI is not offered by this foundation.
EFI_STATUS EFIAPI ServiceReInstallPpi(PeiServicesPointer, const EFI_PEI_PPI_DESCRIPTOR*,
                                      const EFI_PEI_PPI_DESCRIPTOR*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ServiceLocatePpi(PeiServicesPointer services, const EFI_GUID* guid, uint32_t instance,
                                   EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  return Foundation::FromServices(services)->LocatePpi(guid, instance, descriptor, ppi);
}

EFI_STATUS EFIAPI ServiceNotifyPpi(PeiServicesPointer services, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  return Foundation::FromServices(services)->NotifyPpi(list);
}

EFI_STATUS EFIAPI ServiceGetBootMode(PeiServicesPointer services, EFI_BOOT_MODE* mode) {
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  *mode = Foundation::FromServices(services)->BootMode();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ServiceSetBootMode(PeiServicesPointer services, EFI_BOOT_MODE mode) {
  Foundation::FromServices(services)->SetBootMode(mode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ServiceGetHobList(PeiServicesPointer services, void** hob_list) {
  if (hob_list == nullptr) return EFI_INVALID_PARAMETER;
  *hob_list = Foundation::FromServices(services)->HobList();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ServiceCreateHob(PeiServicesPointer services, uint16_t type, uint16_t length, void** hob) {
  return Foundation::FromServices(services)->CreateHob(type, length, hob);
}

constexpr EFI_PEI_SERVICES kServicesTable = {
    {PEI_SERVICES_SIGNATURE, (1u << 16) | 80u, sizeof(EFI_PEI_SERVICES), 0, 0},
    ServiceInstallPpi,
    ServiceReInstallPpi,
    ServiceLocatePpi,
    ServiceNotifyPpi,
    ServiceGetBootMode,
    ServiceSetBootMode,
    ServiceGetHobList,
    ServiceCreateHob,
};

// --- the PCD service ---------------------------------------------------------
//
// The PCD service's functions take no services pointer; like a PEI module
// they find the foundation through the IDT. Reading a token the database
// does not hold gives 0 (or null), as an unset token would.

uint8_t EFIAPI PcdServiceRead8(uint32_t token) {
  const PcdToken* entry = Foundation::FromIdt()->FindPcd(token);
  return entry != nullptr ? entry->data[0] : 0;
}

// The stored byte as it is: a platform's database may hold any byte in a
// BOOLEAN, and the module tells 1, other non-zero values and 0 apart.
BOOLEAN EFIAPI PcdServiceReadBoolean(uint32_t token) {
  const PcdToken* entry = Foundation::FromIdt()->FindPcd(token);
  return entry != nullptr ? entry->data[0] : 0;
}

void* EFIAPI PcdServiceReadPointer(uint32_t token) {
  PcdToken* entry = Foundation::FromIdt()->FindPcd(token);
  return entry != nullptr ? entry->data : nullptr;
}

EFI_STATUS EFIAPI PcdServiceWrite8(uint32_t token, uint8_t value) {
  PcdToken* entry = Foundation::FromIdt()->FindPcd(token);
  if (entry == nullptr) return EFI_NOT_FOUND;
  if (entry->type != PcdType::Uint8) return EFI_INVALID_PARAMETER;
  entry->data[0] = value;
  return EFI_SUCCESS;
}

// Every position this database does not serve: returns 0 whatever it is
// called with (IA-32 callers clean up their own arguments).
uint32_t EFIAPI PcdServiceUnserved() { return 0; }

// The PCD service table with a real function in every position, so that a
// caller of an unserved position gets 0 rather than a jump to nowhere. Its
// layout is that of PCD_SERVICE.
struct PcdServiceTable {
  using Unserved = uint32_t(EFIAPI*)();
  Unserved Position0;
  uint8_t(EFIAPI* PcdRead8)(uint32_t TokenNumber);
  Unserved Position2;
  Unserved Position3;
  Unserved Position4;
  void*(EFIAPI* PcdReadPointer)(uint32_t TokenNumber);
  BOOLEAN(EFIAPI* PcdReadBoolean)(uint32_t TokenNumber);
  Unserved Position7;
  Unserved Position8;
  Unserved Position9;
  Unserved Position10;
  Unserved Position11;
  Unserved Position12;
  Unserved Position13;
  Unserved Position14;
  EFI_STATUS(EFIAPI* PcdWrite8)(uint32_t TokenNumber, uint8_t Value);
};
static_assert(sizeof(PcdServiceTable) == sizeof(PCD_SERVICE));
static_assert(offsetof(PcdServiceTable, PcdRead8) == offsetof(PCD_SERVICE, PcdRead8));
static_assert(offsetof(PcdServiceTable, PcdReadPointer) == offsetof(PCD_SERVICE, PcdReadPointer));
static_assert(offsetof(PcdServiceTable, PcdReadBoolean) == offsetof(PCD_SERVICE, PcdReadBoolean));
static_assert(offsetof(PcdServiceTable, PcdWrite8) == offsetof(PCD_SERVICE, PcdWrite8));

constexpr PcdServiceTable kPcdServiceTable = {
    PcdServiceUnserved, PcdServiceRead8,       PcdServiceUnserved,    PcdServiceUnserved,
    PcdServiceUnserved, PcdServiceReadPointer, PcdServiceReadBoolean, PcdServiceUnserved,
    PcdServiceUnserved, PcdServiceUnserved,    PcdServiceUnserved,    PcdServiceUnserved,
    PcdServiceUnserved, PcdServiceUnserved,    PcdServiceUnserved,    PcdServiceWrite8,
};

}  // namespace

// --- the foundation ----------------------------------------------------------

void Foundation::Initialize(void* hob_memory, uint32_t hob_memory_size, EFI_BOOT_MODE boot_mode) {
  services_ = &kServicesTable;
  boot_mode_ = boot_mode;
  hob_memory_ = static_cast<uint8_t*>(hob_memory);
  hob_memory_size_ = hob_memory_size;
  end_offset_ = kPhitLength;
  create_hob_succeed_ = 0;
  create_hob_fail_ = 0;
  fail_next_notify_ = false;
  fence_free_memory_ = false;
  round_hob_lengths_ = false;
  ppi_count_ = 0;
  notification_count_ = 0;
  callbacks_run_ = 0;
  pcd_count_ = 0;
  pcd_ppi_descriptor_ = {0, nullptr, nullptr};

  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hob_memory_);
  WriteHobHeader(hob_memory_, EFI_HOB_TYPE_HANDOFF, kPhitLength);
  phit->Version = kHandoffHobVersion;
  phit->BootMode = boot_mode;
  phit->EfiMemoryTop = AddressOf(hob_memory_) + hob_memory_size;
  phit->EfiMemoryBottom = AddressOf(hob_memory_);
  phit->EfiFreeMemoryTop = phit->EfiMemoryTop;
  WriteHobHeader(hob_memory_ + end_offset_, EFI_HOB_TYPE_END_OF_HOB_LIST, kEndHobLength);
  phit->EfiEndOfHobList = AddressOf(hob_memory_ + end_offset_);
  phit->EfiFreeMemoryBottom = phit->EfiEndOfHobList + kEndHobLength;
}

Foundation* Foundation::FromServices(PeiServicesPointer services) {
  // services_ is the first member of a standard-layout class: its address is
  // the object's.
  static_assert(offsetof(Foundation, services_) == 0);
  return reinterpret_cast<Foundation*>(services);
}

Foundation* Foundation::FromIdt() {
  const auto* idt = static_cast<const uint8_t*>(port::InterruptDescriptorTableBase());
  return FromServices(*reinterpret_cast<const PeiServicesPointer*>(idt - 4));
}

void Foundation::SetBootMode(EFI_BOOT_MODE mode) {
  boot_mode_ = mode;
  reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hob_memory_)->BootMode = mode;
}

// --- HOB list

EFI_HOB_GENERIC_HEADER* Foundation::HobList() const { return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob_memory_); }

EFI_STATUS Foundation::CreateHob(uint16_t type, uint16_t length, void** hob) {
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_INVALID_PARAMETER;
  constexpr uint32_t kHobAlignment = 8;
  const uint32_t rounded = (uint32_t{length} + kHobAlignment - 1) & ~(kHobAlignment - 1);
  if (round_hob_lengths_ && rounded > 0xFFFF) return EFI_INVALID_PARAMETER;
  const uint32_t size = round_hob_lengths_ ? rounded : length;
  if (create_hob_succeed_ == 0 && create_hob_fail_ > 0) {
    --create_hob_fail_;
    return EFI_OUT_OF_RESOURCES;
  }
  const uint32_t new_end = end_offset_ + size;
  if (new_end + kEndHobLength > hob_memory_size_) return EFI_OUT_OF_RESOURCES;
  if (create_hob_succeed_ > 0) --create_hob_succeed_;

  Claim(new_end + kEndHobLength);
  uint8_t* at = hob_memory_ + end_offset_;
  // The end-of-list HOB moves first, so the list ends properly at every step.
  WriteHobHeader(hob_memory_ + new_end, EFI_HOB_TYPE_END_OF_HOB_LIST, kEndHobLength);
  for (uint32_t i = kEndHobLength; i < size; ++i) at[i] = kHobBodyFiller;
  WriteHobHeader(at, type, static_cast<uint16_t>(size));
  end_offset_ = new_end;

  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hob_memory_);
  phit->EfiEndOfHobList = AddressOf(hob_memory_ + end_offset_);
  phit->EfiFreeMemoryBottom = phit->EfiEndOfHobList + kEndHobLength;
  *hob = at;
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::AppendRawHobs(const void* bytes, uint32_t size) {
  if (size > hob_memory_size_ || end_offset_ + size + kEndHobLength > hob_memory_size_) return EFI_OUT_OF_RESOURCES;
  const uint32_t new_end = end_offset_ + size;
  Claim(new_end + kEndHobLength);
  const auto* from = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < size; ++i) hob_memory_[end_offset_ + i] = from[i];
  WriteHobHeader(hob_memory_ + new_end, EFI_HOB_TYPE_END_OF_HOB_LIST, kEndHobLength);
  end_offset_ = new_end;
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hob_memory_);
  phit->EfiEndOfHobList = AddressOf(hob_memory_ + end_offset_);
  phit->EfiFreeMemoryBottom = phit->EfiEndOfHobList + kEndHobLength;
  return EFI_SUCCESS;
}

void Foundation::FenceFreeHobMemory(bool on) {
#ifdef PEI_FENCE_HOB_MEMORY
  uint8_t* const free_start = hob_memory_ + HobBytesUsed();
  const uint32_t free_size = hob_memory_size_ - HobBytesUsed();
  if (on) {
    ASAN_POISON_MEMORY_REGION(free_start, free_size);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(free_start, free_size);
  }
#endif
  fence_free_memory_ = on;
}

void Foundation::Claim(uint32_t new_used) {
#ifdef PEI_FENCE_HOB_MEMORY
  if (fence_free_memory_) ASAN_UNPOISON_MEMORY_REGION(hob_memory_ + HobBytesUsed(), new_used - HobBytesUsed());
#else
  (void)new_used;
#endif
}

void Foundation::FailCreateHob(uint32_t succeed, uint32_t fail) {
  create_hob_succeed_ = succeed;
  create_hob_fail_ = fail;
}

uint32_t Foundation::HobBytesUsed() const { return end_offset_ + kEndHobLength; }

// --- PPI database

EFI_STATUS Foundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  // Check the whole list first: an installation happens completely or not
  // at all.
  uint32_t count = 0;
  for (;;) {
    const EFI_PEI_PPI_DESCRIPTOR& d = list[count];
    if ((d.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d.Guid == nullptr) return EFI_INVALID_PARAMETER;
    ++count;
    if ((d.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
    if (count == kMaxPpis) return EFI_OUT_OF_RESOURCES;
  }
  if (count > kMaxPpis - ppi_count_) return EFI_OUT_OF_RESOURCES;

  const uint32_t first = ppi_count_;
  for (uint32_t i = 0; i < count; ++i) ppis_[ppi_count_++] = &list[i];

  // Callbacks run now, during the installation. Those a callback registers
  // itself were already notified by NotifyPpi and are not run twice.
  const uint32_t notifications = notification_count_;
  for (uint32_t i = first; i < first + count; ++i) {
    const EFI_PEI_PPI_DESCRIPTOR* ppi = ppis_[i];
    for (uint32_t n = 0; n < notifications; ++n) {
      const EFI_PEI_NOTIFY_DESCRIPTOR* notify = notifications_[n];
      if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0) continue;
      if (!SameGuid(*notify->Guid, *ppi->Guid)) continue;
      ++callbacks_run_;
      IgnoreStatus(notify->Notify(Services(), notify, ppi->Ppi));
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::LocatePpi(const EFI_GUID* guid, uint32_t instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                 void** ppi) const {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < ppi_count_; ++i) {
    if (!SameGuid(*ppis_[i]->Guid, *guid)) continue;
    if (seen++ != instance) continue;
    // The database holds the installers' descriptors; PI hands them out
    // without const.
    if (descriptor != nullptr) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(ppis_[i]);
    if (ppi != nullptr) *ppi = ppis_[i]->Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Foundation::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  if (fail_next_notify_) {
    fail_next_notify_ = false;
    return EFI_OUT_OF_RESOURCES;
  }
  constexpr uint32_t kNotifyTypes = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
  uint32_t count = 0;
  for (;;) {
    const EFI_PEI_NOTIFY_DESCRIPTOR& d = list[count];
    if ((d.Flags & kNotifyTypes) == 0 || d.Guid == nullptr || d.Notify == nullptr) return EFI_INVALID_PARAMETER;
    ++count;
    if ((d.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
    if (count == kMaxNotifications) return EFI_OUT_OF_RESOURCES;
  }
  if (count > kMaxNotifications - notification_count_) return EFI_OUT_OF_RESOURCES;

  const uint32_t first = notification_count_;
  for (uint32_t i = 0; i < count; ++i) notifications_[notification_count_++] = &list[i];

  // A callback whose PPI is already installed runs at once, once for each
  // installed instance. Dispatch-type notifications are kept but never run:
  // this foundation has no dispatcher.
  const uint32_t installed = ppi_count_;
  for (uint32_t n = first; n < first + count; ++n) {
    const EFI_PEI_NOTIFY_DESCRIPTOR* notify = notifications_[n];
    if ((notify->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0) continue;
    for (uint32_t i = 0; i < installed; ++i) {
      if (!SameGuid(*notify->Guid, *ppis_[i]->Guid)) continue;
      ++callbacks_run_;
      IgnoreStatus(notify->Notify(Services(), notify, ppis_[i]->Ppi));
    }
  }
  return EFI_SUCCESS;
}

// --- PCD database

void Foundation::InstallPcdService() {
  pcd_ppi_descriptor_.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  pcd_ppi_descriptor_.Guid = &PcdServiceGuid;
  // The interface is read-only; PPI descriptors carry it without const.
  pcd_ppi_descriptor_.Ppi = const_cast<PcdServiceTable*>(&kPcdServiceTable);
  IgnoreStatus(InstallPpi(&pcd_ppi_descriptor_));
}

PcdToken* Foundation::FindPcd(uint32_t token) {
  for (uint32_t i = 0; i < pcd_count_; ++i) {
    if (pcd_[i].number == token) return &pcd_[i];
  }
  return nullptr;
}

namespace {

// The token's entry, made when the database does not hold it yet; null
// when the database is full.
PcdToken* Provide(PcdToken* found, PcdToken* table, uint32_t& count, uint32_t token) {
  if (found != nullptr) return found;
  if (count == kMaxPcdTokens) return nullptr;
  PcdToken* entry = &table[count++];
  entry->number = token;
  return entry;
}

void Store(PcdToken* entry, PcdType type, const void* data, uint8_t size) {
  if (entry == nullptr) return;
  entry->type = type;
  entry->size = size;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < kMaxPcdPointerSize; ++i) entry->data[i] = i < size ? bytes[i] : 0;
}

}  // namespace

void Foundation::SetPcd8(uint32_t token, uint8_t value) {
  Store(Provide(FindPcd(token), pcd_, pcd_count_, token), PcdType::Uint8, &value, 1);
}

void Foundation::SetPcdBoolean(uint32_t token, BOOLEAN value) {
  const uint8_t normalised = value != 0 ? 1 : 0;
  Store(Provide(FindPcd(token), pcd_, pcd_count_, token), PcdType::Boolean, &normalised, 1);
}

void Foundation::SetPcdPointer(uint32_t token, const void* data, uint8_t size) {
  if (size > kMaxPcdPointerSize) size = kMaxPcdPointerSize;
  Store(Provide(FindPcd(token), pcd_, pcd_count_, token), PcdType::Pointer, data, size);
}

void Foundation::SetPlatformPcdDefaults() {
  SetPcd8(InterfaceTypeCache, 0xFF);
  SetPcd8(IdleBypassCache, 0xFF);
  SetPcdBoolean(DiscreteTpmEnabled, 1);
  SetPcdBoolean(CrbOnlyTpmEnabled, 0);
  SetPcdPointer(TpmDeviceSelection, &ZeroGuid, sizeof(EFI_GUID));
}

}  // namespace pei
