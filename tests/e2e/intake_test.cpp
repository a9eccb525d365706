// End-to-end tests of what `kelp c` takes in: inputs that share a name, full
// paths, excluded paths, lists of inputs, unreadable inputs, and the archive
// written to standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

namespace fs = std::filesystem;
using testing::run_kelp;
using testing::run_kelp_with_input;
using testing::TempDir;
using testing::write_file;

// Runs `kelp c` with inputs named in different ways and checks exit status, messages and the
// members that end up in the archive. members_of reads the paths through the archive library in
// index order, so the comparisons pin the order too; the expected lists put folders before files.
// When an archive cannot be opened it records a failure and returns an empty list, and the calling
// test goes on. Refused command lines are expected to exit with 2, an unreadable input with 1, and
// a run that skipped such inputs with 3.
std::vector<std::string> members_of(const fs::path& archive) {
  auto opened = archive::open_archive(archive);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
  std::vector<std::string> paths;
  if (opened) {
    for (const archive::Entry& entry : opened->index.entries) paths.push_back(entry.path);
  }
  return paths;
}

TEST(Intake, InputsOfOneNameAreRefusedUnlessStoredUnderTheirPaths) {
  TempDir dir;
  write_file(dir / "small/a.txt", "first");
  write_file(dir / "other/small/a.txt", "second");
  // Without --full-paths an input is stored under its last path component, so small and
  // other/small both become small.
  const auto refused = run_kelp({"c", "dup", "small", "other/small"}, dir.path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "Error: inputs small and other/small would both be stored as small\n");
  // The name dup gets the extension .kelp, so this is the path at which a refused run would have
  // left its archive.
  EXPECT_FALSE(fs::exists(dir / "dup.kelp"));

  // ./other//small/ has to be reduced to other/small, the name its members carry in the archive
  // and after extraction.
  const auto stored = run_kelp({"c", "dup", "small", "./other//small/", "--full-paths"}, dir.path());
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(members_of(dir / "dup.kelp"),
            (std::vector<std::string>{"small", "other/small", "other/small/a.txt", "small/a.txt"}));
  ASSERT_EQ(run_kelp({"x", "dup.kelp", "-o", "out"}, dir.path()).status, 0);
  EXPECT_EQ(testing::read_file(dir / "out/small/a.txt"), testing::read_file(dir / "small/a.txt"));
  EXPECT_EQ(testing::read_file(dir / "out/other/small/a.txt"), testing::read_file(dir / "other/small/a.txt"));

  // A folder and something inside it, given as they are, would store it twice.
  const auto nested = run_kelp({"c", "nested", "small", "small/a.txt", "--full-paths"}, dir.path());
  EXPECT_EQ(nested.status, 2);
  EXPECT_EQ(nested.err, "Error: inputs small and small/a.txt would both be stored as small/a.txt\n");
}

