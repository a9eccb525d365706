/*
 * Checks how errors travel through `Result`: KELP_TRY passes a value on or returns the error from
 * the enclosing function, `context` puts a new message in front and moves the old one into the
 * causes, and `render_report` prints both. Two small parsers supply a function that fails and a
 * caller that adds context. The last test covers the boundary where exceptions become errors.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace kelp {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_digits(std::string_view text) {
  int sum = 0;
  // For "1x" the first digit adds 1, then KELP_TRY leaves the function with the error for `x` and
  // the partial sum is dropped. The context string is built for each character, even on success,
  // which `with_context` avoids.
  for (const char c : text) sum += KELP_TRY(parse_digit(c).context("reading " + std::string(text)));
  return sum;
}

TEST(Error, TryPassesValuesAndReturnsErrorsWithContext) {
  EXPECT_EQ(*sum_digits("123"), 6);
  const auto failed = sum_digits("1x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "reading 1x");
  EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"not a digit: x"});
}

TEST(Error, WithContextBuildsTheMessageOnlyOnFailure) {
  int built = 0;
  const auto ok = parse_digit('4').with_context([&] {
    ++built;
    return std::string("unused");
  });
  EXPECT_EQ(*ok, 4);
  EXPECT_EQ(built, 0);
}

TEST(Error, ReportWithoutCauses) { EXPECT_EQ(render_report(Error("level must be 1..=22")), "Error: level must be 1..=22\n"); }

TEST(Error, ReportWithOneCauseIsIndentedByFourSpaces) {
  const Error error = Error("No such file or directory (os error 2)").context("open a.kelp");
  EXPECT_EQ(render_report(error), "Error: open a.kelp\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(Error, ReportNumbersTwoOrMoreCausesInFiveColumns) {
  Error error = Error("root cause");
  // The last context becomes the message, so the causes are level 9 down to level 0 and then the
  // root: eleven, numbered 0 to 10, enough to show that two-digit numbers stay right-aligned.
  for (int i = 0; i < 11; ++i) error = std::move(error).context("level " + std::to_string(i));
  const std::string report = render_report(error);
  // 11 is the length of "Caused by:\n", so the comparison includes that line.
  EXPECT_EQ(report.substr(0, report.find("Caused by:\n") + 11), "Error: level 10\n\nCaused by:\n");
  EXPECT_NE(report.find("\n    0: level 9\n"), std::string::npos);
  EXPECT_NE(report.find("\n    9: level 0\n"), std::string::npos);
  EXPECT_NE(report.find("\n   10: root cause\n"), std::string::npos);
}

TEST(Error, CausedByAppendsTheWholeChainOfTheCause) {
  const Error cause = Error("inner").context("middle");
  const Error error = Error("corrupt index").caused_by(cause);
  EXPECT_EQ(error.causes(), (std::vector<std::string>{"middle", "inner"}));
}

TEST(Error, OsErrorNamesTheCode) { EXPECT_EQ(os_error(2).message(), "No such file or directory (os error 2)"); }

TEST(Catching, TurnsEscapingExceptionsIntoErrors) {
  EXPECT_EQ(catching([]() -> Result<int> { return 7; }).value(), 7);
  EXPECT_EQ(catching([]() -> Result<int> { return fail("plain"); }).error().message(), "plain");
  EXPECT_EQ(catching([]() -> Result<int> { throw std::bad_alloc(); }).error().message(), "out of memory");
  EXPECT_EQ(catching([]() -> Result<void> { throw std::runtime_error("library"); }).error().message(), "library");
  // An int has no `what()` to take a message from, hence the fixed text.
  EXPECT_EQ(catching([]() -> Result<void> { throw 42; }).error().message(), "unknown exception");
}

}  // namespace
}  // namespace kelp
