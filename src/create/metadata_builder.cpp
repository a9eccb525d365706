/*
 * Gathers the owners, times, attributes and links of members as they are stored, then encodes them
 * as one frame. add_entry and add_special append records and note each uid and gid in shared sets;
 * frame turns those sets into name tables, so it must come after the last member.
 */
#include "create/metadata_builder.hpp"

#include <algorithm>

namespace kelp::create {
namespace {

std::vector<archive::Xattr> xattrs_of(const WalkEntry& walked) {
  std::vector<archive::Xattr> out;
  out.reserve(walked.xattrs.size());
  for (const platform::ExtendedAttribute& attribute : walked.xattrs) {
    // An attribute over either limit is left out without an error, and the member keeps its
    // others.
    if (attribute.name.size() > archive::MAX_XATTR_NAME || attribute.value.size() > archive::MAX_XATTR_VALUE) continue;
    out.push_back({attribute.name, ByteVector(attribute.value.begin(), attribute.value.end())});
  }
  return out;
}

archive::Timestamp mtime_of(const WalkEntry& walked) {
  return {walked.meta.mtime_seconds, walked.meta.mtime_nanoseconds};
}

// The names of the ids in `used`, ascending; ids without a name are left out.
template <class Name>
std::vector<archive::IdName> names_of(const std::unordered_set<std::uint32_t>& used, const Name& name) {
  std::vector<archive::IdName> out;
  for (const std::uint32_t id : used) {
    if (auto text = name(id)) out.push_back({id, std::move(*text)});
  }
  // The set has no fixed order; sorting makes the table independent of hashing.
  std::ranges::sort(out, {}, &archive::IdName::id);
  return out;
}

}  // namespace

void MetadataBuilder::note_owner(std::uint32_t uid, std::uint32_t gid) {
  users_.insert(uid);
  groups_.insert(gid);
}

void MetadataBuilder::add_entry(std::uint32_t number, const WalkEntry& walked, const archive::Entry& entry) {
  archive::EntryMeta meta{.entry = number,
                          .uid = walked.meta.uid,
                          .gid = walked.meta.gid,
                          .mtime = mtime_of(walked),
                          .link = archive::NO_LINK,
                          .xattrs = xattrs_of(walked)};
  note_owner(meta.uid, meta.gid);
  const auto* file = std::get_if<archive::File>(&entry.kind);
  // A file with a single link cannot turn up under another name, so it takes no room in the map.
  if (file != nullptr && walked.meta.links > 1) {
    // try_emplace leaves an existing record alone, so all names link to the first, not to each
    // other. If entries 4, 9 and 12 are one file with equal content, 9 and 12 both get link 4. If
    // 9 had other content it gets no link, and 12 is still compared with 4.
    const auto [first, added] = first_names_.try_emplace(walked.meta.identity, FirstName{number, file->size, file->digest});
    // A file that changed between two of its names is stored twice, not linked.
    if (!added && first->second.size == file->size && first->second.digest == file->digest) {
      meta.link = first->second.entry;
    }
  }
  metadata_.records.push_back(std::move(meta));
}

void MetadataBuilder::add_special(const WalkEntry& walked) {
  // Fifo is the fallback for every kind but the two devices, so callers must pass nothing except
  // FIFOs and devices.
  archive::SpecialKind kind = archive::SpecialKind::Fifo;
  if (walked.meta.kind == platform::ObjectKind::CharDevice) kind = archive::SpecialKind::CharDevice;
  if (walked.meta.kind == platform::ObjectKind::BlockDevice) kind = archive::SpecialKind::BlockDevice;
  note_owner(walked.meta.uid, walked.meta.gid);
  metadata_.specials.push_back({.path = walked.archive_path,
                                .kind = kind,
                                .mode = walked.meta.permissions,
                                .major = walked.meta.device_major,
                                .minor = walked.meta.device_minor,
                                .uid = walked.meta.uid,
                                .gid = walked.meta.gid,
                                .mtime = mtime_of(walked),
                                .xattrs = xattrs_of(walked)});
}

Result<ByteVector> MetadataBuilder::frame(std::vector<archive::ExtensionRecord> extensions) && {
  // Names are looked up here, once per id however many members share it. An id without a name is
  // missing from the table, but the records still hold its number.
  metadata_.extensions = std::move(extensions);
  metadata_.users = names_of(users_, platform::user_name);
  metadata_.groups = names_of(groups_, platform::group_name);
  return archive::encode_metadata_frame(metadata_);
}

}  // namespace kelp::create
