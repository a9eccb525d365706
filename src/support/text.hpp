// Text helpers shared by every command: sizes for humans and UTF-8 handling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelp {

// A byte count in binary units with two decimals: divided by 1024 while it is at
// least 1024, at most four times ("512.00 B", "1.50 KiB", "4096.00 TiB").
[[nodiscard]] std::string human_size(std::uint64_t bytes);

// A byte count written as digits with an optional binary unit: K, M, G or T, each
// optionally followed by "iB" ("64M", "1GiB", "4096"); nothing when `text` is not
// such a count or it overflows 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_size(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD, the way a lossy
// decoder shows names that are not valid text.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

// `text` with ASCII letters lower-cased (other bytes unchanged).
[[nodiscard]] std::string ascii_lower(std::string_view text);

// `value` with `digits` decimals ("%.*f").
[[nodiscard]] std::string fixed(double value, int digits);

}  // namespace kelp
