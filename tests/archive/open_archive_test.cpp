/*
 * Checks what opening an archive accepts, refuses and derives, mostly by damaging a known good
 * sample. A typical case takes a fresh sample, applies one change, writes it to a temporary
 * directory, opens it and compares the outcome text, which is "ok" or an exact error message.
 * Where a case plants two faults, the expected text also fixes which check runs first. The sample
 * has 6 packs and 11 chunks, with chunks 4 and 10 stored as deltas, and most numbers in the cases
 * follow from that layout. Further tests call the size, file map and transform lookup functions
 * directly.
 */
#include "archive/archive.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "archive/archive_fixtures.hpp"

namespace kelp::archive {
namespace {

using testing::archive_around;
using testing::dir_entry;
using testing::file_entry;
using testing::outcome;
using testing::SampleArchive;
using testing::sample_archive;
using testing::TempDir;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Gives chunk `chunk` of the sample a new stored size, keeping its pack's lengths
// consistent (a raw pack's stored bytes change with it).
void resize_chunk(SampleArchive& archive, std::uint32_t chunk, std::uint32_t size) {
  DiskIndex& index = archive.index;
  std::size_t pack = 0;
  // Walks the running chunk total to find the owning pack. The `<=` also steps over packs without
  // chunks: for chunk 6 of the sample (counts 3, 3, 0, 2, 1, 2) it passes packs 0, 1 and the empty
  // pack 2, and stops at pack 3. `chunk` must exist, as nothing else ends the loop.
  for (std::uint32_t first = 0; first + index.pack_chunk_counts[pack] <= chunk; ++pack) {
    first += index.pack_chunk_counts[pack];
  }
  PackEntry& entry = index.packs[pack];
  // Must run before the chunk size is overwritten, because it subtracts the old size. Shrinking
  // chunk 4 from 10 bytes to 0 takes pack 1 from 3010 to 3000.
  entry.raw_len = entry.raw_len - index.chunk_sizes[chunk] + size;
  index.chunk_sizes[chunk] = size;
  // A raw pack has to have equal stored and raw lengths, or opening reports a corrupt pack, so the
  // stored length and the bytes themselves follow the new raw length.
  if (entry.raw) {
    entry.stored_len = entry.raw_len;
    archive.packs[pack].resize(entry.raw_len);
  }
}

// Writes the archive and reduces the result of opening it to text. The text is returned by value,
// so nothing refers to the directory once `dir` goes out of scope.
std::string open_outcome(const SampleArchive& archive) {
  const TempDir dir;
  return outcome(open_archive(archive.write(dir / "a.kelp")));
}

// `std::get` throws if the entry is a folder or a link, so callers pass the number of a file
// entry, such as 3 or 5 in the sample.
File& file_of(SampleArchive& archive, std::size_t entry) { return std::get<File>(archive.index.entries[entry].kind); }

struct Case {
  const char* what;
  // Edits the sample in place before it is written. It may change the index, the pack bytes or
  // both, and a mismatch between the two is often the point of the case.
  std::function<void(SampleArchive&)> change;
  std::string expected;
};

void expect_outcomes(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    // Built anew for each case, so a change cannot leak into the next one.
    SampleArchive archive = sample_archive();
    c.change(archive);
    EXPECT_EQ(open_outcome(archive), c.expected) << c.what;
  }
}

TEST(OpenArchive, DerivesTheChunkReferenceAndFilterTables) {
  const TempDir dir;
  const SampleArchive sample = sample_archive();
  const ByteVector bytes = sample.file_bytes();
  const Archive archive = open_archive(sample.write(dir / "a.kelp")).value();

  EXPECT_EQ(ByteVector(archive.bytes().begin(), archive.bytes().end()), bytes);
  // Entries and filters are kept in the index as they were stored; the decoded filters are a
  // separate table, checked below.
  EXPECT_EQ(archive.index.entries, sample.index.entries);
  EXPECT_EQ(archive.index.filters, sample.index.filters);
  EXPECT_EQ(archive.pack_count(), 6u);
  // Packs start at byte 8 and follow each other without gaps, so the index begins at 8 plus the
  // six stored lengths, which is 792.
  EXPECT_EQ(archive.index_location.offset, 8u + 600 + 40 + 9 + 100 + 5 + 30);
  // The index runs up to the last 24 bytes of the file.
  EXPECT_EQ(archive.index_location.offset + archive.index_location.length, bytes.size() - 24);
  // Has one element more than there are packs: pack p owns the chunks from element p up to, but
  // not including, element p + 1. The repeated 6 is pack 2, which has no chunks.
  EXPECT_EQ(archive.pack_first_chunk, (std::vector<std::uint32_t>{0, 3, 6, 6, 8, 9, 11}));
  // One element per pack, `NONE` where a pack has no reference. Packs 3 and 5 both refer to pack
  // 1.
  EXPECT_EQ(archive.references, (std::vector<std::uint32_t>{NONE, NONE, NONE, 1, NONE, 1}));
  // These hold absolute chunk numbers, while the stored list holds the distance of each chunk from
  // the one before.
  EXPECT_EQ(archive.filters, (std::vector<FilterEntry>{{5, 100}, {7, 99}}));

  struct Expected {
    // Offsets count within the unpacked pack and advance by the stored length, not the plain
    // length. Delta chunk 4 starts at 1000 and stores 10 bytes, so chunk 5 starts at 1010 although
    // chunk 4 stands for 1500 plain bytes.
    std::uint32_t pack, offset, stored_len, plain_len, base;
    std::uint8_t neighbours;
  };
  const Expected expected[] = {
      {0, 0, 100, 100, NONE, 0},      {0, 100, 200, 200, NONE, 0},   {0, 300, 300, 300, NONE, 0},
      {1, 0, 1000, 1000, NONE, 0},    {1, 1000, 10, 1500, 3, 1},     {1, 1010, 2000, 2000, NONE, 0},
      {3, 0, 4096, 4096, NONE, 0},    {3, 4096, 4096, 4096, NONE, 0}, {4, 0, 5, 5, NONE, 0},
      {5, 0, 700, 700, NONE, 0},      {5, 700, 300, 600, 0, 2},
  };
  // Stops the test on a mismatch, since the loop indexes `expected` with the archive's own chunk
  // count.
  ASSERT_EQ(archive.chunk_count(), std::size(expected));
  for (std::uint32_t n = 0; n < archive.chunk_count(); ++n) {
    const ChunkRef& chunk = archive.chunks[n];
    const Expected& want = expected[n];
    EXPECT_EQ(chunk.pack, want.pack) << n;
    EXPECT_EQ(chunk.offset, want.offset) << n;
    EXPECT_EQ(chunk.stored_len, want.stored_len) << n;
    EXPECT_EQ(chunk.plain_len, want.plain_len) << n;
    EXPECT_EQ(chunk.base, want.base) << n;
    EXPECT_EQ(chunk.neighbours, want.neighbours) << n;
  }
  for (std::uint32_t p = 0; p < archive.pack_count(); ++p) {
    EXPECT_TRUE(std::ranges::equal(archive.stored_pack(p), sample.packs[p])) << p;
  }
}

TEST(OpenArchive, KeepsNoDescriptorOpen) {
  const TempDir dir;
  const auto path = sample_archive().write(dir / "a.kelp");
  const auto open_descriptors = [] {
    // The iterator holds a descriptor of its own while it counts. Both counts include it, so it
    // cancels out in the comparison. The path exists only where procfs is mounted, as on Linux.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  };
  const auto before = open_descriptors();
  // Stays alive until after the second count; a descriptor closed only by the archive's destructor
  // would therefore still show up.
  const auto archive = open_archive(path);
  ASSERT_TRUE(archive);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(OpenArchive, ReportsFilesThatCannotBeOpened) {
  const TempDir dir;
  const auto missing = dir / "missing.kelp";
  // The failed action comes first and its cause follows on a second line, here the text of errno
  // 2.
  EXPECT_EQ(outcome(open_archive(missing)), "open " + missing.string() + "\nNo such file or directory (os error 2)");
}

TEST(OpenArchive, ReportsContainerAndDecodingFailures) {
  const TempDir dir;
  // The byte is dropped before compression, so the zstd frame is intact and the failure comes from
  // decoding the index, not from decompressing it.
  ByteVector truncated = encode_index(sample_archive().index);
  truncated.pop_back();
  const std::pair<ByteVector, std::string> cases[] = {
      {ByteVector{}, "not a kelp archive"},
      {ByteVector(100, 'x'), "not a kelp archive"},
      {archive_around(as_bytes("not zstd")), "corrupt index\nUnknown frame descriptor"},
      {archive_around(compress_index(truncated).value()), "corrupt index\nio error: unexpected end of file"},
  };
  for (const auto& [bytes, expected] : cases) {
    testing::write_file(dir / "a.kelp", bytes);
    EXPECT_EQ(outcome(open_archive(dir / "a.kelp")), expected);
  }
}

TEST(OpenArchive, ChecksCountsAndChunkPlacement) {
  expect_outcomes({
      {"fewer chunk counts than packs", [](auto& a) { a.index.pack_chunk_counts.pop_back(); }, "corrupt index"},
      {"more chunk counts than packs", [](auto& a) { a.index.pack_chunk_counts.push_back(0); }, "corrupt index"},
      {"a chunk size nobody owns", [](auto& a) { a.index.chunk_sizes.push_back(0); }, "corrupt index"},
      {"packs count more chunks than exist", [](auto& a) { a.index.chunk_sizes.pop_back(); }, "corrupt index"},
      {"raw pack stored and raw lengths differ", [](auto& a) { a.index.packs[4].stored_len = 6; }, "corrupt pack 4"},
      {"pack expands beyond 32768 times",
       [](auto& a) {
         // Pack 1 is cut to a single stored byte, which makes the expansion limit 32768 raw bytes.
         // Its chunks 3 and 4 take 1010 of them, so a size of 31759 for chunk 5 gives 32769, one
         // too many.
         a.index.packs[1].stored_len = 1;
         a.packs[1].resize(1);
         resize_chunk(a, 5, 32768 - 1010 + 1);
       },
       "corrupt pack 1"},
      {"pack expands exactly 32768 times",
       [](auto& a) {
         // The same set-up with chunk 5 at 31758, which brings the raw length to exactly 32768 and
         // is still accepted.
         a.index.packs[1].stored_len = 1;
         a.packs[1].resize(1);
         resize_chunk(a, 5, 32768 - 1010);
       },
       "ok"},
      {"empty pack with raw length 5", [](auto& a) { a.index.packs[2].raw_len = 5; }, "corrupt pack 2"},
      {"chunks one byte short of their pack", [](auto& a) { a.index.packs[1].raw_len += 1; }, "corrupt pack 1"},
      {"chunks one byte beyond their pack", [](auto& a) { a.index.packs[1].raw_len -= 1; }, "chunk outside pack"},
      {"chunk sizes checked before pack table",
       [](auto& a) {
         // Two faults at once: chunks that add up to 3010 in a pack of 3011, and a stray stored
         // byte after pack 0. The first must be the one reported.
         a.index.packs[1].raw_len += 1;
         a.packs[0].push_back(0);
       },
       "corrupt pack 1"},
      // The writer never stores an empty chunk.
      {"an empty chunk", [](auto& a) { resize_chunk(a, 4, 0); }, "corrupt pack 1"},
  });
}

// An archive around an index of empty sequences but for `field` (0 to 8), which
// holds `count` copies of `element`: what a few kilobytes of compressed index can
// announce.
ByteVector archive_announcing(int field, std::uint64_t count, Bytes element) {
  ByteVector encoded;
  for (int f = 0; f < 9; ++f) {
    // An index is nine sequences, each led by a 64-bit count. The fields that are not chosen
    // consist of a zero count alone.
    append_le<std::uint64_t>(encoded, f == field ? count : 0);
    if (f == field) {
      for (std::uint64_t i = 0; i < count; ++i) append_bytes(encoded, element);
    }
  }
  // With `ZSTD_compressBound` bytes of room the compression cannot run out of space; the buffer is
  // then cut to the size really written.
  ByteVector frame(ZSTD_compressBound(encoded.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), encoded.data(), encoded.size(), 1));
  return archive_around(frame);
}

TEST(OpenArchive, TablesCannotOutgrowWhatTheArchiveAccountsFor) {
  // Each would decode within the 256 MiB index limit, but the tables built from it
  // would not fit in that limit.
  ByteVector folder;
  // One encoded folder entry takes 25 bytes: the name length, the name, the mode (octal, directory
  // type with permissions 0755) and two zero fields. Three million of them decode to about 75 MB,
  // well below 256 MiB.
  append_le<std::uint64_t>(folder, 1);
  folder.push_back('d');
  append_le<std::uint32_t>(folder, 040755);
  append_le<std::int64_t>(folder, 0);
  append_le<std::uint32_t>(folder, 0);
  const ByteVector folders = archive_announcing(4, 3'000'000, folder);

  ByteVector one_byte;
  append_le<std::uint32_t>(one_byte, 1);
  const std::uint32_t chunks = 4'000'000;
  // The pack holds real content of four million bytes, so that its raw length agrees with the sum
  // of its one-byte chunks.
  ByteVector pack(ZSTD_compressBound(chunks));
  const ByteVector content(chunks, 'a');
  pack.resize(ZSTD_compress(pack.data(), pack.size(), content.data(), content.size(), 1));
  // Chunk sizes come third, after one pack and its chunk count.
  ByteVector encoded;
  // Written by hand because several fields are filled: one pack at offset 8 with its stored
  // length, raw length and a zero raw flag, then its chunk count, then the chunk sizes. At four
  // bytes per size the index decodes to about 16 MB.
  append_le<std::uint64_t>(encoded, 1);
  append_le<std::uint64_t>(encoded, 8);
  append_le<std::uint32_t>(encoded, static_cast<std::uint32_t>(pack.size()));
  append_le<std::uint32_t>(encoded, chunks);
  encoded.push_back(0);
  append_le<std::uint64_t>(encoded, 1);
  append_le<std::uint32_t>(encoded, chunks);
  append_le<std::uint64_t>(encoded, chunks);
  for (std::uint32_t i = 0; i < chunks; ++i) append_bytes(encoded, one_byte);
  for (int f = 3; f < 9; ++f) append_le<std::uint64_t>(encoded, 0);
  ByteVector frame(ZSTD_compressBound(encoded.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), encoded.data(), encoded.size(), 1));
  const ByteVector one_byte_chunks = archive_around(frame, {pack});

  for (const auto& [what, bytes] : {std::pair{"3 million folders", &folders}, {"4 million chunks", &one_byte_chunks}}) {
    const TempDir dir;
    testing::write_file(dir / "a.kelp", *bytes);
    // Shows that the refusal matters: a file below 200,000 bytes is enough to announce such
    // tables.
    EXPECT_LT(bytes->size(), 200'000u) << what;
    EXPECT_EQ(outcome(open_archive(dir / "a.kelp")), "index larger than 256.00 MiB: corrupt archive") << what;
  }
}

// The sample's records are chunk 4 on base 3 and chunk 10 on base 0. Records must be in strictly
// ascending chunk order, and a base must be another existing chunk that is not itself a delta.
// Chunk 4 stores 10 bytes, so its expansion limit is 327680 plain bytes.
TEST(OpenArchive, ChecksDeltas) {
  expect_outcomes({
      {"chunk out of range", [](auto& a) { a.index.deltas[1].chunk = 11; }, "corrupt delta"},
      {"base is the chunk", [](auto& a) { a.index.deltas[0].base = 4; }, "corrupt delta"},
      {"base out of range", [](auto& a) { a.index.deltas[0].base = 11; }, "corrupt delta"},
      {"chunks 4 then 4", [](auto& a) { a.index.deltas[1].chunk = 4; }, "corrupt delta"},
      {"descending chunks", [](auto& a) { std::swap(a.index.deltas[0], a.index.deltas[1]); }, "corrupt delta"},
      {"plain length of 16 MiB",
       [](auto& a) {
         // Chunk 9 goes between chunks 4 and 10 to keep the order, with a zero mask in the
         // matching place. It stores 700 bytes, whose expansion limit of 22937600 lies above 16
         // MiB, so only the fixed cap is tested.
         a.index.deltas.insert(a.index.deltas.begin() + 1, {9, 3, 16777216});
         a.index.neighbours = {1, 0, 2};
       },
       "ok"},
      {"plain length over 16 MiB",
       [](auto& a) {
         a.index.deltas.insert(a.index.deltas.begin() + 1, {9, 3, 16777217});
         a.index.neighbours = {1, 0, 2};
       },
       "corrupt delta"},
      {"plain length 32768 times the stored length", [](auto& a) { a.index.deltas[0].plain_len = 327680; }, "ok"},
      {"plain length beyond 32768 times", [](auto& a) { a.index.deltas[0].plain_len = 327681; }, "corrupt delta"},
      {"base 4 while chunk 4 is a delta", [](auto& a) { a.index.deltas[1].base = 4; }, "chained delta"},
      {"base becomes a delta in a later record",
       [](auto& a) {
         // Chunk 4 names chunk 10 as its base before the record that makes chunk 10 a delta. A
         // check that looked only at earlier records would miss it.
         a.index.deltas = {{4, 10, 1500}, {10, 0, 600}};
         a.index.neighbours.clear();
       },
       "chained delta"},
      {"delta checks come before the pack table",
       [](auto& a) {
         // The stray byte after pack 0 would be a pack table error by itself; the delta error has
         // to win.
         a.index.deltas[1].chunk = 11;
         a.packs[0].push_back(0);
       },
       "corrupt delta"},
  });
}

// Each delta has one mask. Bit 1 adds the chunk before the base to the dictionary and bit 2 the
// chunk after it, so bit 1 needs a base above 0 and bit 2 a base below the last chunk. Neighbours
// may not be deltas either: mask 2 on base 3 picks chunk 4. In the size cases, base 3 and its
// neighbour chunk 2, which has 300 bytes, together may reach 1 MiB.
TEST(OpenArchive, ChecksNeighbourMasks) {
  expect_outcomes({
      {"one mask more", [](auto& a) { a.index.neighbours.push_back(0); }, "corrupt delta neighbours"},
      {"one mask fewer", [](auto& a) { a.index.neighbours.pop_back(); }, "corrupt delta neighbours"},
      {"all-zero masks, one fewer", [](auto& a) { a.index.neighbours = {0}; }, "corrupt delta neighbours"},
      {"all-zero masks", [](auto& a) { a.index.neighbours = {0, 0}; }, "ok"},
      {"mask 4", [](auto& a) { a.index.neighbours[0] = 4; }, "corrupt delta neighbours"},
      {"mask 1 with base 0", [](auto& a) { a.index.neighbours[1] = 1; }, "corrupt delta neighbours"},
      {"mask 2 with the last chunk as base",
       [](auto& a) {
         // Replacing the whole list also drops the record that made chunk 10 a delta. Chunk 10 is
         // then a valid base, and the missing chunk 11 is the only fault.
         a.index.deltas = {{4, 10, 1500}};
         a.index.neighbours = {2};
       },
       "corrupt delta neighbours"},
      {"mask 1 with the last chunk as base",
       [](auto& a) {
         a.index.deltas = {{4, 10, 1500}};
         a.index.neighbours = {1};
       },
       "ok"},
      {"neighbour is a delta", [](auto& a) { a.index.neighbours[0] = 2; }, "chained delta"},
      {"dictionary of exactly 1 MiB", [](auto& a) { resize_chunk(a, 3, 1048576 - 300); }, "ok"},
      {"dictionary one byte over 1 MiB", [](auto& a) { resize_chunk(a, 3, 1048576 - 300 + 1); },
       "delta dictionary too large"},
      {"mask 0 leaves the dictionary unbounded",
       [](auto& a) {
         // The base alone is already over 1 MiB, yet the archive opens: the dictionary limit
         // applies only when a mask adds neighbours.
         resize_chunk(a, 3, 1048577);
         a.index.neighbours[0] = 0;
       },
       "ok"},
  });
}

TEST(OpenArchive, ChecksTheTransformTable) {
  // File entry 3 has 4603 stored bytes, and a deflate original may have twice the stored size plus
  // 65536, here 74742.
  const std::uint64_t deflate_limit = 2 * 4603 + 65536;
  const std::uint64_t jpeg_limit = 134217728;
  expect_outcomes({
      {"file out of range", [](auto& a) { a.index.xforms[1].file = 6; }, "corrupt xform table"},
      {"files not ascending", [](auto& a) { a.index.xforms[1].file = 3; }, "corrupt xform table"},
      {"entry is a folder", [](auto& a) { a.index.xforms[0].file = 0; }, "corrupt xform table: not a file"},
      {"entry is a link", [](auto& a) { a.index.xforms[0].file = 2; }, "corrupt xform table: not a file"},
      {"deflate original at the limit", [&](auto& a) { a.index.xforms[0].size = deflate_limit; }, "ok"},
      {"deflate original one byte over", [&](auto& a) { a.index.xforms[0].size = deflate_limit + 1; },
       "corrupt xform table: size"},
      {"deflate limit saturates",
       [](auto& a) {
         // Doubling 2^63 overflows 64 bits. The bound then stays at the largest value instead of
         // wrapping to a small one, so even an original of `U64_MAX` passes.
         file_of(a, 3).size = U64_MAX / 2 + 1;
         a.index.xforms[0].size = U64_MAX;
       },
       "ok"},
      {"jpeg sizes at the limit",
       [&](auto& a) {
         // The jpeg limit of 128 MiB holds for the entry and the original separately, so both are
         // put on it together.
         file_of(a, 5).size = jpeg_limit;
         a.index.xforms[1].size = jpeg_limit;
       },
       "ok"},
      {"jpeg entry too large", [&](auto& a) { file_of(a, 5).size = jpeg_limit + 1; },
       "corrupt xform table: jpeg size"},
      {"jpeg original too large", [&](auto& a) { a.index.xforms[1].size = jpeg_limit + 1; },
       "corrupt xform table: jpeg size"},
      {"jpeg without a deflate bound", [](auto& a) { a.index.xforms[1].size = 100000000; }, "ok"},
  });
}

// The size rule of transform records is one function, which opening applies to
// every record and a writer to every transform it keeps: both give the same
// outcome for every record.
TEST(CheckXformSizes, IsTheRuleOpeningApplies) {
  constexpr std::uint64_t JPEG_MAX = 134217728;
  const std::string size = "corrupt xform table: size";
  const std::string jpeg_size = "corrupt xform table: jpeg size";
  // In the case just below saturation, twice the stored size plus 65536 comes to `U64_MAX` -
  // 65537, which still fits, so an original of `U64_MAX` is refused.
  const struct {
    const char* what;
    XformKind kind;
    std::uint64_t original;
    std::uint64_t stored;
    std::string expected;
  } cases[] = {
      {"deflate at the bound", XformKind::Deflate, 2 * 1000 + 65536, 1000, "ok"},
      {"deflate one byte over", XformKind::Deflate, 2 * 1000 + 65537, 1000, size},
      {"deflate of an empty stream", XformKind::Deflate, 65536, 0, "ok"},
      {"deflate of an empty stream, one byte over", XformKind::Deflate, 65537, 0, size},
      {"deflate smaller than its stream", XformKind::Deflate, 10, 1000000, "ok"},
      {"deflate bound saturates", XformKind::Deflate, U64_MAX, U64_MAX / 2 + 1, "ok"},
      {"deflate bound just below saturation", XformKind::Deflate, U64_MAX, U64_MAX / 2 - 65536, size},
      {"jpeg at the limits", XformKind::Jpeg, JPEG_MAX, JPEG_MAX, "ok"},
      {"jpeg original one byte over", XformKind::Jpeg, JPEG_MAX + 1, 1000, jpeg_size},
      {"jpeg stream one byte over", XformKind::Jpeg, 1000, JPEG_MAX + 1, jpeg_size},
      {"jpeg has no deflate bound", XformKind::Jpeg, 100000000, 1000, "ok"},
  };
  for (const auto& c : cases) {
    // Runs the rule directly first; the same numbers then go through a whole archive and must give
    // the same text.
    EXPECT_EQ(outcome(check_xform_sizes(c.kind, c.original, c.stored)), c.expected) << c.what;
    SampleArchive archive = sample_archive();
    archive.index.xforms[0].kind = c.kind;
    archive.index.xforms[0].size = c.original;
    // The stored size of a transform is the size in its file entry. The entry's map is left as it
    // was, since opening does not compare the two.
    file_of(archive, archive.index.xforms[0].file).size = c.stored;
    EXPECT_EQ(open_outcome(archive), c.expected) << c.what;
  }
}

// Pairs are (pack, reference). The reference must be an earlier pack without a reference of its
// own, and packs must be strictly ascending. A raw pack cannot have a reference but may serve as
// one.
TEST(OpenArchive, ChecksPackReferences) {
  expect_outcomes({
      {"(3, 1) and (5, 3)", [](auto& a) { a.index.pack_refs = {{3, 1}, {5, 3}}; }, "chained pack reference"},
      {"(3, 3)", [](auto& a) { a.index.pack_refs = {{3, 3}}; }, "corrupt pack reference"},
      {"reference after the pack", [](auto& a) { a.index.pack_refs = {{3, 5}}; }, "corrupt pack reference"},
      {"pack out of range", [](auto& a) { a.index.pack_refs = {{6, 1}}; }, "corrupt pack reference"},
      {"packs not ascending", [](auto& a) { a.index.pack_refs = {{5, 1}, {3, 1}}; }, "corrupt pack reference"},
      {"same pack twice", [](auto& a) { a.index.pack_refs = {{3, 1}, {3, 2}}; }, "corrupt pack reference"},
      {"raw pack compressed against another", [](auto& a) { a.index.pack_refs = {{4, 1}}; },
       "corrupt pack reference"},
      {"raw pack as the reference", [](auto& a) { a.index.pack_refs = {{5, 4}}; }, "ok"},
  });
}

TEST(OpenArchive, ChecksTheFilterList) {
  // Puts the list in the index exactly as given, without coding it, so the first number of a pair
  // is the distance from the previous chunk: {5, 100}, {0, 7} names chunk 5 twice. Likewise 2 +
  // 4294967295 would wrap to chunk 1 in 32 bits and look valid. The inner lambda copies `stored`
  // because it outlives this call.
  const auto filters = [](std::vector<FilterEntry> stored) {
    return [stored](SampleArchive& a) { a.index.filters = stored; };
  };
  expect_outcomes({
      {"(5, 100) and (0, 7)", filters({{5, 100}, {0, 7}}), "corrupt filter list"},
      {"first chunk 0", filters({{0, 1}, {5, 1}}), "ok"},
      {"chunk out of range", filters({{11, 0}}), "corrupt filter list"},
      {"last plain chunk", filters({{9, 0}}), "ok"},
      {"delta chunk", filters({{4, 0}}), "corrupt filter list"},
      {"chunk number beyond 32 bits", filters({{2, 0}, {4294967295, 0}}), "corrupt filter list"},
      {"filters without chunks",
       [](auto& a) {
         // Starts from an archive without chunks, where even chunk 0 is out of range.
         a = SampleArchive{};
         a.index.filters = {{0, 0}};
       },
       "corrupt filter list"},
  });
}

TEST(OpenArchive, ChecksThePackArea) {
  expect_outcomes({
      {"first pack at offset 9",
       [](auto& a) {
         a = SampleArchive{};
         // An empty pack with a matching chunk count of 0, so its offset of 9 instead of 8 is the
         // only fault.
         a.index.packs = {{9, 0, 0, false}};
         a.index.pack_chunk_counts = {0};
       },
       "corrupt pack table"},
      {"gap between two packs", [](auto& a) { a.packs[1].push_back(0); }, "corrupt pack table"},
      {"gap before the index", [](auto& a) { a.packs.back().push_back(0); }, "corrupt pack table"},
      {"no packs and an index at 8", [](auto& a) { a = SampleArchive{}; }, "ok"},
      {"only folders", [](auto& a) { a = SampleArchive{{.entries = {dir_entry("a"), dir_entry("a/b")}}, {}}; },
       "ok"},
  });
}

TEST(FileMapSize, AddsPlainLengthsAndChecksTheMap) {
  const TempDir dir;
  const Archive archive = open_archive(sample_archive().write(dir / "a.kelp")).value();
  const std::uint32_t all_chunks = archive.chunk_count();
  // Sizes count plain bytes: chunks 3 to 5 give 4500, and with 100 zeros and a tail of 3 that
  // makes 4603. A tail of delta chunk 4 may reach its 1500 plain bytes, not just the 10 stored. An
  // empty span may start right at the end, at chunk 11, but not beyond it. Pieces are checked in
  // order, so the last case reports the bad span before the overflow.
  const std::pair<FileMap, std::string> cases[] = {
      {{}, "0"},
      {{Span{0, 3}}, "600"},
      {{Span{3, 3}, Zero{100}, Tail{8, 3}}, "4603"},
      {{Span{0, all_chunks}}, "14597"},
      {{Span{all_chunks, 0}}, "0"},
      {{Span{all_chunks + 1, 0}}, "bad span"},
      {{Span{10, 2}}, "bad span"},
      {{Span{0xFFFFFFFF, 2}}, "bad span"},
      {{Tail{4, 1500}}, "1500"},
      {{Tail{4, 1501}}, "bad tail"},
      {{Tail{all_chunks, 0}}, "bad chunk id"},
      {{Zero{U64_MAX}, Tail{0, 0}}, std::to_string(U64_MAX)},
      {{Zero{U64_MAX}, Zero{1}}, "file size overflow"},
      {{Zero{U64_MAX - 99}, Span{0, 1}}, "file size overflow"},
      {{Span{0, 1}, Span{12, 1}, Zero{U64_MAX}}, "bad span"},
  };
  for (const auto& [map, expected] : cases) {
    const auto size = file_map_size(archive, map);
    // `outcome` is used only for failures; a success is compared by its number.
    EXPECT_EQ(size ? std::to_string(*size) : outcome(size), expected) << expected;
  }
}

TEST(FileMapSize, NoChunkCanBeNamedInAnArchiveWithoutChunks) {
  const TempDir dir;
  const Archive archive = open_archive(SampleArchive{}.write(dir / "a.kelp")).value();
  EXPECT_EQ(outcome(file_map_size(archive, {Span{0, 1}})), "bad span");
  // Differs from an archive with chunks, where an empty span at the end is accepted: with no
  // chunks, no span is valid, whatever its length.
  EXPECT_EQ(outcome(file_map_size(archive, {Span{0, 0}})), "bad span");
  EXPECT_EQ(outcome(file_map_size(archive, {Tail{0, 0}})), "bad chunk id");
  EXPECT_EQ(file_map_size(archive, {Zero{5}}).value(), 5u);
}

TEST(XformFor, FindsTheRecordOfAnEntry) {
  const TempDir dir;
  SampleArchive sample;
  for (std::uint32_t i = 0; i < 100; ++i) {
    std::string name = "f";  // appended rather than added: GCC 12 warns wrongly on "f" + string
    name += std::to_string(i);
    sample.index.entries.push_back(file_entry(name, 0, {}));
    // Records go to entries 1, 4, 7 and so on up to 97, which leaves gaps before, between and
    // after them. The original size `i` stays far below the 65536 allowed for an empty stored
    // stream.
    if (i % 3 == 1) sample.index.xforms.push_back({i, XformKind::Deflate, i, {}});
  }
  const Archive archive = open_archive(sample.write(dir / "a.kelp")).value();
  // Runs two past the last entry. Number 100 also fits the pattern but has no entry, hence the
  // extra `i < 100` below.
  for (std::uint32_t i = 0; i < 102; ++i) {
    const XformMeta* xform = xform_for(archive, i);
    if (i % 3 == 1 && i < 100) {
      ASSERT_NE(xform, nullptr) << i;
      EXPECT_EQ(xform->file, i);
    } else {
      EXPECT_EQ(xform, nullptr) << i;
    }
  }
  // The marker for "no entry" must find nothing too, so callers can pass it without a check.
  EXPECT_EQ(xform_for(archive, NONE), nullptr);
}

}  // namespace
}  // namespace kelp::archive
