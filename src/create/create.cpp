#include "create/create.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include "create/chunk_store.hpp"
#include "create/continuation.hpp"
#include "create/metadata_builder.hpp"
#include "create/pipeline.hpp"
#include "create/packer.hpp"
#include "create/settings.hpp"
#include "create/walk.hpp"
#include "create/xform_jobs.hpp"
#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "support/file.hpp"
#include "support/json.hpp"
#include "support/pool.hpp"
#include "support/progress.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "xform/transformer.hpp"

namespace kelp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t PROGRESS_MIN_SIZE = 64ull << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file written to while it was read would be stored as neither its old nor its
// new content; its size, modification and change times tell.
Result<void> check_unchanged(int fd, const FileStamp& stamp, const MappedFile& mapping) {
  if (mapping.truncated() || KELP_TRY(file_stamp(fd)) != stamp) return fail("file changed while reading");
  return {};
}

}  // namespace

bool uses_fixed_blocks(const std::vector<WalkEntry>& list, Chunking chunking) {
  switch (chunking) {
    case Chunking::Fixed:
      return true;
    case Chunking::Cdc:
      return false;
    case Chunking::Auto:
      break;
  }
  for (const WalkEntry& entry : list) {
    if (entry.kind == WalkKind::RegularFile && is_disk_image(entry.source)) return true;
  }
  return false;
}

namespace {

// What the transforms of a run came to, for the summary.
struct TransformCounts {
  std::uint64_t jpeg_files = 0, jpeg_original = 0, jpeg_stored = 0;
  std::uint64_t deflate_files = 0, deflate_original = 0, deflate_stored = 0;
  std::uint64_t duplicates = 0, duplicate_bytes = 0;
  std::uint64_t declined = 0, declined_bytes = 0;
  std::uint64_t in_images = 0;
  double waited = 0;
};

// An opened input file and its content.
struct Input {
  UniqueFd fd;
  platform::FileIdentity identity;
  FileStamp stamp;
  MappedFile mapping;           // the whole file, when it is large or kept as a delta source
  Bytes content;                // the mapping's bytes, or the run's read buffer
  bool in_read_buffer = false;  // `content` is the read buffer
};

// Files up to this size are read into one reused buffer rather than worked on
// through a mapping: the first touch of every mapped page costs more than copying
// it, and unmapping a file makes the kernel flush the address caches of the other
// processors. A file kept as a delta source is mapped as well (see `store_plain`).
constexpr std::uint64_t READ_MAX = std::uint64_t{8} << 20;

// The spans a transformed stream is chunked in: the gaps between its segments and
// the segments themselves. Fails with "bad stream segments" unless the segments
// are sorted, apart and inside the stream.
struct ContentSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
Result<std::vector<ContentSpan>> content_spans(const XformResult& result) {
  std::vector<ContentSpan> spans;
  std::uint64_t at = 0;
  for (const StreamSegment& segment : result.segments) {
    if (segment.start < at || segment.end < segment.start || segment.end > result.bytes.size())
      return fail("bad stream segments");
    if (segment.start > at) spans.push_back({at, segment.start});
    if (segment.end > segment.start) spans.push_back({segment.start, segment.end});
    at = segment.end;
  }
  if (at < result.bytes.size()) spans.push_back({at, result.bytes.size()});
  return spans;
}

std::string_view kind_name(XformKind kind) { return kind == XformKind::Jpeg ? "Jpeg" : "Deflate"; }

// The KELP_XFORM_DEBUG trace of one transform job.
void trace_transform(const WalkEntry& walked, const std::optional<XformResult>& result) {
  if (std::getenv("KELP_XFORM_DEBUG") == nullptr) return;
  std::string line = "xform " + walked.source.string() + " " + std::to_string(walked.size) + " ";
  if (!result) {
    line += "declined";
  } else {
    const auto aligned = std::ranges::count_if(result->segments, &StreamSegment::aligned);
    line += std::string(kind_name(result->kind)) + " -> " + std::to_string(result->bytes.size()) + " (" +
            std::to_string(aligned) + " of " + std::to_string(result->segments.size()) + " segments aligned)";
  }
  line += "\n";
  progress::warn(line);
}

struct IdentityHash {
  std::size_t operator()(const platform::FileIdentity& id) const {
    return std::hash<std::uint64_t>{}(id.inode * 0x9e3779b97f4a7c15 ^ id.device);
  }
};

// One create run from the archive's creation to its summary.
class CreateRun {
 public:
  CreateRun(const CreateSettings& settings, Packer& packer, platform::FileIdentity archive,
            std::unique_ptr<Transformer> transformer, std::vector<bool> jobs, bool skip_unreadable,
            Continuation* continuation)
      : continuation_(continuation),
        skip_unreadable_(skip_unreadable),
        settings_(settings),
        packer_(packer),
        store_(settings, packer, stats_),
        archive_(archive),
        transformer_(std::move(transformer)),
        jobs_(std::move(jobs)) {}

