// What a create run takes in besides the content of its files: the member name
// each input is stored under, the check that no two inputs would be stored under
// one name, the patterns of paths left out, and lists of paths or patterns read
// from a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kelp::create {

struct InputNames {
  std::vector<std::string> names;  // one per input, in order
  bool stripped_root = false;      // a leading "/" was dropped from a full path
};

// The member name of each input: its final component, or, with `full_paths`, its
// path as given made relative, as tar stores it (the leading "/" and every "."
// component dropped). An input that has neither (".", "/") is named after the
// final component of its canonical path, or "root" for the root. Fails, before
// anything is read, with "inputs {a} and {b} would both be stored as {name}" when
// two inputs would get one name or, with `full_paths`, one would be stored again
// inside the other; with "{input}: a path with \"..\" cannot be stored as given"
// (with `full_paths`); or with "reading {}" caused by the system error when a
// canonical path cannot be resolved.
[[nodiscard]] Result<InputNames> input_member_names(const std::vector<std::filesystem::path>& inputs,
                                                    bool full_paths);

// Patterns of members to leave out: a member is left out when a pattern (see
// `glob_match`) matches its whole member path or its final name.
class ExcludePatterns {
 public:
  ExcludePatterns() = default;
  explicit ExcludePatterns(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  [[nodiscard]] bool excludes(std::string_view member) const;

 private:
  std::vector<std::string> patterns_;
};

// The items of a list's text: one a line (a final line end is optional, and a
// "\r" before it is dropped), or, with `nul_separated`, one per NUL byte, as
// `find -print0` writes them. Empty items are dropped.
[[nodiscard]] std::vector<std::string> list_items(std::string_view text, bool nul_separated);

}  // namespace kelp::create
