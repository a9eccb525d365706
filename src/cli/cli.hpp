// The command line of kelp: parsing into `Cli` and running the one command it names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "create/append.hpp"
#include "create/options.hpp"
#include "extract/extract.hpp"
#include "shell/shell.hpp"

namespace kelp::cli {

struct ExtractCommand {
  std::filesystem::path archive;
  std::vector<std::string> members;
  std::filesystem::path out = ".";
  std::uint64_t cache_packs = extract::DEFAULT_CACHE_UNITS;
  bool verify = true;
  extract::OwnerOptions owners;
  std::optional<std::string> version;  // --version
};
struct TestCommand {
  std::filesystem::path archive;
  bool json = false;  // the figures as JSON on standard output
};
struct ListCommand {
  std::filesystem::path archive;
  bool long_listing = false;  // -l/--long
  bool json = false;          // --json
  bool versions = false;      // --versions
  std::optional<std::string> version;  // --version
};
struct LicensesCommand {};
struct ShellCommand {
  shell::ShellOp op = shell::ShellOp::Add;
  std::vector<std::filesystem::path> paths;
};
// `c` and `a` carry their resolved options; the archive's name is prepared at
// dispatch.
using Command = std::variant<create::CreateOptions, create::AppendOptions, ExtractCommand, TestCommand, ListCommand,
                             LicensesCommand, ShellCommand>;

struct Cli {
  std::optional<unsigned> threads;  // -j/--threads
  bool progress = false;            // --progress: the live line even without a terminal
  bool quiet = false;               // -q/--quiet
  Command command;
};

// What parsing gives: a command to run, or text to print and an exit status (0
// for help and version output, 2 for usage errors and for no arguments at all).
struct ParseOutcome {
  std::optional<Cli> cli;
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the arguments that follow the program name.
[[nodiscard]] ParseOutcome parse_command_line(const std::vector<std::string>& args);

// Sizes the worker pool, runs the command, prints a failure's report, and returns
// the process exit status.
[[nodiscard]] int run_cli(const Cli& cli);

// The licence notices of the third-party components in this binary (CRLF line ends).
extern const std::string_view NOTICES_TEXT;

}  // namespace kelp::cli
