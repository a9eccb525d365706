#include "fuzzing.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "archive/container.hpp"

namespace kelp::fuzz {
namespace {

// Indexes larger than this once decompressed are mutated as raw bytes only: the
// seeds' indexes are a few kilobytes, and recompressing a huge one on every
// mutation would slow fuzzing down to a crawl.
constexpr std::uint64_t MAX_MUTATED_INDEX = std::uint64_t{1} << 20;
// Room for a mutated index to grow: libFuzzer's insertions and copies.
constexpr std::size_t INDEX_GROWTH = 256;
// One mutation in this many works on the raw bytes, the rest on the index.
constexpr unsigned RAW_MUTATION_ONE_IN = 4;

// The archive in `data` with its index replaced by a mutation of the decompressed
// index; the new length, or nothing when `data` holds no readable index or the
// result would not fit in `max_size`.
std::optional<std::size_t> mutate_index(std::uint8_t* data, std::size_t size, std::size_t max_size) {
  const Bytes file{data, size};
  const Result<archive::IndexLocation> where = archive::locate_index(file);
  if (!where) return std::nullopt;
  const auto offset = static_cast<std::size_t>(where->offset);
  Result<ByteVector> index =
      archive::decompress_index(file.subspan(offset, static_cast<std::size_t>(where->length)), MAX_MUTATED_INDEX);
  if (!index || index->empty()) return std::nullopt;
  const std::size_t length = index->size();
  index->resize(2 * length + INDEX_GROWTH);
  index->resize(LLVMFuzzerMutate(index->data(), length, index->size()));
  const Result<ByteVector> frame = archive::compress_index(*index);
  if (!frame || offset + frame->size() + archive::FOOTER_LEN > max_size) return std::nullopt;
  std::memcpy(data + offset, frame->data(), frame->size());
  const auto footer = archive::encode_footer({where->offset, frame->size()});
  std::memcpy(data + offset + frame->size(), footer.data(), footer.size());
  return offset + frame->size() + archive::FOOTER_LEN;
}

}  // namespace

void harness_failure(std::string_view message) {
  std::fprintf(stderr, "fuzz harness: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelp-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) harness_failure("cannot make a scratch folder in " + pattern);
  path_ = pattern;
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

void write_input(const std::filesystem::path& path, Bytes bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) harness_failure("cannot write " + path.string());
}

void remove_tree(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::symlink_status(path, ignored).type() == std::filesystem::file_type::directory) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    for (const auto& child : std::filesystem::directory_iterator(path, ignored)) remove_tree(child.path());
  }
  std::filesystem::remove(path, ignored);
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) {
    harness_failure("cannot remove " + path.string());
  }
}

void expect_only_entries(const std::filesystem::path& folder, std::initializer_list<std::string_view> names) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    bool expected = false;
    for (const std::string_view allowed : names) expected = expected || name == allowed;
    if (!expected) harness_failure("unexpected " + entry.path().string() + ": a run wrote outside its output folder");
  }
  if (error) harness_failure("cannot list " + folder.string() + ": " + error.message());
}

std::size_t mutate_archive(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed) {
  if (seed % RAW_MUTATION_ONE_IN != 0) {
    if (const auto mutated = mutate_index(data, size, max_size)) return *mutated;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace kelp::fuzz
