// End-to-end tests of `kelp a`: versions added in place restore exactly, the
// archive stays an ordinary archive of its latest version, unchanged files are not
// read again, bad archives are refused untouched, and an append cut short at any
// point (truncation, kill -9, a full disk) leaves the earlier version.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "archive/archive.hpp"
#include "archive/container.hpp"
#include "archive/metadata.hpp"
#include "archive/versions.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

namespace fs = std::filesystem;
using testing::expect_same_tree;
using testing::random_bytes;
using testing::read_file;
using testing::run_kelp;
using testing::TempDir;
using testing::text_bytes;
using testing::write_file;

constexpr std::size_t KIB = 1024;

// A small tree: folders, files of several sizes, an empty file and a link.
void make_tree(const fs::path& root) {
  write_file(root / "docs/readme.txt", "the first version\n");
  write_file(root / "docs/empty", "");
  write_file(root / "data/a.bin", random_bytes(300 * KIB, 1));
  write_file(root / "data/b.bin", random_bytes(90 * KIB, 2));
  write_file(root / "data/c.bin", random_bytes(5 * KIB, 3));
  fs::create_symlink("../docs/readme.txt", root / "data/link");
}

// The second version: one file rewritten, one appended to, one new, one removed.
void change_tree(const fs::path& root) {
  write_file(root / "docs/readme.txt", "the second version, longer\n");
  ByteVector b = read_file(root / "data/b.bin");
  append_bytes(b, random_bytes(7 * KIB, 4));
  write_file(root / "data/b.bin", b);
  write_file(root / "data/new.bin", random_bytes(64 * KIB, 5));
  fs::remove(root / "data/c.bin");
}

void expect_ok(const testing::RunResult& run, const std::string& what) {
  EXPECT_EQ(run.status, 0) << what << "\n" << run.err;
}

// Extracts `version` (the latest when empty) of `archive` into a fresh `out`.
void extract(const fs::path& archive, const fs::path& out, const std::string& version = "") {
  fs::remove_all(out);
  std::vector<std::string> args = {"x", archive.string(), "-o", out.string()};
  if (!version.empty()) args.insert(args.end(), {"--version", version});
  expect_ok(run_kelp(args), "x " + version);
}

