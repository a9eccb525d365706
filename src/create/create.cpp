#include "create/create.hpp"

#include <chrono>
#include <cstdio>

#include "create/chunk_store.hpp"
#include "create/packer.hpp"
#include "create/settings.hpp"
#include "create/walk.hpp"
#include "platform/platform.hpp"
#include "support/pool.hpp"
#include "support/text.hpp"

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

// One create run from the archive's creation to its summary.
class CreateRun {
 public:
  CreateRun(const CreateSettings& settings, Packer& packer, platform::FileIdentity archive)
      : settings_(settings), packer_(packer), store_(settings, packer, stats_), archive_(archive) {}

  Result<void> add(const WalkEntry& walked) {
    Entry entry{.path = walked.archive_path, .mode = walked.mode, .mtime = walked.mtime, .kind = Dir{}};
    switch (walked.kind) {
      case WalkKind::Directory:
        break;
      case WalkKind::Symlink:
        entry.kind = Symlink{KELP_TRY(symlink_target(walked.source))};
        break;
      case WalkKind::RegularFile: {
        // A file stored through a format transform would be chunked as its
        // transformed stream here instead.
        auto file = KELP_TRY(read_file(walked).context("reading " + walked.source.string()));
        if (!file) return {};
        entry.kind = std::move(*file);
        break;
      }
    }
    entries_.push_back(std::move(entry));
    return {};
  }

  Result<FinishedArchive> finish() {
    KELP_TRY(store_.seal_pack());
    DiskIndex index = store_.chunk_index();
    index.entries = std::move(entries_);
    FinishedArchive finished = KELP_TRY(packer_.finish(std::move(index)));
    const ReferenceCounters& references = finished.references;
    stats_.ref_tried = references.tried;
    stats_.ref_used = references.used;
    stats_.ref_plain_bytes = references.plain_bytes;
    stats_.ref_stored_bytes = references.stored_bytes;
    stats_.ref_rereads = references.rereads;
    return finished;
  }

  [[nodiscard]] const CreateStats& stats() const { return stats_; }

 private:
  // The file's content as a `File`, or nothing when the file is the archive itself.
  Result<std::optional<File>> read_file(const WalkEntry& walked) {
    const auto start = Clock::now();
    auto opened = KELP_TRY(platform::open_regular_file(walked.source));
    if (!opened) return fail("file changed while reading");
    const UniqueFd fd = std::move(*opened);
    // The archive keeps out of its own inputs; a hard link to it is the archive too.
    if (KELP_TRY(platform::identity_of(fd.get())) == archive_) return std::optional<File>();
    const FileStamp stamp = KELP_TRY(file_stamp(fd.get()));
    const std::uint64_t size = stamp.size;
    stats_.input_bytes += size;
    MappedFile mapping = KELP_TRY(MappedFile::map(fd.get(), size, Access::Sequential, Guard::Truncation));
    KELP_TRY(check_unchanged(fd.get(), stamp, mapping));
    // With deltas on, the mapping stays open for the rest of the run, so that later
    // chunks can be coded against this file's content.
    std::optional<std::uint32_t> origin;
    const MappedFile* content = &mapping;
    if (settings_.delta_on && size > 0 && store_.sources().can_keep()) {
      origin = store_.sources().keep(std::move(mapping));
      content = &store_.sources().kept(*origin);
    }

    const bool fixed_blocks = settings_.fixed_for_regular_files || is_disk_image(walked.source);
    const bool code = code_kind_of(walked.source, content->bytes(), size) != CodeKind::Plain;
    FileMap map = KELP_TRY(store_.store_content(content->bytes(), {.fixed = fixed_blocks, .code = code, .origin = origin}));
    KELP_TRY(check_unchanged(fd.get(), stamp, *content));
    const Digest digest = store_.map_digest(map);
    ++stats_.files;
    if (size >= PROGRESS_MIN_SIZE) {
      const double seconds = std::max(seconds_since(start), 1e-9);
      std::fprintf(stderr, "  %s %s [%s] %s MB/s\n", human_size(size).c_str(), walked.source.c_str(),
                   fixed_blocks ? "fixed" : "cdc", fixed(static_cast<double>(size) / 1e6 / seconds, 0).c_str());
    }
    return File{.size = size, .map = std::move(map), .digest = digest};
  }

  const CreateSettings& settings_;
  Packer& packer_;
  CreateStats stats_;
  ChunkStore store_;
  platform::FileIdentity archive_;
  std::vector<Entry> entries_;
};

void print_summary(const CreateSettings& settings, const CreateStats& s, const FinishedArchive& archive,
                   double seconds) {
  std::string out;
  if (settings.delta_on) {
    out += "delta: " + human_size(s.delta_plain_bytes) + " of near-duplicate chunks stored as " +
           human_size(s.delta_stored_bytes) + " (super-feature tiers [" + std::to_string(s.tier_hits[0]) + ", " +
           std::to_string(s.tier_hits[1]) + ", " + std::to_string(s.tier_hits[2]) + "], pieces " +
           std::to_string(s.piece_hits) + ", neighbourhood " + std::to_string(s.neighbourhood_hits) + ")\n";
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
  std::fputs(out.c_str(), stderr);
}

// Removes the archive left by a failed run, unless something else has taken its
// place since.
void remove_partial_archive(const std::filesystem::path& path, platform::FileIdentity created) {
  if (platform::identity_at(path) == created) platform::remove_file(path);
}

Result<void> write_archive(const CreateOptions& options, const std::vector<WalkEntry>& list,
                           Clock::time_point start) {
  UniqueFd archive = KELP_TRY(platform::create_archive_file(options.archive));
  const platform::FileIdentity identity = KELP_TRY(platform::identity_of(archive.get()));
  const CreateSettings settings =
      derive_settings(options, uses_fixed_blocks(list, options.chunking), pool_size());
  auto result = catching([&]() -> Result<void> {
    UniqueFd reader = platform::reopen_read_only(options.archive);
    auto packer = KELP_TRY(Packer::start(std::move(archive), std::move(reader), settings));
    CreateRun run(settings, *packer, identity);
    for (const WalkEntry& entry : list) KELP_TRY(run.add(entry));
    const FinishedArchive finished = KELP_TRY(run.finish());
    print_summary(settings, run.stats(), finished, seconds_since(start));
    return {};
  });
  if (!result) remove_partial_archive(options.archive, identity);
  return result;
}

}  // namespace

Result<void> run_create(const CreateOptions& options) {
  KELP_TRY(check_options(options));
  const auto start = Clock::now();
  const std::vector<WalkEntry> list = KELP_TRY(walk_inputs(options.inputs));
  return write_archive(options, list, start);
}

}  // namespace kelp
