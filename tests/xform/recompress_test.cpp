/*
 * Checks how a comma list of recompress kinds becomes a set of flags, how an unknown kind is
 * reported, and which flags the defaults set with and without a cold tier.
 */
#include "xform/recompress.hpp"

#include <gtest/gtest.h>

namespace kelp::xform {
namespace {

TEST(Recompress, ParsesCommaListsOfKinds) {
  // Naming zip beside auto clears the automatic flag that auto alone sets, while auto,jpeg keeps
  // it. Blank items are skipped, so " gzip , ,png " gives just gz and png.
  const std::pair<const char*, Recompress> cases[] = {
      {"jpeg", {.jpeg = true}},
      {"JPG", {.jpeg = true}},
      {"zip", {.zip = true}},
      {"gz,png", {.gz = true, .png = true}},
      {" gzip , ,png ", {.gz = true, .png = true}},
      {"all", {.jpeg = true, .zip = true, .gz = true, .png = true}},
      {"auto", {.zip = true, .automatic = true}},
      {"auto,zip", {.zip = true}},
      {"auto,jpeg", {.jpeg = true, .zip = true, .automatic = true}},
      {"none", {}},
      {"off", {}},
      {"", {}},
      {"\xC2\xA0jpeg\xE3\x80\x80", {.jpeg = true}},  // Unicode white space is trimmed
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parse_recompress(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(Recompress, UnknownKindIsQuotedAsGiven) {
  const std::pair<const char*, const char*> cases[] = {
      {"jpeg, Lepton ", "unknown recompress kind \"Lepton\" (expected jpeg,zip,gz,png,all,auto,none)"},
      {"a\"b", "unknown recompress kind \"a\\\"b\" (expected jpeg,zip,gz,png,all,auto,none)"},
      {"x\x01", "unknown recompress kind \"x\\u{1}\" (expected jpeg,zip,gz,png,all,auto,none)"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_recompress(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), message);
  }
}

TEST(Recompress, DefaultsDependOnTheColdTier) {
  // The automatic flag goes with the absence of a cold tier; png stays off either way.
  EXPECT_EQ(default_recompress(false), (Recompress{.zip = true, .automatic = true}));
  EXPECT_EQ(default_recompress(true), (Recompress{.jpeg = true, .zip = true, .gz = true}));
}

}  // namespace
}  // namespace kelp::xform