  // Adds the walk list's entry `index`.
  Result<void> add(const WalkEntry& walked, std::size_t index) {
    Entry entry{.path = walked.archive_path, .mode = walked.mode, .mtime = walked.mtime, .kind = Dir{}};
    switch (walked.kind) {
      case WalkKind::Directory:
        break;
      case WalkKind::Symlink:
        entry.kind = Symlink{KELP_TRY(symlink_target(walked.source))};
        break;
      case WalkKind::RegularFile: {
        progress::now_on(walked.source.native());
        stored_from_.reset();
        auto file = KELP_TRY(read_file(walked, index).context("reading " + walked.source.string()));
        progress::complete(walked.size);
        if (!file) return {};
        entry.kind = std::move(*file);
        break;
      }
      case WalkKind::Special:
        metadata_.add_special(walked);
        return {};
    }
    entries_.push_back(std::move(entry));
    metadata_.add_entry(static_cast<std::uint32_t>(entries_.size() - 1), walked, entries_.back());
    if (continuation_ && walked.kind == WalkKind::RegularFile && stored_from_) {
      stored_from_->entry = static_cast<std::uint32_t>(entries_.size() - 1);
      continuation_->identities.push_back(*stored_from_);
    }
    return {};
  }

  // Continues an archive: its chunks become this run's stored chunks.
  Result<void> adopt(ChunkStore::EarlierChunks earlier) { return store_.adopt(std::move(earlier)); }

  Result<FinishedArchive> finish() {
    KELP_TRY(store_.seal_pack());
    DiskIndex index = store_.chunk_index();
    index.entries = std::move(entries_);
    index.xforms = std::move(xforms_);
    std::vector<ExtensionRecord> extensions;
    if (continuation_) extensions = KELP_TRY(continuation_->records(index, store_, continuation_->identities));
    FinishedArchive finished =
        KELP_TRY(packer_.finish(std::move(index), KELP_TRY(std::move(metadata_).frame(std::move(extensions)))));
    const ReferenceCounters& references = finished.references;
    stats_.ref_tried = references.tried;
    stats_.ref_used = references.used;
    stats_.ref_plain_bytes = references.plain_bytes;
    stats_.ref_stored_bytes = references.stored_bytes;
    stats_.ref_rereads = references.rereads;
    if (transformer_) transforms_.waited = transformer_->wait_seconds();
    return finished;
  }

  [[nodiscard]] const CreateStats& stats() const { return stats_; }
  // Files that could not be opened, left out.
  [[nodiscard]] std::uint64_t skipped() const { return skipped_; }
  // The transform counters, when the run had transform jobs.
  [[nodiscard]] std::optional<TransformCounts> transforms() const {
    if (!transformer_) return std::nullopt;
    return transforms_;
  }

