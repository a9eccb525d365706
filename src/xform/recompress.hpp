// The `--recompress` selection: which format-aware transforms a create run may use.
#pragma once

#include <array>
#include <string_view>

#include "support/error.hpp"

namespace kelp::xform {

struct Recompress {
  bool jpeg = false;  // JPEG files may be stored as JPEG XL streams
  bool zip = false;   // zip-family files may be stored as a deflate-container stream
  bool gz = false;    // gzip files likewise
  bool png = false;   // PNG files likewise
  bool automatic = false;  // zip files only when their members equal loose input files
  bool operator==(const Recompress&) const = default;
};

// The words of the comma list, as help and shell completion offer them.
inline constexpr std::array<std::string_view, 7> RECOMPRESS_WORDS = {"jpeg", "zip", "gz", "png", "all", "auto", "none"};

// Parses a comma list of jpeg, zip, gz, png, all, auto, none (items trimmed of
// white space, compared in ASCII lower case, empty items skipped; "jpg", "gzip" and
// "off" are accepted too). "auto" turns zip on in automatic mode unless "zip" (or
// "all") is also given. Fails with "unknown recompress kind \"{}\"
// (expected jpeg,zip,gz,png,all,auto,none)".
[[nodiscard]] Result<Recompress> parse_recompress(std::string_view text);

// The selection without `--recompress`: jpeg, zip and gz for the cold tier,
// otherwise zip in automatic mode.
[[nodiscard]] Recompress default_recompress(bool cold);

}  // namespace kelp::xform
