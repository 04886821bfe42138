/*
 * Reads a whole regular file into memory under a size bound, and sorts failures into kinds with a
 * text for the user. ReadRegularFile checks the path's type before opening it, checks the opened
 * descriptor again, then reads in chunks until end of file.
 */
#include "sim/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

const char* FileKind(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::directory:
      return "a directory";
    case std::filesystem::file_type::character:
      return "a character device";
    case std::filesystem::file_type::block:
      return "a block device";
    case std::filesystem::file_type::fifo:
      return "a FIFO";
    case std::filesystem::file_type::socket:
      return "a socket";
    case std::filesystem::file_type::not_found:
      return "a link to nothing";
    default:
      return "not a regular file";
  }
}

// Returns false in every case, so that a caller can record the failure and leave in one statement.
bool Fail(FileReadFailure* failure, FileReadFailure::Kind kind, std::string what) {
  failure->kind = kind;
  failure->what = std::move(what);
  return false;
}

}  // namespace

bool ReadRegularFile(const std::filesystem::path& path, std::uintmax_t max_bytes, std::vector<uint8_t>* data,
                     FileReadFailure* failure) {
  *failure = {};
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (status.type() != std::filesystem::file_type::regular) {
    if (ec && status.type() != std::filesystem::file_type::not_found) {
      return Fail(failure, FileReadFailure::Kind::Unreadable, ec.message());
    }
    // status follows links but is_symlink looks at the link itself, so a dangling link passes on
    // to be reported as "a link to nothing", and a missing name ends here.
    if (status.type() == std::filesystem::file_type::not_found && !std::filesystem::is_symlink(path, ec)) {
      return Fail(failure, FileReadFailure::Kind::Unreadable, std::strerror(ENOENT));
    }
    return Fail(failure, FileReadFailure::Kind::NotRegular, FileKind(status.type()));
  }
  // Without O_NONBLOCK, a FIFO put in its place meanwhile would block the
  // open; the descriptor's own type is checked again.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(failure, FileReadFailure::Kind::Unreadable, std::strerror(errno));
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return Fail(failure, FileReadFailure::Kind::NotRegular, "not a regular file");
  }
  // Earlier failures leave the caller's data alone; from here on a failure leaves whatever was
  // read so far.
  data->clear();
  uint8_t chunk[16384];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may change errno, so the cause is saved first.
      const int cause = errno;
      close(fd);
      return Fail(failure, FileReadFailure::Kind::Unreadable, std::strerror(cause));
    }
    if (got == 0) break;
    data->insert(data->end(), chunk, chunk + got);
    // Checked after each chunk, so the buffer passes the bound by at most one chunk; a file of
    // exactly max_bytes is accepted.
    if (data->size() > max_bytes) {
      close(fd);
      return Fail(failure, FileReadFailure::Kind::TooLarge, "");
    }
  }
  close(fd);
  return true;
}

}  // namespace sim
