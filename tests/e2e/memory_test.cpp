// Memory bombs: small inputs and archives that ask for gigabytes once inflated or
// decoded side by side. kelp keeps to its budgets and runs within 1 GiB of address
// space at -j 8, and what it writes or restores is still right.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/index.hpp"
#include "quillon/deflate_params.hpp"
#include "quillon/deflate_reader.hpp"
#include "quillon/replay.hpp"
#include "quillon/walk.hpp"
#include "quillon/zlib_deflate.hpp"
#include "support/blake3.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::read_file;
using testing::run_kelp;
using testing::run_kelp_limited;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t MIB = 1 << 20;
constexpr testing::Limits ONE_GIB = {.address_space = 1024 * MIB};

// glibc reserves 64 MiB of address space for the malloc arena of each thread
// (up to eight per core), which the address-space limit counts though it never
// becomes memory: with one arena, the limit counts what kelp allocates.
class MemoryBombs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::SANITIZED) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
    ::setenv("MALLOC_ARENA_MAX", "1", 1);
  }
  void TearDown() override { ::unsetenv("MALLOC_ARENA_MAX"); }
};

// The deflate stream of `size` zero bytes as zlib writes it at its default level,
// and their CRC-32.
struct Zeros {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  ByteVector deflate;
};

Zeros zeros_deflated(std::uint64_t size) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  const std::vector<std::uint8_t> zeros(MIB, 0);
  std::vector<std::uint8_t> out(MIB);
  Zeros result{.size = size};
  uLong crc = crc32_z(0, nullptr, 0);
  int status = Z_OK;
  for (std::uint64_t left = size; status != Z_STREAM_END;) {
    const std::uint64_t now = std::min<std::uint64_t>(left, zeros.size());
    left -= now;
    crc = crc32_z(crc, zeros.data(), now);
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(now);
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      status = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      result.deflate.insert(result.deflate.end(), out.data(), out.data() + (out.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  result.crc = static_cast<std::uint32_t>(crc);
  return result;
}

// A gzip file of `zeros` named `name` in its header, so that files of the same
// zeros differ.
ByteVector zeros_gzip(const Zeros& zeros, const std::string& name) {
  ByteVector file = {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3};  // FNAME
  append_bytes(file, as_bytes(name));
  file.push_back(0);
  append_bytes(file, zeros.deflate);
  append_le(file, zeros.crc);
  append_le(file, static_cast<std::uint32_t>(zeros.size));
  return file;
}

// Gzip files of zeros that inflate to 3.9 GiB from 3.9 MiB (8 of 500 MiB) and to
// 512 MiB from 0.5 MiB (8 of 64 MiB), transformed at -j 8. Jobs held all their
// inflated bytes at once, several times over: the transformed bytes held are now
// bounded, so that the streams too long for a job are declined, and the others
// are kept, one after the other where they do not fit side by side.
TEST_F(MemoryBombs, InflatedStreamsAreTransformedWithinTheBudget) {
  const struct {
    const char* name;
    std::uint64_t size;
    const char* expected;
  } cases[] = {
      {"500 MiB each", 500 * MIB, "deflate 0 files 0.00 B -> stream 0.00 B; 0 duplicate(s) 0.00 B; 8 declined"},
      {"64 MiB each", 64 * MIB, "deflate 8 files"},
  };
  for (const auto& c : cases) {
    const TempDir dir;
    const Zeros zeros = zeros_deflated(c.size);
    for (int i = 0; i < 8; ++i) {
      const std::string name = "zeros" + std::to_string(i);
      write_file(dir / "in" / (name + ".gz"), zeros_gzip(zeros, name));
    }
    const auto created =
        run_kelp_limited({"-j", "8", "c", "out", "in", "--recompress", "gz"}, dir.path(), ONE_GIB);
    ASSERT_EQ(created.status, 0) << c.name << "\n" << created.err;
    EXPECT_NE(created.err.find(c.expected), std::string::npos) << c.name << "\n" << created.err;
    const auto tested = run_kelp_limited({"-j", "8", "t", "out.kelp"}, dir.path(), ONE_GIB);
    EXPECT_EQ(tested.status, 0) << c.name << "\n" << tested.err;
    const auto extracted = run_kelp_limited({"-j", "8", "x", "out.kelp", "-o", "out"}, dir.path(), ONE_GIB);
    ASSERT_EQ(extracted.status, 0) << c.name << "\n" << extracted.err;
    testing::expect_same_tree(dir / "in", dir / "out/in");
  }
}

// A deflate-container stream of one part record of `plain_len` zero bytes, the
// most a part may hold, cut where an archive stores it: `head` (the magic, the
// record's header and its correction data), the plain bytes, and the end record.
// The record is valid: its correction data is quillon's, for zlib's stream of
// those zeros read as one piece.
struct LargePart {
  ByteVector original;  // zlib's deflate stream, which the record re-creates
  ByteVector head;
  std::uint64_t plain_len = 0;
};

LargePart large_part(std::uint64_t plain_len) {
  const std::vector<std::uint8_t> plain(plain_len, 0);
  const std::vector<std::uint8_t> deflate = quillon::testing::zlib_deflate(plain);
  quillon::ReadPiece read = quillon::read_piece(deflate, 0, {}, 0, plain_len).value();
  EXPECT_TRUE(read.finished);
  const quillon::DeflateParams params = quillon::estimate(read.blocks, read.plain).value();
  quillon::ReplayCompressor replay(params);
  replay.append(read.plain);
  const std::vector<std::uint8_t> corrections =
      quillon::write_header(params, quillon::code_corrections(replay, params, read.blocks, read.plain).value());
  LargePart part{.original = ByteVector(deflate.begin(), deflate.end()), .head = {'K', 'X', 'D', '1', 2, 3},
                 .plain_len = plain_len};
  append_le(part.head, static_cast<std::uint32_t>(deflate.size()));
  append_le(part.head, static_cast<std::uint32_t>(plain_len));
  append_le(part.head, static_cast<std::uint32_t>(corrections.size()));
  append_le<std::uint32_t>(part.head, 0);
  append_bytes(part.head, corrections);
  return part;
}

// An archive of `count` transformed members, each of them the stream of `part`:
// the record's head and the end record are two stored chunks, its plain bytes a
// zero run, so that the archive takes a few kilobytes.
ByteVector archive_of_large_parts(const LargePart& part, std::uint32_t count) {
  const ByteVector end_record = {0};
  archive::DiskIndex index;
  const auto head_len = static_cast<std::uint32_t>(part.head.size());
  index.packs = {{0, head_len + 1, head_len + 1, true}};
  index.pack_chunk_counts = {2};
  index.chunk_sizes = {head_len, 1};
  const archive::FileMap map = {archive::Span{0, 1}, archive::Zero{part.plain_len}, archive::Span{1, 1}};
  const Digest digest =
      archive::map_digest(map, [&](std::uint32_t n) { return blake3(n == 0 ? Bytes(part.head) : end_record); });
  for (std::uint32_t i = 0; i < count; ++i) {
    index.entries.push_back({"part" + std::to_string(i), 0100644, 1700000000,
                             archive::File{part.head.size() + part.plain_len + 1, map, digest}});
    index.xforms.push_back({i, archive::XformKind::Deflate, part.original.size(), blake3(part.original)});
  }
  ByteVector pack = part.head;
  append_bytes(pack, end_record);
  return testing::assemble_archive(std::move(index), {pack});
}

// 8 members of a 64 MiB part each, decoded side by side, would take about 2 GiB:
// the parsers of all workers share one budget for the records they hold.
TEST_F(MemoryBombs, TransformedMembersDecodeWithinTheirSharedBudget) {
  const TempDir dir;
  const LargePart part = large_part(64 * MIB);
  write_file(dir / "parts.kelp", archive_of_large_parts(part, 8));

  const auto tested = run_kelp_limited({"-j", "8", "t", "parts.kelp"}, dir.path(), ONE_GIB);
  EXPECT_EQ(tested.status, 0) << tested.err << tested.out;
  const auto extracted = run_kelp_limited({"-j", "8", "x", "parts.kelp", "-o", "out"}, dir.path(), ONE_GIB);
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read_file(dir / "out" / ("part" + std::to_string(i))), part.original) << i;
}

// A JPEG XL stream is collected whole before libjxl decodes it: 8 members of
// 128 MiB each, collected side by side, would take more than 1 GiB. Zeros are no
// JPEG XL stream, so each member fails, with libjxl's error and not for want of
// memory.
TEST_F(MemoryBombs, JpegStreamsAreCollectedWithinTheSharedBudget) {
  constexpr std::uint64_t STREAM_LEN = 128 * MIB;
  const TempDir dir;
  archive::DiskIndex index;
  const archive::FileMap map = {archive::Zero{STREAM_LEN}};
  const Digest digest = archive::map_digest(map, [](std::uint32_t) { return Digest{}; });
  for (std::uint32_t i = 0; i < 8; ++i) {
    index.entries.push_back(
        {"photo" + std::to_string(i) + ".jpg", 0100644, 1700000000, archive::File{STREAM_LEN, map, digest}});
    index.xforms.push_back({i, archive::XformKind::Jpeg, 1000, Digest{}});
  }
  write_file(dir / "photos.kelp", testing::assemble_archive(std::move(index), {}));

  const auto tested = run_kelp_limited({"-j", "8", "t", "photos.kelp"}, dir.path(), ONE_GIB);
  EXPECT_EQ(tested.status, 1);
  EXPECT_NE(tested.err.find("jpeg decode failed"), std::string::npos) << tested.err;
  EXPECT_EQ(tested.err.find("panicked"), std::string::npos) << tested.err;
}

}  // namespace
}  // namespace kelp
