// Internal to the platform layer: a file's identity from its status.
#pragma once

#include <sys/stat.h>

#include "platform/platform.hpp"

namespace kelp::platform {

[[nodiscard]] inline FileIdentity identity_from(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace kelp::platform
