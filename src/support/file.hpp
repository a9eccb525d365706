// Owned file descriptors, positional I/O and read-only file mappings.
//
// `UniqueFd` closes its descriptor when it goes out of scope. `read_exact_at` and
// `write_all_at` retry interrupted and partial transfers. `MappedFile` maps a whole
// file read-only and closes the descriptor right after mapping, so thousands of
// mappings can be kept without holding descriptors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "support/bytes.hpp"
#include "support/error.hpp"

struct stat;  // the system's file status, <sys/stat.h>

namespace kelp {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` read-only. Fails with the operating-system error.
[[nodiscard]] Result<UniqueFd> open_read_only(const std::filesystem::path& path);

// Size of the open file, from `fstat`. Fails with the operating-system error.
[[nodiscard]] Result<std::uint64_t> file_size(int fd);

// What a write to a file changes: its size and its modification and change times.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the open file, from `fstat`. Fails with the operating-system error.
[[nodiscard]] Result<FileStamp> file_stamp(int fd);
// The stamp in a file's status (as `fstat` and `stat` fill it).
[[nodiscard]] FileStamp stamp_from(const struct stat& st);

// Reads exactly `out.size()` bytes at `offset`. A file that ends early fails with
// "unexpected end of file"; other failures carry the operating-system error.
[[nodiscard]] Result<void> read_exact_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset);

// Writes all of `bytes` at `offset`; a write that stores nothing fails with
// "failed to write whole buffer".
[[nodiscard]] Result<void> write_all_at(int fd, Bytes bytes, std::uint64_t offset);

// Writes `parts`, one after another, at `offset` in as few system calls as the
// system allows; fails as the single-buffer form does.
[[nodiscard]] Result<void> write_all_at(int fd, std::span<const Bytes> parts, std::uint64_t offset);

// Writes all of `bytes` at the file position (for pipes and standard streams).
[[nodiscard]] Result<void> write_all(int fd, Bytes bytes);

// Everything left to read from `fd` at its position, up to its end (for pipes and
// standard streams too, whose size is not known ahead). Fails with the
// operating-system error.
[[nodiscard]] Result<std::string> read_to_end(int fd);

// How a mapping will be read, passed on to the kernel's read-ahead.
enum class Access { Random, Sequential };

enum class Guard { None, Truncation };

// A read-only, private mapping of a whole file. An empty file has no mapping and an
// empty view.
//
// A file that shrinks while mapped would kill the process with SIGBUS on the next
// read past its new end. Mappings made with `Guard::Truncation` survive that: the
// lost pages read as zeros and `truncated()` turns true, so the reader can report
// the change instead. At most 32,768 guarded mappings exist at a time; further ones
// are made unguarded.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps `length` bytes of the open file `fd` (normally its size). The caller may
  // close `fd` afterwards. Fails with the operating-system error.
  [[nodiscard]] static Result<MappedFile> map(int fd, std::uint64_t length, Access access,
                                              Guard guard = Guard::None);

  // Unmaps every one of `mappings` and leaves them empty. Mappings that lie back to
  // back in memory go in one call: each call makes the kernel flush the address
  // caches of the other processors, which costs more than unmapping a small file.
  static void release_all(std::span<MappedFile> mappings);

  [[nodiscard]] Bytes bytes() const { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // Whether a read found the file shorter than its mapping (guarded mappings only).
  [[nodiscard]] bool truncated() const;

 private:
  void release();
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int guard_slot_ = -1;
};

}  // namespace kelp
