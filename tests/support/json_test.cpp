// JSON text for scripts. Documents as a whole are parsed by Python in the
// end-to-end tests of `l --json`, `c --json` and `t --json`.
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelp {
namespace {

TEST(JsonString, EscapesWhatJsonCannotHoldAsItIs) {
  // The entry with a nul passes its length, 18, because a std::string made from the literal alone
  // would end at that nul. DEL (0x7f) is expected unescaped, and the stray bytes 0xFF and 0xC3
  // become one replacement character each.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nend\r\ttab", "\"line\\nend\\r\\ttab\""},
      {std::string("nul\0one\x01 esc\x1b del\x7f", 18), "\"nul\\u0000one\\u0001 esc\\u001b del\x7f\""},
      {"caf\u00e9 \u2192", "\"caf\u00e9 \u2192\""},
      {"bad\xFF\xC3", "\"bad\uFFFD\uFFFD\""},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(json_string(text), json) << json;
}

TEST(JsonObject, WritesMembersInOrder) {
  JsonObject inner;
  inner.number("n", std::uint64_t{1});
  JsonObject object;
  // The largest 64-bit value would lose digits if it passed through a double, which is exact only
  // up to 2^53. 1.23456 with three decimals rounds to 1.235, and infinity, which JSON cannot
  // write, becomes null.
  object.number("big", std::uint64_t{18446744073709551615u})
      .number("negative", std::int64_t{-86400})
      .number("seconds", 1.23456, 3)
      .number("infinite", 1.0 / 0.0, 1)
      .string("key \"q\"", "v")
      .boolean("ok", true)
      .null("none")
      .object("inner", inner)
      .numbers("list", std::vector<std::uint64_t>{1, 2})
      .numbers("empty", {});
  EXPECT_EQ(object.text(),
            "{\"big\":18446744073709551615,\"negative\":-86400,\"seconds\":1.235,\"infinite\":null,"
            "\"key \\\"q\\\"\":\"v\",\"ok\":true,\"none\":null,\"inner\":{\"n\":1},\"list\":[1,2],\"empty\":[]}");
  EXPECT_EQ(JsonObject().text(), "{}");
}

}  // namespace
}  // namespace kelp
