/*
 * Decides whether a pattern covers a whole path by backtracking over two positions, one in the
 * pattern and one in the path. `match` guards `step`, which consumes one pattern element and calls
 * `match` again for the rest, so dead ends land in one shared table. Runs are tried from the
 * shortest up. A match counts only when both strings end together.
 */
#include "support/glob.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace kelp {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The end of the UTF-8 character that starts at `at`.
std::size_t character_end(std::string_view text, std::size_t at) {
  // Starting past the first byte guarantees progress even on a stray continuation byte.
  std::size_t end = at + 1;
  while (end < text.size() && is_continuation(text[end])) ++end;
  return end;
}

struct ClassMatch {
  bool matched = false;
  std::size_t pattern_end = 0;  // just past the closing "]"
};

// The class that opens at `pattern[at]` ("["), tried on the character at
// `path[from, to)`; nothing when the "[" opens no class (no closing "]"), and
// then it is an ordinary character.
std::optional<ClassMatch> match_class(std::string_view pattern, std::size_t at, std::string_view character) {
  std::size_t p = at + 1;
  const bool negated = p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^');
  if (negated) ++p;
  bool matched = false;
  bool first = true;
  // `first` lets a "]" right after the opening be a member: "[]a]" holds "]" and "a".
  while (p < pattern.size() && (pattern[p] != ']' || first)) {
    first = false;
    std::size_t low_end = character_end(pattern, p);
    std::string_view low = pattern.substr(p, low_end - p);
    if (low == "\\" && low_end < pattern.size()) {
      p = low_end;
      low_end = character_end(pattern, p);
      low = pattern.substr(p, low_end - p);
    }
    p = low_end;
    std::string_view high = low;
    // A "-" just before the closing "]" makes no range, so "[a-]" holds "a" and "-".
    if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
      const std::size_t high_end = character_end(pattern, p + 1);
      high = pattern.substr(p + 1, high_end - p - 1);
      p = high_end;
    }
    // String views compare as unsigned bytes, which for UTF-8 is also code point order.
    if (low <= character && character <= high && low.size() == character.size()) matched = true;
  }
  if (p >= pattern.size()) return std::nullopt;
  // For "[!a-c]" tried on "b", `matched` and `negated` are both true, so the result is false and
  // the pattern goes on at 6.
  return ClassMatch{matched != negated, p + 1};
}

class Matcher {
 public:
  Matcher(std::string_view pattern, std::string_view path)
      : pattern_(pattern), path_(path), failed_((pattern.size() + 1) * (path.size() + 1), false) {}

  bool match(std::size_t p, std::size_t t) {
    std::vector<bool>::reference known_failure = failed_[p * (path_.size() + 1) + t];
    if (known_failure) return false;
    const bool matched = step(p, t);
    // Only failures need storing, since a success returns straight through all callers.
    if (!matched) known_failure = true;
    return matched;
  }

 private:
  bool step(std::size_t p, std::size_t t) {
    if (p == pattern_.size()) return t == path_.size();
    const char c = pattern_[p];
    if (c == '*') {
      if (p + 1 < pattern_.size() && pattern_[p + 1] == '*') return any_folders(p + 2, t);
      // Within one component.
      for (std::size_t end = t;; ++end) {
        if (match(p + 1, end)) return true;
        if (end == path_.size() || path_[end] == '/') return false;
      }
    }
    if (t == path_.size()) return false;
    if (c == '?') return path_[t] != '/' && match(p + 1, character_end(path_, t));
    if (c == '[') {
      const std::size_t end = character_end(path_, t);
      // An unclosed "[" falls through to the literal comparison below.
      if (const auto class_match = match_class(pattern_, p, path_.substr(t, end - t))) {
        return path_[t] != '/' && class_match->matched && match(class_match->pattern_end, end);
      }
    }
    std::size_t literal = p;
    if (c == '\\' && p + 1 < pattern_.size()) literal = p + 1;
    return pattern_[literal] == path_[t] && match(literal + 1, t + 1);
  }

  // `**` ends at `p`: it takes any run of characters, and "**/" also none.
  bool any_folders(std::size_t p, std::size_t t) {
    if (p < pattern_.size() && pattern_[p] == '/' && match(p + 1, t)) return true;
    for (std::size_t end = t; end <= path_.size(); ++end) {
      if (match(p, end)) return true;
    }
    return false;
  }

  std::string_view pattern_;
  std::string_view path_;
  std::vector<bool> failed_;  // (pattern position, path position) pairs known not to match
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) { return Matcher(pattern, path).match(0, 0); }

}  // namespace kelp
