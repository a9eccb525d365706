/*
 * Builds small trees in a temporary folder and checks which entries walk_inputs() lists, in which
 * order and with which modes, then checks the classifiers that look at names and first bytes. The
 * order is part of the contract: folders, then files, then links, then special files, each group
 * covering all inputs together. Because of that, most tests compare whole lists of member paths
 * instead of looking for single entries.
 */
#include "create/walk.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace kelp::create {
namespace {

using testing::numbered;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> members(const std::vector<WalkEntry>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.archive_path);
  return out;
}


// Uses EXPECT because it returns a value: a failed walk is reported with its message and gives an
// empty list, which the caller's comparison then refuses too.
std::vector<std::string> walk_members(const std::vector<std::filesystem::path>& inputs) {
  const auto list = walk_inputs(inputs);
  EXPECT_TRUE(list) << (list ? "" : list.error().message());
  return list ? members(*list) : std::vector<std::string>{};
}

TEST(Walk, FoldersFirstThenFilesThenLinks) {
  TempDir dir;
  write_file(dir / "docs/a.txt", "a");
  write_file(dir / "docs/sub/b.txt", "b");
  ASSERT_EQ(::symlink("a.txt", (dir / "docs/link").c_str()), 0);
  // The groups span the whole tree, so docs/sub comes before docs/a.txt although the file lies
  // higher up.
  EXPECT_EQ(walk_members({dir / "docs"}),
            (std::vector<std::string>{"docs", "docs/sub", "docs/a.txt", "docs/sub/b.txt", "docs/link"}));
  EXPECT_EQ(walk_members({dir / "docs/a.txt"}), std::vector<std::string>{"a.txt"});
}

TEST(Walk, FoldersInPreOrderSortedByBytes) {
  TempDir dir;
  std::filesystem::create_directories(dir / "x/b/c");
  std::filesystem::create_directories(dir / "x/a");
  std::filesystem::create_directories(dir / "x/alpha");
  std::filesystem::create_directories(dir / "x/Zeta");
  // Capital letters have lower byte values than small ones, so Zeta precedes a. A folder's
  // children follow it at once, as x/b/c does x/b.
  EXPECT_EQ(walk_members({dir / "x"}), (std::vector<std::string>{"x", "x/Zeta", "x/a", "x/alpha", "x/b", "x/b/c"}));
}

TEST(Walk, FilesSortedByExtensionThenNameThenPath) {
  TempDir dir;
  for (const char* name : {"a.TXT", "b.txt", "c", "d.jpg", ".hidden", "z/a.TXT"}) write_file(dir / "in" / name, "x");
  // Names without an extension come first, and the leading dot of ".hidden" does not start one.
  // Case is ignored in extensions: by bytes "TXT" would come before "jpg". The name counts before
  // the path, which puts z/a.TXT ahead of b.txt.
  EXPECT_EQ(walk_members({dir / "in"}),
            (std::vector<std::string>{"in", "in/z", "in/.hidden", "in/c", "in/d.jpg", "in/a.TXT", "in/z/a.TXT",
                                      "in/b.txt"}));
}

TEST(Walk, ArchiveNamesOfInputs) {
  TempDir dir;
  write_file(dir / "one/x/f", "1");
  write_file(dir / "two/x/g", "2");
  // Two inputs of one name would overwrite each other on extraction: refused,
  // before anything is read, unless they are stored under their full paths.
  const auto both = walk_inputs({dir / "one/x", dir / "two/x"});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "inputs " + (dir / "one/x").string() + " and " + (dir / "two/x").string() +
                                        " would both be stored as x");
  const auto full = walk_inputs({dir / "one/x", dir / "two/x"}, WalkOptions{.full_paths = true});
  ASSERT_TRUE(full) << full.error().message();
  // Full member paths have no leading slash, so the temporary folder's root is dropped from the
  // expected names as well.
  const std::string root = dir.path().relative_path().string();
  // Both inputs are listed as one walk: the two folders first, then the files of both.
  EXPECT_EQ(members(full->entries), (std::vector<std::string>{root + "/one/x", root + "/two/x", root + "/one/x/f",
                                                              root + "/two/x/g"}));
  // A path without a final name is named after the folder it resolves to.
  EXPECT_EQ(walk_members({dir / "one/x/."}), (std::vector<std::string>{"x", "x/f"}));
  EXPECT_EQ(walk_members({dir / "one/x/"}), (std::vector<std::string>{"x", "x/f"}));
}

