// Gathers, during a create run, what the archive's metadata extension keeps of
// each member besides its index record (owner and group with their names, exact
// modification time, extended attributes, hard links), and the FIFOs and devices
// of the inputs.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "archive/index.hpp"
#include "archive/metadata.hpp"
#include "create/walk.hpp"
#include "support/error.hpp"

namespace kelp::create {

class MetadataBuilder {
 public:
  // Adds the record of entry number `number`, stored as `entry` from `walked`. A
  // regular file with several names whose content was stored as an earlier
  // name's is recorded as a link to it.
  void add_entry(std::uint32_t number, const WalkEntry& walked, const archive::Entry& entry);

  // Adds the FIFO or device `walked`.
  void add_special(const WalkEntry& walked);

  // The metadata frame, with the names of every owner and group used and the
  // records of later kinds `extensions`. Fails with zstd's error text.
  [[nodiscard]] Result<ByteVector> frame(std::vector<archive::ExtensionRecord> extensions = {}) &&;

 private:
  struct FirstName {
    std::uint32_t entry = 0;
    std::uint64_t size = 0;
    Digest digest{};
  };
  struct IdentityHash {
    std::size_t operator()(const platform::FileIdentity& id) const {
      return std::hash<std::uint64_t>{}(id.inode * 0x9e3779b97f4a7c15 ^ id.device);
    }
  };

  void note_owner(std::uint32_t uid, std::uint32_t gid);

  archive::ArchiveMetadata metadata_;
  std::unordered_map<platform::FileIdentity, FirstName, IdentityHash> first_names_;
  std::unordered_set<std::uint32_t> users_, groups_;
};

}  // namespace kelp::create
