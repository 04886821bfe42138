// Walker of the boot firmware volume in flash: finds the executable files
// (SEC core, PEI core, PEIMs), checks that each one's TE image can run in
// place at the address it lies at, and finds its dependency expression and
// user-interface name.
//
// The volume is read through `volume` but its files are judged at
// `volume_address`, the address the CPU sees them at. On the board the two
// are the same; a host test reads a copy of the flash image.
#pragma once

#include "platform/efi.h"

namespace board {

// Firmware file system 2 (the volume's FileSystemGuid) and the layout
// constants the image builder uses as well.
inline constexpr EFI_GUID FirmwareFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr uint32_t kVolumeSignature = 0x4856465F;  // "_FVH"
inline constexpr uint32_t kFvbErasePolarity = 0x00000800;
inline constexpr uint8_t kFileTypeSecurityCore = 0x03;
inline constexpr uint8_t kFileTypePeiCore = 0x04;
inline constexpr uint8_t kFileTypePeim = 0x06;
inline constexpr uint8_t kFileTypePad = 0xF0;
inline constexpr uint8_t kSectionTe = 0x12;
inline constexpr uint8_t kSectionUserInterface = 0x15;
inline constexpr uint8_t kSectionPeiDepex = 0x1B;
// File state bits (stored inverted under erase polarity 1); a file's state
// is the highest bit set.
inline constexpr uint8_t kFileHeaderConstruction = 0x01;
inline constexpr uint8_t kFileHeaderValid = 0x02;
inline constexpr uint8_t kFileDataValid = 0x04;
inline constexpr uint8_t kFileMarkedForUpdate = 0x08;
inline constexpr uint8_t kFileDeleted = 0x10;
inline constexpr uint8_t kFileHeaderInvalid = 0x20;
// File attributes.
inline constexpr uint8_t kFileAttribDataAlignment2 = 0x02;
inline constexpr uint8_t kFileAttribFixed = 0x04;
inline constexpr uint8_t kFileAttribDataAlignment = 0x38;
inline constexpr uint8_t kFileAttribChecksum = 0x40;
// The file checksum of a file whose data is not checksummed.
inline constexpr uint8_t kFileFixedChecksum = 0xAA;
inline constexpr uint16_t kTeSignature = 0x5A56;  // "VZ"
inline constexpr uint32_t kTeHeaderSize = 40;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
inline constexpr uint32_t kUiNameSize = 16;

struct ExecutableFile {
  uint32_t file_address;  // the FFS file header: the file handle
  EFI_GUID name;
  uint8_t type;          // kFileTypeSecurityCore, kFileTypePeiCore or kFileTypePeim
  uint32_t image_base;   // the TE image's base: its TE header + StrippedSize - 40
  uint32_t entry_point;  // absolute address of the entry point
  // The PEI dependency expression: its address and size; 0 and 0 when the
  // file has no dependency section.
  uint32_t depex_address;
  uint32_t depex_size;
  char ui_name[kUiNameSize];  // the user-interface name in ASCII ('?' for others), "" when none
  // Null when the file is sound; else why it is never dispatched: its data
  // checksum fails, or its data is not at the alignment its attributes
  // declare. The boot goes on without it; its image is not judged.
  const char* refusal;
  // Null when the image can be called in place; else why not.
  const char* problem;
};

struct VolumeScan {
  // Null when the volume header and every file header were sound; else the
  // first fault met. The walk stops there.
  const char* problem;
  uint32_t file_count;  // executable files met (also those refused or whose image has a problem)
  // Files of any type passed over for their state: deleted, header invalid
  // or never completed.
  uint32_t passed_over;
};

// Walks the volume of at most `available` bytes and stores up to
// `max_files` executable files in `files`, in volume order.
VolumeScan ScanVolume(const uint8_t* volume, uint32_t volume_address, uint32_t available, ExecutableFile* files,
                      uint32_t max_files);

}  // namespace board
