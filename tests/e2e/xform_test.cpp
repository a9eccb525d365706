// End-to-end tests of the format transforms: zip, gzip and JPEG files stored in
// their transformed form, restored and verified bit for bit. The inputs come from
// what Debian ships: license texts, a wallpaper photo, and Info-ZIP's zip, tar and
// gzip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "testing/testing.hpp"
#include "xform/container_fixtures.hpp"

namespace kelp {
namespace {

using testing::expect_same_tree;
using testing::run_kelp;
using testing::TempDir;
using testing::write_file;

void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Text files from the system's documentation, about `count` of them.
void copy_docs(const std::filesystem::path& to, int count) {
  std::filesystem::create_directories(to);
  shell("ls /usr/share/common-licenses/* | head -n " + std::to_string(count) + " | xargs -I{} cp {} '" +
        to.string() + "'");
}

std::uint64_t archive_size(const std::filesystem::path& path) { return std::filesystem::file_size(path); }

// The create run's "recompress:" summary line.
std::string recompress_line(const std::string& err) {
  const auto at = err.find("recompress: ");
  if (at == std::string::npos) return {};
  return err.substr(at, err.find('\n', at) - at);
}

class Transforms : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KELP_XFORM_DEBUG", "1", 1); }
  void TearDown() override { ::unsetenv("KELP_XFORM_DEBUG"); }

