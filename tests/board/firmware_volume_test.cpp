// The walker of the boot firmware volume, on the flash images the build
// made: it must find every executable file where its TE image is linked to
// run, with the module's dependency expression, and every fault in the
// volume, the file or the TE image must keep the board from calling into it.
#include "board/firmware_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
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
  EXPECT_EQ(scan.passed_over, 0u);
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
    EXPECT_EQ(files_[i].refusal, nullptr) << expected[i].name << ": " << files_[i].refusal;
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
// volume whose module is refused (the boot goes on without it) or has
// `image_problem` (the boot fails), or in which the module's file is passed
// over for its state. A change inside the TE header is made with the file's
// data checksum made good again, so that the image itself is judged.
struct Corruption {
  const char* name;
  enum class Where { Volume, ModuleFile, ModuleData, TeHeader } where;
  uint32_t offset;  // from the start of `where`
  uint8_t value;    // XORed into the byte
  const char* volume_problem;
  const char* refusal;
  const char* image_problem;
  uint32_t files;
  uint32_t passed_over = 0;
};

void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class FirmwareVolumeCorruption : public FirmwareVolume, public testing::WithParamInterface<Corruption> {
 protected:
  // The module file's data checksum, made to hold for its data as it is.
  void MakeDataChecksumGood(uint32_t file) {
    const uint32_t size = Volume()[file + 20] | (Volume()[file + 21] << 8) | (Volume()[file + 22] << 16);
    uint8_t sum = 0;
    for (uint32_t i = 24; i < size; ++i) sum = static_cast<uint8_t>(sum + Volume()[file + i]);
    Volume()[file + 17] = static_cast<uint8_t>(-sum);
  }
};

TEST_P(FirmwareVolumeCorruption, KeepsTheModuleFromBeingCalled) {
  const Corruption& c = GetParam();
  uint32_t base = 0;
  const uint32_t file = c.where == Corruption::Where::Volume ? 0 : ModuleFileOffset();
  if (c.where == Corruption::Where::ModuleFile) base = file;
  if (c.where == Corruption::Where::ModuleData) base = file + 24;
  if (c.where == Corruption::Where::TeHeader) base = TeHeader();
  Volume()[base + c.offset] ^= c.value;
  if (c.where == Corruption::Where::TeHeader) MakeDataChecksumGood(file);
  const board::VolumeScan scan = Scan();
  if (c.volume_problem != nullptr) {
    ASSERT_NE(scan.problem, nullptr);
    EXPECT_STREQ(scan.problem, c.volume_problem);
    EXPECT_EQ(scan.file_count, 0u);
    return;
  }
  EXPECT_EQ(scan.problem, nullptr) << scan.problem;
  ASSERT_EQ(scan.file_count, c.files);
  EXPECT_EQ(scan.passed_over, c.passed_over);
  if (c.refusal != nullptr || c.image_problem != nullptr) {
    ASSERT_STREQ(Module().ui_name, "TpmPei");
    EXPECT_STREQ(Module().refusal, c.refusal);
    EXPECT_STREQ(Module().problem, c.image_problem);
  } else if (c.files == 4) {
    EXPECT_EQ(Module().refusal, nullptr) << Module().refusal;
    EXPECT_EQ(Module().problem, nullptr) << Module().problem;
  } else {
    // The module's file is gone from the scan: the first file is another.
    EXPECT_STRNE(Module().ui_name, "TpmPei");
  }
}

