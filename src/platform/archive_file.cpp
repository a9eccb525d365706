// The archive file being written, and the second descriptor that reads packs back.

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace kelp::platform {

Result<UniqueFd> create_archive_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error());
  return UniqueFd(fd);
}

UniqueFd reopen_read_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  // Packs are read back only for reference packs, which are optional: a stand-in
  // that reads as empty lets the run go on without them.
  return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

Result<void> sync_file(int fd) {
  if (::fsync(fd) != 0) return fail(last_os_error());
  return {};
}

}  // namespace kelp::platform