std::size_t versions_of(const fs::path& archive) {
  const auto run = run_kelp({"l", "--versions", archive.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  return static_cast<std::size_t>(std::ranges::count(run.out, '\n')) - 1;
}

// A copy of `archive` beside it without its metadata extension, as a reader that
// knows only the published format sees it.
fs::path stripped_copy(const fs::path& archive) {
  const ByteVector bytes = read_file(archive);
  const ByteVector stripped = testing::without_metadata(bytes);
  EXPECT_LT(stripped.size(), bytes.size()) << "no extension to strip";
  const fs::path copy = archive.parent_path() / ("stripped-" + archive.filename().string());
  write_file(copy, stripped);
  return copy;
}

// An archive of two versions of `tree`, with a copy of each version as restored.
struct TwoVersions {
  TempDir dir;
  fs::path archive = dir / "a.kelp";
  fs::path tree = dir / "work/tree";
  ByteVector first;  // the archive's bytes after `c`
  TwoVersions() {
    make_tree(tree);
    expect_ok(run_kelp({"c", archive.string(), tree.string()}), "c");
    extract(archive, dir / "v1");
    first = read_file(archive);
    change_tree(tree);
    expect_ok(run_kelp({"a", archive.string(), tree.string(), "--name", "second"}), "a");
  }
};

TEST(Append, EveryVersionRestoresExactlyAndTheLatestIsTheArchive) {
  TwoVersions v;
  extract(v.archive, v.dir / "out");
  expect_same_tree(v.tree, v.dir / "out/tree");
  for (const char* first : {"1", "-2"}) {
    extract(v.archive, v.dir / "old", first);
    expect_same_tree(v.dir / "v1/tree", v.dir / "old/tree");
  }
  extract(v.archive, v.dir / "named", "second");
  expect_same_tree(v.tree, v.dir / "named/tree");
  // The bytes before the append are untouched: the old index is now a pack.
  const ByteVector now = read_file(v.archive);
  ASSERT_GT(now.size(), v.first.size());
  EXPECT_TRUE(std::equal(v.first.begin(), v.first.end() - archive::FOOTER_LEN, now.begin()));
  const auto listed = run_kelp({"l", "--versions", v.archive.string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("1  -  5 files  "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\n2  "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  second\n2 versions, archive "), std::string::npos) << listed.out;
  const auto tested = run_kelp({"t", v.archive.string()});
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_NE(tested.out.find("10 files verified"), std::string::npos) << tested.out;
  const auto latest = run_kelp({"l", v.archive.string()});
  EXPECT_EQ(latest.out.find("c.bin"), std::string::npos);
  EXPECT_NE(latest.out.find("new.bin"), std::string::npos);
  EXPECT_NE(run_kelp({"l", "--version", "1", v.archive.string()}).out.find("c.bin"), std::string::npos);
  const auto missing = run_kelp({"x", v.archive.string(), "--version", "3", "-o", (v.dir / "no").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: no version 3 in the archive (it has 2)\n");
}

TEST(Append, AReaderOfTheFormatAloneSeesTheLatestVersion) {
  TwoVersions v;
  const ByteVector bytes = read_file(v.archive);
  const archive::IndexLocation where = *archive::locate_index(bytes);
  const Bytes index_bytes = Bytes(bytes).subspan(where.offset, where.length);
  // zstd's own decoder reads the index bytes as the encoded index alone.
  write_file(v.dir / "index.zst", index_bytes);
  const auto zstd = testing::run_program("/usr/bin/zstd", {"-d", "-c", (v.dir / "index.zst").string()});
  ASSERT_EQ(zstd.status, 0) << zstd.err;
  const ByteVector expected = *archive::read_index(bytes, where);
  EXPECT_EQ(zstd.out, std::string(expected.begin(), expected.end()));
  // Without the extension frame the archive is the latest version, whole.
  const fs::path stripped = stripped_copy(v.archive);
  extract(stripped, v.dir / "out");
  expect_same_tree(v.tree, v.dir / "out/tree");
  expect_ok(run_kelp({"t", stripped.string()}), "t stripped");
  EXPECT_EQ(versions_of(stripped), 1u);
}

TEST(Append, AnArchiveWrittenBeforeTheExtensionTakesVersions) {
  // Archives kelp wrote before it had a metadata extension end at the index
  // frame. `a` continues one, adding after its bytes without changing them, and
  // both versions restore exactly.
  TempDir dir;
  const fs::path tree = dir / "work/tree";
  make_tree(tree);
  expect_ok(run_kelp({"c", (dir / "full.kelp").string(), tree.string()}), "c");
  const ByteVector old = testing::without_metadata(read_file(dir / "full.kelp"));
  write_file(dir / "old.kelp", old);
  extract(dir / "old.kelp", dir / "v1");
  expect_same_tree(tree, dir / "v1/tree");
  change_tree(tree);
  expect_ok(run_kelp({"a", (dir / "old.kelp").string(), tree.string()}), "a");
  EXPECT_TRUE(std::ranges::equal(Bytes(read_file(dir / "old.kelp")).first(old.size()), old));
  EXPECT_EQ(versions_of(dir / "old.kelp"), 2u);
  expect_ok(run_kelp({"t", (dir / "old.kelp").string()}), "t");
  extract(dir / "old.kelp", dir / "latest");
  expect_same_tree(tree, dir / "latest/tree");
  extract(dir / "old.kelp", dir / "first", "1");
  EXPECT_TRUE(read_file(dir / "first/tree/data/c.bin") == read_file(dir / "v1/tree/data/c.bin"));
  EXPECT_TRUE(read_file(dir / "first/tree/docs/readme.txt") == read_file(dir / "v1/tree/docs/readme.txt"));
}

TEST(Append, UnchangedFilesAreNotReadAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file only root can read";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path tree = dir / "tree";
  write_file(tree / "secret.bin", random_bytes(100 * KIB, 6));
  write_file(tree / "open.txt", "readable\n");
  // Unreadable for the user who appends; root reads it for `c`.
  fs::permissions(tree / "secret.bin", fs::perms::none);
  fs::permissions(tree, fs::perms::all);
  expect_ok(run_kelp({"c", "a.kelp", "tree"}, dir.path()), "c");
  // `c` records no identities: the first append reads every file, and records them.
  expect_ok(run_kelp({"a", "a.kelp", "tree"}, dir.path()), "a");
  fs::permissions(dir / "a.kelp", fs::perms::all);
  write_file(tree / "open.txt", "readable, changed\n");
  const auto run = testing::run_kelp_unprivileged({"a", "a.kelp", "tree"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  extract(dir / "a.kelp", dir / "out");
  EXPECT_EQ(read_file(dir / "out/tree/secret.bin"), random_bytes(100 * KIB, 6));
  EXPECT_EQ(read_file(dir / "out/tree/open.txt"), ByteVector(as_bytes("readable, changed\n").begin(),
                                                             as_bytes("readable, changed\n").end()));
  // Touched, it is read again (and fails, being unreadable).
  fs::last_write_time(tree / "secret.bin", fs::file_time_type::clock::now());
  const auto touched = testing::run_kelp_unprivileged({"a", "a.kelp", "tree"}, dir.path());
  EXPECT_EQ(touched.status, 1);
  EXPECT_NE(touched.err.find("reading " + (fs::path("tree") / "secret.bin").string()), std::string::npos)
      << touched.err;
  EXPECT_EQ(versions_of(dir / "a.kelp"), 3u);
}

TEST(Append, ChunksOfEarlierVersionsAreNotStoredAgain) {
  TempDir dir;
  write_file(dir / "tree/big.bin", random_bytes(2048 * KIB, 7));
  expect_ok(run_kelp({"c", "a.kelp", "tree"}, dir.path()), "c");
  // A copy under a new name: its chunks are found among those `c` stored (their
  // ids computed from the packs), then among those the ids of the version record.
  for (const char* copy : {"copy.bin", "third.bin"}) {
    fs::copy_file(dir / "tree/big.bin", dir / "tree" / copy);
    const auto run = run_kelp({"a", "a.kelp", "tree", "--json"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"unique_bytes\":0,"), std::string::npos) << copy << ": " << run.out;
  }
  expect_ok(run_kelp({"t", "a.kelp"}, dir.path()), "t");
  EXPECT_EQ(versions_of(dir / "a.kelp"), 3u);
}

TEST(Append, FilesAreCutAsTheFirstVersionCutThemWhenADiskImageComesOrGoes) {
  // With automatic chunking a disk image among the inputs of `c` cuts every file
  // into fixed blocks. A version that adds or drops one keeps cutting the other
  // files as the first version did, so their chunks are found stored.
  const struct {
    const char* name;
    bool image_first;
  } cases[] = {{"an image added", false}, {"an image removed", true}};
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "tree/data.dat", random_bytes(512 * KIB + 123, 8));
    if (c.image_first) write_file(dir / "tree/disk.img", random_bytes(64 * KIB, 9));
    expect_ok(run_kelp({"c", "a.kelp", "tree"}, dir.path()), c.name);
    if (c.image_first) {
      fs::remove(dir / "tree/disk.img");
    } else {
      write_file(dir / "tree/disk.img", random_bytes(64 * KIB, 9));
    }
    const auto run = run_kelp({"a", "a.kelp", "tree", "--json"}, dir.path());
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    const std::string unique = c.image_first ? "\"unique_bytes\":0," : "\"unique_bytes\":65536,";
    EXPECT_NE(run.out.find(unique), std::string::npos) << c.name << ": " << run.out;
    expect_ok(run_kelp({"t", "a.kelp"}, dir.path()), c.name);
  }
}

TEST(Append, IdsOfDeltaChunksAndDependentPacksAreComputedFromTheirContent) {
  TempDir dir;
  // Near-duplicates (deltas) over several small packs (reference packs).
  const ByteVector text = text_bytes(3000 * KIB, 12);
  write_file(dir / "tree/text.txt", text);
  write_file(dir / "tree/edited.txt", testing::edited(text, 13));
  write_file(dir / "tree/image.img", random_bytes(400 * KIB, 14));
  expect_ok(run_kelp({"c", "a.kelp", "tree", "--pack-mib", "1"}, dir.path()), "c");
  const auto tested = run_kelp({"t", "a.kelp"}, dir.path());
  ASSERT_EQ(tested.status, 0) << tested.err;
  ASSERT_EQ(tested.out.find("(0 delta)"), std::string::npos) << "the fixture made no delta: " << tested.out;
  // Copies of every file: each of their chunks is one the archive holds.
  fs::create_directory(dir / "copies");
  for (const char* name : {"text.txt", "edited.txt", "image.img"}) fs::copy_file(dir / "tree" / name, dir / "copies" / name);
  const auto run = run_kelp({"a", "a.kelp", "tree", "copies", "--json", "--pack-mib", "1"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"unique_bytes\":0,"), std::string::npos) << run.out;
  expect_ok(run_kelp({"t", "a.kelp"}, dir.path()), "t");
  extract(dir / "a.kelp", dir / "out");
  expect_same_tree(dir / "copies", dir / "out/copies");
}

// `n` bytes of the machine's shell from its code on: x86 code, which most of a
// disk image's chunks are stored BCJ-filtered for.
ByteVector machine_code(std::size_t n) {
  const ByteVector shell = read_file("/usr/bin/bash");
  const std::size_t from = std::min<std::size_t>(256 * KIB, shell.size());
  return {shell.begin() + static_cast<std::ptrdiff_t>(from),
          shell.begin() + static_cast<std::ptrdiff_t>(std::min(shell.size(), from + n))};
}

TEST(Append, ChangedBlocksAreStoredAsDeltasAgainstTheEarlierVersion) {
  struct Case {
    const char* name;
    ByteVector image;
    bool filtered;  // whether the earlier version's chunks are stored BCJ-filtered
  };
  const Case cases[] = {{"unique data", random_bytes(2048 * KIB, 15), false},
                        {"machine code", machine_code(1024 * KIB), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "tree/disk.img", c.image);
    expect_ok(run_kelp({"c", "a.kelp", "tree"}, dir.path()), "c");
    ASSERT_EQ(archive::open_archive(dir / "a.kelp").value().filters.empty(), !c.filtered) << "the fixture";
    // First an append that records identities, then one with eight bytes changed
    // in eight 4 KiB blocks: those blocks become deltas of a few bytes each.
    expect_ok(run_kelp({"a", "a.kelp", "tree"}, dir.path()), "a");
    const auto before = fs::file_size(dir / "a.kelp");
    write_file(dir / "tree/disk.img", testing::edited(c.image, 16));
    const auto run = run_kelp({"a", "a.kelp", "tree", "--json"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("\"delta\":{\"plain_bytes\":0,"), std::string::npos) << run.out;
    EXPECT_LT(fs::file_size(dir / "a.kelp") - before, 16 * KIB) << "the changed blocks were stored whole";
    expect_ok(run_kelp({"t", "a.kelp"}, dir.path()), "t");
    extract(dir / "a.kelp", dir / "out");
    expect_same_tree(dir / "tree", dir / "out/tree");
    extract(dir / "a.kelp", dir / "old", "2");
    EXPECT_EQ(read_file(dir / "old/tree/disk.img"), c.image);
    // Deltas against earlier chunks read without the extension too.
    extract(stripped_copy(dir / "a.kelp"), dir / "plain");
    expect_same_tree(dir / "tree", dir / "plain/tree");
  }
}

TEST(Append, NewPacksAreCompressedAgainstTheEarlierVersionsPacks) {
  TempDir dir;
  const ByteVector image = text_bytes(4096 * KIB, 17);
  write_file(dir / "tree/disk.img", image);
  expect_ok(run_kelp({"c", "a.kelp", "tree"}, dir.path()), "c");
  expect_ok(run_kelp({"a", "a.kelp", "tree"}, dir.path()), "a");
  ByteVector changed = image;
  for (std::size_t at = 0; at < changed.size(); at += 64 * KIB) changed[at] ^= 0x20;
  write_file(dir / "tree/disk.img", changed);
  const auto run = run_kelp({"a", "a.kelp", "tree", "--json"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("\"used\":0,"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\"rereads\":0}"), std::string::npos) << run.out;
  expect_ok(run_kelp({"t", "a.kelp"}, dir.path()), "t");
  extract(dir / "a.kelp", dir / "out");
  EXPECT_EQ(read_file(dir / "out/tree/disk.img"), changed);
  extract(dir / "a.kelp", dir / "old", "2");
  EXPECT_EQ(read_file(dir / "old/tree/disk.img"), image);
  // A pack compressed against an earlier version's pack reads without the
  // extension too.
  const fs::path stripped = stripped_copy(dir / "a.kelp");
  expect_ok(run_kelp({"t", stripped.string()}), "t stripped");
  extract(stripped, dir / "plain");
  EXPECT_EQ(read_file(dir / "plain/tree/disk.img"), changed);
}

TEST(Append, ADamagedEarlierIndexFailsOnlyTheVersionsBehindIt) {
  TwoVersions v;
  ByteVector bytes = read_file(v.archive);
  bytes[archive::locate_index(v.first)->offset + 12] ^= 0xFF;  // inside the first version's index frame
  write_file(v.archive, bytes);
  extract(v.archive, v.dir / "out");
  expect_same_tree(v.tree, v.dir / "out/tree");
  const auto listed = run_kelp({"l", "--versions", v.archive.string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("1  -  cannot be read"), std::string::npos) << listed.out;
  const auto old = run_kelp({"x", v.archive.string(), "--version", "1", "-o", (v.dir / "old").string()});
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.err.rfind("Error: version 1", 0), 0u) << old.err;
  const auto tested = run_kelp({"t", v.archive.string()});
  EXPECT_EQ(tested.status, 1);
  EXPECT_EQ(tested.err.rfind("Error: version 1", 0), 0u) << tested.err;
}

// The metadata record among the index bytes at `where` in `archive`.
archive::ArchiveMetadata metadata_of(Bytes archive, archive::IndexLocation where) {
  const Bytes frame = *archive::find_metadata_frame(archive.subspan(where.offset, where.length));
  archive::MemoryBudget budget(UINT64_MAX);
  return *archive::decode_metadata_record(frame, UINT64_MAX, budget);
}

// An earlier version's metadata extension that decodes but does not fit its own
// index (a hard link to itself) fails `t`, naming the version, though only the
// latest version's extension is used to restore.
TEST(Append, AnEarlierExtensionThatDoesNotFitItsIndexFailsTest) {
  TwoVersions v;
  const archive::IndexLocation first_index = *archive::locate_index(v.first);
  const Bytes index_bytes = Bytes(v.first).subspan(first_index.offset, first_index.length);
  const Bytes old_frame = *archive::find_metadata_frame(index_bytes);
  archive::ArchiveMetadata metadata = metadata_of(v.first, first_index);
  ASSERT_FALSE(metadata.records.empty());
  metadata.records.back().link = metadata.records.back().entry;
  // Fewer owner names make room for a skippable frame that pads the new frame to
  // the old one's length, which the later version's pointer fixes.
  metadata.users.clear();
  metadata.groups.clear();
  const ByteVector frame = *archive::encode_metadata_frame(metadata);
  const std::size_t frame_at = static_cast<std::size_t>(old_frame.data() - index_bytes.data()) - 8;
  const std::size_t room = index_bytes.size() - frame_at;
  ASSERT_GE(room, frame.size() + 8);
  ByteVector bytes = read_file(v.archive);
  const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(first_index.offset + frame_at);
  std::ranges::copy(frame, at);
  ByteVector padding;
  append_le<std::uint32_t>(padding, 0x184D2A50);
  append_le(padding, static_cast<std::uint32_t>(room - frame.size() - 8));
  std::ranges::copy(padding, at + static_cast<std::ptrdiff_t>(frame.size()));
  std::fill(at + static_cast<std::ptrdiff_t>(frame.size() + 8), at + static_cast<std::ptrdiff_t>(room), 0);
  write_file(v.archive, bytes);
  extract(v.archive, v.dir / "out");
  expect_same_tree(v.tree, v.dir / "out/tree");
  const auto tested = run_kelp({"t", v.archive.string()});
  EXPECT_EQ(tested.status, 1);
  EXPECT_EQ(tested.err.rfind("Error: version 1\n", 0), 0u) << tested.err;
  EXPECT_NE(tested.err.find("bad hard link"), std::string::npos) << tested.err;
}

// Version records of the latest index that do not fit it (the identity of an entry
// that is not there) fail `t`: the versions behind it cannot be known.
TEST(Append, LatestVersionRecordsThatDoNotFitTheIndexFailTest) {
  TwoVersions v;
  ByteVector bytes = read_file(v.archive);
  const archive::IndexLocation latest = *archive::locate_index(bytes);
  archive::ArchiveMetadata metadata = metadata_of(bytes, latest);
  archive::MemoryBudget budget(UINT64_MAX);
  archive::VersionRecords records = *archive::decode_version_records(metadata.extensions, budget);
  ASSERT_FALSE(records.identities.empty());
  records.identities.back().entry = 1000000;
  std::erase_if(metadata.extensions, [](const archive::ExtensionRecord& r) { return r.kind <= 3; });
  std::ranges::copy(archive::encode_version_records(records), std::back_inserter(metadata.extensions));
  const ByteVector frame = *archive::encode_metadata_frame(metadata);
  const Bytes index_bytes = Bytes(bytes).subspan(latest.offset, latest.length);
  const Bytes old_frame = *archive::find_metadata_frame(index_bytes);
  const auto frame_at = static_cast<std::size_t>(old_frame.data() - index_bytes.data()) - 8;
  bytes.resize(latest.offset + frame_at);
  append_bytes(bytes, frame);
  append_bytes(bytes, archive::encode_footer({latest.offset, frame_at + frame.size()}));
  write_file(v.archive, bytes);
  extract(v.archive, v.dir / "out");
  expect_same_tree(v.tree, v.dir / "out/tree");
  const auto tested = run_kelp({"t", v.archive.string()});
  EXPECT_EQ(tested.status, 1);
  EXPECT_NE(tested.err.find("identity of entry 1000000, which is not a file"), std::string::npos) << tested.err;
}

// `t` hashes a map that every later version repeats only once, but a map that only
// an earlier version holds is still hashed: damage to its chunks fails that version.
TEST(Append, DamageOnlyAnEarlierVersionUsesFailsTestNamingIt) {
  const TempDir dir;
  const fs::path archive = dir / "a.kelp";
  const fs::path tree = dir / "tree";
  make_tree(tree);
  const ByteVector first = random_bytes(70 * KIB, 11);
  const ByteVector second = random_bytes(70 * KIB, 12);
  write_file(tree / "data/x.bin", first);
  expect_ok(run_kelp({"c", archive.string(), tree.string()}), "c");
  write_file(tree / "data/x.bin", second);
  expect_ok(run_kelp({"a", archive.string(), tree.string()}), "a 2");
  write_file(tree / "data/x.bin", first);
  expect_ok(run_kelp({"a", archive.string(), tree.string()}), "a 3");
  const auto tested = run_kelp({"t", archive.string()});
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_NE(tested.out.find("18 files verified"), std::string::npos) << "6 files in each of 3 versions\n" << tested.out;
  ByteVector bytes = read_file(archive);
  const auto stored = std::ranges::search(bytes, std::span(second).subspan(1000, 64));
  ASSERT_FALSE(stored.empty()) << "the second version's x.bin is stored as it is";
  stored.front() ^= 0xFF;
  write_file(archive, bytes);
  const auto damaged = run_kelp({"t", archive.string()});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "Error: version 2\n\nCaused by:\n    tree/data/x.bin: digest mismatch\n");
  expect_ok(run_kelp({"x", archive.string(), "-o", (dir / "out").string()}), "x");
  expect_same_tree(tree, dir / "out/tree");
}

TEST(Append, AnUnchangedTransformedFileKeepsItsTransform) {
  TempDir dir;
  write_file(dir / "tree/notes.txt", text_bytes(300 * KIB, 17));
  ASSERT_EQ(testing::run_program("/usr/bin/gzip", {"-k", "-9", (dir / "tree/notes.txt").string()}).status, 0);
  const ByteVector gz = read_file(dir / "tree/notes.txt.gz");
  for (const char* command : {"c", "a", "a"}) {
    expect_ok(run_kelp({command, "a.kelp", "tree", "--recompress", "gz"}, dir.path()), command);
  }
  // The last append read nothing: the member is still the transformed stream.
  const auto listed = run_kelp({"l", "--json", "a.kelp"}, dir.path());
  EXPECT_NE(listed.out.find("\"transform\":\"deflate\""), std::string::npos) << listed.out;
  for (const std::string version : {"", "1", "2"}) {
    extract(dir / "a.kelp", dir / "out", version);
    EXPECT_EQ(read_file(dir / "out/tree/notes.txt.gz"), gz) << version;
  }
  expect_ok(run_kelp({"t", "a.kelp"}, dir.path()), "t");
}

TEST(Append, BadArchivesAreRefusedBeforeAnyInputIsRead) {
  TwoVersions v;
  const ByteVector good = read_file(v.archive);
  ByteVector damaged_index = good;
  damaged_index[archive::locate_index(good)->offset + 20] ^= 0xFF;
  struct Case {
    const char* what;
    ByteVector bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an archive", random_bytes(5000, 8), "Error: not a kelp archive\n"},
      {"damaged index", damaged_index, "Error: corrupt index\n"},
  };
  for (const Case& c : cases) {
    write_file(v.archive, c.bytes);
    // The input does not exist: a refusal names the archive, not the input.
    const auto run = run_kelp({"a", v.archive.string(), (v.dir / "missing").string()});
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.err.substr(0, c.error.size()), c.error) << c.what << ": " << run.err;
    EXPECT_EQ(read_file(v.archive), c.bytes) << c.what;
  }
  write_file(v.archive, good);
  fs::permissions(v.archive, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto read_only = run_kelp({"a", v.archive.string(), (v.dir / "missing").string()});
  EXPECT_EQ(read_only.status, 1);
  EXPECT_NE(read_only.err.find(v.archive.string() + " is read-only"), std::string::npos) << read_only.err;
  fs::permissions(v.archive, fs::perms::owner_all);
  {
    const int held = ::open(v.archive.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto locked = run_kelp({"a", v.archive.string(), v.tree.string()});
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.err, "Error: archive is locked by another kelp process\n");
    ::close(held);
  }
  EXPECT_EQ(read_file(v.archive), good);
  const auto absent = run_kelp({"a", (v.dir / "none.kelp").string(), v.tree.string()});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err.rfind("Error: open " + (v.dir / "none.kelp").string(), 0), 0u) << absent.err;
}

// Every prefix of an append's bytes opens as the earlier version, with one note;
// the whole file opens as the new one.
TEST(Append, AnAppendCutShortAnywhereLeavesTheEarlierVersion) {
  TwoVersions v;
  const ByteVector appended = read_file(v.archive);
  const std::size_t before = v.first.size();
  std::mt19937_64 random(11);
  std::vector<std::size_t> cuts = {before + 1, before + 24, appended.size() - 25, appended.size() - 24,
                                   appended.size() - 1};
  for (int i = 0; i < 24; ++i) cuts.push_back(before + 1 + random() % (appended.size() - before - 1));
  const std::string first_listing = [&] {
    write_file(v.dir / "first.kelp", v.first);
    return run_kelp({"l", (v.dir / "first.kelp").string()}).out;
  }();
  const fs::path cut_archive = v.dir / "cut.kelp";
  for (const std::size_t cut : cuts) {
    write_file(cut_archive, Bytes(appended).first(cut));
    const std::string note = cut_archive.string() + ": " + std::to_string(cut - before) +
                             " bytes after the last complete version (an interrupted append) are ignored\n";
    const auto listed = run_kelp({"l", cut_archive.string()});
    EXPECT_EQ(listed.status, 0) << cut << listed.err;
    EXPECT_EQ(listed.err, note) << cut;
    EXPECT_EQ(listed.out, first_listing) << cut;
    const auto tested = run_kelp({"t", cut_archive.string()});
    EXPECT_EQ(tested.status, 0) << cut << tested.err;
    EXPECT_EQ(tested.err, note) << cut;
  }
  // The next append repairs the file, then adds its version.
  write_file(cut_archive, Bytes(appended).first(cuts.back()));
  const auto repaired = run_kelp({"a", cut_archive.string(), v.tree.string()});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(repaired.err.rfind(cut_archive.string() + ": removed " + std::to_string(cuts.back() - before) +
                                   " bytes of an interrupted append\n",
                               0),
            0u)
      << repaired.err;
  EXPECT_EQ(versions_of(cut_archive), 2u);
  extract(cut_archive, v.dir / "out");
  expect_same_tree(v.tree, v.dir / "out/tree");
  extract(cut_archive, v.dir / "old", "1");
  expect_same_tree(v.dir / "v1/tree", v.dir / "old/tree");
}

TEST(Append, AFullDiskLeavesTheArchiveAsItWas) {
  TwoVersions v;
  const ByteVector two = read_file(v.archive);
  write_file(v.tree / "large.bin", random_bytes(1024 * KIB, 9));
  const auto run = testing::run_kelp_limited({"a", v.archive.string(), v.tree.string()}, {},
                                             {.file_size = two.size() + 200 * KIB});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(v.archive), two);
  expect_ok(run_kelp({"a", v.archive.string(), v.tree.string()}), "a after the full disk");
  EXPECT_EQ(versions_of(v.archive), 3u);
}

// Slow enough text that an append is still writing when it is killed.
void make_slow_input(const fs::path& root) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n";
  for (int f = 0; f < 6; ++f) {
    ByteVector text = random_bytes(4 << 20, static_cast<std::uint64_t>(f) + 100);
    for (std::uint8_t& byte : text) byte = static_cast<std::uint8_t>(LETTERS[byte % 64]);
    write_file(root / (testing::numbered("part", f) + ".txt"), text);
  }
}

TEST(Append, KilledAtAnyMomentTheArchiveOpensAsOneOfItsVersions) {
  TwoVersions v;
  extract(v.archive, v.dir / "v2");
  make_slow_input(v.tree / "slow");
  const ByteVector two = read_file(v.archive);
  for (const int delay_ms : {20, 150, 600}) {
    write_file(v.archive, two);
    testing::KelpProcess kelp({"-j", "2", "a", v.archive.string(), v.tree.string(), "-l", "19"});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(kelp.pid(), SIGKILL);
    (void)kelp.wait();
    const std::size_t versions = versions_of(v.archive);
    EXPECT_TRUE(versions == 2 || versions == 3) << delay_ms;
    expect_ok(run_kelp({"t", v.archive.string()}), "t after kill");
    extract(v.archive, v.dir / "old", "2");
    expect_same_tree(v.dir / "v2/tree", v.dir / "old/tree");
  }
}

TEST(Append, StoppedBySignalItCutsTheFileBackItself) {
  TwoVersions v;
  make_slow_input(v.tree / "slow");
  const ByteVector two = read_file(v.archive);
  testing::KelpProcess kelp({"-j", "2", "a", v.archive.string(), v.tree.string(), "-l", "19"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::file_size(v.archive) <= two.size() && kelp.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(kelp.running()) << "the append ended before it could be stopped";
  ASSERT_EQ(::kill(kelp.pid(), SIGTERM), 0);
  const auto run = kelp.wait();
  EXPECT_EQ(run.status, 143) << run.err;
  EXPECT_NE(run.err.find("Error: interrupted by SIGTERM: the archive is left as it was\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(v.archive), two);
}

}  // namespace
}  // namespace kelp
