// The spool of a multi-selection. A file manager may start one helper per selected
// item; each writes its item into a spool folder shared by the items of one folder,
// and whichever takes the spool's lock first collects all items into one archive.
//
// The spools lie in "kelp-shell" in the user's own folder (`platform::user_folder`),
// where no other user can add, swap or read items. Each folder on the way is checked
// once and then used only through its descriptor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace kelp::shell {

// The name of the spool folder of the absolute path `item`: the first 16
// hexadecimal digits of the BLAKE3 digest of the item's parent folder (the item
// itself when it has none), as lower-case UTF-8 text.
[[nodiscard]] std::string spool_name(const std::filesystem::path& item);

// The selection that the absolute path `item` belongs to, sorted and without
// repetitions, or nothing when another helper has taken `item` into its archive.
// Only regular files of this user's in the spool are taken as items. Fails with
// "no folder for the multi-select spool (XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME
// are not absolute paths)"; with "creating {}" (the spool folder) caused by the
// system's error or by the folder on the way that is a link, not a folder, another
// user's or writable by others; with "{}: name is not valid Unicode", "locking the
// multi-select spool" caused by the system's error, or "timed out waiting for
// another kelp window ({})".
[[nodiscard]] Result<std::optional<std::vector<std::filesystem::path>>> gather_selection(
    const std::filesystem::path& item);

}  // namespace kelp::shell
