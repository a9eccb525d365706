// `kelp x` and `kelp t` as a user runs them, on archives that `kelp c` made from
// trees built here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "archive/archive_fixtures.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

namespace fs = std::filesystem;
using testing::random_bytes;
using testing::read_file;
using testing::run_kelp;
using testing::status_of;
using testing::TempDir;
using testing::write_file;
using testing::expect_same_tree;

// Builds folder trees on disk, packs them with `kelp c`, then runs `kelp x` or `kelp t` and
// compares exit status, exact output and the files that result. The tests share no state, as each
// works in temporary folders of its own. Failure tests keep one order: make the archive, change
// it, the target or the limits, extract, then check both the message and what is left on disk.
// make_tree feeds the first three tests, while the damage tests flip bytes in archives of random
// data.
constexpr std::size_t MIB = 1 << 20;

// Changes the modification time alone: UTIME_OMIT in the first slot leaves the access time as it
// is. AT_SYMLINK_NOFOLLOW makes the call act on a link itself and not on its target. A failure
// throws, so a test cannot go on with a wrong time.
void set_mtime(const fs::path& path, std::time_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

// A tree with what archives have to bring back: nested and empty folders, empty
// files, a long zero run, a file that is not a whole number of 4 KiB blocks,
// duplicates, an executable, a read-only file, old and set times, and links.
// Returns the number of regular files.
std::size_t make_tree(const fs::path& in) {
  write_file(in / "a/b/c/deep.txt", "deep down\n");
  write_file(in / "a/empty.txt", "");
  fs::create_directories(in / "a/empty_dir");
  fs::create_directories(in / "empty_top");
  // 100,000 random bytes, 2 MiB of zeros and 100,000 random bytes make 2,297,152 bytes. The zero
  // run starts and ends inside a 4 KiB block, as 100,000 is 24 * 4096 + 1,696, so a hole made of
  // such blocks cannot cover all of it.
  ByteVector sparse = random_bytes(100000, 1);
  sparse.resize(sparse.size() + 2 * MIB, 0);
  const ByteVector end = random_bytes(100000, 2);
  sparse.insert(sparse.end(), end.begin(), end.end());
  write_file(in / "a/sparse.bin", sparse);
  write_file(in / "ten_k.bin", random_bytes(10000, 3));
  std::string text;
  // The multiplier scatters the numbers, so neighbouring lines differ: 0, 7919, 15838. Reaching 3
  // MiB takes about 121,000 lines, which keeps i * 7919 near 960 million; a much longer text would
  // overflow int once i passes 271,181.
  for (int i = 0; text.size() < 3 * MIB; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of a long text\n";
  write_file(in / "text/long.txt", text);
  write_file(in / "text/copy.txt", text);
  write_file(in / "bin/tool", random_bytes(50000, 4));
  fs::permissions(in / "bin/tool", fs::perms(0755));
  write_file(in / "ro.txt", "read only\n");
  // Write permission goes away only after the content is in place, since an ordinary user could
  // not open the file for writing afterwards.
  fs::permissions(in / "ro.txt", fs::perms(0444));
  // A relative target is resolved from the link's own folder: this one leads to a/b/c/deep.txt,
  // and dir_link, which stands in a/b, leads to a/empty_dir.
  fs::create_symlink("b/c/deep.txt", in / "a/link_rel");
  fs::create_symlink("nowhere/at/all", in / "dangling");
  fs::create_symlink("../empty_dir", in / "a/b/dir_link");
  // Times are set after the writes, which would otherwise replace them. The 0 given to ten_k.bin
  // is the epoch itself, a valid time that has to be restored like any other.
  set_mtime(in / "a/b/c/deep.txt", 1234567890);
  set_mtime(in / "ten_k.bin", 0);
  // Must match the number of write_file calls above, because RestoresWhatCreateStored puts it into
  // the line expected from `kelp t`. The duplicate counts as a file of its own; links and folders
  // do not count.
  return 8;
}

// Matches a line such as "extracted 8.25 MiB in 0.1s (83 MB/s), all chunks verified". It is used
// with regex_match, which must consume the whole of standard error, so an extra warning there
// fails the test.
const std::string SUMMARY = R"(extracted \d+\.\d\d [KM]iB in \d+\.\ds \(\d+ MB/s\), all chunks verified\n)";

TEST(ExtractCommand, RestoresWhatCreateStored) {
  for (const char* chunking : {"auto", "fixed", "cdc"}) {
    // A new folder for each chunking mode, so that files extracted in one pass cannot hide a fault
    // in the next.
    const TempDir dir;
    const std::size_t files = make_tree(dir / "in");
    const auto created = run_kelp({"c", (dir / "a.kelp").string(), "in", "--chunking", chunking}, dir.path());
    ASSERT_EQ(created.status, 0) << created.err;

    const auto extracted = run_kelp({"x", "a.kelp", "-o", "out"}, dir.path());
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    // `kelp x` reports on standard error and leaves standard output empty; `kelp t`, checked
    // below, does the reverse.
    EXPECT_EQ(extracted.out, "");
    EXPECT_TRUE(std::regex_match(extracted.err, std::regex(SUMMARY))) << extracted.err;
    expect_same_tree(dir / "in", dir / "out/in");
    const struct stat sparse = status_of(dir / "out/in/a/sparse.bin");
    // st_blocks counts units of 512 bytes. Written out in full the file would take over 2 MiB, so
    // staying below 1 MiB shows that the zero run came back as a hole.
    EXPECT_LT(sparse.st_blocks * 512, MIB) << chunking;

    const auto tested = run_kelp({"t", "a.kelp"}, dir.path());
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(tested.err, "");
    const std::regex ok(R"(OK: \d+ packs, \d+ chunks \(\d+ delta\), )" + std::to_string(files) + " files verified\n");
    EXPECT_TRUE(std::regex_match(tested.out, ok)) << tested.out;
  }
}

TEST(ExtractCommand, ExtractsSelectedMembersIntoTheCurrentFolder) {
  const TempDir dir;
  make_tree(dir / "in");
  ASSERT_EQ(run_kelp({"c", "a.kelp", "in"}, dir.path()).status, 0);
  fs::create_directories(dir / "out");
  // Naming the folder in/a/b selects everything below it, and the backslash in the second name is
  // taken as a slash, which selects in/ro.txt. Without -o the members land in the working
  // directory.
  const auto run = run_kelp({"x", "../a.kelp", "in/a/b", "in\\ro.txt", "--cache-packs", "0"}, dir / "out");
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(dir / "out")) {
    tree.push_back(item.path().lexically_relative(dir / "out").string());
  }
  // Folder iteration has no fixed order, so the paths are sorted before the comparison.
  std::ranges::sort(tree);
  // The parents in and in/a are created for the selected members, but siblings such as
  // in/a/empty.txt stay out. The iterator does not follow links, so dir_link appears as a single
  // item.
  EXPECT_EQ(tree, (std::vector<std::string>{"in", "in/a", "in/a/b", "in/a/b/c", "in/a/b/c/deep.txt", "in/a/b/dir_link",
                                            "in/ro.txt"}));
  EXPECT_EQ(read_file(dir / "out/in/a/b/c/deep.txt"), read_file(dir / "in/a/b/c/deep.txt"));
}

TEST(ExtractCommand, ReportsErrorsWithStatusOne) {
  const TempDir dir;
  make_tree(dir / "in");
  ASSERT_EQ(run_kelp({"c", "a.kelp", "in"}, dir.path()).status, 0);
  testing::SampleArchive unsafe;
  // The path goes straight into the index, so what is tested is the check made when an archive is
  // read, not one made by `kelp c`.
  unsafe.index.entries = {testing::dir_entry("../evil")};
  unsafe.write(dir / "unsafe.kelp");
  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  // In the first case in/a/ is accepted in spite of its trailing slash, so the message names
  // in/nope alone.
  const Case cases[] = {
      {{"x", "a.kelp", "in/nope", "in/a/", "-o", "out"},
       "Error: not in the archive: in/nope; members are named as `kelp l` lists them: in, in/a, in/a/b\n"},
      {{"x", "unsafe.kelp", "-o", "out"}, "Error: unsafe path in archive: ../evil: relative component ..\n"},
      {{"t", "unsafe.kelp"}, "Error: unsafe path in archive: ../evil: relative component ..\n"},
  };
  for (const Case& c : cases) {
    const auto run = run_kelp(c.args, dir.path());
    EXPECT_EQ(run.status, 1) << c.report;
    EXPECT_EQ(run.out, "") << c.report;
    EXPECT_EQ(run.err, c.report);
    // The output folder must not even exist, which means that names and paths are checked before
    // anything is created.
    EXPECT_FALSE(fs::exists(dir / "out")) << c.report;
  }
}

TEST(ExtractCommand, CannotReplaceAReadOnlyFileWithoutPrivileges) {
  const TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // reachable by the unprivileged run
  write_file(dir / "in/notes.txt", "new notes\n");
  ASSERT_EQ(run_kelp({"c", "a.kelp", "in"}, dir.path()).status, 0);
  write_file(dir / "out/in/notes.txt", "old notes\n");
  fs::permissions(dir / "out/in/notes.txt", fs::perms(0444));
  // Both folders are opened to everyone, so that the refusal comes from the 0444 mode of notes.txt
  // and not from its folder.
  fs::permissions(dir / "out", fs::perms::all);
  fs::permissions(dir / "out/in", fs::perms::all);
  const auto run = testing::run_kelp_unprivileged({"x", "a.kelp", "-o", "out"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: create out/in/notes.txt\n\nCaused by:\n    Permission denied (os error 13)\n");
  EXPECT_EQ(read_file(dir / "out/in/notes.txt"), ByteVector(as_bytes("old notes\n").begin(), as_bytes("old notes\n").end()));
}

TEST(ExtractCommand, NeverOverwritesTheArchiveItReads) {
  TempDir dir;
  // Gives the archive a member named d/a.kelp, the path to which the finished archive is moved
  // below.
  write_file(dir / "d/a.kelp", "placeholder");
  write_file(dir / "d/data.bin", random_bytes(200000, 9));
  ASSERT_EQ(run_kelp({"c", "made.kelp", "d"}, dir.path()).status, 0);
  // The archive now stands where one of its own members extracts to.
  fs::rename(dir / "made.kelp", dir / "d/a.kelp");
  const ByteVector archive = read_file(dir / "d/a.kelp");

  // Without -o the target is the current folder, hence the ./ in the expected message.
  const auto run = run_kelp({"x", "d/a.kelp"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: create ./d/a.kelp\n\nCaused by:\n    the archive being extracted\n");
  EXPECT_EQ(read_file(dir / "d/a.kelp"), archive);
  EXPECT_EQ(run_kelp({"t", "d/a.kelp"}, dir.path()).status, 0);
}

// A tmpfs of 1 MiB mounted on a fresh folder for the test's lifetime: a disk that
// fills up. Mounting needs privileges; without them the test is skipped.
class SmallDisk {
 public:
  // A failed mount is recorded, not thrown, which lets the test skip instead of fail.
  SmallDisk() { mounted_ = ::mount("kelp-test", dir_.path().c_str(), "tmpfs", 0, "size=1m") == 0; }
  // The destructor body runs before dir_ is destroyed, so the tmpfs is detached before its folder
  // is removed. MNT_DETACH lets the unmount succeed even if something still has a file open there.
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

TEST(ExtractCommand, FailedWritesNameTheFile) {
  TempDir dir;
  write_file(dir / "in/small.txt", "fits");
  // 3 MiB is more than both the 1 MiB file limit and the small disk can hold, while small.txt fits
  // in either, so the errors have to name large.bin.
  write_file(dir / "in/large.bin", random_bytes(3 * MIB, 10));
  ByteVector holed = random_bytes(2 * MIB, 11);
  holed.resize(4 * MIB, 0);
  write_file(dir / "holed/holed.bin", holed);
  ASSERT_EQ(run_kelp({"c", "a.kelp", "in"}, dir.path()).status, 0);
  ASSERT_EQ(run_kelp({"c", "holed.kelp", "holed"}, dir.path()).status, 0);
  // Files may hold at most 1 MiB: a file that ends in a hole fails when its length
  // is set, any other when its bytes go past the limit.
  const struct {
    const char* archive;
    const char* err;
  } cases[] = {
      {"a.kelp", "Error: writing out/in/large.bin\n\nCaused by:\n    File too large (os error 27)\n"},
      {"holed.kelp", "Error: create out/holed/holed.bin\n\nCaused by:\n    File too large (os error 27)\n"},
  };
  for (const auto& test : cases) {
    // Both cases extract into out, but their members lie in different folders, in and holed, so
    // the first run cannot affect the second.
    const auto limited = testing::run_kelp_limited({"x", test.archive, "-o", "out"}, dir.path(), {.file_size = MIB});
    EXPECT_EQ(limited.status, 1) << test.archive;
    EXPECT_EQ(limited.err, test.err) << test.archive;
  }

  // Writing to a full disk.
  const SmallDisk disk;
  // The skip stands after the file limit cases, so those have run even where mounting is not
  // allowed.
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges";
  const auto full = run_kelp({"x", (dir / "a.kelp").string(), "-o", disk.path().string()});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "Error: writing " + (disk.path() / "in/large.bin").string() +
                          "\n\nCaused by:\n    No space left on device (os error 28)\n");
}

// Flips one byte of `content`'s first copy in `archive` (stored as it is, in a
// pack kept raw).
void damage_copy_of(ByteVector& archive, const ByteVector& content) {
  // The first 64 bytes of random content are enough to find its copy. The content must be longer
  // than 1000 bytes, or the byte changed below would lie outside it.
  const auto found = std::search(archive.begin(), archive.end(), content.begin(), content.begin() + 64);
  ASSERT_NE(found, archive.end());
  // XOR with a nonzero value always changes the byte, for example 0x00 to 0x55, and the archive
  // keeps its length.
  found[1000] ^= 0x55;
}

TEST(ExtractCommand, DamagedFilesAreNamedAndNeverLeftUnderTheirNames) {
  const TempDir dir;
  // Three different contents, so that damage to one file cannot reach another through shared data.
  // Extraction has to go on after a bad file: both failures end up in one report and intact.bin is
  // still restored.
  const ByteVector first = random_bytes(200000, 21);
  const ByteVector second = random_bytes(200000, 22);
  const ByteVector intact = random_bytes(200000, 23);
  write_file(dir / "in/first.bin", first);
  write_file(dir / "in/second.bin", second);
  write_file(dir / "in/intact.bin", intact);
  ASSERT_EQ(run_kelp({"c", "a.kelp", "in"}, dir.path()).status, 0);
  ByteVector archive = read_file(dir / "a.kelp");
  damage_copy_of(archive, first);
  damage_copy_of(archive, second);
  write_file(dir / "a.kelp", archive);
  // An older file of a damaged member's name stays as it was.
  write_file(dir / "out/in/second.bin", "older second\n");

  const auto run = run_kelp({"x", "a.kelp", "-o", "out"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: 2 files failed verification\n\nCaused by:\n"
            "    0: out/in/first.bin: content digest mismatch (archive corrupt)\n"
            "    1: out/in/second.bin: content digest mismatch (archive corrupt)\n");
  EXPECT_FALSE(fs::exists(dir / "out/in/first.bin"));
  EXPECT_EQ(read_file(dir / "out/in/second.bin"), ByteVector(as_bytes("older second\n").begin(), as_bytes("older second\n").end()));
  EXPECT_EQ(read_file(dir / "out/in/intact.bin"), intact);
  // Listing the whole folder also catches temporary files left behind, whatever their names.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir / "out/in")) names.push_back(item.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"intact.bin", "second.bin"}));
}

TEST(ExtractCommand, NoNameIsLinkedToADamagedFile) {
  const TempDir dir;
  const ByteVector content = random_bytes(200000, 24);
  write_file(dir / "in/first.bin", content);
  // A hard link makes both names one file, so the single damaged copy is the content of both.
  ASSERT_EQ(::link((dir / "in/first.bin").c_str(), (dir / "in/second.bin").c_str()), 0);
  ASSERT_EQ(run_kelp({"c", "a.kelp", "in"}, dir.path()).status, 0);
  ByteVector archive = read_file(dir / "a.kelp");
  damage_copy_of(archive, content);
  write_file(dir / "a.kelp", archive);
  // The older file of the first name stays, and the second name is not made a
  // name of it.
  write_file(dir / "out/in/first.bin", "older\n");

  const auto run = run_kelp({"x", "a.kelp", "-o", "out"}, dir.path());
  EXPECT_EQ(run.status, 1);
  // A lone failure is the error itself, without the count and numbered list that two failures get
  // in the test above.
  EXPECT_EQ(run.err, "Error: out/in/first.bin: content digest mismatch (archive corrupt)\n");
  // "older\n" is 6 bytes long and the stored file 200,000, so the size tells which of them is
  // there.
  EXPECT_EQ(read_file(dir / "out/in/first.bin").size(), 6u);
  EXPECT_FALSE(fs::exists(dir / "out/in/second.bin"));
}

}  // namespace
}  // namespace kelp