TEST(Walk, LinksAreRecordedNotFollowedExceptAnInputLinkToAFolder) {
  TempDir dir;
  write_file(dir / "real/f", "data");
  std::filesystem::create_directories(dir / "in");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "in/to_real").c_str()), 0);
  // Below an input a link is only recorded, so real/f does not show up under it.
  const auto below = walk_inputs({dir / "in"});
  ASSERT_TRUE(below);
  ASSERT_EQ(members(*below), (std::vector<std::string>{"in", "in/to_real"}));
  EXPECT_EQ(below->back().kind, WalkKind::Symlink);
  // Octal 0120000 is the file type of a symbolic link, and 0777 its permission bits.
  EXPECT_EQ(below->back().mode, 0120777u);

  const auto through = walk_inputs({dir / "in/to_real"});
  ASSERT_TRUE(through);
  // Given as an input, the link is walked through, yet it is itself stored as a link. There is
  // therefore no folder entry, and the link follows the file because links come after files.
  EXPECT_EQ(members(*through), (std::vector<std::string>{"to_real/f", "to_real"}));
  EXPECT_EQ(through->back().kind, WalkKind::Symlink);
}

TEST(Walk, ModesComeFromThePermissionBits) {
  TempDir dir;
  write_file(dir / "in/plain", "x");
  write_file(dir / "in/readonly", "x");
  write_file(dir / "in/tool", "x");
  ::chmod((dir / "in/plain").c_str(), 0644);
  ::chmod((dir / "in/readonly").c_str(), 0444);
  ::chmod((dir / "in/tool").c_str(), 0755);
  ::chmod((dir / "in").c_str(), 0755);
  const auto list = walk_inputs({dir / "in"});
  ASSERT_TRUE(list);
  std::map<std::string, std::uint32_t> modes;
  // Each mode joins the file type and the permission bits: 040000 for a folder or 0100000 for a
  // regular file, plus what chmod set above. Setting them explicitly keeps the umask out of the
  // result.
  for (const auto& entry : *list) modes[entry.archive_path] = entry.mode;
  EXPECT_EQ(modes["in"], 040755u);
  EXPECT_EQ(modes["in/plain"], 0100644u);
  EXPECT_EQ(modes["in/readonly"], 0100444u);
  EXPECT_EQ(modes["in/tool"], 0100755u);
}

TEST(Walk, FifosComeLastAndSocketsAreSkipped) {
  TempDir dir;
  write_file(dir / "in/f", "x");
  ASSERT_EQ(::mkfifo((dir / "in/pipe").c_str(), 0644), 0);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "in/socket").string();
  // Strictly less, so that the zeroed address keeps a NUL after the copied path.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // bind() is what creates the socket file, and it stays in the folder after the descriptor is
  // closed.
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(socket);
  const auto list = walk_inputs({dir / "in"});
  ASSERT_TRUE(list);
  // Three entries are the folder, the file and the pipe: the socket leaves neither an entry nor an
  // error.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->back().archive_path, "in/pipe");
  EXPECT_EQ(list->back().kind, WalkKind::Special);
  EXPECT_EQ(list->back().meta.permissions, 0644u);
}