 private:
  // The file's content as a `File`, or nothing when the file is the archive itself.
  Result<std::optional<File>> read_file(const WalkEntry& walked, std::size_t index) {
    if (continuation_ && continuation_->unchanged[index]) return std::optional<File>(reuse(*continuation_->unchanged[index]));
    const bool job = transformer_ && jobs_[index];
    std::optional<XformResult> result;
    if (job) {
      result = transformer_->take(index);
      trace_transform(walked, result);
    }
    auto input = KELP_TRY(open_input(walked));
    if (!input) return std::optional<File>();
    if (const File* twin = job ? nullptr : stored_twin(walked, *input)) {
      return std::optional<File>(KELP_TRY(store_twin(*input, *twin)));
    }
    KELP_TRY(read_content(*input));
    if (job) {
      auto transformed = KELP_TRY(store_transformed(*input, std::move(result)));
      if (transformed) return transformed;
    }
    const std::size_t entry = entries_.size();
    File file = KELP_TRY(store_plain(walked, *input));
    stored_files_[input->identity] = {
        .stamp = input->stamp, .entry = entry, .disk_image = is_disk_image(walked.source)};
    return std::optional<File>(std::move(file));
  }

  // An unchanged input's earlier entry, taken over without reading the file.
  File reuse(const ReusedFile& earlier) {
    const auto entry = static_cast<std::uint32_t>(entries_.size());
    if (earlier.xform) {
      xforms_.push_back(*earlier.xform);
      xforms_.back().file = entry;
    }
    stored_from_ = earlier.identity;
    stats_.input_bytes += earlier.original_size;
    stats_.duplicate_bytes += earlier.original_size;
    ++stats_.files;
    return earlier.file;
  }

  // The file stored plain earlier as another name for this one (a hard link), when
  // it still has the stamp it had then and is cut the same way: this file's map is
  // that file's map.
  [[nodiscard]] const File* stored_twin(const WalkEntry& walked, const Input& input) const {
    const auto found = stored_files_.find(input.identity);
    if (found == stored_files_.end()) return nullptr;
    const StoredFile& stored = found->second;
    if (stored.stamp != input.stamp || stored.disk_image != is_disk_image(walked.source)) return nullptr;
    return &std::get<File>(entries_[stored.entry].kind);
  }

  // `twin` again, for another name of it: nothing is read, and the run keeps the
  // same source and counts the same bytes as reading it would.
  Result<File> store_twin(Input& input, const File& twin) {
    KELP_TRY(keep_as_source(input));
    std::uint64_t zero = 0;
    for (const Segment& segment : twin.map) {
      if (const auto* run = std::get_if<Zero>(&segment)) zero += run->len;
    }
    stats_.input_bytes += twin.size;
    stats_.zero_bytes += zero;
    stats_.duplicate_bytes += twin.size - zero;
    ++stats_.files;
    return twin;
  }

  // With deltas on, the first files' mappings stay open for the rest of the run, so
  // that later chunks can be coded against their content.
  [[nodiscard]] bool keeps_source(std::uint64_t size) {
    return settings_.delta_on && size > 0 && store_.sources().can_keep();
  }

  // The input opened, or nothing when it is the archive itself or, with
  // `skip_unreadable`, cannot be opened.
  Result<std::optional<Input>> open_input(const WalkEntry& walked) {
    auto attempt = platform::open_regular_file(walked.source);
    if (!attempt && skip_unreadable_) {
      progress::warn(unreadable_warning(walked.source, attempt.error()));
      ++skipped_;
      return std::optional<Input>();
    }
    auto opened = KELP_TRY(std::move(attempt));
    if (!opened) return fail("file changed while reading");
    // The archive keeps out of its own inputs; a hard link to it is the archive too.
    if (opened->identity == archive_) return std::optional<Input>();
    stored_from_ = identity_record(opened->identity, opened->stamp);
    return std::optional<Input>(
        Input{.fd = std::move(opened->fd), .identity = opened->identity, .stamp = opened->stamp});
  }

  // Maps or reads the content of `input`.
  Result<void> read_content(Input& input) {
    const int fd = input.fd.get();
    if (input.stamp.size > READ_MAX) {
      input.mapping = KELP_TRY(MappedFile::map(fd, input.stamp.size, Access::Sequential, Guard::Truncation));
      input.content = input.mapping.bytes();
    } else {
      read_buffer_.resize(static_cast<std::size_t>(input.stamp.size));
      if (auto read = read_exact_at(fd, read_buffer_, 0); !read) {
        KELP_TRY(check_unchanged(fd, input.stamp, input.mapping));  // it shrank
        return fail(std::move(read.error()));
      }
      input.content = Bytes(read_buffer_);
      input.in_read_buffer = true;
    }
    return check_unchanged(fd, input.stamp, input.mapping);
  }

