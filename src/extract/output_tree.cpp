#include "extract/output_tree.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <unordered_map>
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

Result<std::unordered_set<std::string>> make_folder_tree(const std::filesystem::path& out_dir,
                                                         std::span<const std::string> relative) {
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
  std::unordered_set<std::string> made;
  for (const std::vector<std::string_view>& level : levels) {
    const auto fresh = std::make_unique<bool[]>(level.size());
    KELP_TRY(run_parallel(level.size(), [&](std::size_t i) -> Result<void> {
      fresh[i] = KELP_TRY(platform::make_folder(out_dir / level[i]));
      return {};
    }));
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (fresh[i]) made.emplace(level[i]);
    }
  }
  return made;
}

Result<void> finish_folders(const std::filesystem::path& out_dir, std::span<const FolderJob> folders,
                            MetadataApplier& finisher) {
  // Of two entries for one folder the later one wins, as for files.
  std::unordered_map<std::string_view, const FolderJob*> last;
  for (const FolderJob& folder : folders) last[folder.relative] = &folder;
  std::vector<std::vector<const FolderJob*>> levels;
  for (const auto& [relative, folder] : last) {
    const auto depth = static_cast<std::size_t>(std::ranges::count(relative, '/'));
    if (levels.size() <= depth) levels.resize(depth + 1);
    levels[depth].push_back(folder);
  }
  // Deepest level first, the folders of one level side by side. A folder that
  // cannot be finished does not keep the others from being finished.
  MemberFailures failures;
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    KELP_TRY(run_parallel(level->size(), [&](std::size_t i) -> Result<void> {
      const FolderJob& folder = *(*level)[i];
      const std::filesystem::path path = out_dir / folder.relative;
      auto finished = [&]() -> Result<void> {
        const UniqueFd fd = KELP_TRY(platform::open_folder(path));
        return finisher.finish(fd.get(), folder.entry, path.string());
      }();
      if (!finished) failures.add(folder.entry, std::move(finished.error()).context("chmod " + path.string()));
      return {};
    }));
  }
  return std::move(failures).result("folders not finished");
}

Result<std::uint64_t> make_symlinks(const std::filesystem::path& out_dir, std::span<const LinkJob> links,
                                    MetadataApplier& finisher) {
  std::uint64_t skipped = 0;
  for (const LinkJob& link : links) {
    const bool made = KELP_TRY(make_symlink(out_dir, link));
    if (made) {
      finisher.finish_link(link.output, link.entry);
    } else {
      ++skipped;
    }
  }
  return skipped;
}

void warn_links_not_created(std::uint64_t skipped) {
  if (skipped == 0) return;
  warn(std::to_string(skipped) +
       " symlink(s) not created (each is named above with the reason)");
}

}  // namespace kelp::extract
