#include "extract/output_tree.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "extract/pieces.hpp"
#include "extract/tasks.hpp"
#include "platform/platform.hpp"
#include "support/progress.hpp"
#include "support/text.hpp"

namespace kelp::extract {
namespace {

void warn(const std::string& line) { progress::warn("warning: " + line + "\n"); }

// An existing link among the folders of a link's path would carry the new link,
// and anything written through it later, outside the output folder.
bool runs_through_symlink(const std::filesystem::path& out_dir, const std::filesystem::path& relative) {
  for (auto folder = relative.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (platform::is_symlink(out_dir / folder)) return true;
  }
  return false;
}

// Whether the link was created; the warnings say why not.
Result<bool> make_symlink(const std::filesystem::path& out_dir, const LinkJob& link) {
  if (runs_through_symlink(out_dir, link.relative)) return fail(link.output.string() + ": path runs through a symlink");
  KELP_TRY(platform::make_folders(link.output.parent_path()));
  platform::remove_file(link.output);
  if (!is_valid_utf8(link.target)) {
    warn(link.output.string() + ": symlink target is not UTF-8, link skipped");
    return false;
  }
  if (auto made = platform::create_symlink(link.target, link.output); !made) {
    warn(link.output.string() + ": symlink not created (" + made.error().message() + "), skipped");
    return false;
  }
  return true;
}

}  // namespace

Result<void> make_folder_tree(const std::filesystem::path& out_dir, std::span<const std::string> relative) {
  // Folders by depth, each once: an ancestor is a prefix of the folder's own text.
  std::unordered_set<std::string_view> seen;
  std::vector<std::vector<std::string_view>> levels;
  for (const std::string& folder : relative) {
    for (std::string_view at = folder; !at.empty(); at = parent_folder(at)) {
      if (!seen.insert(at).second) break;  // its ancestors are in already
      const auto depth = static_cast<std::size_t>(std::ranges::count(at, '/'));
      if (levels.size() <= depth) levels.resize(depth + 1);
      levels[depth].push_back(at);
    }
  }
  for (const std::vector<std::string_view>& level : levels) {
    KELP_TRY(run_parallel(level.size(), [&](std::size_t i) { return platform::make_folder(out_dir / level[i]); }));
  }
  return {};
}

Result<std::uint64_t> make_symlinks(const std::filesystem::path& out_dir, std::span<const LinkJob> links) {
  std::uint64_t skipped = 0;
  for (const LinkJob& link : links) {
    const bool made = KELP_TRY(make_symlink(out_dir, link));
    if (!made) ++skipped;
  }
  return skipped;
}

void warn_links_not_created(std::uint64_t skipped) {
  if (skipped == 0) return;
  warn(std::to_string(skipped) +
       " symlink(s) not created (each is named above with the reason)");
}

}  // namespace kelp::extract
