// path-add and path-remove on an environment file of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "shell/shell.hpp"
#include "testing/testing.hpp"

namespace kelp::shell {
namespace {

using testing::TempDir;

// One run of run_shell on the environment file and everything it must leave behind. In the cases
// below status 0 goes with an edited file, 10 with nothing to change and 1 with an error; with 10
// and 1 the file keeps its content.
struct PathCase {
  ShellOp op;
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> before;  // nothing: no file
  int status;
  std::string after;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture for each TEST_F, so tests never share a folder, but the cases
// looped over inside one test do share the file.
class SystemPath : public ::testing::Test {
 protected:
  // Runs the case, checking the status and what it printed; returns the file's
  // content afterwards.
  std::string run(const PathCase& c) {
    const auto file = dir_ / "environment";
    // Without `before` content the file is left as it is, not deleted: a caller that needs it
    // absent removes it first, and one that prepared it beforehand passes nullopt.
    if (c.before) testing::write_file(file, *c.before);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = run_shell(c.op, c.paths, file);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(status, c.status);
    // A missing file and an empty one both come back as an empty string.
    const ByteVector content = std::filesystem::exists(file) ? testing::read_file(file) : ByteVector{};
    return std::string(content.begin(), content.end());
  }
  TempDir dir_;
};

// An edit keeps the quotes around the value, the other lines and a missing final line end.
// Trailing slashes don't count when folders are compared, and empty entries stay: removing
// /opt/tools from '/a::/opt/tools//:/opt/Tools:/b:/opt/tools' takes out both spellings and leaves
// '/a::/opt/Tools:/b'.
TEST_F(SystemPath, EditsOnlyThePathLine) {
  const PathCase cases[] = {
      {ShellOp::PathAdd, {"/opt/tools/"}, std::nullopt, 0, "PATH=/opt/tools\n",
       "added /opt/tools to the system PATH\n", ""},
      {ShellOp::PathAdd, {"/opt/tools"}, "LANG=C\nPATH=\"/usr/bin:/bin\"\nFOO=1", 0,
       "LANG=C\nPATH=\"/usr/bin:/bin:/opt/tools\"\nFOO=1", "added /opt/tools to the system PATH\n", ""},
      {ShellOp::PathAdd, {"/opt/tools"}, "LANG=C", 0, "LANG=C\nPATH=/opt/tools\n",
       "added /opt/tools to the system PATH\n", ""},
      {ShellOp::PathAdd, {"/opt/tools"}, "PATH=\n", 0, "PATH=/opt/tools\n", "added /opt/tools to the system PATH\n",
       ""},
      {ShellOp::PathAdd, {"/opt/tools"}, "PATH=/bin: \"/opt/tools/\" \n", 10, "PATH=/bin: \"/opt/tools/\" \n",
       "/opt/tools already is in the system PATH\n", ""},
      // Letter case tells Linux folders apart.
      {ShellOp::PathAdd, {"/opt/Tools"}, "PATH=/opt/tools\n", 0, "PATH=/opt/tools:/opt/Tools\n",
       "added /opt/Tools to the system PATH\n", ""},
      {ShellOp::PathRemove, {"/opt/tools/"}, "A=1\nPATH='/a::/opt/tools//:/opt/Tools:/b:/opt/tools'\nB=2\n", 0,
       "A=1\nPATH='/a::/opt/Tools:/b'\nB=2\n", "removed /opt/tools from the system PATH\n", ""},
      {ShellOp::PathRemove, {"/opt/tools"}, "PATH=/opt/tools\n", 0, "PATH=\n",
       "removed /opt/tools from the system PATH\n", ""},
      {ShellOp::PathRemove, {"/opt/tools"}, "PATH=/bin::/opt/tools2\n", 10, "PATH=/bin::/opt/tools2\n",
       "/opt/tools is not in the system PATH\n", ""},
      {ShellOp::PathRemove, {"/opt/tools"}, std::nullopt, 10, "", "/opt/tools is not in the system PATH\n", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.before.value_or("(no file)") + " " + c.paths.front().string());
    EXPECT_EQ(run(c), c.after);
    // Otherwise a following case with no file would find this one's result.
    std::filesystem::remove(dir_ / "environment");
  }
}

// Each refusal prints only to standard error. The last case has a good folder but a bad byte in
// the existing PATH, so the file's own content can cause a refusal too.
TEST_F(SystemPath, RefusesFoldersThatCannotStandInPath) {
  const PathCase cases[] = {
      {ShellOp::PathAdd, {"/opt/a:b"}, "PATH=/bin\n", 1, "PATH=/bin\n", "", "Error: /opt/a:b: not usable in PATH\n"},
      {ShellOp::PathAdd, {"/opt/\"q\""}, "PATH=/bin\n", 1, "PATH=/bin\n", "",
       "Error: /opt/\"q\": not usable in PATH\n"},
      {ShellOp::PathRemove, {"tools"}, "PATH=/bin\n", 1, "PATH=/bin\n", "", "Error: tools: not usable in PATH\n"},
      {ShellOp::PathAdd, {"/a", "/b"}, "PATH=/bin\n", 1, "PATH=/bin\n", "", "Error: exactly one folder expected\n"},
      {ShellOp::PathRemove, {}, "PATH=/bin\n", 1, "PATH=/bin\n", "", "Error: exactly one folder expected\n"},
      {ShellOp::PathAdd, {"/opt/\xff"}, "PATH=/bin\n", 1, "PATH=/bin\n", "",
       "Error: folder name is not valid Unicode\n"},
      {ShellOp::PathAdd, {"/opt/x"}, "PATH=/b\xffn\n", 1, "PATH=/b\xffn\n", "",
       "Error: reading\n\nCaused by:\n    PATH is not valid UTF-8, not touched\n"},
  };
  for (const PathCase& c : cases) {
    // The error text names the case because `paths` may be empty here, where front() would be
    // undefined.
    SCOPED_TRACE(c.err);
    EXPECT_EQ(run(c), c.after);
  }
}

TEST_F(SystemPath, TheFileIsReplacedWholeWithItsMode) {
  const auto file = dir_ / "environment";
  testing::write_file(file, "PATH=/bin\n");
  // Set explicitly, so the umask has no say in the mode compared below.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const auto before = testing::status_of(file);
  // Passing nullopt keeps the file prepared above, whose inode and mode are the ones compared.
  EXPECT_EQ(run({ShellOp::PathAdd, {"/opt/x"}, std::nullopt, 0, "", "added /opt/x to the system PATH\n", ""}),
            "PATH=/bin:/opt/x\n");
  const auto after = testing::status_of(file);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name; the old one was never written
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // The listing shows that no temporary file stays beside the result.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"environment"});
}

TEST_F(SystemPath, AFailedWriteLeavesTheFile) {
  const auto file = dir_ / "environment";
  testing::write_file(file, "PATH=/bin\n");
  // A folder where the new file would be written makes the write fail.
  auto temporary = file;
  // run_shell runs inside this process, so its process ID is the one in the temporary name: with
  // ID 4711 that is environment.kelp-4711.
  temporary += ".kelp-" + std::to_string(::getpid());
  std::filesystem::create_directory(temporary);
  // Error 21 is EISDIR on Linux, from opening a folder for writing.
  EXPECT_EQ(run({ShellOp::PathAdd, {"/opt/x"}, std::nullopt, 1, "", "",
                 "Error: writing\n\nCaused by:\n    0: " + temporary.string() + "\n    1: Is a directory (os error 21)\n"}),
            "PATH=/bin\n");
}

}  // namespace
}  // namespace kelp::shell
