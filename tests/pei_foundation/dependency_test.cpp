// PEI dependency expressions: each opcode's meaning, and every way an
// expression can be malformed, against a fixed set of installed PPIs.
#include "pei_foundation/dependency.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Evaluates small hand-built dependency expressions against a lookup that knows a single GUID.
// Push and the one-byte constants are joined with operator+ into postfix byte strings, which the
// two tables pair with an expected result and the Depex test runs one by one. The evaluator passes
// its context pointer to Installed, which counts lookups through it; the final test uses that
// count to see how far evaluation went.
constexpr EFI_GUID kInstalled = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kInstalled in the last byte only, so a lookup given a GUID that was cut short or
// misread would not tell them apart correctly.
constexpr EFI_GUID kMissing = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// The context must point to an int, as it is incremented unconditionally, whether or not the GUID
// matches.
bool Installed(const EFI_GUID& guid, void* context) {
  ++*static_cast<int*>(context);
  return std::memcmp(&guid, &kInstalled, sizeof(guid)) == 0;
}

using Bytes = std::vector<uint8_t>;
// Produces 17 bytes: the opcode, then the GUID's 16 bytes in memory order.
Bytes Push(const EFI_GUID& guid) {
  Bytes bytes = {pei::kDepexPush};
  const auto* p = reinterpret_cast<const uint8_t*>(&guid);
  for (uint32_t i = 0; i < sizeof(guid); ++i) bytes.push_back(p[i]);
  return bytes;
}
// The left operand is taken by value, so joining pieces leaves the shared constants unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  for (uint8_t byte : b) a.push_back(byte);
  return a;
}
const Bytes kAnd = {pei::kDepexAnd}, kOr = {pei::kDepexOr}, kNot = {pei::kDepexNot}, kTrue = {pei::kDepexTrue},
            kFalse = {pei::kDepexFalse}, kEnd = {pei::kDepexEnd};

struct DepexCase {
  const char* name;
  Bytes expression;
  pei::DepexResult result;
};
void PrintTo(const DepexCase& c, std::ostream* os) { *os << c.name; }

class Depex : public testing::TestWithParam<DepexCase> {};

TEST_P(Depex, Evaluates) {
  const DepexCase& c = GetParam();
  // Not checked here, but Installed needs a valid counter to write to.
  int lookups = 0;
  // Copied into a buffer of its own size, so that a read past the end is
  // seen by the sanitizers.
  std::vector<uint8_t> copy(c.expression);
  // For the empty case the size is 0 and data() may be null, so the evaluator has to look at the
  // size before it reads.
  EXPECT_EQ(pei::EvaluateDepex(copy.data(), static_cast<uint32_t>(copy.size()), Installed, &lookups), c.result);
}

// Pushes every value before the first AND, so the stack peaks at exactly `pushes`. Deep(3) is TRUE
// TRUE TRUE AND AND END, with depths 1, 2, 3, 2, 1. Needs at least one push; Deep(0) would be a
// lone END.
Bytes Deep(int pushes) {
  Bytes bytes;
  for (int i = 0; i < pushes; ++i) bytes = bytes + kTrue;
  for (int i = 1; i < pushes; ++i) bytes = bytes + kAnd;
  return bytes + kEnd;
}

