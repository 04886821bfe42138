// The walker of the firmware volume, on the flash image the build made: it
// must find the module at its link address, and every fault in the volume,
// the file or the PE32 image must keep the board from calling into it.
#include "board/firmware_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "perf/perf_log.h"

namespace {

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

constexpr uint32_t kImageBase = static_cast<uint32_t>(0x100000000ull - BOARD_IMAGE_SIZE);

class FirmwareVolume : public testing::Test {
 protected:
  void SetUp() override {
    flash_ = ReadFile(TPMPEI_FLASH_IMAGE);
    module_ = ReadFile(TPMPEI_MODULE_IMAGE);
    ASSERT_EQ(flash_.size(), BOARD_IMAGE_SIZE);
    ASSERT_GT(module_.size(), 0x200u);
    // What the module's own PE headers say, read independently of the walker.
    const uint8_t* optional = module_.data() + Le32(module_.data() + 0x3C) + 24;
    entry_rva_ = Le32(optional + 16);
    link_base_ = Le32(optional + 28);
  }
  uint8_t* Volume() { return flash_.data() + (BOARD_VOLUME_BASE - kImageBase); }
  // Offset in the volume of the byte at `address`.
  uint32_t At(uint32_t address) const { return address - BOARD_VOLUME_BASE; }
  board::VolumeScan Scan(uint32_t volume_address = BOARD_VOLUME_BASE) {
    return board::ScanVolume(Volume(), volume_address, BOARD_VOLUME_SIZE, peims_, 4);
  }
  // The module file's header: the 24 bytes before its sections, found from
  // a clean scan.
  uint32_t ModuleFileOffset() {
    const board::VolumeScan scan = Scan();
    EXPECT_EQ(scan.peim_count, 1u);
    return At(peims_[0].file_address);
  }

