// Archives and helpers shared by the archive tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/container.hpp"
#include "archive/index.hpp"
#include "support/text.hpp"
#include "testing/testing.hpp"

namespace kelp::testing {

// An index and the stored bytes of the packs it describes. The packs are random
// bytes: opening and listing never look inside them.
struct SampleArchive {
  archive::DiskIndex index;
  std::vector<ByteVector> packs;

  [[nodiscard]] ByteVector file_bytes() const { return assemble_archive(index, packs); }
  // Writes the archive as `path` and returns `path`.
  std::filesystem::path write(const std::filesystem::path& path) const {
    write_file(path, file_bytes());
    return path;
  }
};

// "ok", or the error's message followed by its causes, one per line.
template <class T>
std::string outcome(const Result<T>& result) {
  if (result) return "ok";
  std::string text = result.error().message();
  for (const std::string& cause : result.error().causes()) text += "\n" + cause;
  return text;
}

// Magic, `packs`, the index bytes `frames` and a footer pointing at them, whatever
// `frames` holds.
inline ByteVector archive_around(Bytes frames, const std::vector<ByteVector>& packs = {}) {
  ByteVector file(archive::ARCHIVE_MAGIC.begin(), archive::ARCHIVE_MAGIC.end());
  for (const ByteVector& pack : packs) append_bytes(file, pack);
  const archive::IndexLocation where{file.size(), frames.size()};
  append_bytes(file, frames);
  append_bytes(file, archive::encode_footer(where));
  return file;
}

// The closing line of `kelp l`.
inline std::string listing_summary(std::size_t entries, std::uint64_t total, std::uint64_t archive_length) {
  return std::to_string(entries) + " entries, " + human_size(total) + " \u2192 " + human_size(archive_length) + " (" +
         fixed(static_cast<double>(total) / static_cast<double>(archive_length), 2) + "x)\n";
}

inline Digest filled_digest(std::uint8_t value) {
  Digest digest;
  digest.fill(value);
  return digest;
}

inline archive::Entry dir_entry(std::string path) { return {std::move(path), 040755, 1700000000, archive::Dir{}}; }

inline archive::Entry symlink_entry(std::string path, std::string target) {
  return {std::move(path), 0120777, 1700000000, archive::Symlink{std::move(target)}};
}

inline archive::Entry file_entry(std::string path, std::uint64_t size, archive::FileMap map) {
  return {std::move(path), 0100644, 1700000000, archive::File{size, std::move(map), filled_digest(0x5A)}};
}

// Appends a pack holding chunks of `chunk_sizes` whose stored form takes
// `stored_len` bytes (`raw` packs store exactly their chunks' total).
inline void add_pack(SampleArchive& archive, std::vector<std::uint32_t> chunk_sizes, std::uint32_t stored_len,
                     bool raw) {
  std::uint32_t raw_len = 0;
  for (const std::uint32_t size : chunk_sizes) raw_len += size;
  archive.index.packs.push_back({0, raw ? raw_len : stored_len, raw_len, raw});
  archive.index.pack_chunk_counts.push_back(static_cast<std::uint32_t>(chunk_sizes.size()));
  archive.index.chunk_sizes.insert(archive.index.chunk_sizes.end(), chunk_sizes.begin(), chunk_sizes.end());
  archive.packs.push_back(random_bytes(archive.index.packs.back().stored_len, archive.packs.size()));
}

// Six packs and eleven chunks:
//
//   pack 0 (raw)  chunks 0, 1, 2     sizes 100, 200, 300
//   pack 1        chunks 3, 4, 5     sizes 1000, 10, 2000   (4 is a delta on 3 with neighbour 2)
//   pack 2        no chunks
//   pack 3        chunks 6, 7        sizes 4096, 4096       (compressed against pack 1)
//   pack 4 (raw)  chunk 8            size 5
//   pack 5        chunks 9, 10       sizes 700, 300         (10 is a delta on 0 with neighbour 1;
//                                                            the pack is compressed against pack 1)
//
// Chunks 5 and 7 are filtered (positions 100 and 99). Six entries: a folder, a file,
// a link, a deflate-transformed file, an empty file and a JPEG-transformed file.
inline SampleArchive sample_archive() {
  SampleArchive archive;
  add_pack(archive, {100, 200, 300}, 0, true);
  add_pack(archive, {1000, 10, 2000}, 40, false);
  add_pack(archive, {}, 9, false);
  add_pack(archive, {4096, 4096}, 100, false);
  add_pack(archive, {5}, 0, true);
  add_pack(archive, {700, 300}, 30, false);
  archive::DiskIndex& index = archive.index;
  index.deltas = {{4, 3, 1500}, {10, 0, 600}};
  index.neighbours = {1, 2};
  index.entries = {
      dir_entry("docs"),
      file_entry("docs/a.txt", 600, {archive::Span{0, 3}}),
      symlink_entry("docs/link", "a.txt"),
      file_entry("docs/page.png", 4603, {archive::Span{3, 3}, archive::Zero{100}, archive::Tail{8, 3}}),
      file_entry("empty", 0, {}),
      file_entry("photo.jpg", 8192, {archive::Span{6, 2}}),
  };
  index.entries[5].mtime = -86400;
  index.xforms = {{3, archive::XformKind::Deflate, 9000, filled_digest(0xD1)},
                  {5, archive::XformKind::Jpeg, 6000, filled_digest(0x1E)}};
  index.pack_refs = {{3, 1}, {5, 1}};
  index.filters = archive::delta_code_filters({{5, 100}, {7, 99}});
  return archive;
}

}  // namespace kelp::testing
