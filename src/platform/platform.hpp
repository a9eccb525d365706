// The operating-system services kelp uses, behind one layer: metadata, folder
// listing, links, canonical paths, the archive file, and the output side of
// extraction (folders, files, times, modes, links), and what the file-manager helper
// needs besides (private folders used through their descriptors, locks, the
// terminal, replacing a file).
//
// Nothing here follows a symbolic link unless its name says so.
//
// The layer has a namespace of its own and is called as `platform::name`: several
// names (`is_symlink`, `read_symlink`, `create_symlink`) are also std::filesystem
// functions, which argument-dependent lookup would bring in for a path argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/file.hpp"

namespace kelp::platform {

// ---- Identity and names -----------------------------------------------------------

// Which file an open descriptor or a path is: two names for one file (hard links
// included) have the same identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the open file `fd`. Fails with the operating-system error.
[[nodiscard]] Result<FileIdentity> identity_of(int fd);

// The identity of the file at `path` itself (a link is not followed), or nothing
// when there is none.
[[nodiscard]] std::optional<FileIdentity> identity_at(const std::filesystem::path& path);

// The identity and stamp of the file at `path` itself (a link is not followed), or
// nothing when there is none to be found.
struct FoundFile {
  FileIdentity identity;
  FileStamp stamp;
};
[[nodiscard]] std::optional<FoundFile> file_at(const std::filesystem::path& path);

// The final component of a path as written, ignoring trailing separators; nothing
// for an empty path, ".", ".." and a root.
[[nodiscard]] std::optional<std::string> final_name(const std::filesystem::path& path);

// ---- Reading the inputs ---------------------------------------------------------

// `Other` is a socket (or anything else that cannot be restored).
enum class ObjectKind { RegularFile, Directory, Symlink, Fifo, CharDevice, BlockDevice, Other };

struct Metadata {
  ObjectKind kind = ObjectKind::Other;
  // Length of a regular file. 0 for everything else: a folder's length is file-system
  // bookkeeping and a link's is its target's length, neither of them content.
  std::uint64_t size = 0;
  // Archive mode: type bits plus permission bits (links 0120777); 0 for Other, which
  // is never archived.
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;   // seconds since 1970, rounded as the archive stores it
  // The modification time as the system keeps it.
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanoseconds = 0;
  std::uint32_t permissions = 0;  // st_mode & 07777, for every kind
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t links = 1;  // names of the file
  FileIdentity identity;
  std::uint32_t device_major = 0;  // of a device
  std::uint32_t device_minor = 0;
};

// An extended attribute: its name with the namespace ("user.x",
// "system.posix_acl_access", "security.capability") and its value.
struct ExtendedAttribute {
  std::string name;
  std::vector<std::uint8_t> value;
};

// The extended attributes of `path` itself (a link is not followed) that this
// process can read; none where the file system has none. Fails with the
// operating-system error.
[[nodiscard]] Result<std::vector<ExtendedAttribute>> read_xattrs(const std::filesystem::path& path);

// The name of user (or group) number `id` on this system, or nothing.
[[nodiscard]] std::optional<std::string> user_name(std::uint32_t id);
[[nodiscard]] std::optional<std::string> group_name(std::uint32_t id);

// The number of the user (or group) called `name` on this system, or nothing.
[[nodiscard]] std::optional<std::uint32_t> user_id(const std::string& name);
[[nodiscard]] std::optional<std::uint32_t> group_id(const std::string& name);

// Whether this process may give files away to any owner (root).
[[nodiscard]] bool may_set_any_owner();

// Metadata of `path` itself (`lstat`). Fails with the operating-system error.
[[nodiscard]] Result<Metadata> read_metadata(const std::filesystem::path& path);

// Whether `path` resolves, through links, to a folder.
[[nodiscard]] bool is_folder_following_links(const std::filesystem::path& path);

// The archive's modification time for a file time given as `seconds` since 1970
// and `nanoseconds` in [0, 10^9) (as in `struct timespec`): counted in 100-ns units
// since 1601, the whole seconds since 1970, and for times before 1970 -1 minus the
// whole seconds before it (so 1 s before 1970 is -2 and half a second before is -1).
[[nodiscard]] std::int64_t archive_mtime(std::int64_t seconds, std::int64_t nanoseconds);

// A regular file opened for reading, with what one status call said of it.
struct OpenedFile {
  UniqueFd fd;
  FileIdentity identity;
  FileStamp stamp;
};

// Opens `path` for reading if it is still a regular file, never following a link
// and never waiting on a FIFO: nothing when something else stands there now (the
// walk saw a file, but the tree may change under a running archiver). Fails with
// the operating-system error.
[[nodiscard]] Result<std::optional<OpenedFile>> open_regular_file(const std::filesystem::path& path);

// The names in folder `path` (without "." and ".."), sorted by their bytes. Fails
// with the operating-system error.
[[nodiscard]] Result<std::vector<std::string>> list_folder(const std::filesystem::path& path);

// The target of the symbolic link `path`, as stored in the link. Fails with the
// operating-system error.
[[nodiscard]] Result<std::string> read_symlink(const std::filesystem::path& path);

// The canonical (fully resolved) path. Fails with the operating-system error.
[[nodiscard]] Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// ---- The archive file being written ---------------------------------------------

// Creates (or truncates) the archive file for reading and writing. Fails with the
// operating-system error.
[[nodiscard]] Result<UniqueFd> create_archive_file(const std::filesystem::path& path);

// Opens the existing archive file `path` for reading and writing, to add to it.
// A file without any write permission bit is refused even where the process could
// write it anyway (as root): its owner made it read-only. Fails with the
// operating-system error, or "{path} is read-only".
[[nodiscard]] Result<UniqueFd> open_archive_for_append(const std::filesystem::path& path);

// Cuts the open file `fd` to `length` bytes and forces that to stable storage.
// Fails with the operating-system error.
[[nodiscard]] Result<void> truncate_file(int fd, std::uint64_t length);

// A second read-only descriptor on `path`, or on /dev/null when that cannot be
// opened.
[[nodiscard]] UniqueFd reopen_read_only(const std::filesystem::path& path);

// A descriptor of its own on standard output, for an archive written there front
// to back. Fails with the operating-system error.
[[nodiscard]] Result<UniqueFd> standard_output_archive();

// A descriptor on /dev/null, which reads as empty: the stand-in for a second
// handle on an archive that cannot be read back (one written to a pipe).
[[nodiscard]] UniqueFd null_reader();

// A new empty file that lives in memory, with no name, gone when its last
// descriptor closes; unwritten ranges take no memory. Fails with the
// operating-system error.
[[nodiscard]] Result<UniqueFd> create_memory_file();

// Forces the file's data to stable storage; a pipe or terminal has nothing to
// force. Fails with the operating-system error.
[[nodiscard]] Result<void> sync_file(int fd);

// ---- Output paths ----------------------------------------------------------------

// The relative output path of an archive path under the Windows rules: no empty
// path, UTF-8 only, no "."/".." or empty components, none of "*:<>?\|, no control
// characters, no trailing dot or space, no reserved device names. Fails with
// "empty path in archive", "path in archive is not UTF-8 (can't be created on
// Windows): {}" or "unsafe path in archive: {}: {}".
[[nodiscard]] Result<std::filesystem::path> windows_path(std::string_view archive_path);

// The same for Linux: no empty path, UTF-8 only ("path in archive is not UTF-8:
// {}"), no "."/".." or empty components, no NUL character; everything else is an
// ordinary name.
[[nodiscard]] Result<std::filesystem::path> linux_path(std::string_view archive_path);

// The rules of the system kelp runs on (`linux_path` here).
[[nodiscard]] Result<std::filesystem::path> output_path(std::string_view archive_path);

// ---- Writing the output ------------------------------------------------------------

// Creates the folder `path` and its missing parents. Fails with the operating-system
// error.
[[nodiscard]] Result<void> make_folders(const std::filesystem::path& path);

// Creates one folder (its parent must exist), accepting an existing real folder but
// not a link or anything else. Whether it made the folder. Fails with "mkdir {}"
// caused by the system error.
[[nodiscard]] Result<bool> make_folder(const std::filesystem::path& path);

// Creates or truncates the file `path` with length `size` (unwritten ranges are
// holes), never writing through what stands at `path`: a link, another name of a
// hard-linked file, a FIFO or a device there is replaced by a new file. The file
// `keep` (the archive being read) is never truncated. Never blocks on a FIFO.
// Fails with "create {}" caused by the system error (also when the length cannot
// be set) or by "the archive being extracted".
[[nodiscard]] Result<UniqueFd> create_file(const std::filesystem::path& path, std::uint64_t size,
                                           std::optional<FileIdentity> keep = std::nullopt);

// Checks that a file may take the place of what stands at `path`: nothing, a link,
// a FIFO, or a file this process could write, other than the file `keep` (the
// archive being read). Fails with "create {}" caused by the system error (a file
// that cannot be written, a folder) or by "the archive being extracted".
[[nodiscard]] Result<void> check_replaceable(const std::filesystem::path& path,
                                             std::optional<FileIdentity> keep = std::nullopt);

// Creates the new file `temporary` with length `size` (unwritten ranges are
// holes), replacing a file left there. Fails with "create {}" naming `path`, the
// final name it is made for, caused by the system error.
[[nodiscard]] Result<UniqueFd> create_temporary_file(const std::filesystem::path& temporary,
                                                     const std::filesystem::path& path, std::uint64_t size);

// Gives the file `temporary` the name `path` (in the same folder), replacing what
// stands there (a link is replaced, not followed). Fails with "create {}" (`path`)
// caused by the system error.
[[nodiscard]] Result<void> rename_into_place(const std::filesystem::path& temporary, const std::filesystem::path& path);

// Opens the existing file `path` for writing (no create, no truncate, no link
// followed). Fails with "open {}" caused by the system error.
[[nodiscard]] Result<UniqueFd> open_file(const std::filesystem::path& path);

// Applies the archive's modification time (when `mtime` >= 0; a failure is ignored)
// and the permission bits of `mode` (setuid, setgid and sticky included) to an
// extracted file. Fails with the system error when the permissions cannot be set.
[[nodiscard]] Result<void> finish_file(int fd, std::uint32_t mode, std::int64_t mtime);

// Like `finish_file` with a time to the nanosecond.
[[nodiscard]] Result<void> finish_file_precise(int fd, std::uint32_t mode, std::int64_t seconds,
                                               std::uint32_t nanoseconds);

// The owner of the open file `fd`, or of `path` itself (a link is not followed).
// Fails with the system error.
[[nodiscard]] Result<void> set_owner(int fd, std::uint32_t uid, std::uint32_t gid);
[[nodiscard]] Result<void> set_owner_at(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t gid);

// Sets an extended attribute of the open file `fd`, or of `path` itself. Fails
// with the system error.
[[nodiscard]] Result<void> set_xattr(int fd, const std::string& name, std::span<const std::uint8_t> value);
[[nodiscard]] Result<void> set_xattr_at(const std::filesystem::path& path, const std::string& name,
                                        std::span<const std::uint8_t> value);

// Sets the permission bits (07777) of `path`, which must not be a link. Fails with
// the system error.
[[nodiscard]] Result<void> set_mode_at(const std::filesystem::path& path, std::uint32_t mode);

// Opens the folder `path` (not a link to one) to finish it. Fails with the
// system error.
[[nodiscard]] Result<UniqueFd> open_folder(const std::filesystem::path& path);

// Sets the modification time of `path` itself (a link is not followed), leaving
// its access time. Fails with the system error.
[[nodiscard]] Result<void> set_time_at(const std::filesystem::path& path, std::int64_t seconds,
                                       std::uint32_t nanoseconds);

// Creates a FIFO (`kind` Fifo) or a device node at `path` with the permission
// bits `mode`, replacing a file or link there. Fails with the system error.
[[nodiscard]] Result<void> make_special(const std::filesystem::path& path, ObjectKind kind, std::uint32_t mode,
                                        std::uint32_t major, std::uint32_t minor);

// Makes `path` another name of the file `existing`, replacing what stands at
// `path` (not a folder) through the new name `temporary` in the same folder.
// Fails with "link {}" (`path`) caused by the system error.
[[nodiscard]] Result<void> make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& path,
                                          const std::filesystem::path& temporary);

