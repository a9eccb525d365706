/*
 * Pins down the index's binary form byte by byte and checks that decoding copes with damaged or
 * hostile-sized input. Expected bytes are built field by field with a small chained writer,
 * independently of the encoder under test, and then compared with its output or fed to the
 * decoder. Replaced global allocation functions record the largest request while a probe object is
 * alive, which lets a test prove that a huge count in the input does not cause a huge allocation.
 * The remaining tests cover the memory budget, the difference coding of filters and the digest of
 * a file map.
 */
#include "archive/index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string>

#include "archive/archive_fixtures.hpp"

// Every allocation of this test program goes through here so that a test can see
// the largest single request made while a probe is active.
namespace {
// Both atomics are constant-initialized, so they are ready even for allocations made by static
// initializers before main.
std::atomic<bool> probing{false};
std::atomic<std::size_t> largest_request{0};
}  // namespace

// The replacement pairs malloc with free; GCC cannot see through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (probing.load(std::memory_order_relaxed)) {
    std::size_t seen = largest_request.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange reloads `seen` with the current value,
    // so the loop ends either when this size is stored or when another thread has stored one at
    // least as large.
    while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would look like a failure here, while operator new has to
  // return a non-null pointer for size 0. Asking for one byte avoids that.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both forms are replaced because the compiler may call either one, and the memory came from
