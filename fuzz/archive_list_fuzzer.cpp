// Fuzz target: opening and listing an archive, the steps every command takes on an
// untrusted file before it reads any pack.
//
// The input is an archive file, written to a scratch folder and opened with
// `open_archive`, which must either fail with an error or give tables that later
// steps can trust. When it opens, every file entry's map is sized with
// `file_map_size` (as extraction plans and `t` do) and the archive is listed with
// `run_list` (`kelp l`; the fuzzing script sends standard output to /dev/null).
// The mutator edits the decompressed index, so that inputs get past the index
// frame's checksum to the decoder and the checks of the tables.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "archive/archive.hpp"
#include "fuzzing.hpp"

namespace {

void size_every_map(const kelp::archive::Archive& archive) {
  for (const kelp::archive::Entry& entry : archive.index.entries) {
    if (const auto* file = std::get_if<kelp::archive::File>(&entry.kind))
      (void)kelp::archive::file_map_size(archive, file->map);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelp::fuzz::ScratchDir scratch;
  const std::filesystem::path input = scratch / "input.kelp";
  kelp::fuzz::write_input(input, {data, size});
  if (const kelp::Result<kelp::archive::Archive> archive = kelp::archive::open_archive(input)) {
    size_every_map(*archive);
    (void)kelp::archive::run_list(input);
  }
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return kelp::fuzz::mutate_archive(data, size, max_size, seed);
}