// Whether `path` itself is a symbolic link (a missing path is not).
[[nodiscard]] bool is_symlink(const std::filesystem::path& path);

// Removes a file or link at `path` (not a folder); failures are ignored.
void remove_file(const std::filesystem::path& path);

// Creates the symbolic link `path` pointing to `target`. Fails with the system error.
[[nodiscard]] Result<void> create_symlink(std::string_view target, const std::filesystem::path& path);

// ---- The file-manager helper ------------------------------------------------------

// The folder for this user's short-lived files that no other user may touch:
// $XDG_RUNTIME_DIR when it is an absolute path, else $XDG_CACHE_HOME when it is
// one, else ".cache" in $HOME when that is one; nothing when none of them is.
// Whether the folder exists and is private is for `open_private_folder` to check.
[[nodiscard]] std::optional<std::filesystem::path> user_folder();

// This process's number.
[[nodiscard]] int process_number();

// The whole content of the file `path`. Fails with the operating-system error.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);

// Creates `path` as a new, empty file: false when something already stands there.
// Fails with the operating-system error.
[[nodiscard]] Result<bool> create_new_file(const std::filesystem::path& path);

// Creates the folder `path` (its parent must exist): false when something already
// stands there. Fails with the operating-system error.
[[nodiscard]] Result<bool> create_new_folder(const std::filesystem::path& path);

