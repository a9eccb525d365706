// Fuzz target: testing and extracting a damaged archive, from the index through
// pack decoding, delta decoding, digest checks and output writing.
//
// The input is an archive file, written to a scratch folder. It is verified with
// `run_test` (`kelp t`), extracted whole with `run_extract` into a fresh output
// folder, and then extracted again selecting only its last entry (the path that
// decodes only the packs a selection needs). Decoding is kept to one 8 MiB cache
// unit (`--cache-packs 1`) and one worker thread, so that each run is quick and
// behaves the same on every run. After each extraction the output folder is
// removed, and the scratch folder must hold nothing else than the input: an
// extraction that wrote beside its output folder aborts. The mutator edits the
// decompressed index as well as the raw bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "extract/extract.hpp"
#include "fuzzing.hpp"
#include "support/pool.hpp"

namespace {

constexpr std::uint64_t CACHE_UNITS = 1;

// The path of the archive's last entry, when it opens and has at least two.
std::optional<std::string> last_member(const std::filesystem::path& input) {
  const kelp::Result<kelp::archive::Archive> archive = kelp::archive::open_archive(input);
  if (!archive || archive->index.entries.size() < 2) return std::nullopt;
  return archive->index.entries.back().path;
}

void extract_into(const std::filesystem::path& input, const std::filesystem::path& out,
                  const std::vector<std::string>& members) {
  (void)kelp::extract::run_extract(input, out, CACHE_UNITS, true, members);
  kelp::fuzz::remove_tree(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (!kelp::configure_pool(1)) kelp::fuzz::harness_failure("cannot configure the worker pool");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelp::fuzz::ScratchDir scratch;
  const std::filesystem::path input = scratch / "input.kelp";
  const std::filesystem::path out = scratch / "out";
  kelp::fuzz::write_input(input, {data, size});
  (void)kelp::extract::run_test(input);
  extract_into(input, out, {});
  if (const auto member = last_member(input)) extract_into(input, out, {*member});
  kelp::fuzz::expect_only_entries(scratch.path(), {"input.kelp"});
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return kelp::fuzz::mutate_archive(data, size, max_size, seed);
}