// Offsets into the TE header and the first section header behind it.
constexpr uint32_t kSection = board::kTeHeaderSize;
constexpr const char* kChecksum = "file data checksum does not hold";
using W = Corruption::Where;
INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareVolumeCorruption,
    testing::Values(
        Corruption{"VolumeSignature", W::Volume, 40, 0x01, "no volume signature", nullptr, nullptr, 0},
        Corruption{"FileSystemGuid", W::Volume, 16, 0x01, "unknown file system", nullptr, nullptr, 0},
        Corruption{"VolumeAttributes", W::Volume, 44, 0x01, "bad volume header checksum", nullptr, nullptr, 0},
        // A length beyond what is mapped.
        Corruption{"VolumeLength", W::Volume, 34, 0x10, "bad volume length", nullptr, nullptr, 0},
        Corruption{"FileName", W::ModuleFile, 3, 0x01, "bad file header checksum", nullptr, nullptr, 0},
        // The size's top byte: the file would run past the volume's end.
        Corruption{"FileSize", W::ModuleFile, 22, 0x10, "bad file size", nullptr, nullptr, 0},
        // The state byte is outside the header checksum. Erase polarity 1:
        // clearing a stored bit sets the state bit, and the highest state
        // bit set is the file's state.
        Corruption{"FileDeleted", W::ModuleFile, 23, 0x10, nullptr, nullptr, nullptr, 3, 1},
        Corruption{"FileHeaderInvalid", W::ModuleFile, 23, 0x20, nullptr, nullptr, nullptr, 3, 1},
        // A header marked invalid need not be whole: it is stepped over.
        Corruption{"FileHeaderInvalidAndBroken", W::ModuleFile, 23, 0x20 | 0x01, nullptr, nullptr, nullptr, 3, 1},
        Corruption{"FileDataNotValid", W::ModuleFile, 23, 0x04, nullptr, nullptr, nullptr, 3, 1},
        // Marked for update, the file stays valid until its successor is.
        Corruption{"FileMarkedForUpdate", W::ModuleFile, 23, 0x08, nullptr, nullptr, nullptr, 4},
        // The file's data: any byte of it, with the data checksum left as
        // it was; and the checksum byte itself.
        Corruption{"FileDataEarlyByte", W::ModuleData, 100, 0x01, nullptr, kChecksum, nullptr, 4},
        Corruption{"FileDataInTheImage", W::ModuleData, 600, 0x80, nullptr, kChecksum, nullptr, 4},
        Corruption{"FileChecksum", W::ModuleFile, 17, 0x01, nullptr, kChecksum, nullptr, 4},
        Corruption{"TeSignature", W::TeHeader, 0, 0x01, nullptr, nullptr, "no TE header", 4},
        Corruption{"Machine", W::TeHeader, 2, 0x01, nullptr, nullptr, "not an IA-32 image", 4},
        Corruption{"Subsystem", W::TeHeader, 5, 0x01, nullptr, nullptr, "not a boot-service-driver image", 4},
        Corruption{"StrippedSize", W::TeHeader, 6, 0x08, nullptr, nullptr, "not linked for the address it lies at", 4},
        Corruption{"ImageBase", W::TeHeader, 17, 0x01, nullptr, nullptr, "not linked for the address it lies at", 4},
        Corruption{"ImageBaseHigh", W::TeHeader, 20, 0x01, nullptr, nullptr, "not linked for the address it lies at",
                   4},
        Corruption{"EntryPoint", W::TeHeader, 11, 0x7F, nullptr, nullptr, "entry point outside the image", 4},
        Corruption{"SectionCount", W::TeHeader, 4, 0xF0, nullptr, nullptr, "section headers outside the image", 4},
        Corruption{"SectionFileOffset", W::TeHeader, kSection + 20, 0x20, nullptr, nullptr,
                   "file layout differs from memory layout", 4},
        Corruption{"SectionVirtualSize", W::TeHeader, kSection + 9, 0x40, nullptr, nullptr,
                   "file layout differs from memory layout", 4},
        Corruption{"SectionRawSize", W::TeHeader, kSection + 17, 0x40, nullptr, nullptr,
                   "image larger than its section", 4}));

// The module file's attributes rewritten (its header checksum made good):
// the data alignment they declare is honoured or the file refused, and
// without the checksum attribute the checksum byte must be the fixed 0xAA.
struct Attributes {
  const char* name;
  uint8_t attributes;
  std::optional<uint8_t> file_checksum;  // else the one the build computed
  const char* refusal;
};

void PrintTo(const Attributes& c, std::ostream* os) { *os << c.name; }

class FirmwareVolumeAttributes : public FirmwareVolume, public testing::WithParamInterface<Attributes> {};

TEST_P(FirmwareVolumeAttributes, AreReadAsDeclared) {
  const Attributes& c = GetParam();
  uint8_t* file = Volume() + ModuleFileOffset();
  // The image builder places the module's data 128-byte aligned, and says so.
  ASSERT_EQ((BOARD_VOLUME_BASE + ModuleFileOffset() + 24) % 128, 0u);
  ASSERT_EQ(file[19] & board::kFileAttribDataAlignment, 2 << 3);
  file[16] = static_cast<uint8_t>(file[16] + file[19] - c.attributes);
  file[19] = c.attributes;
  if (c.file_checksum) file[17] = *c.file_checksum;
  const board::VolumeScan scan = Scan();
  ASSERT_EQ(scan.problem, nullptr) << scan.problem;
  ASSERT_EQ(scan.file_count, 4u);
  ASSERT_STREQ(Module().ui_name, "TpmPei");
  EXPECT_STREQ(Module().refusal, c.refusal);
  EXPECT_EQ(Module().problem, nullptr) << Module().problem;
}

