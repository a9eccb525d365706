// Archives for the extraction tests, assembled chunk by chunk in every stored form
// kelp reads (raw packs, zstd packs, packs compressed against a reference pack,
// BCJ-filtered chunks, delta chunks with and without neighbours), and helpers to
// run `x` and `t` in this process with their output captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive_fixtures.hpp"
#include "extract/extract.hpp"
#include "packs/bcj.hpp"
#include "packs/pack_fixture.hpp"
#include "support/blake3.hpp"
#include "support/zstd.hpp"
#include "testing/testing.hpp"

namespace kelp::testing {

enum class PackForm { Raw, Zstd, Dependent };

inline constexpr std::uint32_t FILE_MODE = 0100644;
inline constexpr std::int64_t FILE_MTIME = 1700000000;

class ArchiveBuilder {
 public:
  // ---- Chunks, added to the open pack; each returns its chunk number.

  std::uint32_t plain(ByteVector content) { return add_chunk(content, content); }

  // A chunk stored BCJ-filtered from `position`.
  std::uint32_t filtered(ByteVector content, std::uint32_t position) {
    ByteVector stored = content;
    packs::bcj_x86(stored, position, packs::BcjDirection::Encode);
    filters_.push_back({chunk_count(), position});
    return add_chunk(std::move(content), std::move(stored));
  }

  // A chunk stored as a zstd frame compressed with the dictionary of chunk base - 1
  // (mask bit 0), base + 1 (mask bit 1) and base.
  std::uint32_t delta(ByteVector content, std::uint32_t base, std::uint8_t neighbours = 0) {
    ByteVector dictionary;
    if ((neighbours & 1) != 0) append_bytes(dictionary, plains_.at(base - 1));
    if ((neighbours & 2) != 0) append_bytes(dictionary, plains_.at(base + 1));
    append_bytes(dictionary, plains_.at(base));
    const CompressionContext ctx(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 3);
    // A window over the whole of a large base keeps its delta small.
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_windowLog, 23);
    ZSTD_CCtx_loadDictionary(ctx.get(), dictionary.data(), dictionary.size());
    ByteVector frame = compress_with(ctx.get(), content);
    deltas_.push_back({chunk_count(), base, static_cast<std::uint32_t>(content.size())});
    masks_.push_back(neighbours);
    return add_chunk(std::move(content), std::move(frame));
  }

  // Closes the open pack in `form` (Dependent: compressed against the content of
  // pack `reference`) and returns its number.
  std::uint32_t seal(PackForm form = PackForm::Zstd, std::uint32_t reference = archive::NONE) {
    const auto p = static_cast<std::uint32_t>(stored_.size());
    const auto raw_len = static_cast<std::uint32_t>(open_.size());
    ByteVector stored;
    if (form == PackForm::Raw) {
      stored = open_;
    } else if (form == PackForm::Zstd) {
      stored = frame_of(open_);
    } else {
      stored = frame_of(open_, {.prefix = Bytes(contents_.at(reference))});
      pack_refs_.push_back({p, reference});
    }
    packs_.push_back({0, static_cast<std::uint32_t>(stored.size()), raw_len, form == PackForm::Raw});
    counts_.push_back(open_count_);
    stored_.push_back(std::move(stored));
    contents_.push_back(std::move(open_));
    open_.clear();
    open_count_ = 0;
    return p;
  }

  // ---- Members.

  void dir(std::string path) { entries_.push_back({std::move(path), 040755, FILE_MTIME, archive::Dir{}}); }
  void link(std::string path, std::string target) {
    entries_.push_back({std::move(path), 0120777, FILE_MTIME, archive::Symlink{std::move(target)}});
  }
  // A file holding what `map` stands for, with its true size and map digest.
  void file(std::string path, archive::FileMap map, std::uint32_t mode = FILE_MODE, std::int64_t mtime = FILE_MTIME) {
    const std::uint64_t size = content(map).size();
    const Digest digest = map_digest_of(map);
    entries_.push_back({std::move(path), mode, mtime, archive::File{size, std::move(map), digest}});
  }

