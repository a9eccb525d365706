/*
 * Builds the CLI11 parser that defines kelp's commands, options and help texts. The constructor
 * configures the program and then adds the commands, which share helper functions for the options
 * that several of them offer. Options are bound by reference to the fields of one Parsed, so
 * parsing fills in plain values and checks little more than their form. Commands even share
 * fields, such as p.create for c and a, which works because exactly one command may be given.
 * Program settings must be made before the commands are added, since a CLI11 command copies them
 * from its parent when it is created.
 */
#include "cli/definition.hpp"

#include <algorithm>
#include <memory>
#include <sstream>

#include "support/text.hpp"

namespace kelp::cli {

// KELP_VERSION has to be a macro that expands to a string literal, because the compiler joins the
// adjacent pieces into one constant.
const char* const VERSION_TEXT = "kelp " KELP_VERSION " (archive format RAZEZEZ2)";

// The order matters: one_of joins the names as they stand here into its error message, and
// completion takes them in the same order. A name added here is accepted by --chunking without a
// change to its check.
const std::vector<std::pair<std::string, create::Chunking>> CHUNKING_NAMES = {
    {"auto", create::Chunking::Auto}, {"fixed", create::Chunking::Fixed}, {"cdc", create::Chunking::Cdc}};

const std::vector<std::pair<std::string, shell::ShellOp>> SHELL_OP_NAMES = {
    {"add", shell::ShellOp::Add},       {"extract-here", shell::ShellOp::ExtractHere}, {"extract-to", shell::ShellOp::ExtractTo},
    {"test", shell::ShellOp::Test},     {"list", shell::ShellOp::List},                {"path-add", shell::ShellOp::PathAdd},
    {"path-remove", shell::ShellOp::PathRemove}};

namespace {

constexpr const char* ABOUT = "kelp \u2014 store every chunk once: dedup archiver for VM images, backups and file trees";
constexpr const char* THREADS_HELP = "Worker threads (default: all cores)";

// Help laid out for an 80-column terminal: descriptions wrapped beside their
// names, positionals shown by name alone (the usage line says which are
// required), options by name and value.
class HelpFormatter : public CLI::Formatter {
 public:
  static constexpr std::size_t WIDTH = 80;

  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    return line(make_option_name(opt, is_positional) + make_option_opts(opt), make_option_desc(opt));
  }
  // Builds what follows the option's name: value name and default first, then the options it
  // conflicts with. --chunking gets " CHUNKING=auto" and --progress gets " Excludes: --quiet". A
  // flag has no type name, so the default is not looked at for it.
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_positional()) return "";
    std::string text;
    if (!opt->get_type_name().empty()) {
      text += " " + opt->get_type_name();
      if (!opt->get_default_str().empty()) text += "=" + opt->get_default_str();
    }
    const auto& excludes = opt->get_excludes();
    if (!excludes.empty()) text += " Excludes:";
    for (const CLI::Option* other : excludes) text += " " + other->get_name();
    return text;
  }
  // Goes through line() as options do, so that commands and options share one name column and one
  // way of wrapping.
  std::string make_subcommand(const CLI::App* sub) const override {
    return line(sub->get_display_name(true), sub->get_description());
  }
  // A command's description, wrapped; the program's about line stays whole.
  std::string make_description(const CLI::App* app) const override {
    // Only the program itself has no parent. ABOUT takes 83 columns, so wrapping it at WIDTH would
    // push its last word onto a second line.
    const std::string& text = app->get_description();
    const std::string description = app->get_parent() == nullptr ? text : wrapped(text, WIDTH);
    return description.empty() ? "" : description + "\n";
  }

 private:
  std::string line(const std::string& name, const std::string& description) const {
    std::ostringstream out;
    // format_help pads after each line break up to column_width_, so wrapped() only has to insert
    // bare line breaks. With a name column of 30, descriptions get 80 - 30 = 50 columns. The
    // subtraction is unsigned, so the name column must stay narrower than WIDTH.
    CLI::detail::format_help(out, name, wrapped(description, WIDTH - column_width_), column_width_);
    return out.str();
  }
  // `text` with line breaks where a word would pass `room` columns.
  static std::string wrapped(const std::string& text, std::size_t room) {
    // Reading word by word turns each run of blanks or line breaks in the source text into a
    // single separator. Lengths are counted in bytes, so a non-ASCII character counts as more than
    // one column.
    std::string out;
    std::size_t line_length = 0;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
      // The 1 is the space that would join the word to the line. With room 10, "one two three
      // four" breaks before "three" (7 + 1 + 5 = 13), while "four" still fits (5 + 1 + 4 = 10).
      // The test for a non-empty line lets a word longer than the room stand alone instead of
      // producing an empty line first.
      if (line_length > 0 && line_length + 1 + word.size() > room) {
        out += '\n';
        line_length = 0;
      } else if (line_length > 0) {
        out += ' ';
        ++line_length;
      }
      out += word;
      line_length += word.size();
    }
    return out;
  }
};

