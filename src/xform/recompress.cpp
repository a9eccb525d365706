/*
 * Turns a comma-separated list of words into the set of recompress kinds to apply, and supplies
 * the set for when a cold or other default is wanted. Each item is trimmed of Unicode white space
 * and matched in lower case; the first unknown one fails the whole list, with the item escaped for
 * the message. The helpers share no state.
 */
#include "xform/recompress.hpp"

#include <string>

#include "support/text.hpp"

namespace kelp::xform {
namespace {

// `at` must lie inside `text`. `length` is the matched character's byte count, and 1 when nothing
// matches.
bool is_white_space(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[at]);
  length = 1;
  if (byte == ' ' || (byte >= '\t' && byte <= '\r')) return true;
  // The non-ASCII white space characters of Unicode, by their UTF-8 bytes.
  static constexpr std::string_view wide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view candidate : wide) {
    if (text.substr(at, candidate.size()) == candidate) {
      length = candidate.size();
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view text) {
  std::size_t length;
  while (!text.empty() && is_white_space(text, 0, length)) text.remove_prefix(length);
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // Scan back to the start of the last character, then test it.
    std::size_t last = text.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    // The length test keeps malformed endings: for a space followed by a stray 0x80 the scan stops
    // at the space, but 1 byte does not reach the end, so nothing is cut.
    if (is_white_space(text, last, length) && last + length == text.size()) {
      text.remove_suffix(length);
      trimmed = true;
    }
  }
  return text;
}

// The item in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view item) {
  std::string out = "\"";
  for (const char c : item) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (byte >= 16) out += hex[byte >> 4];
          out += hex[byte & 15];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string expected_words() {
  std::string words;
  for (const std::string_view word : RECOMPRESS_WORDS) {
    if (!words.empty()) words += ',';
    words += word;
  }
  return words;
}

}  // namespace

// Items only add kinds: "none", "off" and empty items change nothing, so "jpeg,none" still selects
// jpeg and a trailing comma is accepted.
Result<Recompress> parse_recompress(std::string_view text) {
  Recompress result;
  bool zip_explicit = false;
  bool auto_requested = false;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    const std::string word = ascii_lower(item);
    if (word.empty() || word == "none" || word == "off") {
    } else if (word == "jpeg" || word == "jpg") {
      result.jpeg = true;
    } else if (word == "zip") {
      zip_explicit = true;
    } else if (word == "gz" || word == "gzip") {
      result.gz = true;
    } else if (word == "png") {
      result.png = true;
    } else if (word == "all") {
      result.jpeg = result.gz = result.png = zip_explicit = true;
    } else if (word == "auto") {
      auto_requested = true;
    } else {
      return fail("unknown recompress kind " + quoted(item) + " (expected " + expected_words() + ")");
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // An explicit zip, also through "all", overrides "auto" in any order: "auto" gives zip with
  // automatic set, "zip,auto" gives zip without it.
  result.zip = zip_explicit || auto_requested;
  result.automatic = auto_requested && !zip_explicit;
  return result;
}

// The result when not cold equals that of parsing "auto".
Recompress default_recompress(bool cold) {
  if (cold) return {.jpeg = true, .zip = true, .gz = true};
  return {.zip = true, .automatic = true};
}

}  // namespace kelp::xform
