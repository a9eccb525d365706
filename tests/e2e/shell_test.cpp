// End-to-end tests of the file-manager helper: `kelp shell OP PATHS...` as the
// file managers' menu entries start it, one process per selected item or one for
// all of them.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/blake3.hpp"
#include "support/file.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::run_kelp;
using testing::RunResult;
using testing::TempDir;

std::string text_of(const std::filesystem::path& path) {
  const ByteVector bytes = testing::read_file(path);
  return {bytes.begin(), bytes.end()};
}

// The first 16 hexadecimal digits of the BLAKE3 digest of the lower-case text of
// `folder`: the name of the spool of its items.
std::string spool_name_of(const std::filesystem::path& folder) {
  std::string text = folder.string();
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  const Digest digest = blake3(as_bytes(text));
  std::string name;
  for (std::size_t i = 0; i < 8; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    name += hex;
  }
  return name;
}

// The spool folder of the items of `folder` in the user's folder `base`.
std::filesystem::path spool_in(const std::filesystem::path& base, const std::filesystem::path& folder) {
  return base / "kelp-shell" / spool_name_of(folder);
}

// Creates `folder` and its missing parents below `from` as the helper does: only
// their owner may enter them.
void make_private_folders(const std::filesystem::path& from, const std::filesystem::path& folder) {
  std::filesystem::path path = from;
  for (const auto& part : folder.lexically_relative(from)) {
    path /= part;
    std::filesystem::create_directory(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
}

std::uint32_t permissions_of(const std::filesystem::path& path) { return testing::status_of(path).st_mode & 07777; }

// The helper runs with a private folder of its own and never waits for a key.
class ShellHelper : public ::testing::Test {
 protected:
  // The spool folder of the items of `folder`.
  [[nodiscard]] std::filesystem::path spool_of(const std::filesystem::path& folder) const {
    return spool_in(tmp_.path(), folder);
  }

  // Members of `archive`, extracted into a fresh folder that is returned.
  [[nodiscard]] std::filesystem::path extracted(const std::filesystem::path& archive) {
    const auto out = dir_ / ("out-" + std::to_string(++extractions_));
    const RunResult run = run_kelp({"x", archive.string(), "-o", out.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    return out;
  }

  TempDir tmp_;  // the user's private folder
  TempDir dir_;

 private:
  testing::EnvironmentSetting runtime_folder_{"XDG_RUNTIME_DIR", tmp_.path().c_str()};
  testing::EnvironmentSetting no_pause_{"KELP_SHELL_NOPAUSE", "1"};
  int extractions_ = 0;
};

std::size_t count_items(const std::filesystem::path& spool) {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(spool, ignored)) {
    count += entry.path().extension() == ".item" ? 1 : 0;
  }
  return count;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

TEST_F(ShellHelper, AMultiSelectionMakesOneArchive) {
  const auto folder = dir_ / "photos";
  const std::vector<std::string> items = {"a.jpg", "b.jpg", "c.txt", "d", "e.png"};
  for (const auto& item : items) testing::write_file(item == "d" ? folder / item / "inner" : folder / item, item);
  testing::write_file(folder / "left.txt", "not selected");

  // Holding the lock until every helper has written its item makes their start
  // order irrelevant, however slowly a loaded machine starts them.
  const auto spool = spool_of(folder);
  make_private_folders(tmp_.path(), spool);
  UniqueFd lock(::open((spool / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_TRUE(lock.valid());
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  // An item left by a helper that crashed a while ago, naming a real file.
  const auto stale = spool / "99999999.item";
  testing::write_file(stale, (folder / "left.txt").string());
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));

  std::vector<std::future<RunResult>> helpers;
  for (const auto& item : items) {
    helpers.push_back(std::async(std::launch::async, [&, item] {
      return run_kelp({"shell", "add", (folder / item).string()});
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (count_items(spool) < items.size() + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::size_t written = count_items(spool);
  lock.reset();
  ASSERT_EQ(written, items.size() + 1);

  int creators = 0;
  for (std::size_t i = 0; i < helpers.size(); ++i) {
    const RunResult run = helpers[i].get();
    EXPECT_EQ(run.status, 0) << run.err;
    const auto item = (folder / items[i]).string();
    if (run.out == "kelp: " + item + " is added to the archive another kelp window is creating\n") continue;
    ++creators;
    const auto archive = (folder / "photos.kelp").string();
    EXPECT_EQ(run.out, "kelp: 5 items in " + folder.string() + " \u2192 " + archive + "\ncreated " + archive + "\n");
  }
  EXPECT_EQ(creators, 1);
  EXPECT_EQ(names_in(extracted(folder / "photos.kelp")), items);
  EXPECT_EQ(names_in(spool), std::vector<std::string>{"lock"});
}

TEST_F(ShellHelper, AddNamesTheArchiveAfterTheItem) {
  testing::write_file(dir_ / "photos.jpg", "jpeg");
  testing::write_file(dir_ / "photos.kelp", "");
  const RunResult run = run_kelp({"shell", "add", (dir_ / "photos.jpg").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto archive = dir_ / "photos (2).kelp";
  EXPECT_EQ(run.out, "kelp: " + (dir_ / "photos.jpg").string() + " \u2192 " + archive.string() + "\ncreated " +
                         archive.string() + "\n");
  EXPECT_EQ(names_in(extracted(archive)), std::vector<std::string>{"photos.jpg"});

  const RunResult missing = run_kelp({"shell", "add", (dir_ / "gone").string(), (dir_ / "photos.jpg").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // Errors look as the command line prints them.
  EXPECT_EQ(missing.err, "\nError: " + (dir_ / "gone").string() + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST_F(ShellHelper, TheArchiveGetsTheUsersUmask) {
  testing::write_file(dir_ / "a.txt", "a");
  const auto archive = dir_ / "a.kelp";
  for (const mode_t mask : {077, 027, 022}) {
    const mode_t saved = ::umask(mask);
    const RunResult run = run_kelp({"shell", "add", (dir_ / "a.txt").string()});
    ::umask(saved);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(permissions_of(archive), 0666 & ~mask) << std::oct << mask;
    std::filesystem::remove(archive);
  }
}

TEST_F(ShellHelper, TheSpoolIsInTheUsersOwnFolder) {
  const auto in = dir_ / "in";
  testing::write_file(in / "a", "a");
  const auto home = dir_ / "home";
  std::filesystem::create_directory(home);
  struct Case {
    std::optional<std::string> runtime, cache, home;  // nothing: unset
    std::filesystem::path base;                         // empty: there is none
  };
  const Case cases[] = {
      {tmp_.path().string(), (dir_ / "cache").string(), home.string(), tmp_.path()},
      // The folders that are missing are made private.
      {std::nullopt, (dir_ / "cache").string(), home.string(), dir_ / "cache"},
      // Relative paths do not count.
      {"run", "cache", home.string(), home / ".cache"},
      {"", std::nullopt, "home", {}},
  };
  for (const Case& c : cases) {
    const testing::EnvironmentSetting runtime("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    const testing::EnvironmentSetting cache("XDG_CACHE_HOME", c.cache ? c.cache->c_str() : nullptr);
    const testing::EnvironmentSetting home_setting("HOME", c.home ? c.home->c_str() : nullptr);
    const RunResult run = run_kelp({"shell", "add", (in / "a").string()});
    if (c.base.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "\nError: no folder for the multi-select spool (XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME "
                         "are not absolute paths)\n");
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    const auto spool = spool_in(c.base, in);
    EXPECT_EQ(names_in(spool), std::vector<std::string>{"lock"}) << c.base;
    for (const auto& folder : {c.base, spool.parent_path(), spool}) EXPECT_EQ(permissions_of(folder), 0700) << folder;
    std::filesystem::remove(in / "a.kelp");
  }
  EXPECT_EQ(names_in(in), std::vector<std::string>{"a"});
}

// A folder on the way to the spool that someone else could change, or that is not
// the folder it seems, is refused before anything is written.
TEST_F(ShellHelper, AFolderOnTheWayThatIsNotPrivateIsRefused) {
  const auto in = dir_ / "in";
  testing::write_file(in / "a", "a");
  const auto base = dir_ / "base";
  const testing::EnvironmentSetting runtime("XDG_RUNTIME_DIR", base.c_str());
  const auto spool = spool_in(base, in);
  const std::filesystem::path levels[] = {base, spool.parent_path(), spool};
  const auto elsewhere = dir_ / "elsewhere";
  enum class Fault { Link, Writable, File };
  struct Case {
    std::size_t level;
    Fault fault;
    std::filesystem::perms mode;  // of a writable folder
    std::string reason;
  };
  using enum std::filesystem::perms;
  const Case cases[] = {
      {0, Fault::Link, none, " is a symbolic link"},
      {1, Fault::Link, none, " is a symbolic link"},
      {2, Fault::Link, none, " is a symbolic link"},
      {0, Fault::Writable, all | sticky_bit, " can be written by other users"},
      {1, Fault::Writable, owner_all | group_all, " can be written by other users"},
      {2, Fault::Writable, owner_all | others_write, " can be written by other users"},
      {0, Fault::File, none, " is not a folder"},
      {2, Fault::File, none, " is not a folder"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(base);
    std::filesystem::remove_all(elsewhere);
    make_private_folders(dir_.path(), elsewhere);
    if (c.level > 0) make_private_folders(dir_.path(), levels[c.level - 1]);
    const auto& faulty = levels[c.level];
    switch (c.fault) {
      case Fault::Link:
        std::filesystem::create_directory_symlink(elsewhere, faulty);
        break;
      case Fault::Writable:
        std::filesystem::create_directory(faulty);
        std::filesystem::permissions(faulty, c.mode);
        break;
      case Fault::File:
        testing::write_file(faulty, "");
        break;
    }
    const RunResult run = run_kelp({"shell", "add", (in / "a").string()});
    EXPECT_EQ(run.status, 1) << faulty;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "\nError: creating " + spool.string() + "\n\nCaused by:\n    " + faulty.string() + c.reason + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << faulty;
  }
  EXPECT_EQ(names_in(in), std::vector<std::string>{"a"});
}

// Two local users besides root, who need no accounts: the kernel knows users by
// number only. The victim archives its report; the attacker tries to slip items
// into the victim's spool, so that the victim's archive takes the victim's private
// key.
class ShellHelperBetweenUsers : public ShellHelper {
 protected:
  static constexpr unsigned VICTIM = 64201;
  static constexpr unsigned ATTACKER = 64202;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
    std::filesystem::permissions(world_.path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    testing::write_file(docs_ / "report.txt", "report");
    testing::write_file(docs_ / "other.txt", "other");
    testing::write_file(key_, "private key");
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    std::filesystem::permissions(key_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    give(home_, VICTIM);
    // A folder of the attacker's that everyone may add to, as a temporary folder is.
    std::filesystem::create_directory(shared_);
    std::filesystem::permissions(shared_, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    give(shared_, ATTACKER);
  }

  // Hands `path` and everything in it to `user`.
  static void give(const std::filesystem::path& path, unsigned user) {
    ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
    }
  }

  // A folder of the attacker's, `levels` deep, whose innermost folder holds an item
  // naming the victim's key. Returns that innermost folder.
  [[nodiscard]] std::filesystem::path lure(const std::filesystem::path& top, std::size_t levels) const {
    std::filesystem::path folder = top;
    for (std::size_t i = 1; i < levels; ++i) folder /= i == 1 ? "kelp-shell" : spool_name_of(docs_);
    testing::write_file(folder / "1.item", key_.string());
    give(top, ATTACKER);
    return folder;
  }

  // The victim adds its report.
  [[nodiscard]] RunResult add_report() const {
    return testing::run_kelp_as(VICTIM, {"shell", "add", (docs_ / "report.txt").string()});
  }

  TempDir world_;
  const std::filesystem::path home_ = world_ / "victim";
  const std::filesystem::path docs_ = home_ / "docs";
  const std::filesystem::path key_ = home_ / "key";
  const std::filesystem::path shared_ = world_ / "shared";
};

TEST_F(ShellHelperBetweenUsers, AnotherUsersFolderOnTheWayIsRefused) {
  const auto own_base = home_ / "run";
  const auto shared_base = shared_ / "run";
  struct Case {
    std::filesystem::path base;
    std::size_t level;  // of the attacker's folder: 0 the base, 1 "kelp-shell", 2 the spool
    bool linked;        // a link to it stands there instead
    std::string reason;
  };
  const Case cases[] = {
      {shared_base, 0, false, " belongs to another user"},
      {shared_base, 0, true, " is a symbolic link"},
      {own_base, 1, false, " belongs to another user"},
      {own_base, 2, false, " belongs to another user"},
      {own_base, 2, true, " is a symbolic link"},
  };
  const auto elsewhere = world_ / "lure";
  for (const Case& c : cases) {
    const testing::EnvironmentSetting runtime("XDG_RUNTIME_DIR", c.base.c_str());
    const auto spool = spool_in(c.base, docs_);
    const std::filesystem::path levels[] = {c.base, spool.parent_path(), spool};
    const auto& faulty = levels[c.level];
    std::filesystem::remove_all(own_base);
    std::filesystem::remove_all(elsewhere);
    if (c.level > 0) {
      make_private_folders(home_, levels[c.level - 1]);
      give(own_base, VICTIM);
    }
    std::filesystem::path bait;
    if (c.linked) {
      bait = lure(elsewhere, 3 - c.level);
      std::filesystem::create_directory_symlink(elsewhere, faulty);
      give(faulty, ATTACKER);
    } else {
      bait = lure(faulty, 3 - c.level);
    }
    const RunResult run = add_report();
    EXPECT_EQ(run.status, 1) << faulty;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "\nError: creating " + spool.string() + "\n\nCaused by:\n    " + faulty.string() + c.reason + "\n");
    EXPECT_EQ(names_in(bait), std::vector<std::string>{"1.item"}) << faulty;
    EXPECT_EQ(names_in(docs_), (std::vector<std::string>{"other.txt", "report.txt"})) << faulty;
    std::filesystem::remove_all(faulty);
  }
}

// Runs `action` as `user` in a child process; whether it succeeded.
bool as_user(unsigned user, const std::function<bool()>& action) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool done = ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0 && action();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Creates the file `path` holding `text`; whether it succeeded.
bool put(const std::filesystem::path& path, std::string_view text) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The victim's folder lies in the attacker's, so the attacker can rename it while
// the victim waits and put a folder of its own in its place. The victim goes on
// with the spool it checked.
TEST_F(ShellHelperBetweenUsers, ASpoolSwappedWhileWaitingChangesNothing) {
  const auto base = shared_ / "run";
  const testing::EnvironmentSetting runtime("XDG_RUNTIME_DIR", base.c_str());
  const auto spool = spool_in(base, docs_);
  make_private_folders(shared_, spool);
  // Holding the lock keeps the victim waiting until the swap is done.
  UniqueFd lock(::open((spool / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(lock.valid());
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  give(base, VICTIM);

  auto victim = std::async(std::launch::async, [&] { return add_report(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (count_items(spool) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<std::string> written = names_in(spool);
  ASSERT_EQ(written.size(), 2u);
  const std::string own_item = written.front() == "lock" ? written.back() : written.front();

  // The attacker's spool holds a copy of the victim's item, so that the victim
  // finds it there, and an item naming the victim's key. The paths are made before
  // the child starts: it only makes system calls.
  const auto moved = shared_ / "moved";
  const auto fake_spool = spool_in(base, docs_);
  const auto fake_spools = fake_spool.parent_path();
  const auto copied_item = fake_spool / own_item;
  const auto planted_item = fake_spool / "attacker.item";
  const auto fake_lock = fake_spool / "lock";
  const std::string report = (docs_ / "report.txt").string();
  const std::string key = key_.string();
  const bool swapped = as_user(ATTACKER, [&] {
    return ::rename(base.c_str(), moved.c_str()) == 0 && ::mkdir(base.c_str(), 0755) == 0 &&
           ::mkdir(fake_spools.c_str(), 0755) == 0 && ::mkdir(fake_spool.c_str(), 0755) == 0 &&
           put(copied_item, report) && put(planted_item, key) && put(fake_lock, "");
  });
  lock.reset();
  const RunResult run = victim.get();
  ASSERT_TRUE(swapped);

  EXPECT_EQ(run.status, 0) << run.err;
  const auto archive = docs_ / "report.kelp";
  EXPECT_EQ(run.out, "kelp: " + report + " \u2192 " + archive.string() + "\ncreated " + archive.string() + "\n");
  EXPECT_EQ(names_in(extracted(archive)), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(names_in(spool_in(moved, docs_)), std::vector<std::string>{"lock"});
  EXPECT_EQ(names_in(fake_spool), (std::vector<std::string>{own_item, "attacker.item", "lock"}));
}

TEST_F(ShellHelperBetweenUsers, OnlyTheUsersOwnFilesAreItems) {
  const auto base = home_ / "run";
  const testing::EnvironmentSetting runtime("XDG_RUNTIME_DIR", base.c_str());
  const auto spool = spool_in(base, docs_);
  make_private_folders(home_, spool);
  testing::write_file(spool / "other.item", (docs_ / "other.txt").string());
  testing::write_file(home_ / "note", key_.string());
  std::filesystem::create_symlink(home_ / "note", spool / "link.item");
  std::filesystem::create_directory(spool / "folder.item");
  ASSERT_EQ(::mkfifo((spool / "fifo.item").c_str(), 0600), 0);
  give(home_, VICTIM);
  testing::write_file(spool / "attacker.item", key_.string());
  give(spool / "attacker.item", ATTACKER);

  const RunResult run = add_report();
  EXPECT_EQ(run.status, 0) << run.err;
  const auto archive = docs_ / "docs.kelp";
  EXPECT_EQ(run.out, "kelp: 2 items in " + docs_.string() + " \u2192 " + archive.string() + "\ncreated " +
                         archive.string() + "\n");
  EXPECT_EQ(names_in(extracted(archive)), (std::vector<std::string>{"other.txt", "report.txt"}));
  EXPECT_EQ(names_in(spool),
            (std::vector<std::string>{"attacker.item", "fifo.item", "folder.item", "link.item", "lock"}));
}

// An archive in `folder` holding the files n1 to n`count`.
std::filesystem::path archive_of_names(const TempDir& dir, const std::filesystem::path& folder, int count) {
  std::vector<std::string> args = {"c", (folder / "x.kelp").string()};
  for (int i = 1; i <= count; ++i) {
    // Appended in place: g++ 12 warns falsely (-Wrestrict) on a literal + std::string.
    std::string name = "n";
    name += std::to_string(i);
    const auto file = dir / "src" / name;
    testing::write_file(file, "content " + std::to_string(i));
    args.push_back(file.string());
  }
  std::filesystem::create_directories(folder);
  const RunResult run = run_kelp(args);
  EXPECT_EQ(run.status, 0) << run.err;
  return folder / "x.kelp";
}

TEST_F(ShellHelper, ExtractHereNeverOverwrites) {
  const auto folder = dir_ / "here";
  const auto archive = archive_of_names(dir_, folder, 8);
  for (int i = 1; i <= 7; ++i) testing::write_file(folder / ("n" + std::to_string(i)), "mine");

  const RunResult refused = run_kelp({"shell", "extract-here", archive.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "\nError: nothing extracted: \"n1\", \"n2\", \"n3\", \"n4\", \"n5\", and 2 more already "
                         "exist(s) in " + folder.string() +
                             " (use \"Extract to folder\" instead, nothing is overwritten)\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "n8"));
  EXPECT_EQ(text_of(folder / "n1"), "mine");

  for (int i = 1; i <= 7; ++i) std::filesystem::remove(folder / ("n" + std::to_string(i)));
  const RunResult run = run_kelp({"shell", "extract-here", archive.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "kelp: " + archive.string() + " \u2192 " + folder.string() + "\n");
  EXPECT_EQ(text_of(folder / "n8"), "content 8");
}

TEST_F(ShellHelper, ExtractHereReadsPastAnInterruptedAppend) {
  // What an append killed before its footer leaves: bytes after the last version.
  const auto folder = dir_ / "tail";
  const auto archive = archive_of_names(dir_, folder, 2);
  ByteVector bytes = testing::read_file(archive);
  const ByteVector tail = testing::random_bytes(5000, 3);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  testing::write_file(archive, bytes);

  const RunResult run = run_kelp({"shell", "extract-here", archive.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("5000 bytes after the last complete version (an interrupted append) are ignored"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(text_of(folder / "n2"), "content 2");
}

TEST_F(ShellHelper, ExtractToMakesAFreshFolder) {
  const auto folder = dir_ / "to";
  std::filesystem::rename(archive_of_names(dir_, folder, 2), folder / "Backup.KELP");
  const auto archive = folder / "Backup.KELP";
  for (const char* name : {"Backup", "Backup (2)"}) {
    const RunResult run = run_kelp({"shell", "extract-to", archive.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "kelp: " + archive.string() + " \u2192 " + (folder / name).string() + "/\n");
    EXPECT_EQ(text_of(folder / name / "n2"), "content 2");
  }

  // Damage to the packs shows only when they are decoded.
  auto damaged = testing::read_file(archive);
  for (std::size_t i = 8; i < 24; ++i) damaged[i] ^= 0x55;
  testing::write_file(folder / "Bad.kelp", damaged);
  const RunResult failed = run_kelp({"shell", "extract-to", (folder / "Bad.kelp").string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "kelp: " + (folder / "Bad.kelp").string() + " \u2192 " + (folder / "Bad").string() + "/\n");
  EXPECT_TRUE(failed.err.starts_with("\nError: ")) << failed.err;
  EXPECT_FALSE(std::filesystem::exists(folder / "Bad"));

  const RunResult folder_given = run_kelp({"shell", "extract-to", folder.string()});
  EXPECT_EQ(folder_given.status, 1);
  EXPECT_EQ(folder_given.err, "\nError: " + folder.string() + " is not a file\n");
}

TEST_F(ShellHelper, SeveralArchivesGoOnPastABadOne) {
  const auto good = archive_of_names(dir_, dir_ / "a", 1);
  const auto missing = dir_ / "missing.kelp";
  const std::string open_error = "Error: " + missing.string() + "\n\nCaused by:\n    0: open " + missing.string() +
                                 "\n    1: No such file or directory (os error 2)\n";

  const RunResult test = run_kelp({"shell", "test", good.string(), missing.string(), good.string()});
  EXPECT_EQ(test.status, 1);
  const std::string ok = "OK: 1 packs, 1 chunks (0 delta), 1 files verified\n";
  EXPECT_EQ(test.out, "kelp: testing " + good.string() + "\n" + ok + "kelp: testing " + missing.string() +
                          "\nkelp: testing " + good.string() + "\n" + ok);
  EXPECT_EQ(test.err, open_error + "\n" + open_error);

  const RunResult list = run_kelp({"shell", "list", missing.string(), good.string()});
  EXPECT_EQ(list.status, 1);
  EXPECT_TRUE(list.out.starts_with("kelp: " + missing.string() + "\nkelp: " + good.string() + "\n")) << list.out;
  EXPECT_NE(list.out.find(" n1\n"), std::string::npos) << list.out;

  const RunResult alone = run_kelp({"shell", "test", missing.string()});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.err,
            "\nError: open " + missing.string() + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace kelp
