// The names the helper gives: absolute paths as the user sees them, the archive or
// folder name a selection suggests, and the first free numbered variant of a name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace kelp::shell {

// `path` made absolute against the current folder, without resolving links: "."
// components and repeated or trailing separators are dropped, ".." is kept. Fails
// with the operating-system error when the current folder cannot be read.
[[nodiscard]] Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// Where add writes the archive of a selection, and its name without ".kelp".
struct ArchivePlace {
  std::filesystem::path folder;
  std::string name;
  bool operator==(const ArchivePlace&) const = default;
};

// The place for the archive of `selection` (absolute paths, at least one): beside
// the first item, named after it when it is alone, after the common parent folder
// when all share it, else "archive"; a root is archived into itself. Fails with
// "{}: a drive root can only be archived on its own" for a root among several items.
[[nodiscard]] Result<ArchivePlace> archive_place(const std::vector<std::filesystem::path>& selection);

// The name of the folder that extract-to makes for the archive named `file_name`:
// without a ".kelp" ending in any letter case, else without its last extension.
[[nodiscard]] std::string extract_folder_name(std::string_view file_name);

// Creates a new object at `path`: false when something already stands there.
using CreateNew = Result<bool> (*)(const std::filesystem::path& path);

// Reserves the first free one of "{name}{suffix}", "{name} (2){suffix}", ...,
// "{name} (9999){suffix}" in `folder` with `create`, skipping names that exist or
// that another process takes first. Fails with "creating {}" caused by the
// system's error, or with "no free name for {}{} in {}" (name, suffix, folder).
[[nodiscard]] Result<std::filesystem::path> reserve_free_name(const std::filesystem::path& folder,
                                                              const std::string& name, std::string_view suffix,
                                                              CreateNew create);

}  // namespace kelp::shell
