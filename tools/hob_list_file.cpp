/*
 * Loads and saves raw HOB bytes, and works out how much of a list a walk can reach. Reading takes
 * the frame off a dump, so a dump comes back as just the HOBs between its first and last; writing
 * adds and removes nothing. WalkHobList steps from HOB to HOB and checks each length before using
 * it. DescribeHobList runs it with a visitor that looks for covering and short HOBs, and
 * HobListText turns the resulting state into one line.
 */
#include "tools/hob_list_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/pi.h"
#include "router/router.h"
#include "sim/pei_environment.h"
#include "sim/regular_file.h"

namespace tool {
namespace {

constexpr uint32_t kHeaderBytes = sizeof(EFI_HOB_GENERIC_HEADER);

// Reads the Name field, so a whole GUID HOB header must lie at this offset; DescribeHobList checks
// the type and length before it gets here.
bool NamedAs(const std::vector<uint8_t>& list, uint32_t at, const EFI_GUID& name) {
  return std::memcmp(list.data() + at + offsetof(EFI_HOB_GUID_TYPE, Name), &name, sizeof(EFI_GUID)) == 0;
}

// The length a router HOB of this name needs, or 0 for other names.
uint32_t RouterLayoutLength(const std::vector<uint8_t>& list, uint32_t at) {
  if (NamedAs(list, at, PendingSelectionHobGuid)) return PendingSelectionHobLength;
  if (NamedAs(list, at, ActiveDeviceHobGuid)) return ActiveDeviceHobLength;
  if (NamedAs(list, at, CandidateDeviceHobGuid)) return CandidateDeviceHobLength;
  return 0;
}

}  // namespace

bool ReadHobListFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  // No list larger than the simulated HOB memory can be placed: reading
  // stops there, whatever the file is.
  sim::FileReadFailure failure;
  if (sim::ReadRegularFile(path, sim::kDefaultHobMemoryBytes, bytes, &failure)) {
    // False here only means that the bytes have no dump frame; they stay as read and the load
    // still succeeds.
    StripDumpFrame(bytes);
    return true;
  }
  switch (failure.kind) {
    case sim::FileReadFailure::Kind::NotRegular:
      *error = "the HOB list file " + path + " is " + failure.what + ", not a regular file";
      break;
    case sim::FileReadFailure::Kind::TooLarge:
      *error = "the bytes of the HOB list file " + path + " (over " +
               std::to_string(sim::kDefaultHobMemoryBytes / 1024) + " KiB) do not fit in the simulated HOB memory";
      break;
    default:
      *error = "cannot read the HOB list file " + path + ": " + failure.what;
      break;
  }
  return false;
}

bool StripDumpFrame(std::vector<uint8_t>* bytes) {
  // Without this floor, subtracting the header size below could wrap and the copies could read
  // outside the vector.
  if (bytes->size() < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + kHeaderBytes) return false;
  EFI_HOB_GENERIC_HEADER first, last;
  std::memcpy(&first, bytes->data(), sizeof(first));
  std::memcpy(&last, bytes->data() + bytes->size() - kHeaderBytes, sizeof(last));
  // The first HOB's length must leave room for the last header, so the two ranges taken away
  // cannot overlap.
  if (first.HobType != EFI_HOB_TYPE_HANDOFF || first.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) ||
      first.HobLength > bytes->size() - kHeaderBytes || last.HobType != EFI_HOB_TYPE_END_OF_HOB_LIST ||
      last.HobLength != kHeaderBytes) {
    return false;
  }
  // With a 56-byte PHIT HOB, an 88-byte dump shrinks to 80 bytes here and to 24 after the erase; a
  // 64-byte dump ends up empty.
  bytes->resize(bytes->size() - kHeaderBytes);
  bytes->erase(bytes->begin(), bytes->begin() + first.HobLength);
  return true;
}

bool WriteHobListFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the test comes after it: a failed open, write or
  // flush each leaves the stream in a failed state.
  file.close();
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

