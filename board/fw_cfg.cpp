// fw_cfg: a 16-bit selector port and an 8-bit data port. Directory fields
// are big-endian; each read of the data port advances within the selected
// item.
#include "board/fw_cfg.h"

#include "board/io.h"

namespace board {
namespace {

constexpr uint16_t kSelectorPort = 0x510;
constexpr uint16_t kDataPort = 0x511;
constexpr uint16_t kSignatureItem = 0x0000;
constexpr uint16_t kFileDirectoryItem = 0x0019;

void Select(uint16_t item) { Out16(kSelectorPort, item); }

void ReadBytes(void* buffer, uint32_t count) {
  // The bytes land in the order the port yields them, so a caller's consecutive reads continue
  // through the same item until the next Select.
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; ++i) bytes[i] = In8(kDataPort);
}

uint32_t ReadBe32() {
  uint8_t b[4];
  ReadBytes(b, 4);
  // The first byte is the most significant: 00 00 01 02 gives 0x102.
  return (static_cast<uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

uint16_t ReadBe16() {
  uint8_t b[2];
  ReadBytes(b, 2);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace

bool FwCfgPresent() {
  Select(kSignatureItem);
  char signature[4];
  ReadBytes(signature, 4);
  return signature[0] == 'Q' && signature[1] == 'E' && signature[2] == 'M' && signature[3] == 'U';
}

void FwCfgForEachFile(bool (*visit)(const FwCfgFile& file, void* context), void* context) {
  // Selecting an item starts it again at its first byte. The count comes first, then 64 bytes per
  // entry: size, selector, reserved, name. Even the unused field must be read, or every later
  // field would shift.
  Select(kFileDirectoryItem);
  const uint32_t count = ReadBe32();
  for (uint32_t i = 0; i < count; ++i) {
    FwCfgFile file;
    file.size = ReadBe32();
    file.select = ReadBe16();
    (void)ReadBe16();  // reserved
    ReadBytes(file.name, sizeof(file.name));
    // A name that fills all 56 bytes loses its last one to the terminator.
    file.name[sizeof(file.name) - 1] = '\0';
    if (!visit(file, context)) return;
  }
}

uint32_t FwCfgRead(const FwCfgFile& file, void* buffer, uint32_t capacity) {
  // A file larger than the buffer is cut to its first `capacity` bytes; comparing the result with
  // file.size shows it.
  const uint32_t count = file.size < capacity ? file.size : capacity;
  Select(file.select);
  ReadBytes(buffer, count);
  return count;
}

}  // namespace board
