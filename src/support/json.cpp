/*
 * Builds JSON text by appending to strings. Each adder turns its value into finished JSON and
 * hands it to `member`, which writes separator, key and value and returns the object so that calls
 * can be chained. The braces are added only when the text is asked for, so members can still be
 * added afterwards.
 */
#include "support/json.hpp"

#include <cmath>
#include <cstdio>

#include "support/text.hpp"

namespace kelp {

std::string json_string(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (const char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// `json` goes in verbatim, so it must already be valid JSON. A repeated key is written again, not
// replaced.
JsonObject& JsonObject::member(std::string_view key, std::string_view json) {
  if (!members_.empty()) members_ += ',';
  members_ += json_string(key);
  members_ += ':';
  members_ += json;
  return *this;
}

JsonObject& JsonObject::number(std::string_view key, std::uint64_t value) { return member(key, std::to_string(value)); }
JsonObject& JsonObject::number(std::string_view key, std::int64_t value) { return member(key, std::to_string(value)); }
JsonObject& JsonObject::number(std::string_view key, double value, int digits) {
  // JSON has no notation for infinity or NaN.
  return member(key, std::isfinite(value) ? fixed(value, digits) : "null");
}
JsonObject& JsonObject::string(std::string_view key, std::string_view value) {
  return member(key, json_string(value));
}
JsonObject& JsonObject::boolean(std::string_view key, bool value) { return member(key, value ? "true" : "false"); }
JsonObject& JsonObject::null(std::string_view key) { return member(key, "null"); }
JsonObject& JsonObject::object(std::string_view key, const JsonObject& value) { return member(key, value.text()); }
JsonObject& JsonObject::numbers(std::string_view key, std::span<const std::uint64_t> values) {
  std::string list = "[";
  for (const std::uint64_t value : values) {
    // More than the "[" means a number came before; no values give "[]".
    if (list.size() > 1) list += ',';
    list += std::to_string(value);
  }
  list += ']';
  return member(key, list);
}

}  // namespace kelp
