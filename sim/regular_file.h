// Files the host side reads on a user's word (a TPM state file, a raw HOB
// list): only a regular file (links followed), only up to a bound, and
// never a wait on a FIFO or a device, so that a wrong name gives a clear
// line instead of a hang or an allocation without end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sim {

struct FileReadFailure {
  enum class Kind { None, NotRegular, TooLarge, Unreadable } kind = Kind::None;
  // NotRegular: what it is ("a directory", "a FIFO", "a link to nothing"...);
  // Unreadable: the system's reason.
  std::string what;
};

// The whole of `path` when it is a regular file of at most `max_bytes`.
bool ReadRegularFile(const std::filesystem::path& path, std::uintmax_t max_bytes, std::vector<uint8_t>* data,
                     FileReadFailure* failure);

}  // namespace sim
