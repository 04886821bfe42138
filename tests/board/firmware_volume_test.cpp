// The walker of the boot firmware volume, on the flash images the build
// made: it must find every executable file where its TE image is linked to
// run, with the module's dependency expression, and every fault in the
// volume, the file or the TE image must keep the board from calling into it.
#include "board/firmware_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "perf/perf_log.h"
#include "platform/pi.h"

namespace {

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

constexpr uint32_t kImageBase = static_cast<uint32_t>(0x100000000ull - BOARD_IMAGE_SIZE);
constexpr uint32_t kMaxFiles = 8;

std::vector<uint8_t> DepexPush(const EFI_GUID& guid) {
  std::vector<uint8_t> bytes = {0x02};  // PUSH guid, END
  const auto* p = reinterpret_cast<const uint8_t*>(&guid);
  for (uint32_t i = 0; i < sizeof(guid); ++i) bytes.push_back(p[i]);
  bytes.push_back(0x08);
  return bytes;
}

class FirmwareVolume : public testing::Test {
 protected:
  void SetUp() override { Load(TPMPEI_FLASH_IMAGE); }
  void Load(const char* flash) {
    flash_ = ReadFile(flash);
    module_ = ReadFile(TPMPEI_MODULE_IMAGE);
    ASSERT_EQ(flash_.size(), BOARD_IMAGE_SIZE);
    ASSERT_GT(module_.size(), 0x200u);
    // What the module's own PE headers say, read independently of the walker.
    const uint32_t nt = Le32(module_.data() + 0x3C);
    const uint8_t* optional = module_.data() + nt + 24;
    entry_rva_ = Le32(optional + 16);
    link_base_ = Le32(optional + 28);
    stripped_ = nt + 24 + (module_[nt + 20] | (module_[nt + 21] << 8));
  }
  uint8_t* Volume() { return flash_.data() + (BOARD_VOLUME_BASE - kImageBase); }
  // Offset in the volume of the byte at `address`.
  uint32_t At(uint32_t address) const { return address - BOARD_VOLUME_BASE; }
  uint32_t TeHeader() const { return At(link_base_ + stripped_ - board::kTeHeaderSize); }
  board::VolumeScan Scan(uint32_t volume_address = BOARD_VOLUME_BASE) {
    return board::ScanVolume(Volume(), volume_address, BOARD_VOLUME_SIZE, files_, kMaxFiles);
  }
  // The module's file, the first in the volume, found by a clean scan.
  const board::ExecutableFile& Module() { return files_[0]; }
  uint32_t ModuleFileOffset() {
    const board::VolumeScan scan = Scan();
    EXPECT_EQ(scan.file_count, 4u);
    return At(Module().file_address);
  }

