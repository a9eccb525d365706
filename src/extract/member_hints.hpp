// What `x` tells a user whose member names nothing in the archive: the member
// they most likely meant, or how the archive names its members.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/index.hpp"

namespace kelp::extract {

// The entry `member` (which selects none of `entries`) most likely means: one
// whose path ends with "/" and `member` (the member's first folders left out),
// else the nearest within a few typing slips; null when none is near.
[[nodiscard]] const archive::Entry* likely_meant(std::string_view member, const std::vector<archive::Entry>& entries);

// How the archive names its members: "members are named as `kelp l` lists them:
// {path}, {path}, {path}" with the first of `entries` (which must not be empty).
[[nodiscard]] std::string naming_examples(const std::vector<archive::Entry>& entries);

}  // namespace kelp::extract