using R = pei::DepexResult;
// Operands precede their operator. Nested runs as true, false, NOT gives true, AND gives true,
// false, OR gives true, leaving the one value END requires.
INSTANTIATE_TEST_SUITE_P(Opcodes, Depex,
                         testing::ValuesIn(std::vector<DepexCase>{
                             {"InstalledPpi", Push(kInstalled) + kEnd, R::Satisfied},
                             {"MissingPpi", Push(kMissing) + kEnd, R::Unsatisfied},
                             {"True", kTrue + kEnd, R::Satisfied},
                             {"False", kFalse + kEnd, R::Unsatisfied},
                             {"NotMissing", Push(kMissing) + kNot + kEnd, R::Satisfied},
                             {"AndNeedsBoth", Push(kInstalled) + Push(kMissing) + kAnd + kEnd, R::Unsatisfied},
                             {"AndOfTwoInstalled", Push(kInstalled) + Push(kInstalled) + kAnd + kEnd, R::Satisfied},
                             {"OrNeedsOne", Push(kMissing) + Push(kInstalled) + kOr + kEnd, R::Satisfied},
                             {"OrOfNone", Push(kMissing) + kFalse + kOr + kEnd, R::Unsatisfied},
                             // (installed AND NOT missing) OR false
                             {"Nested", Push(kInstalled) + Push(kMissing) + kNot + kAnd + kFalse + kOr + kEnd,
                              R::Satisfied},
                             {"DeepestAllowed", Deep(pei::kDepexStackDepth), R::Satisfied},
                         }),
                         [](const testing::TestParamInfo<DepexCase>& p) { return std::string(p.param.name); });

// Malformed is distinct from Unsatisfied, so a refusal cannot pass for a missing PPI. Several rows
// are sound but for one defect: BeforeIsNotPei carries a full 16-byte operand and a valid tail,
// leaving only its opcode to object to, and StackOverflow is one push deeper than DeepestAllowed.
// PushCutShort supplies 8 of the 16 GUID bytes.
INSTANTIATE_TEST_SUITE_P(Malformed, Depex,
                         testing::ValuesIn(std::vector<DepexCase>{
                             {"Empty", {}, R::Malformed},
                             {"NoEnd", Push(kInstalled), R::Malformed},
                             {"UnknownOpcode", kTrue + Bytes{0x42} + kEnd, R::Malformed},
                             {"BeforeIsNotPei", Bytes{0x00} + Bytes(16, 0) + kTrue + kEnd, R::Malformed},
                             {"SorIsNotPei", Bytes{0x09} + kTrue + kEnd, R::Malformed},
                             {"PushCutShort", Bytes{pei::kDepexPush, 1, 2, 3, 4, 5, 6, 7, 8}, R::Malformed},
                             {"AndWithOneOperand", kTrue + kAnd + kEnd, R::Malformed},
                             // An operator short of operands followed by a value
                             // that would leave one on the stack: still refused.
                             {"AndWithOneOperandThenAValue", kTrue + kAnd + kTrue + kEnd, R::Malformed},
                             {"OrWithOneOperandThenAValue", kFalse + kOr + kTrue + kEnd, R::Malformed},
                             {"OrWithNoOperand", kOr + kEnd, R::Malformed},
                             {"NotOnEmptyStack", kNot + kEnd, R::Malformed},
                             {"NotOnEmptyStackThenAValue", kNot + kTrue + kEnd, R::Malformed},
                             {"EndWithTwoValues", kTrue + kTrue + kEnd, R::Malformed},
                             {"EndWithNoValue", kEnd, R::Malformed},
                             // END is the last opcode.
                             {"ByteAfterEnd", kTrue + kEnd + Bytes{0xFF}, R::Malformed},
                             {"EndAfterEnd", kTrue + kEnd + kEnd, R::Malformed},
                             {"StackOverflow", Deep(pei::kDepexStackDepth + 1), R::Malformed},
                         }),
                         [](const testing::TestParamInfo<DepexCase>& p) { return std::string(p.param.name); });

// An expression is read no further than its END: what follows makes it
// malformed, and the PUSH behind it is never looked up.
TEST(DepexLookups, StopAtEnd) {
  int lookups = 0;
  // 36 bytes, with the first END at offset 17 and a complete second expression behind it.
  const Bytes expression = Push(kInstalled) + kEnd + Push(kInstalled) + kEnd;
  EXPECT_EQ(pei::EvaluateDepex(expression.data(), static_cast<uint32_t>(expression.size()), Installed, &lookups),
            R::Malformed);
  // Two would mean evaluation ran on past END; zero would mean the expression was refused before
  // its first PUSH was looked up.
  EXPECT_EQ(lookups, 1);
}

}  // namespace
