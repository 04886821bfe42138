// Raw HOB lists in files: what --hob-list and --late-hob-list place in the
// simulated platform's HOB list, what --dump-hob-list writes after the boot,
// and what the report says about the list the boot left.
//
// File format: the bytes of HOBs as they lie in memory, each with its 8-byte
// header (HobType, HobLength, Reserved; little-endian), of any type and any
// length, whether or not the lengths add up. Nothing else: no file header,
// no end-of-list HOB (the platform adds its own right after the last byte).
// A --dump-hob-list file is taken too: it opens with the PHIT HOB and ends
// with the end-of-list HOB, and both are left out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// The HOBs the file holds: the whole file, or the HOBs between the PHIT HOB
// and the end-of-list HOB of a dump; when it is a regular file (links
// followed) no larger than the simulated HOB memory; a FIFO or a device is
// never waited on. False, with `error` naming the file and the cause,
// otherwise.
bool ReadHobListFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// A dump (what --dump-hob-list writes): a PHIT HOB (type 0x0001, at least
// its 56 bytes) first and an end-of-list HOB (type 0xFFFF, length 8) as the
// last 8 bytes. Takes both away and returns true; leaves other bytes alone.
bool StripDumpFrame(std::vector<uint8_t>* bytes);

// Writes the bytes as they are. False, with `error` set, when that fails.
bool WriteHobListFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// HOBs placed as they were given (--hob-list, --late-hob-list): their offset
// from the PHIT HOB and their size.
struct GivenHobs {
  uint32_t offset;
  uint32_t size;
};

// How far a walk of the list gets, walked as the module walks it: from the
// PHIT HOB to the end-of-list HOB the PHIT records, ended early by a HOB
// shorter than its 8-byte header, one running past that end, or an
// end-of-list HOB before it. A given HOB that ran past the end of the list
// when it was placed, and that the list has since grown past, is stepped
// over whole: it covers the HOBs created after it, which no walk reaches.
struct HobListState {
  uint32_t bytes = 0;  // from the PHIT HOB to the end of the end-of-list HOB
  bool complete = true;
  // Where an incomplete walk ends, or the covering HOB: its offset from the
  // PHIT, its type and length, why (cut_reason), and how many bytes lie out
  // of every walk's reach: behind it up to the end-of-list HOB, or under it.
  uint32_t cut_offset = 0;
  uint16_t cut_type = 0;
  uint16_t cut_length = 0;
  std::string cut_reason;
  uint32_t unreachable_bytes = 0;
  // Reached HOBs named as router HOBs but shorter than their layout: every
  // lookup passes them over.
  uint32_t short_router_hobs = 0;
};

// `list`: the bytes from the PHIT HOB to the end of the end-of-list HOB;
// `given`: where HOBs were placed as given, in list order.
HobListState DescribeHobList(const std::vector<uint8_t>& list, const std::vector<GivenHobs>& given = {});

// The cut_reason values.
inline constexpr const char* kCutShort = "shorter than a HOB header";
inline constexpr const char* kCutPastEnd = "runs past the end-of-list HOB";
inline constexpr const char* kCutEndOfList = "an end-of-list HOB before the end of the list";
inline constexpr const char* kCutCovers = "covers HOBs created after it";

// One line for the summary.
std::string HobListText(const HobListState& state);

// Where a walk ended before the end-of-list HOB at the list's end: the HOB's
// offset from the PHIT, its type and length, and why (kCutEndOfList,
// kCutShort or kCutPastEnd).
struct HobWalkEnd {
  uint32_t offset;
  uint16_t type;
  uint16_t length;
  const char* reason;
};

// Walks `list` (the PHIT HOB to the end of the end-of-list HOB) as the
// module walks it, from the PHIT HOB towards the end-of-list HOB at the
// list's end, and calls `visit(offset, type, length)` for each HOB it steps
// over, the PHIT first, until `visit` returns false. Returns the HOB where
// the walk ended early; nothing when it reached the end, `visit` stopped it,
// or the list is too short for a PHIT HOB and an end-of-list HOB.
std::optional<HobWalkEnd> WalkHobList(
    const std::vector<uint8_t>& list,
    const std::function<bool(uint32_t offset, uint16_t type, uint16_t length)>& visit);

}  // namespace tool
