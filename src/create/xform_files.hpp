// How a create run stores the files whose transform job came back: as the
// transformed stream, cut span by span; as a copy of an identical file stored
// before; or, when the transform was declined, is stale or the file is mostly
// stored already inside disk images, plain like any other file. Keeps the
// transform table and the counters of the summary's transform line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "archive/index.hpp"
#include "create/chunk_store.hpp"
#include "create/index_builder.hpp"
#include "create/settings.hpp"
#include "create/walk.hpp"
#include "support/blake3.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"
#include "xform/transform.hpp"
#include "xform/transformer.hpp"

namespace kelp::create {

// What the transforms of a run came to, for the summary.
struct TransformCounts {
  std::uint64_t jpeg_files = 0, jpeg_original = 0, jpeg_stored = 0;
  std::uint64_t deflate_files = 0, deflate_original = 0, deflate_stored = 0;
  std::uint64_t duplicates = 0, duplicate_bytes = 0;
  std::uint64_t declined = 0, declined_bytes = 0;
  std::uint64_t in_images = 0;
  double waited = 0;
};

// The spans a transformed stream is chunked in: the gaps between its segments and
// the segments themselves. Fails with "bad stream segments" unless the segments
// are sorted, apart and inside the stream.
struct ContentSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ContentSpan&) const = default;
};
[[nodiscard]] Result<std::vector<ContentSpan>> content_spans(const xform::XformResult& result);

class TransformedFiles {
 public:
  // `index` holds the run's entries so far, the next one being the file stored, and
  // gets the transform records.
  // `transformer` works on the jobs, marked in `jobs` by walk index; a run without
  // jobs has none.
  TransformedFiles(const CreateSettings& settings, ChunkStore& store, CreateStats& stats, IndexBuilder& index,
                   std::unique_ptr<xform::Transformer> transformer, std::vector<bool> jobs)
      : settings_(settings),
        stats_(stats),
        store_(store),
        index_(index),
        transformer_(std::move(transformer)),
        jobs_(std::move(jobs)) {}

  // Whether the walk list's file `index` is a transform job.
  [[nodiscard]] bool is_job(std::size_t index) const { return transformer_ && jobs_[index]; }

  // The result of job `index`, from `walked`, waiting for it: nothing when the
  // transform was declined. Traced to standard error when KELP_XFORM_DEBUG is set.
  [[nodiscard]] std::optional<xform::XformResult> take_result(const WalkEntry& walked, std::size_t index);

  // A job's file, whose content is now `original`, stored as its transformed
  // stream, or as a copy of an identical file's; nothing when it is to be stored
  // plain (declined, changed since it was transformed, identical to a file stored
  // plain, or mostly in disk images). Fails with "too many entries", "bad stream
  // segments" or the chunk store's error.
  [[nodiscard]] Result<std::optional<archive::File>> store_transformed(Bytes original,
                                                                       std::optional<xform::XformResult> result);

  // The counters, with the time spent waiting for results, when the run has jobs.
  [[nodiscard]] std::optional<TransformCounts> counts() const;
 private:
  // With fixed 4 KiB chunking, a file of which a quarter of the blocks are stored
  // chunks already is better stored plain: it deduplicates against a disk image.
  [[nodiscard]] bool mostly_in_images(Bytes original) const;

  struct Seen {
    bool transformed = false;
    std::uint32_t entry = 0;
    archive::XformKind kind = archive::XformKind::Deflate;
  };

  archive::File copy_transformed(const Seen& earlier, std::uint64_t size, const Digest& digest);
  [[nodiscard]] Result<archive::File> store_stream(const xform::XformResult& result, std::uint32_t entry);

  const CreateSettings& settings_;
  CreateStats& stats_;
  ChunkStore& store_;
  IndexBuilder& index_;
  std::unique_ptr<xform::Transformer> transformer_;
  std::vector<bool> jobs_;
  std::map<Digest, Seen> seen_;
  TransformCounts transforms_;
};

}  // namespace kelp::create
