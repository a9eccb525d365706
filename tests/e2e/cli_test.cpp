// End-to-end tests of the driver: exit statuses, help and version output, the
// notices, and closed pipes.
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::run_kelp;
using testing::TempDir;

TEST(Driver, VersionHelpAndUsageErrors) {
  const auto version = run_kelp({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kelp 2.0.0 (archive format RAZEZEZ2)\n");

  const auto none = run_kelp({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("Usage: kelp"), std::string::npos);

  const auto help = run_kelp({"help", "c"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--pack-mib"), std::string::npos);

  // Four kinds of misuse: no input, no archive, an unknown command and a negative thread count.
  // Each must exit with 2 and write to standard error alone, so that a script reading standard
  // output gets nothing.
  for (const auto& args : {std::vector<std::string>{"c", "a"}, std::vector<std::string>{"x"},
                           std::vector<std::string>{"frobnicate"}, std::vector<std::string>{"-j", "-2", "l", "a"}}) {
    const auto usage = run_kelp(args);
    EXPECT_EQ(usage.status, 2) << args[0];
    EXPECT_TRUE(usage.out.empty());
    EXPECT_FALSE(usage.err.empty());
  }
}

TEST(Driver, CommandErrorsExitWithOne) {
  TempDir dir;
  const auto run = run_kelp({"-j", "4", "t", (dir / "missing.kelp").string()});
  EXPECT_EQ(run.status, 1);
  // The whole of standard error is compared, so both the outer message and its cause are fixed. A
  // well-formed command that fails exits with 1, against 2 for a usage error.
  EXPECT_EQ(run.err, "Error: open " + (dir / "missing.kelp").string() +
                         "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(Driver, NoticesUseCrlfLineEnds) {
  const auto run = run_kelp({"licenses"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Zstandard"), std::string::npos);
  EXPECT_NE(run.out.find("BLAKE3"), std::string::npos);
  EXPECT_NE(run.out.find("oneTBB"), std::string::npos);
  EXPECT_NE(run.out.find("CLI11"), std::string::npos);
  EXPECT_NE(run.out.find("\r\n"), std::string::npos);
  EXPECT_EQ(run.out.find("\n"), run.out.find("\r\n") + 1);
  for (std::size_t at = run.out.find('\n'); at != std::string::npos; at = run.out.find('\n', at + 1)) {
    // ASSERT stops at the first bare line feed; EXPECT would report every such line.
    ASSERT_EQ(run.out[at - 1], '\r') << at;
  }
}

// The exit status of `kelp ARGS | head -c 1`, and what kelp wrote to stderr.
std::pair<int, std::string> into_closed_pipe(const std::string& args, const TempDir& dir) {
  // sh need not know pipefail, hence bash. head exits with 0, so the pipeline's status is kelp's
  // own; a kelp killed by SIGPIPE would show as 141 (128 + 13). The paths stand unquoted inside
  // single quotes, so they may hold neither blanks nor quotes.
  const std::string command = "bash -c 'set -o pipefail; " + testing::kelp_binary().string() + " " + args +
                              " 2>" + (dir / "err").string() + " | head -c 1 >/dev/null'";
  const int status = std::system(command.c_str());
  const ByteVector err = testing::read_file(dir / "err");
  // A shell ended by a signal has no exit status; -1 keeps it from passing for 0.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(err.begin(), err.end())};
}

TEST(Driver, ClosedPipesEndQuietly) {
  TempDir dir;
  // Enough members that the listing overflows the pipe after the reader has gone.
  for (int i = 0; i < 3000; ++i) testing::write_file(dir / "in" / ("member-with-a-long-name-" + std::to_string(i)), "x");
  // The names alone take 3000 * 24 bytes plus 10,890 digits, 82,890 in all, more than the 65,536
  // that a Linux pipe holds by default.
  ASSERT_EQ(run_kelp({"c", (dir / "a.kelp").string(), (dir / "in").string()}).status, 0);

  EXPECT_EQ(into_closed_pipe("licenses", dir), std::make_pair(0, std::string()));
  EXPECT_EQ(into_closed_pipe("l " + (dir / "a.kelp").string(), dir), std::make_pair(0, std::string()));
}

}  // namespace
}  // namespace kelp