// Accepts exactly the names of `names`: the parser's own name mapping also takes
// the numbers of the values ("--chunking 1").
template <class T>
CLI::Validator one_of(const std::vector<std::pair<std::string, T>>& names) {
  // Joined once, when the option is defined: the chunking names become "auto,fixed,cdc".
  std::string listed;
  for (const auto& [name, value] : names) listed += (listed.empty() ? "" : ",") + name;
  // The lambda holds copies of the table and the list because the validator lives on in the parser
  // after this function returns. An empty result means accepted; other text is the error, such as
  // "value 1 not in {auto,fixed,cdc}". The match is exact, including case.
  return CLI::Validator(
      [names, listed](const std::string& text) {
        const bool known = std::ranges::any_of(names, [&](const auto& entry) { return entry.first == text; });
        return known ? std::string() : "value " + text + " not in {" + listed + "}";
      },
      "", "");
}

// The parser's own integer reading takes any base and wraps "-1" into a huge
// unsigned value; kelp's numbers are plain decimal.
bool is_decimal(std::string_view text, bool allow_sign) {
  // At most one sign is removed, so "-3" passes when signs are allowed, but "-" alone becomes
  // empty and fails, as do "+-3" and "0x10". Only the form is tested, not the size of the number.
  if (allow_sign && !text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}
// The validator's description is left empty on purpose: CLI11 appends it to the option's type
// name, which would change the value name in the help and keep completions() from finding it.
// These validators are set up at program start, so a Definition must not be built by a static
// object of another source file, which could run first.
const CLI::Validator UNSIGNED(
    [](const std::string& text) { return is_decimal(text, false) ? "" : "expected a non-negative integer"; }, "", "");
// Lets one leading sign through, so "-3" and "+3" pass here while "3.5" does not.
const CLI::Validator SIGNED(
    [](const std::string& text) { return is_decimal(text, true) ? "" : "expected an integer"; }, "", "");

// -j/--threads: the program's option, offered by each command too so that its
// help shows it and it may follow the command name.
void add_threads(CLI::App& app, Parsed& p) {
  // The program's option and those of the commands all write the same p.threads. An explicit 0
  // leaves the same value there as giving no option, which is why threads_given() counts uses
  // instead of looking at the number.
  app.add_option("-j,--threads", p.threads, THREADS_HELP)->type_name("THREADS")->check(UNSIGNED);
}

// For commands that do work with threads on offer in their help; shell and help are added directly
// and get no -j of their own.
CLI::App* add_command(CLI::App& app, Parsed& p, const std::string& name, const std::string& help) {
  CLI::App* command = app.add_subcommand(name, help);
  add_threads(*command, p);
  return command;
}

// An option that takes one value each time it is given, and may be given again:
// the words that follow it are not its own.
CLI::Option* repeatable(CLI::Option* option) {
  // Without these settings a list option goes on taking the words after it. With them, `--exclude
  // *.tmp --exclude *.log docs` yields two patterns and leaves docs to INPUTS. TakeAll keeps the
  // values of all uses; the default policy would not collect them for an option that expects one
  // value.
  return option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Which paths `c` takes in, and under which names.
void add_input_options(CLI::App& c, Parsed& p) {
  c.add_flag("--full-paths", p.create.full_paths,
             "Store each input under its path as given, made relative (a leading / is dropped), as tar does, "
             "instead of under its last name: inputs that share a last name can then be stored together");
  repeatable(c.add_option("--exclude", p.create.excludes,
                          "Leave out members whose path or last name matches PATTERN, a shell pattern (* and ? "
                          "within a name, ** across folders, [a-z]); what is left out is never opened. May be "
                          "given more than once"))
      ->type_name("PATTERN");
  // Only the file names are recorded, apart from the patterns given directly with --exclude;
  // nothing is opened while the command line is being parsed.
  repeatable(c.add_option("--exclude-from", p.exclude_from, "Read --exclude patterns from FILE, one a line"))
      ->type_name("FILE");
  repeatable(c.add_option("--files-from", p.files_from,
                          "Read more INPUTS from FILE (- for standard input), one path a line"))
      ->type_name("FILE");
  c.add_flag("--null", p.null_separated,
             "Paths of --files-from and patterns of --exclude-from are separated by NUL bytes, as find -print0 "
             "writes them, not by line ends");
  c.add_flag("--skip-unreadable", p.create.skip_unreadable,
             "Leave out files and folders that cannot be read, each named in a warning, instead of failing; the "
             "archive of the rest is written and kelp exits with status 3");
}

// --progress and -q/--quiet, for the commands that show a live status line.
void add_reporting(CLI::App& command, Parsed& p) {
  // The pointer is kept because the exclusion below needs the option it refers to, so --progress
  // has to be added first. CLI11 records an exclusion on both sides, so the help of each flag
  // names the other.
  CLI::Option* progress = command.add_flag(
      "--progress", p.progress,
      "Show the live status line (percent, bytes, rate, time left, current file) even when standard error is "
      "not a terminal; it is shown on a terminal anyway");
  command.add_flag("-q,--quiet", p.quiet, "Print no status line, progress lines or summary; warnings and errors stay")
      ->excludes(progress);
}

// How `c` and `a` store their inputs.
void add_store_options(CLI::App* c, Parsed& p) {
  // Not marked as required, because --files-from can supply the paths instead. The parser
  // therefore accepts a command line with no INPUTS at all.
  c->add_option("INPUTS", p.create.inputs,
                "Files, folders and disk images to store, each under its last name (see --full-paths); "
                "required unless --files-from names them");
  // capture_default_str reads the field as it is now, so the help shows the initial value of
  // p.create. That works because the constructor's body runs after all members are initialised.
  c->add_option("-l,--level", p.create.level, "zstd compression level of the packs, 1-22")
      ->type_name("LEVEL")
      ->check(SIGNED)
      ->capture_default_str();
  // The default depends on --cold, so it is written into the help text. The field starts at 0, and
  // capturing that would show PACK_MIB=0.
  c->add_option("--pack-mib", p.pack_mib,
                "Pack size in MiB, 1-1024: stored chunks are compressed together in packs of this size (bigger "
                "= better ratio, coarser random access) [default: 8, --cold 64]")
      ->type_name("PACK_MIB")
      ->check(UNSIGNED);
  // The name is stored as text, not yet as a create::Chunking. default_str only sets what the help
  // shows, so it must agree with the initial value of Parsed::chunking.
  c->add_option("--chunking", p.chunking,
                "How regular files are cut into chunks: auto, fixed or cdc. fixed = 4 KiB blocks "
                "(filesystem-aligned); cdc = content-defined FastCDC chunks; auto = fixed if the input contains "
                "disk images, so loose files dedup against the same files inside images, otherwise cdc. Disk "
                "images always use fixed 4 KiB blocks")
      ->type_name("CHUNKING")
      ->check(one_of(CHUNKING_NAMES))
      ->default_str("auto");
  c->add_option("--cdc-avg-kib", p.create.cdc_avg_kib,
                "FastCDC average chunk size in KiB, 2-1024 (min = avg/4, max = avg*4)")
      ->type_name("CDC_AVG_KIB")
      ->check(UNSIGNED)
      ->capture_default_str();
  // Kept in a variable so that --delta-max below can be declared as its opposite; giving both is
  // then a parse error.
  CLI::Option* no_delta = c->add_flag(
      "--no-delta", p.no_delta,
      "Disable similarity deltas: near-duplicate chunks are then stored whole instead of as zstd deltas against "
      "a similar stored chunk");
  c->add_option("--recompress", p.recompress,
                "Format-aware transforms, comma list of jpeg,zip,gz,png (or all / none / auto). jpeg = JPEG XL's "
                "lossless JPEG transcoding (~20-30% smaller JPEGs, ~2.5 MB/s/core); zip = the deflated members "
                "of zip/jar/whl/docx/xlsx/odt.. files stored inflated, so their content dedups across versions, "
                "and deflated again bit-exactly on extraction; gz / png likewise (a .tar.gz's files dedup "
                "against the same files stored loose). Each file is kept transformed only if it round-trips "
                "bit-exactly and shrinks. auto (default) = only zip members that equal a loose input file (a "
                "release zip next to its unpacked tree), done in the background; --cold defaults to jpeg,zip,gz")
      ->type_name("RECOMPRESS")
      ->check(CLI::Validator(
          [](std::string& text) {
            // Only the error is used here: a bad word stops the parse with that message, and
            // p.recompress keeps the text as it was typed.
            const auto parsed = xform::parse_recompress(text);
            return parsed ? std::string() : parsed.error().message();
          },
          "", ""));
  c->add_flag("--no-ref-packs", p.no_ref_packs,
              "Disable reference packs (compressing a pack against an earlier similar pack)");
  c->add_flag("--no-bcj", p.no_bcj,
              "Disable the x86 code filter (BCJ: makes the targets of calls and jumps absolute, so repeated "
              "ones compress) for executables and disk images");
  // Sets just this flag. The fields of --level, --pack-mib and --recompress are not touched, so
  // the order of the options on the command line makes no difference to what is recorded.
  c->add_flag("--cold", p.create.cold,
              "Cold tier: maximum ratio. zstd level >= 19 for all packs (reference-compressed packs too) with "
              "the window over the whole 64 MiB pack, tight level-19 deltas, and all format transforms but png. "
              "Create ~15-25x slower; extract about as fast, plus undoing the format transforms");
  c->add_flag("--delta-max", p.create.delta_max,
              "Also find delta bases through a content-defined piece index (catches content shifted by arbitrary "
              "offsets; ~5-10% slower create, ~1% smaller on drifting VM images)")
      ->excludes(no_delta);
  // Stored as text as well; parse_size runs in the check only to turn a malformed size into a
  // parse error.
  c->add_option("--delta-memory", p.delta_memory,
                "Memory for the similarity index, such as 256M or 2G (default 1G): once it is full the index "
                "keeps the recent chunks and a thinning sample of older ones, so near-duplicates far apart in "
                "the input may be missed (the summary then says so)")
      ->type_name("SIZE")
      ->check(CLI::Validator(
          [](std::string& text) { return parse_size(text) ? std::string() : std::string("expected a size such as 64M"); },
          "", ""));
  add_input_options(*c, p);
  // Its conflict with --no-delta is checked after parsing: the parser names a
  // hidden option with an empty string in its message.
  c->add_flag("--delta-basic", p.create.delta_basic,
              "Measurement switch: delta with tier-1 super-features only, no neighbourhood dictionaries")
      ->group("");
  add_reporting(*c, p);
  c->add_flag("--json", p.create.json,
              "Also print the summary's figures as one JSON object on standard output");
}

CLI::App* add_create(CLI::App& app, Parsed& p) {
  CLI::App* c = add_command(app, p, "c", "Create an archive");
  // ARCHIVE has to be added before the store options: CLI11 fills positionals in the order they
  // were added, and INPUTS takes all the words that are left.
  c->add_option("ARCHIVE", p.create.archive,
                "The archive to write; \".kelp\" is added when its name has no extension, and an existing file "
                "is never overwritten. - writes it to standard output (not a terminal)")
      ->required();
  add_store_options(c, p);
  return c;
}

// Binds the same fields of p.create as c does, so the two commands differ here only in the help of
// ARCHIVE and in --name.
CLI::App* add_append(CLI::App& app, Parsed& p) {
  CLI::App* a = add_command(app, p, "a",
                            "Add a version to an archive: unchanged files are not read again, and only chunks "
                            "the archive does not hold yet are stored");
  a->add_option("ARCHIVE", p.create.archive, "The archive to add to, which must exist")->required();
  add_store_options(a, p);
  a->add_option("--name", p.version_name, "Name of the new version (default: the local time, ISO 8601)")
      ->type_name("NAME");
  return a;
}

// --version of `x` and `l`: which version of the archive to read.
void add_version_choice(CLI::App& command, std::string& version) {
  // `version` is bound by reference and must outlive the parser, so callers pass a field of
  // Parsed. The command's own option is matched before the program's flag of the same name: `kelp
  // x --version 2 a.kelp` chooses a version, while `kelp --version` prints kelp's own.
  command
      .add_option("--version", version,
                  "The version to read: a number (1 = oldest, -1 = latest, -2 the one before) or a name as `kelp "
                  "l --versions` shows it (default: the latest)")
      ->type_name("VERSION");
}

CLI::App* add_extract(CLI::App& app, Parsed& p) {
  CLI::App* x = add_command(app, p, "x", "Extract an archive (or only the given members)");
  x->add_option("ARCHIVE", p.extract.archive, "The archive to extract")->required();
  add_version_choice(*x, p.extract_version);
  // Comes after ARCHIVE for the same reason as INPUTS: the first word is the archive, the rest are
  // members.
  x->add_option("MEMBERS", p.extract.members,
                "Members to extract: archive paths as `kelp l` shows them; a directory extracts everything below "
                "it (default: everything)");
  x->add_option("-o,--out", p.extract.out, "Folder to extract into, created when missing")
      ->type_name("OUT")
      ->capture_default_str();
  x->add_option("--cache-packs", p.extract.cache_packs,
                "Memory for decompressed packs, in 8 MiB units (packs are decoded that much at a time)")
      ->type_name("CACHE_PACKS")
      ->check(UNSIGNED)
      ->capture_default_str();
  x->add_flag("--no-verify", p.no_verify, "Skip the BLAKE3 verification of the restored chunks");
  // No exclusion is declared between the two owner flags, so they can be given together.
  x->add_flag("--same-owner", p.extract.owners.same_owner,
              "Give files the owners the archive keeps, by name, else by number (the default for root)");
  x->add_flag("--numeric-owner", p.extract.owners.numeric_owner, "Find owners by number only, not by name");
  add_reporting(*x, p);
  return x;
}

// The order of the calls is the order in which the help and describe_command_line() list the
// commands.
Commands add_commands(CLI::App& app, Parsed& p) {
  Commands commands{};
  commands.c = add_create(app, p);
  commands.a = add_append(app, p);
  commands.x = add_extract(app, p);
  commands.t = add_command(app, p, "t", "Test an archive: verify every chunk and every file map, writing nothing");
  commands.t->add_option("ARCHIVE", p.test.archive, "The archive to test")->required();
  add_reporting(*commands.t, p);
  commands.t->add_flag("--json", p.test.json,
                       "Print the figures as one JSON object on standard output instead of the \"OK:\" line");
  commands.l = add_command(app, p, "l", "List the members of an archive");
  commands.l->add_option("ARCHIVE", p.list.archive, "The archive to list")->required();
  // Kept so that --json and --versions can each exclude it. Those two do not exclude each other,
  // so the parser accepts them together.
  CLI::Option* long_listing = commands.l->add_flag(
      "-l,--long", p.list.long_listing,
      "Long listing: mode, size, modification time (local), path and link target of each member");
  commands.l->add_flag("--json", p.list.json,
                       "Print one JSON document with every member (type, path, size, mode, mtime, target, "
                       "transform) and the totals")
      ->excludes(long_listing);
  add_version_choice(*commands.l, p.list_version);
  commands.l
      ->add_flag("--versions", p.list.versions,
                 "List the archive's versions instead of its members: number, name, time, files, bytes and the "
                 "bytes each version added")
      ->excludes(long_listing);
  commands.licenses = add_command(app, p, "licenses",
                                  "Print the license notices of the third-party components in this binary");
  commands.shell = app.add_subcommand(
      "shell",
      "File-manager menu helper, run by kelp's context-menu entries in a terminal: add | extract-here | "
      "extract-to | test | list | path-add | path-remove");
  // An empty group hides the command from the help, though it still runs. describe_command_line()
  // reads the same sign to set `hidden`.
  commands.shell->group("");
  commands.shell->add_option("OP", p.shell_op, "What to do with the selected items")
      ->required()
      ->check(one_of(SHELL_OP_NAMES));
  commands.shell->add_option("PATHS", p.shell.paths, "The selected files and folders")->required();
  commands.help = app.add_subcommand("help", "Print this help, or the help of the given command");
  // Any word is accepted here, since no check ties it to the names of the commands.
  commands.help->add_option("COMMAND", p.help_topic, "The command to describe");
  return commands;
}

}  // namespace

Definition::Definition() : app(ABOUT, "kelp") {
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("-V,--version", VERSION_TEXT);
  // Exactly one command: none at all is an error too.
  app.require_subcommand(1);
  // Lets the program's options follow the command name as well as precede it.
  app.fallthrough();
  add_threads(app, parsed);
  // Must come last. Commands copy the formatter and the fallthrough setting from the program when
  // they are created; added earlier, they would print CLI11's standard help and refuse program
  // options after their name.
  commands = add_commands(app, parsed);
}

bool Definition::threads_given() const {
  if (app.count("--threads") > 0) return true;
  // With an empty filter get_subcommands returns all commands, not just the one that was given;
  // those not given simply count 0. In `kelp c -j 4` the option is counted on c, not on the
  // program.
  return std::ranges::any_of(app.get_subcommands({}), [](const CLI::App* command) {
    // The lookup comes first because count() throws for a name the command does not define, as
    // with shell and help.
    return command->get_option_no_throw("--threads") != nullptr && command->count("--threads") > 0;
  });
}

}  // namespace kelp::cli
