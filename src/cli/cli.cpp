#include "cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <utility>

#include "archive/archive.hpp"
#include "cli/definition.hpp"
#include "extract/extract.hpp"
#include "support/file.hpp"
#include "support/pool.hpp"
#include "support/progress.hpp"

namespace kelp {
namespace {

using cli::CHUNKING_NAMES;
using cli::Commands;
using cli::Parsed;
using cli::SHELL_OP_NAMES;

// The value named `name`, which the parser has accepted as one of `names`.
template <class T>
T named(const std::vector<std::pair<std::string, T>>& names, const std::string& name) {
  return std::ranges::find(names, name, &std::pair<std::string, T>::first)->second;
}

CreateOptions create_options(Parsed& p, const CLI::App& c) {
  CreateOptions options = std::move(p.create);
  options.chunking = named(CHUNKING_NAMES, p.chunking);
  options.delta = !p.no_delta;
  options.ref_packs = !p.no_ref_packs;
  options.bcj = !p.no_bcj;
  TierChoices chosen;
  if (c.count("--pack-mib") > 0) chosen.pack_mib = p.pack_mib;
  if (c.count("--recompress") > 0) chosen.recompress = *parse_recompress(p.recompress);
  return resolve_options(std::move(options), chosen);
}

Command chosen_command(Parsed& p, const Commands& commands) {
  if (commands.c->parsed()) return create_options(p, *commands.c);
  if (commands.x->parsed()) {
    p.extract.verify = !p.no_verify;
    return std::move(p.extract);
  }
  if (commands.t->parsed()) return std::move(p.test);
  if (commands.l->parsed()) return std::move(p.list);
  if (commands.licenses->parsed()) return LicensesCommand{};
  p.shell.op = named(SHELL_OP_NAMES, p.shell_op);
  return std::move(p.shell);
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
    outcome.status = 2;
    outcome.err = "error: unrecognized subcommand '" + topic + "'\n";
  }
  return outcome;
}

// A usage error found after parsing, in the parser's words.
ParseOutcome usage_error(const std::string& message) {
  return {.status = 2, .err = message + "\nRun with --help for more information.\n"};
}

// The conflict of --delta-basic with --no-delta: the parser would name the hidden
// option with an empty string.
std::optional<ParseOutcome> hidden_conflict(const Parsed& p) {
  if (!p.no_delta || !p.create.delta_basic) return std::nullopt;
  return usage_error("--no-delta excludes --delta-basic");
}

// A number of `c` out of its range is a usage error, reported in the order the
// create command checks them.
std::optional<ParseOutcome> out_of_range(const CreateOptions& c) {
  const auto check = [](const char* option, auto value, OptionRange range) -> std::optional<ParseOutcome> {
    if (range.contains(value)) return std::nullopt;
    return usage_error(std::string(option) + " must be between " + std::to_string(range.min) + " and " +
                       std::to_string(range.max));
  };
  if (auto error = check("--level", c.level, LEVEL_RANGE)) return error;
  if (auto error = check("--pack-mib", c.pack_mib, PACK_MIB_RANGE)) return error;
  return check("--cdc-avg-kib", c.cdc_avg_kib, CDC_AVG_KIB_RANGE);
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
  if (const auto* c = std::get_if<CreateOptions>(&cli.command)) {
    if (auto error = out_of_range(*c)) return std::move(*error);
  }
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

Result<void> dispatch(const Command& command) {
  struct Visitor {
    Result<void> operator()(CreateOptions c) const {
      c.archive = KELP_TRY(prepare_archive_path(c.archive));
      return run_create(c);
    }
    Result<void> operator()(const ExtractCommand& x) const {
      return run_extract(x.archive, x.out, x.cache_packs, x.verify, x.members);
    }
    Result<void> operator()(const TestCommand& t) const { return run_test(t.archive, t.json); }
    Result<void> operator()(const ListCommand& l) const {
      return run_list(l.archive, l.json ? ListFormat::Json : l.long_listing ? ListFormat::Long : ListFormat::Plain);
    }
    Result<void> operator()(const LicensesCommand&) const { return print_notices(); }
    Result<void> operator()(const ShellCommand&) const { return {}; }
  };
  return std::visit(Visitor{}, command);
}

}  // namespace

int run_cli(const Cli& cli) {
  const auto report = [](const Error& error) {
    const std::string text = render_report(error);
    (void)write_all(STDERR_FILENO, as_bytes(text));
    return 1;
  };
  progress::configure({.display = cli.progress ? progress::Display::Always : progress::Display::Auto,
                       .quiet = cli.quiet});
  if (cli.threads) {
    if (auto configured = configure_pool(*cli.threads); !configured) return report(configured.error());
  }
  if (const auto* shell = std::get_if<ShellCommand>(&cli.command)) return run_shell(shell->op, shell->paths);
  if (auto result = catching([&] { return dispatch(cli.command); }); !result) return report(result.error());
  return 0;
}

}  // namespace kelp
