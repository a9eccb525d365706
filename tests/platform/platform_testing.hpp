// Helpers shared by the platform tests: setting what the platform layer reads,
// straight through the system calls (testing.hpp's `status_of` reads it back).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace kelp::testing {

// Sets the access and modification times of `path` itself (links not followed).
inline void set_times(const std::filesystem::path& path, struct timespec access, struct timespec modification) {
  const struct timespec times[2] = {access, modification};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + path.string());
  }
}

inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds = 0) {
  set_times(path, {0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds});
}

}  // namespace kelp::testing
