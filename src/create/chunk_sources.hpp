// Where a create run can read the plain content of stored chunks again, so that
// later chunks can be coded as deltas against them: input mappings kept open for
// the run, and a staging area of copies for content that has no kept mapping
// (files beyond the mapping limit, padded tail blocks).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "delta/base_selection.hpp"
#include "support/bytes.hpp"
#include "support/file.hpp"

namespace kelp::create {

// At most this many input mappings are kept: each costs a kernel mapping and a
// truncation guard, and the kernel's default limit is 65,530 mappings.
inline constexpr std::size_t MAX_KEPT_MAPPINGS = 30000;
// The staging area never holds more than this many bytes.
inline constexpr std::size_t STAGING_LIMIT = 512u << 20;
// It grows in blocks of this size (or of one chunk, when larger), so that it takes
// memory only as it fills.
inline constexpr std::size_t STAGING_BLOCK = 16u << 20;

class ChunkSources {
 public:
  ChunkSources() = default;
  ~ChunkSources();
  ChunkSources(const ChunkSources&) = delete;
  ChunkSources& operator=(const ChunkSources&) = delete;

  // Whether another mapping can be kept.
  [[nodiscard]] bool can_keep() const { return mappings_.size() < MAX_KEPT_MAPPINGS; }
  // Keeps `mapping` for the rest of the run (requires `can_keep()`); returns its
  // registration number, 0, 1, 2, ... Views of its bytes stay valid.
  std::uint32_t keep(MappedFile mapping);
  // Kept mapping `origin`.
  [[nodiscard]] const MappedFile& kept(std::uint32_t origin) const { return mappings_[origin]; }

  // Copies `plain` into the staging area and returns where it lies, or nothing when
  // the area would exceed STAGING_LIMIT.
  [[nodiscard]] std::optional<delta::ChunkSource> stage(Bytes plain);

  // The `length` bytes at `source`, or nothing when there is no source or it does
  // not hold that many bytes there. Safe to call from several threads while nothing
  // is kept or staged.
  [[nodiscard]] std::optional<Bytes> read(const delta::ChunkSource& source, std::uint32_t length) const;

 private:
  // A block of the staging area. Copies are numbered by their running total, as if
  // the area were one buffer; a copy never straddles two blocks, and a block never
  // grows past its first reservation, so views into it stay valid.
  struct StagingBlock {
    std::uint64_t start = 0;  // running total at the block's first byte
    ByteVector bytes;
  };

  std::vector<MappedFile> mappings_;
  std::vector<StagingBlock> staging_;
  std::uint64_t staged_ = 0;  // bytes in the staging area
};

}  // namespace kelp::create