  std::vector<uint8_t> flash_;
  std::vector<uint8_t> module_;
  uint32_t entry_rva_ = 0;
  uint32_t link_base_ = 0;
  board::PeimImage peims_[4] = {};
};

TEST_F(FirmwareVolume, FindsTheModuleWhereItIsLinkedToRun) {
  const board::VolumeScan scan = Scan();
  ASSERT_EQ(scan.problem, nullptr) << scan.problem;
  ASSERT_EQ(scan.peim_count, 1u);
  const board::PeimImage& peim = peims_[0];
  EXPECT_EQ(peim.problem, nullptr) << peim.problem;
  EXPECT_EQ(std::memcmp(&peim.name, &ModuleGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(peim.image_base, link_base_);
  EXPECT_EQ(peim.entry_point, link_base_ + entry_rva_);
  EXPECT_LT(peim.file_address, peim.image_base);
  // The bytes at the image base are the module's PE32 file, unchanged.
  ASSERT_LE(At(link_base_) + module_.size(), BOARD_VOLUME_SIZE);
  EXPECT_EQ(std::memcmp(Volume() + At(link_base_), module_.data(), module_.size()), 0);
}

TEST_F(FirmwareVolume, ImageSeenAtAnotherAddressIsNotCalled) {
  const board::VolumeScan scan = Scan(BOARD_VOLUME_BASE - 0x10000);
  ASSERT_EQ(scan.problem, nullptr);
  ASSERT_EQ(scan.peim_count, 1u);
  EXPECT_STREQ(peims_[0].problem, "not linked for the address it lies at");
}

// One byte changed; the scan must report `volume_problem`, or a clean
// volume whose PEIM has `image_problem`, or no PEIM at all.
struct Corruption {
  const char* name;
  enum class Where { Volume, ModuleFile, ModuleImage } where;
  uint32_t offset;  // from the start of `where`
  uint8_t value;    // XORed into the byte
  const char* volume_problem;
  const char* image_problem;
  uint32_t peims;
};

void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class FirmwareVolumeCorruption : public FirmwareVolume, public testing::WithParamInterface<Corruption> {};

TEST_P(FirmwareVolumeCorruption, KeepsTheModuleFromBeingCalled) {
  const Corruption& c = GetParam();
  uint32_t base = 0;
  if (c.where == Corruption::Where::ModuleFile) base = ModuleFileOffset();
  if (c.where == Corruption::Where::ModuleImage) base = At(link_base_);
  Volume()[base + c.offset] ^= c.value;
  const board::VolumeScan scan = Scan();
  if (c.volume_problem != nullptr) {
    ASSERT_NE(scan.problem, nullptr);
    EXPECT_STREQ(scan.problem, c.volume_problem);
    EXPECT_EQ(scan.peim_count, 0u);
    return;
  }
  EXPECT_EQ(scan.problem, nullptr) << scan.problem;
  ASSERT_EQ(scan.peim_count, c.peims);
  if (c.peims > 0) {
    ASSERT_NE(peims_[0].problem, nullptr);
    EXPECT_STREQ(peims_[0].problem, c.image_problem);
  }
}

using W = Corruption::Where;
INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareVolumeCorruption,
    testing::Values(Corruption{"VolumeSignature", W::Volume, 40, 0x01, "no volume signature", nullptr, 0},
                    Corruption{"FileSystemGuid", W::Volume, 16, 0x01, "unknown file system", nullptr, 0},
                    Corruption{"VolumeAttributes", W::Volume, 44, 0x01, "bad volume header checksum", nullptr, 0},
                    // A length beyond what is mapped.
                    Corruption{"VolumeLength", W::Volume, 34, 0x10, "bad volume length", nullptr, 0},
                    Corruption{"FileName", W::ModuleFile, 3, 0x01, "bad file header checksum", nullptr, 0},
                    // The size's top byte: the file would run past the volume's end.
                    Corruption{"FileSize", W::ModuleFile, 22, 0x10, "bad file size", nullptr, 0},
                    // The state byte is outside the header checksum. Erase polarity 1:
                    // clearing a stored bit sets the state bit.
                    Corruption{"FileDeleted", W::ModuleFile, 23, 0x20, nullptr, nullptr, 0},
                    Corruption{"FileDataNotValid", W::ModuleFile, 23, 0x04, nullptr, nullptr, 0},
                    Corruption{"DosSignature", W::ModuleImage, 0, 0x01, nullptr, "no DOS header", 1}));

// Faults inside the PE headers, at offsets taken from the image itself.
struct HeaderFault {
  const char* name;
  uint32_t offset_from_nt;  // from the "PE\0\0" signature
  uint8_t value;
  const char* problem;
};

void PrintTo(const HeaderFault& c, std::ostream* os) { *os << c.name; }

class FirmwareVolumeHeaderFault : public FirmwareVolume, public testing::WithParamInterface<HeaderFault> {};

TEST_P(FirmwareVolumeHeaderFault, IsNamed) {
  const HeaderFault& c = GetParam();
  const uint32_t nt = At(link_base_) + Le32(Volume() + At(link_base_) + 0x3C);
  Volume()[nt + c.offset_from_nt] ^= c.value;
  const board::VolumeScan scan = Scan();
  ASSERT_EQ(scan.problem, nullptr);
  ASSERT_EQ(scan.peim_count, 1u);
  ASSERT_NE(peims_[0].problem, nullptr);
  EXPECT_STREQ(peims_[0].problem, c.problem);
}

constexpr uint32_t kOptional = 24;  // signature and file header
INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareVolumeHeaderFault,
    testing::Values(HeaderFault{"Signature", 0, 0x01, "no PE signature"},
                    HeaderFault{"Machine", 4, 0x01, "not an IA-32 image"},
                    HeaderFault{"OptionalMagic", kOptional, 0x01, "no PE32 optional header"},
                    HeaderFault{"Subsystem", kOptional + 68, 0x01, "not a boot-service-driver image"},
                    HeaderFault{"ImageBase", kOptional + 30, 0x01, "not linked for the address it lies at"},
                    HeaderFault{"FileAlignment", kOptional + 37, 0x01, "file layout differs from memory layout"},
                    HeaderFault{"SizeOfImage", kOptional + 58, 0x01, "image larger than its section"},
                    HeaderFault{"EntryPoint", kOptional + 19, 0x7F, "entry point outside the image"}));

}  // namespace