  // ---- What was built.

  [[nodiscard]] std::uint32_t chunk_count() const { return static_cast<std::uint32_t>(plains_.size()); }
  [[nodiscard]] const ByteVector& plain_of(std::uint32_t c) const { return plains_.at(c); }
  [[nodiscard]] const std::vector<ByteVector>& stored_packs() const { return stored_; }
  // The file offset of pack `p`'s stored bytes in `bytes()`.
  [[nodiscard]] std::size_t pack_offset(std::uint32_t p) const {
    std::size_t offset = archive::ARCHIVE_MAGIC.size();
    for (std::uint32_t q = 0; q < p; ++q) offset += stored_.at(q).size();
    return offset;
  }

  [[nodiscard]] ByteVector content(const archive::FileMap& map) const {
    ByteVector out;
    for (const archive::Segment& segment : map) {
      if (const auto* zero = std::get_if<archive::Zero>(&segment)) {
        out.resize(out.size() + zero->len, 0);
      } else if (const auto* span = std::get_if<archive::Span>(&segment)) {
        for (std::uint32_t c = span->first; c < span->first + span->count; ++c) append_bytes(out, plains_.at(c));
      } else {
        const auto& tail = std::get<archive::Tail>(segment);
        append_bytes(out, Bytes(plains_.at(tail.chunk)).first(tail.len));
      }
    }
    return out;
  }

  [[nodiscard]] Digest map_digest_of(const archive::FileMap& map) const {
    return archive::map_digest(map, [&](std::uint32_t c) { return blake3(plains_.at(c)); });
  }

  [[nodiscard]] archive::DiskIndex index() const {
    if (!open_.empty() || open_count_ != 0) throw std::logic_error("seal the open pack first");
    archive::DiskIndex index;
    index.packs = packs_;
    index.pack_chunk_counts = counts_;
    index.chunk_sizes = chunk_sizes_;
    index.deltas = deltas_;
    index.entries = entries_;
    index.pack_refs = pack_refs_;
    index.filters = delta_code_filters(filters_);
    if (std::ranges::any_of(masks_, [](std::uint8_t mask) { return mask != 0; })) index.neighbours = masks_;
    return index;
  }

  [[nodiscard]] ByteVector bytes() const { return assemble_archive(index(), stored_); }
  std::filesystem::path write(const std::filesystem::path& path) const {
    write_file(path, bytes());
    return path;
  }

 private:
  std::uint32_t add_chunk(ByteVector plain, ByteVector stored) {
    chunk_sizes_.push_back(static_cast<std::uint32_t>(stored.size()));
    append_bytes(open_, stored);
    ++open_count_;
    plains_.push_back(std::move(plain));
    return chunk_count() - 1;
  }

  std::vector<ByteVector> plains_;
  std::vector<std::uint32_t> chunk_sizes_;
  std::vector<archive::DeltaEntry> deltas_;
  ByteVector masks_;
  std::vector<archive::FilterEntry> filters_;
  std::vector<archive::PackEntry> packs_;
  std::vector<std::uint32_t> counts_;
  std::vector<archive::PackRef> pack_refs_;
  std::vector<ByteVector> stored_;
  std::vector<ByteVector> contents_;  // pack contents before compression (filtered)
  std::vector<archive::Entry> entries_;
  ByteVector open_;
  std::uint32_t open_count_ = 0;
};

// The plain contents of `chunks` back to back: content for a delta that draws on
// every chunk of its dictionary.
inline ByteVector joined(const ArchiveBuilder& builder, std::initializer_list<std::uint32_t> chunks) {
  ByteVector out;
  for (const std::uint32_t c : chunks) append_bytes(out, builder.plain_of(c));
  return out;
}

