// The odds of the scripted TPM's choices (fuzz/scripted_tpm.h), per
// target; the seed writer encodes its seeds with the same values.
#pragma once

#include <cstdint>

namespace fuzz {

// How often a register's script takes each of its slow or odd choices. One
// input byte decides each: the choice is taken when the byte modulo
// (value + 1) equals the value, so a zero byte always takes the common one.
// A wait that ends early costs a few polls; one whose value comes on a poll
// bound, late or never costs up to its time-out, which for the discrete TPM's
// 90-second waits is three million polls (about a second of real time under
// the sanitizers), so a target with such waits makes the slow choices rare.
struct ScriptOdds {
  uint8_t any_after = 7;        // the value after the switch is any value, not a hint
  uint8_t switch_on_bound = 3;  // the switch sits on a poll bound, or never comes
  uint8_t stream = 7;           // the register reads a fuzzed list of values
  // In stream mode, each value is any value when its own byte takes this
  // choice and one of the register's hints otherwise; 0: always any value
  // (and no byte is read).
  uint8_t stream_any_value = 0;
  // A register with several hints (values that end different waits on it,
  // such as idle set and idle clear) reads them in turn after its switch,
  // unless its byte takes this choice and it holds one; 0: always holds one
  // (and no byte is read).
  uint8_t hold_one_hint = 0;
};

// The CRB-only device's waits are short (140 us steps, at most 3.5 s).
inline constexpr ScriptOdds kCrbOnlyScriptOdds{};

// The discrete TPM's FIFO response wait and CRB START wait last 90 seconds
// and most others 0.2 to 2 seconds, so the slow choices are rare, with moduli
// that leave a 0xFF byte (a favourite of the mutations) on the common choice.
// CTRL_STS reads idle and not idle in turn by default: the CRB transport
// waits for both in one exchange.
inline constexpr ScriptOdds kDiscreteScriptOdds{
    .any_after = 62, .switch_on_bound = 30, .stream = 14, .stream_any_value = 2, .hold_one_hint = 4};

}  // namespace fuzz
