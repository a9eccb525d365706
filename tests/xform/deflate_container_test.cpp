// The deflate-container stream on real files made by the tools Debian ships (zip,
// 7-Zip, jar and wheel files, gzip'd changelogs and man pages, tar.gz, PNG icons)
// and on small hand-made files that show the scanners' rules.
#include "xform/deflate_container.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "container_fixtures.hpp"
#include "testing/testing.hpp"

namespace kelp::testing {
namespace {

namespace fs = std::filesystem;

// Passed where no member should count as a copy of a file outside the archive, so tests that use
// it expect no aligned segments.
const xform::LooseMatcher NO_LOOSE_FILES;

// Runs `command` with the shell in `folder`; true when it succeeded.
bool run_in(const fs::path& folder, const std::string& command) {
  // The folder is wrapped in single quotes, so its path must not contain one. The command is
  // joined as it stands, so it can hold its own arguments and redirections.
  return std::system(("cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Copies the named licence texts into `folder`/files.
void put_licences(const fs::path& folder, const std::vector<std::string>& names) {
  fs::create_directories(folder / "files");
  // `copy_file` throws when the target exists, so a name may appear once in `names` and a folder
  // can be filled once with the same names.
  for (const std::string& name : names) fs::copy_file("/usr/share/common-licenses/" + name, folder / "files" / name);
}

// Picks the segments whose `aligned` flag equals the argument and returns them in segment order.
// The results are views into `output.stream`, not copies, so `output` must outlive them.
std::vector<Bytes> segment_contents(const xform::ContainerOutput& output, bool aligned) {
  std::vector<Bytes> contents;
  for (const xform::StreamSegment& segment : output.segments) {
    if (segment.aligned != aligned) continue;
    // `start` and `end` are offsets into the encoded stream, with `end` exclusive.
    contents.push_back(Bytes(output.stream).subspan(segment.start, segment.end - segment.start));
  }
  return contents;
}

// The form of `std::equal` with four iterators also compares lengths, so a content that is merely
// a prefix of the other is not equal.
bool same_bytes(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Expects every licence file of `names` to be the content of exactly one of
// `contents`.
void expect_contents_are_licences(const std::vector<Bytes>& contents, const std::vector<std::string>& names) {
  // A failed ASSERT leaves this helper but not the test that called it. Equal counts, together
  // with one match for each name below, leave no room for a segment that is not a licence,
  // provided the named texts differ.
  ASSERT_EQ(contents.size(), names.size());
  for (const std::string& name : names) {
    const ByteVector licence = read_file("/usr/share/common-licenses/" + name);
    EXPECT_EQ(std::count_if(contents.begin(), contents.end(), [&](Bytes c) { return same_bytes(c, licence); }), 1)
        << name;
  }
}

// The zip tests compare the number of segments with the size of this list and look each segment up
// in it, so the texts must differ from each other.
const std::vector<std::string> LICENCES = {"GPL-3", "Apache-2.0", "LGPL-2.1", "MPL-2.0"};

struct ZipTool {
  const char* name;
  const char* command;  // writes out.zip from the folder files/
  bool all_kept;        // quillon models the tool's deflate well enough for every member
};

class ZipTools : public ::testing::TestWithParam<ZipTool> {};

// Runs one real tool for each parameter. A tool that is missing or fails ends the test as a
// failure, not as a skip.
TEST_P(ZipTools, MembersBecomeSegmentsAndComeBackExactly) {
  const TempDir dir;
  put_licences(dir.path(), LICENCES);
  ASSERT_TRUE(run_in(dir.path(), GetParam().command)) << GetParam().command;
  const ByteVector zip = read_file(dir / "out.zip");
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_zip(zip, NO_LOOSE_FILES, false, memory);
  // Declining the whole archive is acceptable just for a tool without `all_kept`; for the others
  // it fails here, before `output` is used.
  ASSERT_TRUE(output || !GetParam().all_kept);
  if (!output) return;
  expect_round_trip(zip, *output);
  // Members quillon cannot model stay raw; those it can are whole plain files.
  const std::vector<Bytes> plain = segment_contents(*output, false);
  EXPECT_TRUE(segment_contents(*output, true).empty());
  if (GetParam().all_kept) {
    // `zip -r` also stores an entry for the directory `files/`, which has no data and must not add
    // a segment, so four licences give four.
    EXPECT_EQ(plain.size(), LICENCES.size());
  }
  // For a tool without `all_kept` the number of segments is left open, but a segment that does
  // appear must still be a complete licence text, not a fragment.
  for (const Bytes content : plain) {
    EXPECT_TRUE(std::any_of(LICENCES.begin(), LICENCES.end(), [&](const std::string& name) {
      return same_bytes(content, read_file("/usr/share/common-licenses/" + name));
    }));
  }
}

// The last argument turns the tool's name into the test's name. GoogleTest takes only letters,
// digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Debian, ZipTools,
                         ::testing::Values(ZipTool{"infozip", "zip -q -r out.zip files", true},
                                           ZipTool{"infozip_fast", "zip -q -1 -r out.zip files", true},
                                           ZipTool{"infozip_best", "zip -q -9 -r out.zip files", true},
                                           ZipTool{"sevenzip", "7zz a -tzip -bso0 -bsp0 out.zip files", false}),
                         [](const auto& tool) { return std::string(tool.param.name); });

// Jar files and Python wheels as Debian ships them.
TEST(ShippedZips, ComeBackExactly) {
  std::vector<fs::path> files = {"/usr/share/java/commons-cli.jar"};
  for (const auto& entry : fs::directory_iterator("/usr/share/python-wheels")) {
    if (entry.path().filename().string().starts_with("setuptools")) files.push_back(entry.path());
  }
  for (const fs::path& path : files) {
    const ByteVector zip = read_file(path);
    xform::CappedMemory memory;
    const std::optional<xform::ContainerOutput> output = xform::encode_zip(zip, NO_LOOSE_FILES, false, memory);
    // Unlike the 7-Zip case above, a declined file is a failure here, and it ends the loop before
    // the remaining files are tried.
    ASSERT_TRUE(output) << path;
    expect_round_trip(zip, *output);
    std::printf("%s: %zu members kept, %zu -> %zu bytes\n", path.c_str(), output->segments.size(), zip.size(),
                output->stream.size());
  }
}

TEST(ShippedGzip, ChangelogsAndManPagesComeBackExactly) {
  for (const char* path : {"/usr/share/doc/adduser/changelog.gz", "/usr/share/doc/tar/changelog.Debian.gz",
                           "/usr/share/man/man1/tar.1.gz", "/usr/share/man/man1/gzip.1.gz"}) {
    // Minimal installations often lack documentation and man pages, so a missing path is passed
    // over.
    if (!fs::exists(path)) continue;
    const ByteVector gz = read_file(path);
    xform::CappedMemory memory;
    const std::optional<xform::ContainerOutput> output = xform::encode_gzip(gz, memory);
    ASSERT_TRUE(output) << path;
    expect_round_trip(gz, *output);
    // Compressed text that is not a tar archive has no inner files to point at, so the stream is
    // transformed without listing segments.
    EXPECT_TRUE(output->segments.empty()) << path;
    EXPECT_EQ(part_records(output->stream).size(), 1U) << path;
  }
}

TEST(TarGz, MemberDataBecomesAlignedSegments) {
  const TempDir dir;
  const std::vector<std::string> names = {"GPL-3", "Apache-2.0", "BSD"};
  put_licences(dir.path(), names);
  ASSERT_TRUE(run_in(dir.path(), "tar czf out.tar.gz files"));
  const ByteVector gz = read_file(dir / "out.tar.gz");
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_gzip(gz, memory);
  ASSERT_TRUE(output);
  expect_round_trip(gz, *output);
  EXPECT_TRUE(segment_contents(*output, false).empty());
  // The tar headers and padding around each file must be left out of its segment, or the
  // comparison with the licence on disk would fail.
  expect_contents_are_licences(segment_contents(*output, true), names);
}

// Many icons are written with zlib's filtered strategy, which quillon declines;
// whatever is kept must come back exactly. A third or so of these are kept.
TEST(ShippedPng, IconsComeBackExactlyOrAreDeclined) {
  std::vector<fs::path> icons;
  for (const auto& entry : fs::directory_iterator("/usr/share/icons/Adwaita/96x96/actions")) {
    if (entry.path().extension() == ".png") icons.push_back(entry.path());
  }
  // Directory iteration has no defined order. Sorting before the cut to 60 makes repeated runs
  // test the same icons.
  std::sort(icons.begin(), icons.end());
  icons.resize(std::min<std::size_t>(icons.size(), 60));

  std::size_t kept = 0;
  for (const fs::path& icon : icons) {
    const ByteVector png = read_file(icon);
    xform::CappedMemory memory;
    const std::optional<xform::ContainerOutput> output = xform::encode_png(png, memory);
    if (!output) continue;
    ++kept;
    expect_round_trip(png, *output);
    EXPECT_TRUE(output->segments.empty());
  }
  std::printf("%zu of %zu icons kept\n", kept, icons.size());
  // Without this check the test would pass with all icons declined and no round trip tried.
  EXPECT_GT(kept, 0U);
}

std::vector<ZipMember> text_members() {
  return {{"a.txt", to_buffer(sample_text(30000, 1))},
          {"b.txt", to_buffer(sample_text(20000, 2))},
          {"c.txt", to_buffer(sample_text(25000, 3))}};
}

// Destroys the signature of the central directory's first entry.
void damage_central_directory(ByteVector& zip) {
  // The `- 1` drops the literal's closing zero, leaving the four signature bytes to search for.
  // The first match counts, so the member data before the directory must not contain them.
  const auto at = static_cast<std::size_t>(
      std::search(zip.begin(), zip.end(), std::begin("PK\x01\x02"), std::end("PK\x01\x02") - 1) - zip.begin());
  // `std::search` returns the end when nothing matches, which makes `at` equal to the size;
  // stopping here prevents a write past the buffer.
  ASSERT_LT(at, zip.size());
  // One byte is overwritten and none added or removed, so the local headers and the offsets in the
  // archive still hold.
  zip[at + 2] = 'X';
}

TEST(ZipScanner, ReadsTheLocalHeadersWhenTheCentralDirectoryIsDamaged) {
  ByteVector zip = make_zip(text_members());
  damage_central_directory(zip);
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_zip(zip, NO_LOOSE_FILES, false, memory);
  ASSERT_TRUE(output);
  expect_round_trip(zip, *output);
  EXPECT_EQ(output->segments.size(), 3U);
}

TEST(ZipScanner, LocalHeadersWithDataDescriptorsEndTheWalk) {
  // 8 is bit 3 of the ZIP flags: the sizes follow the member's data, so a local header cannot tell
  // where the next one begins.
  ByteVector zip = make_zip(text_members(), {}, 8);
  xform::CappedMemory memory;
  EXPECT_TRUE(xform::encode_zip(zip, NO_LOOSE_FILES, false, memory));  // the central directory still serves
  damage_central_directory(zip);
  xform::CappedMemory again;
  // With the directory unreadable and the walk stopped at the first local header, no member is
  // left to transform, so the archive is declined.
  EXPECT_FALSE(xform::encode_zip(zip, NO_LOOSE_FILES, false, again));
}

TEST(ZipScanner, StoredAndEmptyMembersStayRaw) {
  std::vector<ZipMember> members = text_members();
  members[1].deflated = false;
  // Added last, so the indexes of the three text members stay as they were for the checks below.
  members.push_back({"empty.txt", {}, false});
  const ByteVector zip = make_zip(members);
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_zip(zip, NO_LOOSE_FILES, false, memory);
  ASSERT_TRUE(output);
  expect_round_trip(zip, *output);
  const std::vector<Bytes> plain = segment_contents(*output, false);
  // Of four members, just `a.txt` and `c.txt` are deflated and not empty. Their segments follow
  // the order of the members.
  ASSERT_EQ(plain.size(), 2U);
  EXPECT_TRUE(same_bytes(plain[0], members[0].content));
  EXPECT_TRUE(same_bytes(plain[1], members[2].content));
}

TEST(ZipScanner, OverlappingEntriesKeepTheFirstByStart) {
  const std::vector<ZipMember> members = text_members();
  // The five indexes name members 2 and 0 twice and out of order. Repeats must be dropped, so
  // three segments and three parts remain, not five.
  const ByteVector zip = make_zip(members, {2, 0, 1, 0, 2});
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_zip(zip, NO_LOOSE_FILES, false, memory);
  ASSERT_TRUE(output);
  expect_round_trip(zip, *output);
  EXPECT_EQ(output->segments.size(), 3U);
  EXPECT_EQ(part_records(output->stream).size(), 3U);
}

TEST(ZipScanner, NothingToTransformIsDeclined) {
  std::vector<ZipMember> members = text_members();
  for (ZipMember& member : members) member.deflated = false;
  xform::CappedMemory memory;
  // Stored members alone give an otherwise valid archive nothing to gain, and the result is empty
  // instead of a stream of raw records.
  EXPECT_FALSE(xform::encode_zip(make_zip(members), NO_LOOSE_FILES, false, memory));
}

// A member equal to a loose file is aligned in every mode; in automatic mode it
// is the only one transformed.
TEST(ZipScanner, LooseFilesAlignMembersAndChooseThemInAutomaticMode) {
  const std::vector<ZipMember> members = text_members();
  const ByteVector zip = make_zip(members);
  // The matcher knows a loose file by its size and CRC, here the 20000 bytes of `b.txt`, and needs
  // no path or content.
  const xform::LooseMatcher loose({{members[1].content.size(), crc_of(members[1].content)}});
  for (const bool automatic : {false, true}) {
    xform::CappedMemory memory;
    const std::optional<xform::ContainerOutput> output = xform::encode_zip(zip, loose, automatic, memory);
    ASSERT_TRUE(output);
    expect_round_trip(zip, *output);
    const std::vector<Bytes> aligned = segment_contents(*output, true);
    ASSERT_EQ(aligned.size(), 1U);
    EXPECT_TRUE(same_bytes(aligned[0], members[1].content));
    // Outside automatic mode `a.txt` and `c.txt` are still transformed as unaligned segments,
    // giving 2; in automatic mode they stay raw, giving 0.
    EXPECT_EQ(segment_contents(*output, false).size(), automatic ? 0U : 2U);
  }
}

TEST(GzipScanner, EveryMemberIsAStream) {
  const std::vector<std::uint8_t> first = sample_text(40000, 1);
  const std::vector<std::uint8_t> second = sample_text(30000, 2);
  ByteVector gz = gzip_member(first);
  append_bytes(gz, gzip_member(second));
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_gzip(gz, memory);
  ASSERT_TRUE(output);
  expect_round_trip(gz, *output);
  const std::vector<PartRecord> parts = part_records(output->stream);
  ASSERT_EQ(parts.size(), 2U);
  // Flag 1 marks the part that begins a deflate stream and 2 the part that ends it, so 3 means the
  // stream fits in one part. `LongStreamsBecomeSeveralParts` shows the bits apart.
  EXPECT_EQ(parts[0].flags, 3);
  EXPECT_EQ(parts[1].flags, 3);
}

TEST(GzipScanner, DamagedMemberEndsTheScanKeepingThoseBefore) {
  ByteVector gz = gzip_member(sample_text(40000, 1));
  // Taken before the second member is appended, so it is that member's offset.
  const std::size_t first_len = gz.size();
  append_bytes(gz, gzip_member(sample_text(30000, 2)));
  // The gzip header without optional fields is 10 bytes, so this is the first byte of deflate
  // data. In 0xFF the lowest bit says "last block" and the next two give the reserved type 3.
  gz[first_len + 10] = 0xFF;  // block type 3 in the second member's first block
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_gzip(gz, memory);
  ASSERT_TRUE(output);
  expect_round_trip(gz, *output);
  // The second member is carried as raw bytes, which is why the round trip above still restores
  // the whole file.
  EXPECT_EQ(part_records(output->stream).size(), 1U);
}

TEST(GzipScanner, HeaderFieldsAreSkipped) {
  const std::vector<std::uint8_t> text = sample_text(20000, 4);
  ByteVector gz = gzip_member(text, 0);
  gz[3] = 2 | 4 | 8 | 16;  // FHCRC, FEXTRA, FNAME, FCOMMENT
  // In the order gzip requires: the extra field's length 3 (low byte first) and its bytes `xyz`,
  // the name and the comment, each ended by a zero, then two header CRC bytes. These are fixed
  // values, not computed from the header.
  const std::uint8_t fields[] = {3, 0, 'x', 'y', 'z', 'n', 'a', 'm', 'e', 0, 'c', 0, 0xAB, 0xCD};
  // The optional fields belong between the fixed 10-byte header and the deflate data.
  gz.insert(gz.begin() + 10, std::begin(fields), std::end(fields));
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_gzip(gz, memory);
  ASSERT_TRUE(output);
  expect_round_trip(gz, *output);
  EXPECT_EQ(part_records(output->stream).size(), 1U);
}

// The zlib stream cut into two IDAT chunks: the 12 bytes between them (the first
// chunk's CRC, the second's length and type) are inserted into the one part.
TEST(PngScanner, TwoIdatChunksGiveOneInsertion) {
  const ByteVector png = make_png({5000});
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_png(png, memory);
  ASSERT_TRUE(output);
  expect_round_trip(png, *output);
  const std::vector<PartRecord> parts = part_records(output->stream);
  ASSERT_EQ(parts.size(), 1U);
  ASSERT_EQ(parts[0].insertions.size(), 1U);
  // The first chunk holds 5000 bytes of the zlib stream, but the part starts after the 2-byte zlib
  // header, so the cut lies at 4998.
  EXPECT_EQ(parts[0].insertions[0], std::make_pair(std::uint32_t{4998}, std::uint32_t{12}));
}

TEST(PngScanner, EmptyIdatChunksAndTheTrailerStayOutsideTheStream) {
  // Naming 5000 twice puts an empty IDAT chunk between two filled ones.
  const ByteVector png = make_png({5000, 5000, 9000});
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_png(png, memory);
  ASSERT_TRUE(output);
  expect_round_trip(png, *output);
  const std::vector<PartRecord> parts = part_records(output->stream);
  ASSERT_EQ(parts.size(), 1U);
  ASSERT_EQ(parts[0].insertions.size(), 2U);
  // Two chunk boundaries meet at the empty chunk, 2 x 12 = 24 bytes, and they form one insertion;
  // the cut at 9000 adds the usual 12.
  EXPECT_EQ(parts[0].insertions[0].second, 24U);
  EXPECT_EQ(parts[0].insertions[1].second, 12U);
}

TEST(PngScanner, DeclinesWhatItCannotKeep) {
  ByteVector bad_signature = make_png({});
  bad_signature[7] = 0;
  ByteVector signature_only = make_png({});
  // The PNG signature is 8 bytes, so no chunk is left.
  signature_only.resize(8);
  ByteVector not_deflate = make_png({});
  // 8 bytes of signature, 25 of the IHDR chunk (length 4, type 4, data 13, CRC 4) and 8 of the
  // IDAT length and type lead to the first zlib byte. The low four bits of 0x79 are 9, where
  // deflate is 8.
  not_deflate[8 + 25 + 8] = 0x79;  // the zlib header's method
  // The first case has the same cut at 5000 that is kept in `TwoIdatChunksGiveOneInsertion`, so
  // the text chunk is what makes it declined. The explicit length 9 keeps the zero inside the
  // string.
  const std::pair<const char*, ByteVector> cases[] = {
      {"chunk between IDAT chunks", make_png({5000}, png_chunk("tEXt", as_bytes(std::string_view("Comment\0x", 9))))},
      {"bad signature", bad_signature},
      {"not deflate", not_deflate},
      {"signature only", signature_only},
  };
  for (const auto& [name, png] : cases) {
    xform::CappedMemory memory;
    EXPECT_FALSE(xform::encode_png(png, memory)) << name;
  }
}

// A stream of more plain data than a piece may hold is cut into parts at block
// boundaries, and raw records take at most 1 MiB each.
TEST(Container, LongStreamsBecomeSeveralParts) {
  std::vector<std::uint8_t> text;
  const std::vector<std::uint8_t> block = sample_text(1 << 20, 9);
  while (text.size() < 80 * (std::size_t{1} << 20)) text.insert(text.end(), block.begin(), block.end());
  ByteVector gz = gzip_member(text, 0);
  const std::vector<std::uint8_t> tail = sample_text(3 << 20, 10);
  // These bytes follow the gzip member and belong to no stream, so they must come back through raw
  // records.
  gz.insert(gz.end(), tail.begin(), tail.end());
  xform::CappedMemory memory;
  const std::optional<xform::ContainerOutput> output = xform::encode_gzip(gz, memory);
  ASSERT_TRUE(output);
  const Result<ByteVector> decoded = decode_container(output->stream);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(*decoded == gz);
  const ContainerRecords records = read_records(output->stream);
  std::vector<int> flags;
  for (const PartRecord& part : records.parts) flags.push_back(part.flags);
  // One stream in three parts: the first begins it, the middle one neither begins nor ends it, the
  // last ends it.
  EXPECT_EQ(flags, (std::vector<int>{1, 0, 2}));
  // The 10 is the gzip header. After the last part come the 8-byte gzip trailer and the 3 MiB tail
  // as one run of 3145736 bytes, cut into three records of 1048576 and a rest of 8. That last 8 is
  // therefore the end of the tail, not the trailer.
  EXPECT_EQ(records.raw_lengths, (std::vector<std::uint32_t>{10, 1048576, 1048576, 1048576, 8}));
}

}  // namespace
}  // namespace kelp::testing
