// The user's private folder and the work done in a folder through its descriptor.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/platform_testing.hpp"
#include "testing/testing.hpp"

namespace kelp::platform {
namespace {

using testing::TempDir;
using testing::write_file;

// The mask keeps the set-id and sticky bits besides the ordinary permissions, so an unexpected one
// would show up in a comparison.
std::uint32_t permissions_of(const std::filesystem::path& path) { return testing::status_of(path).st_mode & 07777; }

TEST(UserFolder, TheRuntimeFolderElseTheCache) {
  struct Case {
    const char* runtime;
    const char* cache;
    const char* home;
    std::optional<std::filesystem::path> folder;
  };
  // Only an absolute path counts; an empty or relative value is passed over like an unset one. In
  // the fourth row "run" is relative and the cache is unset, which leaves "/h/.cache". A relative
  // home gives no folder at all.
  const Case cases[] = {
      {"/run/user/7", "/c", "/h", "/run/user/7"},
      {nullptr, "/c", "/h", "/c"},
      {"", "/c", "/h", "/c"},
      {"run", nullptr, "/h", "/h/.cache"},
      {nullptr, "cache", "/h", "/h/.cache"},
      {nullptr, nullptr, "h", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // All three variables are set or unset in every pass, so the environment of whoever runs the
    // test does not affect the result.
    const testing::EnvironmentSetting runtime("XDG_RUNTIME_DIR", c.runtime);
    const testing::EnvironmentSetting cache("XDG_CACHE_HOME", c.cache);
    const testing::EnvironmentSetting home("HOME", c.home);
    EXPECT_EQ(user_folder(), c.folder) << (c.runtime ? c.runtime : "unset") << " " << (c.cache ? c.cache : "unset");
  }
}

TEST(PrivateFolder, IsMadeForItsOwnerAlone) {
  TempDir dir;
  // With an empty umask the 0700 checked below must come from the function itself. The umask
  // belongs to the whole process, so it is put back before the first assertion that could leave
  // the test.
  const mode_t saved = ::umask(0);
  const auto made = open_private_folder(dir / "new");
  ::umask(saved);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(permissions_of(dir / "new"), 0700u);
  EXPECT_EQ(made->path, dir / "new");

  // A folder that others may read but not change is accepted as it is.
  std::filesystem::create_directory(dir / "readable");
  // These flags make 0744 and replace whatever mode the umask left.
  std::filesystem::permissions(dir / "readable", std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
  EXPECT_TRUE(open_private_folder(dir / "readable"));
  // This form takes an open folder and a name inside it; the path it reports is the two joined.
  const auto inner = open_private_folder(*made, "inner");
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(inner->path, dir / "new" / "inner");
  EXPECT_EQ(permissions_of(dir / "new" / "inner"), 0700u);

  // Missing parents are not created, and the outer message is just the path.
  const auto no_parent = open_private_folder(dir / "missing" / "new");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), (dir / "missing" / "new").string());
}

// Everything done through a folder reaches the folder that was opened, even after
// its path has come to name another one.
TEST(PrivateFolder, KeepsToTheFolderItOpened) {
  TempDir dir;
  const PrivateFolder folder = open_private_folder(dir / "spool").value();
  // An open descriptor stays with the folder when it is renamed, so `folder` now means "moved",
  // while "spool" becomes a different folder with a planted file.
  std::filesystem::rename(dir / "spool", dir / "moved");
  std::filesystem::create_directory(dir / "spool");
  write_file(dir / "spool" / "planted", "planted");

  // The last argument names a temporary file; the listing below shows that it does not remain.
  ASSERT_TRUE(replace_file(folder, "a", "text", "a.tmp"));
  EXPECT_TRUE(has_entry(folder, "a"));
  EXPECT_FALSE(has_entry(folder, "planted"));
  ASSERT_TRUE(open_lock_file(folder, "lock"));
  ASSERT_TRUE(open_private_folder(folder, "inner"));
  EXPECT_EQ(list_folder(folder).value(), (std::vector<std::string>{"a", "inner", "lock"}));
  // The outer value() unwraps the result of the call, and the inner optional then tells whether
  // there was a file to read.
  const auto read = read_own_file(folder, "a").value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content, "text");
  EXPECT_TRUE(remove_file(folder, "a"));
  // The return value tells whether something was removed, so the second call answers false.
  EXPECT_FALSE(remove_file(folder, "a"));
  EXPECT_EQ(list_folder(folder).value(), (std::vector<std::string>{"inner", "lock"}));
  EXPECT_EQ(list_folder(dir / "spool").value(), std::vector<std::string>{"planted"});
}

TEST(ReadOwnFile, OnlyARegularFileOfTheUsers) {
  TempDir dir;
  const PrivateFolder folder = open_private_folder(dir / "spool").value();
  write_file(dir / "spool" / "file", "content");
  testing::set_mtime(dir / "spool" / "file", 1'700'000'000, 250'000'000);
  write_file(dir / "target", "target");
  // The target is a regular file that could be read, so it is the link itself that must be turned
  // down.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "spool" / "link").c_str()), 0);
  // With no writer, a plain blocking open for reading would hang on this FIFO.
  ASSERT_EQ(::mkfifo((dir / "spool" / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "spool" / "folder");
  write_file(dir / "spool" / "foreign", "foreign");
  // Only root can hand a file to another user.
  const bool foreign = ::geteuid() == 0 && ::chown((dir / "spool" / "foreign").c_str(), 64203, 64203) == 0;

  const auto file = read_own_file(folder, "file").value();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, "content");
  // The quarter of a second must survive, so whole seconds would not be enough.
  EXPECT_EQ(file->modified.time_since_epoch(), std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  for (const char* name : {"link", "fifo", "folder", "missing"}) {
    const auto other = read_own_file(folder, name);
    // An unsuitable or missing entry is a successful call with an empty optional, not an error.
    ASSERT_TRUE(other) << name;
    EXPECT_FALSE(*other) << name;
  }
  if (foreign) {
    EXPECT_FALSE(read_own_file(folder, "foreign").value());
  }
}

}  // namespace
}  // namespace kelp::platform