TEST(Intake, FullPathsDropTheRootAndSaySoOnce) {
  TempDir dir;
  write_file(dir / "a/f", "1");
  write_file(dir / "b/g", "2");
  // Two absolute inputs both lose their leading slash, which gives the warning a chance to appear
  // twice.
  const auto run = run_kelp({"c", (dir / "abs").string(), (dir / "a").string(), (dir / "b").string(), "--full-paths"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.starts_with("warning: removing leading \"/\" from member names\n")) << run.err;
  // "warning: " takes 9 characters, so the first "removing" starts at index 9. A search from 10
  // can find only a second one.
  EXPECT_EQ(run.err.find("removing", 10), std::string::npos);
  // relative_path drops the root, so /tmp/x becomes tmp/x. The folders above the two inputs are
  // not members themselves.
  const std::string root = dir.path().relative_path().string();
  EXPECT_EQ(members_of(dir / "abs.kelp"),
            (std::vector<std::string>{root + "/a", root + "/b", root + "/a/f", root + "/b/g"}));
}

TEST(Intake, ExcludedPathsAreNeverOpened) {
  TempDir dir;
  write_file(dir / "src/main.c", "int main;");
  write_file(dir / "src/main.o", "obj");
  write_file(dir / "src/lib/util.o", "obj");
  write_file(dir / "src/lib/util.c", "util");
  write_file(dir / "src/build/cache/blob", "cached");
  write_file(dir / "src/notes.tmp", "tmp");
  // A FIFO would get a warning if it were looked at, and a folder that cannot be
  // listed would fail the run (root lists anything, so the FIFO tells).
  ASSERT_EQ(::mkfifo((dir / "src/lib/pipe").c_str(), 0600), 0);
  // The first line ends in CR LF and the last is blank. notes.tmp must still be excluded, so the
  // CR cannot count as part of the pattern, and the blank line must not exclude anything.
  write_file(dir / "patterns", "*.tmp\r\nsrc/build\n\n");
  // A pattern without a slash applies at any depth: *.o drops both src/main.o and src/lib/util.o.
  // The src/build line of the patterns file drops that folder with all it holds.
  const auto run = run_kelp({"c", "ex", "src", "--exclude", "*.o", "--exclude", "pipe", "--exclude-from", "patterns"},
                            dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  EXPECT_EQ(members_of(dir / "ex.kelp"), (std::vector<std::string>{"src", "src/lib", "src/main.c", "src/lib/util.c"}));

  // "**" reaches across folders; "*" stays within one.
  const auto across = run_kelp({"c", "across", "src", "--exclude", "**/cache", "--exclude", "src/*.?"}, dir.path());
  ASSERT_EQ(across.status, 0) << across.err;
  EXPECT_EQ(members_of(dir / "across.kelp"), (std::vector<std::string>{"src", "src/build", "src/lib", "src/lib/util.c",
                                                                       "src/lib/util.o", "src/notes.tmp"}));
}

TEST(Intake, InputsFromAListOrStandardInput) {
  TempDir dir;
  write_file(dir / "a b/one", "1");
  write_file(dir / "c/two", "2");
  write_file(dir / "d/three", "3");
  // One path per line, so the space in "a b/one" belongs to the path and does not split it.
  write_file(dir / "list", "a b/one\nc\n");
  const auto from_file = run_kelp({"c", "listed", "d", "--files-from", "list"}, dir.path());
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  // The input from the command line comes before those from the list. "a b/one" is stored as one,
  // its last component, since --full-paths is not given.
  EXPECT_EQ(members_of(dir / "listed.kelp"), (std::vector<std::string>{"d", "c", "one", "d/three", "c/two"}));

  // The length is given because the constructor would otherwise stop at the first NUL: 8 bytes for
  // "a b/one" and 6 for "c/two", each with its NUL, make 14.
  const std::string nul_list("a b/one\0c/two\0", 14);
  const auto from_input =
      run_kelp_with_input({"c", "piped", "--files-from", "-", "--null", "--full-paths"}, nul_list, dir.path());
  ASSERT_EQ(from_input.status, 0) << from_input.err;
  // Only the listed files become members; their folders "a b" and c are not added.
  EXPECT_EQ(members_of(dir / "piped.kelp"), (std::vector<std::string>{"a b/one", "c/two"}));

  // An empty list is treated like a command line without inputs and gets the usage message.
  const auto nothing = run_kelp_with_input({"c", "empty", "--files-from", "-"}, "", dir.path());
  EXPECT_EQ(nothing.status, 2);
  EXPECT_EQ(nothing.err, "INPUTS is required (or --files-from)\nRun with --help for more information.\n");
  const auto missing = run_kelp({"c", "none", "--files-from", "nolist"}, dir.path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "Error: read file list nolist\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(Intake, UnreadableInputsFailTheRunOrAreSkippedWithStatusThree) {
  // Permissions do not stop root from reading, so kelp has to run as another user, and only root
  // can switch to one.
  if (::geteuid() != 0) GTEST_SKIP() << "runs kelp as another user, which needs root";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  write_file(dir / "tree/ok.txt", "readable");
  write_file(dir / "tree/secret.txt", "hidden");
  write_file(dir / "tree/closed/inside.txt", "hidden too");
  // Permissions are removed after the whole tree is written, which includes the file inside
  // closed.
  fs::permissions(dir / "tree/secret.txt", fs::perms::none);
  fs::permissions(dir / "tree/closed", fs::perms::none);
  fs::create_directory(dir / "out");
  // The unprivileged run needs a folder in which it may create its archive; otherwise it could
  // fail for that reason and not for the unreadable input.
  fs::permissions(dir / "out", fs::perms::all);

  const auto strict = testing::run_kelp_unprivileged({"c", (dir / "out/strict").string(), (dir / "tree").string()});
  EXPECT_EQ(strict.status, 1);
  // The run stops at the first unreadable path, so secret.txt is not mentioned.
  EXPECT_EQ(strict.err, "Error: reading " + (dir / "tree/closed").string() +
                            "\n\nCaused by:\n    Permission denied (os error 13)\n");
  EXPECT_FALSE(fs::exists(dir / "out/strict.kelp"));

  const auto lenient = testing::run_kelp_unprivileged(
      {"c", (dir / "out/lenient").string(), (dir / "tree").string(), "--skip-unreadable"});
  EXPECT_EQ(lenient.status, 3) << lenient.err;
  for (const char* skipped : {"tree/closed", "tree/secret.txt"}) {
    EXPECT_NE(lenient.err.find("warning: " + (dir / skipped).string() +
                               ": cannot be read, skipped (Permission denied (os error 13))\n"),
              std::string::npos)
        << lenient.err;
  }
  // The count is 2 because inside.txt, hidden by its closed folder, was never seen. The leading
  // newline in the pattern requires the summary to start a line of its own.
  EXPECT_NE(lenient.err.find("\nskipped 2 unreadable path(s), each named above\n"), std::string::npos) << lenient.err;
  EXPECT_EQ(members_of(dir / "out/lenient.kelp"), (std::vector<std::string>{"tree", "tree/closed", "tree/ok.txt"}));
  EXPECT_EQ(run_kelp({"t", (dir / "out/lenient.kelp").string()}).status, 0);
}

TEST(Intake, TheArchiveCanGoToStandardOutput) {
  TempDir dir;
  // Several packs, so that packs compressed against earlier ones are tried
  // although a pipe cannot be read back.
  const ByteVector base = testing::random_bytes(3 << 20, 5);
  for (int i = 0; i < 4; ++i) write_file(dir / "in" / testing::numbered("v", i), testing::edited(base, i));
  write_file(dir / "in/note", "hello");
  const auto run = run_kelp({"c", "-", "in", "--pack-mib", "2"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // The view carries its length, so NUL bytes in the archive do not cut it short.
  write_file(dir / "piped.kelp", std::string_view(run.out));
  ASSERT_EQ(run_kelp({"t", "piped.kelp"}, dir.path()).status, 0);
  ASSERT_EQ(run_kelp({"x", "piped.kelp", "-o", "out"}, dir.path()).status, 0);
  testing::expect_same_tree(dir / "in", dir / "out/in");
  // The "-" must not be taken as a file name, either as it is or with the extension added.
  EXPECT_FALSE(fs::exists(dir / "-"));
  EXPECT_FALSE(fs::exists(dir / "-.kelp"));
}

// Standard output carries the archive of `c -` and nothing else.
TEST(Intake, JsonFiguresAreRefusedWhenTheArchiveGoesToStandardOutput) {
  TempDir dir;
  write_file(dir / "in/a", "a");
  const auto run = run_kelp({"c", "-", "in", "--json"}, dir.path());
  EXPECT_EQ(run.status, 2);
  // Nothing may reach standard output before the refusal, or a reader would take it for the start
  // of an archive.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: --json cannot be used with an archive written to standard output\n");
}

TEST(Intake, NoArchiveIsWrittenToATerminal) {
  TempDir dir;
  write_file(dir / "in/a", "a");
  // Standard output has to be a terminal for this check to apply; the same arguments with captured
  // output succeed in the test of standard output above.
  const auto run = testing::run_kelp_on_terminal({"c", "-", "in"}, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: refusing to write an archive to a terminal: redirect standard output to a file or a pipe\n");
}

}  // namespace
}  // namespace kelp
