/*
 * Checks the three steps that turn what a user names into what gets stored: input paths become
 * member names, patterns leave members out, and list text is split into items. The cases are
 * tables of plain strings, and none of them needs a file on disk. Messages are compared in full,
 * so a change of wording shows here.
 */
#include "create/inputs.hpp"

#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace kelp::create {
namespace {

using Paths = std::vector<std::filesystem::path>;
using Names = std::vector<std::string>;

TEST(InputNames, LastNamesOrFullPathsMadeRelative) {
  const struct {
    Paths inputs;
    bool full_paths;
    Names names;
    bool stripped_root;
  } cases[] = {
      {{"a/b", "/c/d/", "e"}, false, {"b", "d", "e"}, false},
      {{"a/b", "./c//d/", "e"}, true, {"a/b", "c/d", "e"}, false},
      {{"/usr/share", "x"}, true, {"usr/share", "x"}, true},
      {{"/"}, true, {"root"}, false},  // nothing left of the path: named as without
      {{"a/b", "a/bc", "a/b.c"}, true, {"a/b", "a/bc", "a/b.c"}, false},
  };
  for (const auto& c : cases) {
    const auto names = input_member_names(c.inputs, c.full_paths);
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(names->names, c.names) << c.inputs.front();
    // Only a leading slash dropped from a full path counts as stripped: "/usr/share" sets the
    // flag, while "/c/d/" stored as "d" does not.
    EXPECT_EQ(names->stripped_root, c.stripped_root) << c.inputs.front();
  }
}

TEST(InputNames, RefusesNamesThatMeet) {
  const struct {
    Paths inputs;
    bool full_paths;
    std::string error;
  } cases[] = {
      {{"x/small", "y/small"}, false, "inputs x/small and y/small would both be stored as small"},
      {{"small", "small/"}, false, "inputs small and small/ would both be stored as small"},
      {{"a", "./a"}, true, "inputs a and ./a would both be stored as a"},
      {{"a/b/c", "a"}, true, "inputs a and a/b/c would both be stored as a/b/c"},
      {{"a/../b"}, true, "a/../b: a path with \"..\" cannot be stored as given"},
  };
  // Names also meet when one input lies inside another: walking "a" would store a/b/c a second
  // time. The message names "a" first although it was given last.
  for (const auto& c : cases) {
    const auto names = input_member_names(c.inputs, c.full_paths);
    ASSERT_FALSE(names) << c.error;
    EXPECT_EQ(names.error().message(), c.error);
  }
}

TEST(Excludes, MatchTheMemberPathOrItsLastName) {
  const ExcludePatterns patterns({"*.o", "src/build", "**/cache"});
  for (const char* member : {"x.o", "src/lib/x.o", "src/build", "cache", "a/b/cache"}) {
    EXPECT_TRUE(patterns.excludes(member)) << member;
  }
  for (const char* member : {"x.c", "src/build2", "lib/src/build", "a/cache2", "x.o/y"}) {
    EXPECT_FALSE(patterns.excludes(member)) << member;
  }
  EXPECT_FALSE(ExcludePatterns().excludes("anything"));
}

TEST(ListItems, LinesOrNulSeparated) {
  EXPECT_EQ(list_items("a\nb c\r\n\nd", false), (Names{"a", "b c", "d"}));
  // The length 7 is passed because the text holds NULs, at which a plain literal would end. The
  // empty item between the last two NULs is dropped.
  EXPECT_EQ(list_items(std::string_view("a\nb\0c\0\0", 7), true), (Names{"a\nb", "c"}));
  EXPECT_EQ(list_items("", false), Names{});
}

}  // namespace
}  // namespace kelp::create
