// The output side of extraction: folders, files, their times and modes, and links.
//
// An archive decides which names appear under the output folder, so nothing here
// follows a link that may stand at a path it writes: otherwise an archive holding
// a link "f -> /etc/passwd" followed by a file "f" would write outside the folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <limits>

#include "platform/identity_from.hpp"

namespace kelp::platform {

namespace {

// The permission bits with setuid, setgid and sticky.
constexpr std::uint32_t PERMISSION_BITS = 07777;

// The archive's time in 100-ns units since 1601 must be representable, as it is on
// Windows, for the time to be applied at all.
constexpr std::int64_t UNITS_PER_SECOND = 10'000'000;
constexpr std::int64_t UNITS_1601_TO_1970 = 116'444'736'000'000'000;
constexpr std::int64_t MAX_APPLIED_MTIME =
    (std::numeric_limits<std::int64_t>::max() - UNITS_1601_TO_1970) / UNITS_PER_SECOND;

std::unexpected<Error> failed(std::string what, const std::filesystem::path& path, int code) {
  return fail(os_error(code).context(std::move(what) + " " + path.string()));
}

bool is_real_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Truncation waits until the file is known not to be the one to keep. Opening
// never waits: a FIFO without a reader fails at once instead of blocking.
int open_for_output(const std::filesystem::path& path, int flags = 0) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0666);
}

// What stands at an open output path: whether it is a regular file of its own
// (writing to anything else would reach beyond the output folder: another name of
// a hard-linked file, a FIFO's reader, a device), and its length.
struct OutputFile {
  FileIdentity identity;
  bool own_regular = false;
  std::uint64_t length = 0;
};

Result<OutputFile> inspect_output(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  return OutputFile{.identity = identity_from(st),
                    .own_regular = S_ISREG(st.st_mode) && st.st_nlink == 1,
                    .length = static_cast<std::uint64_t>(st.st_size)};
}

// The open error of an item at the output path that is replaced rather than
// written through: a link (ELOOP) or a FIFO without a reader (ENXIO).
bool replaceable_open_error(int code) { return code == ELOOP || code == ENXIO; }

}  // namespace

Result<void> make_folders(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return fail(os_error(error.value()));
  return {};
}

Result<bool> make_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  const int code = errno;
  if (code == EEXIST && is_real_folder(path)) return false;
  return failed("mkdir", path, code);
}

Result<void> check_replaceable(const std::filesystem::path& path, std::optional<FileIdentity> keep) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || replaceable_open_error(errno)) return {};
    return failed("create", path, errno);
  }
  const OutputFile found = KELP_TRY(inspect_output(fd.get()));
  if (keep && found.identity == *keep) {
    return fail(Error("the archive being extracted").context("create " + path.string()));
  }
  return {};
}

Result<UniqueFd> create_temporary_file(const std::filesystem::path& temporary, const std::filesystem::path& path,
                                       std::uint64_t size) {
  UniqueFd fd(open_for_output(temporary, O_EXCL));
  if (!fd.valid() && errno == EEXIST) {
    remove_file(temporary);  // left by an earlier run that was killed
    fd = UniqueFd(open_for_output(temporary, O_EXCL));
  }
  if (!fd.valid()) return failed("create", path, errno);
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return failed("create", path, EFBIG);
  if (size != 0 && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return failed("create", path, errno);
  return fd;
}

Result<void> rename_into_place(const std::filesystem::path& temporary, const std::filesystem::path& path) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("create", path, errno);
  return {};
}

Result<UniqueFd> create_file(const std::filesystem::path& path, std::uint64_t size,
                             std::optional<FileIdentity> keep) {
  UniqueFd fd(open_for_output(path));
  if (!fd.valid() && !replaceable_open_error(errno)) return failed("create", path, errno);
  OutputFile found{};
  if (fd.valid()) found = KELP_TRY(inspect_output(fd.get()));
  if (fd.valid() && keep && found.identity == *keep) {
    return fail(Error("the archive being extracted").context("create " + path.string()));
  }
  if (!found.own_regular) {
    // What stands at the file's own path and is not a file of its own (a link, a
    // hard link, a FIFO, a device) is replaced, never written through.
    fd.reset();
    remove_file(path);
    fd = UniqueFd(open_for_output(path, O_EXCL));
    if (!fd.valid()) return failed("create", path, errno);
    found.length = 0;
  }
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return failed("create", path, EFBIG);
  // An old file is emptied first so no old byte survives; ranges never written
  // stay holes, so long zero runs take no space. A new file is never truncated to
  // length 0: some file systems (ext4) then flush it to disk when it is closed.
  if ((found.length != 0 && ::ftruncate(fd.get(), 0) != 0) ||
      (size != 0 && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)) {
    return failed("create", path, errno);
  }
  return fd;
}

