// Applying what the metadata extension keeps to the extracted tree: owners (by
// name, falling back to the number), extended attributes and exact times, with
// the mode last. Without a record (an archive made before the extension), a
// member gets its index mode and time alone, as it always did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "archive/archive.hpp"
#include "extract/extract.hpp"
#include "support/error.hpp"

namespace kelp::extract {

class MetadataApplier {
 public:
  // Owners are applied when `options.same_owner` is set or this process may give
  // files to anyone (root), by number alone with `options.numeric_owner`.
  MetadataApplier(const archive::Archive& archive, OwnerOptions options);

  // Finishes the open file or folder `fd` of entry `number` (`shown` in
  // warnings): owner, extended attributes, then mode and time. Fails with the
  // system error when the mode cannot be set.
  [[nodiscard]] Result<void> finish(int fd, std::uint32_t number, const std::string& shown);

  // Gives the link `path` of entry `number` its owner and exact time, when the
  // archive keeps them. Failures are warnings.
  void finish_link(const std::filesystem::path& path, std::uint32_t number);

  // Gives the special file `path` its owner, attributes and time.
  void finish_special(const std::filesystem::path& path, const archive::SpecialFile& special);

  // Prints "warning: {what} ({reason}), first on {shown}; more of this kind are
  // not reported" the first time `kind` fails.
  void warn_once(const std::string& kind, const std::string& what, const std::string& shown, const Error& reason);

 private:
  struct LocalOwner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
  };
  [[nodiscard]] LocalOwner local_owner(std::uint32_t uid, std::uint32_t gid);
  void set_xattrs(const std::vector<archive::Xattr>& xattrs, const std::string& shown, int fd,
                  const std::filesystem::path* path);

  const archive::Archive& archive_;
  OwnerOptions options_;
  bool owners_ = false;
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::uint32_t> users_, groups_;  // archive id -> local id
  std::set<std::string> warned_;
};

}  // namespace kelp::extract
