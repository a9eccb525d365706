// Which file a descriptor or a name stands for, and what a path is called.

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/identity_from.hpp"

namespace kelp::platform {

// Identity is taken from a file's status: through fstat for a descriptor, through lstat for a
// path, so a link ending the path counts as itself and not as its target.
Result<FileIdentity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  return identity_from(st);
}

std::optional<FileIdentity> identity_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_from(st);
}

// Identity and stamp come from one lstat, so both describe the same file. Any failure, not just a
// missing file, gives nothing.
std::optional<FoundFile> file_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FoundFile{.identity = identity_from(st), .stamp = stamp_from(st)};
}

// Works on the text alone: "a/b//" gives "b", while "/", "", "." and "a/.." give nothing.
std::optional<std::string> final_name(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

Result<std::optional<OpenedFile>> open_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // A link now stands where the walk saw a file.
    if (errno == ELOOP) return std::optional<OpenedFile>();
    return fail(last_os_error());
  }
  struct stat st {};
  // Asking the descriptor, not the path, ties identity and stamp to the file opened, even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::optional<OpenedFile>();
  return std::optional<OpenedFile>(OpenedFile{std::move(fd), identity_from(st), stamp_from(st)});
}

}  // namespace kelp::platform