TEST(Walk, Failures) {
  TempDir dir;
  const auto missing = walk_inputs({dir / "missing"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading " + (dir / "missing").string());
  // The message names only the path; the reason is carried in the causes.
  EXPECT_FALSE(missing.error().causes().empty());

  // The byte FF cannot occur in UTF-8. The message shows EF BF BD in its place, the replacement
  // character, so the error text is itself valid. In these literals a hex escape runs on over
  // every hex digit, so the letter after it must not be one of a to f.
  write_file(dir / "in/bad\xFFname", "x");
  const auto bad = walk_inputs({dir / "in"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "in/bad\xEF\xBF\xBDname: file name is not valid Unicode (not archivable)");
}

TEST(Walk, TheFirstFailureInWalkOrderIsTheOneReported) {
  // Folders are walked side by side; a deeper and a later folder fail too, and may
  // fail first.
  TempDir dir;
  for (int i = 0; i < 40; ++i) write_file(dir / "in" / numbered("d", i) / "f", "x");
  // Names in a folder are taken in order, and "deep" sorts before "worse". The walk therefore
  // meets this bad name first, although the one directly in d1 lies higher up.
  write_file(dir / "in/d1/deep/er/bad\xFE", "x");
  write_file(dir / "in/d1/worse\xFF", "x");
  write_file(dir / "in/d7/bad\xFF", "x");
  // Repeated because the folders finish in a different order from run to run; one pass could
  // succeed by luck.
  for (int run = 0; run < 20; ++run) {
    const auto walked = walk_inputs({dir / "in"});
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message(),
              "in/d1/deep/er/bad\xEF\xBF\xBD: file name is not valid Unicode (not archivable)");
  }
}

TEST(Walk, AWideTreeIsListedInWalkOrder) {
  TempDir dir;
  std::vector<std::string> folders = {"in"};
  std::vector<std::string> files;
  // Twelve folders reach d10 and d11, which sort between d1 and d2.
  for (int i = 0; i < 12; ++i) {
    const std::string folder = numbered("in/d", i);
    folders.push_back(folder);
    for (int j = 0; j < 3; ++j) {
      const std::string sub = numbered(folder + "/s", j);
      folders.push_back(sub);
      write_file(dir / sub / "f.txt", "x");
      files.push_back(sub + "/f.txt");
    }
  }
  // Folders in pre-order with sorted siblings ("d10" before "d2"); files share one
  // extension and name, so they follow their paths.
  std::ranges::sort(folders);
  // A plain sort of whole paths gives the walk's order here because '/' is lower than any digit:
  // in/d1/s2/f.txt stays ahead of in/d10/s0/f.txt.
  std::ranges::sort(files);
  std::vector<std::string> expected = folders;
  expected.insert(expected.end(), files.begin(), files.end());
  EXPECT_EQ(walk_members({dir / "in"}), expected);
}

TEST(Classify, DiskImagesByName) {
  const std::pair<const char*, bool> cases[] = {{"image.ISO", true}, {"disk.vmdk", true}, {"a.qcow2", true},
                                                {"fw.bin", true},    {".iso", false},     {"iso", false},
                                                {"a.iso.txt", false}, {"dir.img/file", false}};
  // Only the last extension of the last name counts, in any case. ".iso" and "iso" have none, and
  // "dir.img/file" has it on the folder.
  for (const auto& [name, image] : cases) EXPECT_EQ(is_disk_image(name), image) << name;
}

// Builds just enough of a PE file: "MZ" at the start, the header's offset at byte 60, and at that
// offset the signature followed by the machine number. The size must be at least 64 to hold the
// offset. A header that would not fit is left out: at 4092 it would need 4098 bytes of 4096, so
// only the offset pointing there is written.
ByteVector pe_image(std::size_t size, std::uint32_t header, std::uint16_t machine) {
  ByteVector bytes(size, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  store_le<std::uint32_t>(bytes.data() + 60, header);
  if (header + 6 <= size) {
    bytes[header] = 'P';
    bytes[header + 1] = 'E';
    store_le<std::uint16_t>(bytes.data() + header + 4, machine);
  }
  return bytes;
}

// Fills only the ELF fields that the cases vary. The type and machine are written low byte first
// whatever data_order says, so the big-endian case differs from "exe" in byte 5 alone.
ByteVector elf_image(std::uint8_t data_order, std::uint16_t type, std::uint16_t machine) {
  ByteVector bytes(64, 0);
  bytes[0] = 0x7F;
  bytes[1] = 'E';
  bytes[2] = 'L';
  bytes[3] = 'F';
  bytes[5] = data_order;
  store_le<std::uint16_t>(bytes.data() + 16, type);
  store_le<std::uint16_t>(bytes.data() + 18, machine);
  return bytes;
}

TEST(Classify, CodeKinds) {
  struct Case {
    const char* name;
    ByteVector head;
    std::uint64_t size;
    CodeKind kind;
  };
  // The size is that of the whole file and the head only its beginning, as in long.exe. "tiny" has
  // the same head as "exe", but 19 bytes end inside the machine field at bytes 18 and 19. The
  // .vmdk case is settled by its name, as its bytes are all zero.
  const Case cases[] = {
      {"a.vmdk", ByteVector(10), 10, CodeKind::DiskImage},
      {"tiny", elf_image(1, 2, 62), 19, CodeKind::Plain},
      {"exe", elf_image(1, 2, 62), 64, CodeKind::Executable},
      {"lib.so", elf_image(1, 3, 3), 64, CodeKind::Executable},
      {"obj.o", elf_image(1, 1, 62), 64, CodeKind::Plain},
      {"big-endian", elf_image(2, 2, 62), 64, CodeKind::Plain},
      {"arm", elf_image(1, 2, 183), 64, CodeKind::Plain},
      {"short.exe", pe_image(100, 200, 0x8664), 100, CodeKind::Plain},
      {"long.exe", pe_image(4096, 200, 0x8664), 1 << 20, CodeKind::Executable},
      {"x86.dll", pe_image(4096, 64, 0x014C), 4096, CodeKind::Executable},
      {"arm64.exe", pe_image(4096, 200, 0xAA64), 4096, CodeKind::Plain},
      {"far.exe", pe_image(4096, 4092, 0x8664), 1 << 20, CodeKind::Plain},
  };
  for (const Case& c : cases) EXPECT_EQ(code_kind_of(c.name, c.head, c.size), c.kind) << c.name;
}

TEST(Symlinks, TargetsAreStoredWithForwardSlashes) {
  TempDir dir;
  // symlink() does not create missing folders, so the folder has to exist first.
  std::filesystem::create_directories(dir.path());
  // The target holds one real backslash, written as two here. It need not exist, since only the
  // link's text is read.
  ASSERT_EQ(::symlink("a\\b/c", (dir / "l").c_str()), 0);
  EXPECT_EQ(*symlink_target(dir / "l"), "a/b/c");
  ASSERT_EQ(::symlink("bad\xFF", (dir / "bad").c_str()), 0);
  const auto bad = symlink_target(dir / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad\xEF\xBF\xBD: symlink target is not valid Unicode");
}

}  // namespace
}  // namespace kelp::create