constexpr uint8_t kFixed = board::kFileAttribFixed, kChecked = board::kFileAttribChecksum;
constexpr uint8_t Alignment(uint8_t index) { return static_cast<uint8_t>(index << 3); }
constexpr const char* kAlignment = "file data not at its declared alignment";
INSTANTIATE_TEST_SUITE_P(
    Declared, FirmwareVolumeAttributes,
    testing::Values(
        Attributes{"Aligned1", static_cast<uint8_t>(kFixed | kChecked | Alignment(0)), std::nullopt, nullptr},
        Attributes{"Aligned16", static_cast<uint8_t>(kFixed | kChecked | Alignment(1)), std::nullopt, nullptr},
        Attributes{"Aligned128", static_cast<uint8_t>(kFixed | kChecked | Alignment(2)), std::nullopt, nullptr},
        Attributes{"Aligned512", static_cast<uint8_t>(kFixed | kChecked | Alignment(3)), std::nullopt, kAlignment},
        Attributes{"Aligned64K", static_cast<uint8_t>(kFixed | kChecked | Alignment(7)), std::nullopt, kAlignment},
        Attributes{"Aligned128K",
                   static_cast<uint8_t>(kFixed | kChecked | Alignment(0) | board::kFileAttribDataAlignment2),
                   std::nullopt, kAlignment},
        Attributes{"NotChecksummedFixedValue", static_cast<uint8_t>(kFixed | Alignment(2)), board::kFileFixedChecksum,
                   nullptr},
        Attributes{"NotChecksummedOtherValue", static_cast<uint8_t>(kFixed | Alignment(2)),
                   static_cast<uint8_t>(board::kFileFixedChecksum ^ 1),
                   "file checksum is not the fixed value of an unchecksummed file"}),
    [](const testing::TestParamInfo<Attributes>& p) { return std::string(p.param.name); });

// The test images the QEMU boots use: each breaks the module's file one way
// and leaves every other file as it was.
struct TestImage {
  const char* name;
  const char* path;
  uint32_t files;
  uint32_t passed_over;
  const char* refusal;
  const char* image_problem;
};

void PrintTo(const TestImage& c, std::ostream* os) { *os << c.name; }

class FirmwareVolumeTestImage : public FirmwareVolume, public testing::WithParamInterface<TestImage> {};

TEST_P(FirmwareVolumeTestImage, BreaksTheModuleFileAlone) {
  const TestImage& c = GetParam();
  Load(c.path);
  const board::VolumeScan scan = Scan();
  ASSERT_EQ(scan.problem, nullptr) << scan.problem;
  ASSERT_EQ(scan.file_count, c.files);
  EXPECT_EQ(scan.passed_over, c.passed_over);
  const uint32_t first_other = c.files == 4 ? 1 : 0;
  EXPECT_STREQ(files_[first_other].ui_name, "BoardPcd");
  for (uint32_t i = first_other; i < c.files; ++i) {
    EXPECT_EQ(files_[i].refusal, nullptr) << files_[i].ui_name;
    EXPECT_EQ(files_[i].problem, nullptr) << files_[i].ui_name;
  }
  if (c.files == 4) {
    ASSERT_STREQ(Module().ui_name, "TpmPei");
    EXPECT_STREQ(Module().refusal, c.refusal);
    EXPECT_STREQ(Module().problem, c.image_problem);
  }
}

INSTANTIATE_TEST_SUITE_P(Build, FirmwareVolumeTestImage,
                         testing::Values(TestImage{"TrailingDepex", TPMPEI_TRAILING_IMAGE, 4, 0, nullptr, nullptr},
                                         TestImage{"Deleted", TPMPEI_DELETED_IMAGE, 3, 1, nullptr, nullptr},
                                         TestImage{"CorruptData", TPMPEI_CORRUPT_IMAGE, 4, 0, kChecksum, nullptr},
                                         TestImage{"BadImage", TPMPEI_BAD_IMAGE, 4, 0, nullptr, "not an IA-32 image"}),
                         [](const testing::TestParamInfo<TestImage>& p) { return std::string(p.param.name); });

// The dependency expression of the trailing-byte image: the module's own,
// then one byte after END.
TEST_F(FirmwareVolume, TrailingDepexImageHasAByteAfterEnd) {
  Load(TPMPEI_TRAILING_IMAGE);
  ASSERT_EQ(Scan().problem, nullptr);
  const std::vector<uint8_t> depex(Volume() + At(Module().depex_address),
                                   Volume() + At(Module().depex_address) + Module().depex_size);
  std::vector<uint8_t> expected = DepexPush(PcdServiceGuid);
  expected.push_back(0x00);
  EXPECT_EQ(depex, expected);
}

}  // namespace
