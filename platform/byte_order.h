// Byte reversal for the big-endian fields of TPM 2.0 command and response
// blocks.
#pragma once

#include <stdint.h>

// The two middle bytes need masks because their shifts bring neighbours along: for 0x11223344,
// value >> 8 is 0x00112233 and the mask keeps 0x2200. The outer shifts already push everything
// else out.
constexpr uint32_t ReverseBytes32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

// The shift works on a promoted int, so 0x8001 gives 0x800180 and the cast drops the excess high
// byte.
constexpr uint16_t ReverseBytes16(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }
static_assert(ReverseBytes32(0x00000144) == 0x44010000 && ReverseBytes32(0x800000FF) == 0xFF000080);
static_assert(ReverseBytes16(0x8001) == 0x0180 && ReverseBytes16(0x00C4) == 0xC400);

// Big-endian field access in a byte buffer, alignment-free.
inline uint16_t ReadBigEndian16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

inline uint32_t ReadBigEndian32(const uint8_t* bytes) {
  // Widened first, since a byte of 0x80 or more shifted by 24 as int would reach the sign bit.
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

inline void WriteBigEndian16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
}

// Takes the value in host order; passing one already through ReverseBytes32 would swap it twice.
inline void WriteBigEndian32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}
