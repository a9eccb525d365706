// Format-aware transforms: a file whose content hides behind a compression layer
// (a JPEG's entropy-coded scan, the deflate streams of zip, gzip and PNG files) is
// stored in a transformed form that deduplicates and compresses better, and turned
// back bit for bit on extraction (see xform_decoder.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "archive/index.hpp"
#include "support/blake3.hpp"
#include "support/bytes.hpp"
#include "xform/recompress.hpp"

namespace kelp::xform {

// A span of a transformed stream that holds plain content: zip member or tar
// member data. Aligned spans are chunked in whole 4 KiB chunks from their start,
// so that they deduplicate against the same content stored as a loose file or
// inside a disk image.
struct StreamSegment {
  std::uint64_t start = 0;  // offset in the transformed bytes
  std::uint64_t end = 0;    // exclusive
  bool aligned = false;
  bool operator==(const StreamSegment&) const = default;
};

// What transforming a file produced.
struct XformResult {
  ByteVector bytes;  // the transformed stream
  archive::XformKind kind = archive::XformKind::Deflate;
  std::vector<StreamSegment> segments;  // sorted, not overlapping, inside `bytes`
  // The original that `bytes` decodes to, as it was read: a consumer that reads
  // the file again tells from these whether it changed in between.
  std::uint64_t original_size = 0;
  Digest original_digest{};
};

// The most memory a transform job may hold for the transformed bytes it builds:
// building a deflate-container stream holds its plain and correction data and the
// stream itself at once, so its stream may be about half this long. A job that
// would hold more is declined.
inline constexpr std::uint64_t TRANSFORM_MEMORY_MAX = std::uint64_t{384} << 20;

// Which of its batch's jobs a job is among, as the background transformer starts
// them (transformer.hpp): the heavy ones, which one thread runs, the light ones,
// or neither (a job run on its own).
enum class JobLane { Any, Heavy, Light };

// The memory a transform job holds for the transformed bytes it builds (plain and
// correction data as they are analysed, then the stream), taken as they grow,
// given back when they are freed, and held until the job's result is dropped.
// Once a take fails the job stops: every later take fails too, and its result is
// not used. May be used by the job's threads at once; what a job holds when it
// takes must not depend on how they interleave (they only take side by side).
class TransformMemory {
 public:
  virtual ~TransformMemory() = default;

  // Takes `bytes` more for the job; false once the job has to stop.
  [[nodiscard]] bool take(std::uint64_t bytes) {
    if (stopped_.load(std::memory_order_acquire)) return false;
    if (grant(bytes)) return true;
    stopped_.store(true, std::memory_order_release);
    return false;
  }
  // Whether a take has failed.
  [[nodiscard]] bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Gives back `bytes` of what the job took, which it has freed.
  virtual void give_back(std::uint64_t bytes) = 0;

  // The lane of the job, so that a transform can send the heavy jobs to the
  // codec worker that already holds their memory.
  [[nodiscard]] virtual JobLane lane() const { return JobLane::Any; }

 protected:
  // Whether the job may hold `bytes` more; may wait for memory to come free.
  [[nodiscard]] virtual bool grant(std::uint64_t bytes) = 0;

 private:
  std::atomic<bool> stopped_{false};
};

// The memory of a job on its own: at most TRANSFORM_MEMORY_MAX, never waiting.
class CappedMemory final : public TransformMemory {
 public:
  void give_back(std::uint64_t bytes) override { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 protected:
  [[nodiscard]] bool grant(std::uint64_t bytes) override {
    return held_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= TRANSFORM_MEMORY_MAX;
  }

 private:
  std::atomic<std::uint64_t> held_{0};
};

// The (length, CRC-32) pairs of the run's loose files, so that a zip member equal
// to one of them can be recognised from its inflated bytes.
class LooseMatcher {
 public:
  LooseMatcher() = default;
  explicit LooseMatcher(std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs);

  [[nodiscard]] bool empty() const { return pairs_.empty(); }
  // Whether a content of `length` bytes with CRC-32 `crc` is a loose file.
  [[nodiscard]] bool contains(std::uint64_t length, std::uint32_t crc) const;

 private:
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs_;  // sorted
};

// The (uncompressed size, CRC-32) of every deflated member that a zip file's
// central directory lists with a size other than 0 and 0xFFFFFFFF; nothing for a
// file without an end record, and the entries before the first that does not fit.
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint32_t>> zip_member_sums(Bytes file);

// Transforms a file's `content` by what it begins with (JPEG, zip, gzip, PNG, as
// far as `recompress` enables them), and keeps the result only when it passes the
// kind's acceptance rule, its record keeps to the sizes a reader accepts
// (`check_xform_sizes`), and it decodes back to exactly `content`. The transformed
// bytes it builds are taken from `memory` as they grow (a JPEG's stream as the
// file's size before it is made). Returns nothing when the file is declined or
// `memory` stopped the job; never fails otherwise, and a failure inside a codec
// only declines the file.
[[nodiscard]] std::optional<XformResult> transform_content(Bytes content, const Recompress& recompress,
                                                           const LooseMatcher& loose, TransformMemory& memory);

// `transform_content` of the file at `path`, mapped into memory. A file that
// cannot be read, or is larger than 128 MiB, is declined.
[[nodiscard]] std::optional<XformResult> transform_file(const std::filesystem::path& path,
                                                        const Recompress& recompress, const LooseMatcher& loose,
                                                        TransformMemory& memory);

}  // namespace kelp::xform