Result<UniqueFd> open_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed("open", path, errno);
  return UniqueFd(fd);
}

Result<void> finish_file(int fd, std::uint32_t mode, std::int64_t mtime) {
  return finish_file_precise(fd, mode, mtime, 0);
}

Result<void> finish_file_precise(int fd, std::uint32_t mode, std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds >= 0 && seconds <= MAX_APPLIED_MTIME) {
    // The time is a courtesy: a file system that cannot hold it still gets the file.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
    (void)::futimens(fd, times);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode & PERMISSION_BITS)) != 0) return fail(last_os_error());
  return {};
}

Result<void> set_owner(int fd, std::uint32_t uid, std::uint32_t gid) {
  // Most files are made with the owner they get: a look at it costs less than
  // the change, which also rewrites the file's inode.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == uid && st.st_gid == gid) return {};
  if (::fchown(fd, uid, gid) != 0) return fail(last_os_error());
  return {};
}

Result<void> set_owner_at(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) return fail(last_os_error());
  return {};
}

Result<void> set_xattr(int fd, const std::string& name, std::span<const std::uint8_t> value) {
  if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return fail(last_os_error());
  return {};
}

Result<void> set_xattr_at(const std::filesystem::path& path, const std::string& name,
                          std::span<const std::uint8_t> value) {
  if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) return fail(last_os_error());
  return {};
}

Result<void> set_mode_at(const std::filesystem::path& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & PERMISSION_BITS)) != 0) return fail(last_os_error());
  return {};
}

Result<UniqueFd> open_folder(const std::filesystem::path& path) {
  // Opened without following a link, so a link put in the folder's place cannot
  // carry the mode to a folder outside the output.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error());
  return fd;
}

Result<void> set_time_at(const std::filesystem::path& path, std::int64_t seconds, std::uint32_t nanoseconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
  return {};
}

Result<void> make_special(const std::filesystem::path& path, ObjectKind kind, std::uint32_t mode,
                          std::uint32_t major, std::uint32_t minor) {
  mode_t type = S_IFIFO;
  if (kind == ObjectKind::CharDevice) type = S_IFCHR;
  if (kind == ObjectKind::BlockDevice) type = S_IFBLK;
  remove_file(path);
  const mode_t bits = static_cast<mode_t>(mode & PERMISSION_BITS);
  if (::mknod(path.c_str(), type | bits, type == S_IFIFO ? 0 : makedev(major, minor)) != 0) {
    return fail(last_os_error());
  }
  // The umask took bits away from mknod's mode.
  if (::chmod(path.c_str(), bits) != 0) return fail(last_os_error());
  return {};
}

Result<void> make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& path,
                            const std::filesystem::path& temporary) {
  if (::link(existing.c_str(), temporary.c_str()) != 0) {
    if (errno != EEXIST) return failed("link", path, errno);
    remove_file(temporary);  // left by an earlier run that was killed
    if (::link(existing.c_str(), temporary.c_str()) != 0) return failed("link", path, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    remove_file(temporary);
    return failed("link", path, code);
  }
  return {};
}

bool is_symlink(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void remove_file(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

Result<void> create_symlink(std::string_view target, const std::filesystem::path& path) {
  // The system takes the target as a C string: a NUL inside would cut it short.
  if (target.find('\0') != std::string_view::npos) return fail(os_error(EINVAL));
  if (::symlink(std::string(target).c_str(), path.c_str()) != 0) return fail(last_os_error());
  return {};
}

}  // namespace kelp::platform
