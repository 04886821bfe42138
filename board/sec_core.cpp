// The SEC core: entered from the volume top file's reset code in 32-bit flat
// protected mode, it finds the PEI core in the boot firmware volume, as a
// PI SEC phase does, and enters it with the hand-off data. It never returns.
#include "board/console.h"
#include "board/firmware_volume.h"
#include "board/io.h"
#include "board/memory_map.h"
#include "board/sec_handoff.h"

namespace board {
namespace {

constexpr uint32_t kMaxFiles = 8;

[[noreturn]] void SecFail(const char* what) {
  Print("board: fail: SEC: ");
  Print(what);
  Print("\n");
  Exit(kFailCode);
}

}  // namespace
}  // namespace board

// The boot firmware volume's base and size come from the reset code.
extern "C" [[noreturn]] void SecCoreEntry(uint32_t volume_base, uint32_t volume_size) {
  using namespace board;
  ExecutableFile files[kMaxFiles];
  const VolumeScan scan = ScanVolume(At<const uint8_t>(volume_base), volume_base, volume_size, files, kMaxFiles);
  if (scan.problem != nullptr) SecFail(scan.problem);
  const uint32_t count = scan.file_count < kMaxFiles ? scan.file_count : kMaxFiles;
  for (uint32_t i = 0; i < count; ++i) {
    if (files[i].type != kFileTypePeiCore) continue;
    if (files[i].problem != nullptr) SecFail(files[i].problem);
    EFI_SEC_PEI_HAND_OFF handoff;
    handoff.DataSize = sizeof(handoff);
    handoff.BootFirmwareVolumeBase = At<void>(volume_base);
    handoff.BootFirmwareVolumeSize = volume_size;
    handoff.TemporaryRamBase = At<void>(kHobMemoryAddress);
    handoff.TemporaryRamSize = kHobMemorySize;
    handoff.PeiTemporaryRamBase = At<void>(kHobMemoryAddress);
    handoff.PeiTemporaryRamSize = kHobMemorySize;
    handoff.StackBase = At<void>(kStackTop - kStackSize);
    handoff.StackSize = kStackSize;
    const auto entry = reinterpret_cast<PeiCoreEntryPoint>(static_cast<uintptr_t>(files[i].entry_point));
    entry(&handoff, nullptr);
    SecFail("the PEI core returned");
  }
  SecFail("no PEI core in the boot firmware volume");
}
