// kelp's command line described as plain data, and the texts made from it when kelp
// is built: the manual page kelp(1) and the completions for bash, zsh and fish.
// They are generated from the parser's own definition, never written by hand, so
// an option added to the parser shows up in all of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kelp::cli {

// What a value names, which decides how a shell completes it.
enum class ValueKind {
  Text,        // anything; not completed
  Number,      // not completed
  Archive,     // a kelp archive: *.kelp files and folders
  Path,        // any file or folder
  Folder,      // a folder
  Member,      // a member of the archive given before it (`kelp l` lists them)
  Choice,      // one of `choices`
  ChoiceList,  // a comma list of `choices`
  CommandName,  // a command name
};

// One option or positional argument.
struct ArgumentInfo {
  std::vector<std::string> names;  // "-l", "--level"; empty for a positional
  std::string value_name;          // "LEVEL", or a positional's name; empty for a flag
  std::string help;
  std::string default_value;  // as help shows it; empty when there is none
  ValueKind kind = ValueKind::Text;
  std::vector<std::string> choices;  // the values of a Choice or ChoiceList
  bool required = false;             // for positionals
  bool repeats = false;              // a positional that takes every further value
  std::vector<std::string> excludes;  // options that may not be given with this one
};

struct CommandInfo {
  std::string name;
  std::string help;
  bool hidden = false;  // left out of help and completion
  std::vector<ArgumentInfo> positionals;
  std::vector<ArgumentInfo> options;  // visible options in help order, -h and -j included
};

struct CommandLineInfo {
  std::string program;  // "kelp"
  std::string about;    // the line that opens --help
  std::string version;  // what --version prints
  std::vector<ArgumentInfo> options;  // the program's own options
  std::vector<CommandInfo> commands;  // in help order, hidden ones included
};

// The command line as the parser defines it.
[[nodiscard]] CommandLineInfo describe_command_line();

// The manual page in roff: `prose` is the hand-written page with marker lines that
// are replaced by text made from `cli`:
//   @HEADER@         the title line, NAME and SYNOPSIS sections
//   @OPTIONS@        the program's own options
//   @COMMAND name@   one command: its usage, description, arguments and options
// Fails with "the manual page has no @COMMAND {}@" for a command of `cli` that the
// prose does not place, and with "unknown marker {}" for a marker it cannot fill.
[[nodiscard]] Result<std::string> manual_page(const CommandLineInfo& cli, std::string_view prose);

// Completion scripts: bash (for /usr/share/bash-completion/completions/kelp), zsh
// (the `_kelp` function file) and fish (kelp.fish). Each completes commands,
// options, option values, archive names (*.kelp) and, for `x`, the members of the
// archive typed before, which it reads with `kelp l`.
[[nodiscard]] std::string bash_completion(const CommandLineInfo& cli);
[[nodiscard]] std::string zsh_completion(const CommandLineInfo& cli);
[[nodiscard]] std::string fish_completion(const CommandLineInfo& cli);

}  // namespace kelp::cli