  // The registration number of the input's mapping, kept as a delta source when the
  // run keeps this file. A file whose content was read, or not read at all, is
  // mapped only for this: its pages are touched only when its chunks become bases,
  // which check them against their ids.
  Result<std::optional<std::uint32_t>> keep_as_source(Input& input) {
    if (!keeps_source(input.stamp.size)) return std::optional<std::uint32_t>();
    if (input.mapping.bytes().empty()) {
      input.mapping = KELP_TRY(MappedFile::map(input.fd.get(), input.stamp.size, Access::Random, Guard::Truncation));
    }
    return std::optional<std::uint32_t>(store_.sources().keep(std::move(input.mapping)));
  }

  Result<File> store_plain(const WalkEntry& walked, Input& input) {
    const auto start = Clock::now();
    const std::uint64_t size = input.stamp.size;
    stats_.input_bytes += size;
    // The mapping may move into the sources; the content stays where it is.
    const std::optional<std::uint32_t> origin = KELP_TRY(keep_as_source(input));
    const MappedFile& mapping = origin ? store_.sources().kept(*origin) : input.mapping;

    const bool fixed_blocks = settings_.fixed_for_regular_files || is_disk_image(walked.source);
    const bool code = code_kind_of(walked.source, input.content, size) != CodeKind::Plain;
    FileMap map = KELP_TRY(store_.store_content(
        input.content, {.fixed = fixed_blocks, .code = code, .origin = origin, .own_copy = input.in_read_buffer}));
    KELP_TRY(check_unchanged(input.fd.get(), input.stamp, mapping));
    const Digest digest = store_.map_digest(map);
    ++stats_.files;
    if (size >= PROGRESS_MIN_SIZE) {
      const double seconds = std::max(seconds_since(start), 1e-9);
      progress::note("  " + human_size(size) + " " + walked.source.native() + " [" + (fixed_blocks ? "fixed" : "cdc") +
                     "] " + fixed(static_cast<double>(size) / 1e6 / seconds, 0) + " MB/s\n");
    }
    return File{.size = size, .map = std::move(map), .digest = digest};
  }

  // A job's file stored as its transformed stream, or as a copy of an identical
  // file's; nothing when it is to be stored plain (declined, changed since it was
  // transformed, identical to a file stored plain, or mostly in disk images).
  Result<std::optional<File>> store_transformed(const Input& input, std::optional<XformResult> result) {
    const Bytes original = input.content;
    const std::uint64_t entry = entries_.size();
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
    if (const auto seen = seen_.find(digest); seen != seen_.end()) {
      if (!seen->second.transformed) return std::optional<File>();
      return std::optional<File>(copy_transformed(seen->second, original.size(), digest));
    }
    if (!result) {
      seen_.emplace(digest, Seen{false, static_cast<std::uint32_t>(entry), XformKind::Deflate});
      if (!in_images) {
        ++transforms_.declined;
        transforms_.declined_bytes += original.size();
      }
      return std::optional<File>();
    }
    seen_.emplace(digest, Seen{true, static_cast<std::uint32_t>(entry), result->kind});
    return std::optional<File>(KELP_TRY(store_stream(*result, static_cast<std::uint32_t>(entry))));
  }

  // With fixed 4 KiB chunking, a file of which a quarter of the blocks are stored
  // chunks already is better stored plain: it deduplicates against a disk image.
  [[nodiscard]] bool mostly_in_images(Bytes original) const {
    constexpr std::size_t BLOCK = 4096;
    if (!settings_.fixed_for_regular_files || original.size() < BLOCK) return false;
    const std::size_t blocks = original.size() / BLOCK;
    std::size_t found = 0;
    for (std::size_t b = 0; b < blocks; ++b)
      if (store_.is_stored(blake3(original.subspan(b * BLOCK, BLOCK)))) ++found;
    return 4 * found >= blocks;
  }

