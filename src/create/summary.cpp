/*
 * Renders the figures of a create run in two forms, a JSON object returned to the caller and text
 * lines handed to the progress output. Both read the same settings, counters and archive sizes
 * without changing them, so the counters have to be final by then. The text leaves out lines that
 * do not apply, whereas the JSON keeps the keys for delta and transforms and sets them to null.
 */
#include "create/summary.hpp"

#include <algorithm>

#include "support/json.hpp"
#include "support/progress.hpp"
#include "support/text.hpp"

namespace kelp::create {
namespace {

// The sizes after the arrows are those of the transformed streams before chunking and packing, as
// store_stream counts them, so they do not tell the space taken in the archive. Files left
// untransformed because their blocks already lie in images have their own count and are not among
// the declined.
std::string transform_summary(const TransformCounts& t) {
  return "recompress: jpeg " + std::to_string(t.jpeg_files) + " files " + human_size(t.jpeg_original) + " -> jxl " +
         human_size(t.jpeg_stored) + "; deflate " + std::to_string(t.deflate_files) + " files " +
         human_size(t.deflate_original) + " -> stream " + human_size(t.deflate_stored) + "; " +
         std::to_string(t.duplicates) + " duplicate(s) " + human_size(t.duplicate_bytes) + "; " +
         std::to_string(t.declined) + " declined " + human_size(t.declined_bytes) + "; " +
         std::to_string(t.in_images) + " in images; waited " + fixed(t.waited, 1) + "s\n";
}

}  // namespace

std::string summary_json(const CreateSettings& settings, const CreateStats& s,
                         const std::optional<TransformCounts>& transforms, const FinishedArchive& archive,
                         double seconds) {
  JsonObject json;
  json.number("files", s.files)
      .number("input_bytes", s.input_bytes)
      .number("zero_bytes", s.zero_bytes)
      .number("duplicate_bytes", s.duplicate_bytes)
      .number("unique_bytes", s.unique_bytes)
      .number("index_bytes", archive.index_len)
      .number("archive_bytes", archive.archive_len)
      .number("seconds", seconds, 3);
  // A script can tell delta being off (null) from delta that found nothing (an object of zeros).
  if (settings.delta_on) {
    json.object("delta", JsonObject()
                             .number("plain_bytes", s.delta_plain_bytes)
                             .number("stored_bytes", s.delta_stored_bytes)
                             .numbers("tier_hits", s.tier_hits)
                             .number("piece_hits", s.piece_hits)
                             .number("neighbourhood_hits", s.neighbourhood_hits));
  } else {
    json.null("delta");
  }
  json.object("reference_packs", JsonObject()
                                     .number("tried", s.ref_tried)
                                     .number("used", s.ref_used)
                                     .number("plain_bytes", s.ref_plain_bytes)
                                     .number("stored_bytes", s.ref_stored_bytes)
                                     .number("rereads", s.ref_rereads));
  json.number("bcj_chunks", s.bcj_chunks);
  // Tests whether the optional holds counts, not whether they are zero: all-zero counts still give
  // an object.
  if (const auto& t = transforms) {
    const auto files_and_bytes = [](std::uint64_t files, std::uint64_t original, std::uint64_t stored) {
      return JsonObject().number("files", files).number("original_bytes", original).number("stored_bytes", stored);
    };
    json.object("transforms",
                JsonObject()
                    .object("jpeg", files_and_bytes(t->jpeg_files, t->jpeg_original, t->jpeg_stored))
                    .object("deflate", files_and_bytes(t->deflate_files, t->deflate_original, t->deflate_stored))
                    .object("duplicates", JsonObject().number("files", t->duplicates).number("bytes", t->duplicate_bytes))
                    .object("declined", JsonObject().number("files", t->declined).number("bytes", t->declined_bytes))
                    .number("in_images", t->in_images)
                    .number("waited_seconds", t->waited, 1));
  } else {
    json.null("transforms");
  }
  return json.text() + "\n";
}

void print_summary(const CreateSettings& settings, const CreateStats& s,
                   const std::optional<TransformCounts>& transforms, const FinishedArchive& archive, double seconds,
                   std::uint64_t skipped) {
  std::string out;
  if (transforms) out += transform_summary(*transforms);
  // The note about the memory bound appears only in this text; the JSON has no field for it.
  if (settings.delta_on) {
    out += "delta: " + human_size(s.delta_plain_bytes) + " of near-duplicate chunks stored as " +
           human_size(s.delta_stored_bytes) + " (super-feature tiers [" + std::to_string(s.tier_hits[0]) + ", " +
           std::to_string(s.tier_hits[1]) + ", " + std::to_string(s.tier_hits[2]) + "], pieces " +
           std::to_string(s.piece_hits) + ", neighbourhood " + std::to_string(s.neighbourhood_hits) + ")" +
           (s.delta_index_bounded ? "; similarity index bounded at " + human_size(settings.delta_memory) : "") + "\n";
  }
  // One line serves both figures, so it also appears, with 0 packs tried, when only bcj chunks
  // were counted.
  if (s.ref_tried != 0 || s.bcj_chunks != 0) {
    out += "reference packs: " + std::to_string(s.ref_used) + " of " + std::to_string(s.ref_tried) + " tried, " +
           human_size(s.ref_plain_bytes) + " \u2192 " + human_size(s.ref_stored_bytes) + " (" +
           std::to_string(s.ref_rereads) + " re-read); bcj chunks: " + std::to_string(s.bcj_chunks) + "\n";
  }
  out += "files " + std::to_string(s.files) + "  input " + human_size(s.input_bytes) + "  zero/sparse " +
         human_size(s.zero_bytes) + "  duplicate " + human_size(s.duplicate_bytes) + "  unique " +
         human_size(s.unique_bytes) + "  index " + human_size(archive.index_len) + "\n";
  // The divisor is at least 1, so an archive length of 0 does no harm. 300,000,000 input bytes in
  // a 100,000,000-byte archive give 3.00x.
  const double ratio = static_cast<double>(s.input_bytes) / static_cast<double>(std::max<std::uint64_t>(archive.archive_len, 1));
  // Only the speed uses this clamped time; the line shows the seconds as passed. Those 300,000,000
  // bytes in 2 seconds give 150 MB/s, in units of 1e6 bytes.
  const double elapsed = std::max(seconds, 1e-9);
  out += "archive " + human_size(archive.archive_len) + "  ratio " + fixed(ratio, 2) + "x  " + fixed(seconds, 1) +
         "s  " + fixed(static_cast<double>(s.input_bytes) / 1e6 / elapsed, 0) + " MB/s\n";
  if (skipped > 0) out += "skipped " + std::to_string(skipped) + " unreadable path(s), each named above\n";
  progress::summary(out);
}

}  // namespace kelp::create
