// What `kelp x` brings back around the bytes: modes with their special bits,
// folder modes and times, and what the metadata extension keeps (owners, hard
// links, extended attributes, nanosecond times, FIFOs and devices), as root and as
// an unprivileged user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <zstd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/archive_fixtures.hpp"
#include "platform/platform.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

namespace fs = std::filesystem;
using testing::run_kelp;
using testing::status_of;
using testing::TempDir;
using testing::write_file;

void set_times(const fs::path& path, std::time_t seconds, long nanoseconds) {
  // The first time is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time. AT_SYMLINK_NOFOLLOW below makes a link get the time itself instead of its
  // target.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

// The user number the unprivileged runs use; no account is needed.
constexpr unsigned OTHER_USER = 4242;

struct ModeCase {
  const char* path;  // below in/
  bool folder;
  // Permission and special bits without the file type, so a value read by stat has to be masked
  // with 07777 before it is compared.
  mode_t mode;
};

const ModeCase MODE_CASES[] = {
    {"setuid", false, 04755},     {"setgid", false, 02755},   {"private", true, 0700},
    {"readonly", true, 0500},     {"sticky", true, 01777},    {"plain.txt", false, 0640},
    {"readonly/inner.txt", false, 0444}, {"private/secret", false, 0600},
};

// A tree of the mode cases with a set time on every folder, made before the folder
// modes that would keep its content from being written.
void make_mode_tree(const fs::path& in) {
  // Content comes first, while the folders still have their default modes: readonly ends as 0500,
  // in which an ordinary user could not create inner.txt.
  for (const ModeCase& c : MODE_CASES) {
    if (c.folder) {
      fs::create_directories(in / c.path);
    } else {
      write_file(in / c.path, std::string("content of ") + c.path);
    }
  }
  for (const ModeCase& c : MODE_CASES) {
    if (!c.folder) ::chmod((in / c.path).c_str(), c.mode);
  }
  // Folders come last because creating a file inside one sets its modification time anew. The
  // chmod after set_times does no harm: it changes the status time, not the modification time.
  for (const ModeCase& c : MODE_CASES) {
    if (c.folder) {
      set_times(in / c.path, 1'600'000'000, 0);
      ::chmod((in / c.path).c_str(), c.mode);
    }
  }
}

// Makes every folder of `root` writable again so that the temporary folder can go.
void make_removable(const fs::path& root) {
  ::chmod(root.c_str(), 0777);
  // The iterator enters a folder when it is advanced, after the loop body has opened that folder
  // up. Links are left out because chmod follows them and would change the target, which may lie
  // outside the tree.
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_directory() && !item.is_symlink()) ::chmod(item.path().c_str(), 0777);
  }
}

void expect_modes(const fs::path& out, const std::string& who) {
  for (const ModeCase& c : MODE_CASES) {
    const struct stat st = status_of(out / c.path);
    // The mask drops the file type and keeps the permissions with setuid, setgid and sticky, so
    // 0104755 compares as 04755.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << who << ": " << c.path;
    if (c.folder) {
      EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000) << who << ": " << c.path;
    }
  }
}

TEST(MetadataRestore, ModesWithSpecialBitsAndFolderModesAndTimes) {
  const TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  make_mode_tree(dir / "in");
  ASSERT_EQ(run_kelp({"c", "a.kelp", "in"}, dir.path()).status, 0);
  ::chmod((dir / "a.kelp").c_str(), 0644);

  const auto as_root = run_kelp({"x", "a.kelp", "-o", "root"}, dir.path());
  ASSERT_EQ(as_root.status, 0) << as_root.err;
  expect_modes(dir / "root/in", "root");

  // An unprivileged user gets the same modes (the set-group-id bit only for a
  // group the user is in: the system drops it otherwise, so that case is root's).
  fs::create_directory(dir / "user");
  // The other user has to own the output folder to create files in it. Giving it away needs root,
  // which this test therefore runs as.
  ASSERT_EQ(::chown((dir / "user").c_str(), OTHER_USER, OTHER_USER), 0);
  const auto as_user = testing::run_kelp_as(OTHER_USER, {"x", "a.kelp", "-o", "user"}, dir.path());
  ASSERT_EQ(as_user.status, 0) << as_user.err;
  for (const ModeCase& c : MODE_CASES) {
    const struct stat st = status_of(dir / "user/in" / c.path);
    // 05777 leaves out the setgid bit 02000 on both sides: the setgid file, 02755, is compared as
    // 0755, while setuid and sticky still count.
    EXPECT_EQ(st.st_mode & 05777, c.mode & 05777) << "user: " << c.path;
  }
  // The trees contain folders of mode 0500 and 0700, some owned by the other user, which are
  // opened up here before the temporary folder is deleted.
  make_removable(dir.path());
}

