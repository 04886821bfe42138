// Walker of the firmware volume in flash: finds the PEIM files and checks
// that each one's PE32 image can run in place at the address it lies at.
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
inline constexpr uint8_t kFileTypePeim = 0x06;
inline constexpr uint8_t kFileTypePad = 0xF0;
inline constexpr uint8_t kSectionPe32 = 0x10;
inline constexpr uint8_t kFileDataValid = 0x04;
inline constexpr uint8_t kFileDeleted = 0x20;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;

struct PeimImage {
  uint32_t file_address;  // the FFS file header: the PEIM's file handle
  EFI_GUID name;
  uint32_t image_base;   // where the PE32 image lies, and is linked to run
  uint32_t entry_point;  // absolute address of the entry point
  // Null when the image can be called in place; else why not.
  const char* problem;
};

struct VolumeScan {
  // Null when the volume header and every file header were sound; else the
  // first fault met. The walk stops there.
  const char* problem;
  uint32_t peim_count;  // PEIM files met (also those whose image has a problem)
};

// Walks the volume of at most `available` bytes and stores up to
// `max_peims` PEIM files in `peims`, in volume order.
VolumeScan ScanVolume(const uint8_t* volume, uint32_t volume_address, uint32_t available, PeimImage* peims,
                      uint32_t max_peims);

}  // namespace board
