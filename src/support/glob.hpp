// Shell-style patterns for member paths ("*.o", "build/**", "**/cache"), as
// --exclude takes them.
#pragma once

#include <string_view>

namespace kelp {

// Whether `pattern` matches all of `path`, a "/"-separated path. `*` matches any
// run of characters within one component, `?` one character that is not "/",
// `[abc]`, `[a-z]` and `[!a-z]` (or `[^a-z]`) one character of a class that is
// not "/", `**` any run of characters across components, and `**/` also no
// folder at all (so "**/x" matches "x" and "a/b/x"). A backslash takes the
// character after it as it is. Characters are compared as bytes; `?` and a class
// take a whole UTF-8 character. Each pair of positions in pattern and path is
// tried once, so no pattern takes exponential time.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view path);

}  // namespace kelp
