// The version records of the metadata extension: they round-trip through a frame,
// a frame without them is the frame of a writer that knew none, kinds that a
// reader does not know are skipped, and damaged bodies are refused with the
// record's name.
#include "archive/versions.hpp"

#include <gtest/gtest.h>

#include "archive/archive_fixtures.hpp"

namespace kelp::archive {
namespace {

using testing::filled_digest;
using testing::outcome;

// A set that keeps the decoder's rules, so that a test can break one at a time. Version 3 names a
// previous index, and `length_before` is where that index ends, 4096 + 900, plus the footer. The
// identities ascend by entry, and their sizes add up to `bytes`: 5 + 12340 = 12345.
VersionRecords sample_records() {
  VersionRecords records;
  records.version = VersionInfo{.name = "2027-01-04T09:00:00",
                                .time_ns = 1'800'000'000'123'456'789,
                                .number = 3,
                                .previous = {.offset = 4096, .length = 900},
                                .length_before = 4096 + 900 + FOOTER_LEN,
                                .files = 2,
                                .bytes = 12345};
  records.identities = {{.entry = 1, .device = 2049, .inode = 77, .size = 5, .mtime_ns = -1, .ctime_ns = 9},
                        {.entry = 4, .device = 2049, .inode = 78, .size = 12340, .mtime_ns = 1, .ctime_ns = 2}};
  // Two ids starting at 7 stand for chunks 7 and 8.
  records.chunk_ids = ChunkIdRun{.first = 7, .ids = {filled_digest(1), filled_digest(2)}};
  return records;
}

Result<VersionRecords> decoded(std::span<const ExtensionRecord> extensions) {
  // A new budget for each call, so that one decode does not use up the allowance of the next.
  MemoryBudget budget(1u << 20);
  return decode_version_records(extensions, budget);
}

TEST(VersionRecords, RoundTripThroughTheMetadataFrame) {
  ArchiveMetadata metadata;
  metadata.users = {{0, "root"}};
  metadata.extensions = encode_version_records(sample_records());
  const ByteVector frame = *encode_metadata_frame(metadata);
  MemoryBudget budget(1u << 20);
  const auto back = decode_metadata_record(*find_metadata_frame(frame), 1u << 20, budget);
  ASSERT_TRUE(back) << outcome(back);
  // This compares the extension records as raw bodies carried by the frame; the decoding below
  // checks what the bodies mean.
  EXPECT_EQ(*back, metadata);
  const auto records = decoded(back->extensions);
  ASSERT_TRUE(records) << outcome(records);
  EXPECT_EQ(*records, sample_records());
}

TEST(VersionRecords, AFrameWithoutThemIsTheFrameOfAnEarlierWriter) {
  ArchiveMetadata metadata;
  metadata.groups = {{5, "staff"}};
  const ByteVector plain = *encode_metadata_frame(metadata);
  // Empty records encode to no extension at all, which is why the frame stays the same byte for
  // byte.
  metadata.extensions = encode_version_records(VersionRecords{});
  EXPECT_TRUE(metadata.extensions.empty());
  EXPECT_EQ(*encode_metadata_frame(metadata), plain);
}

TEST(VersionRecords, UnknownKindsAreSkipped) {
  std::vector<ExtensionRecord> extensions = encode_version_records(sample_records());
  // One unknown kind comes before the known records and one, with an empty body, after them:
  // skipping must neither end the decoding nor depend on position.
  extensions.insert(extensions.begin(), ExtensionRecord{.kind = 99, .body = {1, 2, 3}});
  extensions.push_back({.kind = 0, .body = {}});
  const auto records = decoded(extensions);
  ASSERT_TRUE(records) << outcome(records);
  EXPECT_EQ(*records, sample_records());
}

TEST(VersionRecords, DamagedBodiesAreRefusedWithTheRecordsName) {
  // The cases index this vector by position: 0 is the version, 1 the identities, 2 the chunk ids.
  const std::vector<ExtensionRecord> good = encode_version_records(sample_records());
  struct Case {
    const char* what;
    // Takes the whole vector, not one body, so that a case can also add a record.
    std::function<void(std::vector<ExtensionRecord>&)> damage;
    const char* message;
  };
  // The offsets follow the encoded layout. In the version body, 8 + 19 + 8 steps over the 19
  // characters of the sample's name to the low byte of the number, turning 3 into 0; a name of
  // another length moves it. In the identities, 8 + 44 passes the first 44-byte identity, so the
  // second entry drops from 4 to 0, below the 1 before it. In the chunk ids, 4 + 7 is the top byte
  // of the count, which grows from 2 to 2^62 + 2.
  const std::vector<Case> cases = {
      {"version cut short", [](auto& r) { r[0].body.pop_back(); }, "corrupt version record"},
      {"version too long", [](auto& r) { r[0].body.push_back(0); }, "corrupt version record"},
      {"version given twice", [](auto& r) { r.push_back(r[0]); }, "corrupt version record"},
      {"version number 0", [](auto& r) { r[0].body[8 + 19 + 8] = 0; }, "corrupt version record"},
      {"identities cut short", [](auto& r) { r[1].body.resize(r[1].body.size() - 3); }, "corrupt file identity record"},
      {"identities not ascending", [](auto& r) { r[1].body[8 + 44] = 0; }, "corrupt file identity record"},
      {"chunk ids cut short", [](auto& r) { r[2].body.pop_back(); }, "corrupt chunk id record"},
      {"chunk count too large", [](auto& r) { r[2].body[4 + 7] = 0x40; }, "corrupt chunk id record"},
  };
  for (const Case& c : cases) {
    // A copy for each case, so that damage does not add up and the message can come only from this
    // case's record.
    std::vector<ExtensionRecord> damaged = good;
    c.damage(damaged);
    const auto records = decoded(damaged);
    ASSERT_FALSE(records) << c.what;
    EXPECT_EQ(records.error().message(), c.message) << c.what;
  }
}

TEST(VersionRecords, AFirstVersionNamesNoPreviousAndALaterOneMust) {
  VersionRecords records = sample_records();
  // Number 1 with a previous index is refused, without one it is accepted, and number 2 without
  // one is refused again.
  records.version->number = 1;
  EXPECT_FALSE(decoded(encode_version_records(records)));
  records.version->previous = {};
  EXPECT_TRUE(decoded(encode_version_records(records)));
  records.version->number = 2;
  EXPECT_FALSE(decoded(encode_version_records(records)));
  // The previous index must end where the footer before this version begins.
  records = sample_records();
  records.version->length_before += 1;
  EXPECT_FALSE(decoded(encode_version_records(records)));
}

TEST(VersionRecords, CheckedAgainstTheirIndex) {
  DiskIndex index;
  index.entries = {{.path = "d", .mode = 040755, .mtime = 0, .kind = Dir{}},
                   {.path = "d/a", .mode = 0100644, .mtime = 0, .kind = File{}}};
  // Nine chunks, 0 to 8, so the sample's run of 7 and 8 ends exactly at the last one.
  index.chunk_sizes = std::vector<std::uint32_t>(9, 1);
  VersionRecords records = sample_records();
  // The second identity names entry 4, which this index of two entries does not have.
  records.identities.pop_back();
  EXPECT_TRUE(check_version_records(records, index, 1u << 20));
  EXPECT_FALSE(check_version_records(records, index, 100));  // begins after its index
  records.identities[0].entry = 0;  // a folder
  EXPECT_EQ(outcome(check_version_records(records, index, 1u << 20)),
            "corrupt version records\nidentity of entry 0, which is not a file");
  // Without identities, only the chunk ids can cause the next refusal: three from 7 reach chunk 9,
  // past the last.
  records.identities.clear();
  records.chunk_ids->ids.resize(3);
  EXPECT_FALSE(check_version_records(records, index, 1u << 20));
}

TEST(VersionSelector, NumbersNamesAndRanges) {
  std::vector<VersionEntry> chain(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    chain[i].info.number = i + 1;
    chain[i].info.name = std::string(1, 'v') + std::to_string(i + 1);
  }
  // Gives the chosen version's name or the error text, so that one comparison serves both
  // outcomes.
  const auto pick = [&](const std::string& text) -> std::string {
    const auto found = select_version(chain, parse_version_selector(text));
    return found ? (*found)->info.name : found.error().message();
  };
  // Positive numbers match the version's number and negative ones count back from the newest, so
  // in a chain of three -1 is v3 and -3 is v1. Zero is neither and is looked up as a name.
  EXPECT_EQ(pick("1"), "v1");
  EXPECT_EQ(pick("-1"), "v3");
  EXPECT_EQ(pick("-3"), "v1");
  EXPECT_EQ(pick("v2"), "v2");
  EXPECT_EQ(pick("4"), "no version 4 in the archive (it has 3)");
  EXPECT_EQ(pick("-4"), "no version -4 in the archive (it has 3)");
  EXPECT_EQ(pick("0"), "no version named 0");
  EXPECT_EQ(pick("v9"), "no version named v9");
}

}  // namespace
}  // namespace kelp::archive
