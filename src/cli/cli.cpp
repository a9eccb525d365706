#include "cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <utility>

#include "archive/archive.hpp"
#include "cli/definition.hpp"
#include "create/create.hpp"
#include "create/inputs.hpp"
#include "create/options.hpp"
#include "extract/extract.hpp"
#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "support/file.hpp"
#include "support/text.hpp"
#include "support/pool.hpp"
#include "support/progress.hpp"

namespace kelp::cli {
namespace {

// The value named `name`, which the parser has accepted as one of `names`.
template <class T>
T named(const std::vector<std::pair<std::string, T>>& names, const std::string& name) {
  // The iterator is dereferenced without a test, so `name` must be in the table: one_of ensures
  // that for typed text, and a field's initial value has to be a table name too.
  return std::ranges::find(names, name, &std::pair<std::string, T>::first)->second;
}

create::CreateOptions create_options(Parsed& p, const CLI::App& c) {
  create::CreateOptions options = std::move(p.create);
  options.chunking = named(CHUNKING_NAMES, p.chunking);
  options.delta = !p.no_delta;
  options.ref_packs = !p.no_ref_packs;
  options.bcj = !p.no_bcj;
  create::TierChoices chosen;
  if (c.count("--pack-mib") > 0) chosen.pack_mib = p.pack_mib;
  if (c.count("--recompress") > 0) chosen.recompress = *xform::parse_recompress(p.recompress);
  if (c.count("--delta-memory") > 0) options.delta_memory = *parse_size(p.delta_memory);
  return create::resolve_options(std::move(options), chosen);
}

// The text of an option given to `command`, or nothing.
std::optional<std::string> given(const CLI::App& command, const std::string& option, std::string& text) {
  if (command.count(option) == 0) return std::nullopt;
  return std::move(text);
}

Command chosen_command(Parsed& p, const Commands& commands) {
  if (commands.c->parsed()) return create_options(p, *commands.c);
  if (commands.a->parsed()) {
    std::optional<std::string> name = given(*commands.a, "--name", p.version_name);
    return create::AppendOptions{.create = create_options(p, *commands.a), .name = std::move(name)};
  }
  if (commands.x->parsed()) {
    p.extract.verify = !p.no_verify;
    p.extract.version = given(*commands.x, "--version", p.extract_version);
    return std::move(p.extract);
  }
  if (commands.t->parsed()) return std::move(p.test);
  if (commands.l->parsed()) {
    p.list.version = given(*commands.l, "--version", p.list_version);
    return std::move(p.list);
  }
  if (commands.licenses->parsed()) return LicensesCommand{};
  p.shell.op = named(SHELL_OP_NAMES, p.shell_op);
  return std::move(p.shell);
}

// A usage error found after parsing, in the parser's words.
ParseOutcome usage_error(const std::string& message) {
  return {.status = 2, .err = message + "\nRun with --help for more information.\n"};
}

ParseOutcome help_outcome(const CLI::App& app, const std::string& topic) {
  ParseOutcome outcome;
  if (topic.empty()) {
    // `app.help()` would describe the command parsed last, `help` itself.
    outcome.out = app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    return outcome;
  }
  try {
    outcome.out = app.get_subcommand(topic)->help(app.get_name());
  } catch (const CLI::OptionNotFound&) {
    return usage_error("unknown command '" + topic + "'");
  }
  return outcome;
}

// The conflict of --delta-basic with --no-delta: the parser would name the hidden
// option with an empty string.
std::optional<ParseOutcome> hidden_conflict(const Parsed& p) {
  if (!p.no_delta || !p.create.delta_basic) return std::nullopt;
  return usage_error("--no-delta excludes --delta-basic");
}

// A number of `c` out of its range is a usage error, reported in the order the
// create command checks them.
std::optional<ParseOutcome> out_of_range(const create::CreateOptions& c) {
  const auto check = [](const char* option, auto value, create::OptionRange range) -> std::optional<ParseOutcome> {
    if (range.contains(value)) return std::nullopt;
    return usage_error(std::string(option) + " must be between " + std::to_string(range.min) + " and " +
                       std::to_string(range.max));
  };
  if (auto error = check("--level", c.level, create::LEVEL_RANGE)) return error;
  if (auto error = check("--pack-mib", c.pack_mib, create::PACK_MIB_RANGE)) return error;
  if (auto error = check("--cdc-avg-kib", c.cdc_avg_kib, create::CDC_AVG_KIB_RANGE)) return error;
  if (c.delta_memory < create::DELTA_MEMORY_MIN) return usage_error("--delta-memory must be at least 1M");
  return std::nullopt;
}

// An error found after parsing that stops the command line, reported as the
// driver reports a command's error, with status 2.
ParseOutcome usage_failure(const Error& error) { return {.status = 2, .err = render_report(error)}; }

// The items of the list files `files` (each a path, "-" for standard input).
Result<std::vector<std::string>> read_lists(const std::vector<std::string>& files, bool null_separated,
                                            const std::string& what) {
  std::vector<std::string> items;
  for (const std::string& file : files) {
    const bool standard_input = file == "-";
    const auto read = [&]() -> Result<std::string> {
      if (standard_input) return read_to_end(STDIN_FILENO);
      const UniqueFd fd = KELP_TRY(open_read_only(file));
      return read_to_end(fd.get());
    };
    const std::string text =
        KELP_TRY(read().context("read " + what + " " + (standard_input ? "from standard input" : file)));
    for (std::string& item : create::list_items(text, null_separated)) items.push_back(std::move(item));
  }
  return items;
}

// `c` with the lists of --exclude-from and --files-from read, checked for the
// inputs it needs and the names they would be stored under.
std::optional<ParseOutcome> complete_create(create::CreateOptions& c, const Parsed& p) {
  auto patterns = read_lists(p.exclude_from, p.null_separated, "exclude patterns");
  if (!patterns) return usage_failure(patterns.error());
  c.excludes.insert(c.excludes.end(), patterns->begin(), patterns->end());
  auto listed = read_lists(p.files_from, p.null_separated, "file list");
  if (!listed) return usage_failure(listed.error());
  c.inputs.insert(c.inputs.end(), listed->begin(), listed->end());
  if (c.inputs.empty()) return usage_error("INPUTS is required (or --files-from)");
  c.to_standard_output = c.archive == "-";
  if (auto names = create::input_member_names(c.inputs, c.full_paths); !names) return usage_failure(names.error());
  return std::nullopt;
}

// Archives are read through a mapping of their file; a pipe has none.
std::optional<ParseOutcome> archive_from_standard_input(const Command& command) {
  const auto archive = std::visit(
      [](const auto& c) -> std::optional<std::filesystem::path> {
        if constexpr (requires { c.archive; }) return c.archive;
        return std::nullopt;
      },
      command);
  if (std::holds_alternative<create::CreateOptions>(command) || archive != "-") return std::nullopt;
  return usage_error("archives are read from files, not from standard input: give the archive's path");
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  cli::Definition definition;
  CLI::App& app = definition.app;
  Parsed& p = definition.parsed;
  const Commands& commands = definition.commands;

  if (args.empty()) return {.status = 2, .err = app.help()};
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    const int code = app.exit(e, out, err);
    return {.status = code == 0 ? 0 : 2, .out = out.str(), .err = err.str()};
  }
  if (commands.help->parsed()) return help_outcome(app, p.help_topic);
  if (auto conflict = hidden_conflict(p)) return std::move(*conflict);

