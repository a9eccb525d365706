/*
 * Runs glob_match over a table of patterns, paths and expected answers, then over patterns with
 * many stars. A failing row prints its pattern and path, so the row can be found.
 */
#include "support/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelp {
namespace {

TEST(Glob, MatchesAsAShellDoesWithDoubleStarsAcrossFolders) {
  const struct {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"*.o", "main.o", true},
      {"*.o", "src/main.o", false},  // one component only
      {"src/*.o", "src/main.o", true},
      {"*", "", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "a\xC3\xA9""c", true},  // a whole UTF-8 character
      {"[abc]x", "bx", true},
      {"[!abc]x", "bx", false},
      {"[^abc]x", "dx", true},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[]]", "]", true},
      {"[a", "[a", true},  // no closing bracket: plain characters
      {"[/]", "/", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"build/**", "build/a/b/c.o", true},
      {"build/**", "build", false},
      {"**/cache", "cache", true},
      {"**/cache", "home/u/cache", true},
      {"**/cache", "home/u/cache2", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"**", "any/thing", true},
      {"**.log", "var/log/x.log", true},
      {"x", "xx", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

// With no "b" in the path, a matcher that backtracks over every star would try each way of
// splitting a thousand letters among a dozen stars before it could say no. The test sets no time
// limit of its own; such a matcher shows as a run that does not end.
TEST(Glob, ManyStarsStayQuick) {
  const std::string path(1000, 'a');
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*b", path));
  EXPECT_FALSE(glob_match("**a**a**a**a**a**a**a**b", path));
}

}  // namespace
}  // namespace kelp
