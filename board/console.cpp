/*
 * Writes text and numbers byte by byte to the debug console port and ends the run through the exit
 * port.
 */
#include "board/console.h"

#include "board/io.h"

namespace board {
namespace {

constexpr uint16_t kDebugConsolePort = 0xE9;
constexpr uint16_t kDebugExitPort = 0x501;

}  // namespace

void Print(const char* text) {
  for (; *text != '\0'; ++text) Out8(kDebugConsolePort, static_cast<uint8_t>(*text));
}

void PrintHex(uint32_t value, uint32_t digits) {
  // Highest nibble first, with leading zeros: 0x1A in 4 digits prints "001a".
  for (uint32_t i = digits; i > 0; --i) {
    const uint32_t nibble = (value >> (4 * (i - 1))) & 0xF;
    Out8(kDebugConsolePort, static_cast<uint8_t>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10));
  }
}

void PrintDecimal(uint32_t value) {
  // Enough for the largest value, 4294967295.
  char digits[10];
  uint32_t count = 0;
  // Runs at least once, so 0 prints as "0".
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) Out8(kDebugConsolePort, static_cast<uint8_t>(digits[--count]));
}

void Exit(uint8_t code) {
  Out8(kDebugExitPort, code);
  // Without the exit device the run ends here, and the test sees no pass.
  for (;;) __asm__ volatile("cli; hlt");
}

}  // namespace board
