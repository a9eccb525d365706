// Damaged archives must open cleanly or fail with an error value: never crash,
// hang or leave an `Archive` whose tables point outside the file or its packs.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "archive/archive.hpp"
#include "archive/archive_fixtures.hpp"

namespace kelp::archive {
namespace {

using testing::archive_around;
using testing::dir_entry;
using testing::file_entry;
using testing::SampleArchive;
using testing::sample_archive;
using testing::TempDir;

// Archives of different shapes: every table in use, no packs at all, and many
// small chunks with a delta and filter at every few chunks.
std::vector<SampleArchive> shapes() {
  SampleArchive folders;
  folders.index.entries = {dir_entry("a"), dir_entry("a/b"), file_entry("a/empty", 0, {})};
  SampleArchive many = sample_archive();
  testing::add_pack(many, std::vector<std::uint32_t>(200, 7), 50, false);
  for (std::uint32_t chunk = 11; chunk < 211; chunk += 10) many.index.deltas.push_back({chunk, chunk + 1, 9});
  many.index.neighbours.resize(many.index.deltas.size(), 0);
  std::vector<FilterEntry> filters = {{5, 100}, {7, 99}};
  for (std::uint32_t chunk = 12; chunk < 211; chunk += 10) filters.push_back({chunk, chunk * 3});
  many.index.filters = delta_code_filters(filters);
  many.index.entries.push_back(file_entry("many", 0, {Span{11, 200}, Tail{20, 5}}));
  return {sample_archive(), folders, many};
}

// One random change: a byte or bit changed, a small integer written over four
// bytes (which tends to keep the record decodable and break one invariant), bytes
// inserted or deleted, or the tail cut off.
ByteVector mutated(ByteVector bytes, std::mt19937_64& random) {
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::size_t at = below(bytes.size());
  switch (below(7)) {
    case 0:
      bytes[at] ^= static_cast<std::uint8_t>(1u << below(8));
      break;
    case 1:
      bytes[at] = static_cast<std::uint8_t>(random());
      break;
    case 2: {
      static constexpr std::uint32_t values[] = {0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
      if (at + 4 <= bytes.size()) store_le(bytes.data() + at, values[below(std::size(values))]);
      break;
    }
    case 3:
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
      break;
    case 4:
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 1 + below(8))));
      break;
    case 5:
      bytes.resize(at);
      break;
    default:
      for (int i = 0; i < 3; ++i) bytes[below(bytes.size())] = static_cast<std::uint8_t>(random());
      break;
  }
  return bytes;
}

// What an opened archive promises its users, whatever the file held.
void expect_consistent(const Archive& archive) {
  ASSERT_EQ(archive.pack_first_chunk.size(), archive.pack_count() + std::size_t{1});
  ASSERT_EQ(archive.references.size(), archive.pack_count());
  for (std::uint32_t p = 0; p < archive.pack_count(); ++p) {
    const PackEntry& pack = archive.index.packs[p];
    ASSERT_LE(pack.offset + pack.stored_len, archive.index_location.offset);
    for (std::uint32_t n = archive.pack_first_chunk[p]; n < archive.pack_first_chunk[p + 1]; ++n) {
      const ChunkRef& chunk = archive.chunks[n];
      ASSERT_EQ(chunk.pack, p);
      ASSERT_LE(std::uint64_t{chunk.offset} + chunk.stored_len, pack.raw_len);
      if (chunk.is_delta()) {
        ASSERT_LT(chunk.base, archive.chunk_count());
        ASSERT_FALSE(archive.chunks[chunk.base].is_delta());
      }
    }
  }
  for (const FilterEntry& filter : archive.filters) ASSERT_LT(filter.chunk, archive.chunk_count());
  for (std::size_t i = 0; i < archive.index.entries.size(); ++i) {
    if (const auto* file = std::get_if<File>(&archive.index.entries[i].kind)) {
      (void)file_map_size(archive, file->map);
    }
  }
}

// Opens `bytes` as an archive file; returns whether it opened.
bool opens(const std::filesystem::path& path, const ByteVector& bytes) {
  // A new file each time: rewriting a truncated file makes some file systems flush
  // it to disk on close.
  std::filesystem::remove(path);
  testing::write_file(path, bytes);
  const auto archive = open_archive(path);
  if (archive) expect_consistent(*archive);
  return archive.has_value();
}

TEST(Robustness, DamagedFilesOpenOrFail) {
  const TempDir dir;
  std::mt19937_64 random(1);
  for (const SampleArchive& shape : shapes()) {
    const ByteVector file = shape.file_bytes();
    ASSERT_TRUE(opens(dir / "a.kelp", file));
    for (int i = 0; i < 400; ++i) {
      opens(dir / "a.kelp", mutated(file, random));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(Robustness, DamagedIndexRecordsOpenOrFail) {
  const TempDir dir;
  std::mt19937_64 random(2);
  int opened = 0, failed = 0;
  for (const SampleArchive& shape : shapes()) {
    const ByteVector file = shape.file_bytes();
    const ByteVector encoded = read_index(file, locate_index(file).value()).value();
    for (int i = 0; i < 700; ++i) {
      const ByteVector frame = compress_index(mutated(encoded, random)).value();
      (opens(dir / "a.kelp", archive_around(frame, shape.packs)) ? opened : failed) += 1;
      if (HasFatalFailure()) return;
    }
  }
  // The mutations must reach both the decoder's and the validator's paths.
  EXPECT_GT(opened, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace kelp::archive
