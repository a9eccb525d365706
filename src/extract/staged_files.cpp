/*
 * Gives each output a slot with a temporary file beside it and an atomic state: `create` marks and
 * opens it, then `finish` renames it or `discard` removes it. The constructor publishes the set in
 * a global pointer, through which `remove_unfinished_outputs` unlinks whatever is still marked
 * Created.
 */
#include "extract/staged_files.hpp"

#include <unistd.h>

#include "extract/pieces.hpp"

namespace kelp::extract {
namespace {

// The set of the extraction running now; the signal-safe removal reads it.
std::atomic<const StagedFiles*> current_set{nullptr};

}  // namespace

std::string temporary_name(std::string_view output, std::string_view tag) {
  static const std::string prefix = ".kelp-" + std::to_string(platform::process_number()) + "-";
  const std::string_view folder = parent_folder(output);
  std::string name = prefix + std::string(tag) + ".part";
  // A path without a '/' lies in the current folder.
  if (folder.empty() && output.find('/') == std::string_view::npos) return name;
  // For "/f" the folder is empty as well, but the added '/' keeps the name in the root folder.
  return std::string(folder) + "/" + name;
}

StagedFiles::StagedFiles(const std::vector<std::string>& outputs, std::vector<bool> in_new_folder,
                         std::optional<platform::FileIdentity> keep)
    : outputs_(outputs),
      in_new_folder_(std::move(in_new_folder)),
      states_(std::make_unique<std::atomic<std::uint8_t>[]>(outputs.size())),
      keep_(keep) {
  // The names are built up front, so that removal from a signal handler has nothing to allocate.
  temporaries_.reserve(outputs.size());
  for (std::size_t slot = 0; slot < outputs.size(); ++slot) {
    temporaries_.push_back(temporary_name(outputs[slot], std::to_string(slot)));
    states_[slot].store(Absent);
  }
  // Published last: from here on a handler may read the names and states.
  current_set.store(this);
}

StagedFiles::~StagedFiles() {
  // Withdrawn first, so that a handler starting later does not reach members being destroyed.
  current_set.store(nullptr);
  remove_unfinished();
}

Result<UniqueFd> StagedFiles::create(std::size_t slot, std::uint64_t size) {
  if (!in_new_folder_[slot]) KELP_TRY(platform::check_replaceable(outputs_[slot], keep_));
  // Marked before it exists: an interruption in between only removes nothing.
  states_[slot].store(Created);
  return platform::create_temporary_file(temporaries_[slot], outputs_[slot], size);
}

Result<void> StagedFiles::finish(std::size_t slot) {
  Result<void> renamed = platform::rename_into_place(temporaries_[slot], outputs_[slot]);
  if (!renamed) {
    discard(slot);
    return renamed;
  }
  // An interruption before this store still finds Created, but the rename has taken the temporary
  // name away, so its unlink finds nothing.
  states_[slot].store(Finished);
  return {};
}

void StagedFiles::discard(std::size_t slot) {
  // Removed before it is marked: in the other order an interruption in between would leave the
  // file behind.
  platform::remove_file(temporaries_[slot]);
  states_[slot].store(Discarded);
}

void StagedFiles::remove_unfinished() const noexcept {
  for (std::size_t slot = 0; slot < temporaries_.size(); ++slot) {
    if (states_[slot].load() == Created) (void)::unlink(temporaries_[slot].c_str());
  }
}

void remove_unfinished_outputs() noexcept {
  if (const StagedFiles* set = current_set.load()) set->remove_unfinished();
}

}  // namespace kelp::extract