// ---- Owners, links, attributes, times and special files ----------------------------

constexpr unsigned NAMED_HERE = 5555;   // renamed "nobody" in the archive
constexpr unsigned UNKNOWN_NAME = 4321;  // a name the restoring machine does not know
// The number that both "nobody" and "nogroup" must have on the machine running the tests, as it is
// expected for the user and for the group.
constexpr unsigned NOBODY = 65534;

// `command -v` succeeds when the shell finds the program. The name goes into the command unquoted,
// so it has to be a plain word.
bool has_program(const char* name) {
  return testing::run_program("/bin/sh", {"-c", std::string("command -v ") + name}).status == 0;
}

// What a path looks like for the comparisons: kind, mode, owner, time to the
// nanosecond, and its extended attributes.
struct Seen {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  struct timespec mtime {};
  ino_t inode = 0;
  // Keyed by name, so that two paths compare equal whatever order the system lists their
  // attributes in.
  std::map<std::string, std::vector<std::uint8_t>> xattrs;
};

Seen seen(const fs::path& path) {
  const struct stat st = status_of(path);
  Seen out{st.st_mode, st.st_uid, st.st_gid, st.st_mtim, st.st_ino, {}};
  // When the attributes cannot be read, the map stays empty and the rest of the record is still
  // filled in.
  if (auto xattrs = platform::read_xattrs(path)) {
    for (auto& attribute : *xattrs) out.xattrs[attribute.name] = std::move(attribute.value);
  }
  return out;
}

