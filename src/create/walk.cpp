#include "create/walk.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "support/pool.hpp"
#include "support/progress.hpp"
#include "support/text.hpp"

namespace kelp::create {
namespace {

// Where an item of a walk lies: the indices of the items that lead to it, from the
// input's walk down. Positions compare in walk order.
using WalkPosition = std::vector<std::uint32_t>;

// The position of the earliest error that one input's walk has met so far: folders
// after it need no walk, as the walk fails before it reaches them.
class EarliestError {
 public:
  void note(WalkPosition at) {
    const std::scoped_lock lock(mutex_);
    if (!earliest_ || at < *earliest_) earliest_ = std::move(at);
  }
  [[nodiscard]] bool precedes(const WalkPosition& folder) const {
    const std::scoped_lock lock(mutex_);
    return earliest_ && *earliest_ < folder;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<WalkPosition> earliest_;
};

// One folder's walk: what it holds, in walk order, with the walk of each subfolder
// right after the subfolder's own entry. Folders are walked side by side; the
// result is read back in order, so the list and the first error are those of a
// walk one folder after the other.
struct FolderWalk {
  struct Warning {
    std::string text;
    bool skipped = false;  // it names a path left out as unreadable
  };
  // An entry, a subfolder's walk, a warning to print, or the error that ended the
  // folder's walk.
  using Item = std::variant<WalkEntry, std::unique_ptr<FolderWalk>, Warning, Error>;
  std::vector<Item> items;

  // Adds the (empty) walk of a subfolder.
  FolderWalk& add_folder() {
    return *std::get<std::unique_ptr<FolderWalk>>(items.emplace_back(std::make_unique<FolderWalk>()));
  }
};

Result<void> check_name(std::string_view component, std::string_view shown_path) {
  if (is_valid_utf8(component)) return {};
  return fail(lossy_utf8(shown_path) + ": file name is not valid Unicode (not archivable)");
}

// The item for an object the walk met: its entry, or a warning for what cannot be
// archived.
FolderWalk::Item item_for(const std::filesystem::path& source, const std::string& member,
                          const platform::Metadata& meta) {
  WalkEntry entry{source, member, meta.mtime, meta.size, meta.mode, WalkKind::RegularFile, meta, {}};
  switch (meta.kind) {
    case platform::ObjectKind::Directory:
      entry.kind = WalkKind::Directory;
      break;
    case platform::ObjectKind::Symlink:
      entry.kind = WalkKind::Symlink;
      break;
    case platform::ObjectKind::RegularFile:
      break;
    case platform::ObjectKind::Fifo:
    case platform::ObjectKind::CharDevice:
    case platform::ObjectKind::BlockDevice:
      // Never opened: a FIFO would hang the run and a device's content is not a
      // file's content. Only the node itself is kept.
      entry.kind = WalkKind::Special;
      break;
    case platform::ObjectKind::Other:
      return FolderWalk::Warning{"warning: " + source.string() + ": not a regular file, skipped\n"};
  }
  // Attributes that cannot be read are not kept; the content still is.
  if (auto xattrs = platform::read_xattrs(source)) entry.xattrs = std::move(*xattrs);
  return entry;
}

FolderWalk::Warning unreadable(const std::filesystem::path& source, const Error& error) {
  return {unreadable_warning(source, error), true};
}

// The walk of folder `folder` (member path `member`, at `position`) into `out`,
// each subfolder as a task of its own.
struct FolderTask {
  TaskTree& tree;
  const WalkOptions& options;
  EarliestError& earliest_error;
  std::filesystem::path folder;
  std::string member;
  WalkPosition position;
  FolderWalk& out;