// Replaces the file `path` with one holding `content`, atomically: the new file is
// written and synced as `temporary` (which must be on the same file system, and
// whose name no other process uses), then renamed to `path`, so a reader sees the
// old file or the new one, whole, and a crash leaves one of them. The new file keeps
// the old one's permission bits (0644 when there was none). Fails with the
// operating-system error, the name of the file being written as its context.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                                        const std::filesystem::path& temporary);

// A folder that only this user can change, opened once and used through its
// descriptor from then on: the names given with it are looked up in the folder
// that was checked, whatever its path names later, so renaming the folder or
// putting something else at its path afterwards changes nothing for its holder.
struct PrivateFolder {
  UniqueFd fd;
  std::filesystem::path path;  // where it was opened, for messages
};

// Opens the folder `path`, creating it (not its parents) with mode 0700 when
// missing, if it is a real folder (not a link to one) that belongs to this user
// and that no other user may write to. Fails with "{} is a symbolic link",
// "{} is not a folder", "{} belongs to another user", "{} can be written by other
// users", or with the operating-system error under the context "{}" (the path).
[[nodiscard]] Result<PrivateFolder> open_private_folder(const std::filesystem::path& path);

// The same for the folder `name` (one component) in `parent`.
[[nodiscard]] Result<PrivateFolder> open_private_folder(const PrivateFolder& parent, const std::string& name);

