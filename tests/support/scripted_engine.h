// A TPM engine that answers from a script instead of running the commands:
// the one test double of sim::TpmEngine for the register models' tests, the
// fault rig and the fuzz targets. It keeps what it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "sim/engine/engine.h"

namespace test_support {

class ScriptedEngine final : public sim::TpmEngine {
 public:
  // Answers the `index`-th command (0-based) when set; otherwise every
  // command gets `response`, or, with `echo`, itself back.
  using Answer = std::function<std::vector<uint8_t>(std::span<const uint8_t> command, size_t index)>;

  ScriptedEngine() = default;
  explicit ScriptedEngine(std::vector<uint8_t> fixed_response) : response(std::move(fixed_response)) {}
  explicit ScriptedEngine(Answer answer_by_index) : answer(std::move(answer_by_index)) {}

  std::vector<uint8_t> Execute(std::span<const uint8_t> command, uint8_t locality) override {
    const size_t index = executed++;
    commands.emplace_back(command.begin(), command.end());
    localities.push_back(locality);
    if (answer) return answer(command, index);
    if (echo) return {command.begin(), command.end()};
    return response;
  }
  void PowerCycle() override { ++power_cycles; }
  void SetCancel(bool asserted) override { cancel_line.push_back(asserted); }

  // TPM_ST_NO_SESSIONS, 12 bytes, TPM_RC_SUCCESS, two bytes of body.
  std::vector<uint8_t> response = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD};
  bool echo = false;
  Answer answer;

  std::vector<std::vector<uint8_t>> commands;  // as given, in order
  std::vector<uint8_t> localities;             // each command's
  std::vector<bool> cancel_line;               // every change of the cancel line, in order
  uint32_t executed = 0;
  int power_cycles = 0;
};

}  // namespace test_support
