// The metadata extension: its frame round-trips, sits where every zstd decoder
// skips it, and a frame that is damaged, of another version or out of step with
// the index is reported and never used.
#include "archive/metadata.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "archive/archive.hpp"
#include "archive/archive_fixtures.hpp"
#include "support/zstd.hpp"

namespace kelp::archive {
namespace {

using testing::archive_around;
using testing::filled_digest;
using testing::TempDir;

// An index of a folder, two files of the same content and a link.
DiskIndex sample_index() {
  // Entry numbers are positions in this list, 0 to 4, and the metadata refers to them. Entries 1
  // and 2 share the digest of empty content, so one may be a hard link to the other. Entry 3 is
  // just as long but has a different digest, which makes it the example of a link that must be
  // refused.
  DiskIndex index;
  index.entries = {
      {.path = "d", .mode = 040700, .mtime = 10, .kind = Dir{}},
      {.path = "d/a", .mode = 0100644, .mtime = 10, .kind = File{.size = 0, .map = {}, .digest = blake3({})}},
      {.path = "d/b", .mode = 0100644, .mtime = 10, .kind = File{.size = 0, .map = {}, .digest = blake3({})}},
      {.path = "d/c", .mode = 0100644, .mtime = 10, .kind = File{.size = 0, .map = {}, .digest = filled_digest(1)}},
      {.path = "d/l", .mode = 0120777, .mtime = 10, .kind = Symlink{"a"}},
  };
  return index;
}

ArchiveMetadata sample_metadata() {
  // Records are in ascending entry order but need not cover each entry: entry 3 has none. Entry 2
  // links back to entry 1, and its owner 4242 is missing from both name lists, so the tests can
  // tell an owner without a name from an entry without an owner.
  ArchiveMetadata metadata;
  metadata.users = {{0, "root"}, {1000, "alice"}};
  metadata.groups = {{0, "root"}};
  metadata.records = {
      {.entry = 0, .uid = 1000, .gid = 0, .mtime = {10, 5}, .link = NO_LINK, .xattrs = {}},
      {.entry = 1,
       .uid = 1000,
       .gid = 0,
       .mtime = {10, 999'999'999},
       .link = NO_LINK,
       .xattrs = {{"user.note", ByteVector{'h', 'i'}}, {"security.capability", ByteVector(20, 7)}}},
      {.entry = 2, .uid = 4242, .gid = 4242, .mtime = {-3, 0}, .link = 1, .xattrs = {}},
      {.entry = 4, .uid = 0, .gid = 0, .mtime = {10, 1}, .link = NO_LINK, .xattrs = {}},
  };
  // The modes hold permission bits only, as the file type is given by `kind`; a mode with type
  // bits is rejected when decoded. Device 1:3 is the null device on Linux.
  metadata.specials = {{.path = "d/fifo",
                        .kind = SpecialKind::Fifo,
                        .mode = 0640,
                        .major = 0,
                        .minor = 0,
                        .uid = 1000,
                        .gid = 0,
                        .mtime = {7, 7},
                        .xattrs = {}},
                       {.path = "d/null",
                        .kind = SpecialKind::CharDevice,
                        .mode = 0666,
                        .major = 1,
                        .minor = 3,
                        .uid = 0,
                        .gid = 0,
                        .mtime = {7, 8},
                        .xattrs = {}}};
  return metadata;
}

// The index area of an archive: the index frame, then `extension`.
ByteVector index_area(const DiskIndex& index, Bytes extension) {
  // The index frame goes first and the extension is appended after it, so a decoder that skips the
  // extension produces the index alone.
  ByteVector frames = compress_index(encode_index(index)).value();
  append_bytes(frames, extension);
  return frames;
}

std::expected<ArchiveMetadata, MetadataProblem> decode(Bytes frame, const DiskIndex& index) {
  const std::optional<Bytes> content = find_metadata_frame(frame);
  // A frame that isn't found is turned into a problem too, so tests handle a single result type
  // and a failure prints "no frame".
  if (!content) return std::unexpected(MetadataProblem{Error("no frame"), true});
  // One gibibyte, for the budget as for the size limit, is far more than these small samples need,
  // so neither gets in the way of the check a test is about.
  MemoryBudget budget(std::uint64_t{1} << 30);
  return decode_metadata(*content, std::uint64_t{1} << 30, budget, index);
}

std::string problem_text(const std::expected<ArchiveMetadata, MetadataProblem>& decoded) {
  if (decoded) return "ok";
  std::string text = decoded.error().error.message();
  // Joins the causes on one line with ": ", unlike the shared outcome helper, which puts each on a
  // line of its own.
  for (const std::string& cause : decoded.error().error.causes()) text += ": " + cause;
  return text;
}

// A skippable frame of the given magic around a zstd frame of `record`.
ByteVector frame_of_record(Bytes record) {
  const ByteVector packed = compress_index(record).value();
  ByteVector frame;
  append_le(frame, METADATA_FRAME_MAGIC);
  // The length covers the zstd frame only, not the 8 bytes of magic and length before it. The
  // skippable frame format has 32 bits for it.
  append_le(frame, static_cast<std::uint32_t>(packed.size()));
  append_bytes(frame, packed);
  return frame;
}

TEST(MetadataFrame, RoundTripsAndEveryZstdDecoderSkipsIt) {
  const DiskIndex index = sample_index();
  const ArchiveMetadata metadata = sample_metadata();
  const ByteVector frame = encode_metadata_frame(metadata).value();
  const auto decoded = decode(frame, index);
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(decoded) << problem_text(decoded);
  EXPECT_EQ(*decoded, metadata);

  // The index area decodes, frame by frame as zstd's streaming decoder reads it,
  // to the encoded index alone.
  const ByteVector area = index_area(index, frame);
  EXPECT_EQ(decompress_index(area, 1 << 20).value(), encode_index(index));
  const DecompressionContext context(ZSTD_createDCtx());
  // The buffer is much larger than the encoded index, so metadata that leaked into the output
  // would show up as extra bytes and not as a lack of space.
  ByteVector out(1 << 20);
  // This call decodes all the frames in its input one after another and passes over skippable
  // ones. It returns either a length or an error code in the same integer, so the error check has
  // to come before the resize.
  const std::size_t produced = ZSTD_decompressDCtx(context.get(), out.data(), out.size(), area.data(), area.size());
  ASSERT_FALSE(ZSTD_isError(produced)) << ZSTD_getErrorName(produced);
  out.resize(produced);
  EXPECT_EQ(out, encode_index(index));
  // The search covers the whole area and has to step past the index frame. What it returns leaves
  // out the 8-byte header, which is the difference added back here.
  EXPECT_EQ(find_metadata_frame(area)->size() + 8, frame.size());
}

TEST(MetadataFrame, OpeningAnArchiveReadsItAndOwnersAreShownByEntry) {
  const TempDir dir;
  const DiskIndex index = sample_index();
  const ByteVector frame = encode_metadata_frame(sample_metadata()).value();
  // The archive has no packs, which is enough for opening it: the file contents are empty and
  // nothing is extracted.
  testing::write_file(dir / "a.kelp", archive_around(index_area(index, frame)));
  const auto archive = open_archive(dir / "a.kelp");
  ASSERT_TRUE(archive) << testing::outcome(archive);
  ASSERT_TRUE(archive->metadata);
  EXPECT_FALSE(archive->metadata_problem);
  // The record of entry 1 has uid 1000 and gid 0, which the name lists turn into "alice" and
  // "root".
  const Owner alice = owner_of(*archive, 1);
  EXPECT_EQ(alice.uid, 1000u);
  EXPECT_EQ(alice.user, "alice");
  EXPECT_EQ(alice.group, "root");
  const Owner unnamed = owner_of(*archive, 2);
  EXPECT_EQ(unnamed.uid, 4242u);
  // The number is still reported when the lists have no name for it; only the name is left unset.
  EXPECT_FALSE(unnamed.user);
  EXPECT_FALSE(owner_of(*archive, 3).uid);  // no record
  EXPECT_EQ(metadata_for(*archive, 2)->link, 1u);
}

TEST(MetadataFrame, BadFramesAreReportedAndNeverUsed) {
  const DiskIndex index = sample_index();
  // Starts from valid metadata and breaks one thing, so each case fails for its own reason. The
  // encoder writes the bad values without complaint, which leaves their detection to the decoder.
  const auto encoded_record = [](const std::function<void(ArchiveMetadata&)>& change) {
    ArchiveMetadata metadata = sample_metadata();
    change(metadata);
    return encode_metadata_frame(metadata).value();
  };
  // The record starts with an 8-byte tag and a 32-bit version. Nothing follows version 2 here, so
  // the version has to be judged before anything else is read.
  ByteVector unknown_version(8);
  std::copy_n("KELPMETA", 8, unknown_version.begin());
  append_le<std::uint32_t>(unknown_version, 2);
  ByteVector truncated = encode_metadata_frame(sample_metadata()).value();
  // The outer skippable frame is well formed and announces its 4 payload bytes correctly; only the
  // payload fails to start with zstd's magic.
  ByteVector garbage;
  append_le(garbage, METADATA_FRAME_MAGIC);
  append_le<std::uint32_t>(garbage, 4);
  append_le<std::uint32_t>(garbage, 0xDEADBEEF);
  ByteVector flipped = encode_metadata_frame(sample_metadata()).value();
  // The middle of the frame lies beyond the 8-byte header, so the frame is still found and the
  // damage is inside the compressed payload.
  flipped[flipped.size() / 2] ^= 0x40;
  ByteVector huge_count(8);
  std::copy_n("KELPMETA", 8, huge_count.begin());
  append_le<std::uint32_t>(huge_count, 1);
  // Announces 2^60 elements with no bytes after the count, so decoding must end on missing input,
  // not on a giant allocation.
  append_le<std::uint64_t>(huge_count, std::uint64_t{1} << 60);

  struct Case {
    const char* name;
    ByteVector frame;
    // False only for the unknown version: such a frame can be intact and merely unreadable here,
    // while the other cases are damage.
    bool damaged;
    // Compared as a prefix. The first two cases end in "corrupt index: " and so leave the
    // decompressor's own wording open.
    std::string problem;
  };
  // Several cases sit just past a limit. Entry 5 is the first number beyond the five entries,
  // 1'000'000'000 the first nanosecond count that makes a full second, and the attribute is one
  // byte over the maximum. Setting the second record's entry to 0 repeats the first, which shows
  // that numbers must rise strictly. A link has to name an earlier entry that is a file with the
  // same content.
  const Case cases[] = {
      {"not zstd inside", garbage, true, "corrupt metadata extension: corrupt index: "},
      {"a changed byte", flipped, true, "corrupt metadata extension: corrupt index: "},
      {"unknown version", frame_of_record(unknown_version), false, "metadata extension version 2 is not known"},
      {"absurd count", frame_of_record(huge_count), true,
       "corrupt metadata extension: io error: unexpected end of file"},
      {"entry out of range", encoded_record([](ArchiveMetadata& m) { m.records.back().entry = 5; }), true,
       "corrupt metadata extension: entry number 5 out of order or range"},
      {"entries out of order", encoded_record([](ArchiveMetadata& m) { m.records[1].entry = 0; }), true,
       "corrupt metadata extension: entry number 0 out of order or range"},
      {"link to a later entry", encoded_record([](ArchiveMetadata& m) { m.records[1].link = 2; }), true,
       "corrupt metadata extension: entry 1: bad hard link"},
      {"link to other content", encoded_record([](ArchiveMetadata& m) {
         m.records[2].link = NO_LINK;
         m.records.push_back({.entry = 3, .uid = 0, .gid = 0, .mtime = {}, .link = 1, .xattrs = {}});
         // The new record for entry 3 was added behind the one for entry 4. Swapping them restores
         // ascending order, so that the link check is reached and not the order check.
         std::swap(m.records[3], m.records[4]);
       }),
       true, "corrupt metadata extension: entry 3: bad hard link"},
      {"link to a folder", encoded_record([](ArchiveMetadata& m) { m.records[2].link = 0; }), true,
       "corrupt metadata extension: entry 2: bad hard link"},
      {"nanoseconds", encoded_record([](ArchiveMetadata& m) { m.records[0].mtime.nanoseconds = 1'000'000'000; }),
       true, "corrupt metadata extension: nanoseconds out of range"},
      {"attribute too large",
       encoded_record([](ArchiveMetadata& m) { m.records[1].xattrs[0].value.resize(MAX_XATTR_VALUE + 1); }), true,
       "corrupt metadata extension: extended attribute too large"},
      {"empty attribute name", encoded_record([](ArchiveMetadata& m) { m.records[1].xattrs[0].name.clear(); }), true,
       "corrupt metadata extension: bad extended attribute name"},
      {"special path", encoded_record([](ArchiveMetadata& m) { m.specials[0].path = "../fifo"; }), true,
       "corrupt metadata extension: unsafe path in archive: ../fifo: relative component .."},
      {"special mode", encoded_record([](ArchiveMetadata& m) { m.specials[0].mode = 010644; }), true,
       "corrupt metadata extension: bad special file mode"},
      {"names not ascending", encoded_record([](ArchiveMetadata& m) { std::swap(m.users[0], m.users[1]); }), true,
       "corrupt metadata extension: owner names not ascending"},
  };
  // Kept out of the table because a frame that is cut short is a fault of the whole index area,
  // not of the metadata alone. It is tested through open_archive below.
  truncated.resize(truncated.size() - 1);
  for (const Case& c : cases) {
    const auto decoded = decode(c.frame, index);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().damaged, c.damaged) << c.name;
    EXPECT_TRUE(problem_text(decoded).starts_with(c.problem)) << c.name << ": " << problem_text(decoded);
  }

  // Opening an archive with a bad frame keeps the archive and says why the frame
  // is not used; a frame cut short breaks the index area, which is an error.
  const TempDir dir;
  // Picks the "entry out of range" case by position, so a case inserted before it would change
  // what is tested here. Its zstd data is intact and only the decoded record is wrong.
  testing::write_file(dir / "a.kelp", archive_around(index_area(index, cases[4].frame)));
  const auto archive = open_archive(dir / "a.kelp");
  ASSERT_TRUE(archive) << testing::outcome(archive);
  EXPECT_FALSE(archive->metadata);
  ASSERT_TRUE(archive->metadata_problem);
  // The message is the general part; the detail about the entry number is kept as a cause.
  EXPECT_EQ(archive->metadata_problem->error.message(), "corrupt metadata extension");
  testing::write_file(dir / "b.kelp", archive_around(index_area(index, truncated)));
  // The first 13 characters are exactly "corrupt index". The cause that follows on the next line
  // is not compared.
  EXPECT_EQ(testing::outcome(open_archive(dir / "b.kelp")).substr(0, 13), "corrupt index");
}

TEST(MetadataFrame, ItsMemoryComesFromTheBudget) {
  const DiskIndex index = sample_index();
  const ByteVector frame = encode_metadata_frame(sample_metadata()).value();
  // The size limit passed below is a generous 1 MiB, so these 64 bytes of budget are what decoding
  // runs into. The failure is reported under the same "corrupt metadata extension" heading, with
  // the budget as its cause.
  MemoryBudget budget(64);
  const auto decoded = decode_metadata(*find_metadata_frame(frame), 1 << 20, budget, index);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(problem_text(decoded), "corrupt metadata extension: out of memory budget");
}

}  // namespace
}  // namespace kelp::archive
