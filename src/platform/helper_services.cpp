// Services of the file-manager helper: the user's private folder and what is done
// in it through its descriptor, whole-file reads, exclusive creation, the spool
// lock, atomic replacement and the terminal.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.hpp"

namespace kelp::platform {

namespace {

constexpr mode_t NEW_FILE_MODE = 0644;
constexpr mode_t PRIVATE_FOLDER_MODE = 0700;

// An environment variable naming an absolute path; the XDG rules ignore relative
// ones.
std::optional<std::filesystem::path> absolute_from(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::string> read_whole(int fd) {
  const std::uint64_t size = KELP_TRY(file_size(fd));
  std::string text(size, '\0');
  KELP_TRY(read_exact_at(fd, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, 0));
  return text;
}

}  // namespace

std::optional<std::filesystem::path> user_folder() {
  if (auto runtime = absolute_from("XDG_RUNTIME_DIR")) return runtime;
  if (auto cache = absolute_from("XDG_CACHE_HOME")) return cache;
  if (auto home = absolute_from("HOME")) return *home / ".cache";
  return std::nullopt;
}

int process_number() { return static_cast<int>(::getpid()); }

Result<std::string> read_text_file(const std::filesystem::path& path) {
  const UniqueFd fd = KELP_TRY(open_read_only(path));
  return read_whole(fd.get());
}

Result<bool> create_new_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.valid()) return true;
  if (errno == EEXIST) return false;
  return fail(last_os_error());
}

Result<bool> create_new_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(last_os_error());
}

namespace {

Result<void> write_synced(int folder, const std::filesystem::path& name, std::string_view content, mode_t mode) {
  // A leftover of a crashed process of the same number is overwritten, but never
  // what a link there points to.
  const UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(last_os_error());
  // The mode given to open is narrowed by the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(last_os_error());
  KELP_TRY(write_all_at(fd.get(), as_bytes(content), 0));
  return sync_file(fd.get());
}

// Replaces `name` through `temporary`, both looked up in `folder` (AT_FDCWD: the
// current folder); errors name them under `shown`.
Result<void> replace_in(int folder, const std::filesystem::path& shown, const std::filesystem::path& name,
                        std::string_view content, const std::filesystem::path& temporary) {
  struct stat old {};
  const mode_t mode = ::fstatat(folder, name.c_str(), &old, 0) == 0 ? (old.st_mode & 07777) : NEW_FILE_MODE;
  if (auto written = write_synced(folder, temporary, content, mode); !written) {
    (void)::unlinkat(folder, temporary.c_str(), 0);
    return std::move(written).context((shown / temporary).string());
  }
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    const int code = errno;
    (void)::unlinkat(folder, temporary.c_str(), 0);
    return fail(os_error(code).context((shown / name).string()));
  }
  // The new name becomes durable with the folder's own entry.
  const std::filesystem::path holder = name.parent_path();
  const UniqueFd holder_fd(::openat(folder, holder.empty() ? "." : holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (holder_fd.valid()) (void)::fsync(holder_fd.get());
  return {};
}

// Why the folder `name` in `parent` could not be opened as a folder.
Error not_a_folder(int parent, const std::filesystem::path& name, const std::filesystem::path& shown) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Error(shown.string() + " is a symbolic link");
  }
  return Error(shown.string() + " is not a folder");
}

// Opens (creating when missing) the folder `name` in `parent`, shown as `shown`.
Result<PrivateFolder> open_private_in(int parent, const std::filesystem::path& name, std::filesystem::path shown) {
  const auto os_failure = [&] { return fail(last_os_error().context(shown.string())); };
  if (::mkdirat(parent, name.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) return os_failure();
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOTDIR || errno == ELOOP) return fail(not_a_folder(parent, name, shown));
    return os_failure();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure();
  // Whoever else may change the folder could put items there, or swap a folder in
  // it for one of their own.
  if (st.st_uid != ::geteuid()) return fail(shown.string() + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(shown.string() + " can be written by other users");
  return PrivateFolder{std::move(fd), std::move(shown)};
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                          const std::filesystem::path& temporary) {
  return replace_in(AT_FDCWD, {}, path, content, temporary);
}

Result<PrivateFolder> open_private_folder(const std::filesystem::path& path) {
  return open_private_in(AT_FDCWD, path, path);
}

Result<PrivateFolder> open_private_folder(const PrivateFolder& parent, const std::string& name) {
  return open_private_in(parent.fd.get(), name, parent.path / name);
}

bool has_entry(const PrivateFolder& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::optional<OwnFile>> read_own_file(const PrivateFolder& folder, const std::string& name) {
  const UniqueFd fd(::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOENT) return std::optional<OwnFile>();
    return fail(last_os_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::optional<OwnFile>();
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::optional<OwnFile>(OwnFile{KELP_TRY(read_whole(fd.get())), modified});
}

bool remove_file(const PrivateFolder& folder, const std::string& name) {
  return ::unlinkat(folder.fd.get(), name.c_str(), 0) == 0;
}

Result<void> replace_file(const PrivateFolder& folder, const std::string& name, std::string_view content,
                          const std::string& temporary) {
  return replace_in(folder.fd.get(), folder.path, name, content, temporary);
}

Result<UniqueFd> open_lock_file(const PrivateFolder& folder, const std::string& name) {
  UniqueFd fd(::openat(folder.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(last_os_error());
  return fd;
}

Result<LockState> try_lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return LockState::HeldElsewhere;
    if (errno != EINTR) return fail(last_os_error());
  }
  return LockState::Taken;
}

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

void wait_for_key() {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    char key = 0;
    while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
  }
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

}  // namespace kelp::platform
