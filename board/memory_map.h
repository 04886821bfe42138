// Where the board keeps things. RAM needs no set-up under QEMU; everything
// writable lives at fixed addresses in low RAM, never in the image, which
// runs from flash. Where the boot firmware volume lies the SEC core learns
// from the reset code and hands on to the PEI core.
#pragma once

#include <stdint.h>

namespace board {

inline constexpr uint32_t kStackTop = 0x00080000;  // set by the reset code
inline constexpr uint32_t kStackSize = 0x00010000;
inline constexpr uint32_t kFoundationAddress = 0x00100000;
inline constexpr uint32_t kIdtAddress = 0x00110000;  // the PEI services pointer sits just below
inline constexpr uint32_t kHobMemoryAddress = 0x00200000;
inline constexpr uint32_t kHobMemorySize = 0x00040000;
// The PEI core's record of the module's device calls (board/observer.h).
inline constexpr uint32_t kObserverAddress = 0x00120000;

}  // namespace board