std::optional<HobWalkEnd> WalkHobList(
    const std::vector<uint8_t>& list,
    const std::function<bool(uint32_t offset, uint16_t type, uint16_t length)>& visit) {
  if (list.size() < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + kHeaderBytes) return std::nullopt;
  // An offset below this has a whole header's worth of bytes after it, so the copy in the loop
  // stays in bounds.
  const uint32_t end = static_cast<uint32_t>(list.size()) - kHeaderBytes;  // the end-of-list HOB
  uint32_t at = 0;
  while (at < end) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, list.data() + at, sizeof(header));
    // The order matters: an early end-of-list HOB is named as such whatever its length. Refusing
    // lengths under 8 also keeps the walk moving, since a length of 0 would stay at the same
    // offset forever. With the end at 100 and a HOB at 80, a length of 20 passes and 21 is
    // refused.
    const char* ends = header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ? kCutEndOfList
                       : header.HobLength < kHeaderBytes              ? kCutShort
                       : header.HobLength > end - at                  ? kCutPastEnd
                                                                      : nullptr;
    if (ends != nullptr) return HobWalkEnd{at, header.HobType, header.HobLength, ends};
    if (!visit(at, header.HobType, header.HobLength)) return std::nullopt;
    at += header.HobLength;
  }
  return std::nullopt;
}

HobListState DescribeHobList(const std::vector<uint8_t>& list, const std::vector<GivenHobs>& given) {
  HobListState state;
  state.bytes = static_cast<uint32_t>(list.size());
  // Shared by both ways a list can be incomplete. For a walk that ended at offset 120 of a
  // 200-byte list, 200 - 8 - 120 = 72 bytes are unreachable; the final end-of-list HOB is not
  // counted.
  auto cut = [&](uint32_t at, uint16_t type, uint16_t length, const char* reason, uint32_t unreachable) {
    state.complete = false;
    state.cut_offset = at;
    state.cut_type = type;
    state.cut_length = length;
    state.cut_reason = reason;
    state.unreachable_bytes = unreachable;
  };
  // When the visitor stops the walk, WalkHobList returns nothing, so the cut recorded for a
  // covering HOB is not overwritten afterwards.
  const std::optional<HobWalkEnd> ended = WalkHobList(list, [&](uint32_t at, uint16_t type, uint16_t length) {
    // A given HOB that reaches beyond the HOBs given with it ran past the
    // end of the list when it was placed; whatever was created there since
    // lies under it.
    for (const GivenHobs& block : given) {
      // For a block at offset 56 with size 24 the end is 80; a HOB at 56 with length 40 reaches 96
      // and so covers 16 bytes. One that stops exactly at 80 covers nothing.
      const uint32_t block_end = block.offset + block.size;
      if (at >= block.offset && at < block_end && at + length > block_end) {
        cut(at, type, length, kCutCovers, at + length - block_end);
        return false;
      }
    }
    // The length is tested first because RouterLayoutLength reads the name. Other names give 0,
    // which no length is below, so they are not counted.
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= sizeof(EFI_HOB_GUID_TYPE) &&
        length < RouterLayoutLength(list, at)) {
      ++state.short_router_hobs;
    }
    return true;
  });
  // The bytes from there to the end-of-list HOB.
  if (ended) cut(ended->offset, ended->type, ended->length, ended->reason, state.bytes - kHeaderBytes - ended->offset);
  return state;
}

// cut_reason is a std::string, so the covering case is recognised by its text, not by the
// constant's address.
std::string HobListText(const HobListState& state) {
  std::string text = std::to_string(state.bytes) + " bytes; ";
  if (state.complete) {
    text += "every HOB can be walked to the end-of-list HOB";
  } else if (state.cut_reason == kCutCovers) {
    char cover[256];
    std::snprintf(cover, sizeof(cover),
                  "the given HOB at offset 0x%X (type 0x%04X, length %u) ran past the end of the list and now covers "
                  "the %u bytes of HOBs created after it, out of every walk's reach",
                  state.cut_offset, state.cut_type, state.cut_length, state.unreachable_bytes);
    text += cover;
  } else {
    char cut[256];
    std::snprintf(cut, sizeof(cut),
                  "walks end at offset 0x%X (type 0x%04X, length %u: %s); the %u bytes from there to the end, HOBs "
                  "created there included, are out of every walk's reach",
                  state.cut_offset, state.cut_type, state.cut_length, state.cut_reason.c_str(),
                  state.unreachable_bytes);
    text += cut;
  }
  // Added for complete and cut lists alike; after a cut, the count holds only the HOBs met before
  // the walk stopped.
  if (state.short_router_hobs > 0) {
    text += "; " + std::to_string(state.short_router_hobs) + " router HOB" + (state.short_router_hobs == 1 ? "" : "s") +
            " shorter than its layout passed over";
  }
  return text;
}

}  // namespace tool