  struct Seen {
    bool transformed = false;
    std::uint32_t entry = 0;
    XformKind kind = XformKind::Deflate;
  };

  File copy_transformed(const Seen& earlier, std::uint64_t size, const Digest& digest) {
    ++transforms_.duplicates;
    transforms_.duplicate_bytes += size;
    stats_.input_bytes += size;
    ++stats_.files;
    xforms_.push_back(XformMeta{static_cast<std::uint32_t>(entries_.size()), earlier.kind, size, digest});
    return std::get<File>(entries_[earlier.entry].kind);
  }

  Result<File> store_stream(const XformResult& result, std::uint32_t entry) {
    const std::vector<ContentSpan> spans = KELP_TRY(content_spans(result));
    const Bytes stream(result.bytes);
    FileMap map;
    // Every span is cut from its own start, so that a member's content is cut as
    // the same content stored as a loose file is.
    for (const ContentSpan& span : spans) {
      const FileMap part = KELP_TRY(store_.store_content(
          stream.subspan(span.start, span.end - span.start),
          {.fixed = settings_.fixed_for_regular_files, .code = false, .origin = {}, .own_copy = true}));
      map.insert(map.end(), part.begin(), part.end());
    }
    const bool jpeg = result.kind == XformKind::Jpeg;
    ++(jpeg ? transforms_.jpeg_files : transforms_.deflate_files);
    (jpeg ? transforms_.jpeg_original : transforms_.deflate_original) += result.original_size;
    (jpeg ? transforms_.jpeg_stored : transforms_.deflate_stored) += stream.size();
    stats_.input_bytes += result.original_size;
    ++stats_.files;
    xforms_.push_back(XformMeta{entry, result.kind, result.original_size, result.original_digest});
    const Digest digest = store_.map_digest(map);
    return File{.size = stream.size(), .map = std::move(map), .digest = digest};
  }

