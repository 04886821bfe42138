// Debug console (QEMU's debugcon on port 0xE9) and the way out of the run
// (isa-debug-exit).
#pragma once

#include <stdint.h>

namespace board {

void Print(const char* text);
void PrintHex(uint32_t value, uint32_t digits);
void PrintDecimal(uint32_t value);

// isa-debug-exit turns a write of v into QEMU's exit status (v << 1) | 1.
// Neither value can be mistaken for QEMU's own 0 (also what a triple fault
// gives under -no-reboot) or 1.
// The board ran to its end and reported every fact.
inline constexpr uint8_t kDoneCode = 0x5A;  // exit status 181
// A set-up fault or a CPU exception: no facts to go by.
inline constexpr uint8_t kFailCode = 0x2D;  // exit status 91

[[noreturn]] void Exit(uint8_t code);

}  // namespace board
