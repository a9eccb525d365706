// Two versions of a tree, the second drifted from the first by small edits,
// insertions and appends, archived with each setting for near-duplicates
// (similarity deltas, reference packs) and restored bit for bit.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

namespace fs = std::filesystem;
using testing::expect_same_tree;
using testing::random_bytes;
using testing::read_file;
using testing::run_kelp;
using testing::text_bytes;
using testing::TempDir;
using testing::write_file;

constexpr std::size_t KIB = 1024;

// `content` after a user's edits: a few bytes changed every 8 KiB, some bytes
// inserted near the start (which shifts everything after them), and an append.
ByteVector drifted(Bytes content, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  ByteVector out(content.begin(), content.end());
  for (std::size_t at = 0; at + 8 * KIB <= out.size(); at += 8 * KIB) out[at + random() % (8 * KIB)] ^= 0x21;
  const ByteVector inserted = random_bytes(37, seed);
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(out.size(), 5000)), inserted.begin(),
             inserted.end());
  append_bytes(out, random_bytes(3000, seed + 1));
  return out;
}

// v1 and v2 of a small tree: a disk image (fixed blocks), a text file and a binary
// (FastCDC), each drifted in v2, and in v2 a file whose near-duplicate content
// follows a hole, so that delta chunks are written after a skipped range.
void make_versions(const fs::path& root) {
  ByteVector image = random_bytes(300 * KIB, 1);
  append_bytes(image, text_bytes(500 * KIB, 2));
  const ByteVector text = text_bytes(400 * KIB, 3);
  const ByteVector binary = random_bytes(600 * KIB, 4);
  write_file(root / "v1/disk.img", image);
  write_file(root / "v1/notes.txt", text);
  write_file(root / "v1/data.bin.dat", binary);
  write_file(root / "v2/disk.img", drifted(image, 5));
  write_file(root / "v2/notes.txt", drifted(text, 6));
  write_file(root / "v2/data.bin.dat", drifted(binary, 7));
  ByteVector holed = random_bytes(64 * KIB, 8);
  holed.resize(holed.size() + 2048 * KIB, 0);
  append_bytes(holed, drifted(binary, 9));
  write_file(root / "v2/holed.dat", holed);
}

archive::Archive opened(const fs::path& archive_path) {
  auto archive = archive::open_archive(archive_path);
  EXPECT_TRUE(archive) << archive_path;
  return archive ? std::move(*archive) : archive::Archive{};
}

std::uint64_t delta_chunks(const fs::path& archive_path) { return opened(archive_path).index.deltas.size(); }
std::uint64_t dependent_packs(const fs::path& archive_path) { return opened(archive_path).index.pack_refs.size(); }

TEST(Deltas, EverySettingRestoresBitForBit) {
  const TempDir dir;
  make_versions(dir / "in");
  struct Case {
    std::vector<std::string> options;
    bool deltas;     // deltas expected in the archive
    bool dependent;  // packs compressed against a reference expected
  };
  const Case cases[] = {
      {{}, true, true},
      {{"--delta-max"}, true, true},
      {{"--delta-basic"}, true, true},
      // Cold deltas never use the pack being filled: packs are small here.
      {{"--cold"}, true, true},
      {{"--no-delta"}, false, true},
      {{"--no-ref-packs"}, true, false},
      {{"--no-delta", "--no-ref-packs"}, false, false},
  };
  const std::regex delta_line(
      R"(delta: \d+\.\d\d [KM]iB of near-duplicate chunks stored as \d+\.\d\d [KM]?i?B \(super-feature tiers \[\d+, \d+, \d+\], pieces \d+, neighbourhood \d+\)\n)");
  for (const Case& c : cases) {
    std::string name = "defaults";
    for (const std::string& option : c.options) name = (name == "defaults" ? "" : name) + option;
    const fs::path archive = dir / (name + ".kelp");
    std::vector<std::string> create = {"c", archive.string(), "in", "--pack-mib", "1"};
    create.insert(create.end(), c.options.begin(), c.options.end());
    const auto created = run_kelp(create, dir.path());
    ASSERT_EQ(created.status, 0) << name << created.err;
    EXPECT_EQ(std::regex_search(created.err, delta_line), c.deltas) << name << created.err;
    EXPECT_EQ(delta_chunks(archive) > 0, c.deltas) << name;
    EXPECT_EQ(dependent_packs(archive) > 0, c.dependent) << name;

    const auto tested = run_kelp({"t", archive.string()});
    EXPECT_EQ(tested.status, 0) << name << tested.err;
    const fs::path out = dir / ("out-" + name);
    const auto extracted = run_kelp({"x", archive.string(), "-o", out.string()}, dir.path());
    ASSERT_EQ(extracted.status, 0) << name << extracted.err;
    expect_same_tree(dir / "in", out / "in");
    // One member alone, with a one-pack cache: its delta bases come from packs that
    // hold nothing else it needs.
    const fs::path single = dir / ("single-" + name);
    const auto member =
        run_kelp({"x", archive.string(), "in/v2/disk.img", "--cache-packs", "1", "-o", single.string()}, dir.path());
    ASSERT_EQ(member.status, 0) << name << member.err;
    EXPECT_TRUE(read_file(single / "in/v2/disk.img") == read_file(dir / "in/v2/disk.img")) << name;
  }
}

TEST(Deltas, ArchivesDoNotDependOnTheThreadCount) {
  const TempDir dir;
  make_versions(dir / "in");
  for (const char* option : {"--delta-max", "--cdc-avg-kib=4", "--no-delta"}) {
    std::vector<ByteVector> archives;
    for (const char* threads : {"1", "2", "8"}) {
      const fs::path archive = dir / (std::string(threads) + ".kelp");
      fs::remove(archive);
      const auto created = run_kelp({"-j", threads, "c", archive.string(), "in", "--pack-mib", "1", option}, dir.path());
      ASSERT_EQ(created.status, 0) << created.err;
      archives.push_back(read_file(archive));
    }
    EXPECT_GT(dependent_packs(dir / "1.kelp"), 0u) << option;
    EXPECT_TRUE(archives[0] == archives[1]) << option;
    EXPECT_TRUE(archives[0] == archives[2]) << option;
  }
}

TEST(Deltas, ShrinkTheSecondVersion) {
  const TempDir dir;
  make_versions(dir / "in");
  ASSERT_EQ(run_kelp({"c", "with.kelp", "in", "--pack-mib", "1"}, dir.path()).status, 0);
  ASSERT_EQ(run_kelp({"c", "without.kelp", "in", "--pack-mib", "1", "--no-delta"}, dir.path()).status, 0);
  ASSERT_EQ(run_kelp({"c", "first.kelp", "in/v1", "--pack-mib", "1"}, dir.path()).status, 0);
  const auto first = fs::file_size(dir / "first.kelp");
  const auto with = fs::file_size(dir / "with.kelp") - first;
  const auto without = fs::file_size(dir / "without.kelp") - first;
  EXPECT_LT(with * 4, without) << with << " vs " << without;
}

TEST(ReferencePacks, OffAbove64MiBPacks) {
  const TempDir dir;
  make_versions(dir / "in");
  ASSERT_EQ(run_kelp({"c", "big.kelp", "in", "--pack-mib", "65"}, dir.path()).status, 0);
  EXPECT_EQ(dependent_packs(dir / "big.kelp"), 0u);
  const auto run = run_kelp({"c", "small.kelp", "in", "--pack-mib", "1", "--no-delta"}, dir.path());
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(reference packs: [1-9]\d* of [1-9]\d* tried)"))) << run.err;
}

}  // namespace
}  // namespace kelp