  void operator()() const {
    if (earliest_error.precedes(position)) return;
    if (auto interrupted = platform::check_interrupt(); !interrupted) return fail_with(std::move(interrupted.error()));
    auto names = platform::list_folder(folder);
    if (!names && options.skip_unreadable) {
      out.items.push_back(unreadable(folder, names.error()));
      return;
    }
    if (!names) return fail_with(std::move(names.error()).context("reading " + folder.string()));
    for (const std::string& name : *names) {
      std::filesystem::path source = folder / name;
      std::string child = member + "/" + name;
      // Left out before anything of it is read.
      if (options.excludes.excludes(child)) continue;
      if (auto valid = check_name(name, child); !valid) return fail_with(std::move(valid.error()));
      auto meta = platform::read_metadata(source);
      if (!meta && options.skip_unreadable) {
        out.items.push_back(unreadable(source, meta.error()));
        continue;
      }
      if (!meta) return fail_with(std::move(meta.error()).context("reading " + source.string()));
      out.items.push_back(item_for(source, child, *meta));
      if (meta->kind == platform::ObjectKind::Directory) {
        WalkPosition below = position;
        below.push_back(static_cast<std::uint32_t>(out.items.size()));
        FolderWalk& sub = out.add_folder();
        tree.spawn(
            FolderTask{tree, options, earliest_error, std::move(source), std::move(child), std::move(below), sub});
      }
    }
  }

  // Ends the folder's walk with `error`.
  void fail_with(Error error) const {
    WalkPosition at = position;
    at.push_back(static_cast<std::uint32_t>(out.items.size()));
    out.items.emplace_back(std::move(error));
    earliest_error.note(std::move(at));
  }
};

class Walker {
 public:
  explicit Walker(const WalkOptions& options) : options_(options) {}

  // Walks `input`, stored as `name`.
  Result<void> walk_input(const std::filesystem::path& input, const std::string& name) {
    if (options_.excludes.excludes(name)) return {};
    KELP_TRY(check_name(name, name));
    FolderWalk walk;
    auto read = platform::read_metadata(input);
    if (!read && options_.skip_unreadable) {
      walk.items.push_back(unreadable(input, read.error()));
      return record_walk(walk);
    }
    const platform::Metadata meta = KELP_TRY(std::move(read).context("reading " + input.string()));
    walk.items.push_back(item_for(input, name, meta));
    const bool walk_through =
        meta.kind == platform::ObjectKind::Directory ||
        (meta.kind == platform::ObjectKind::Symlink && platform::is_folder_following_links(input));
    if (walk_through) {
      const auto at = static_cast<std::uint32_t>(walk.items.size());
      FolderWalk& below = walk.add_folder();
      EarliestError earliest_error;
      run_task_tree(
          [&](TaskTree& tree) { FolderTask{tree, options_, earliest_error, input, name, {at}, below}(); });
    }
    return record_walk(walk);
  }

  // Folders in walk order, then files in their sorted order, then links.
  Walked ordered() && {
    sort_files();
    Walked walked{.entries = std::move(folders_), .skipped = skipped_};
    std::vector<WalkEntry>& list = walked.entries;
    list.reserve(list.size() + files_.size() + links_.size() + specials_.size());
    std::move(files_.begin(), files_.end(), std::back_inserter(list));
    std::move(links_.begin(), links_.end(), std::back_inserter(list));
    std::move(specials_.begin(), specials_.end(), std::back_inserter(list));
    return walked;
  }

 private:
  // Records what `walk` found in walk order, and prints its warnings, up to its
  // first error.
  Result<void> record_walk(FolderWalk& walk) {
    for (FolderWalk::Item& item : walk.items) {
      if (auto* entry = std::get_if<WalkEntry>(&item)) {
        record(std::move(*entry));
      } else if (auto* below = std::get_if<std::unique_ptr<FolderWalk>>(&item)) {
        KELP_TRY(record_walk(**below));
      } else if (auto* warning = std::get_if<FolderWalk::Warning>(&item)) {
        progress::warn(warning->text);
        skipped_ += warning->skipped;
      } else {
        return fail(std::move(std::get<Error>(item)));
      }
    }
    return {};
  }

  void record(WalkEntry entry) {
    switch (entry.kind) {
      case WalkKind::Directory:
        folders_.push_back(std::move(entry));
        break;
      case WalkKind::Symlink:
        links_.push_back(std::move(entry));
        break;
      case WalkKind::RegularFile:
        files_.push_back(std::move(entry));
        break;
      case WalkKind::Special:
        specials_.push_back(std::move(entry));
        break;
    }
  }

  static std::string_view name_of(const std::string& member) {
    const std::size_t slash = member.rfind('/');
    return slash == std::string::npos ? std::string_view(member) : std::string_view(member).substr(slash + 1);
  }

