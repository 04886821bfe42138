// Raw HOB lists in files: what --hob-list and --late-hob-list place in the
// simulated platform's HOB list, what --dump-hob-list writes after the boot,
// and what the report says about the list the boot left.
//
// File format: the bytes of HOBs as they lie in memory, each with its 8-byte
// header (HobType, HobLength, Reserved; little-endian), of any type and any
// length, whether or not the lengths add up. Nothing else: no file header,
// no end-of-list HOB (the platform adds its own right after the last byte).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// The whole file, when it is a regular file (links followed) no larger than
// the simulated HOB memory; a FIFO or a device is never waited on. False,
// with `error` naming the file and the cause, otherwise.
bool ReadHobListFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// Writes the bytes as they are. False, with `error` set, when that fails.
bool WriteHobListFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// How far a walk of the list gets, walked as the module walks it: from the
// PHIT HOB to the end-of-list HOB the PHIT records, ended early by a HOB
// shorter than its 8-byte header or running past that end.
struct HobListState {
  uint32_t bytes = 0;  // from the PHIT HOB to the end of the end-of-list HOB
  bool complete = true;
  // Where an incomplete walk ends: the HOB's offset from the PHIT, its type
  // and length, why it cannot be stepped over, and how many bytes lie out of
  // every walk's reach behind it (up to the end-of-list HOB).
  uint32_t cut_offset = 0;
  uint16_t cut_type = 0;
  uint16_t cut_length = 0;
  std::string cut_reason;
  uint32_t unreachable_bytes = 0;
  // Reached HOBs named as router HOBs but shorter than their layout: every
  // lookup passes them over.
  uint32_t short_router_hobs = 0;
};

// `list`: the bytes from the PHIT HOB to the end of the end-of-list HOB.
HobListState DescribeHobList(const std::vector<uint8_t>& list);

// One line for the summary.
std::string HobListText(const HobListState& state);

}  // namespace tool
