// kelp's command line as CLI11 objects: the one definition that parsing, help, the
// manual page and the shell completions are all made from.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cli.hpp"

namespace kelp::cli {

// What --version prints: the program's name, its version and the archive format.
extern const char* const VERSION_TEXT;

// The names of `--chunking`'s values, in the order help lists them.
extern const std::vector<std::pair<std::string, create::Chunking>> CHUNKING_NAMES;
// The names of the shell helper's operations.
extern const std::vector<std::pair<std::string, shell::ShellOp>> SHELL_OP_NAMES;

// Everything the parser fills in, before it becomes a `Cli`.
struct Parsed {
  unsigned threads = 0;
  create::CreateOptions create;
  std::uint64_t pack_mib = 0;
  std::string chunking = "auto";
  std::string recompress;
  std::string delta_memory;
  bool no_delta = false, no_ref_packs = false, no_bcj = false;
  std::vector<std::string> exclude_from, files_from;  // list files, "-" for standard input
  bool null_separated = false;
  ExtractCommand extract;
  bool no_verify = false;
  bool progress = false, quiet = false;
  TestCommand test;
  ListCommand list;
  ShellCommand shell;
  std::string shell_op;
  std::string help_topic;
  std::string version_name;                   // a --name
  std::string extract_version, list_version;  // x and l --version
};

struct Commands {
  CLI::App *c, *a, *x, *t, *l, *licenses, *shell, *help;
};

// The program's parser with its commands, options and help texts, filling `parsed`.
// It keeps pointers into itself, so it stays where it was made.
class Definition {
 public:
  Definition();
  Definition(const Definition&) = delete;
  Definition& operator=(const Definition&) = delete;

  CLI::App app;
  Parsed parsed;
  Commands commands{};

  // Whether -j/--threads was given, before the command or after it.
  [[nodiscard]] bool threads_given() const;
};

}  // namespace kelp::cli
