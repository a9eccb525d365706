// The manual page and the completions made from the command-line definition.
#include "cli/docs.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace kelp::cli {
namespace {

std::string text_of(const std::filesystem::path& path) {
  const ByteVector bytes = testing::read_file(path);
  return {bytes.begin(), bytes.end()};
}

// A name as roff writes it: bold, with the hyphens that can be copied.
std::string in_roff(const std::string& name) {
  std::string escaped;
  for (const char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
  return "\\fB" + escaped + "\\fR";
}

// The drift check: the page that the build installs names every command and every
// option of the parser, so an option added to the parser and missing from the
// page fails here.
TEST(ManualPage, NamesEveryCommandAndOption) {
  const std::string page = text_of(std::filesystem::path(KELP_DOCS_DIR) / "kelp.1");
  ASSERT_FALSE(page.empty());
  const CommandLineInfo cli = describe_command_line();
  for (const ArgumentInfo& option : cli.options) {
    for (const std::string& name : option.names) EXPECT_NE(page.find(in_roff(name)), std::string::npos) << name;
  }
  for (const CommandInfo& command : cli.commands) {
    EXPECT_NE(page.find(".SS \"" + in_roff("kelp " + command.name)), std::string::npos) << command.name;
    for (const ArgumentInfo& option : command.options) {
      for (const std::string& name : option.names) {
        EXPECT_NE(page.find(in_roff(name)), std::string::npos) << command.name << " " << name;
      }
    }
    for (const ArgumentInfo& positional : command.positionals) {
      EXPECT_NE(page.find("\\fI" + positional.value_name + "\\fR"), std::string::npos) << positional.value_name;
    }
  }
  for (const char* section : {".SH EXIT STATUS", ".SH ENVIRONMENT", "KELP_XFORM_DEBUG", "KELP_SHELL_NOPAUSE"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section;
  }
  EXPECT_EQ(page.find("delta\\-basic"), std::string::npos);  // a hidden switch stays out
}

CommandLineInfo small_cli() {
  return {.program = "kelp",
          .about = "kelp \u2014 tagline: what it is",
          .version = "kelp 9.1 (format)",
          .options = {{.names = {"-j", "--threads"}, .value_name = "THREADS", .help = "Worker threads"}},
          .commands = {{.name = "c",
                        .help = "Create",
                        .positionals = {{.value_name = "ARCHIVE", .help = ".kelp is added", .required = true},
                                        {.value_name = "INPUTS", .help = "What to store", .required = true, .repeats = true}},
                        .options = {{.names = {"-j", "--threads"}, .value_name = "THREADS", .help = "Worker threads"},
                                    {.names = {"--mode"},
                                     .value_name = "MODE",
                                     .help = "How",
                                     .default_value = "a",
                                     .kind = ValueKind::Choice,
                                     .choices = {"a", "b"},
                                     .excludes = {"--other"}}}}}};
}

TEST(ManualPage, FillsTheMarkersOfTheProse) {
  const auto page = manual_page(small_cli(), ".\\\" prose\n@HEADER@\n.SH OPTIONS\n@OPTIONS@\nText.\n@COMMAND c@\n");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(*page,
            ".\\\" prose\n"
            ".TH KELP 1 \"\" \"kelp 9.1\" \"User Commands\"\n.nh\n.ad l\n"
            ".SH NAME\nkelp \\- tagline: what it is\n"
            ".SH SYNOPSIS\n\\fBkelp\\fR [\\fIOPTIONS\\fR] \\fICOMMAND\\fR ...\n"
            ".br\n\\fBkelp c\\fR [\\fIOPTIONS\\fR] \\fIARCHIVE\\fR \\fIINPUTS\\fR...\n"
            ".SH OPTIONS\n.TP\n\\fB\\-j\\fR, \\fB\\-\\-threads\\fR \\fITHREADS\\fR\nWorker threads.\n"
            "Text.\n"
            ".SS \"\\fBkelp c\\fR [\\fIOPTIONS\\fR] \\fIARCHIVE\\fR \\fIINPUTS\\fR...\"\nCreate.\n"
            // A help text that starts with a dot is not taken for a request.
            ".TP\n\\fIARCHIVE\\fR\n\\&.kelp is added.\n"
            ".TP\n\\fIINPUTS\\fR\nWhat to store.\n"
            // -j is described once, with the program's options.
            ".TP\n\\fB\\-\\-mode\\fR \\fIMODE\\fR\nHow. One of: \\fBa\\fR, \\fBb\\fR. Default: \\fBa\\fR. "
            "Not together with \\fB\\-\\-other\\fR.\n");
}

TEST(ManualPage, EveryCommandNeedsItsPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"@HEADER@\n", "the manual page has no @COMMAND c@"},
      {"@COMMAND c@\n@COMMAND z@\n", "unknown marker @COMMAND z@"},
      {"@COMMAND c@\n@FOOTER@\n", "unknown marker @FOOTER@"},
  };
  for (const auto& [prose, message] : cases) {
    const auto page = manual_page(small_cli(), prose);
    ASSERT_FALSE(page) << prose;
    EXPECT_EQ(page.error().message(), message);
  }
}

}  // namespace
}  // namespace kelp::cli
