// Firmware volume walk and the in-place check of PE32 images.
#include "board/firmware_volume.h"

namespace board {
namespace {

constexpr uint32_t kVolumeHeaderMinimum = 56 + 16;  // fixed part and the block map's terminator
constexpr uint32_t kFileHeaderSize = 24;
constexpr uint32_t kSectionHeaderSize = 4;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le24(const uint8_t* p) { return p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }

EFI_GUID ReadGuid(const uint8_t* p) {
  EFI_GUID guid;
  guid.Data1 = Le32(p);
  guid.Data2 = Le16(p + 4);
  guid.Data3 = Le16(p + 6);
  for (uint32_t i = 0; i < 8; ++i) guid.Data4[i] = p[8 + i];
  return guid;
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (uint32_t i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

bool Erased(const uint8_t* p, uint32_t count, uint8_t erased_byte) {
  for (uint32_t i = 0; i < count; ++i) {
    if (p[i] != erased_byte) return false;
  }
  return true;
}

// The PE32 image at `image` (`size` bytes of section data) mapped at
// `address`: it must be an IA-32 boot-service-driver image linked for this
// very address whose file layout is its memory layout, so that it runs
// where it lies without being loaded.
const char* CheckImage(const uint8_t* image, uint32_t size, uint32_t address, PeimImage* peim) {
  if (size < 0x40 || image[0] != 'M' || image[1] != 'Z') return "no DOS header";
  const uint32_t pe = Le32(image + 0x3C);
  // PE signature, 20-byte file header, optional header up to SizeOfHeaders.
  if (pe > size || size - pe < 4 + 20 + 64) return "no PE header";
  const uint8_t* nt = image + pe;
  if (Le32(nt) != 0x00004550) return "no PE signature";
  const uint8_t* file_header = nt + 4;
  if (Le16(file_header) != 0x014C) return "not an IA-32 image";
  const uint8_t* optional = file_header + 20;
  if (Le16(file_header + 16) < 64 || Le16(optional) != 0x010B) return "no PE32 optional header";
  const uint32_t entry_rva = Le32(optional + 16);
  const uint32_t image_base = Le32(optional + 28);
  const uint32_t section_alignment = Le32(optional + 32);
  const uint32_t file_alignment = Le32(optional + 36);
  const uint32_t size_of_image = Le32(optional + 56);
  const uint16_t subsystem = Le16(optional + 68);
  peim->image_base = image_base;
  if (subsystem != kSubsystemEfiBootServiceDriver) return "not a boot-service-driver image";
  if (image_base != address) return "not linked for the address it lies at";
  if (section_alignment != file_alignment) return "file layout differs from memory layout";
  if (size_of_image > size) return "image larger than its section";
  if (entry_rva == 0 || entry_rva >= size_of_image) return "entry point outside the image";
  peim->entry_point = image_base + entry_rva;
  return nullptr;
}

// The first PE32 section among the file's sections.
const char* CheckPeimFile(const uint8_t* file, uint32_t file_size, uint32_t file_address, PeimImage* peim) {
  uint32_t offset = kFileHeaderSize;
  while (offset + kSectionHeaderSize <= file_size) {
    const uint32_t section_size = Le24(file + offset);
    if (section_size < kSectionHeaderSize || section_size > file_size - offset) return "bad section size";
    if (file[offset + 3] == kSectionPe32) {
      const uint32_t data = offset + kSectionHeaderSize;
      return CheckImage(file + data, section_size - kSectionHeaderSize, file_address + data, peim);
    }
    offset = AlignUp(offset + section_size, 4);
  }
  return "no PE32 section";
}

}  // namespace

VolumeScan ScanVolume(const uint8_t* volume, uint32_t volume_address, uint32_t available, PeimImage* peims,
                      uint32_t max_peims) {
  VolumeScan scan = {nullptr, 0};
  if (available < kVolumeHeaderMinimum) return {"volume too small", 0};
  if (Le32(volume + 40) != kVolumeSignature) return {"no volume signature", 0};
  if (!SameGuid(ReadGuid(volume + 16), FirmwareFileSystem2Guid)) return {"unknown file system", 0};
  const uint32_t length_low = Le32(volume + 32);
  const uint32_t length_high = Le32(volume + 36);
  const uint32_t header_length = Le16(volume + 48);
  if (length_high != 0 || length_low > available || header_length < kVolumeHeaderMinimum ||
      header_length > length_low || (header_length & 1) != 0) {
    return {"bad volume length", 0};
  }
  uint16_t sum = 0;
  for (uint32_t i = 0; i < header_length; i += 2) sum = static_cast<uint16_t>(sum + Le16(volume + i));
  if (sum != 0) return {"bad volume header checksum", 0};
  const bool polarity = (Le32(volume + 44) & kFvbErasePolarity) != 0;
  const uint8_t erased_byte = polarity ? 0xFF : 0x00;

  for (uint32_t offset = AlignUp(header_length, 8); offset + kFileHeaderSize <= length_low;) {
    const uint8_t* file = volume + offset;
    if (Erased(file, kFileHeaderSize, erased_byte)) break;  // free space: no more files
    const uint32_t file_size = Le24(file + 20);
    if (file_size < kFileHeaderSize || file_size > length_low - offset) {
      scan.problem = "bad file size";
      break;
    }
    // The header checksum covers the header with the state byte and the
    // file checksum byte taken as zero.
    uint8_t header_sum = 0;
    for (uint32_t i = 0; i < kFileHeaderSize; ++i) {
      if (i != 17 && i != 23) header_sum = static_cast<uint8_t>(header_sum + file[i]);
    }
    if (header_sum != 0) {
      scan.problem = "bad file header checksum";
      break;
    }
    const uint8_t state = polarity ? static_cast<uint8_t>(~file[23]) : file[23];
    const bool live = (state & kFileDataValid) != 0 && (state & kFileDeleted) == 0;
    if (live && file[18] == kFileTypePeim) {
      if (scan.peim_count < max_peims) {
        PeimImage& peim = peims[scan.peim_count];
        peim = {volume_address + offset, ReadGuid(file), 0, 0, nullptr};
        peim.problem = CheckPeimFile(file, file_size, volume_address + offset, &peim);
      }
      ++scan.peim_count;
    }
    offset = AlignUp(offset + file_size, 8);
  }
  return scan;
}

}  // namespace board
