// End-to-end tests of `kelp c`: archives written by the binary, opened and checked
// with the reader.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::random_bytes;
using testing::read_file;
using testing::run_kelp;
using testing::TempDir;
using testing::write_file;

// A small tree with the kinds of content create treats differently.
void make_tree(const std::filesystem::path& root) {
  // write_file must create the parent folders itself, because the tree starts from a root that
  // does not exist yet.
  write_file(root / "docs/readme.txt", "hello, kelp\n");
  write_file(root / "docs/empty", "");
  write_file(root / "docs/sub/random.bin", random_bytes(300000, 1));
  write_file(root / "docs/sub/zeros.dat", ByteVector(3 << 20, 0));
  // Random data on both sides of a long zero run: 100000 + 2097152 + 5000 = 2202152 bytes. The run
  // starts at 100000, which is no multiple of 4096, so it does not line up with fixed blocks.
  ByteVector mixed = random_bytes(100000, 2);
  mixed.resize(mixed.size() + (2 << 20), 0);
  append_bytes(mixed, random_bytes(5000, 3));
  write_file(root / "docs/mixed.dat", mixed);
  std::filesystem::create_directories(root / "docs/empty_folder");
  // The target is relative and is expected back in the archive exactly as written here. A failed
  // ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(::symlink("readme.txt", (root / "docs/link").c_str()), 0);
}

// Opens an archive the test expects to open. When it does not, the error is
// reported and value() throws, which ends the test instead of reading an archive
// that is not there.
archive::Archive open_checked(const std::filesystem::path& path) {
  auto archive = archive::open_archive(path);
  // EXPECT and not ASSERT: a failed ASSERT returns without a value, which a function with a result
  // cannot do.
  EXPECT_TRUE(archive) << (archive ? "" : archive.error().message());
  return std::move(archive).value();
}

