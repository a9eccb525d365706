// The input side: what kelp learns about the objects it archives.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/identity_from.hpp"

namespace kelp::platform {

namespace {

constexpr std::uint32_t FILE_TYPE = 0100000;
constexpr std::uint32_t FOLDER_TYPE = 0040000;
constexpr std::uint32_t LINK_MODE = 0120777;
// The permission bits with setuid, setgid and sticky.
constexpr std::uint32_t PERMISSION_BITS = 07777;

Metadata metadata_of(const struct stat& st) {
  Metadata meta;
  meta.mtime = archive_mtime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  meta.mtime_seconds = st.st_mtim.tv_sec;
  meta.mtime_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  const auto permissions = static_cast<std::uint32_t>(st.st_mode) & PERMISSION_BITS;
  meta.permissions = permissions;
  meta.uid = st.st_uid;
  meta.gid = st.st_gid;
  meta.links = st.st_nlink;
  meta.identity = identity_from(st);
  meta.device_major = major(st.st_rdev);
  meta.device_minor = minor(st.st_rdev);
  if (S_ISFIFO(st.st_mode)) meta.kind = ObjectKind::Fifo;
  if (S_ISCHR(st.st_mode)) meta.kind = ObjectKind::CharDevice;
  if (S_ISBLK(st.st_mode)) meta.kind = ObjectKind::BlockDevice;
  if (S_ISLNK(st.st_mode)) {
    meta.kind = ObjectKind::Symlink;
    meta.mode = LINK_MODE;
  } else if (S_ISDIR(st.st_mode)) {
    meta.kind = ObjectKind::Directory;
    meta.mode = FOLDER_TYPE | permissions;
  } else if (S_ISREG(st.st_mode)) {
    meta.kind = ObjectKind::RegularFile;
    meta.mode = FILE_TYPE | permissions;
    meta.size = static_cast<std::uint64_t>(st.st_size);
  }
  return meta;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The names of an opened folder (null when opening failed), sorted.
Result<std::vector<std::string>> names_in(std::unique_ptr<DIR, DirCloser> dir) {
  if (!dir) return fail(last_os_error());
  std::vector<std::string> names;
  for (;;) {
    // readdir tells the end of the folder from a failure only through errno.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(last_os_error());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // std::string compares as unsigned bytes, which is the archive's name order.
  std::ranges::sort(names);
  return names;
}

}  // namespace

Result<Metadata> read_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error());
  return metadata_of(st);
}

bool is_folder_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t archive_mtime(std::int64_t seconds, std::int64_t nanoseconds) {
  // The archive counts whole seconds on a 100-ns clock: from 1970 on that is the
  // floor; before 1970 it is -1 minus the whole seconds before 1970, which equals
  // the floor unless the time falls on a whole second (within 100 ns), where it is
  // one less. Working from the floor avoids overflowing the 100-ns count.
  const bool whole_second = nanoseconds / 100 == 0;
  if (seconds >= 0 || !whole_second) return seconds;
  return seconds == std::numeric_limits<std::int64_t>::min() ? seconds : seconds - 1;
}

Result<std::vector<ExtendedAttribute>> read_xattrs(const std::filesystem::path& path) {
  std::vector<ExtendedAttribute> attributes;
  std::vector<char> names;
  // The list can grow between the call that sizes it and the one that reads it.
  for (;;) {
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return attributes;
      return fail(last_os_error());
    }
    if (size == 0) return attributes;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return fail(last_os_error());
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    std::vector<std::uint8_t> value(65536);
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // Gone since it was listed, or not readable by this process: not kept.
    if (got < 0) continue;
    value.resize(static_cast<std::size_t>(got));
    attributes.push_back({name, std::move(value)});
  }
  return attributes;
}

Result<std::vector<std::string>> list_folder(const std::filesystem::path& path) {
  return names_in(std::unique_ptr<DIR, DirCloser>(::opendir(path.c_str())));
}

Result<std::vector<std::string>> list_folder(const PrivateFolder& folder) {
  // The directory stream takes over its descriptor and moves its position, so it
  // gets a descriptor of its own.
  const int fd = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int code = errno;
    ::close(fd);
    return fail(os_error(code));
  }
  return names_in(std::move(dir));
}

Result<std::string> read_symlink(const std::filesystem::path& path) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(path, error);
  if (error) return fail(os_error(error.value()));
  return target.native();
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  const std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return fail(last_os_error());
  return std::filesystem::path(resolved.get());
}

}  // namespace kelp::platform
