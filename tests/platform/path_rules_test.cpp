/*
 * Feeds archive paths to windows_path, linux_path and output_path and checks the filesystem path
 * or the error message that comes back. Table tests pass a rule and its rows to expect_accepted or
 * expect_refused, so the same two helpers serve both platforms' rules. Expected refusals are whole
 * messages, mostly built by unsafe(), so a change of wording in a rule shows up here as well as a
 * change of behaviour. The last test has no table of expected results and compares output_path
 * with linux_path directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.hpp"

namespace kelp::platform {
namespace {

using namespace std::string_literals;

using PathRule = Result<std::filesystem::path> (*)(std::string_view);

struct Accepted {
  std::string archive_path;
  std::string relative;
};

struct Refused {
  std::string archive_path;
  std::string message;
};

// Runs one rule over its rows and compares the result byte for byte, so a rule that normalised an
// accepted path would fail. The ASSERT guards the dereference below it; when it fails it leaves
// this helper only, skipping the remaining rows while the calling test carries on.
void expect_accepted(PathRule rule, const std::vector<Accepted>& cases) {
  for (const auto& [archive_path, relative] : cases) {
    const auto result = rule(archive_path);
    ASSERT_TRUE(result) << archive_path << ": " << result.error().message();
    EXPECT_EQ(result->native(), relative) << archive_path;
  }
}

void expect_refused(PathRule rule, const std::vector<Refused>& cases) {
  for (const auto& [archive_path, message] : cases) {
    const auto result = rule(archive_path);
    // The streamed text is evaluated only when the assertion fails, which is exactly when the
    // result holds a path to print.
    ASSERT_FALSE(result) << archive_path << " became " << result->native();
    EXPECT_EQ(result.error().message(), message) << archive_path;
    // The single message has to carry the whole explanation, with no nested causes.
    EXPECT_TRUE(result.error().causes().empty()) << archive_path;
  }
}

// Builds the message for a refusal that blames one component: unsafe("a/", "empty component")
// gives "unsafe path in archive: a/: empty component". The path goes in raw, control characters
// included; only the problem text shows them escaped. Taking std::string keeps embedded NUL bytes.
std::string unsafe(const std::string& archive_path, const std::string& problem) {
  return "unsafe path in archive: " + archive_path + ": " + problem;
}

// Each near miss differs from a device name by a little: com10 has a digit too many, lpt has none,
// conin lacks its $. The superscript row splits its literal because a hex escape swallows every
// hex digit after it, so "\xB90" would be read as one oversized escape.
TEST(WindowsPath, AcceptsOrdinaryNamesAndNearMissesOfDeviceNames) {
  expect_accepted(windows_path, {
                                    {"a/b/c.txt", "a/b/c.txt"},
                                    {"single", "single"},
                                    {".hidden", ".hidden"},
                                    {"dir/.hidden/x", "dir/.hidden/x"},
                                    {"...x", "...x"},
                                    {"a b/c.d.e", "a b/c.d.e"},
                                    {"\xC3\xA9t\xC3\xA9/na\xC3\xAFve", "\xC3\xA9t\xC3\xA9/na\xC3\xAFve"},
                                    {"com10", "com10"},
                                    {"auxiliary", "auxiliary"},
                                    {"conin", "conin"},
                                    {"nul1", "nul1"},
                                    {"lpt", "lpt"},
                                    {"COM\xC2\xB9" "0", "COM\xC2\xB9" "0"},  // superscript then a digit
                                    {"LPT\xC2\xB4", "LPT\xC2\xB4"},           // an acute accent, not a digit
                                    {"xcon", "xcon"},
                                    {"con_1.txt", "con_1.txt"},
                                });
}

// These two messages don't go through unsafe(), since no single component is named. The invalid
// byte 0xFF is shown as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
TEST(WindowsPath, RefusesEmptyAndNonUtf8PathsWithoutComponentContext) {
  expect_refused(windows_path, {
                                   {"", "empty path in archive"},
                                   {"a\xFF/b",
                                    "path in archive is not UTF-8 (can't be created on Windows): a\xEF\xBF\xBD/b"},
                               });
}

// Leading, doubled and trailing slashes all appear as an empty component: "/etc/x" splits into "",
// "etc" and "x", so absolute paths need no message of their own. The check looks at components,
// not at where the path resolves, so "a/.." is refused too.
TEST(WindowsPath, RefusesComponentsThatLeaveTheOutputFolder) {
  expect_refused(windows_path, {
                                   {"a//b", unsafe("a//b", "empty component")},
                                   {"/etc/x", unsafe("/etc/x", "empty component")},
                                   {"a/", unsafe("a/", "empty component")},
                                   {"a/./b", unsafe("a/./b", "relative component .")},
                                   {"../x", unsafe("../x", "relative component ..")},
                                   {"a/..", unsafe("a/..", "relative component ..")},
                               });
}

// The raw strings hold the escape as the reader sees it, a backslash and a letter. The s suffix on
// "nul\0" matters: without it the string would stop at the NUL and the row would test the name
// "nul" instead.
TEST(WindowsPath, ShowsARefusedCharacterEscapedBetweenQuotes) {
  expect_refused(windows_path, {
                                   {"a:b", unsafe("a:b", "character ':' not allowed")},
                                   {"tab\there", unsafe("tab\there", R"(character '\t' not allowed)")},
                                   {"cr\r", unsafe("cr\r", R"(character '\r' not allowed)")},
                                   {"nl\n", unsafe("nl\n", R"(character '\n' not allowed)")},
                                   {"nul\0"s, unsafe("nul\0"s, R"(character '\0' not allowed)")},
                                   {"\x01", unsafe("\x01", R"(character '\u{1}' not allowed)")},
                                   {"x\x1F", unsafe("x\x1F", R"(character '\u{1f}' not allowed)")},
                                   {"back\\slash", unsafe("back\\slash", R"(character '\\' not allowed)")},
                                   {"say\"hi\"", unsafe("say\"hi\"", R"(character '"' not allowed)")},
                                   {"*", unsafe("*", "character '*' not allowed")},
                                   {"a<b", unsafe("a<b", "character '<' not allowed")},
                                   {"a>b", unsafe("a>b", "character '>' not allowed")},
                                   {"why?", unsafe("why?", "character '?' not allowed")},
                                   {"a|b", unsafe("a|b", "character '|' not allowed")},
                               });
}

// "dir./x" shows that the check covers directories as well as the last component. "..." is refused
// here, not as a relative component, which means exactly "." or "..".
TEST(WindowsPath, RefusesTrailingDotsAndSpaces) {
  expect_refused(windows_path, {
                                   {"name.", unsafe("name.", "trailing dot or space")},
                                   {"name ", unsafe("name ", "trailing dot or space")},
                                   {"dir./x", unsafe("dir./x", "trailing dot or space")},
                                   {"...", unsafe("...", "trailing dot or space")},
                               });
}

// The name is judged by what precedes the first dot, ignoring case and spaces before that dot:
// "NUL.tar.gz" counts as NUL and "aux .txt" as aux. Superscript one, two and three count as
// digits.
TEST(WindowsPath, RefusesReservedDeviceNamesShowingTheWholeComponent) {
  std::vector<Refused> cases;
  // The explicit std::string type converts each literal, which the concatenations with "dir/"
  // below rely on.
  for (const std::string component : {"aux", "AUX.h", "aux .txt", "com0", "COM9", "lpt\xC2\xB9.txt", "CONOUT$",
                                      "conin$", "Com1.log", "lpt\xC2\xB2 .x", "COM\xC2\xB3", "con.txt", "prn",
                                      "NUL.tar.gz", "LpT5"}) {
    // The message repeats the component as written, extension and case included: "dir/Com1.log"
    // ends in "reserved device name Com1.log", not just "Com1".
    cases.push_back({"dir/" + component, unsafe("dir/" + component, "reserved device name " + component)});
  }
  expect_refused(windows_path, cases);
}

// Pins the order of checks. Components are taken from left to right, and one component passes all
// its checks before the next is looked at: in "ok/com1/a:b" the device name wins although
// characters are checked earlier within a component. Inside a component the order is characters,
// then trailing dot or space, then device name.
TEST(WindowsPath, FirstFailingCheckDecides) {
  expect_refused(windows_path, {
                                   {"../a:b", unsafe("../a:b", "relative component ..")},  // earlier component
                                   {"a:.", unsafe("a:.", "character ':' not allowed")},    // before trailing dot
                                   {"con.", unsafe("con.", "trailing dot or space")},      // before device name
                                   {"ok/com1/a:b", unsafe("ok/com1/a:b", "reserved device name com1")},
                               });
}

// A backslash is an ordinary character here, not a separator, and "..." is a plain name because
// only "." and ".." are relative.
TEST(LinuxPath, AcceptsNamesThatOnlyWindowsRefuses) {
  expect_accepted(linux_path, {
                                  {"a/b/c.txt", "a/b/c.txt"},
                                  {"con.txt", "con.txt"},
                                  {"a:b", "a:b"},
                                  {"trailing.", "trailing."},
                                  {"trailing ", "trailing "},
                                  {"back\\slash/tab\there", "back\\slash/tab\there"},
                                  {"...", "..."},
                                  {".hidden", ".hidden"},
                              });
}

// NUL is refused because system calls end a path there, so "a\0b" would name "a".
TEST(LinuxPath, RefusesWhatCouldLeaveTheOutputFolderOrCannotBeAName) {
  expect_refused(linux_path,
                 {
                     {"", "empty path in archive"},
                     // Nothing of Windows in what Linux says.
                     {"\xFF", "path in archive is not UTF-8: \xEF\xBF\xBD"},
                     {"..", unsafe("..", "relative component ..")},
                     {"a/../../b", unsafe("a/../../b", "relative component ..")},
                     {"./a", unsafe("./a", "relative component .")},
                     {"a//b", unsafe("a//b", "empty component")},
                     {"/etc/passwd", unsafe("/etc/passwd", "empty component")},
                     {"a/", unsafe("a/", "empty component")},
                     {"a\0b"s, unsafe("a\0b"s, R"(character '\0' not allowed)")},
                 });
}

// The samples include "con.txt" and "a:b", which windows_path refuses and linux_path accepts, so
// an output_path following the Windows rules would fail here.
TEST(OutputPath, FollowsTheLinuxRules) {
  for (const std::string archive_path : {"con.txt", "a:b", "..", "a//b", ""}) {
    const auto linux_result = linux_path(archive_path);
    const auto output_result = output_path(archive_path);
    // Both results must agree before the branch below, which tests only linux_result and then
    // reads the value or error of both.
    ASSERT_EQ(output_result.has_value(), linux_result.has_value()) << archive_path;
    if (linux_result) {
      EXPECT_EQ(*output_result, *linux_result);
    } else {
      EXPECT_EQ(output_result.error().message(), linux_result.error().message());
    }
  }
}

}  // namespace
}  // namespace kelp::platform
