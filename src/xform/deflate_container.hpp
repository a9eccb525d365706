// The deflate-container stream ("KXD1"): a zip, gzip or PNG file's own bytes kept
// verbatim except for its deflate streams, each replaced by its plain content and
// the correction data from which quillon re-creates the original deflate bytes.
// The plain content then deduplicates against the same content stored elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"
#include "xform/transform.hpp"

namespace kelp::xform {

// A container stream and the spans of it that hold plain content.
struct ContainerOutput {
  ByteVector stream;
  std::vector<StreamSegment> segments;
};

// The container stream of a zip file (beginning "PK" 03 04), its deflated members
// found through the central directory or, failing that, the local headers. In
// `automatic` mode only members equal to a loose file are transformed. Nothing
// when no member could be transformed. The plain and correction data of every
// stream, and then the container stream, are taken from `memory`; what they have
// built is of no use once `memory` stops the job.
[[nodiscard]] std::optional<ContainerOutput> encode_zip(Bytes file, const LooseMatcher& loose, bool automatic,
                                                        TransformMemory& memory);

// The container stream of a gzip file (one or more members), with the data of tar
// members inside as aligned segments. Nothing when no member could be transformed.
// Takes its memory as `encode_zip` does.
[[nodiscard]] std::optional<ContainerOutput> encode_gzip(Bytes file, TransformMemory& memory);

// The container stream of a PNG image, its IDAT chunks as one deflate stream.
// Nothing when the image is declined (malformed, or not worth it). Takes its
// memory as `encode_zip` does.
[[nodiscard]] std::optional<ContainerOutput> encode_png(Bytes file, TransformMemory& memory);

// Reads a container stream that arrives in pieces of any size and hands the
// original file's bytes to `emit` in order.
class ContainerParser {
 public:
  using Emit = std::function<Result<void>(Bytes)>;

  ContainerParser();
  ~ContainerParser();
  ContainerParser(ContainerParser&&) noexcept;
  ContainerParser& operator=(ContainerParser&&) noexcept;

  // Takes the next bytes and emits the output of every record they complete.
  // Fails with "bad deflate-container stream", "trailing data after end of
  // stream", "stream ends inside a deflate stream", "raw record inside a deflate
  // stream", "bad raw record", "bad deflate record", "bad deflate part order",
  // "deflate recreate failed: {}", "deflate recreate: wrong length", "bad record
  // type {}", or `emit`'s error.
  [[nodiscard]] Result<void> feed(Bytes bytes, const Emit& emit);

  // Fails with "truncated deflate-container stream" unless the end record was
  // read and nothing is left over.
  [[nodiscard]] Result<void> finish() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelp::xform
