// Services of the file-manager helper: the shared temporary folder, whole-file
// reads, exclusive creation, the spool lock, atomic replacement and the terminal.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.hpp"

namespace kelp::platform {

std::filesystem::path temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

int process_number() { return static_cast<int>(::getpid()); }

Result<std::string> read_text_file(const std::filesystem::path& path) {
  const UniqueFd fd = KELP_TRY(open_read_only(path));
  const std::uint64_t size = KELP_TRY(file_size(fd.get()));
  std::string text(size, '\0');
  KELP_TRY(read_exact_at(fd.get(), {reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, 0));
  return text;
}

Result<void> make_shared_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 01777) != 0) {
    if (errno == EEXIST) return {};
    return fail(last_os_error());
  }
  // The mode given to mkdir is narrowed by the umask.
  if (::chmod(path.c_str(), 01777) != 0) return fail(last_os_error());
  return {};
}

Result<void> make_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error());
  // In a folder that every user may add to, another user could have put a folder
  // or a link there to read or add to what this user writes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(path.string() + " belongs to another user");
  return {};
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

Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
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

namespace {

constexpr mode_t NEW_FILE_MODE = 0644;

Result<void> write_synced(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  // A leftover of a crashed process of the same number is overwritten, but never
  // what a link there points to.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(last_os_error());
  // The mode given to open is narrowed by the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(last_os_error());
  KELP_TRY(write_all_at(fd.get(), as_bytes(content), 0));
  return sync_file(fd.get());
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                          const std::filesystem::path& temporary) {
  struct stat old {};
  const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : NEW_FILE_MODE;
  if (auto written = write_synced(temporary, content, mode); !written) {
    (void)::unlink(temporary.c_str());
    return std::move(written).context(temporary.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    (void)::unlink(temporary.c_str());
    return fail(os_error(code).context(path.string()));
  }
  // The new name becomes durable with the folder's own entry.
  const UniqueFd folder(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
  return {};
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
