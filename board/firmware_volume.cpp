// Firmware volume walk and the in-place check of TE images.
#include "board/firmware_volume.h"

#include "board/guid.h"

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

uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// The state of a file: its highest state bit that is set.
uint8_t FileState(uint8_t stored, bool polarity) {
  const auto bits = static_cast<uint8_t>(polarity ? ~stored : stored);
  for (uint8_t bit = 0x80; bit != 0; bit = static_cast<uint8_t>(bit >> 1)) {
    if ((bits & bit) != 0) return bit;
  }
  return 0;
}

// The data alignment a file's attributes declare: 1, 16, 128, 512 bytes,
// then 1 KiB to 64 KiB; with the second alignment bit 128 KiB to 16 MiB.
uint32_t DeclaredDataAlignment(uint8_t attributes) {
  static constexpr uint32_t kAlignments[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  const uint32_t index = (attributes & kFileAttribDataAlignment) >> 3;
  return (attributes & kFileAttribDataAlignment2) != 0 ? (128u * 1024) << index : kAlignments[index];
}

// Why a sound file's data must not run: its checksum, or its alignment.
const char* FileDataRefusal(const uint8_t* file, uint32_t file_size, uint32_t data_address) {
  const uint8_t attributes = file[19];
  if ((attributes & kFileAttribChecksum) != 0) {
    uint8_t sum = file[17];
    for (uint32_t i = kFileHeaderSize; i < file_size; ++i) sum = static_cast<uint8_t>(sum + file[i]);
    if (sum != 0) return "file data checksum does not hold";
  } else if (file[17] != kFileFixedChecksum) {
    return "file checksum is not the fixed value of an unchecksummed file";
  }
  if (data_address % DeclaredDataAlignment(attributes) != 0) return "file data not at its declared alignment";
  return nullptr;
}

bool Erased(const uint8_t* p, uint32_t count, uint8_t erased_byte) {
  for (uint32_t i = 0; i < count; ++i) {
    if (p[i] != erased_byte) return false;
  }
  return true;
}

// The TE image at `te` (`size` bytes of section data) mapped at `address`:
// it must be an IA-32 boot-service-driver image linked so that its TE header
// lies at `address` (image base + StrippedSize - 40), with each section's
// file layout its memory layout, so that it runs where it lies without
// being loaded.
const char* CheckTeImage(const uint8_t* te, uint32_t size, uint32_t address, ExecutableFile* file) {
  if (size < kTeHeaderSize || Le16(te) != kTeSignature) return "no TE header";
  if (Le16(te + 2) != 0x014C) return "not an IA-32 image";
  const uint32_t section_count = te[4];
  const uint32_t stripped = Le16(te + 6);
  const uint32_t entry_rva = Le32(te + 8);
  const uint64_t image_base = Le32(te + 16) | (static_cast<uint64_t>(Le32(te + 20)) << 32);
  if (te[5] != kSubsystemEfiBootServiceDriver) return "not a boot-service-driver image";
  if (stripped < kTeHeaderSize || image_base + stripped - kTeHeaderSize != address) {
    return "not linked for the address it lies at";
  }
  file->image_base = static_cast<uint32_t>(image_base);
  // RVAs the section data covers: [stripped, stripped - 40 + size).
  const uint64_t image_end = static_cast<uint64_t>(stripped) - kTeHeaderSize + size;
  if (kTeHeaderSize + 40ull * section_count > size) return "section headers outside the image";
  for (uint32_t i = 0; i < section_count; ++i) {
    const uint8_t* header = te + kTeHeaderSize + 40 * i;
    const uint32_t virtual_size = Le32(header + 8);
    const uint32_t rva = Le32(header + 12);
    const uint32_t raw_size = Le32(header + 16);
    if (Le32(header + 20) != rva || raw_size < virtual_size) return "file layout differs from memory layout";
    if (rva < stripped || static_cast<uint64_t>(rva) + raw_size > image_end) return "image larger than its section";
  }
  if (entry_rva < stripped || entry_rva >= image_end) return "entry point outside the image";
  file->entry_point = file->image_base + entry_rva;
  return nullptr;
}

// The user-interface name in ASCII, cut to fit.
void CopyUiName(const uint8_t* text, uint32_t bytes, char* name) {
  uint32_t i = 0;
  for (; i + 1 < kUiNameSize && 2 * i + 1 < bytes; ++i) {
    const uint16_t c = Le16(text + 2 * i);
    if (c == 0) break;
    name[i] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  name[i] = '\0';
}

// The file's TE, dependency and user-interface sections.
const char* CheckExecutableFile(const uint8_t* file, uint32_t file_size, uint32_t file_address, ExecutableFile* exe) {
  const char* problem = "no TE section";
  bool image_seen = false;
  uint32_t offset = kFileHeaderSize;
  while (offset + kSectionHeaderSize <= file_size) {
    const uint32_t section_size = Le24(file + offset);
    if (section_size < kSectionHeaderSize || section_size > file_size - offset) return "bad section size";
    const uint32_t data = offset + kSectionHeaderSize;
    const uint32_t data_size = section_size - kSectionHeaderSize;
    const uint8_t type = file[offset + 3];
    if (type == kSectionTe && !image_seen) {
      image_seen = true;
      problem = CheckTeImage(file + data, data_size, file_address + data, exe);
    } else if (type == kSectionPeiDepex && exe->depex_address == 0) {
      exe->depex_address = file_address + data;
      exe->depex_size = data_size;
    } else if (type == kSectionUserInterface && exe->ui_name[0] == '\0') {
      CopyUiName(file + data, data_size, exe->ui_name);
    }
    offset = AlignUp(offset + section_size, 4);
  }
  return problem;
}

}  // namespace

VolumeScan ScanVolume(const uint8_t* volume, uint32_t volume_address, uint32_t available, ExecutableFile* files,
                      uint32_t max_files) {
  VolumeScan scan = {nullptr, 0, 0};
  if (available < kVolumeHeaderMinimum) return {"volume too small", 0, 0};
  if (Le32(volume + 40) != kVolumeSignature) return {"no volume signature", 0, 0};
  if (!SameGuid(ReadGuid(volume + 16), FirmwareFileSystem2Guid)) return {"unknown file system", 0, 0};
  const uint32_t length_low = Le32(volume + 32);
  const uint32_t length_high = Le32(volume + 36);
  const uint32_t header_length = Le16(volume + 48);
  if (length_high != 0 || length_low > available || header_length < kVolumeHeaderMinimum ||
      header_length > length_low || (header_length & 1) != 0) {
    return {"bad volume length", 0, 0};
  }
  uint16_t sum = 0;
  for (uint32_t i = 0; i < header_length; i += 2) sum = static_cast<uint16_t>(sum + Le16(volume + i));
  if (sum != 0) return {"bad volume header checksum", 0, 0};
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
    // Only the highest state bit counts. A file whose header was marked
    // invalid is stepped over by its size; its header checksum need not
    // hold. Every other header must be whole: the header checksum covers it
    // with the state byte and the file checksum byte taken as zero.
    const uint8_t state = FileState(file[23], polarity);
    if (state != kFileHeaderInvalid) {
      uint8_t header_sum = 0;
      for (uint32_t i = 0; i < kFileHeaderSize; ++i) {
        if (i != 17 && i != 23) header_sum = static_cast<uint8_t>(header_sum + file[i]);
      }
      if (header_sum != 0) {
        scan.problem = "bad file header checksum";
        break;
      }
    }
    // A file marked for update stays valid until its successor is.
    const bool live = state == kFileDataValid || state == kFileMarkedForUpdate;
    if (!live) ++scan.passed_over;
    const uint8_t type = file[18];
    if (live && (type == kFileTypeSecurityCore || type == kFileTypePeiCore || type == kFileTypePeim)) {
      if (scan.file_count < max_files) {
        ExecutableFile& exe = files[scan.file_count];
        exe.file_address = volume_address + offset;
        exe.name = ReadGuid(file);
        exe.type = type;
        exe.image_base = 0;
        exe.entry_point = 0;
        exe.depex_address = 0;
        exe.depex_size = 0;
        exe.ui_name[0] = '\0';
        exe.refusal = FileDataRefusal(file, file_size, volume_address + offset + kFileHeaderSize);
        exe.problem = CheckExecutableFile(file, file_size, volume_address + offset, &exe);
        // A refused file never runs, so its image is not judged (its
        // sections are still walked, within the file, for its name).
        if (exe.refusal != nullptr) exe.problem = nullptr;
      }
      ++scan.file_count;
    }
    offset = AlignUp(offset + file_size, 8);
  }
  return scan;
}

}  // namespace board
