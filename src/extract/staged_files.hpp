// Extracted files are written under a temporary name in their own folder and get
// their final name only when they are complete and verified: a damaged member, or
// a run that stops half-way, never leaves a file that looks intact under a
// member's name, and an older file of that name stays as it was until it is
// replaced whole.
//
// One `StagedFiles` knows every temporary file of an extraction that exists and is
// not finished yet. While it lives it is registered as the extraction's one set
// of unfinished outputs, which `remove_unfinished_outputs` removes: a handler of
// an interrupting signal may call that.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "support/error.hpp"

namespace kelp::extract {

// The temporary name ".kelp-{process}-{tag}.part" in the folder of `output` (a
// path of names joined by '/').
[[nodiscard]] std::string temporary_name(std::string_view output, std::string_view tag);

class StagedFiles {
 public:
  // One slot per final path in `outputs` (paths of names joined by '/'), each
  // with its temporary name ".kelp-{process}-{slot}.part" in the same folder.
  // The archive file `keep` is never replaced. `in_new_folder[slot]` tells that
  // the slot's folder was made by this extraction, so nothing stood at its path.
  StagedFiles(const std::vector<std::string>& outputs, std::vector<bool> in_new_folder,
              std::optional<platform::FileIdentity> keep);
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  [[nodiscard]] const std::string& temporary(std::size_t slot) const { return temporaries_[slot]; }
  [[nodiscard]] const std::string& output(std::size_t slot) const { return outputs_[slot]; }

  // Creates the temporary file of `slot` with `size` bytes, after checking that
  // it may replace what stands at the final path. Fails with "create {}" naming
  // the final path.
  [[nodiscard]] Result<UniqueFd> create(std::size_t slot, std::uint64_t size);

  // Gives the finished temporary file of `slot` its final name. Fails with
  // "create {}" (the temporary file is then removed).
  [[nodiscard]] Result<void> finish(std::size_t slot);

  // Removes the temporary file of `slot`, which will not get its final name.
  void discard(std::size_t slot);

  // Whether the file of `slot` has its final name.
  [[nodiscard]] bool finished(std::size_t slot) const { return states_[slot].load() == Finished; }

  // Removes every temporary file created and not finished or discarded. Uses only
  // atomic loads and `unlink`, so a signal handler may call it (through
  // `remove_unfinished_outputs`).
  void remove_unfinished() const noexcept;

 private:
  enum State : std::uint8_t { Absent, Created, Finished, Discarded };

  std::vector<std::string> outputs_;
  std::vector<std::string> temporaries_;
  std::vector<bool> in_new_folder_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
  std::optional<platform::FileIdentity> keep_;
};

// Removes the unfinished temporary files of the extraction running now, if any.
// Async-signal-safe.
void remove_unfinished_outputs() noexcept;

}  // namespace kelp::extract
