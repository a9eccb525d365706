// End-to-end tests of the file-manager helper: `kelp shell OP PATHS...` as the
// file managers' menu entries start it, one process per selected item or one for
// all of them.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The helper runs with a temporary folder of its own and never waits for a key.
class ShellHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ::setenv("KELP_SHELL_NOPAUSE", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("KELP_SHELL_NOPAUSE");
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // The spool folder of the items of `folder`, named after its lower-case text.
  [[nodiscard]] std::filesystem::path spool_of(const std::filesystem::path& folder) const {
    std::string text = folder.string();
    std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    const Digest digest = blake3(as_bytes(text));
    std::string name;
    for (std::size_t i = 0; i < 8; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", digest[i]);
      name += hex;
    }
    return tmp_ / "kelp-shell" / name;
  }

  // Members of `archive`, extracted into a fresh folder that is returned.
  [[nodiscard]] std::filesystem::path extracted(const std::filesystem::path& archive) {
    const auto out = dir_ / ("out-" + std::to_string(++extractions_));
    const RunResult run = run_kelp({"x", archive.string(), "-o", out.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    return out;
  }

  TempDir tmp_;
  TempDir dir_;

 private:
  std::optional<std::string> saved_tmpdir_;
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
  std::filesystem::create_directories(spool);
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

TEST_F(ShellHelper, ASpoolItCannotOwnIsRefused) {
  testing::write_file(dir_ / "in" / "a", "a");
  const auto spool = spool_of(dir_ / "in");
  std::filesystem::create_directories(spool.parent_path());
  std::filesystem::create_directory(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", spool);
  const RunResult run = run_kelp({"shell", "add", (dir_ / "in" / "a").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "\nError: creating " + spool.string() + "\n\nCaused by:\n    " + spool.string() +
                         " belongs to another user\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
}

// An archive in `folder` holding the files n1 to n`count`.
std::filesystem::path archive_of_names(const TempDir& dir, const std::filesystem::path& folder, int count) {
  std::vector<std::string> args = {"c", (folder / "x.kelp").string()};
  for (int i = 1; i <= count; ++i) {
    const auto file = dir / "src" / ("n" + std::to_string(i));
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
