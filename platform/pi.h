// PI structures that cross the module boundary: HOBs, the PEI services
// table, PPI and notification descriptors, and the token-number PCD service.
// Written from the PI specification's layouts; every offset that another
// module relies on is pinned below.
#pragma once

#include "platform/efi.h"

// ---------------------------------------------------------------------------
// HOBs

inline constexpr uint16_t EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr uint16_t EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr uint16_t EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  uint16_t HobType;
  uint16_t HobLength;  // total length, header included
  uint32_t Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // The data area follows at byte 24.
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8);

inline constexpr uint32_t GUID_HOB_DATA_OFFSET = 24;

// The phase hand-off information table that opens every HOB list.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  uint32_t Version;
  EFI_BOOT_MODE BootMode;
  uint64_t EfiMemoryTop;
  uint64_t EfiMemoryBottom;
  uint64_t EfiFreeMemoryTop;
  uint64_t EfiFreeMemoryBottom;
  uint64_t EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);

// ---------------------------------------------------------------------------
// PEI services

struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

// What every PEI service takes first: a pointer to the pointer to the table.
using PeiServicesPointer = const EFI_PEI_SERVICES**;

inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

struct EFI_PEI_PPI_DESCRIPTOR {
  uint32_t Flags;
  const EFI_GUID* Guid;
  void* Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);

using EFI_PEIM_NOTIFY_ENTRY_POINT = EFI_STATUS(EFIAPI*)(PeiServicesPointer PeiServices,
                                                        const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);

struct EFI_PEI_NOTIFY_DESCRIPTOR {
  uint32_t Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);

struct EFI_TABLE_HEADER {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

inline constexpr uint64_t PEI_SERVICES_SIGNATURE = 0x5652455320494550ull;  // "PEI SERV"

// The PEI services table up to the last service the module calls. A
// foundation may provide a longer table; the module reads only these.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI* InstallPpi)(PeiServicesPointer, const EFI_PEI_PPI_DESCRIPTOR* PpiList);
  EFI_STATUS(EFIAPI* ReInstallPpi)
  (PeiServicesPointer, const EFI_PEI_PPI_DESCRIPTOR* OldPpi, const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
  EFI_STATUS(EFIAPI* LocatePpi)
  (PeiServicesPointer, const EFI_GUID* Guid, uint32_t Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, void** Ppi);
  EFI_STATUS(EFIAPI* NotifyPpi)(PeiServicesPointer, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
  EFI_STATUS(EFIAPI* GetBootMode)(PeiServicesPointer, EFI_BOOT_MODE* BootMode);
  EFI_STATUS(EFIAPI* SetBootMode)(PeiServicesPointer, EFI_BOOT_MODE BootMode);
  EFI_STATUS(EFIAPI* GetHobList)(PeiServicesPointer, void** HobList);
  EFI_STATUS(EFIAPI* CreateHob)(PeiServicesPointer, uint16_t Type, uint16_t Length, void** Hob);
};
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 0x28);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34);

// Signature of a PEI module's entry point.
using EFI_PEIM_ENTRY_POINT = EFI_STATUS(EFIAPI*)(const void* FileHandle, PeiServicesPointer PeiServices);

// ---------------------------------------------------------------------------
// Token-number PCD service: a PPI whose interface is a table of functions
// taking the token number first. Only the positions the module uses are
// named; the others are there to keep the offsets.

inline constexpr EFI_GUID PcdServiceGuid = {
    0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};

struct PCD_SERVICE {
  void* Position0;
  uint8_t(EFIAPI* PcdRead8)(uint32_t TokenNumber);
  void* Position2;
  void* Position3;
  void* Position4;
  void*(EFIAPI* PcdReadPointer)(uint32_t TokenNumber);
  BOOLEAN(EFIAPI* PcdReadBoolean)(uint32_t TokenNumber);
  void* Position7;
  void* Position8;
  void* Position9;
  void* Position10;
  void* Position11;
  void* Position12;
  void* Position13;
  void* Position14;
  EFI_STATUS(EFIAPI* PcdWrite8)(uint32_t TokenNumber, uint8_t Value);
};
static_assert(offsetof(PCD_SERVICE, PcdRead8) == 1 * 4);
static_assert(offsetof(PCD_SERVICE, PcdReadPointer) == 5 * 4);
static_assert(offsetof(PCD_SERVICE, PcdReadBoolean) == 6 * 4);
static_assert(offsetof(PCD_SERVICE, PcdWrite8) == 15 * 4);

// The platform's PCD tokens this module uses.
inline constexpr uint32_t InterfaceTypeCache = 3;    // UINT8, 0xFF: not yet detected
inline constexpr uint32_t IdleBypassCache = 25;      // UINT8, 0xFF: not yet read
inline constexpr uint32_t DiscreteTpmEnabled = 35;   // BOOLEAN
inline constexpr uint32_t CrbOnlyTpmEnabled = 48;    // BOOLEAN
inline constexpr uint32_t TpmDeviceSelection = 208;  // pointer to EFI_GUID; zero GUID: none