// Looks for an exact path, from the first entry on, and gives null when no entry has it. The
// pointer goes into the archive's own index, so it must not be used after that archive is gone.
const archive::Entry* find_entry(const archive::Archive& archive, const std::string& path) {
  for (const archive::Entry& entry : archive.index.entries) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

TEST(Create, ArchiveListsEveryMemberWithItsSize) {
  TempDir dir;
  make_tree(dir / "in");
  // The archive is named without an extension, yet out.kelp is what gets opened below: kelp adds
  // the extension. The input is an absolute path, but its members are stored from the last part
  // on, as docs/...
  const auto run = run_kelp({"c", (dir / "out").string(), (dir / "in/docs").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.empty());
  // The five regular files; folders and the link are not counted here. The summary goes to
  // standard error, so standard output stays empty.
  EXPECT_NE(run.err.find("files 5  input "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\narchive "), std::string::npos) << run.err;

  const archive::Archive archive = open_checked(dir / "out.kelp");
  std::vector<std::string> paths;
  for (const archive::Entry& entry : archive.index.entries) paths.push_back(entry.path);
  // The order is part of what is tested: folders first, then files with their extensions in
  // alphabetical order (none, bin, dat, txt), then the link. The two .dat files stand side by side
  // although they lie in different folders.
  EXPECT_EQ(paths, (std::vector<std::string>{"docs", "docs/empty_folder", "docs/sub", "docs/empty",
                                             "docs/sub/random.bin", "docs/mixed.dat", "docs/sub/zeros.dat",
                                             "docs/readme.txt", "docs/link"}));
  for (const char* name : {"docs/readme.txt", "docs/empty", "docs/sub/random.bin", "docs/sub/zeros.dat",
                           "docs/mixed.dat"}) {
    const archive::Entry* entry = find_entry(archive, name);
    // Stops before the null pointer would be followed; std::get below throws if the entry is not a
    // file.
    ASSERT_NE(entry, nullptr) << name;
    const auto& file = std::get<archive::File>(entry->kind);
    EXPECT_EQ(file.size, std::filesystem::file_size(dir / "in" / name)) << name;
    // The size is recorded in the entry and also follows from the map, so both are compared with
    // the same number.
    EXPECT_EQ(*archive::file_map_size(archive, file.map), file.size) << name;
  }
  EXPECT_EQ(std::get<archive::Symlink>(find_entry(archive, "docs/link")->kind).target, "readme.txt");
  // Three MiB of zeros become a single Zero record, with no chunk behind it.
  EXPECT_EQ(std::get<archive::File>(find_entry(archive, "docs/sub/zeros.dat")->kind).map,
            (archive::FileMap{archive::Zero{3 << 20}}));
  // An empty file still has a digest, that of no bytes.
  EXPECT_EQ(std::get<archive::File>(find_entry(archive, "docs/empty")->kind).digest, blake3({}));

  const auto listing = run_kelp({"l", (dir / "out.kelp").string()});
  EXPECT_EQ(listing.status, 0);
  EXPECT_NE(listing.out.find("f       300000 docs/sub/random.bin\n"), std::string::npos) << listing.out;
  // Three folders, five files and one link.
  EXPECT_NE(listing.out.find("9 entries, "), std::string::npos);
}

TEST(Create, SameInputsGiveIdenticalArchivesWhateverTheThreads) {
  TempDir dir;
  make_tree(dir / "in");
  // Different seeds, so no file repeats another. The 4000000 bytes here plus about 405000 random
  // bytes from make_tree fill roughly 4.2 packs of 1 MiB, which gives several packs whose order
  // the threads could mix up.
  for (int i = 0; i < 20; ++i) write_file(dir / "in/many" / std::to_string(i), random_bytes(200000, 100 + i));
  const std::string input = (dir / "in").string();
  ASSERT_EQ(run_kelp({"-j", "1", "c", (dir / "a.kelp").string(), input, "--pack-mib", "1"}).status, 0);
  ASSERT_EQ(run_kelp({"c", (dir / "b.kelp").string(), input, "-j", "2", "--pack-mib", "1"}).status, 0);
  // The same settings as b.kelp: a against b shows that the thread count does not matter, and b
  // against c that two runs with two threads agree.
  ASSERT_EQ(run_kelp({"c", (dir / "c.kelp").string(), input, "-j", "2", "--pack-mib", "1"}).status, 0);
  const ByteVector a = read_file(dir / "a.kelp");
  // Guards the test itself: with a single pack, identical archives would prove little about the
  // order of the packs.
  EXPECT_GT(open_checked(dir / "a.kelp").index.packs.size(), 3u);
  EXPECT_EQ(a, read_file(dir / "b.kelp"));
  EXPECT_EQ(a, read_file(dir / "c.kelp"));
}

TEST(Create, TheSameFolderTwiceIsStoredOnce) {
  TempDir dir;
  for (int i = 0; i < 10; ++i) write_file(dir / "in/f" / std::to_string(i), random_bytes(100000 + i, 200 + i));
  const std::string input = (dir / "in").string();
  ASSERT_EQ(run_kelp({"c", (dir / "once.kelp").string(), input}).status, 0);
  // Under a second name (an input that links to a folder is walked through).
  std::filesystem::create_directory_symlink(dir / "in", dir / "again");
  const auto twice = run_kelp({"c", (dir / "twice.kelp").string(), input, (dir / "again").string()});
  ASSERT_EQ(twice.status, 0);
  const auto once_size = std::filesystem::file_size(dir / "once.kelp");
  const auto twice_size = std::filesystem::file_size(dir / "twice.kelp");
  // The one percent, about 10000 bytes, leaves room for the index entries of the second names.
  // Storing even one of the 100000-byte files again would go past it.
  EXPECT_LT(twice_size, once_size + once_size / 100);
  // The ten files hold 1000000 + (0 + 1 + ... + 9) = 1000045 bytes, and 1000045 / 1024 = 976.61:
  // the whole second folder counts as duplicate.
  EXPECT_NE(twice.err.find("duplicate 976.61 KiB"), std::string::npos) << twice.err;
}

// The line of the summary that counts the input's bytes.
// The summary's byte counts up to the index size, which also holds the names'
// hard-link records.
std::string byte_counts(const std::string& err) {
  const auto start = err.find("files ");
  // Without a summary the whole text is returned, so that the failed comparison shows what kelp
  // printed instead.
  if (start == std::string::npos) return err;
  // If "  index " is missing, the count becomes huge and substr stops at the end of the text.
  return err.substr(start, err.find("  index ", start) - start);
}

TEST(Create, HardLinksAreStoredAsTheirFilesAreWithoutReadingThemAgain) {
  // A file's other names get its map and count as duplicates, exactly as if they
  // were copies; a name that is cut differently (a disk image) is stored on its own.
  ByteVector content = random_bytes(300000, 41);
  content.resize(content.size() + (3u << 20), 0);
  const char* names[] = {"a.dat", "b.dat", "c.iso", "d.dat"};
  TempDir dir;
  for (const char* tree : {"linked", "copied"}) {
    write_file(dir / tree / "in" / names[0], content);
    for (const char* name : std::span(names).subspan(1)) {
      // Made a std::string because comparing two char pointers would compare addresses, not text.
      if (std::string(tree) == "linked") {
        ASSERT_EQ(::link((dir / tree / "in" / names[0]).c_str(), (dir / tree / "in" / name).c_str()), 0);
      } else {
        write_file(dir / tree / "in" / name, content);
      }
    }
    // One time for every name, so that the two indexes differ in nothing else.
    for (const auto& item : std::filesystem::recursive_directory_iterator(dir / tree)) {
      // Done after all names exist, since creating a name changes its folder's time. Hard links
      // share one time, so setting it once per name does no harm.
      std::filesystem::last_write_time(item.path(), std::filesystem::file_time_type{});
    }
  }
  // Chunking is set to cdc by hand because, with the automatic choice, a disk image among the
  // inputs switches the other files to fixed blocks too. Then c.iso would be cut like a.dat and
  // the check that their maps differ would fail. Each run starts inside its own tree, so the
  // member names are the same in both.
  const auto linked = run_kelp({"c", "--chunking", "cdc", "out", "in"}, dir / "linked");
  const auto copied = run_kelp({"c", "--chunking", "cdc", "out", "in"}, dir / "copied");
  ASSERT_EQ(linked.status, 0) << linked.err;
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(byte_counts(linked.err), byte_counts(copied.err));
  const archive::Archive archive = open_checked(dir / "linked/out.kelp");
  // Returns a copy of the map. The name must be in the archive, as the result of find_entry is not
  // checked.
  const auto map_of = [&](const std::string& name) {
    return std::get<archive::File>(find_entry(archive, "in/" + name)->kind).map;
  };
  EXPECT_EQ(map_of("b.dat"), map_of("a.dat"));
  EXPECT_EQ(map_of("d.dat"), map_of("a.dat"));
  EXPECT_NE(map_of("c.iso"), map_of("a.dat"));
  // The archive opened here is a temporary that lives until the comparison is done, so the pointer
  // into it stays valid for that long.
  EXPECT_EQ(map_of("c.iso"),
            std::get<archive::File>(find_entry(open_checked(dir / "copied/out.kelp"), "in/c.iso")->kind).map);
  EXPECT_EQ(run_kelp({"t", "out.kelp"}, dir / "linked").status, 0);
}

TEST(Create, TheSummarySaysWhenTheSimilarityIndexWasBounded) {
  // 48 MiB of unique blocks fill feature maps of 1 MiB; a near-copy of the image's
  // last block is still stored as a delta against it.
  TempDir dir;
  ByteVector image = random_bytes(48u << 20, 11);
  // The image's last 4096 bytes with one byte changed. XOR with a value other than zero changes
  // the byte whatever it was, so the block cannot be stored as a plain duplicate and has to be
  // found by similarity.
  ByteVector copy(image.end() - 4096, image.end());
  copy[100] ^= 0x5A;
  write_file(dir / "disk.img", image);
  write_file(dir / "later.img", copy);
  const auto bounded = run_kelp({"c", (dir / "a.kelp").string(), (dir / "disk.img").string(),
                                 (dir / "later.img").string(), "--delta-memory", "1M"});
  ASSERT_EQ(bounded.status, 0) << bounded.err;
  EXPECT_NE(bounded.err.find("; similarity index bounded at 1.00 MiB\n"), std::string::npos) << bounded.err;
  // Exactly one delta: the random blocks of the image resemble nothing, and the near-copy is found
  // despite the bound.
  EXPECT_EQ(open_checked(dir / "a.kelp").index.deltas.size(), 1u);
  // Without the option the same image stays within the default limit, and the summary says nothing
  // of a bound.
  const auto exact = run_kelp({"c", (dir / "b.kelp").string(), (dir / "disk.img").string()});
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(exact.err.find("bounded"), std::string::npos) << exact.err;
  // A fraction and a size of 512K are both refused with status 2, the status for usage errors; a
  // run that fails later ends with 1.
  EXPECT_EQ(run_kelp({"c", (dir / "c.kelp").string(), (dir / "disk.img").string(), "--delta-memory", "1.5G"}).status,
            2);
  EXPECT_EQ(run_kelp({"c", (dir / "c.kelp").string(), (dir / "disk.img").string(), "--delta-memory", "512K"}).status,
            2);
}

TEST(Create, ChunkingChoice) {
  TempDir dir;
  // 10000 = 2 * 4096 + 1808, so fixed blocks give two whole chunks and a tail of 1808 bytes:
  // Span{0, 2} and Tail{2, 1808} in the maps below.
  const ByteVector content = random_bytes(10000, 7);
  write_file(dir / "in/a.txt", content);
  // The capitals check that the extension is recognised in either case.
  write_file(dir / "img/disk.VMDK", content);
  write_file(dir / "img/a.txt", content);
  // A disk image among the inputs switches every regular file to fixed blocks.
  ASSERT_EQ(run_kelp({"c", (dir / "auto.kelp").string(), (dir / "img").string()}).status, 0);
  const archive::Archive with_image = open_checked(dir / "auto.kelp");
  EXPECT_EQ(std::get<archive::File>(find_entry(with_image, "img/a.txt")->kind).map,
            (archive::FileMap{archive::Span{0, 2}, archive::Tail{2, 1808}}));
  // The same map as a.txt, chunk numbers included: the equal content is stored once and both files
  // refer to it.
  EXPECT_EQ(std::get<archive::File>(find_entry(with_image, "img/disk.VMDK")->kind).map,
            (archive::FileMap{archive::Span{0, 2}, archive::Tail{2, 1808}}));
  // Without one, FastCDC cuts the small file whole; with --chunking fixed it does not.
  ASSERT_EQ(run_kelp({"c", (dir / "cdc.kelp").string(), (dir / "in").string()}).status, 0);
  EXPECT_EQ(std::get<archive::File>(find_entry(open_checked(dir / "cdc.kelp"), "in/a.txt")->kind).map,
            (archive::FileMap{archive::Span{0, 1}}));
  ASSERT_EQ(run_kelp({"c", (dir / "fixed.kelp").string(), (dir / "in").string(), "--chunking", "fixed"}).status, 0);
  EXPECT_EQ(std::get<archive::File>(find_entry(open_checked(dir / "fixed.kelp"), "in/a.txt")->kind).map,
            (archive::FileMap{archive::Span{0, 2}, archive::Tail{2, 1808}}));
}

TEST(Create, LargeFilesPrintAProgressLine) {
  TempDir dir;
  // One byte under the 64 MiB from which a file gets its own line; the next file is exactly at the
  // limit. Zeros keep both archives' worth of data small.
  write_file(dir / "in/small", ByteVector((64 << 20) - 1, 0));
  write_file(dir / "in/large", ByteVector(64 << 20, 0));
  const auto run = run_kelp({"c", (dir / "a.kelp").string(), (dir / "in").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("  64.00 MiB " + (dir / "in/large").string() + " [cdc] "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("in/small ["), std::string::npos);
}

TEST(Create, TheArchiveKeepsOutOfItself) {
  TempDir dir;
  write_file(dir / "in/a.txt", "a");
  // The archive lies inside the folder being stored, so the walk could meet it.
  const auto run = run_kelp({"c", "in/self.kelp", "in"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const archive::Archive archive = open_checked(dir / "in/self.kelp");
  // The folder in and in/a.txt.
  EXPECT_EQ(archive.index.entries.size(), 2u);
  EXPECT_EQ(find_entry(archive, "in/self.kelp"), nullptr);
}

TEST(Create, FailuresCreateNothingAndPrintNoSummary) {
  TempDir dir;
  write_file(dir / "in/a.txt", "a");
  write_file(dir / "exists.kelp", "keep me");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line of standard error
    const char* archive;
    int status;
  };
  const std::string in = (dir / "in").string();
  // Status 1 is for runs that fail, 2 for usage errors. The refused numbers lie just outside their
  // ranges, apart from the 30, for example 0 and 23 for a level of 1 to 22.
  const std::vector<Case> cases = {
      {{"c", "new", (dir / "missing").string()}, "Error: reading " + (dir / "missing").string(), "new.kelp", 1},
      {{"c", "exists", in}, "Error: exists.kelp already exists", "exists.kelp", 1},
      // Out-of-range numbers are usage errors, found before the archive path is
      // looked at.
      {{"c", "exists", in, "--level", "30"}, "--level must be between 1 and 22", "exists.kelp", 2},
      {{"c", "new", in, "--level", "0"}, "--level must be between 1 and 22", "new.kelp", 2},
      {{"c", "new", in, "--level", "23"}, "--level must be between 1 and 22", "new.kelp", 2},
      {{"c", "new", in, "--pack-mib", "0"}, "--pack-mib must be between 1 and 1024", "new.kelp", 2},
      {{"c", "new", in, "--pack-mib", "1025"}, "--pack-mib must be between 1 and 1024", "new.kelp", 2},
      {{"c", "new", in, "--cdc-avg-kib", "1"}, "--cdc-avg-kib must be between 2 and 1024", "new.kelp", 2},
      {{"c", "new", in, "--cdc-avg-kib", "1025"}, "--cdc-avg-kib must be between 2 and 1024", "new.kelp", 2},
  };
  for (const Case& c : cases) {
    const auto run = run_kelp(c.args, dir.path());
    EXPECT_EQ(run.status, c.status) << c.error;
    // Compares the first line alone; causes or usage hints that follow it are left out.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.error);
    EXPECT_EQ(run.err.find("files "), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "new.kelp"));
  EXPECT_EQ(read_file(dir / "exists.kelp"), ByteVector({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  // The ends of two ranges are accepted: 1024 for the pack size and 2 for the average chunk. This
  // run comes last because it creates new.kelp, which must not exist in the check above.
  EXPECT_EQ(run_kelp({"c", "new", in, "--pack-mib", "1024", "--cdc-avg-kib", "2"}, dir.path()).status, 0);
}

// A tree the unprivileged kelp can reach, with one file or folder it may not read.
struct LockedTree {
  explicit LockedTree(const std::string& locked) {
    ::chmod(dir.path().c_str(), 0777);
    write_file(dir / "in/ok.txt", "fine");
    write_file(dir / "in/secret/file.txt", "private");
    // chmod sets the modes exactly, whatever the umask made of them. The locked path is closed
    // last, after the files below it have been written and given their modes.
    for (const char* path : {"in", "in/secret"}) ::chmod((dir / path).c_str(), 0777);
    for (const char* path : {"in/ok.txt", "in/secret/file.txt"}) ::chmod((dir / path).c_str(), 0644);
    ::chmod((dir / locked).c_str(), 0);
  }
  // Built before the constructor's body runs, so the body can already write into it. The tree
  // lives as long as this object.
  TempDir dir;
};

TEST(Create, UnreadableInputsFailTheRunAndLeaveNoArchive) {
  const std::pair<const char*, const char*> cases[] = {
      // A file is read after the archive exists; the half-written archive goes.
      {"in/secret/file.txt", "Error: reading in/secret/file.txt\n\nCaused by:\n    Permission denied (os error 13)\n"},
      // A folder is listed by the walk, before the archive is created.
      {"in/secret", "Error: reading in/secret\n\nCaused by:\n    Permission denied (os error 13)\n"},
  };
  for (const auto& [locked, error] : cases) {
    const LockedTree tree(locked);
    // A run as root would pass over the permission bits and read the locked path, so kelp runs
    // unprivileged here. It writes out.kelp into the tree's top folder, which is why that folder
    // is open to everyone.
    const auto run = testing::run_kelp_unprivileged({"c", "out", "in"}, tree.dir.path());
    EXPECT_EQ(run.status, 1);
    // The whole of standard error is compared, which also rules out a summary.
    EXPECT_EQ(run.err, error);
    EXPECT_FALSE(std::filesystem::exists(tree.dir / "out.kelp"));
  }
}

TEST(Create, AFileRewrittenWhileItIsReadFailsTheRun) {
  // Another program keeps rewriting the start of an input in place, same size, for
  // as long as kelp runs: the run must fail rather than store an archive whose
  // chunks do not match their ids.
  const struct {
    const char* name;
    std::size_t size;
    std::vector<std::string> options;
  } cases[] = {
      {"a large file, mapped", 96u << 20, {}},
      {"a file read into a buffer (no delta source)", 8u << 20, {"--no-delta"}},
      {"a file read into a buffer and mapped as a delta source", 8u << 20, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "in/big.dat", random_bytes(c.size, 21));
    // Shared by the two threads, hence atomic.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      const int fd = ::open((dir / "in/big.dat").c_str(), O_WRONLY);
      ByteVector block = random_bytes(1 << 20, 22);
      const std::size_t blocks = c.size / block.size();
      // The writes move on by 1 MiB each round and start again after the last block. The counter
      // wraps from 255 to 0, so with 96 blocks the offsets run 0 to 95, 0 to 95, 0 to 63 and then
      // from 0 again.
      for (std::uint8_t round = 0; !done.load(); ++round) {
        // Makes each visit to a block write something new: with 8 blocks, block 0 receives 0, 8,
        // 16 and so on. Writing the same bytes again would leave the content unchanged.
        block[0] = round;
        if (::pwrite(fd, block.data(), block.size(), (round % blocks) * block.size()) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(fd);
    });
    std::vector<std::string> args = {"c", "out", "in"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto run = run_kelp(args, dir.path());
    // Must come before join, which would otherwise wait for a loop that does not end. No ASSERT
    // may stand between starting the thread and joining it: an early return would destroy a
    // running std::thread and end the program.
    done = true;
    writer.join();
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, "Error: reading in/big.dat\n\nCaused by:\n    file changed while reading\n") << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.kelp")) << c.name;
  }
}

TEST(Create, RunningOutOfMemoryIsAnErrorAndLeavesNoArchive) {
  if (testing::SANITIZED) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
  TempDir dir;
  write_file(dir / "in/big.dat", random_bytes(48u << 20, 31));
  // Tight enough that some allocation of the run fails, on the main thread, the
  // packer or a compression job, depending on how the threads interleave.
  for (const std::uint64_t megabytes : {100, 150, 200, 250}) {
    const auto run = testing::run_kelp_limited({"-j", "2", "c", "out", "in"}, dir.path(),
                                               {.address_space = megabytes << 20});
    // A limit that turns out to be enough is no failure, but the archive must then pass t. It is
    // removed because kelp refuses to write over an existing archive, and the next round uses the
    // same name.
    if (run.status == 0) {
      EXPECT_EQ(run_kelp({"t", "out.kelp"}, dir.path()).status, 0) << megabytes;
      std::filesystem::remove(dir / "out.kelp");
      continue;
    }
    // "out of memory", or the thread that could not start.
    EXPECT_EQ(run.status, 1) << megabytes;
    // rfind with position 0 matches at the start of the text alone, so this asks whether the
    // message begins with "Error: ". A crash would show in the status above.
    EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << megabytes << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.kelp")) << megabytes;
  }
}

TEST(Create, ExecutablesAreStoredThroughTheCodeFilter) {
  TempDir dir;
  std::filesystem::create_directories(dir / "in");
  for (const char* name : {"bash", "ls"}) std::filesystem::copy_file(std::filesystem::path("/usr/bin") / name, dir / "in" / name);
  for (const char* chunking : {"cdc", "fixed"}) {
    const auto filtered = run_kelp({"c", "on", "in", "--chunking", chunking}, dir.path());
    // The same input and chunking without the filter, as the measure for the sizes below.
    const auto plain = run_kelp({"c", "off", "in", "--chunking", chunking, "--no-bcj"}, dir.path());
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(filtered.err.find("; bcj chunks: "), std::string::npos) << filtered.err;
    EXPECT_EQ(plain.err.find("bcj chunks"), std::string::npos) << plain.err;
    // At least two percent smaller, in whole numbers: if off.kelp has 1000000 bytes, on.kelp must
    // stay below 980000.
    EXPECT_LT(std::filesystem::file_size(dir / "on.kelp") * 100, std::filesystem::file_size(dir / "off.kelp") * 98)
        << chunking;
    EXPECT_FALSE(open_checked(dir / "on.kelp").filters.empty());
    // Unpacking shows that the filter is undone exactly; a smaller archive alone would not.
    ASSERT_EQ(run_kelp({"x", "on.kelp", "-o", "out"}, dir.path()).status, 0);
    testing::expect_same_tree(dir / "in", dir / "out/in");
    EXPECT_EQ(run_kelp({"t", "on.kelp"}, dir.path()).status, 0);
    // The second chunking uses the same names, and an archive that already exists would make kelp
    // fail.
    for (const char* path : {"on.kelp", "off.kelp", "out"}) std::filesystem::remove_all(dir / path);
  }
}

}  // namespace
}  // namespace kelp
