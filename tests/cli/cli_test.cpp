#include "cli/cli.hpp"

#include <gtest/gtest.h>

namespace kelp {
namespace {

ParseOutcome parse(std::vector<std::string> args) { return parse_command_line(args); }

template <class T>
T command_of(const ParseOutcome& outcome) {
  EXPECT_TRUE(outcome.cli.has_value()) << outcome.err;
  return outcome.cli ? std::get<T>(outcome.cli->command) : T{};
}

TEST(CommandLine, CreateDefaults) {
  const auto outcome = parse({"c", "backup", "docs", "photos"});
  const auto c = command_of<CreateOptions>(outcome);
  EXPECT_EQ(c.archive, "backup");
  EXPECT_EQ(c.inputs, (std::vector<std::filesystem::path>{"docs", "photos"}));
  EXPECT_EQ(c.level, 6);
  EXPECT_EQ(c.pack_mib, 8u);
  EXPECT_EQ(c.chunking, Chunking::Auto);
  EXPECT_EQ(c.cdc_avg_kib, 16u);
  EXPECT_TRUE(c.delta);
  EXPECT_TRUE(c.ref_packs);
  EXPECT_TRUE(c.bcj);
  EXPECT_FALSE(c.cold);
  EXPECT_EQ(c.recompress, (Recompress{.zip = true, .automatic = true}));
  EXPECT_FALSE(outcome.cli->threads.has_value());
}

TEST(CommandLine, CreateOptionsAndTheColdTier) {
  const auto cold = command_of<CreateOptions>(parse({"c", "a", "in", "--cold"}));
  EXPECT_EQ(cold.pack_mib, 64u);
  EXPECT_EQ(cold.recompress, (Recompress{.jpeg = true, .zip = true, .gz = true}));

  const auto cold8 = command_of<CreateOptions>(parse({"c", "a", "in", "--cold", "--pack-mib", "8"}));
  EXPECT_EQ(cold8.pack_mib, 8u);
  EXPECT_TRUE(cold8.cold);

  const auto c = command_of<CreateOptions>(
      parse({"c", "a", "in", "-l", "19", "--chunking", "fixed", "--cdc-avg-kib", "32", "--no-delta", "--no-ref-packs",
             "--no-bcj", "--recompress", "jpeg,png"}));
  EXPECT_EQ(c.level, 19);
  EXPECT_EQ(c.chunking, Chunking::Fixed);
  EXPECT_EQ(c.cdc_avg_kib, 32u);
  EXPECT_FALSE(c.delta);
  EXPECT_FALSE(c.ref_packs);
  EXPECT_FALSE(c.bcj);
  EXPECT_EQ(c.recompress, (Recompress{.jpeg = true, .png = true}));

  const auto out_of_range = command_of<CreateOptions>(parse({"c", "a", "in", "--level", "-3"}));
  EXPECT_EQ(out_of_range.level, -3);  // range checks belong to the create command
}

TEST(CommandLine, ThreadsBeforeOrAfterTheCommand) {
  for (const auto& args : {std::vector<std::string>{"-j", "4", "c", "a", "in"},
                           std::vector<std::string>{"c", "a", "-j", "4", "in"},
                           std::vector<std::string>{"c", "a", "in", "--threads", "4"},
                           std::vector<std::string>{"--threads=4", "l", "a"}}) {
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

  const auto defaults = command_of<ExtractCommand>(parse({"x", "a.kelp", "--no-verify", "--cache-packs", "0"}));
  EXPECT_EQ(defaults.out, ".");
  EXPECT_EQ(defaults.cache_packs, 0u);
  EXPECT_FALSE(defaults.verify);

  EXPECT_EQ(command_of<TestCommand>(parse({"t", "a.kelp"})).archive, "a.kelp");
  EXPECT_EQ(command_of<ListCommand>(parse({"l", "a.kelp"})).archive, "a.kelp");
  (void)command_of<LicensesCommand>(parse({"licenses"}));
  const auto shell = command_of<ShellCommand>(parse({"shell", "extract-here", "a.kelp", "b.kelp"}));
  EXPECT_EQ(shell.op, ShellOp::ExtractHere);
  EXPECT_EQ(shell.paths.size(), 2u);
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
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
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"c", "a", "in", "--no-delta", "--delta-max"}, "--no-delta excludes --delta-max\n"},
      {{"c", "a", "in", "--delta-basic", "--no-delta"}, "--no-delta excludes --delta-basic\n"},
      {{"c", "a", "in", "--chunking", "2"}, "--chunking: value 2 not in {auto,fixed,cdc}\n"},
  };
  for (const auto& [args, first_line] : cases) {
    const auto outcome = parse(args);
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n') + 1), first_line);
  }
}

TEST(CommandLine, RecompressErrorNamesTheKind) {
  const auto outcome = parse({"c", "a", "in", "--recompress", "jpeg,lepton"});
  EXPECT_NE(outcome.err.find("unknown recompress kind \"lepton\""), std::string::npos) << outcome.err;
}

TEST(CommandLine, HelpVersionAndNoArguments) {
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
  EXPECT_EQ(parse({"c", "--help"}).out.find("--delta-basic"), std::string::npos);

  const auto version = parse({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kelp 2.0.0 (archive format RAZEZEZ2)\n");
}

}  // namespace
}  // namespace kelp
