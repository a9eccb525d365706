// kelp_docs, run when kelp is built: writes the manual page and the shell
// completions made from the command-line definition.
//
//   kelp_docs PAGE_PROSE OUT_FOLDER
//
// writes OUT_FOLDER/kelp.1, OUT_FOLDER/bash/kelp, OUT_FOLDER/zsh/_kelp and
// OUT_FOLDER/fish/kelp.fish.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/docs.hpp"

namespace {

bool write_text(const std::filesystem::path& path, const std::string& text) {
  std::error_code error;
  // A failure here is not reported by itself: the file then cannot be opened, and the test below
  // reports that.
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test so that an error in writing out buffered data, such as a full disk, is
  // noticed too.
  out.close();
  if (!out) std::fprintf(stderr, "kelp_docs: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kelp_docs PAGE_PROSE OUT_FOLDER\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream prose;
  prose << in.rdbuf();
  // Catches a file that could not be opened. An empty one marks `prose` as failed, not `in`, and
  // goes on as empty text.
  if (!in) {
    std::fprintf(stderr, "kelp_docs: cannot read %s\n", argv[1]);
    return 1;
  }
  const kelp::cli::CommandLineInfo cli = kelp::cli::describe_command_line();
  const auto page = kelp::cli::manual_page(cli, prose.str());
  // Checked before anything is written, so a faulty page leaves the output folder untouched.
  if (!page) {
    std::fprintf(stderr, "kelp_docs: %s: %s\n", argv[1], page.error().message().c_str());
    return 1;
  }
  const std::filesystem::path out = argv[2];
  // Stops at the first file that fails; the later ones are then not written.
  const bool written = write_text(out / "kelp.1", *page) && write_text(out / "bash" / "kelp", kelp::cli::bash_completion(cli)) &&
                       write_text(out / "zsh" / "_kelp", kelp::cli::zsh_completion(cli)) &&
                       write_text(out / "fish" / "kelp.fish", kelp::cli::fish_completion(cli));
  return written ? 0 : 1;
}
