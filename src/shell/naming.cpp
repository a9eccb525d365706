/*
 * Turns selected paths into a name for an archive or an output folder, and claims a free one on
 * disk. Paths are first made absolute and cleaned, because the other functions split them into
 * parent folder and final name. The derived names end in `trim_name` or its fallback "archive", so
 * they are not empty. `reserve_free_name` then creates the file or folder through the function it
 * is given, adding a number while the name is taken.
 */
#include "shell/naming.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <ranges>
#include <system_error>

#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "support/text.hpp"

namespace kelp::shell {

// Cuts dots and white space from the end only: "notes. ." becomes "notes" and ".config" stays.
// Text with nothing else in it, or empty text, becomes "archive".
std::string trim_name(std::string_view text) {
  const std::size_t kept = text.find_last_not_of(". \t\n\v\f\r");
  if (kept == std::string_view::npos) return "archive";
  return std::string(text.substr(0, kept + 1));
}

namespace {

// The first attempt carries no number, so the last name tried ends in "(9999)".
constexpr int NAME_ATTEMPTS = 9999;

// `name` cut at its last ".", unless that dot is its first character.
std::string without_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The folder an item lies in, when it has one and a name of its own.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& item) {
  // The parent path of a root is the root itself, so without this test "/" would count as lying in
  // "/".
  if (!platform::final_name(item)) return std::nullopt;
  return item.parent_path();
}

// The archive name of a root: its letters and digits (a drive letter elsewhere;
// "/" has none).
std::string root_name(const std::filesystem::path& root) {
  std::string letters;
  std::ranges::copy_if(root.string(), std::back_inserter(letters),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  return trim_name(letters);
}

std::string name_of_common_parent(const std::vector<std::filesystem::path>& selection,
                                  const std::filesystem::path& folder) {
  // An item without a parent yields an empty optional, which equals no folder, so it makes the
  // name "archive".
  const bool shared = std::ranges::all_of(selection, [&](const auto& item) { return parent_of(item) == folder; });
  if (!shared) return "archive";
  return trim_name(platform::final_name(folder).value_or(""));
}

}  // namespace

// Rebuilds the path without "." and the empty part a trailing slash leaves: "/a/./b/" becomes
// "/a/b", whose final name is "b". Parts named ".." are kept.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return fail(os_error(error.value()));
  std::filesystem::path clean = absolute.root_path();
  for (const auto& part : absolute.relative_path()) {
    if (!part.empty() && part != ".") clean /= part;
  }
  return clean;
}

// Needs a non-empty selection. The archive goes into the first item's folder, even when the others
// lie elsewhere.
Result<ArchivePlace> archive_place(const std::vector<std::filesystem::path>& selection) {
  const std::filesystem::path& first = selection.front();
  const auto folder = parent_of(first);
  if (!folder) {
    if (selection.size() > 1) return fail(first.string() + ": a drive root can only be archived on its own");
    return ArchivePlace{first, root_name(first)};
  }
  if (selection.size() > 1) return ArchivePlace{*folder, name_of_common_parent(selection, *folder)};
  const std::string name = *platform::final_name(first);
  // A dot in a folder's name is no extension: the folder "v1.2" gives "v1.2", the file "v1.2"
  // gives "v1".
  return ArchivePlace{*folder, trim_name(platform::is_folder_following_links(first) ? name : without_extension(name))};
}

// "My.Data.KELP" gives "My.Data" and "old.zip" gives "old". The second trim handles what the cut
// exposes: "notes .kelp" leaves "notes " and then "notes".
std::string extract_folder_name(std::string_view file_name) {
  std::string name = trim_name(file_name);
  constexpr std::string_view ENDING = ".kelp";
  if (name.size() > ENDING.size() && ascii_lower(name.substr(name.size() - ENDING.size())) == ENDING) {
    name.resize(name.size() - ENDING.size());
  } else {
    name = without_extension(name);
  }
  return trim_name(name);
}

// Tries "data.kelp", then "data (2).kelp" and so on. When `create` returns false the next number
// is tried, while an error from it ends the search.
Result<std::filesystem::path> reserve_free_name(const std::filesystem::path& folder, const std::string& name,
                                                std::string_view suffix, CreateNew create) {
  for (int n = 1; n <= NAME_ATTEMPTS; ++n) {
    std::string candidate = name;
    if (n > 1) candidate += " (" + std::to_string(n) + ")";
    candidate += suffix;
    const std::filesystem::path path = folder / candidate;
    if (platform::identity_at(path)) continue;
    const bool created = KELP_TRY(create(path).with_context([&] { return "creating " + path.string(); }));
    if (created) return path;
  }
  return fail("no free name for " + name + std::string(suffix) + " in " + folder.string());
}

}  // namespace kelp::shell
