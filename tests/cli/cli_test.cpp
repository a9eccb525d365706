/*
 * Checks how argument lists become commands, and what the user reads when they do not. Each test
 * hands its words to `parse` and looks at the `ParseOutcome`: a parsed command sits in `cli`,
 * while a run that ends early leaves `cli` empty and gives a status, with help and version text in
 * `out` under status 0 and usage errors in `err` under status 2. `command_of` takes the expected
 * command type out of a success. The help tests also walk `describe_command_line`, so that the
 * definition and the printed help are checked against each other.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include "cli/docs.hpp"
#include "testing/testing.hpp"

namespace kelp::cli {
namespace {

// The arguments start at the first word after the program's name.
ParseOutcome parse(std::vector<std::string> args) { return parse_command_line(args); }

template <class T>
T command_of(const ParseOutcome& outcome) {
  // A failed parse is recorded with its error text and yields a default `T`, so the caller's
  // checks go on without reading an empty optional. A parse that gave a different command makes
  // `std::get` throw, which fails the test.
  EXPECT_TRUE(outcome.cli.has_value()) << outcome.err;
  return outcome.cli ? std::get<T>(outcome.cli->command) : T{};
}

TEST(CommandLine, CreateDefaults) {
  const auto outcome = parse({"c", "backup", "docs", "photos"});
  const auto c = command_of<create::CreateOptions>(outcome);
  EXPECT_EQ(c.archive, "backup");
  EXPECT_EQ(c.inputs, (std::vector<std::filesystem::path>{"docs", "photos"}));
  EXPECT_EQ(c.level, 6);
  EXPECT_EQ(c.pack_mib, 8u);
  EXPECT_EQ(c.chunking, create::Chunking::Auto);
  EXPECT_EQ(c.cdc_avg_kib, 16u);
  EXPECT_TRUE(c.delta);
  EXPECT_TRUE(c.ref_packs);
  EXPECT_TRUE(c.bcj);
  EXPECT_FALSE(c.cold);
  EXPECT_EQ(c.recompress, (xform::Recompress{.zip = true, .automatic = true}));
  // Absent, not a default number, so that later code can tell "not given" from a count.
  EXPECT_FALSE(outcome.cli->threads.has_value());
}

TEST(CommandLine, CreateOptionsAndTheColdTier) {
  const auto cold = command_of<create::CreateOptions>(parse({"c", "a", "in", "--cold"}));
  // The cold tier changes defaults: packs grow from 8 to 64 MiB, and the automatic zip setting
  // gives way to a fixed set of kinds.
  EXPECT_EQ(cold.pack_mib, 64u);
  EXPECT_EQ(cold.recompress, (xform::Recompress{.jpeg = true, .zip = true, .gz = true}));

  const auto cold8 = command_of<create::CreateOptions>(parse({"c", "a", "in", "--cold", "--pack-mib", "8"}));
  // An explicit size wins over the tier's 64, even though 8 is also the ordinary default; the
  // parser has to know that the option was given, not just compare values.
  EXPECT_EQ(cold8.pack_mib, 8u);
  EXPECT_TRUE(cold8.cold);

  const auto c = command_of<create::CreateOptions>(
      parse({"c", "a", "in", "-l", "19", "--chunking", "fixed", "--cdc-avg-kib", "32", "--no-delta", "--no-ref-packs",
             "--no-bcj", "--recompress", "jpeg,png"}));
  EXPECT_EQ(c.level, 19);
  EXPECT_EQ(c.chunking, create::Chunking::Fixed);
  EXPECT_EQ(c.cdc_avg_kib, 32u);
  EXPECT_FALSE(c.delta);
  EXPECT_FALSE(c.ref_packs);
  EXPECT_FALSE(c.bcj);
  // The list replaces the default set and does not add to it: zip, on by default, is off here.
  EXPECT_EQ(c.recompress, (xform::Recompress{.jpeg = true, .png = true}));
}

TEST(CommandLine, WhatCreateTakesIn) {
  const testing::TempDir dir;
  testing::write_file(dir / "patterns", "*.tmp\nbuild\n");
  // The length is given because the text holds NUL bytes; taken as a plain C string it would end
  // after "c".
  testing::write_file(dir / "list", std::string_view("c\0d e\0", 6));
  // An exclude takes one word: the inputs after it stay inputs.
  const auto c = command_of<create::CreateOptions>(
      parse({"c", "a", "--exclude", "*.o", "in", "--exclude", "cache", "--exclude-from", (dir / "patterns").string(),
             "--files-from", (dir / "list").string(), "--null", "--full-paths", "--skip-unreadable"}));
  // Names from the list follow the inputs of the command line, and "d e" stays one name because
  // only NUL separates them.
  EXPECT_EQ(c.inputs, (std::vector<std::filesystem::path>{"in", "c", "d e"}));
  // `--null` governs both files. The pattern file has no NUL, so it becomes a single pattern with
  // its newlines inside; read by lines, further down, the same file gives two.
  EXPECT_EQ(c.excludes, (std::vector<std::string>{"*.o", "cache", "*.tmp\nbuild\n"}));
  EXPECT_TRUE(c.full_paths);
  EXPECT_TRUE(c.skip_unreadable);
  EXPECT_FALSE(c.to_standard_output);
  EXPECT_TRUE(command_of<create::CreateOptions>(parse({"c", "-", "in"})).to_standard_output);

  const auto lines =
      command_of<create::CreateOptions>(parse({"c", "a", "in", "--exclude-from", (dir / "patterns").string()}));
  EXPECT_EQ(lines.excludes, (std::vector<std::string>{"*.tmp", "build"}));
  const auto defaults = command_of<create::CreateOptions>(parse({"c", "a", "in"}));
  EXPECT_FALSE(defaults.full_paths);
  EXPECT_FALSE(defaults.skip_unreadable);
  EXPECT_TRUE(defaults.excludes.empty());
}

TEST(CommandLine, NumbersOutOfRangeAreUsageErrors) {
  // In the first case "-3" has to be taken as the value of `--level`, not as another option, for
  // the range message to appear.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"c", "a", "in", "--level", "-3"}, "--level must be between 1 and 22"},
      {{"c", "a", "in", "-l", "0"}, "--level must be between 1 and 22"},
      {{"c", "a", "in", "-l", "23"}, "--level must be between 1 and 22"},
      {{"c", "a", "in", "--pack-mib", "0"}, "--pack-mib must be between 1 and 1024"},
      {{"c", "a", "in", "--cold", "--pack-mib", "2000"}, "--pack-mib must be between 1 and 1024"},
      {{"c", "a", "in", "--cdc-avg-kib", "1"}, "--cdc-avg-kib must be between 2 and 1024"},
      {{"c", "a", "in", "--cdc-avg-kib", "1025"}, "--cdc-avg-kib must be between 2 and 1024"},
      // Checked in the create command's order: the level first.
      {{"c", "a", "in", "--cdc-avg-kib", "1", "-l", "30", "--pack-mib", "0"}, "--level must be between 1 and 22"},
  };
  for (const auto& [args, message] : cases) {
    const auto outcome = parse(args);
    EXPECT_FALSE(outcome.cli.has_value()) << message;
    EXPECT_EQ(outcome.status, 2) << message;
    EXPECT_EQ(outcome.err, message + "\nRun with --help for more information.\n");
  }
  // The bounds themselves are accepted: 22, 1024 and 2 here, and 1 for the level and the pack size
  // below.
  const auto edges = command_of<create::CreateOptions>(
      parse({"c", "a", "in", "-l", "22", "--pack-mib", "1024", "--cdc-avg-kib", "2"}));
  EXPECT_EQ(edges.level, 22);
  EXPECT_EQ(edges.pack_mib, 1024u);
  EXPECT_EQ(edges.cdc_avg_kib, 2u);
  EXPECT_EQ(command_of<create::CreateOptions>(parse({"c", "a", "in", "-l", "1", "--pack-mib", "1"})).pack_mib, 1u);
}

TEST(CommandLine, ThreadsBeforeOrAfterTheCommand) {
  // Both spellings, with a space or an equals sign, on either side of the command's name, have to
  // fill the same `threads` field of the outcome.
  for (const auto& args : {std::vector<std::string>{"-j", "4", "c", "a", "in"},
                           std::vector<std::string>{"c", "a", "-j", "4", "in"},
                           std::vector<std::string>{"c", "a", "in", "--threads", "4"},
                           std::vector<std::string>{"--threads=4", "l", "a"},
                           std::vector<std::string>{"x", "a", "--threads=4"},
                           std::vector<std::string>{"licenses", "-j", "4"}}) {
    const auto outcome = parse(args);
    ASSERT_TRUE(outcome.cli) << outcome.err;
    EXPECT_EQ(outcome.cli->threads, 4u);
  }
}

TEST(CommandLine, OtherCommands) {
  const auto x = command_of<ExtractCommand>(parse({"x", "a.kelp", "docs", "docs/a.txt", "-o", "out"}));
  EXPECT_EQ(x.archive, "a.kelp");
  EXPECT_EQ(x.members, (std::vector<std::string>{"docs", "docs/a.txt"}));
  EXPECT_EQ(x.out, "out");
  EXPECT_EQ(x.cache_packs, 64u);
  EXPECT_TRUE(x.verify);

  // Zero cache packs is a valid setting, while -1 is a usage error in the test further down.
  const auto defaults = command_of<ExtractCommand>(parse({"x", "a.kelp", "--no-verify", "--cache-packs", "0"}));
  EXPECT_EQ(defaults.out, ".");
  EXPECT_EQ(defaults.cache_packs, 0u);
  EXPECT_FALSE(defaults.verify);

  EXPECT_EQ(command_of<TestCommand>(parse({"t", "a.kelp"})).archive, "a.kelp");
  EXPECT_EQ(command_of<ListCommand>(parse({"l", "a.kelp"})).archive, "a.kelp");
  (void)command_of<LicensesCommand>(parse({"licenses"}));
  // The first word after `shell` picks the operation and the remaining ones are paths.
  const auto shell = command_of<ShellCommand>(parse({"shell", "extract-here", "a.kelp", "b.kelp"}));
  EXPECT_EQ(shell.op, shell::ShellOp::ExtractHere);
  EXPECT_EQ(shell.paths.size(), 2u);
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  // Only the status and the presence of a message are checked here; the exact wording of some of
  // these errors is compared in the next test.
  const std::vector<std::vector<std::string>> cases = {
      {"c", "a"},                                  // no input
      {"c", "a", "in", "--no-delta", "--delta-max"},
      {"c", "a", "in", "--no-delta", "--delta-basic"},
      {"c", "a", "in", "--chunking", "rabin"},
      {"c", "a", "in", "--chunking", "1"},  // names only, not the values' numbers
      {"c", "a", "in", "--level", "x"},
      {"c", "a", "in", "--pack-mib", "-1"},
      {"c", "a", "in", "--recompress", "lepton"},
      {"x"},
      {"x", "a", "--cache-packs", "-1"},
      {"shell", "explode", "a"},
      {"shell", "0", "a"},
      {"shell", "add"},
      {"z", "a"},
      {"-j", "many", "l", "a"},
      {"l", "a", "--bogus"},
  };
  for (const auto& args : cases) {
    const auto outcome = parse(args);
    EXPECT_FALSE(outcome.cli.has_value()) << args[0];
    EXPECT_EQ(outcome.status, 2) << args[0];
    EXPECT_FALSE(outcome.err.empty()) << args[0];
  }
}

TEST(CommandLine, ConflictsAndBadNamesAreExplained) {
  // The first two cases give the conflicting options in opposite orders, yet both messages name
  // `--no-delta` first.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"c", "a", "in", "--no-delta", "--delta-max"}, "--no-delta excludes --delta-max\n"},
      {{"c", "a", "in", "--delta-basic", "--no-delta"}, "--no-delta excludes --delta-basic\n"},
      {{"c", "a", "in", "--chunking", "2"}, "--chunking: value 2 not in {auto,fixed,cdc}\n"},
      // In the parser's style, as every usage error.
      {{"help", "zz"}, "unknown command 'zz'\n"},
      {{"l", "-"}, "archives are read from files, not from standard input: give the archive's path\n"},
  };
  for (const auto& [args, first_line] : cases) {
    const auto outcome = parse(args);
    // Compares the first line with its newline. If `err` had no newline, `npos + 1` would wrap to
    // 0 and the empty text would fail the comparison.
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n') + 1), first_line);
  }
}

TEST(CommandLine, RecompressErrorNamesTheKind) {
  // The valid kind before the bad one shows that the message names the word at fault, not the
  // whole list.
  const auto outcome = parse({"c", "a", "in", "--recompress", "jpeg,lepton"});
  EXPECT_NE(outcome.err.find("unknown recompress kind \"lepton\""), std::string::npos) << outcome.err;
}

TEST(CommandLine, HelpVersionAndNoArguments) {
  // Without arguments the help is an error: it goes to `err` with status 2, where a request for
  // help gives `out` and status 0.
  const auto none = parse({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("dedup archiver for VM images, backups and file trees"), std::string::npos);

  for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"help"},
                           std::vector<std::string>{"c", "--help"}, std::vector<std::string>{"help", "x"}}) {
    const auto outcome = parse(args);
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(outcome.out.empty());
  }
  const auto help = parse({"--help"});
  EXPECT_NE(help.out.find("Create an archive"), std::string::npos);
  // `help` alone describes the program, not the help command.
  EXPECT_EQ(parse({"help"}).out, help.out);
  EXPECT_EQ(parse({"help", "c"}).out, parse({"c", "--help"}).out);
  EXPECT_EQ(help.out.find("shell"), std::string::npos);  // the shell helper is hidden
  // The parser accepts this option, as the conflict tests show, but the help leaves it out.
  EXPECT_EQ(parse({"c", "--help"}).out.find("--delta-basic"), std::string::npos);

  const auto version = parse({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kelp 2.0.0 (archive format RAZEZEZ2)\n");
}

TEST(CommandLine, HelpDescribesEverything) {
  // The commands come from the parser's own definition, so a new one is checked here without a
  // change to the test.
  const CommandLineInfo cli = describe_command_line();
  std::string all_help = parse({"--help"}).out;
  for (const CommandInfo& command : cli.commands) {
    EXPECT_FALSE(command.help.empty()) << command.name;
    // Pointers let one loop visit both vectors without copying them.
    for (const auto* arguments : {&command.positionals, &command.options}) {
      for (const ArgumentInfo& argument : *arguments) EXPECT_FALSE(argument.help.empty()) << command.name;
    }
    const std::string help = parse({command.name, "--help"}).out;
    // Collected so that the unwanted words below are searched for in the program's help and in
    // each command's help at once.
    all_help += help;
    // Every command shows -j, which it accepts after its name; the file-manager
    // helper and help itself take no threads.
    if (command.name != "shell" && command.name != "help") {
      EXPECT_NE(help.find("-j,--threads THREADS"), std::string::npos) << command.name;
    }
  }
  // Words that say nothing true on Linux, or nothing to a user.
  for (const char* word : {"Windows", "Explorer", "src/", "quillon", "TEXT", "REQUIRED"}) {
    EXPECT_EQ(all_help.find(word), std::string::npos) << word;
  }
  const std::string create = parse({"c", "--help"}).out;
  for (const char* value : {"auto", "fixed", "cdc"}) EXPECT_NE(create.find(value), std::string::npos) << value;
  for (const std::string& line : {std::string("l"), std::string("List the members of an archive")}) {
    EXPECT_NE(parse({"--help"}).out.find(line), std::string::npos);
  }
}

TEST(CommandLine, HelpFitsAnEightyColumnTerminal) {
  for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"c", "--help"},
                           std::vector<std::string>{"x", "--help"}, std::vector<std::string>{"shell", "--help"}}) {
    const std::string help = parse(args).out;
    // The program's about line is the one line kept whole.
    for (std::size_t start = args.size() == 1 ? help.find('\n') + 1 : 0, end; start < help.size(); start = end + 1) {
      end = help.find('\n', start);
      const std::string line = help.substr(start, end - start);
      // The left column of a long option name may pass the margin; its text
      // starts on the next line.
      if (line.find("  ") != 0 || line.find("  ", 2) != std::string::npos) {
        // The size is in bytes, so a character outside ASCII counts more than once and the check
        // is stricter than 80 columns.
        EXPECT_LE(line.size(), 80u) << line;
      }
    }
  }
}

}  // namespace
}  // namespace kelp::cli
