// The container parser on damaged streams: every fault gives its own error, and
// truncated or mutated streams give errors, never a crash (these tests run under
// the sanitizers).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "container_fixtures.hpp"
#include "xform/deflate_container.hpp"

namespace kelp::testing {
namespace {

// Builds container streams by hand, or damages ones the encoders made, and checks the parser's
// answer through decode_container, which feeds the pieces and then finishes. Hand-built records
// come from magic_and and part_header, while DamagedParts splits one real gzip container into
// before, part and after, so that a test can join them again with a chosen fault. error_of turns
// each outcome into text to compare. The last test mutates gzip, zip and PNG containers and counts
// errors instead of naming them.
ByteVector magic_and(std::initializer_list<std::uint8_t> records) {
  ByteVector stream = {'K', 'X', 'D', '1'};
  stream.insert(stream.end(), records.begin(), records.end());
  return stream;
}

struct Insertion {
  std::uint32_t offset;
  std::uint32_t length;
};

// A part record's header and insertion table, without the data behind them.
ByteVector part_header(std::uint8_t flags, std::uint32_t deflate, std::uint32_t plain, std::uint32_t corrections,
                       std::uint32_t count, const std::vector<Insertion>& insertions = {}) {
  // Type byte 2 and the flags come first, so the four little-endian fields land at offsets 2, 6,
  // 10 and 14 and the table at 18, where read_records looks for them.
  ByteVector stream = magic_and({2, flags});
  for (const std::uint32_t field : {deflate, plain, corrections, count}) append_le(stream, field);
  for (const Insertion& insertion : insertions) {
    append_le(stream, insertion.offset);
    append_le(stream, insertion.length);
  }
  return stream;
}

// A stream that decodes becomes "no error", so a missed fault shows up as a plain text mismatch.
std::string error_of(const Result<ByteVector>& decoded) { return decoded ? "no error" : decoded.error().message(); }

TEST(ContainerParser, RecordFaultsHaveTheirOwnErrors) {
  // Several sizes sit just past a limit: the raw length bytes 1, 0, 0x10, 0 read little-endian as
  // 1048577, which is 2^20 + 1, and 134217729 is 2^27 + 1. Two insertions of 9000000 are each
  // under 2^24 but total 18000000, which is over it. The last case has an offset equal to the
  // length of 10 and exactly 2^24 inserted bytes, so it passes the record check and fails on part
  // order instead.
  const std::pair<const char*, ByteVector> cases[] = {
      {"bad deflate-container stream", {'K', 'X', 'D', '0', 0}},
      {"trailing data after end of stream", magic_and({0, 0})},
      {"bad raw record", magic_and({1, 0, 0, 0, 0})},
      {"bad raw record", magic_and({1, 1, 0, 0x10, 0, 'x'})},
      {"bad record type 3", magic_and({3})},
      {"bad record type 255", magic_and({255})},
      {"bad deflate record", part_header(4, 10, 10, 10, 0)},
      {"bad deflate record", part_header(3, 134217729, 10, 10, 0)},
      {"bad deflate record", part_header(3, 10, 67108865, 10, 0)},
      {"bad deflate record", part_header(3, 10, 10, 67108865, 0)},
      {"bad deflate record", part_header(3, 10, 10, 10, 65537)},
      {"bad deflate record", part_header(3, 10, 10, 10, 1, {{11, 1}})},
      {"bad deflate record", part_header(3, 10, 10, 10, 2, {{5, 1}, {4, 1}})},
      {"bad deflate record", part_header(3, 10, 10, 10, 1, {{5, 16777217}})},
      {"bad deflate record", part_header(3, 10, 10, 10, 2, {{5, 9000000}, {6, 9000000}})},
      {"bad deflate part order", part_header(0, 10, 10, 10, 0)},
      {"bad deflate part order", part_header(2, 10, 10, 10, 1, {{10, 16777216}})},
  };
  // Feeding single bytes splits every field across calls, and the error must not depend on that.
  for (const auto& [message, stream] : cases) {
    for (const std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
      EXPECT_EQ(error_of(decode_container(stream, piece)), message) << message << ", pieces of " << piece;
    }
  }
}

// The container of a gzip file of text: raw header, one part, raw trailer.
ByteVector gzip_container(const ByteVector& gz) {
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_gzip(gz, memory);
  if (!output) throw std::runtime_error("the text's gzip file was declined");
  return output->stream;
}

class DamagedParts : public ::testing::Test {
 protected:
  // These members initialise in declaration order and each uses the one before it, so their order
  // must stay.
  const ByteVector gz = gzip_member(sample_text(20000, 3));
  const ByteVector stream = gzip_container(gz);
  const PartRecord part = part_records(stream).at(0);
  // This counts no insertion table or inserted bytes, so it holds for a part without insertions.
  const std::size_t part_end = part.at + 18 + part.corrections + part.plain;