// A tree with what a system folder holds besides its bytes: owners, a hard-link
// pair, ACLs, a file capability, exact times on files, folders and links, a FIFO
// and a device.
void make_full_tree(const fs::path& in) {
  write_file(in / "etc/by_name.conf", "a\n");
  write_file(in / "etc/by_id.conf", "b\n");
  write_file(in / "etc/tool", "#!/bin/sh\n");
  write_file(in / "etc/acl.txt", "c\n");
  write_file(in / "links/first", "linked content\n");
  fs::create_directories(in / "links/other");
  // Both names share one inode, so the attribute and the time given to links/first further down
  // belong to links/other/second as well.
  ASSERT_EQ(::link((in / "links/first").c_str(), (in / "links/other/second").c_str()), 0);
  fs::create_directories(in / "shared");
  fs::create_symlink("../etc/acl.txt", in / "shared/link");
  // The umask may take bits from the modes given here and to mknod. That does not matter, because
  // the tests compare with the mode the original really has.
  ASSERT_EQ(::mkfifo((in / "shared/fifo").c_str(), 0620), 0);
  // Character device 1, 3 is the null device on Linux; making a device node needs root.
  ASSERT_EQ(::mknod((in / "shared/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::chown((in / "etc/by_name.conf").c_str(), NAMED_HERE, NAMED_HERE), 0);
  ASSERT_EQ(::chown((in / "etc/by_id.conf").c_str(), UNKNOWN_NAME, UNKNOWN_NAME), 0);
  // Owner, mode and capability have to be set in this order: on Linux a change of owner clears the
  // setuid bit of an executable and removes its file capability.
  ASSERT_EQ(::chown((in / "etc/tool").c_str(), UNKNOWN_NAME, 0), 0);
  ASSERT_EQ(::chmod((in / "etc/tool").c_str(), 04755), 0);
  // lchown changes the link itself; chown would follow it and give etc/acl.txt a new owner.
  ASSERT_EQ(::lchown((in / "shared/link").c_str(), UNKNOWN_NAME, UNKNOWN_NAME), 0);
  ASSERT_EQ(::chown((in / "shared/fifo").c_str(), UNKNOWN_NAME, UNKNOWN_NAME), 0);
  ASSERT_EQ(testing::run_program("/usr/bin/setfacl", {"-m", "u:1000:rw,g:1000:r", (in / "etc/acl.txt").string()}).status, 0);
  // A default ACL is inherited by what is created in the folder afterwards, so it is set once the
  // FIFO and the device exist.
  ASSERT_EQ(testing::run_program("/usr/bin/setfacl", {"-d", "-m", "u:1000:rx", (in / "shared").string()}).status, 0);
  ASSERT_EQ(testing::run_program("/sbin/setcap", {"cap_net_raw+ep", (in / "etc/tool").string()}).status, 0);
  ASSERT_EQ(::setxattr((in / "links/first").c_str(), "user.origin", "test", 4, 0), 0);
  // Links take no user.* attributes; root may give them trusted.* ones.
  ASSERT_EQ(::lsetxattr((in / "shared/link").c_str(), "trusted.origin", "link", 4, 0), 0);
  // The steps of 111 give the paths different times, from 123456789 to 123457899 ns, so that a
  // mix-up or a cut to microseconds shows.
  long nanoseconds = 123456789;
  // Times are set after all the content, as creating an entry changes its folder's time. Setting a
  // time inside a folder does not, so the order within this list is free.
  for (const char* path : {"etc/by_name.conf", "etc/by_id.conf", "etc/tool", "etc/acl.txt", "links/first",
                           "shared/link", "shared/fifo", "links/other", "etc", "links", "shared"}) {
    set_times(in / path, 1'500'000'000, nanoseconds);
    nanoseconds += 111;
  }
  ::chmod((in / "etc").c_str(), 0750);
}

// Gives the archive's owners the names the test needs: NAMED_HERE is "nobody",
// which the restoring machine knows as NOBODY, and UNKNOWN_NAME a name it does
// not know.
void rename_owners(const fs::path& archive_path) {
  const auto archive = archive::open_archive(archive_path);
  ASSERT_TRUE(archive) << testing::outcome(archive);
  ASSERT_TRUE(archive->metadata);
  // A copy to change; the archive that was read stays as it is and still supplies the index and
  // the packs below.
  archive::ArchiveMetadata metadata = *archive->metadata;
  metadata.users = {{0, "root"}, {UNKNOWN_NAME, "kelp-no-such-user"}, {NAMED_HERE, "nobody"}};
  metadata.groups = {{0, "root"}, {UNKNOWN_NAME, "kelp-no-such-group"}, {NAMED_HERE, "nogroup"}};
  const Bytes bytes = archive->bytes();
  const auto where = archive->index_location;
  const Bytes area = bytes.subspan(where.offset, where.length);
  // The index area holds the index frame and then the metadata frame. The size of the first tells
  // where to cut, so the index is kept byte for byte and the old metadata dropped.
  const std::size_t index_frame = ZSTD_findFrameCompressedSize(area.data(), area.size());
  ByteVector frames(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(index_frame));
  append_bytes(frames, archive::encode_metadata_frame(metadata).value());
  // The bytes from 8 up to the index are passed on unchanged. The packs must keep their contents
  // and places, since the index kept above still describes them.
  ByteVector packs(bytes.begin() + 8, bytes.begin() + static_cast<std::ptrdiff_t>(where.offset));
  const ByteVector rewritten = testing::archive_around(frames, {packs});
  // The new archive is complete in memory before the file it was read from is overwritten.
  write_file(archive_path, rewritten);
}

// Every test gets its own tree and archive, whose owner names are rewritten before the test body
// runs. Building the tree needs root for the owners, the device and the trusted attribute.
class FullTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_program("setfacl") || !has_program("setcap")) GTEST_SKIP() << "setfacl and setcap are needed";
    ::chmod(dir_.path().c_str(), 0777);
    make_full_tree(dir_ / "in");
    const auto created = run_kelp({"c", "a.kelp", "in"}, dir_.path());
    ASSERT_EQ(created.status, 0) << created.err;
    rename_owners(dir_ / "a.kelp");
    ::chmod((dir_ / "a.kelp").c_str(), 0644);
  }
  // GoogleTest runs this after a skipped SetUp too, when there may be no tree yet; make_removable
  // takes whatever it finds.
  void TearDown() override { make_removable(dir_.path()); }

  TempDir dir_;
};

TEST_F(FullTree, RootGetsBackEveryOwnerModeLinkAttributeAndTime) {
  const auto run = run_kelp({"x", "a.kelp", "-o", "out"}, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  const fs::path in = dir_ / "in", out = dir_ / "out/in";
  for (const auto& item : fs::recursive_directory_iterator(in)) {
    const fs::path relative = item.path().lexically_relative(in);
    const Seen original = seen(item.path());
    const Seen restored = seen(out / relative);
    EXPECT_EQ(restored.mode, original.mode) << relative;
    EXPECT_EQ(restored.mtime.tv_sec, original.mtime.tv_sec) << relative;
    EXPECT_EQ(restored.mtime.tv_nsec, original.mtime.tv_nsec) << relative;
    EXPECT_EQ(restored.xattrs, original.xattrs) << relative;
    // 5555 is stored as "nobody", a name known here, so the file goes to that account, 65534. The
    // name stored for 4321 is unknown here, so the number itself is kept.
    const uid_t expected_uid = original.uid == NAMED_HERE ? NOBODY : original.uid;
    const gid_t expected_gid = original.gid == NAMED_HERE ? NOBODY : original.gid;
    EXPECT_EQ(restored.uid, expected_uid) << relative;
    EXPECT_EQ(restored.gid, expected_gid) << relative;
  }
  EXPECT_EQ(status_of(out / "links/first").st_ino, status_of(out / "links/other/second").st_ino);
  EXPECT_EQ(status_of(out / "shared/null").st_rdev, makedev(1, 3));
  // -c leaves out the header with the file's name and owner, which would differ between the two
  // trees; -p accepts absolute paths without a remark.
  const auto acl = [](const fs::path& path) { return testing::run_program("/usr/bin/getfacl", {"-cp", path.string()}).out; };
  EXPECT_EQ(acl(out / "etc/acl.txt"), acl(in / "etc/acl.txt"));
  EXPECT_EQ(acl(out / "shared"), acl(in / "shared"));

  // By number alone, the owner that has a name here keeps its number.
  const auto numeric = run_kelp({"x", "a.kelp", "-o", "numeric", "--numeric-owner", "in/etc"}, dir_.path());
  ASSERT_EQ(numeric.status, 0) << numeric.err;
  // The name "nobody" is passed over: the file keeps 5555 instead of going to 65534 as in the run
  // above.
  EXPECT_EQ(status_of(dir_ / "numeric/in/etc/by_name.conf").st_uid, NAMED_HERE);
}

TEST_F(FullTree, OneSelectedNameOfAHardLinkIsWritten) {
  // The selection takes in links/other/second but not links/first, the other name of the same
  // file, so there is nothing in the output to link to and the content has to be written under
  // this name.
  const auto run = run_kelp({"x", "a.kelp", "-o", "out", "in/links/other"}, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const struct stat second = status_of(dir_ / "out/in/links/other/second");
  EXPECT_TRUE(S_ISREG(second.st_mode));
  EXPECT_EQ(second.st_nlink, 1u);
  EXPECT_EQ(testing::read_file(dir_ / "out/in/links/other/second"), testing::read_file(dir_ / "in/links/first"));
  EXPECT_FALSE(fs::exists(dir_ / "out/in/links/first"));
}

TEST_F(FullTree, AnUnprivilegedUserGetsWhatTheSystemAllows) {
  fs::create_directory(dir_ / "user");
  ASSERT_EQ(::chown((dir_ / "user").c_str(), OTHER_USER, OTHER_USER), 0);
  const auto run = testing::run_kelp_as(OTHER_USER, {"x", "a.kelp", "-o", "user"}, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Owners are skipped silently; what the system refuses is named once per kind.
  EXPECT_EQ(run.err.find("owners"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("warning: extended attributes security.* not set"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("warning: extended attributes trusted.* not set"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("warning: device files not created"), std::string::npos) << run.err;
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = run.err.find(text); at != std::string::npos; at = run.err.find(text, at + 1)) ++n;
    return n;
  };
  // One warning each for the capability on etc/tool, the trusted attribute on shared/link and the
  // device shared/null. A fourth would mean that a kind was reported twice or that something
  // permitted had failed.
  EXPECT_EQ(count("warning:"), 3u) << run.err;
  const fs::path out = dir_ / "user/in";
  EXPECT_EQ(status_of(out / "etc/by_id.conf").st_uid, OTHER_USER);
  // The setuid bit is restored although the owner is not: the file now belongs to the user who
  // extracted it.
  EXPECT_EQ(status_of(out / "etc/tool").st_mode & 07777, 04755u);
  EXPECT_EQ(status_of(out / "etc").st_mode & 07777, 0750u);
  EXPECT_TRUE(S_ISFIFO(status_of(out / "shared/fifo").st_mode));
  EXPECT_EQ(status_of(out / "links/first").st_ino, status_of(out / "links/other/second").st_ino);
  // The owner of a file may set its ACL without privilege, so nothing is lost on this file.
  EXPECT_EQ(seen(out / "etc/acl.txt").xattrs, seen(dir_ / "in/etc/acl.txt").xattrs);
  EXPECT_EQ(status_of(out / "shared/link").st_mtim.tv_nsec, status_of(dir_ / "in/shared/link").st_mtim.tv_nsec);
}

TEST_F(FullTree, WithoutTheFrameTheArchiveExtractsAsBefore) {
  // A standard zstd decoder accepts the index area and finds the index alone in it.
  const ByteVector archive = testing::read_file(dir_ / "a.kelp");
  const auto where = archive::locate_index(archive).value();
  write_file(dir_ / "index.zst", Bytes(archive).subspan(where.offset, where.length));
  const auto decoded = testing::run_program("/usr/bin/zstd", {"-d", "-c", "-q", (dir_ / "index.zst").string()});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // Compares lengths: had the decoder put out the metadata as well, its output would be longer
  // than the index.
  EXPECT_EQ(decoded.out.size(), archive::read_index(archive, where).value().size());

  write_file(dir_ / "stripped.kelp", testing::without_metadata(archive));
  const auto run = run_kelp({"x", "stripped.kelp", "-o", "old"}, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path out = dir_ / "old/in";
  // The index's mode and whole-second time; owners, links, attributes, exact
  // times and special files are the extension's.
  EXPECT_EQ(status_of(out / "etc/by_id.conf").st_uid, 0u);
  EXPECT_EQ(status_of(out / "etc/tool").st_mode & 07777, 04755u);
  EXPECT_EQ(status_of(out / "etc/acl.txt").st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(status_of(out / "etc/acl.txt").st_mtim.tv_nsec, 0);
  EXPECT_TRUE(seen(out / "etc/acl.txt").xattrs.empty());
  // Without the extension the two names come back as separate files with equal content, hence with
  // different inodes.
  EXPECT_NE(status_of(out / "links/first").st_ino, status_of(out / "links/other/second").st_ino);
  EXPECT_FALSE(fs::exists(out / "shared/fifo"));
  EXPECT_TRUE(fs::is_symlink(out / "shared/link"));
  EXPECT_EQ(run_kelp({"t", "stripped.kelp"}, dir_.path()).status, 0);
  // Every file's bytes come back exactly.
  for (const auto& item : fs::recursive_directory_iterator(dir_ / "in")) {
    // Leaves out folders, the FIFO, where a read would wait for a writer, and the device. The test
    // follows links, so shared/link counts and is read through to etc/acl.txt on both sides.
    if (!item.is_regular_file()) continue;
    const fs::path relative = item.path().lexically_relative(dir_ / "in");
    EXPECT_EQ(testing::read_file(out / relative), testing::read_file(item.path())) << relative;
  }
}

TEST_F(FullTree, ADamagedFrameIsAWarningForXAndLAndAnErrorForT) {
  ByteVector archive = testing::read_file(dir_ / "a.kelp");
  const auto where = archive::locate_index(archive).value();
  // The metadata frame starts right behind the index frame. Its magic and length take 8 bytes, so
  // offset 20 is byte 12 of the compressed record.
  const std::size_t index_frame = ZSTD_findFrameCompressedSize(archive.data() + where.offset, where.length);
  // A byte inside the metadata frame's compressed record.
  archive[where.offset + index_frame + 20] ^= 0x10;
  write_file(dir_ / "damaged.kelp", archive);
  const auto extracted = run_kelp({"x", "damaged.kelp", "-o", "d"}, dir_.path());
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_TRUE(extracted.err.starts_with("warning: corrupt metadata extension: ")) << extracted.err;
  EXPECT_NE(extracted.err.find(": metadata extension ignored\n"), std::string::npos) << extracted.err;
  // With the extension ignored the owner is whoever extracts, here root, and not the 4321 of the
  // original.
  EXPECT_EQ(status_of(dir_ / "d/in/etc/by_id.conf").st_uid, 0u);
  const auto listed = run_kelp({"l", "damaged.kelp"}, dir_.path());
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(listed.err.starts_with("warning: corrupt metadata extension: ")) << listed.err;
  const auto tested = run_kelp({"t", "damaged.kelp"}, dir_.path());
  EXPECT_EQ(tested.status, 1);
  EXPECT_TRUE(tested.err.starts_with("Error: corrupt metadata extension\n")) << tested.err;
}

TEST_F(FullTree, ANewerVersionIsIgnoredWithAWarningEverywhere) {
  // The present frame is taken off first, so that the one built below is the only metadata in the
  // archive.
  ByteVector archive = testing::without_metadata(testing::read_file(dir_ / "a.kelp"));
  const auto where = archive::locate_index(archive).value();
  ByteVector record(8);
  std::copy_n("KELPMETA", 8, record.begin());
  // The record ends after the version, 12 bytes in all. The version therefore has to be judged
  // before any field behind it is read, or the run would report damage instead.
  append_le<std::uint32_t>(record, archive::METADATA_VERSION + 1);
  const ByteVector packed = archive::compress_index(record).value();
  ByteVector frames(archive.begin() + static_cast<std::ptrdiff_t>(where.offset),
                    archive.begin() + static_cast<std::ptrdiff_t>(where.offset + where.length));
  // The frame's layout is its magic, the length of the compressed record and the record itself,
  // appended directly behind the index.
  append_le(frames, archive::METADATA_FRAME_MAGIC);
  append_le(frames, static_cast<std::uint32_t>(packed.size()));
  append_bytes(frames, packed);
  ByteVector packs(archive.begin() + 8, archive.begin() + static_cast<std::ptrdiff_t>(where.offset));
  write_file(dir_ / "newer.kelp", testing::archive_around(frames, {packs}));
  // The text contains the number 2, which is METADATA_VERSION + 1; raising that constant means
  // changing this line too.
  const std::string warning = "warning: metadata extension version 2 is not known: metadata extension ignored\n";
  const auto tested = run_kelp({"t", "newer.kelp"}, dir_.path());
  // Unlike a damaged frame, an unknown version does not make `t` fail, and the warning is all it
  // writes to standard error.
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_EQ(tested.err, warning);
  const auto extracted = run_kelp({"x", "newer.kelp", "-o", "n"}, dir_.path());
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_TRUE(extracted.err.starts_with(warning)) << extracted.err;
  EXPECT_EQ(status_of(dir_ / "n/in/etc/by_id.conf").st_uid, 0u);
}

TEST_F(FullTree, SameOwnerWithoutPrivilegeIsOneWarning) {
  fs::create_directory(dir_ / "user");
  ASSERT_EQ(::chown((dir_ / "user").c_str(), OTHER_USER, OTHER_USER), 0);
  const auto run = testing::run_kelp_as(OTHER_USER, {"x", "a.kelp", "-o", "user", "--same-owner", "in/etc"}, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Just the start is compared, as other warnings may follow, for instance for the capability on
  // etc/tool. An owner that cannot be set does not change the exit status, even when asked for.
  EXPECT_TRUE(run.err.starts_with("warning: owners not set (Operation not permitted (os error 1)), first on "))
      << run.err;
  // Searching from position 1 passes over the warning at the start. Several members of in/etc have
  // foreign owners, yet they share that one line.
  EXPECT_EQ(run.err.find("warning: owners", 1), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kelp