  // Archives `input`, checks it with `t`, extracts it whole and expects the same tree.
  void round_trip(const std::filesystem::path& input, const std::vector<std::string>& options,
                  std::string* err = nullptr) {
    std::vector<std::string> args = {"c", (dir_ / "a.kelp").string(), input.string()};
    args.insert(args.end(), options.begin(), options.end());
    const auto created = run_kelp(args);
    ASSERT_EQ(created.status, 0) << created.err;
    if (err != nullptr) *err = created.err;
    const auto tested = run_kelp({"t", (dir_ / "a.kelp").string()});
    ASSERT_EQ(tested.status, 0) << tested.err << tested.out;
    const auto extracted = run_kelp({"x", (dir_ / "a.kelp").string(), "-o", (dir_ / "out").string()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    expect_same_tree(input, dir_ / "out" / input.filename());
  }

  // About `count` documentation files in in/src, packed by `command` (run in in/)
  // into the files `packed`, which are then moved into `tree`.
  void pack_docs(const std::filesystem::path& tree, int count, const std::string& command,
                 std::initializer_list<std::string> packed) {
    const auto in = dir_ / "in";
    copy_docs(in / "src", count);
    shell("cd '" + in.string() + "' && " + command);
    std::filesystem::create_directories(tree);
    for (const std::string& name : packed) std::filesystem::rename(in / name, tree / name);
  }

  TempDir dir_;
};

TEST_F(Transforms, AReleaseZipNextToItsTreeCostsLittleMoreThanTheTree) {
  const auto tree = dir_ / "in/project";
  copy_docs(tree / "docs", 12);
  shell("cd '" + (dir_ / "in").string() + "' && zip -q -r release.zip project");
  std::filesystem::rename(dir_ / "in/release.zip", tree / "release.zip");

  std::string err;
  round_trip(tree, {}, &err);
  EXPECT_NE(err.find("release.zip"), std::string::npos) << err;
  EXPECT_NE(recompress_line(err).find("deflate 1 files"), std::string::npos) << err;

  const auto alone = run_kelp({"c", (dir_ / "docs.kelp").string(), (tree / "docs").string()});
  ASSERT_EQ(alone.status, 0) << alone.err;
  const std::uint64_t zip_size = std::filesystem::file_size(tree / "release.zip");
  EXPECT_LT(archive_size(dir_ / "a.kelp"), archive_size(dir_ / "docs.kelp") + zip_size / 4)
      << "tree " << archive_size(dir_ / "docs.kelp") << ", zip " << zip_size;

  // One transformed member on its own.
  const auto member = run_kelp({"x", (dir_ / "a.kelp").string(), "-o", (dir_ / "one").string(), "project/release.zip"});
  ASSERT_EQ(member.status, 0) << member.err;
  EXPECT_EQ(testing::read_file(dir_ / "one/project/release.zip"), testing::read_file(tree / "release.zip"));
}

TEST_F(Transforms, ATarGzNextToItsFilesCostsLittleMoreWithGzOn) {
  const auto tree = dir_ / "in/project";
  copy_docs(tree / "docs", 12);
  shell("cd '" + tree.string() + "' && tar czf docs.tar.gz docs");

  std::string err;
  round_trip(tree, {"--recompress", "gz"}, &err);
  EXPECT_NE(recompress_line(err).find("deflate 1 files"), std::string::npos) << err;
  EXPECT_NE(err.find("(12 of 12 segments aligned)"), std::string::npos) << err;

  const auto alone = run_kelp({"c", (dir_ / "docs.kelp").string(), (tree / "docs").string()});
  ASSERT_EQ(alone.status, 0) << alone.err;
  const std::uint64_t gz_size = std::filesystem::file_size(tree / "docs.tar.gz");
  EXPECT_LT(archive_size(dir_ / "a.kelp"), archive_size(dir_ / "docs.kelp") + gz_size / 4)
      << "files " << archive_size(dir_ / "docs.kelp") << ", tar.gz " << gz_size;
}

TEST_F(Transforms, EveryKindRoundTripsAndIdenticalFilesShareOneStream) {
  const auto tree = dir_ / "in/files";
  pack_docs(tree, 6, "tar czf files.tar.gz src && zip -q -r files.zip src", {"files.tar.gz", "files.zip"});
  std::filesystem::copy_file(tree / "files.zip", tree / "copy.zip");
  shell("gzip -9 -c /usr/share/common-licenses/GPL-3 > '" + (tree / "GPL-3.gz").string() + "'");
  // The smallest photo of the wallpaper package that scripts/setup.sh installs.
  shell("ls -S /usr/share/backgrounds/*.jpg | tail -n 1 | xargs -I{} cp {} '" + (tree / "photo.jpg").string() + "'");
  write_file(tree / "broken.zip", "PK\x03\x04 not really a zip file: it has the magic of one and nothing more, "
                                  "which is declined and stored plain");

  std::string err;
  round_trip(tree, {"--recompress", "all"}, &err);
  const std::string line = recompress_line(err);
  EXPECT_NE(line.find("jpeg 1 files"), std::string::npos) << err;
  EXPECT_NE(line.find("deflate 3 files"), std::string::npos) << err;
  EXPECT_NE(line.find("1 duplicate(s)"), std::string::npos) << err;
  EXPECT_NE(line.find("1 declined"), std::string::npos) << err;
  EXPECT_NE(err.find("files.tar.gz"), std::string::npos) << err;
}

// With fixed 4 KiB chunks, a zip whose blocks a disk image of the run holds already
// is stored plain, and counted as such, not as declined.
TEST_F(Transforms, AFileInsideADiskImageIsStoredPlain) {
  const auto tree = dir_ / "in/machine";
  pack_docs(tree, 12, "zip -q -r files.zip src", {"files.zip"});
  // The image holds the zip at a block boundary; "img" sorts before "zip", so the
  // image is stored first.
  shell("dd if=/dev/zero of='" + (tree / "disk.img").string() + "' bs=4096 count=4 status=none && cat '" +
        (tree / "files.zip").string() + "' >> '" + (tree / "disk.img").string() + "'");
  std::string err;
  round_trip(tree, {"--recompress", "zip", "--chunking", "fixed"}, &err);
  const std::string line = recompress_line(err);
  EXPECT_NE(line.find("1 in images"), std::string::npos) << err;
  EXPECT_NE(line.find("0 declined"), std::string::npos) << err;
}

TEST_F(Transforms, NoneStoresEverythingPlain) {
  const auto tree = dir_ / "in/files";
  copy_docs(dir_ / "in/src", 3);
  shell("cd '" + (dir_ / "in").string() + "' && zip -q -r files.zip src");
  std::filesystem::create_directories(tree);
  std::filesystem::rename(dir_ / "in/files.zip", tree / "files.zip");
  std::string err;
  round_trip(tree, {"--recompress", "none"}, &err);
  EXPECT_EQ(recompress_line(err), "") << err;
  EXPECT_EQ(err.find("xform "), std::string::npos) << err;
}

// A zip or gzip file whose deflate stream spends six bytes per byte of content
// (one stored block per byte) would become a record that a reader refuses, which
// would make every file of the archive unreadable: it is stored plain, and the
// archive opens, tests, lists and extracts.
TEST_F(Transforms, AStreamThatAReaderWouldRefuseIsStoredPlain) {
  const ByteVector content = testing::random_bytes(100000, 12);
  const ByteVector deflate = testing::stored_block_per_byte(content);
  struct Case {
    const char* name;
    std::string file;
    ByteVector bytes;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      // With default settings: the zip's member is also a loose file, so the
      // automatic rule chooses the zip.
      {"zip next to its member", "a.zip", testing::make_zip({{"member.bin", content, true, deflate}}), {}},
      {"gzip with gz on", "a.gz", testing::gzip_member_of(content, deflate), {"--recompress", "gz"}},
  };
  for (const Case& c : cases) {
    const auto tree = dir_ / c.name;
    write_file(tree / c.file, c.bytes);
    write_file(tree / "member.bin", content);
    std::string err;
    round_trip(tree, c.options, &err);
    EXPECT_NE(recompress_line(err).find("1 declined"), std::string::npos) << c.name << "\n" << err;
    const auto listed = run_kelp({"l", (dir_ / "a.kelp").string()});
    EXPECT_EQ(listed.status, 0) << c.name << "\n" << listed.err;
    std::filesystem::remove_all(dir_ / "out");
    std::filesystem::remove(dir_ / "a.kelp");
  }
}

}  // namespace
}  // namespace kelp