// malloc. The library's default array forms forward to these functions.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kelp::archive {
namespace {

using testing::filled_digest;
using testing::sample_archive;

// Records the largest allocation made during its lifetime.
class AllocationProbe {
 public:
  AllocationProbe() {
    // Cleared before recording starts, so a result left by an earlier probe doesn't count. The
    // state is global: two probes alive together would reset and stop each other.
    largest_request = 0;
    probing = true;
  }
  ~AllocationProbe() { probing = false; }
  // A copy's destructor would switch recording off while the original was still in use.
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;
  [[nodiscard]] std::size_t largest() const { return largest_request; }
};

// Little-endian byte sequences written out field by field.
class Encoded {
 public:
  Encoded& u8(std::uint8_t value) { return raw({value}); }
  Encoded& u32(std::uint32_t value) { return integer(value); }
  Encoded& u64(std::uint64_t value) { return integer(value); }
  // The conversion to unsigned keeps the two's complement bits, so -2 is written as FE followed by
  // seven FF bytes.
  Encoded& i64(std::int64_t value) { return integer(static_cast<std::uint64_t>(value)); }
  Encoded& raw(std::initializer_list<std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  // A string is its 64-bit byte count and then the bytes, with no terminator: "ab" takes ten
  // bytes.
  Encoded& text(std::string_view text) {
    u64(text.size());
    append_bytes(bytes_, as_bytes(text));
    return *this;
  }
  // A digest has a fixed size, so no count goes before it.
  Encoded& digest(const Digest& digest) {
    append_bytes(bytes_, digest);
    return *this;
  }
  // An empty sequence is just a zero count. Tests use this to get to a later field: four of them
  // lead to the entries, five to the xforms.
  Encoded& empty_sequences(int count) {
    for (int i = 0; i < count; ++i) u64(0);
    return *this;
  }
  [[nodiscard]] const ByteVector& bytes() const { return bytes_; }

 private:
  template <class T>
  Encoded& integer(T value) {
    // The width written follows from the argument's type, so the callers' exact integer types
    // matter.
    append_le(bytes_, value);
    return *this;
  }
  ByteVector bytes_;
};

// Decodes with no memory limit.
Result<DiskIndex> decode(Bytes encoded) {
  MemoryBudget unlimited(UINT64_MAX);
  return decode_index(encoded, unlimited);
}

std::string decoding_error(Bytes encoded) {
  const auto decoded = decode(encoded);
  // An unexpected success comes back as text, so the caller's comparison fails with a readable
  // value.
  if (decoded) return "decoded";
  EXPECT_TRUE(decoded.error().causes().empty());
  return decoded.error().message();
}

// An index with one element in every sequence and every variant of every enum.
DiskIndex every_field_kind() {
  // The numbers need not fit together: the delta names chunk 1 although there is one chunk, and
  // the pack reference names pack 1 although there is one pack. Encoding and decoding carry such
  // values unchanged, without checking them against each other.
  DiskIndex index;
  index.packs = {{8, 5, 5, true}};
  index.pack_chunk_counts = {1};
  index.chunk_sizes = {5};
  index.deltas = {{1, 0, 7}};
  index.entries = {
      {"d", 040755, -1, Dir{}},
      {"l", 0120777, 2, Symlink{"t"}},
      {"f", 0100444, 3, File{3, {Zero{2}, Span{0, 1}, Tail{0, 1}}, filled_digest(0xAA)}},
  };
  index.xforms = {{2, XformKind::Deflate, 9, filled_digest(0xBB)}};
  index.pack_refs = {{1, 0}};
  index.filters = {{0, 16}};
  index.neighbours = {3};
  return index;
}

TEST(IndexEncoding, EmptyIndexIsNineZeroCounts) {
  // Nine counts of 8 bytes each make 72.
  EXPECT_EQ(encode_index({}), ByteVector(72, 0));
  EXPECT_EQ(decode(ByteVector(72, 0)).value(), DiskIndex{});
}

TEST(IndexEncoding, FoldersOnlyIndexHasEightEmptySequencesAroundTheEntries) {
  DiskIndex index;
  index.entries = {{"ab", 040755, 1, Dir{}}};
  // The single entry takes 26 bytes between two runs of four zero counts. Its mode, octal 040755,
  // is 0x41ED, so ED is stored first.
  const ByteVector expected = {
      0, 0, 0, 0, 0, 0, 0, 0,  // packs
      0, 0, 0, 0, 0, 0, 0, 0,  // pack_chunk_counts
      0, 0, 0, 0, 0, 0, 0, 0,  // chunk_sizes
      0, 0, 0, 0, 0, 0, 0, 0,  // deltas
      1, 0, 0, 0, 0, 0, 0, 0,  // one entry
      2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b',  // path
      0xED, 0x41, 0, 0,        // mode 0o40755
      1, 0, 0, 0, 0, 0, 0, 0,  // mtime
      0, 0, 0, 0,              // Kind::Dir
      0, 0, 0, 0, 0, 0, 0, 0,  // xforms
      0, 0, 0, 0, 0, 0, 0, 0,  // pack_refs
      0, 0, 0, 0, 0, 0, 0, 0,  // filters
      0, 0, 0, 0, 0, 0, 0, 0,  // neighbours
  };
  EXPECT_EQ(encode_index(index), expected);
}

TEST(IndexEncoding, EveryFieldKindEncodesToItsExactBytes) {
  Encoded expected;
  expected.u64(1).u64(8).u32(5).u32(5).u8(1);  // packs: offset, stored_len, raw_len, raw
  expected.u64(1).u32(1);                      // pack_chunk_counts
  expected.u64(1).u32(5);                      // chunk_sizes
  expected.u64(1).u32(1).u32(0).u32(7);        // deltas: chunk, base, plain_len
  expected.u64(3);                             // entries
  expected.text("d").u32(040755).i64(-1).u32(0);
  // After the modification time comes a 32-bit kind number, 0 for a folder, 1 for a link and 2 for
  // a file, and then what that kind holds: nothing, the target, or size, map and digest.
  expected.text("l").u32(0120777).i64(2).u32(1).text("t");
  expected.text("f").u32(0100444).i64(3).u32(2).u64(3);
  // Segments have their own numbering: Zero is 0 with a 64-bit length, Span is 1 and Tail is 2,
  // each with two 32-bit numbers.
  expected.u64(3).u32(0).u64(2).u32(1).u32(0).u32(1).u32(2).u32(0).u32(1);  // Zero, Span, Tail
  expected.digest(filled_digest(0xAA));
  expected.u64(1).u32(2).u32(1).u64(9).digest(filled_digest(0xBB));  // xforms: Deflate
  expected.u64(1).u32(1).u32(0);                                      // pack_refs
  expected.u64(1).u32(0).u32(16);                                     // filters
  expected.u64(1).u8(3);                                              // neighbours
  EXPECT_EQ(encode_index(every_field_kind()), expected.bytes());
  // The builder itself writes little-endian: spot-check against literal bytes.
  EXPECT_EQ(Encoded().u32(0x01020304).i64(-2).bytes(),
            (ByteVector{4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(IndexEncoding, RoundTrips) {
  DiskIndex extremes = every_field_kind();
  extremes.packs.push_back({~std::uint64_t{0}, ~0u, ~0u, false});
  // The path is not valid UTF-8, and its length of 10 takes in the literal's terminating zero
  // byte, so paths must survive as plain bytes.
  extremes.entries.push_back({std::string("bad\xFF\xC0name", 10), ~0u, INT64_MIN, Symlink{""}});
  extremes.entries.push_back({"", 0, INT64_MAX, File{~std::uint64_t{0}, {Zero{~std::uint64_t{0}}}, {}}});
  extremes.xforms.push_back({~0u, XformKind::Jpeg, 0, {}});
  for (const DiskIndex& index : {DiskIndex{}, every_field_kind(), extremes, sample_archive().index}) {
    EXPECT_EQ(decode(encode_index(index)).value(), index);
  }
}

TEST(IndexDecoding, IgnoresBytesAfterTheRecord) {
  const DiskIndex index = sample_archive().index;
  ByteVector encoded = encode_index(index);
  append_bytes(encoded, as_bytes("trailing bytes, even an enum number 7"));
  EXPECT_EQ(decode(encoded).value(), index);
}

// The counts fix where the record ends, so every proper prefix, even the empty one, runs out of
// input before the last field is complete.
TEST(IndexDecoding, EveryTruncationEndsTheInput) {
  const ByteVector encoded = encode_index(sample_archive().index);
  for (std::size_t length = 0; length < encoded.size(); ++length) {
    EXPECT_EQ(decoding_error(Bytes(encoded).first(length)), "io error: unexpected end of file")
        << "cut at " << length;
  }
}

TEST(IndexDecoding, RejectsInvalidBoolsAndEnumNumbers) {
  const std::string kind_range = "expected variant index 0 <= i < 3";
  struct Case {
    const char* what;
    ByteVector input;
    std::string error;
  };
  const auto entry_of_kind = [](std::uint32_t kind) {
    // The chain returns a reference to a temporary, but the lambda's deduced return type drops the
    // reference, so callers get a copy they can go on appending to.
    return Encoded().empty_sequences(4).u64(1).text("a").u32(0).i64(0).u32(kind);
  };
  // Each input stops right after the bad number. The error must therefore be raised as soon as
  // that number is read, or the result would be the end-of-file message instead.
  const Case cases[] = {
      {"raw flag 2", Encoded().u64(1).u64(8).u32(1).u32(1).u8(2).bytes(),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"raw flag 255", Encoded().u64(1).u64(8).u32(1).u32(1).u8(255).bytes(),
       "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"kind 3", entry_of_kind(3).bytes(), "invalid value: integer `3`, " + kind_range},
      {"kind 2^32-1", entry_of_kind(~0u).bytes(), "invalid value: integer `4294967295`, " + kind_range},
      {"segment 3", entry_of_kind(2).u64(0).u64(1).u32(3).bytes(), "invalid value: integer `3`, " + kind_range},
      {"xform kind 2", Encoded().empty_sequences(5).u64(1).u32(0).u32(2).bytes(),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoding_error(c.input), c.error) << c.what;
}

TEST(IndexDecoding, HugeCountsFailWithoutLargeAllocations) {
  const auto entry_start = [] { return Encoded().empty_sequences(4).u64(1).text("a").u32(0).i64(0); };
  std::vector<std::pair<std::string, Encoded>> inputs;
  // Puts a count of 2^60 - 1 into each of the nine sequences in turn, with no elements after it.
  for (int field = 0; field < 9; ++field) {
    inputs.emplace_back("top-level field " + std::to_string(field), Encoded().empty_sequences(field).u64(~0ull >> 4));
  }
  inputs.emplace_back("path", Encoded().empty_sequences(4).u64(1).u64(1ull << 40));
  inputs.emplace_back("link target", entry_start().u32(1).u64(1ull << 40));
  // Here one complete segment follows the count of 2^40, so the decoder gets past the first
  // element before the input ends.
  inputs.emplace_back("file map", entry_start().u32(2).u64(0).u64(1ull << 40).u32(0).u64(0));
  inputs.emplace_back("many packs, few present", Encoded().u64(1ull << 30).u64(8).u32(1).u32(1).u8(0));
  inputs.emplace_back("many entries, few present", Encoded().empty_sequences(4).u64(1ull << 30).text("a"));
  for (const auto& [what, input] : inputs) {
    // Created after the inputs are built, so their own allocations are not recorded.
    const AllocationProbe probe;
    EXPECT_EQ(decoding_error(input.bytes()), "io error: unexpected end of file") << what;
    // Reserving room for 2^30 announced packs or entries would far exceed this 1 MiB bound, so
    // storage has to grow with the elements actually read.
    EXPECT_LE(probe.largest(), std::size_t{1} << 20) << what;
  }
}

TEST(IndexDecoding, TakesTheRecordsMemoryFromTheBudget) {
  DiskIndex index;
  for (int i = 0; i < 1000; ++i) index.entries.push_back({"folder " + std::to_string(i), 040755, 0, Dir{}});
  const ByteVector encoded = encode_index(index);
  // The entries alone take 1000 entry records.
  for (const std::uint64_t bytes : {std::uint64_t{0}, 1000 * sizeof(Entry) - 1}) {
    // The second budget is one byte short of the entry records alone, so it has to run out
    // whatever else the decoder counts.
    MemoryBudget budget(bytes);
    const auto decoded = decode_index(encoded, budget);
    ASSERT_FALSE(decoded) << bytes;
    EXPECT_EQ(decoded.error().message(), "out of memory budget");
    EXPECT_TRUE(budget.exceeded());
  }
  // The extra 64 KiB leaves room for what decoding takes beyond the entry records, such as paths.
  MemoryBudget enough(1000 * sizeof(Entry) + 64 * 1024);
  EXPECT_EQ(decode_index(encoded, enough).value(), index);
  EXPECT_FALSE(enough.exceeded());
}

TEST(FilterCoding, StoresDifferencesFromThePreviousElement) {
  struct Case {
    std::vector<FilterEntry> decoded;
    std::vector<FilterEntry> stored;
  };
  // Both members are differences modulo 2^32, and the first element is stored as it is. From {5,
  // 100} to {7, 99} the differences are 2 and -1, and -1 wraps to 4294967295. In the last case 0 -
  // 4294967295 wraps to 1.
  const Case cases[] = {
      {{}, {}},
      {{{3, 0}}, {{3, 0}}},
      {{{5, 100}, {7, 99}}, {{5, 100}, {2, 4294967295}}},
      {{{0, 4294967295}, {1, 0}, {4294967295, 5}}, {{0, 4294967295}, {1, 1}, {4294967294, 5}}},
  };
  for (const Case& c : cases) EXPECT_EQ(delta_code_filters(c.decoded), c.stored);
}

TEST(MapDigest, CoversTheMapStructureAndChunkDigests) {
  const Digest a = blake3(as_bytes("chunk a"));
  const Digest b = blake3(as_bytes("chunk b"));
  const auto chunk_digest = [&](std::uint32_t n) -> const Digest& { return n == 0 ? a : b; };
  // A span adds a 1 and a digest for each of its chunks, and a run of zeros adds a 0 and its
  // 64-bit length: 2 * (1 + 32) + 1 + 8 = 75 bytes.
  const ByteVector hashed = Encoded().u8(1).digest(a).u8(1).digest(b).u8(0).u64(100).bytes();
  ASSERT_EQ(hashed.size(), 75u);
  EXPECT_EQ(map_digest({Span{0, 2}, Zero{100}}, chunk_digest), blake3(hashed));
  // The same chunks split over two spans hash alike, so the digest does not depend on how
  // neighbouring chunks are grouped.
  EXPECT_EQ(map_digest({Span{0, 1}, Span{1, 1}, Zero{100}}, chunk_digest), blake3(hashed));
  // A tail hashes the digest of its whole chunk, then its length.
  EXPECT_EQ(map_digest({Tail{1, 3}}, chunk_digest), blake3(Encoded().u8(2).digest(b).u32(3).bytes()));
  EXPECT_EQ(map_digest({}, chunk_digest), blake3({}));
}

}  // namespace
}  // namespace kelp::archive
