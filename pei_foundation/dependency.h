// The PEI dependency expression of a PEIM's dependency section: a postfix
// program of PPI GUIDs and Boolean operators, evaluated against the PPIs
// installed so far.
#pragma once

#include "platform/efi.h"

namespace pei {

inline constexpr uint8_t kDepexPush = 0x02;
inline constexpr uint8_t kDepexAnd = 0x03;
inline constexpr uint8_t kDepexOr = 0x04;
inline constexpr uint8_t kDepexNot = 0x05;
inline constexpr uint8_t kDepexTrue = 0x06;
inline constexpr uint8_t kDepexFalse = 0x07;
inline constexpr uint8_t kDepexEnd = 0x08;
// Deeper expressions are refused: the evaluator's stack is this many values.
inline constexpr uint32_t kDepexStackDepth = 32;

enum class DepexResult : uint8_t {
  Satisfied,
  Unsatisfied,
  // Not a PEI dependency expression: an unknown opcode (BEFORE, AFTER and
  // SOR belong to other phases), a PUSH cut short, an operator without its
  // operands, a stack deeper than kDepexStackDepth, no END, an END that
  // does not leave exactly one value, or bytes after END (END is the last
  // opcode).
  Malformed,
};

// Evaluates the `size` bytes at `expression`; `installed` says whether a PPI
// with that GUID is installed. Bytes after END are not read.
DepexResult EvaluateDepex(const uint8_t* expression, uint32_t size,
                          bool (*installed)(const EFI_GUID& guid, void* context), void* context);

}  // namespace pei
