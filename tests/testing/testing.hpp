// Helpers shared by kelp's tests: temporary folders, files, archives assembled
// byte by byte, and running the kelp binary.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/index.hpp"
#include "support/bytes.hpp"

namespace kelp::testing {

// A fresh folder under the system's temporary folder, removed with its contents
// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
void write_file(const std::filesystem::path& path, Bytes content);
[[nodiscard]] ByteVector read_file(const std::filesystem::path& path);
// The `lstat` of `path`.
[[nodiscard]] struct stat status_of(const std::filesystem::path& path);

// `bytes` with a few bytes changed: near-duplicate content for deltas and
// reference packs.
[[nodiscard]] ByteVector edited(Bytes bytes, std::uint64_t seed);

// Expects `out` to hold the same tree as `in` (a gtest check): names, kinds, file
// contents, permission bits and modification times, and link targets.
void expect_same_tree(const std::filesystem::path& in, const std::filesystem::path& out);

// `n` pseudo-random bytes from `seed` (the same seed gives the same bytes).
[[nodiscard]] ByteVector random_bytes(std::size_t n, std::uint64_t seed);

// `n` bytes of text from `seed` that compresses like documentation: repeated words
// with varying numbers.
[[nodiscard]] ByteVector text_bytes(std::size_t n, std::uint64_t seed);

// `prefix` followed by `number` in decimal ("d" and 7 give "d7").
[[nodiscard]] std::string numbered(std::string prefix, int number);

// An archive file assembled from stored pack bytes and an index: `index.packs`
// gets the offsets the packs land at (their lengths, raw lengths and flags are kept
// as given), then magic, packs, the compressed index and the footer are laid out.
[[nodiscard]] ByteVector assemble_archive(archive::DiskIndex index, const std::vector<ByteVector>& stored_packs);

// `archive` with everything after its index frame cut away (the metadata
// extension's skippable frame) and a footer that points at the index frame alone:
// the archive as a reader that knows only the published format sees it, and as
// kelp wrote archives before it had an extension.
[[nodiscard]] ByteVector without_metadata(const ByteVector& archive);

// Sets the environment variable `name` to `value` (unsets it for a null value) for
// the object's lifetime, then restores what it was.
class EnvironmentSetting {
 public:
  EnvironmentSetting(std::string name, const char* value);
  ~EnvironmentSetting();
  EnvironmentSetting(const EnvironmentSetting&) = delete;
  EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The result of running a program.
struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// The path of the kelp binary under test.
[[nodiscard]] std::filesystem::path kelp_binary();

// Runs the kelp binary with `args` in folder `cwd` (the current folder when empty).
[[nodiscard]] RunResult run_kelp(const std::vector<std::string>& args, const std::filesystem::path& cwd = {});

// Runs `program` (a path) with `args` in folder `cwd`, as `run_kelp` runs kelp.
[[nodiscard]] RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd = {});

// Like `run_kelp`, but with standard input and standard error on a pseudo-terminal
// `columns` wide (a new session's controlling terminal), as when a person runs
// kelp. `err` is everything the terminal received, bytes as written; `out` is
// standard output, which goes to a file.
[[nodiscard]] RunResult run_kelp_watched(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                                         unsigned short columns = 80);

// Like `run_kelp`, but as user and group "nobody" when the tests run as root, so
// that permission bits are enforced (the files it needs must be reachable by
// others).
[[nodiscard]] RunResult run_kelp_unprivileged(const std::vector<std::string>& args,
                                              const std::filesystem::path& cwd = {});

// Like `run_kelp`, but as user and group number `user` (no account is needed),
// without supplementary groups. Only root may call it.
[[nodiscard]] RunResult run_kelp_as(unsigned user, const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd = {});

// Like `run_kelp`, with `input` on standard input.
[[nodiscard]] RunResult run_kelp_with_input(const std::vector<std::string>& args, std::string_view input,
                                            const std::filesystem::path& cwd = {});

// Like `run_kelp`, with standard input and output on a terminal of its own.
[[nodiscard]] RunResult run_kelp_on_terminal(const std::vector<std::string>& args,
                                             const std::filesystem::path& cwd = {});

// A kelp process running in the background (standard output and error go to
// files), for tests that act on it while it runs. One still running when the
// object goes is killed.
class KelpProcess {
 public:
  explicit KelpProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd = {});
  ~KelpProcess();
  KelpProcess(const KelpProcess&) = delete;
  KelpProcess& operator=(const KelpProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether it has not ended yet.
  [[nodiscard]] bool running();
  // Waits for it to end: its status and what it wrote.
  [[nodiscard]] RunResult wait();

 private:
  TempDir scratch_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool finished_ = false;
};

// Whether the tests and the kelp binary run under a sanitizer, which reserves far
// more address space than a memory limit lets a run have.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
inline constexpr bool SANITIZED = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool SANITIZED = false;
#endif

// Resource limits for a kelp run, in bytes.
struct Limits {
  // Files can be no larger (RLIMIT_FSIZE): writes beyond fail with "File too
  // large", as writes to a full disk fail.
  std::optional<std::uint64_t> file_size;
  // Virtual memory (RLIMIT_AS): allocations beyond fail.
  std::optional<std::uint64_t> address_space;
};

// Like `run_kelp`, under `limits`.
[[nodiscard]] RunResult run_kelp_limited(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                         const Limits& limits);

}  // namespace kelp::testing
