// Where the board keeps things. RAM needs no set-up under QEMU; everything
// writable lives at fixed addresses in low RAM, never in the image, which
// runs from flash. The flash layout comes from the build (board/CMakeLists.txt)
// so that the image builder and the code agree.
#pragma once

#include <stdint.h>

namespace board {

inline constexpr uint32_t kStackTop = 0x00080000;  // set by the reset code
inline constexpr uint32_t kFoundationAddress = 0x00100000;
inline constexpr uint32_t kIdtAddress = 0x00110000;  // the PEI services pointer sits just below
inline constexpr uint32_t kHobMemoryAddress = 0x00200000;
inline constexpr uint32_t kHobMemorySize = 0x00040000;

inline constexpr uint32_t kVolumeBase = BOARD_VOLUME_BASE;
inline constexpr uint32_t kVolumeSize = BOARD_VOLUME_SIZE;

}  // namespace board
