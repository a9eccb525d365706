// The folders and symbolic links of an extraction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/index.hpp"
#include "extract/apply_metadata.hpp"
#include "support/error.hpp"

namespace kelp::extract {

// Creates the folders `relative` (paths below `out_dir`, which exists, of names
// joined by '/'; repeats allowed) and all their ancestors, shallow level first, the
// folders of one level in parallel. Folders that exist as links or as anything but
// a folder are refused. Returns the folders it made (the others existed). Fails
// with the first "mkdir {}" error.
[[nodiscard]] Result<std::unordered_set<std::string>> make_folder_tree(const std::filesystem::path& out_dir,
                                                                       std::span<const std::string> relative);

struct FolderJob {
  std::string relative;  // below the output folder, names joined by '/'
  std::uint32_t entry = 0;  // number of its `Dir` entry
};

// Finishes each folder with `finisher` (owner, attributes, mode, time), deepest
// folders first, so that a folder is finished only after everything in it; the
// folders of one depth side by side. Fails, once all are done, with "chmod {}",
// or "{n} folders not finished" followed by each such error.
[[nodiscard]] Result<void> finish_folders(const std::filesystem::path& out_dir, std::span<const FolderJob> folders,
                                          MetadataApplier& finisher);

struct LinkJob {
  std::filesystem::path relative;  // below the output folder
  std::filesystem::path output;
  std::string target;  // as stored in the archive
  std::uint32_t entry = 0;  // number of its `Symlink` entry
};

// Creates the links in order on the calling thread. A link whose folders below
// `out_dir` include a link fails the command ("{}: path runs through a symlink");
// a link that cannot be made prints its warning and is counted. Returns the number
// of links not created. Each link made is finished by `finisher`.
[[nodiscard]] Result<std::uint64_t> make_symlinks(const std::filesystem::path& out_dir, std::span<const LinkJob> links,
                                                  MetadataApplier& finisher);

// The closing warning for `skipped` links not created (nothing when 0).
void warn_links_not_created(std::uint64_t skipped);

}  // namespace kelp::extract
