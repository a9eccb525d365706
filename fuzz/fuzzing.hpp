// Pieces shared by kelp's fuzz targets: a private scratch folder for each fuzzing
// process, the input written to a file in it, removal of whatever a run left there,
// and a mutator that reaches inside an archive's compressed index.
//
// Failures of the harness itself (a scratch folder that cannot be made, an input
// that cannot be written) abort: a run that silently tests nothing would look like
// a clean one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "support/bytes.hpp"

// Provided by libFuzzer: its own mutations of `data`, within `max_size` bytes.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace kelp::fuzz {

// Prints "fuzz harness: " and `message` to standard error and aborts.
[[noreturn]] void harness_failure(std::string_view message);

// A fresh folder under the temporary folder ($TMPDIR, else /tmp), removed with its
// contents when the object goes out of scope (at the end of a fuzzing process that
// ends normally).
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing what was there.
void write_input(const std::filesystem::path& path, Bytes bytes);

// Removes `path` and everything below it without following symbolic links, giving
// the owner access to folders first so that restored permission bits cannot keep
// anything behind.
void remove_tree(const std::filesystem::path& path);

// Aborts unless `folder` holds exactly the entries named in `names`: catches a run
// that wrote next to its output folder instead of into it.
void expect_only_entries(const std::filesystem::path& folder, std::initializer_list<std::string_view> names);

// The body of `LLVMFuzzerCustomMutator` for targets whose input is an archive file.
// Most mutations go to the decompressed index, which is then compressed again and
// the footer rewritten: byte mutations of the compressed frame would almost never
// get past its checksum. The others are libFuzzer's own mutations of the raw bytes.
[[nodiscard]] std::size_t mutate_archive(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                         unsigned seed);

}  // namespace kelp::fuzz
