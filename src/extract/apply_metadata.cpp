#include "extract/apply_metadata.hpp"


#include "platform/platform.hpp"
#include "support/progress.hpp"

namespace kelp::extract {
namespace {

// The local number of the owner called as `archive_id` was where the archive was
// made, or that number itself when the name is unknown here (or not kept).
template <class Lookup>
std::uint32_t local_id(const std::vector<archive::IdName>& names, std::uint32_t archive_id, const Lookup& lookup) {
  const auto name = archive::name_of(names, archive_id);
  if (!name) return archive_id;
  return lookup(std::string(*name)).value_or(archive_id);
}

// The kind of an attribute for warnings: its namespace ("user", "security", ...).
std::string xattr_kind(const std::string& name) { return "xattr " + name.substr(0, name.find('.')); }

}  // namespace

MetadataApplier::MetadataApplier(const archive::Archive& archive, OwnerOptions options)
    : archive_(archive), options_(options), owners_(options.same_owner || platform::may_set_any_owner()) {}

MetadataApplier::LocalOwner MetadataApplier::local_owner(std::uint32_t uid, std::uint32_t gid) {
  if (options_.numeric_owner || !archive_.metadata) return {uid, gid};
  const std::scoped_lock lock(mutex_);
  auto user = users_.find(uid);
  if (user == users_.end()) user = users_.emplace(uid, local_id(archive_.metadata->users, uid, platform::user_id)).first;
  auto group = groups_.find(gid);
  if (group == groups_.end()) {
    group = groups_.emplace(gid, local_id(archive_.metadata->groups, gid, platform::group_id)).first;
  }
  return {user->second, group->second};
}

void MetadataApplier::warn_once(const std::string& kind, const std::string& what, const std::string& shown,
                                const Error& reason) {
  {
    const std::scoped_lock lock(mutex_);
    if (!warned_.insert(kind).second) return;
  }
  const std::string line = "warning: " + what + " (" + reason.message() + "), first on " + shown +
                           "; more of this kind are not reported\n";
  progress::warn(line);
}

void MetadataApplier::set_xattrs(const std::vector<archive::Xattr>& xattrs, const std::string& shown, int fd,
                                 const std::filesystem::path* path) {
  for (const archive::Xattr& xattr : xattrs) {
    const Result<void> set = path != nullptr ? platform::set_xattr_at(*path, xattr.name, xattr.value)
                                             : platform::set_xattr(fd, xattr.name, xattr.value);
    if (!set) {
      const std::string kind = xattr_kind(xattr.name);
      warn_once(kind, "extended attributes " + xattr.name.substr(0, xattr.name.find('.')) + ".* not set", shown,
                set.error());
    }
  }
}

Result<void> MetadataApplier::finish(int fd, std::uint32_t number, const std::string& shown) {
  const archive::Entry& entry = archive_.index.entries[number];
  const archive::EntryMeta* meta = metadata_for(archive_, number);
  if (meta == nullptr) return platform::finish_file(fd, entry.mode, entry.mtime);
  // The owner first: a change of owner clears the set-user-id bit and file
  // capabilities, which the attributes and the mode then bring back.
  if (owners_) {
    const LocalOwner owner = local_owner(meta->uid, meta->gid);
    if (auto set = platform::set_owner(fd, owner.uid, owner.gid); !set) {
      warn_once("owner", "owners not set", shown, set.error());
    }
  }
  set_xattrs(meta->xattrs, shown, fd, nullptr);
  return platform::finish_file_precise(fd, entry.mode, meta->mtime.seconds, meta->mtime.nanoseconds);
}

void MetadataApplier::finish_link(const std::filesystem::path& path, std::uint32_t number) {
  const archive::EntryMeta* meta = metadata_for(archive_, number);
  if (meta == nullptr) return;
  if (owners_) {
    const LocalOwner owner = local_owner(meta->uid, meta->gid);
    if (auto set = platform::set_owner_at(path, owner.uid, owner.gid); !set) {
      warn_once("owner", "owners not set", path.string(), set.error());
    }
  }
  // Linux keeps user.* attributes off links, but trusted.* and security.* ones
  // (an SELinux label, say) may be there.
  set_xattrs(meta->xattrs, path.string(), -1, &path);
  // A link's time is a courtesy, as a file's is.
  (void)platform::set_time_at(path, meta->mtime.seconds, meta->mtime.nanoseconds);
}

void MetadataApplier::finish_special(const std::filesystem::path& path, const archive::SpecialFile& special) {
  if (owners_) {
    const LocalOwner owner = local_owner(special.uid, special.gid);
    if (auto set = platform::set_owner_at(path, owner.uid, owner.gid); !set) {
      warn_once("owner", "owners not set", path.string(), set.error());
    }
  }
  set_xattrs(special.xattrs, path.string(), -1, &path);
  // chown cleared the set-id bits that mknod gave.
  if (auto set = platform::set_mode_at(path, special.mode); !set) {
    warn_once("special mode", "modes of special files not set", path.string(), set.error());
  }
  (void)platform::set_time_at(path, special.mtime.seconds, special.mtime.nanoseconds);
}

}  // namespace kelp::extract