  Continuation* continuation_;
  // The identity of the regular file being added, for `continuation_`.
  std::optional<FileIdentityRecord> stored_from_;
  bool skip_unreadable_;
  std::uint64_t skipped_ = 0;
  const CreateSettings& settings_;
  Packer& packer_;
  CreateStats stats_;
  ChunkStore store_;
  platform::FileIdentity archive_;
  std::unique_ptr<Transformer> transformer_;
  std::vector<bool> jobs_;  // by walk index: the file is a transform job
  std::map<Digest, Seen> seen_;
  // Files stored plain, by identity, for their other names.
  struct StoredFile {
    FileStamp stamp;
    std::size_t entry = 0;  // in `entries_`
    bool disk_image = false;  // by name: cut in fixed blocks, as code
  };
  std::unordered_map<platform::FileIdentity, StoredFile, IdentityHash> stored_files_;
  TransformCounts transforms_;
  std::vector<XformMeta> xforms_;
  std::vector<Entry> entries_;
  MetadataBuilder metadata_;
  ByteVector read_buffer_;  // the content of the last input of up to READ_MAX bytes
};

std::string transform_summary(const TransformCounts& t) {
  return "recompress: jpeg " + std::to_string(t.jpeg_files) + " files " + human_size(t.jpeg_original) + " -> jxl " +
         human_size(t.jpeg_stored) + "; deflate " + std::to_string(t.deflate_files) + " files " +
         human_size(t.deflate_original) + " -> stream " + human_size(t.deflate_stored) + "; " +
         std::to_string(t.duplicates) + " duplicate(s) " + human_size(t.duplicate_bytes) + "; " +
         std::to_string(t.declined) + " declined " + human_size(t.declined_bytes) + "; " +
         std::to_string(t.in_images) + " in images; waited " + fixed(t.waited, 1) + "s\n";
}

// The summary's figures as one JSON object, for scripts.
std::string summary_json(const CreateSettings& settings, const CreateRun& run, const FinishedArchive& archive,
                         double seconds) {
  const CreateStats& s = run.stats();
  JsonObject json;
  json.number("files", s.files)
      .number("input_bytes", s.input_bytes)
      .number("zero_bytes", s.zero_bytes)
      .number("duplicate_bytes", s.duplicate_bytes)
      .number("unique_bytes", s.unique_bytes)
      .number("index_bytes", archive.index_len)
      .number("archive_bytes", archive.archive_len)
      .number("seconds", seconds, 3);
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
  if (const auto t = run.transforms()) {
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

void print_summary(const CreateSettings& settings, const CreateRun& run, const FinishedArchive& archive,
                   double seconds, std::uint64_t skipped) {
  const CreateStats& s = run.stats();
  std::string out;
  if (const auto transforms = run.transforms()) out += transform_summary(*transforms);
  if (settings.delta_on) {
    out += "delta: " + human_size(s.delta_plain_bytes) + " of near-duplicate chunks stored as " +
           human_size(s.delta_stored_bytes) + " (super-feature tiers [" + std::to_string(s.tier_hits[0]) + ", " +
           std::to_string(s.tier_hits[1]) + ", " + std::to_string(s.tier_hits[2]) + "], pieces " +
           std::to_string(s.piece_hits) + ", neighbourhood " + std::to_string(s.neighbourhood_hits) + ")" +
           (s.delta_index_bounded ? "; similarity index bounded at " + human_size(settings.delta_memory) : "") + "\n";
  }
  if (s.ref_tried != 0 || s.bcj_chunks != 0) {
    out += "reference packs: " + std::to_string(s.ref_used) + " of " + std::to_string(s.ref_tried) + " tried, " +
           human_size(s.ref_plain_bytes) + " \u2192 " + human_size(s.ref_stored_bytes) + " (" +
           std::to_string(s.ref_rereads) + " re-read); bcj chunks: " + std::to_string(s.bcj_chunks) + "\n";
  }
  out += "files " + std::to_string(s.files) + "  input " + human_size(s.input_bytes) + "  zero/sparse " +
         human_size(s.zero_bytes) + "  duplicate " + human_size(s.duplicate_bytes) + "  unique " +
         human_size(s.unique_bytes) + "  index " + human_size(archive.index_len) + "\n";
  const double ratio = static_cast<double>(s.input_bytes) / static_cast<double>(std::max<std::uint64_t>(archive.archive_len, 1));
  const double elapsed = std::max(seconds, 1e-9);
  out += "archive " + human_size(archive.archive_len) + "  ratio " + fixed(ratio, 2) + "x  " + fixed(seconds, 1) +
         "s  " + fixed(static_cast<double>(s.input_bytes) / 1e6 / elapsed, 0) + " MB/s\n";
  if (skipped > 0) out += "skipped " + std::to_string(skipped) + " unreadable path(s), each named above\n";
  progress::summary(out);
}

// Removes the archive left by a failed run, unless something else has taken its
// place since.
void remove_partial_archive(const std::filesystem::path& path, platform::FileIdentity created) {
  if (platform::identity_at(path) == created) platform::remove_file(path);
}

// The archive's file, created, or standard output.
Result<UniqueFd> open_output(const CreateOptions& options) {
  if (options.to_standard_output) {
    return platform::standard_output_archive().context("write the archive to standard output");
  }
  return platform::create_archive_file(options.archive).context("create archive " + options.archive.string());
}

// What a run stopped by a signal says it left.
std::string left_behind(const CreateOptions& options) {
  if (options.to_standard_output) return "the archive written to standard output is incomplete";
  return "removed the partial archive " + options.archive.string();
}

}  // namespace

Result<CreateReport> run_pipeline(const PipelineRun& p) {
  const std::vector<WalkEntry>& list = p.walked.entries;
  const CreateOptions& options = p.options;
  const CreateSettings& settings = p.settings;
  TransformPlan plan = plan_transforms(list, options.recompress);
  // An unchanged input keeps its earlier transform, or none.
  if (p.continuation != nullptr) {
    std::erase_if(plan.jobs, [&](const XformJob& job) { return p.continuation->unchanged[job.index].has_value(); });
  }
  std::vector<bool> jobs(list.size(), false);
  for (const XformJob& job : plan.jobs) jobs[job.index] = true;
  std::unique_ptr<Transformer> transformer;
  if (!plan.jobs.empty()) {
    transformer = std::make_unique<Transformer>(
        std::move(plan.jobs), pool_size(),
        [recompress = options.recompress, loose = std::move(plan.loose)](const XformJob& job,
                                                                          TransformMemory& memory) {
          return transform_file(job.path, recompress, loose, memory);
        });
  }
  CreateRun run(settings, p.packer, p.archive, std::move(transformer), std::move(jobs), options.skip_unreadable,
                p.continuation);
  if (p.continuation != nullptr) KELP_TRY(run.adopt(std::move(p.continuation->earlier)));
  for (std::size_t i = 0; i < list.size(); ++i) {
    KELP_TRY(platform::check_interrupt());
    // A failed write of the archive shows while an input is stored: it is the
    // archive's error, not the input's.
    if (auto added = run.add(list[i], i); !added) return fail(p.packer.failure().value_or(std::move(added.error())));
  }
  const FinishedArchive finished = KELP_TRY(run.finish());
  KELP_TRY(p.check(finished));
  const std::uint64_t skipped = p.walked.skipped + run.skipped();
  p.live.finish();
  const double seconds = seconds_since(p.start);
  print_summary(settings, run, finished, seconds, skipped);
  if (options.json) (void)write_all(STDOUT_FILENO, as_bytes(summary_json(settings, run, finished, seconds)));
  return CreateReport{.skipped = skipped};
}

namespace {

Result<CreateReport> write_archive(const CreateOptions& options, const Walked& walked, Clock::time_point start,
                                   progress::Run& live) {
  const std::vector<WalkEntry>& list = walked.entries;
  const bool stream = options.to_standard_output;
  UniqueFd archive = KELP_TRY(open_output(options));
  const platform::FileIdentity identity = KELP_TRY(platform::identity_of(archive.get()));
  const CreateSettings settings =
      derive_settings(options, uses_fixed_blocks(list, options.chunking), pool_size());
  auto result = catching([&]() -> Result<CreateReport> {
    UniqueFd reader = stream ? platform::null_reader() : platform::reopen_read_only(options.archive);
    const ArchiveTarget target{.name = stream ? "standard output" : options.archive.string(), .stream = stream};
    auto packer = KELP_TRY(Packer::start(std::move(archive), std::move(reader), settings, target));
    return run_pipeline({.options = options,
                         .walked = walked,
                         .settings = settings,
                         .packer = *packer,
                         .archive = identity,
                         .continuation = nullptr,
                         .check = [&](const FinishedArchive& finished) {
                           return stream ? read_back_stream(finished) : read_back(options.archive, identity);
                         },
                         .start = start,
                         .live = live});
  });
  if (!result) {
    if (!stream) remove_partial_archive(options.archive, identity);
    // Stopped by a signal, the run says so and what it left, whatever the signal
    // did to the work in flight.
    if (auto interrupted = platform::check_interrupt(); !interrupted) {
      return fail(interrupted.error().message() + ": " + left_behind(options));
    }
  }
  return result;
}

}  // namespace

Result<Walked> walk_create_inputs(const CreateOptions& options, progress::Run& live) {
  const WalkOptions walk{.full_paths = options.full_paths,
                         .skip_unreadable = options.skip_unreadable,
                         .excludes = ExcludePatterns(options.excludes)};
  auto walked = walk_inputs(options.inputs, walk);
  if (!walked) {
    // Stopped during the walk, the run says so, whichever folder saw the signal first.
    KELP_TRY(platform::check_interrupt());
    return fail(std::move(walked.error()));
  }
  std::uint64_t total = 0;
  for (const WalkEntry& entry : walked->entries) {
    if (entry.kind == WalkKind::RegularFile) total = saturating_add(total, entry.size);
  }
  live.set_total(total);
  return walked;
}

Result<CreateReport> run_create(const CreateOptions& options) {
  KELP_TRY(check_options(options));
  const platform::InterruptScope interrupts;
  const auto start = Clock::now();
  progress::Run live;
  const Walked walked = KELP_TRY(walk_create_inputs(options, live));
  return write_archive(options, walked, start, live);
}

}  // namespace kelp
