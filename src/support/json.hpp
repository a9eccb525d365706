// Writing JSON for scripts: `kelp l --json`, and the figures of `c` and `t`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelp {

// `text` as a JSON string, quotes included. Quotes, backslashes and control
// characters are escaped; bytes that are not valid UTF-8 become U+FFFD, so the
// result is always a valid document whatever the bytes.
[[nodiscard]] std::string json_string(std::string_view text);

// One JSON object, written member by member in the order given.
class JsonObject {
 public:
  JsonObject& number(std::string_view key, std::uint64_t value);
  JsonObject& number(std::string_view key, std::int64_t value);
  // `value` with `digits` decimals.
  JsonObject& number(std::string_view key, double value, int digits);
  JsonObject& string(std::string_view key, std::string_view value);
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& null(std::string_view key);
  JsonObject& object(std::string_view key, const JsonObject& value);
  // An array of numbers.
  JsonObject& numbers(std::string_view key, std::span<const std::uint64_t> values);

  // The object's text, "{...}".
  [[nodiscard]] std::string text() const { return "{" + members_ + "}"; }

 private:
  JsonObject& member(std::string_view key, std::string_view json);
  std::string members_;
};

}  // namespace kelp
