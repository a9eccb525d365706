/*
 * Stores files that a transformer has turned into another stream and counts what became of them.
 * take_result collects the transformer's outcome for a file, and store_transformed then returns a
 * file entry for a new or repeated transformed file, or an empty optional when the file is not to
 * be stored transformed. Repeats are found through seen_, which maps content digests to entry
 * numbers, so the caller has to add a file's entry to the index before passing the next file.
 */
#include "create/xform_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "support/progress.hpp"

namespace kelp::create {
namespace {

std::string_view kind_name(archive::XformKind kind) { return kind == archive::XformKind::Jpeg ? "Jpeg" : "Deflate"; }

// The KELP_XFORM_DEBUG trace of one transform job.
void trace_transform(const WalkEntry& walked, const std::optional<xform::XformResult>& result) {
  if (std::getenv("KELP_XFORM_DEBUG") == nullptr) return;
  std::string line = "xform " + walked.source.string() + " " + std::to_string(walked.size) + " ";
  if (!result) {
    line += "declined";
  } else {
    const auto aligned = std::ranges::count_if(result->segments, &xform::StreamSegment::aligned);
    line += std::string(kind_name(result->kind)) + " -> " + std::to_string(result->bytes.size()) + " (" +
            std::to_string(aligned) + " of " + std::to_string(result->segments.size()) + " segments aligned)";
  }
  line += "\n";
  progress::warn(line);
}

}  // namespace

// Splits the stream into spans that cover it without gaps: the segments and the stretches between
// them. Segments must be in order, disjoint and within the stream, or the call fails. For 100
// bytes with segments 10-40 and 40-90 the spans are 0-10, 10-40, 40-90 and 90-100.
Result<std::vector<ContentSpan>> content_spans(const xform::XformResult& result) {
  std::vector<ContentSpan> spans;
  std::uint64_t at = 0;
  for (const xform::StreamSegment& segment : result.segments) {
    if (segment.start < at || segment.end < segment.start || segment.end > result.bytes.size())
      return fail("bad stream segments");
    if (segment.start > at) spans.push_back({at, segment.start});
    if (segment.end > segment.start) spans.push_back({segment.start, segment.end});
    at = segment.end;
  }
  if (at < result.bytes.size()) spans.push_back({at, result.bytes.size()});
  return spans;
}

std::optional<xform::XformResult> TransformedFiles::take_result(const WalkEntry& walked, std::size_t index) {
  std::optional<xform::XformResult> result = transformer_->take(index);
  trace_transform(walked, result);
  return result;
}

std::optional<TransformCounts> TransformedFiles::counts() const {
  if (!transformer_) return std::nullopt;
  TransformCounts counts = transforms_;
  counts.waited = transformer_->wait_seconds();
  return counts;
}

Result<std::optional<archive::File>> TransformedFiles::store_transformed(Bytes original,
                                                                         std::optional<xform::XformResult> result) {
  const std::uint64_t entry = index_.entry_count();
  // Entry numbers are kept in 32 bits, so this check has to come before the casts below.
  if (entry > std::numeric_limits<std::uint32_t>::max()) return fail("too many entries");
  // The transformer read the file earlier; a file changed since is stored as it is now.
  if (result && (result->original_size != original.size() || result->original_digest != blake3(original)))
    result.reset();
  const bool in_images = result && mostly_in_images(original);
  if (in_images) {
    ++transforms_.in_images;
    result.reset();
  }
  const Digest digest = result ? result->original_digest : blake3(original);
  // Looked up by content, whatever became of this file's own result: a repeat follows the first
  // file's fate, and a repeat of an untransformed one is not counted as declined again.
  if (const auto seen = seen_.find(digest); seen != seen_.end()) {
    if (!seen->second.transformed) return std::optional<archive::File>();
    return std::optional<archive::File>(copy_transformed(seen->second, original.size(), digest));
  }
  if (!result) {
    seen_.emplace(digest, Seen{false, static_cast<std::uint32_t>(entry), archive::XformKind::Deflate});
    if (!in_images) {
      ++transforms_.declined;
      transforms_.declined_bytes += original.size();
    }
    return std::optional<archive::File>();
  }
  seen_.emplace(digest, Seen{true, static_cast<std::uint32_t>(entry), result->kind});
  return std::optional<archive::File>(KELP_TRY(store_stream(*result, static_cast<std::uint32_t>(entry))));
}

// Looks up the file's whole 4096-byte blocks among those already stored; a quarter of them is
// enough, and a shorter tail is ignored. Of 10 blocks, 3 found suffice (12 >= 10) and 2 do not (8
// < 10). The size test also keeps a file without a whole block from passing as 0 >= 0.
bool TransformedFiles::mostly_in_images(Bytes original) const {
  constexpr std::size_t BLOCK = 4096;
  if (!settings_.fixed_for_regular_files || original.size() < BLOCK) return false;
  const std::size_t blocks = original.size() / BLOCK;
  std::size_t found = 0;
  for (std::size_t b = 0; b < blocks; ++b)
    if (store_.is_stored(blake3(original.subspan(b * BLOCK, BLOCK)))) ++found;
  return 4 * found >= blocks;
}

// Stores no content: the new file takes over the earlier entry's size, map and digest and gets
// only an XformMeta of its own. The earlier entry must already be in the index and hold a File.
archive::File TransformedFiles::copy_transformed(const Seen& earlier, std::uint64_t size, const Digest& digest) {
  ++transforms_.duplicates;
  transforms_.duplicate_bytes += size;
  stats_.input_bytes += size;
  ++stats_.files;
  index_.add_xform(archive::XformMeta{static_cast<std::uint32_t>(index_.entry_count()), earlier.kind, size, digest});
  return std::get<archive::File>(index_.entry(earlier.entry).kind);
}

Result<archive::File> TransformedFiles::store_stream(const xform::XformResult& result, std::uint32_t entry) {
  const std::vector<ContentSpan> spans = KELP_TRY(content_spans(result));
  const Bytes stream(result.bytes);
  archive::FileMap map;
  // Every span is cut from its own start, so that a member's content is cut as
  // the same content stored as a loose file is.
  for (const ContentSpan& span : spans) {
    const archive::FileMap part = KELP_TRY(store_.store_content(
        stream.subspan(span.start, span.end - span.start),
        {.fixed = settings_.fixed_for_regular_files, .code = false, .origin = {}, .own_copy = true}));
    map.insert(map.end(), part.begin(), part.end());
  }
  const bool jpeg = result.kind == archive::XformKind::Jpeg;
  ++(jpeg ? transforms_.jpeg_files : transforms_.deflate_files);
  (jpeg ? transforms_.jpeg_original : transforms_.deflate_original) += result.original_size;
  (jpeg ? transforms_.jpeg_stored : transforms_.deflate_stored) += stream.size();
  stats_.input_bytes += result.original_size;
  ++stats_.files;
  index_.add_xform(archive::XformMeta{entry, result.kind, result.original_size, result.original_digest});
  const Digest digest = store_.map_digest(map);
  // Size and digest here describe the stream; those of the original are in the XformMeta.
  return archive::File{.size = stream.size(), .map = std::move(map), .digest = digest};
}

}  // namespace kelp::create
