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
  if (sim::ReadRegularFile(path, sim::kDefaultHobMemoryBytes, bytes, &failure)) return true;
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

bool WriteHobListFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

HobListState DescribeHobList(const std::vector<uint8_t>& list) {
  HobListState state;
  state.bytes = static_cast<uint32_t>(list.size());
  if (list.size() < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + kHeaderBytes) return state;
  const uint32_t end = state.bytes - kHeaderBytes;  // the end-of-list HOB
  uint32_t at = 0;
  while (at < end) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, list.data() + at, sizeof(header));
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    const bool too_short = header.HobLength < kHeaderBytes;
    if (too_short || header.HobLength > end - at) {
      state.complete = false;
      state.cut_offset = at;
      state.cut_type = header.HobType;
      state.cut_length = header.HobLength;
      state.cut_reason = too_short ? "shorter than a HOB header" : "runs past the end-of-list HOB";
      state.unreachable_bytes = end - at;
      return state;
    }
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        header.HobLength < RouterLayoutLength(list, at)) {
      ++state.short_router_hobs;
    }
    at += header.HobLength;
  }
  return state;
}

std::string HobListText(const HobListState& state) {
  std::string text = std::to_string(state.bytes) + " bytes; ";
  if (state.complete) {
    text += "every HOB can be walked to the end-of-list HOB";
  } else {
    char cut[256];
    std::snprintf(cut, sizeof(cut),
                  "walks end at offset 0x%X (type 0x%04X, length %u: %s); the %u bytes from there to the end, HOBs "
                  "created there included, are out of every walk's reach",
                  state.cut_offset, state.cut_type, state.cut_length, state.cut_reason.c_str(),
                  state.unreachable_bytes);
    text += cut;
  }
  if (state.short_router_hobs > 0) {
    text += "; " + std::to_string(state.short_router_hobs) + " router HOB" + (state.short_router_hobs == 1 ? "" : "s") +
            " shorter than its layout passed over";
  }
  return text;
}

}  // namespace tool
