// The archive file being written, and the second descriptor that reads packs back.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace kelp::platform {

Result<UniqueFd> create_archive_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error());
  return UniqueFd(fd);
}

Result<UniqueFd> open_archive_for_append(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    // Opened for writing, a read-only file fails with "permission denied": say what it is.
    if (errno == EACCES && ::access(path.c_str(), R_OK) == 0) return fail(path.string() + " is read-only");
    return fail(last_os_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return fail(path.string() + " is read-only");
  return fd;
}

Result<void> truncate_file(int fd, std::uint64_t length) {
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail(last_os_error());
  return sync_file(fd);
}

UniqueFd reopen_read_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  // Packs are read back only for reference packs, which are optional: a stand-in
  // that reads as empty lets the run go on without them.
  return null_reader();
}

Result<UniqueFd> standard_output_archive() {
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  return UniqueFd(fd);
}

UniqueFd null_reader() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

Result<UniqueFd> create_memory_file() {
  const int fd = ::memfd_create("kelp", MFD_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  return UniqueFd(fd);
}

Result<void> sync_file(int fd) {
  // A pipe or a terminal holds nothing to make durable.
  if (::fsync(fd) != 0 && errno != EINVAL) return fail(last_os_error());
  return {};
}

}  // namespace kelp::platform
