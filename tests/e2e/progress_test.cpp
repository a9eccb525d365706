// What `c`, `x` and `t` show while they run: the live status line on a terminal,
// nothing of it when standard error is redirected, --progress, --quiet, and the
// shell helper's windows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace kelp {
namespace {

namespace fs = std::filesystem;
using testing::run_kelp;
using testing::run_kelp_watched;
using testing::TempDir;

constexpr std::string_view ERASE = "\r\x1b[K";

// A small tree: a few files (one with a name longer than any terminal line), a
// folder and a link.
void make_tree(const fs::path& in) {
  testing::write_file(in / "a.txt", "hello\n");
  testing::write_file(in / "sub/data.bin", testing::random_bytes(300000, 3));
  testing::write_file(in / "sub" / std::string(150, 'n'), testing::random_bytes(5000, 4));
  fs::create_symlink("a.txt", in / "link");
}

// The pieces of terminal output between erase sequences: the first piece, then
// what follows each erase.
std::vector<std::string> pieces_of(const std::string& err) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t erase = err.find(ERASE, start);
    pieces.push_back(err.substr(start, erase == std::string::npos ? std::string::npos : erase - start));
    if (erase == std::string::npos) return pieces;
    start = erase + ERASE.size();
  }
}

// The live lines drawn: pieces after an erase that hold no line end.
std::vector<std::string> live_lines(const std::string& err) {
  std::vector<std::string> lines;
  const std::vector<std::string> pieces = pieces_of(err);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (!pieces[i].empty() && pieces[i].find('\n') == std::string::npos) lines.push_back(pieces[i]);
  }
  return lines;
}

// The terminal output without the live line: what was printed around it.
std::string without_live_line(const std::string& err) {
  std::string out;
  const std::vector<std::string> pieces = pieces_of(err);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i == 0 || pieces[i].find('\n') != std::string::npos) out += pieces[i];
  }
  return out;
}

// `text` with every number as "#": timings differ from run to run.
std::string figures_masked(const std::string& text) {
  static const std::regex number("[0-9]+(\\.[0-9]+)?");
  return std::regex_replace(text, number, "#");
}

std::size_t columns(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    make_tree(dir_ / "in");
    ASSERT_EQ(run_kelp({"c", archive(), (dir_ / "in").string()}).status, 0);
  }
  [[nodiscard]] std::string archive() const { return (dir_ / "a.kelp").string(); }
  [[nodiscard]] std::string fresh(const std::string& name) const { return (dir_ / name).string(); }

  // The arguments of `c`, `x` and `t` that write new files each time.
  [[nodiscard]] std::vector<std::vector<std::string>> commands() {
    ++round_;
    const std::string n = std::to_string(round_);
    return {{"c", fresh("c" + n + ".kelp"), (dir_ / "in").string()},
            {"x", archive(), "-o", fresh("x" + n)},
            {"t", archive()}};
  }

  TempDir dir_;
  int round_ = 0;
};

TEST_F(Progress, OnATerminalTheLiveLineIsDrawnAndErasedAroundTheSummary) {
  for (const auto& args : commands()) {
    const auto shown = run_kelp_watched(args, {}, 60);
    ASSERT_EQ(shown.status, 0) << args[0] << shown.err;
    const std::vector<std::string> lines = live_lines(shown.err);
    ASSERT_FALSE(lines.empty()) << args[0] << ": " << shown.err;
    // Percent, done / total, rate, time left, file; or done and rate while the
    // total is unknown (`c` during its walk).
    static const std::regex line_form(
        "( *[0-9]+%  [0-9.]+ [KMGT]?i?B / [0-9.]+ [KMGT]?i?B  [0-9.]+ [KMGT]?i?B/s  ETA [0-9:-]+"
        "|[0-9.]+ [KMGT]?i?B  [0-9.]+ [KMGT]?i?B/s)(  .+)?");
    for (const std::string& line : lines) {
      EXPECT_TRUE(std::regex_match(line, line_form)) << args[0] << ": " << line;
      EXPECT_LE(columns(line), 59u) << line;
    }
    // Erased at the end: nothing of the line stays after the last line end.
    EXPECT_TRUE(shown.err.ends_with("\n") || shown.err.ends_with(ERASE)) << args[0] << ": " << shown.err;

    // What remains is what a redirected run prints.
    const auto redirected = run_kelp(commands()[args[0] == "c" ? 0 : args[0] == "x" ? 1 : 2]);
    ASSERT_EQ(redirected.status, 0);
    EXPECT_EQ(figures_masked(without_live_line(shown.err)), figures_masked(redirected.err)) << args[0];
    EXPECT_EQ(figures_masked(shown.out), figures_masked(redirected.out)) << args[0];
  }
}

TEST_F(Progress, RedirectedOutputHasNoLiveLineUnlessForced) {
  for (const auto& args : commands()) {
    const auto plain = run_kelp(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find('\x1b'), std::string::npos) << plain.err;
  }
  for (auto args : commands()) {
    args.push_back("--progress");
    const auto forced = run_kelp(args);
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_FALSE(live_lines(forced.err).empty()) << args[0] << ": " << forced.err;
  }
}