  Cli cli{.command = chosen_command(p, commands)};
  auto* c = std::get_if<create::CreateOptions>(&cli.command);
  if (auto* a = std::get_if<create::AppendOptions>(&cli.command)) c = &a->create;
  if (c != nullptr) {
    if (auto error = out_of_range(*c)) return std::move(*error);
    if (auto error = complete_create(*c, p)) return std::move(*error);
  }
  if (const auto* a = std::get_if<create::AppendOptions>(&cli.command); a != nullptr && a->create.to_standard_output) {
    return usage_error("a adds to an archive file, not to standard output: give the archive's path");
  }
  if (auto error = archive_from_standard_input(cli.command)) return std::move(*error);
  if (definition.threads_given()) cli.threads = p.threads;
  cli.progress = p.progress;
  cli.quiet = p.quiet;
  return {.cli = std::move(cli)};
}

namespace {

Result<void> print_notices() {
  // A closed pipe or full disk is not worth reporting for the notices.
  (void)write_all(STDOUT_FILENO, as_bytes(NOTICES_TEXT));
  return {};
}

// The exit status of a create run that wrote its archive: 3 when it left out
// unreadable inputs.
constexpr int SKIPPED_STATUS = 3;

// The archive `kelp c` would have written for `path`: "backup" names backup.kelp
// when there is no file "backup" but there is that archive.
std::filesystem::path archive_to_read(const std::filesystem::path& path) {
  if (platform::identity_at(path)) return path;
  std::filesystem::path archive = create::with_archive_extension(path);
  return platform::identity_at(archive) ? archive : path;
}

// Status 0 for a command that succeeded.
Result<int> succeeded(Result<void> result) {
  KELP_TRY(std::move(result));
  return 0;
}

// The command's exit status when it succeeds.
Result<int> dispatch(const Command& command) {
  struct Visitor {
    Result<int> operator()(create::CreateOptions c) const {
      if (!c.to_standard_output) c.archive = KELP_TRY(create::prepare_archive_path(c.archive));
      const create::CreateReport report = KELP_TRY(run_create(c));
      return report.skipped > 0 ? SKIPPED_STATUS : 0;
    }
    Result<int> operator()(create::AppendOptions a) const {
      a.create.archive = archive_to_read(a.create.archive);
      const create::CreateReport report = KELP_TRY(run_append(a));
      return report.skipped > 0 ? SKIPPED_STATUS : 0;
    }
    Result<int> operator()(const ExtractCommand& x) const {
      return succeeded(extract::run_extract(archive_to_read(x.archive), x.out, x.cache_packs, x.verify, x.members,
                                            x.owners, x.version));
    }
    Result<int> operator()(const TestCommand& t) const {
      return succeeded(extract::run_test(archive_to_read(t.archive), t.json));
    }
    Result<int> operator()(const ListCommand& l) const {
      if (l.versions) return succeeded(archive::run_list_versions(archive_to_read(l.archive), l.json));
      const archive::ListFormat format = l.json           ? archive::ListFormat::Json
                                         : l.long_listing ? archive::ListFormat::Long
                                                          : archive::ListFormat::Plain;
      return succeeded(archive::run_list(archive_to_read(l.archive), format, l.version));
    }
    Result<int> operator()(const LicensesCommand&) const { return succeeded(print_notices()); }
    Result<int> operator()(const ShellCommand&) const { return 0; }
  };
  return std::visit(Visitor{}, command);
}

// What standard output cannot carry for `c -`: anything besides the archive, and an
// archive on a terminal, which would fill the screen with bytes.
std::optional<Error> standard_output_refusal(const Command& command) {
  const auto* c = std::get_if<create::CreateOptions>(&command);
  if (c == nullptr || !c->to_standard_output) return std::nullopt;
  if (c->json) return Error("--json cannot be used with an archive written to standard output");
  if (::isatty(STDOUT_FILENO) == 0) return std::nullopt;
  return Error("refusing to write an archive to a terminal: redirect standard output to a file or a pipe");
}

}  // namespace

int run_cli(const Cli& cli) {
  const auto report = [](const Error& error, int status = 1) {
    const std::string text = render_report(error);
    (void)write_all(STDERR_FILENO, as_bytes(text));
    // A command stopped by a signal ends as a shell reports one the signal ended.
    return platform::interrupt_exit_status().value_or(status);
  };
  if (auto refusal = standard_output_refusal(cli.command)) return report(*refusal, 2);
  progress::configure({.display = cli.progress ? progress::Display::Always : progress::Display::Auto,
                       .quiet = cli.quiet});
  if (cli.threads) {
    if (auto configured = configure_pool(*cli.threads); !configured) return report(configured.error());
  }
  if (const auto* shell = std::get_if<ShellCommand>(&cli.command)) return kelp::shell::run_shell(shell->op, shell->paths);
  const auto result = catching([&] { return dispatch(cli.command); });
  if (!result) return report(result.error());
  return *result;
}

}  // namespace kelp::cli
