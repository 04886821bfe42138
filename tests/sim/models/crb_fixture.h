// What the CRB model tests share: a machine with a CRB model mapped at the
// TPM block, a scripted engine, and bus accesses by locality and offset.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/engine/engine.h"
#include "sim/machine.h"
#include "sim/models/crb_model.h"
#include "tests/support/scripted_engine.h"

namespace sim::crbtest {

using test_support::ScriptedEngine;

// A command block of `size` bytes whose header announces `size`; the body
// counts up from 0x40 so that misplaced bytes show.
inline std::vector<uint8_t> CommandOfSize(uint32_t size) {
  std::vector<uint8_t> block(size);
  block[0] = 0x80;
  block[1] = 0x01;
  block[2] = static_cast<uint8_t>(size >> 24);
  block[3] = static_cast<uint8_t>(size >> 16);
  block[4] = static_cast<uint8_t>(size >> 8);
  block[5] = static_cast<uint8_t>(size);
  for (uint32_t i = 6; i < size; ++i) block[i] = static_cast<uint8_t>(0x40 + i);
  return block;
}

class CrbFixture {
 public:
  // The model runs on `tpm` when given, else on the scripted `engine`.
  explicit CrbFixture(TpmModelConfig config = {}, CrbModelOptions options = {}, TpmEngine* tpm = nullptr) {
    machine.timing.mmio_access_ns = 1000;
    model = std::make_unique<CrbTpmModel>(machine, tpm != nullptr ? *tpm : engine, std::move(config), options);
    machine.Map(kTpmBaseAddress, kTpmRegionSize, model.get());
  }

  static uint32_t Address(uint8_t locality, uint32_t offset) {
    return kTpmBaseAddress + kTpmLocalityStride * locality + offset;
  }
  uint32_t Read32(uint32_t offset, uint8_t locality = 0) { return machine.MmioRead(Address(locality, offset), 4); }
  uint8_t Read8(uint32_t offset, uint8_t locality = 0) {
    return static_cast<uint8_t>(machine.MmioRead(Address(locality, offset), 1));
  }
  void Write32(uint32_t offset, uint32_t value, uint8_t locality = 0) {
    machine.MmioWrite(Address(locality, offset), 4, value);
  }
  void Write8(uint32_t offset, uint8_t value, uint8_t locality = 0) {
    machine.MmioWrite(Address(locality, offset), 1, value);
  }

  // Reads of `offset` until `shows` holds for the value, at most `limit`;
  // returns how many reads missed it (limit when none showed it).
  template <typename Shows>
  uint32_t MissedReads(uint32_t offset, Shows shows, uint32_t limit = 500) {
    for (uint32_t missed = 0; missed < limit; ++missed) {
      if (shows(Read32(offset))) return missed;
    }
    return limit;
  }

  // Puts `block` into the data buffer, in bytes or in little-endian words
  // (the last word padded with zeros).
  void WriteBuffer(std::span<const uint8_t> block, bool words, uint8_t locality = 0) {
    if (!words) {
      for (size_t i = 0; i < block.size(); ++i) Write8(kCrbDataBuffer + static_cast<uint32_t>(i), block[i], locality);
      return;
    }
    for (size_t i = 0; i < block.size(); i += 4) {
      uint32_t word = 0;
      for (size_t b = 0; b < 4 && i + b < block.size(); ++b) word |= static_cast<uint32_t>(block[i + b]) << (8 * b);
      Write32(kCrbDataBuffer + static_cast<uint32_t>(i), word, locality);
    }
  }
  std::vector<uint8_t> ReadBuffer(uint32_t count, bool words, uint8_t locality = 0) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < count; i += words ? 4 : 1) {
      if (!words) {
        bytes.push_back(Read8(kCrbDataBuffer + i, locality));
        continue;
      }
      const uint32_t word = Read32(kCrbDataBuffer + i, locality);
      for (uint32_t b = 0; b < 4 && i + b < count; ++b) bytes.push_back(static_cast<uint8_t>(word >> (8 * b)));
    }
    return bytes;
  }

  // Locality 0 granted and the TPM ready for a command, with no knob in play.
  void GrantAndReady() {
    Write32(kCrbLocCtrl, kCrbLocCtrlRequest);
    Write32(kCrbCtrlReq, kCrbReqCmdReady);
  }

  Machine machine;
  ScriptedEngine engine;
  std::unique_ptr<CrbTpmModel> model;
};

}  // namespace sim::crbtest
