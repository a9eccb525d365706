// The spool of a multi-selection. A file manager may start one helper per selected
// item; each writes its item into a spool folder shared by the items of one folder,
// and whichever takes the spool's lock first collects all items into one archive.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "support/error.hpp"

namespace kelp::shell {

// The spool folder of the absolute path `item`: "kelp-shell" in the temporary
// folder, then the first 16 hexadecimal digits of the BLAKE3 digest of the item's
// parent folder (the item itself when it has none), as lower-case UTF-8 text.
[[nodiscard]] std::filesystem::path spool_folder(const std::filesystem::path& item);

// The selection that the absolute path `item` belongs to, sorted and without
// repetitions, or nothing when another helper has taken `item` into its archive.
// Fails with "creating {}" (the spool folder) caused by the system's error, with
// "{}: name is not valid Unicode", "locking the multi-select spool" caused by the
// system's error, or "timed out waiting for another kelp window ({})".
[[nodiscard]] Result<std::optional<std::vector<std::filesystem::path>>> gather_selection(
    const std::filesystem::path& item);

}  // namespace kelp::shell