  // Files of one type side by side share packs and delta bases: by lower-case
  // extension (none first), then name, then member path, equal ones in walk order.
  // The keys are built once per file, not once per comparison.
  void sort_files() {
    struct Key {
      bool has_extension;
      std::string extension;
      std::string_view name;
      std::string_view path;
      std::size_t walked;
      auto operator<=>(const Key&) const = default;
    };
    std::vector<Key> keys;
    keys.reserve(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const std::string_view name = name_of(files_[i].archive_path);
      const auto extension = file_extension(name);
      keys.push_back({extension.has_value(), ascii_lower(extension.value_or("")), name, files_[i].archive_path, i});
    }
    std::sort(keys.begin(), keys.end());
    std::vector<WalkEntry> sorted;
    sorted.reserve(files_.size());
    for (const Key& key : keys) sorted.push_back(std::move(files_[key.walked]));
    files_ = std::move(sorted);
  }

  const WalkOptions& options_;
  std::vector<WalkEntry> folders_, files_, links_, specials_;
  std::uint64_t skipped_ = 0;
};

bool is_x86_elf(Bytes head) {
  static constexpr std::array<std::uint8_t, 4> magic = {0x7F, 'E', 'L', 'F'};
  if (!std::equal(magic.begin(), magic.end(), head.begin())) return false;
  const bool little_endian = head[5] == 1;
  const auto type = load_le<std::uint16_t>(head.data() + 16);
  const auto machine = load_le<std::uint16_t>(head.data() + 18);
  return little_endian && (type == 2 || type == 3) && (machine == 3 || machine == 62);
}

bool is_x86_pe(Bytes head, std::uint64_t size) {
  if (size < 64 || head[0] != 'M' || head[1] != 'Z') return false;
  const std::uint64_t header = load_le<std::uint32_t>(head.data() + 60);
  if (header + 6 > head.size()) return false;
  static constexpr std::array<std::uint8_t, 4> signature = {'P', 'E', 0, 0};
  if (!std::equal(signature.begin(), signature.end(), head.begin() + static_cast<std::ptrdiff_t>(header))) {
    return false;
  }
  const auto machine = load_le<std::uint16_t>(head.data() + header + 4);
  return machine == 0x014C || machine == 0x8664;
}

}  // namespace

Result<Walked> walk_inputs(const std::vector<std::filesystem::path>& inputs, const WalkOptions& options) {
  const InputNames names = KELP_TRY(input_member_names(inputs, options.full_paths));
  if (names.stripped_root) progress::warn("warning: removing leading \"/\" from member names\n");
  Walker walker(options);
  for (std::size_t i = 0; i < inputs.size(); ++i) KELP_TRY(walker.walk_input(inputs[i], names.names[i]));
  return std::move(walker).ordered();
}

std::string unreadable_warning(const std::filesystem::path& source, const Error& error) {
  return "warning: " + source.string() + ": cannot be read, skipped (" + error.message() + ")\n";
}

Result<std::vector<WalkEntry>> walk_inputs(const std::vector<std::filesystem::path>& inputs) {
  return std::move(KELP_TRY(walk_inputs(inputs, WalkOptions{})).entries);
}

std::optional<std::string_view> file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

bool is_disk_image(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 10> extensions = {"img", "raw",  "vhd", "vdi",  "iso",
                                                                  "hdd", "bin",  "vmdk", "vhdx", "qcow2"};
  const std::string name = path.filename().string();
  const auto ext = file_extension(name);
  if (!ext) return false;
  return std::find(extensions.begin(), extensions.end(), ascii_lower(*ext)) != extensions.end();
}

CodeKind code_kind_of(const std::filesystem::path& path, Bytes head, std::uint64_t size) {
  if (is_disk_image(path)) return CodeKind::DiskImage;
  if (size < 20 || head.size() < 20) return CodeKind::Plain;
  if (is_x86_elf(head) || is_x86_pe(head.first(std::min<std::size_t>(head.size(), 4096)), size)) {
    return CodeKind::Executable;
  }
  return CodeKind::Plain;
}

Result<std::string> symlink_target(const std::filesystem::path& source) {
  std::string target = KELP_TRY(platform::read_symlink(source).context("reading " + source.string()));
  if (!is_valid_utf8(target)) return fail(lossy_utf8(target) + ": symlink target is not valid Unicode");
  std::replace(target.begin(), target.end(), '\\', '/');
  return target;
}

}  // namespace kelp::create
