// Reading packs back: a pack's stored bytes fetched from where they lie, decoded
// (raw, one zstd frame, or a frame compressed against its reference pack), and
// its BCJ-filtered chunks turned back when the plain form is asked for.
//
// Extraction and testing read the packs of an opened archive through a
// `PackSource`, which keeps decoded packs between reads as far as its
// `CachePolicy` allows. A create run reads a pack it has written back from the
// archive file, to compress a later pack against it, with `read_pack`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "archive/index.hpp"
#include "packs/pack_codec.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::packs {

// The two forms of a decoded pack.
enum class PackForm {
  // The content as it was compressed, filtered chunks still filtered: what the
  // packs that depend on this one were compressed against.
  Filtered,
  // Filtered chunks turned back: each plain chunk's bytes are its content.
  Plain,
};

// Where stored packs are fetched from: the mapped archive file, whose bytes are
// viewed and never copied, or a file read at offsets through a descriptor (the
// archive a create run is writing).
class PackStore {
 public:
  [[nodiscard]] static PackStore mapped(Bytes file);
  [[nodiscard]] static PackStore file(int fd);

  // The stored bytes of the pack `entry` locates: a view into the mapping (the
  // entry must lie inside it, as the pack table of an opened archive is checked
  // to), or read from the file into a buffer of their own. Fails, for a file, with
  // "unexpected end of file" or the operating-system error.
  [[nodiscard]] Result<PackContent> fetch(const archive::PackEntry& entry) const;

 private:
  PackStore(Bytes mapped, int fd) : mapped_(mapped), fd_(fd) {}

  Bytes mapped_;
  int fd_;  // -1 for a mapping
};

// Gives the content of reference pack `r` in filtered form; the view must stay
// valid while the caller decodes.
using ReferenceLookup = std::function<Result<Bytes>(std::uint32_t r)>;

// Reads the pack `layout` describes from `store` in `form`: fetches its stored
// bytes, decodes them (a dependent pack against the content `reference` gives for
// `layout.reference`; an empty lookup supplies none), and for the plain form
// turns its filtered chunks back. A raw pack stays a view into a mapping unless
// it has filtered chunks to turn back. Fails with the errors of `fetch`, those of
// `reference`, or "pack {} corrupt", "pack {} wrong length" and "pack {}:
// reference pack not supplied" (see `decode_pack`).
[[nodiscard]] Result<PackContent> read_pack(const PackStore& store, const archive::PackLayout& layout, PackForm form,
                                            const ReferenceLookup& reference = {});

// How many decoded packs a `PackSource` keeps between reads.
struct CachePolicy {
  // Packs kept in plain form; when full, the pack kept first goes first (a hit
  // does not change the order). 0 keeps none.
  std::size_t packs = 0;
  // Reference packs kept in filtered form for the packs that depend on them; when
  // full, the oldest goes first. 0 keeps none.
  std::size_t references = 0;
};

// The packs of an opened archive (which must outlive the source), read from its
// mapping.
class PackSource {
 public:
  explicit PackSource(const archive::Archive& archive, CachePolicy policy = {});

  // Pack `p` in `form`, its reference from `reference` (see `read_pack`). Keeps
  // nothing, so any number of threads may read at once. Fails with "bad pack id"
  // when `p` is not a pack number, or the errors of `read_pack`.
  [[nodiscard]] Result<PackContent> read(std::uint32_t p, PackForm form, const ReferenceLookup& reference = {}) const;

  // The plain form of pack `p` (a pack number) from its filtered form `filtered`:
  // filtered chunks turned back, on a copy when `filtered` is borrowed.
  [[nodiscard]] PackContent to_plain(std::uint32_t p, PackContent filtered) const;

  // Pack `p` in plain form, kept as the policy allows: a kept pack is returned as
  // it is; otherwise `p` is read, a dependent pack against its reference in
  // filtered form (a kept reference; else, when the reference has no filtered
  // chunks, its plain form through this cache; else the kept plain pack filtered
  // again on a copy, or the reference read), which is then kept among the
  // references. Not thread-safe. Fails like `read`.
  [[nodiscard]] Result<std::shared_ptr<const PackContent>> get(std::uint32_t p);

  // What the source keeps, oldest first.
  struct Kept {
    std::vector<std::uint32_t> packs;
    std::vector<std::uint32_t> references;
  };
  [[nodiscard]] Kept kept() const;

 private:
  using SharedContent = std::shared_ptr<const PackContent>;

  [[nodiscard]] Result<SharedContent> filtered_reference(std::uint32_t r);
  void keep_pack(std::uint32_t p, SharedContent content);
  void keep_reference(std::uint32_t r, SharedContent content);

  const archive::Archive* archive_;
  PackStore store_;
  CachePolicy policy_;
  std::unordered_map<std::uint32_t, SharedContent> packs_;
  std::deque<std::uint32_t> pack_order_;
  std::deque<std::pair<std::uint32_t, SharedContent>> references_;
};

}  // namespace kelp::packs
