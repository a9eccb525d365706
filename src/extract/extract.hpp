// The `x` and `t` commands: restore members bit for bit, and verify a whole archive
// without writing anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace kelp::extract {

// The decoded-pack memory of `x` unless chosen, in 8 MiB units (512 MiB).
inline constexpr std::uint64_t DEFAULT_CACHE_UNITS = 64;

// Whose files an extraction makes them: with `same_owner` (the default for root)
// the owners the archive keeps, found by name and else by number; with
// `numeric_owner` by number alone. Without privilege, owners are not set.
struct OwnerOptions {
  bool same_owner = false;
  bool numeric_owner = false;
};

// Extracts the members of the archive at `archive` (all when `members` is empty;
// a member selects its own path and everything below it) into `out_dir`, decoding
// at most `cache_units` × 8 MiB of packs at a time, and, when `verify` is set,
// checking every file's map digest; with `version` (the text of `--version`) the
// members of that version of the archive. Prints the summary to standard error.
[[nodiscard]] Result<void> run_extract(const std::filesystem::path& archive, const std::filesystem::path& out_dir,
                                       std::uint64_t cache_units, bool verify,
                                       const std::vector<std::string>& members, OwnerOptions owners = {},
                                       const std::optional<std::string>& version = std::nullopt);

// Decodes every pack and checks every chunk of the archive at `archive` and the
// file maps of every version it has; prints "OK: ..." to standard output, or with
// `json` the figures as one JSON object. A version that cannot be read fails it.
[[nodiscard]] Result<void> run_test(const std::filesystem::path& archive, bool json = false);

}  // namespace kelp::extract
