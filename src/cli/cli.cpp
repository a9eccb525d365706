#include "cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>

#include "archive/archive.hpp"
#include "extract/extract.hpp"
#include "support/file.hpp"
#include "support/pool.hpp"

namespace kelp {
namespace {

constexpr const char* VERSION_TEXT = "kelp 2.0.0 (archive format RAZEZEZ2)";
constexpr const char* ABOUT = "kelp \u2014 store every chunk once: dedup archiver for VM images, backups and file trees";

const std::vector<std::pair<std::string, Chunking>> CHUNKING_NAMES = {
    {"auto", Chunking::Auto}, {"fixed", Chunking::Fixed}, {"cdc", Chunking::Cdc}};

const std::vector<std::pair<std::string, ShellOp>> SHELL_OP_NAMES = {
    {"add", ShellOp::Add},       {"extract-here", ShellOp::ExtractHere}, {"extract-to", ShellOp::ExtractTo},
    {"test", ShellOp::Test},     {"list", ShellOp::List},                {"path-add", ShellOp::PathAdd},
    {"path-remove", ShellOp::PathRemove}};

// Accepts exactly the names of `names`: the parser's own name mapping also takes
// the numbers of the values ("--chunking 1").
template <class T>
CLI::Validator one_of(const std::vector<std::pair<std::string, T>>& names) {
  std::string listed;
  for (const auto& [name, value] : names) listed += (listed.empty() ? "" : ",") + name;
  return CLI::Validator(
      [names, listed](const std::string& text) {
        const bool known = std::ranges::any_of(names, [&](const auto& entry) { return entry.first == text; });
        return known ? std::string() : "value " + text + " not in {" + listed + "}";
      },
      "", "");
}

// The value named `name`, which `one_of(names)` has accepted.
template <class T>
T named(const std::vector<std::pair<std::string, T>>& names, const std::string& name) {
  return std::ranges::find(names, name, &std::pair<std::string, T>::first)->second;
}

// The parser's own integer reading takes any base and wraps "-1" into a huge
// unsigned value; kelp's numbers are plain decimal.
bool is_decimal(std::string_view text, bool allow_sign) {
  if (allow_sign && !text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}
const CLI::Validator UNSIGNED(
    [](const std::string& text) { return is_decimal(text, false) ? "" : "expected a non-negative integer"; }, "", "");
const CLI::Validator SIGNED(
    [](const std::string& text) { return is_decimal(text, true) ? "" : "expected an integer"; }, "", "");

// Everything the parser fills in, before it becomes a `Cli`.
struct Parsed {
  unsigned threads = 0;
  CreateOptions create;
  std::uint64_t pack_mib = 0;
  std::string chunking = "auto";
  std::string recompress;
  bool no_delta = false, no_ref_packs = false, no_bcj = false;
  ExtractCommand extract;
  bool no_verify = false;
  TestCommand test;
  ListCommand list;
  ShellCommand shell;
  std::string shell_op;
  std::string help_topic;
};

CLI::App* add_create(CLI::App& app, Parsed& p) {
  CLI::App* c = app.add_subcommand("c", "Create an archive");
  c->add_option("ARCHIVE", p.create.archive)->required();
  c->add_option("INPUTS", p.create.inputs)->required();
  c->add_option("-l,--level", p.create.level, "zstd level (1-22)")->type_name("LEVEL")->check(SIGNED)->capture_default_str();
  c->add_option("--pack-mib", p.pack_mib,
                "Pack size in MiB (bigger = better ratio, coarser random access) [default: 8, --cold 64]")
      ->type_name("PACK_MIB")
      ->check(UNSIGNED);
  c->add_option("--chunking", p.chunking,
                "Chunking for regular files. auto = fixed 4 KiB (filesystem-aligned) if the input contains disk "
                "images, so loose files dedup against the same files inside images; otherwise FastCDC. Disk "
                "images always use fixed 4 KiB")
      ->type_name("CHUNKING")
      ->check(one_of(CHUNKING_NAMES))
      ->default_str("auto");
  c->add_option("--cdc-avg-kib", p.create.cdc_avg_kib, "FastCDC average chunk size in KiB (min = avg/4, max = avg*4)")
      ->type_name("CDC_AVG_KIB")
      ->check(UNSIGNED)
      ->capture_default_str();
  CLI::Option* no_delta =
      c->add_flag("--no-delta", p.no_delta, "Disable similarity-delta encoding of near-duplicate chunks");
  c->add_option("--recompress", p.recompress,
                "Format-aware transforms, comma list of jpeg,zip,gz,png (or all / none / auto). jpeg = JPEG XL's "
                "lossless JPEG transcoding (~20-30% smaller JPEGs, ~2.5 MB/s/core); zip = zip/jar/whl/docx/xlsx/odt.. members inflated with "
                "quillon so their content dedups across versions; gz / png likewise (a .tar.gz's files dedup "
                "against the same files stored loose). Each file is kept transformed only if it round-trips "
                "bit-exactly and shrinks. auto (default) = only zip members that equal a loose input file (a "
                "release zip next to its unpacked tree), done in the background; --cold defaults to jpeg,zip,gz")
      ->type_name("RECOMPRESS")
      ->check(CLI::Validator(
          [](std::string& text) {
            const auto parsed = parse_recompress(text);
            return parsed ? std::string() : parsed.error().message();
          },
          "", ""));
  c->add_flag("--no-ref-packs", p.no_ref_packs,
              "Disable reference packs (compressing a pack against an earlier similar pack)");
  c->add_flag("--no-bcj", p.no_bcj, "Disable the BCJ x86 filter for code in executables and disk images");
  c->add_flag("--cold", p.create.cold,
              "Cold tier: maximum ratio. zstd level >= 19 for all packs (dependent packs too) with the window over "
              "the whole 64 MiB pack, tight level-19 deltas, and all format transforms but png. Create ~15-25x "
              "slower; extract about as fast, plus JPEG XL/quillon decoding");
  c->add_flag("--delta-max", p.create.delta_max,
              "Also find delta bases through a content-defined piece index (catches content shifted by arbitrary "
              "offsets; ~5-10% slower create, ~1% smaller on drifting VM images)")
      ->excludes(no_delta);
  // Its conflict with --no-delta is checked after parsing (`hidden_conflict`): the
  // parser names a hidden option with an empty string in its message.
  c->add_flag("--delta-basic", p.create.delta_basic,
              "Measurement switch: delta with tier-1 super-features only, no neighbourhood dictionaries")
      ->group("");
  return c;
}

CLI::App* add_extract(CLI::App& app, Parsed& p) {
  CLI::App* x = app.add_subcommand("x", "Extract an archive (or only the given members)");
  x->add_option("ARCHIVE", p.extract.archive)->required();
  x->add_option("MEMBERS", p.extract.members,
                "Members to extract: archive paths as `kelp l` shows them; a directory extracts everything below "
                "it (default: everything)");
  x->add_option("-o,--out", p.extract.out)->type_name("OUT")->capture_default_str();
  x->add_option("--cache-packs", p.extract.cache_packs,
                "Memory for decompressed packs, in 8 MiB units (packs are decoded that much at a time)")
      ->type_name("CACHE_PACKS")
      ->check(UNSIGNED)
      ->capture_default_str();
  x->add_flag("--no-verify", p.no_verify, "Skip BLAKE3 verification of chunks");
  return x;
}

struct Commands {
  CLI::App *c, *x, *t, *l, *licenses, *shell, *help;
};

Commands add_commands(CLI::App& app, Parsed& p) {
  Commands commands{};
  commands.c = add_create(app, p);
  commands.x = add_extract(app, p);
  commands.t = app.add_subcommand("t", "Verify every chunk and every file map");
  commands.t->add_option("ARCHIVE", p.test.archive)->required();
  commands.l = app.add_subcommand("l");
  commands.l->add_option("ARCHIVE", p.list.archive)->required();
  commands.licenses =
      app.add_subcommand("licenses", "Print the license notices of the third-party components in this binary");
  commands.shell = app.add_subcommand(
      "shell",
      "Explorer context-menu helper registered by the Windows installer (src/shell): add | extract-here | "
      "extract-to | test | list | path-add | path-remove");
  commands.shell->group("");
  commands.shell->add_option("OP", p.shell_op)->required()->check(one_of(SHELL_OP_NAMES));
  commands.shell->add_option("PATHS", p.shell.paths)->required();
  commands.help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  commands.help->add_option("COMMAND", p.help_topic);
  return commands;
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

// The usage error of --delta-basic with --no-delta, in the parser's words.
std::optional<ParseOutcome> hidden_conflict(const Parsed& p) {
  if (!p.no_delta || !p.create.delta_basic) return std::nullopt;
  return ParseOutcome{.status = 2, .err = "--no-delta excludes --delta-basic\nRun with --help for more information.\n"};
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  CLI::App app(ABOUT, "kelp");
  app.set_version_flag("-V,--version", VERSION_TEXT);
  app.require_subcommand(1);
  // Lets -j/--threads follow the command name as well as precede it.
  app.fallthrough();
  Parsed p;
  app.add_option("-j,--threads", p.threads, "Worker threads (default: all cores)")->type_name("THREADS")->check(UNSIGNED);
  const Commands commands = add_commands(app, p);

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
  if (app.count("--threads") > 0) cli.threads = p.threads;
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
    Result<void> operator()(const TestCommand& t) const { return run_test(t.archive); }
    Result<void> operator()(const ListCommand& l) const { return run_list(l.archive); }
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
  if (cli.threads) {
    if (auto configured = configure_pool(*cli.threads); !configured) return report(configured.error());
  }
  if (const auto* shell = std::get_if<ShellCommand>(&cli.command)) return run_shell(shell->op, shell->paths);
  if (auto result = catching([&] { return dispatch(cli.command); }); !result) return report(result.error());
  return 0;
}

}  // namespace kelp