  ByteVector part_bytes(std::uint8_t flags) const {
    ByteVector bytes(stream.begin() + static_cast<std::ptrdiff_t>(part.at),
                     stream.begin() + static_cast<std::ptrdiff_t>(part_end));
    // Byte 0 is the record type and byte 1 the flags. Flags 1 leave the deflate stream open for
    // further parts, and 3 open and close it in one part.
    bytes[1] = flags;
    return bytes;
  }
  ByteVector before_part() const { return {stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(part.at)}; }
  ByteVector after_part() const { return {stream.begin() + static_cast<std::ptrdiff_t>(part_end), stream.end()}; }
};

TEST_F(DamagedParts, PartsOfAStreamStayTogether) {
  ByteVector raw_inside = before_part();
  append_bytes(raw_inside, part_bytes(1));
  append_bytes(raw_inside, after_part());
  ByteVector end_inside = before_part();
  append_bytes(end_inside, part_bytes(1));
  // A 0 type byte is the end record, placed here while the deflate stream is still open.
  end_inside.push_back(0);
  ByteVector two_firsts = before_part();
  append_bytes(two_firsts, part_bytes(1));
  append_bytes(two_firsts, part_bytes(3));
  const std::pair<const char*, ByteVector> cases[] = {
      {"raw record inside a deflate stream", raw_inside},
      {"stream ends inside a deflate stream", end_inside},
      {"bad deflate part order", two_firsts},
  };
  for (const auto& [message, damaged] : cases) EXPECT_EQ(error_of(decode_container(damaged)), message);
}

TEST_F(DamagedParts, RecreationFailuresAreReported) {
  ByteVector longer = stream;
  // Only the declared deflate length grows, by one, so the framing still parses and the fault
  // appears once the deflate data is recreated.
  store_le(longer.data() + part.at + 2, part.deflate + 1);
  EXPECT_EQ(error_of(decode_container(longer)), "deflate recreate: wrong length");

  ByteVector without_corrections = before_part();
  ByteVector header = part_bytes(3);
  header.resize(18);
  // The corrections length becomes 0 and the correction bytes are left out below, so the record
  // stays consistent and the parser reaches recreation.
  store_le<std::uint32_t>(header.data() + 10, 0);
  append_bytes(without_corrections, header);
  append_bytes(without_corrections, Bytes(stream).subspan(part_end - part.plain, part.plain));
  append_bytes(without_corrections, after_part());
  // rfind from position 0 tests for a prefix, leaving the detail after it open.
  EXPECT_EQ(error_of(decode_container(without_corrections)).rfind("deflate recreate failed: ", 0), 0U)
      << error_of(decode_container(without_corrections));
}

TEST_F(DamagedParts, TheSinksErrorStopsTheParserForGood) {
  xform::ContainerParser parser;
  const xform::ContainerParser::Emit refuse = [](Bytes) -> Result<void> { return fail("disk full"); };
  const Result<void> fed = parser.feed(stream, refuse);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message(), "disk full");
  // This sink accepts everything, so the repeated "disk full" must come from the parser's own
  // state.
  const Result<void> again = parser.feed(stream, [](Bytes) -> Result<void> { return {}; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "disk full");
  EXPECT_EQ(parser.finish().error().message(), "truncated deflate-container stream");
}

// Every prefix is a truncated stream: the records it completes decode, and
// finishing fails.
TEST_F(DamagedParts, TruncatedStreamsFailAtFinish) {
  // Both ends are tried byte by byte and the middle in steps of 61: for 1000 bytes, 0 to 64, then
  // 125, 186 and so on to 979, then 980 to 999.
  for (std::size_t length = 0; length < stream.size(); length += length < 64 || stream.size() - length < 64 ? 1 : 61) {
    EXPECT_EQ(error_of(decode_container(Bytes(stream).first(length), 977, length)),
              "truncated deflate-container stream")
        << length << " of " << stream.size() << " bytes";
  }
}

// Mutated streams of each scanner's kind: one flipped bit, or a byte set to an
// extreme value, anywhere. The parser gives an error or some output; a flipped
// bit in framing or correction data mostly gives an error.
TEST(MutatedContainers, GiveErrorsNotCrashes) {
  const ByteVector zip =
      make_zip({{"a.txt", to_buffer(sample_text(9000, 1))}, {"b.txt", to_buffer(sample_text(7000, 2))}});
  // The cut at 3000 spreads the zlib stream over two IDAT chunks.
  const ByteVector png = make_png({3000});
  xform::CappedMemory zip_memory;
  xform::CappedMemory png_memory;
  const std::vector<ByteVector> streams = {
      gzip_container(gzip_member(sample_text(12000, 4))),
      xform::encode_zip(zip, xform::LooseMatcher(), false, zip_memory).value().stream,
      xform::encode_png(png, png_memory).value().stream};
  for (const ByteVector& stream : streams) {
    std::size_t errors = 0;
    std::size_t mutations = 0;
    // The step grows with the offset, so the first bytes are covered densely and long streams stay
    // cheap: 0 to 8 one by one, then 10, 12, and from 800 to 901.
    for (std::size_t at = 0; at < stream.size(); at += 1 + at / 8) {
      // A byte that is already 0xFF gives an unchanged stream, which still counts as a mutation.
      for (const std::uint8_t value : {static_cast<std::uint8_t>(stream[at] ^ (1U << (at % 8))), std::uint8_t{0xFF}}) {
        ByteVector mutated = stream;
        mutated[at] = value;
        ++mutations;
        if (!decode_container(mutated, 513, at)) ++errors;
      }
    }
    EXPECT_GT(errors, mutations / 4) << errors << " errors in " << mutations << " mutations";
  }
}

}  // namespace
}  // namespace kelp::testing
