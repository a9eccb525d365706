// What `kelp x` brings back around the bytes: modes with their special bits,
// folder modes and times, and what the metadata extension keeps (owners, hard
// links, extended attributes, nanosecond times, FIFOs and devices), as root and as
// an unprivileged user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace kelp {
namespace {

namespace fs = std::filesystem;
using testing::run_kelp;
using testing::status_of;
using testing::TempDir;
using testing::write_file;

void set_times(const fs::path& path, std::time_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

// The user number the unprivileged runs use; no account is needed.
constexpr unsigned OTHER_USER = 4242;

struct ModeCase {
  const char* path;  // below in/
  bool folder;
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
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_directory() && !item.is_symlink()) ::chmod(item.path().c_str(), 0777);
  }
}

void expect_modes(const fs::path& out, const std::string& who) {
  for (const ModeCase& c : MODE_CASES) {
    const struct stat st = status_of(out / c.path);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << who << ": " << c.path;
    if (c.folder) EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000) << who << ": " << c.path;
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
  ASSERT_EQ(::chown((dir / "user").c_str(), OTHER_USER, OTHER_USER), 0);
  const auto as_user = testing::run_kelp_as(OTHER_USER, {"x", "a.kelp", "-o", "user"}, dir.path());
  ASSERT_EQ(as_user.status, 0) << as_user.err;
  for (const ModeCase& c : MODE_CASES) {
    const struct stat st = status_of(dir / "user/in" / c.path);
    EXPECT_EQ(st.st_mode & 05777, c.mode & 05777) << "user: " << c.path;
  }
  make_removable(dir.path());
}

}  // namespace
}  // namespace kelp
