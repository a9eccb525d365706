/*
 * Turns byte counts into text and back, and checks or repairs UTF-8. The size printer relies on
 * the fixed-decimal formatter, while both UTF-8 functions walk their input with one shared
 * sequence decoder, so what the check accepts is exactly what the repair copies unchanged. No
 * state is kept between calls.
 */
#include "support/text.hpp"

#include <array>
#include <cstdio>

namespace kelp {

std::string fixed(double value, int digits) {
  char buffer[64];
  // Output past 63 characters is cut off; the largest size printed here, "16777216.00" for TiB,
  // fits easily.
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // A plain range test keeps the result independent of the locale and leaves UTF-8 bytes alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string human_size(std::uint64_t bytes) {
  static constexpr std::array<const char*, 5> units = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < units.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fixed(value, 2) + " " + units[unit];
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: value * 10 + digit
    // fits exactly when this does not hold.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (digits == 0) return std::nullopt;
  std::string_view unit = text.substr(digits);
  if (unit.empty()) return value;
  static constexpr std::string_view letters = "KMGT";
  const std::size_t power = letters.find(unit[0]);
  // Case matters: "K" and "KiB" pass, "k" and "KB" do not.
  if (power == std::string_view::npos || (unit.size() > 1 && unit.substr(1) != "iB")) return std::nullopt;
  // For "64M" the index is 1, so the shift is 20 and the result 67108864.
  const unsigned shift = 10 * static_cast<unsigned>(power + 1);
  if (value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

namespace {

// Length of the valid UTF-8 sequence starting at `at`, or 0 when the bytes there
// do not start one. `maximal` receives the length of the longest prefix that could
// still have become valid, which is what a lossy decoder replaces by one U+FFFD.
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::size_t& maximal) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  maximal = 1;
  if (lead < 0x80) return 1;
  std::size_t length;
  // Only the second byte has narrower bounds: E0 and F0 raise the low one against overlong forms,
  // ED lowers the high one against surrogates, F4 against values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return 0;
    const unsigned char c = byte(at + i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi) return 0;
    // For E2 82 41 this ends at 2, so the repair writes one U+FFFD and resumes at the 41.
    maximal = i + 1;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t maximal;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8_sequence(text, at, maximal);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t maximal;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8_sequence(text, at, maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // At least 1, so the loop always moves on.
      at += maximal;
    } else {
      out.append(text, at, n);
      at += n;
    }
  }
  return out;
}

}  // namespace kelp