  std::vector<uint8_t> flash_;
  std::vector<uint8_t> module_;
  uint32_t entry_rva_ = 0;
  uint32_t link_base_ = 0;
  uint32_t stripped_ = 0;
  board::ExecutableFile files_[kMaxFiles] = {};
};

TEST_F(FirmwareVolume, FindsEveryImageWhereItIsLinkedToRun) {
  const board::VolumeScan scan = Scan();
  ASSERT_EQ(scan.problem, nullptr) << scan.problem;
  ASSERT_EQ(scan.file_count, 4u);
  // Volume order: the module first, the PCD PEIM after it, then the cores.
  const struct {
    const char* name;
    uint8_t type;
  } expected[] = {{"TpmPei", board::kFileTypePeim},
                  {"BoardPcd", board::kFileTypePeim},
                  {"BoardPeiCore", board::kFileTypePeiCore},
                  {"BoardSecCore", board::kFileTypeSecurityCore}};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(files_[i].ui_name, expected[i].name);
    EXPECT_EQ(files_[i].type, expected[i].type) << expected[i].name;
    EXPECT_EQ(files_[i].problem, nullptr) << expected[i].name << ": " << files_[i].problem;
    EXPECT_EQ(files_[i].image_base % 32, 0u) << expected[i].name << ": its sections need 32-byte alignment";
    if (i > 0) {
      EXPECT_GT(files_[i].file_address, files_[i - 1].file_address);
    }
  }
  const board::ExecutableFile& module = Module();
  EXPECT_EQ(std::memcmp(&module.name, &ModuleGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(module.image_base, link_base_);
  EXPECT_EQ(module.entry_point, link_base_ + entry_rva_);
  // The TE image is the module's PE32 file without its headers, at the
  // addresses it was linked for.
  ASSERT_LE(TeHeader() + module_.size(), BOARD_VOLUME_SIZE);
  EXPECT_EQ(Le32(Volume() + TeHeader()) & 0xFFFF, 0x5A56u);
  EXPECT_EQ(std::memcmp(Volume() + At(link_base_ + stripped_), module_.data() + stripped_, module_.size() - stripped_),
            0);
  // It waits for the PCD service.
  ASSERT_NE(module.depex_address, 0u);
  const std::vector<uint8_t> depex(Volume() + At(module.depex_address),
                                   Volume() + At(module.depex_address) + module.depex_size);
  EXPECT_EQ(depex, DepexPush(PcdServiceGuid));
}

TEST_F(FirmwareVolume, TestImageAsksForAPpiNobodyInstalls) {
  Load(TPMPEI_NEVER_IMAGE);
  const board::VolumeScan scan = Scan();
  ASSERT_EQ(scan.problem, nullptr) << scan.problem;
  ASSERT_EQ(Module().problem, nullptr) << Module().problem;
  const std::vector<uint8_t> depex(Volume() + At(Module().depex_address),
                                   Volume() + At(Module().depex_address) + Module().depex_size);
  EXPECT_EQ(depex, DepexPush(ModuleGuid));
}

TEST_F(FirmwareVolume, ImageSeenAtAnotherAddressIsNotCalled) {
  const board::VolumeScan scan = Scan(BOARD_VOLUME_BASE - 0x10000);
  ASSERT_EQ(scan.problem, nullptr);
  ASSERT_EQ(scan.file_count, 4u);
  for (const board::ExecutableFile& file : files_) {
    if (file.ui_name[0] != '\0') {
      EXPECT_STREQ(file.problem, "not linked for the address it lies at") << file.ui_name;
    }
  }
}

// One byte changed; the scan must report `volume_problem`, or a clean
// volume whose module has `image_problem`, or no module at all.
struct Corruption {
  const char* name;
  enum class Where { Volume, ModuleFile, TeHeader } where;
  uint32_t offset;  // from the start of `where`
  uint8_t value;    // XORed into the byte
  const char* volume_problem;
  const char* image_problem;
  uint32_t files;
};

void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class FirmwareVolumeCorruption : public FirmwareVolume, public testing::WithParamInterface<Corruption> {};

TEST_P(FirmwareVolumeCorruption, KeepsTheModuleFromBeingCalled) {
  const Corruption& c = GetParam();
  uint32_t base = 0;
  if (c.where == Corruption::Where::ModuleFile) base = ModuleFileOffset();
  if (c.where == Corruption::Where::TeHeader) base = TeHeader();
  Volume()[base + c.offset] ^= c.value;
  const board::VolumeScan scan = Scan();
  if (c.volume_problem != nullptr) {
    ASSERT_NE(scan.problem, nullptr);
    EXPECT_STREQ(scan.problem, c.volume_problem);
    EXPECT_EQ(scan.file_count, 0u);
    return;
  }
  EXPECT_EQ(scan.problem, nullptr) << scan.problem;
  ASSERT_EQ(scan.file_count, c.files);
  if (c.image_problem != nullptr) {
    ASSERT_NE(Module().problem, nullptr);
    EXPECT_STREQ(Module().problem, c.image_problem);
  } else {
    // The module's file is gone from the scan: the first file is another.
    EXPECT_STRNE(Module().ui_name, "TpmPei");
  }
}

// Offsets into the TE header and the first section header behind it.
constexpr uint32_t kSection = board::kTeHeaderSize;
using W = Corruption::Where;
INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareVolumeCorruption,
    testing::Values(
        Corruption{"VolumeSignature", W::Volume, 40, 0x01, "no volume signature", nullptr, 0},
        Corruption{"FileSystemGuid", W::Volume, 16, 0x01, "unknown file system", nullptr, 0},
        Corruption{"VolumeAttributes", W::Volume, 44, 0x01, "bad volume header checksum", nullptr, 0},
        // A length beyond what is mapped.
        Corruption{"VolumeLength", W::Volume, 34, 0x10, "bad volume length", nullptr, 0},
        Corruption{"FileName", W::ModuleFile, 3, 0x01, "bad file header checksum", nullptr, 0},
        // The size's top byte: the file would run past the volume's end.
        Corruption{"FileSize", W::ModuleFile, 22, 0x10, "bad file size", nullptr, 0},
        // The state byte is outside the header checksum. Erase polarity 1:
        // clearing a stored bit sets the state bit.
        Corruption{"FileDeleted", W::ModuleFile, 23, 0x20, nullptr, nullptr, 3},
        Corruption{"FileDataNotValid", W::ModuleFile, 23, 0x04, nullptr, nullptr, 3},
        Corruption{"TeSignature", W::TeHeader, 0, 0x01, nullptr, "no TE header", 4},
        Corruption{"Machine", W::TeHeader, 2, 0x01, nullptr, "not an IA-32 image", 4},
        Corruption{"Subsystem", W::TeHeader, 5, 0x01, nullptr, "not a boot-service-driver image", 4},
        Corruption{"StrippedSize", W::TeHeader, 6, 0x08, nullptr, "not linked for the address it lies at", 4},
        Corruption{"ImageBase", W::TeHeader, 17, 0x01, nullptr, "not linked for the address it lies at", 4},
        Corruption{"ImageBaseHigh", W::TeHeader, 20, 0x01, nullptr, "not linked for the address it lies at", 4},
        Corruption{"EntryPoint", W::TeHeader, 11, 0x7F, nullptr, "entry point outside the image", 4},
        Corruption{"SectionCount", W::TeHeader, 4, 0xF0, nullptr, "section headers outside the image", 4},
        Corruption{"SectionFileOffset", W::TeHeader, kSection + 20, 0x20, nullptr,
                   "file layout differs from memory layout", 4},
        Corruption{"SectionVirtualSize", W::TeHeader, kSection + 9, 0x40, nullptr,
                   "file layout differs from memory layout", 4},
        Corruption{"SectionRawSize", W::TeHeader, kSection + 17, 0x40, nullptr, "image larger than its section", 4}));

}  // namespace