TEST_F(Progress, RedirectedSummariesKeepTheirExactForm) {
  const auto created = run_kelp({"c", fresh("exact.kelp"), (dir_ / "in").string()});
  ASSERT_EQ(created.status, 0);
  EXPECT_TRUE(std::regex_match(
      created.err,
      std::regex("delta: [0-9.]+ [KMG]?i?B of near-duplicate chunks stored as [0-9.]+ [KMG]?i?B \\(super-feature "
                 "tiers \\[[0-9]+, [0-9]+, [0-9]+\\], pieces [0-9]+, neighbourhood [0-9]+\\)\n"
                 "files 3  input [^\n]*  index [0-9.]+ [KMG]?i?B\n"
                 "archive [0-9.]+ [KMG]?i?B  ratio [0-9.]+x  [0-9.]+s  [0-9]+ MB/s\n")))
      << created.err;
  const auto extracted = run_kelp({"x", archive(), "-o", fresh("exact")});
  EXPECT_TRUE(std::regex_match(extracted.err,
                               std::regex("extracted [0-9.]+ KiB in [0-9.]+s \\([0-9]+ MB/s\\), all chunks verified\n")))
      << extracted.err;
  const auto tested = run_kelp({"t", archive()});
  EXPECT_EQ(tested.err, "");
  EXPECT_TRUE(std::regex_match(tested.out, std::regex("OK: 1 packs, [0-9]+ chunks \\(0 delta\\), 3 files verified\n")))
      << tested.out;
}

TEST_F(Progress, QuietDropsTheLineAndTheSummariesButNotResults) {
  for (auto args : commands()) {
    args.push_back("-q");
    const auto redirected = run_kelp(args);
    ASSERT_EQ(redirected.status, 0) << redirected.err;
    EXPECT_EQ(redirected.err, "") << args[0];
  }
  for (auto args : commands()) {
    args.push_back("--quiet");
    const auto shown = run_kelp_watched(args);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "") << args[0];
    if (args[0] == "t") {
      EXPECT_TRUE(shown.out.starts_with("OK: ")) << shown.out;
    }
  }
  EXPECT_EQ(run_kelp({"c", "-q", "--progress", fresh("both.kelp"), (dir_ / "in").string()}).status, 2);
}

// A socket in the input is skipped with a warning, printed while the line is live.
TEST_F(Progress, WarningsStartTheirOwnLineAndStayWithQuiet) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "in/socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string warning = "warning: " + socket_path + ": not a regular file, skipped\n";

  const auto shown = run_kelp_watched({"c", fresh("w.kelp"), (dir_ / "in").string()});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::size_t at = shown.err.find(warning);
  ASSERT_NE(at, std::string::npos) << shown.err;
  EXPECT_TRUE(at == 0 || shown.err.substr(0, at).ends_with(ERASE) || shown.err[at - 1] == '\n') << shown.err;

  const auto quiet = run_kelp_watched({"c", "-q", fresh("q.kelp"), (dir_ / "in").string()});
  EXPECT_EQ(quiet.err, warning);
  ::close(fd);
}

TEST_F(Progress, ShellHelperWindowsShowTheLine) {
  const testing::EnvironmentSetting no_pause("KELP_SHELL_NOPAUSE", "1");
  const auto shown = run_kelp_watched({"shell", "test", archive()});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_FALSE(live_lines(shown.err).empty()) << shown.err;
  EXPECT_EQ(without_live_line(shown.err), "");
  EXPECT_NE(shown.out.find("OK: "), std::string::npos) << shown.out;
}

// The figures of `c --json` and `t --json`, read back by Python's JSON parser.
constexpr const char* READ_FIGURES = R"PY(
import json, sys
c = json.load(open(sys.argv[1]))
t = json.load(open(sys.argv[2]))
print(c["files"], c["input_bytes"], c["archive_bytes"] > 0, c["seconds"] >= 0, sorted(c["delta"]), c["transforms"])
print(t["ok"], t["files"], t["input_bytes"], t["packs"], t["delta_chunks"], t["archive_bytes"] == c["archive_bytes"])
)PY";

TEST_F(Progress, JsonFiguresGoToStandardOutput) {
  const auto created = run_kelp({"c", "--json", fresh("j.kelp"), (dir_ / "in").string()});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.err.find("\nfiles 3  input "), std::string::npos) << created.err;  // the summary stays
  const auto tested = run_kelp({"t", "--json", fresh("j.kelp")});
  ASSERT_EQ(tested.status, 0) << tested.err;
  EXPECT_EQ(tested.out.find("OK:"), std::string::npos) << tested.out;
  testing::write_file(dir_ / "c.json", created.out);
  testing::write_file(dir_ / "t.json", tested.out);
  testing::write_file(dir_ / "read.py", READ_FIGURES);
  const auto read = testing::run_program(
      "/usr/bin/python3", {(dir_ / "read.py").string(), (dir_ / "c.json").string(), (dir_ / "t.json").string()});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out,
            "3 305006 True True ['neighbourhood_hits', 'piece_hits', 'plain_bytes', 'stored_bytes', 'tier_hits'] None\n"
            "True 3 305006 1 0 True\n");
  // With --quiet only the JSON is printed.
  const auto quiet = run_kelp({"c", "--json", "-q", fresh("jq.kelp"), (dir_ / "in").string()});
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(quiet.out.starts_with("{\"files\":3,")) << quiet.out;
}

}  // namespace
}  // namespace kelp