// One chunk in every stored form, chunk numbers in brackets:
//   pack 0, zstd:                [0] text, [1] code BCJ-filtered, [2] text
//   pack 1, raw:                 [3] random, [4] random
//   pack 2, against pack 0:      [5] text, [6] code filtered, [7] delta on 0,
//                                [8] delta on 3 with neighbours 2 and 4
//   pack 3, against pack 1:      [9] random, [10] delta on 5, [11] delta on 1 with
//                                neighbour 2
inline ArchiveBuilder every_form() {
  ArchiveBuilder b;
  const ByteVector text = text_like(20000, 1);
  const ByteVector code = code_like(16384, 2);
  const ByteVector noise = random_bytes(12000, 3);
  b.plain(text);
  b.filtered(code, 0x4000);
  b.plain(text_like(9000, 4));
  b.seal(PackForm::Zstd);
  b.plain(noise);
  b.plain(random_bytes(7000, 5));
  b.seal(PackForm::Raw);
  b.plain(edited(text, 6));
  b.filtered(edited(code, 7), 0x9000);
  b.delta(edited(text, 8), 0);
  b.delta(edited(joined(b, {2, 3, 4}), 9), 3, 3);
  b.seal(PackForm::Dependent, 0);
  b.plain(edited(noise, 10));
  b.delta(edited(b.plain_of(5), 11), 5);
  b.delta(edited(joined(b, {1, 2}), 12), 1, 2);
  b.seal(PackForm::Dependent, 1);
  return b;
}

// Writes `builder`'s archive into `dir` and opens it.
inline archive::Archive opened(const ArchiveBuilder& builder, const TempDir& dir) {
  auto archive = archive::open_archive(builder.write(dir / "archive.kelp"));
  if (!archive) throw std::runtime_error(archive.error().message());
  return std::move(*archive);
}

// The shape of one pack for the planners: its chunks' plain lengths and its
// reference pack.
struct PackShape {
  std::vector<std::uint32_t> chunks;
  std::uint32_t reference = archive::NONE;
};

// An `Archive` holding only the tables the planners read (no file behind it):
// each pack's `raw_len` is the sum of its chunks.
inline archive::Archive shaped_archive(const std::vector<PackShape>& packs) {
  archive::Archive archive;
  for (std::uint32_t p = 0; p < packs.size(); ++p) {
    archive.pack_first_chunk.push_back(archive.chunk_count());
    std::uint32_t offset = 0;
    for (const std::uint32_t len : packs[p].chunks) {
      archive.chunks.push_back({p, offset, len, len});
      archive.index.chunk_sizes.push_back(len);
      offset += len;
    }
    archive.index.packs.push_back({0, offset, offset, true});
    archive.index.pack_chunk_counts.push_back(static_cast<std::uint32_t>(packs[p].chunks.size()));
    archive.references.push_back(packs[p].reference);
  }
  archive.pack_first_chunk.push_back(archive.chunk_count());
  return archive;
}

// What a command printed, and how it ended ("ok" or the error and its causes, one
// per line).
struct CommandRun {
  std::string outcome;
  std::string out;
  std::string err;
};

inline CommandRun capture(const std::function<Result<void>()>& command) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Result<void> result = command();
  CommandRun run;
  run.out = ::testing::internal::GetCapturedStdout();
  run.err = ::testing::internal::GetCapturedStderr();
  run.outcome = outcome(result);
  return run;
}

struct ExtractOptions {
  std::uint64_t cache_units = 64;
  bool verify = true;
  std::vector<std::string> members;
};

inline CommandRun extract_run(const std::filesystem::path& archive, const std::filesystem::path& out_dir,
                              const ExtractOptions& options = {}) {
  return capture(
      [&] { return extract::run_extract(archive, out_dir, options.cache_units, options.verify, options.members); });
}

inline CommandRun test_run(const std::filesystem::path& archive) {
  return capture([&] { return extract::run_test(archive); });
}

inline std::string as_text(const ByteVector& bytes) { return {bytes.begin(), bytes.end()}; }

// Every path below `dir`, relative, sorted.
inline std::vector<std::string> tree_of(const std::filesystem::path& dir) {
  std::vector<std::string> paths;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    paths.push_back(item.path().lexically_relative(dir).string());
  }
  std::ranges::sort(paths);
  return paths;
}

}  // namespace kelp::testing
