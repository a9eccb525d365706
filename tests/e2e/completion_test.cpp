// End-to-end tests of the shell completions that the build writes: each shell
// completes command lines as a user's Tab key would, with the kelp binary on PATH
// and a fixture archive whose folder and member names hold blanks.
#include <algorithm>

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::RunResult;
using testing::TempDir;

const std::filesystem::path DOCS = KELP_DOCS_DIR;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::ranges::sort(items);
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A folder with "my archives/a.kelp" (the members in/, in/sp ace/, in/sp ace/a b.txt,
// in/sp ace/d/, in/sp ace/d/x, in/top.txt and the link in/ln k), a second
// archive, a file that is no archive, and a folder.
class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir_ / "src/in/sp ace/a b.txt", "a");
    testing::write_file(dir_ / "src/in/sp ace/d/x", "x");
    testing::write_file(dir_ / "src/in/top.txt", "top");
    std::filesystem::create_symlink("top.txt", dir_ / "src/in/ln k");
    std::filesystem::create_directories(dir_ / "my archives");
    ASSERT_EQ(testing::run_kelp({"c", "my archives/a.kelp", "src/in"}, dir_.path()).status, 0);
    ASSERT_EQ(testing::run_kelp({"c", "b.kelp", "src/in/top.txt"}, dir_.path()).status, 0);
    testing::write_file(dir_ / "notes.txt", "not an archive");
  }

  [[nodiscard]] std::string path_with_kelp() const {
    const char* path = std::getenv("PATH");
    return testing::kelp_binary().parent_path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

  // What bash offers for the words typed so far, the last being completed (as
  // bash splits the line: quotes and backslashes kept).
  std::vector<std::string> bash(const std::vector<std::string>& words) {
    std::string script = "PATH=" + single_quoted(path_with_kelp()) + "\nsource " +
                         single_quoted((DOCS / "bash/kelp").string()) +
                         "\n# Outside of completion there is nothing for it to set.\ncompopt() { :; }\nCOMP_WORDS=(";
    for (const std::string& word : words) {
      script += ' ';
      script += single_quoted(word);
    }
    script += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
              "\n_kelp\nif ((${#COMPREPLY[@]})); then printf '%s\\n' \"${COMPREPLY[@]}\"; fi\n";
    return finish(testing::run_program("/bin/bash", {"-c", script}, dir_.path()));
  }

  // What fish offers for the line.
  std::vector<std::string> fish(const std::string& line) {
    const std::string script = "set -x PATH " + single_quoted(testing::kelp_binary().parent_path().string()) +
                               " $PATH\nsource " + single_quoted((DOCS / "fish/kelp.fish").string()) +
                               "\ncomplete -C " + single_quoted(line) + "\n";
    std::vector<std::string> offered;
    for (const std::string& candidate : finish(testing::run_program("/usr/bin/fish", {"-c", script}, dir_.path()))) {
      offered.push_back(candidate.substr(0, candidate.find('\t')));  // without the description
    }
    return sorted(offered);
  }

  // What zsh offers for the line.
  std::vector<std::string> zsh(const std::string& line) {
    const auto out = scratch_ / "offered";
    const RunResult run = testing::run_program(
        "/usr/bin/env", {"PATH=" + path_with_kelp(), "zsh", KELP_COMPLETE_ZSH, (DOCS / "zsh").string(), out.string(), line},
        dir_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const ByteVector bytes = std::filesystem::exists(out) ? testing::read_file(out) : ByteVector();
    std::filesystem::remove(out);
    return sorted(lines_of({bytes.begin(), bytes.end()}));
  }

  TempDir dir_;
  TempDir scratch_;

 private:
  static std::vector<std::string> finish(const RunResult& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // completion stays quiet, even when kelp fails
    return sorted(lines_of(run.out));
  }
};

using Offered = std::vector<std::string>;

TEST_F(Completion, CommandsAndTheirOptions) {
  const Offered commands = {"a", "c", "help", "l", "licenses", "t", "x"};  // the shell helper stays hidden
  EXPECT_EQ(bash({"kelp", ""}), commands);
  EXPECT_EQ(fish("kelp "), commands);
  EXPECT_EQ(zsh("kelp "), commands);
  EXPECT_EQ(bash({"kelp", "-j", "2", "help", ""}), commands);

  const Offered extract_options = {"--cache-packs", "--help",  "--no-verify", "--numeric-owner", "--out",
                                   "--progress",    "--quiet", "--same-owner", "--threads",       "--version",
                                   "-h",            "-j",      "-o",           "-q"};
  EXPECT_EQ(bash({"kelp", "x", "-"}), extract_options);
  EXPECT_EQ(fish("kelp x -"), extract_options);
  EXPECT_EQ(zsh("kelp x -"), extract_options);

  const Offered list_options = {"--help",    "--json", "--long", "--threads", "--version",
                                "--versions", "-h",     "-j",     "-l"};
  EXPECT_EQ(bash({"kelp", "l", "-"}), list_options);
  EXPECT_EQ(fish("kelp l -"), list_options);
  EXPECT_EQ(zsh("kelp l -"), list_options);

  const Offered cold = {"--cold"};
  EXPECT_EQ(bash({"kelp", "c", "a.kelp", "--co"}), cold);
  EXPECT_EQ(fish("kelp c a.kelp --co"), cold);
  EXPECT_EQ(zsh("kelp c a.kelp --co"), cold);

  const Offered excludes = {"--exclude", "--exclude-from"};
  EXPECT_EQ(bash({"kelp", "c", "a.kelp", "--exc"}), excludes);
  EXPECT_EQ(fish("kelp c a.kelp --exc"), excludes);
  EXPECT_EQ(zsh("kelp c a.kelp --exc"), excludes);
}

TEST_F(Completion, OptionValues) {
  const Offered chunking = {"auto", "cdc", "fixed"};
  EXPECT_EQ(bash({"kelp", "c", "--chunking", ""}), chunking);
  EXPECT_EQ(bash({"kelp", "c", "--chunking", "=", "f"}), Offered{"fixed"});  // --chunking=f
  EXPECT_EQ(fish("kelp c --chunking "), chunking);
  EXPECT_EQ(zsh("kelp c --chunking "), chunking);

  // --recompress takes a comma list: the words after the last comma.
  EXPECT_EQ(bash({"kelp", "c", "--recompress", "jpeg,z"}), Offered{"jpeg,zip"});
  EXPECT_EQ(fish("kelp c --recompress jpeg,z"), Offered{"jpeg,zip"});
  EXPECT_EQ(zsh("kelp c --recompress jpeg,"), (Offered{"all", "auto", "gz", "none", "png", "zip"}));

  // Numbers are not guessed; -o takes a folder.
  EXPECT_EQ(bash({"kelp", "c", "-l", ""}), Offered{});
  // bash quotes file names itself (-o filenames).
  EXPECT_EQ(bash({"kelp", "x", "-o", ""}), (Offered{"my archives", "src"}));
  EXPECT_EQ(fish("kelp x -o "), (Offered{"my archives/", "src/"}));
  // A list of inputs is any file.
  EXPECT_EQ(bash({"kelp", "c", "a.kelp", "--files-from", "n"}), Offered{"notes.txt"});
  EXPECT_EQ(fish("kelp c a.kelp --files-from n"), Offered{"notes.txt"});
}

TEST_F(Completion, ArchivesAreKelpFilesAndFolders) {
  EXPECT_EQ(bash({"kelp", "x", ""}), (Offered{"b.kelp", "my archives", "src"}));
  EXPECT_EQ(bash({"kelp", "l", "my\\ archives/"}), Offered{"my archives/a.kelp"});
  EXPECT_EQ(fish("kelp t "), (Offered{"b.kelp", "my archives/", "src/"}));
  EXPECT_EQ(zsh("kelp l "), (Offered{"b.kelp", "my\\ archives", "src"}));
}

TEST_F(Completion, MembersOfTheArchiveTypedBefore) {
  // One folder at a time; a folder is offered without its "/", which `x` would refuse.
  EXPECT_EQ(bash({"kelp", "x", "my\\ archives/a.kelp", ""}), Offered{"in"});
  EXPECT_EQ(bash({"kelp", "x", "'my archives/a.kelp'", "in/"}),
            (Offered{"in/ln\\ k", "in/sp\\ ace", "in/top.txt"}));
  EXPECT_EQ(bash({"kelp", "-j", "2", "x", "-o", "out", "\"my archives\"/a.kelp", "in/sp\\ ace/"}),
            (Offered{"in/sp\\ ace/a\\ b.txt", "in/sp\\ ace/d"}));
  EXPECT_EQ(bash({"kelp", "x", "my\\ archives/a.kelp", "in/top.txt", "in/sp\\ ace/d/"}),
            Offered{"in/sp\\ ace/d/x"});

  EXPECT_EQ(fish("kelp x 'my archives/a.kelp' in/"), (Offered{"in/ln k", "in/sp ace", "in/top.txt"}));
  EXPECT_EQ(fish("kelp x -j 2 my\\ archives/a.kelp in/sp\\ ace/"), (Offered{"in/sp ace/a b.txt", "in/sp ace/d"}));

  // zsh's part-by-part completion offers the next part of the path.
  EXPECT_EQ(zsh("kelp x my\\ archives/a.kelp in/"), (Offered{"ln k", "sp ace", "top.txt"}));
  EXPECT_EQ(zsh("kelp x -o out 'my archives/a.kelp' in/sp\\ ace/"), (Offered{"a b.txt", "d"}));

  // An archive that is missing or damaged offers nothing, and says nothing.
  EXPECT_EQ(bash({"kelp", "x", "notes.txt", ""}), Offered{});
  EXPECT_EQ(bash({"kelp", "x", "missing.kelp", "in/"}), Offered{});
  EXPECT_EQ(fish("kelp x missing.kelp "), Offered{});
  EXPECT_EQ(zsh("kelp x missing.kelp "), Offered{});
}

}  // namespace
}  // namespace kelp