// The names in `folder` (without "." and ".."), sorted by their bytes. Fails with
// the operating-system error.
[[nodiscard]] Result<std::vector<std::string>> list_folder(const PrivateFolder& folder);

// Whether something (a link included) stands at `name` in `folder`.
[[nodiscard]] bool has_entry(const PrivateFolder& folder, const std::string& name);

// A file's content and last modification.
struct OwnFile {
  std::string content;
  std::chrono::system_clock::time_point modified;
};

// Reads the file `name` in `folder` if it is a regular file that belongs to this
// user, never following a link and never waiting on a FIFO: nothing when something
// else (or nothing) stands there. Fails with the operating-system error.
[[nodiscard]] Result<std::optional<OwnFile>> read_own_file(const PrivateFolder& folder, const std::string& name);

// Removes the file or link `name` in `folder`; whether it was removed.
[[nodiscard]] bool remove_file(const PrivateFolder& folder, const std::string& name);

// `replace_file` with `name` and `temporary` (single components) in `folder`; the
// error names them under the folder's path.
[[nodiscard]] Result<void> replace_file(const PrivateFolder& folder, const std::string& name,
                                        std::string_view content, const std::string& temporary);

// Opens the lock file `name` in `folder` for reading and writing, creating it when
// missing and never truncating it, never following a link. Fails with the
// operating-system error.
[[nodiscard]] Result<UniqueFd> open_lock_file(const PrivateFolder& folder, const std::string& name);

enum class LockState { Taken, HeldElsewhere };

// Takes an exclusive lock on the open file `fd` without waiting; closing every
// descriptor of that open file releases it. Fails with the operating-system error
// for anything but a lock that another open file holds.
[[nodiscard]] Result<LockState> try_lock_exclusive(int fd);

// Whether standard input is a terminal.
[[nodiscard]] bool input_is_terminal();

// Waits for one key press on the terminal at standard input, read without echo and
// without waiting for a line end; the terminal's mode is restored afterwards.
void wait_for_key();

}  // namespace kelp::platform
