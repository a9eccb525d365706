/*
 * Works out the names inputs are stored under and filters members and lists by text alone.
 * input_member_names builds one name per input, from the whole path or its last component, and
 * checks the full set for clashes only once it is complete. The file system is consulted just for
 * inputs whose own path yields no name.
 */
#include "create/inputs.hpp"

#include <unordered_map>

#include "platform/platform.hpp"
#include "support/glob.hpp"

namespace kelp::create {
namespace {

// Tries the path as written first, so a link named directly keeps its own name; only a path such
// as "." is resolved.
Result<std::string> final_component_name(const std::filesystem::path& input) {
  if (auto name = platform::final_name(input)) return *name;
  const auto canonical = KELP_TRY(platform::canonical_path(input).context("reading " + input.string()));
  if (auto name = platform::final_name(canonical)) return *name;
  return std::string("root");
}

struct FullName {
  std::string name;  // empty when nothing is left of the path
  bool stripped_root = false;
};

// The path as given, relative: "/usr/./share/" becomes "usr/share".
Result<FullName> full_path_name(const std::filesystem::path& input) {
  const std::string& text = input.native();
  FullName full{.stripped_root = text.starts_with('/')};
  // The bound includes text.size(), so a trailing "/" gives one last empty component, which is
  // dropped like those between doubled slashes. For "/usr/./share/" the components are "", "usr",
  // ".", "share" and "".
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view component(text.data() + start, end - start);
    if (component == "..") return fail(text + ": a path with \"..\" cannot be stored as given");
    if (!component.empty() && component != ".") {
      if (!full.name.empty()) full.name += '/';
      full.name += component;
    }
    start = end + 1;
  }
  return full;
}

std::unexpected<Error> collision(const std::filesystem::path& a, const std::filesystem::path& b,
                                 const std::string& name) {
  return fail("inputs " + a.string() + " and " + b.string() + " would both be stored as " + name);
}

// Two inputs with one name, or one stored again below another's name.
Result<void> check_distinct(const std::vector<std::filesystem::path>& inputs, const std::vector<std::string>& names) {
  // The keys are views into `names`, which must stay unchanged while the map is in use.
  std::unordered_map<std::string_view, std::size_t> first_with;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto [earlier, added] = first_with.try_emplace(names[i], i);
    if (!added) return collision(inputs[earlier->second], inputs[i], names[i]);
  }
  // Runs after the map is full, so the order of the inputs does not matter. For "a/b/c" it looks
  // up "a" and then "a/b"; "ab" does not clash with "a", since only cuts at a "/" are tried.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
      if (const auto outer = first_with.find(name.substr(0, slash)); outer != first_with.end()) {
        return collision(inputs[outer->second], inputs[i], names[i]);
      }
    }
  }
  return {};
}

}  // namespace

Result<InputNames> input_member_names(const std::vector<std::filesystem::path>& inputs, bool full_paths) {
  InputNames result;
  result.names.reserve(inputs.size());
  for (const std::filesystem::path& input : inputs) {
    std::string name;
    if (full_paths) {
      FullName full = KELP_TRY(full_path_name(input));
      // An input such as "/" leaves no path and is named below instead, so it does not count as
      // stripped.
      result.stripped_root |= full.stripped_root && !full.name.empty();
      name = std::move(full.name);
    }
    if (name.empty()) name = KELP_TRY(final_component_name(input));
    result.names.push_back(std::move(name));
  }
  KELP_TRY(check_distinct(inputs, result.names));
  return result;
}

bool ExcludePatterns::excludes(std::string_view member) const {
  const std::size_t slash = member.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? member : member.substr(slash + 1);
  for (const std::string& pattern : patterns_) {
    if (glob_match(pattern, member) || glob_match(pattern, name)) return true;
  }
  return false;
}

std::vector<std::string> list_items(std::string_view text, bool nul_separated) {
  const char separator = nul_separated ? '\0' : '\n';
  std::vector<std::string> items;
  while (!text.empty()) {
    // Without a further separator find returns npos, and min makes the rest of the text the last
    // item.
    const std::size_t end = std::min(text.find(separator), text.size());
    std::string_view item = text.substr(0, end);
    // With NUL separators a "\r" is part of the item and stays.
    if (!nul_separated && item.ends_with('\r')) item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return items;
}

}  // namespace kelp::create
