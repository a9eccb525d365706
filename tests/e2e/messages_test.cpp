// End-to-end tests of what kelp says when something is wrong: every error names
// its object and what was being done to it, values out of range are usage errors,
// and members and archives are found under the names a user gives them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace kelp {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct MessageCase {
  std::vector<std::string> args;
  int status;
  std::string err;  // all of standard error, or how it starts when `whole` is false
  bool whole = true;
};

void expect_messages(const std::vector<MessageCase>& cases, const fs::path& cwd, bool unprivileged = false) {
  for (const MessageCase& c : cases) {
    const auto run = unprivileged ? testing::run_kelp_unprivileged(c.args, cwd) : testing::run_kelp(c.args, cwd);
    // A prefix is compared by cutting the real text to the length of the expected one; a shorter
    // real text stays as it is and fails. The failure notes print args[0] and args[1], so a case
    // needs at least two arguments.
    const std::string shown = c.whole ? run.err : run.err.substr(0, c.err.size());
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args[1] << ": " << run.err;
    EXPECT_EQ(shown, c.err) << c.args[0] << " " << c.args[1];
  }
}

const std::string NO_SUCH = "\n\nCaused by:\n    No such file or directory (os error 2)\n";

TEST(Messages, EveryErrorNamesItsObjectAndAction) {
  TempDir dir;
  testing::write_file(dir / "small/a.txt", "a");
  testing::write_file(dir / "small/sub/b", "b");
  testing::write_file(dir / "other/small/c", "c");
  // A plain file where `-o` expects a folder, so that making afile, or a folder below it, fails
  // with error 20.
  testing::write_file(dir / "afile", "");
  ASSERT_EQ(testing::run_kelp({"c", "foo", "small"}, dir.path()).status, 0);
  // The cases share one folder and foo.kelp, and use relative paths so that the messages contain
  // no temporary name. Status 2 marks a command line that is refused, 1 a failure at work. The
  // successful `x` runs compare just how their report starts.
  expect_messages(
      {
          {{"c", "nodir/a.kelp", "small"}, 1, "Error: create archive nodir/a.kelp" + NO_SUCH},
          {{"c", "new", "missing"}, 1, "Error: reading missing" + NO_SUCH},
          {{"x", "foo.kelp", "-o", "afile"}, 1,
           "Error: create folder afile\n\nCaused by:\n    Not a directory (os error 20)\n"},
          {{"x", "foo.kelp", "-o", "afile/out"}, 1,
           "Error: create folder afile/out\n\nCaused by:\n    Not a directory (os error 20)\n"},
          {{"l", "nothere"}, 1, "Error: open nothere" + NO_SUCH},
          {{"c", "new", "small", "--exclude-from", "nolist"}, 2, "Error: read exclude patterns nolist" + NO_SUCH},
          // Numbers out of range are usage errors in the user's words.
          {{"c", "new", "small", "-l", "30"}, 2,
           "--level must be between 1 and 22\nRun with --help for more information.\n"},
          {{"c", "new", "small", "--pack-mib", "2000"}, 2,
           "--pack-mib must be between 1 and 1024\nRun with --help for more information.\n"},
          {{"c", "new", "small", "other/small"}, 2,
           "Error: inputs small and other/small would both be stored as small\n"},
          // Members: a folder as `l` shows it, and a hint for what is not there.
          {{"x", "foo.kelp", "small/", "-o", "out1"}, 0, "extracted", false},
          {{"x", "foo.kelp", "smal/sub", "-o", "out2"}, 1,
           "Error: not in the archive: smal/sub (did you mean small/sub?)\n"},
          {{"x", "foo.kelp", "sub/b", "-o", "out2"}, 1, "Error: not in the archive: sub/b (did you mean small/sub/b?)\n"},
          {{"x", "foo.kelp", "zzzzzz", "-o", "out2"}, 1,
           "Error: not in the archive: zzzzzz; members are named as `kelp l` lists them: small, small/sub, "
           "small/sub/b\n"},
          // Archives: foo names foo.kelp, as `c` wrote it; a pipe cannot be read.
          {{"l", "foo"}, 0, ""},
          {{"t", "foo"}, 0, ""},
          {{"x", "foo", "-o", "out3"}, 0, "extracted", false},
          {{"l", "-"}, 2,
           "archives are read from files, not from standard input: give the archive's path\n"
           "Run with --help for more information.\n"},
          {{"x", "-"}, 2, "archives are read from files, not from standard input: give the archive's path\n", false},
      },
      dir.path());
  EXPECT_TRUE(fs::exists(dir / "out1/small/sub/b"));
  // Three cases pair out2 with a member that is not in the archive. The names are looked up before
  // the output folder is made, so a wrong name leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir / "out2"));
  EXPECT_TRUE(fs::exists(dir / "out3/small/a.txt"));
  // No refused `c` run that was to write `new` leaves an archive, not even the one that finds its
  // input missing.
  EXPECT_FALSE(fs::exists(dir / "new.kelp"));
}

TEST(Messages, AFailedWriteNamesTheArchiveNotTheInput) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) {
    // Random bytes do not compress and the seeds differ, so the archive needs about 12 MiB, three
    // times the 4 MiB that a file may reach below.
    testing::write_file(dir / "in" / std::to_string(i), testing::random_bytes(3 << 20, static_cast<std::uint64_t>(i)));
  }
  // With packs of 1 MiB, several fit before the limit is met, so the failure falls in the middle
  // of the work.
  const auto run = testing::run_kelp_limited({"c", "full", "in", "--pack-mib", "1"}, dir.path(),
                                             {.file_size = std::uint64_t{4} << 20});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: writing full.kelp\n\nCaused by:\n    File too large (os error 27)\n");
  // The part that was already written must not stay behind under the archive's name.
  EXPECT_FALSE(fs::exists(dir / "full.kelp"));
}

TEST(Messages, FoldersThatCannotBeWrittenAreNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs kelp as another user, which needs root";
  TempDir dir;
  // The temporary folder is opened to everyone so that the other user can work in it; the refusals
  // below then come from `ro` alone.
  fs::permissions(dir.path(), fs::perms::all);
  testing::write_file(dir / "small/a.txt", "a");
  ASSERT_EQ(testing::run_kelp({"c", "foo", "small"}, dir.path()).status, 0);
  fs::create_directory(dir / "ro");
  // Mode 0755 with root as owner: the other user may list and enter the folder but not create
  // anything in it.
  fs::permissions(dir / "ro", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string denied = "\n\nCaused by:\n    Permission denied (os error 13)\n";
  // ro/q has to be made and fails at once. ro exists, so that run gets as far as the first
  // member's folder, and the message names that. The new archive is named with the .kelp that `c`
  // adds.
  expect_messages(
      {
          {{"x", "foo.kelp", "-o", "ro/q"}, 1, "Error: create folder ro/q" + denied},
          {{"x", "foo.kelp", "-o", "ro"}, 1, "Error: mkdir ro/small" + denied},
          {{"c", "ro/new", "small"}, 1, "Error: create archive ro/new.kelp" + denied},
      },
      dir.path(), true);
}

}  // namespace
}  // namespace kelp
