// Dependency expression evaluation: a bounded stack of Booleans; every
// fault in the expression ends the evaluation as Malformed.
#include "pei_foundation/dependency.h"

namespace pei {

DepexResult EvaluateDepex(const uint8_t* expression, uint32_t size,
                          bool (*installed)(const EFI_GUID& guid, void* context), void* context) {
  bool stack[kDepexStackDepth];
  uint32_t depth = 0;
  for (uint32_t at = 0; at < size;) {
    const uint8_t opcode = expression[at++];
    switch (opcode) {
      case kDepexPush:
      case kDepexTrue:
      case kDepexFalse: {
        if (depth == kDepexStackDepth) return DepexResult::Malformed;
        bool value = opcode == kDepexTrue;
        if (opcode == kDepexPush) {
          if (size - at < sizeof(EFI_GUID)) return DepexResult::Malformed;
          // Byte by byte: the expression has no alignment.
          EFI_GUID guid;
          auto* bytes = reinterpret_cast<uint8_t*>(&guid);
          for (uint32_t i = 0; i < sizeof(EFI_GUID); ++i) bytes[i] = expression[at + i];
          at += sizeof(EFI_GUID);
          value = installed(guid, context);
        }
        stack[depth++] = value;
        break;
      }
      case kDepexAnd:
      case kDepexOr:
        if (depth < 2) return DepexResult::Malformed;
        --depth;
        stack[depth - 1] =
            opcode == kDepexAnd ? (stack[depth - 1] && stack[depth]) : (stack[depth - 1] || stack[depth]);
        break;
      case kDepexNot:
        if (depth < 1) return DepexResult::Malformed;
        stack[depth - 1] = !stack[depth - 1];
        break;
      case kDepexEnd:
        // END is the last opcode: anything after it is not part of a PEI
        // dependency expression.
        if (depth != 1 || at != size) return DepexResult::Malformed;
        return stack[0] ? DepexResult::Satisfied : DepexResult::Unsatisfied;
      default:
        return DepexResult::Malformed;
    }
  }
  return DepexResult::Malformed;  // no END
}

}  // namespace pei
