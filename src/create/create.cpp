/*
 * Carries a create command from its option checks to its summary. `run_create` checks the options
 * and walks the inputs, `write_archive` creates the output and cleans up after a failure, and
 * `run_pipeline` feeds the walk list in order to a `CreateRun`, which turns inputs into index
 * entries. A regular file's entry comes from an earlier version, a transform, a twin already
 * stored or newly stored content. Chunks, entries, metadata and counters gather in the `CreateRun`
 * until `finish` hands the index and metadata to the packer, so no entry can be added after that.
 */
#include "create/create.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "create/chunk_sources.hpp"
#include "create/chunk_store.hpp"
#include "create/continuation.hpp"
#include "create/index_builder.hpp"
#include "create/intake.hpp"
#include "create/metadata_builder.hpp"
#include "create/packer.hpp"
#include "create/pipeline.hpp"
#include "create/settings.hpp"
#include "create/summary.hpp"
#include "create/walk.hpp"
#include "create/xform_files.hpp"
#include "create/xform_jobs.hpp"
#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "support/file.hpp"
#include "support/pool.hpp"
#include "support/progress.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"
#include "xform/transformer.hpp"

namespace kelp::create {
namespace {

using Clock = std::chrono::steady_clock;

// Files of at least this size, 64 MiB, get a progress note of their own with their throughput.
constexpr std::uint64_t PROGRESS_MIN_SIZE = 64ull << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// With `Auto`, a single disk image among the regular files decides for the whole list; an empty
// list gives false.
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

// One create run from the archive's creation to its summary.
class CreateRun {
 public:
  // The members are built in the order they are declared, not in the order written here: `stats_`,
  // `store_` and `index_` have to stand before the members that are handed them.
  CreateRun(const CreateSettings& settings, Packer& packer, platform::FileIdentity archive,
            std::unique_ptr<xform::Transformer> transformer, std::vector<bool> jobs, bool skip_unreadable,
            Continuation* continuation)
      : continuation_(continuation),
        settings_(settings),
        packer_(packer),
        store_(settings, packer, stats_),
        intake_(settings, store_, index_, archive, skip_unreadable),
        transformed_(settings, store_, stats_, index_, std::move(transformer), std::move(jobs)) {}

  // Adds the walk list's entry `index`.
  Result<void> add(const WalkEntry& walked, std::size_t index) {
    // The entry starts out as a directory, so that case below has nothing to fill in; symlinks and
    // regular files replace the kind.
    archive::Entry entry{
        .path = walked.archive_path, .mode = walked.mode, .mtime = walked.mtime, .kind = archive::Dir{}};
    switch (walked.kind) {
      case WalkKind::Directory:
        break;
      case WalkKind::Symlink:
        entry.kind = archive::Symlink{KELP_TRY(symlink_target(walked.source))};
        break;
      case WalkKind::RegularFile: {
        progress::now_on(walked.source.native());
        // Cleared for each file, so that an identity from the file before can't be recorded for
        // this one.
        stored_from_.reset();
        auto file = KELP_TRY(read_file(walked, index).context("reading " + walked.source.string()));
        // Counted even when the file turns out to be left out, because its size is part of the
        // total set after the walk.
        progress::complete(walked.size);
        if (!file) return {};
        entry.kind = std::move(*file);
        break;
      }
      case WalkKind::Special:
        metadata_.add_special(walked);
        return {};
    }
    // Entry numbers fall behind walk indexes once something is left out: after a directory and a
    // special file, the regular file at walk index 2 becomes entry 1. What refers to an entry must
    // therefore use `number`, not `index`.
    const std::size_t number = index_.add_entry(std::move(entry));
    // `entry` has been moved from by now, so the metadata is given the copy that the index holds.
    metadata_.add_entry(static_cast<std::uint32_t>(number), walked, index_.entry(number));
    if (continuation_ && walked.kind == WalkKind::RegularFile && stored_from_) {
      stored_from_->entry = static_cast<std::uint32_t>(number);
      continuation_->identities.push_back(*stored_from_);
    }
    return {};
  }

  // Continues an archive: its chunks become this run's stored chunks.
  Result<void> adopt(ChunkStore::EarlierChunks earlier) { return store_.adopt(std::move(earlier)); }

  // Call once, after the last `add`. Storing has to be finished before the chunk side is copied
  // into the index, and the continuation's records are made from that index while it is still
  // here: `packer_.finish` takes it away.
  Result<FinishedArchive> finish() {
    KELP_TRY(store_.finish_storing());
    store_.add_chunks_to(index_);
    std::vector<archive::ExtensionRecord> extensions;
    if (continuation_) {
      extensions = KELP_TRY(continuation_->records(index_.assembled(), store_, continuation_->identities));
    }
    FinishedArchive finished =
        KELP_TRY(packer_.finish(std::move(index_), KELP_TRY(std::move(metadata_).frame(std::move(extensions)))));
    // Reference counters are kept by the packer and are known only now; copying them into `stats_`
    // lets the summary find them with the others.
    const ReferenceCounters& references = finished.references;
    stats_.ref_tried = references.tried;
    stats_.ref_used = references.used;
    stats_.ref_plain_bytes = references.plain_bytes;
    stats_.ref_stored_bytes = references.stored_bytes;
    stats_.ref_rereads = references.rereads;
    return finished;
  }

  [[nodiscard]] const CreateStats& stats() const { return stats_; }
  // Files that could not be opened, left out.
  [[nodiscard]] std::uint64_t skipped() const { return intake_.skipped(); }
  // The transform counters, when the run had transform jobs.
  [[nodiscard]] std::optional<TransformCounts> transforms() const { return transformed_.counts(); }

 private:
  // The file's content as a `File`, or nothing when it is left out: the archive
  // itself, or a file that cannot be opened with `skip_unreadable`.
  Result<std::optional<archive::File>> read_file(const WalkEntry& walked, std::size_t index) {
    // `unchanged` is read by walk index and needs a slot for every entry of the list. No transform
    // result is left waiting by this early return, since `run_pipeline` drops the jobs of
    // unchanged inputs.
    if (continuation_ && continuation_->unchanged[index]) {
      return std::optional<archive::File>(reuse(*continuation_->unchanged[index]));
    }
    const bool job = transformed_.is_job(index);
    std::optional<xform::XformResult> result;
    // Taken before the file is opened, so a job's result is collected even when the file is then
    // left out.
    if (job) result = transformed_.take_result(walked, index);
    auto input = KELP_TRY(intake_.open_input(walked));
    if (!input) return std::optional<archive::File>();
    // Describes the file as opened, not as the walk saw it, and holds for all the ways of storing
    // it below.
    stored_from_ = identity_record(input->identity, input->stamp);
    // A file with a transform job is not matched against twins; it goes through its transform
    // result instead.
    if (const archive::File* twin = job ? nullptr : intake_.stored_twin(walked, *input)) {
      return std::optional<archive::File>(KELP_TRY(store_twin(*input, *twin)));
    }
    KELP_TRY(intake_.read_content(*input));
    if (job) {
      // An empty result means the transform is not used. The file is then stored plain from the
      // content already read.
      auto transformed = KELP_TRY(transformed_.store_transformed(input->content, std::move(result)));
      if (transformed) return transformed;
    }
    // The number this file is about to get: `add` appends the entry only after this method
    // returns, so the current count is the next number.
    const std::size_t entry = index_.entry_count();
    archive::File file = KELP_TRY(store_plain(walked, *input));
    intake_.stored_plain(walked, *input, entry);
    return std::optional<archive::File>(std::move(file));
  }

  // An unchanged input's earlier entry, taken over without reading the file.
  archive::File reuse(const ReusedFile& earlier) {
    // The transform record still carries the entry number of the earlier version, so it is pointed
    // at the entry `add` is about to append.
    if (earlier.xform) {
      archive::XformMeta xform = *earlier.xform;
      xform.file = static_cast<std::uint32_t>(index_.entry_count());
      index_.add_xform(xform);
    }
    stored_from_ = earlier.identity;
    // Counted as if the file had been read and every byte found stored already. The size before
    // the transform is used, as that is the size of the input itself.
    stats_.input_bytes += earlier.original_size;
    stats_.duplicate_bytes += earlier.original_size;
    ++stats_.files;
    return earlier.file;
  }

  // `twin` again, for another name of it: nothing is read, and the run keeps the
  // same source and counts the same bytes as reading it would.
  Result<archive::File> store_twin(Input& input, const archive::File& twin) {
    KELP_TRY(intake_.keep_as_source(input));
    // Runs of zeros are counted apart from duplicates: a twin of 100 bytes with 30 in zero runs
    // adds 30 to `zero_bytes` and 70 to `duplicate_bytes`.
    std::uint64_t zero = 0;
    for (const archive::Segment& segment : twin.map) {
      if (const auto* run = std::get_if<archive::Zero>(&segment)) zero += run->len;
    }
    stats_.input_bytes += twin.size;
    stats_.zero_bytes += zero;
    stats_.duplicate_bytes += twin.size - zero;
    ++stats_.files;
    return twin;
  }

  Result<archive::File> store_plain(const WalkEntry& walked, Input& input) {
    const auto start = Clock::now();
    // The size comes from the stamp taken at opening, and the same stamp is checked again once the
    // content is stored.
    const std::uint64_t size = input.stamp.size;
    stats_.input_bytes += size;
    // The mapping may move into the sources; the content stays where it is.
    const std::optional<std::uint32_t> origin = KELP_TRY(intake_.keep_as_source(input));
    // When the sources took the file over, its mapping has to be looked up there, because `input`
    // may no longer hold it.
    const MappedFile& mapping = origin ? store_.sources().kept(*origin) : input.mapping;

    // A disk image gets fixed blocks even when the run's setting for regular files is off.
    const bool fixed_blocks = settings_.fixed_for_regular_files || is_disk_image(walked.source);
    const bool code = code_kind_of(walked.source, input.content, size) != CodeKind::Plain;
    archive::FileMap map = KELP_TRY(store_.store_content(
        input.content, {.fixed = fixed_blocks, .code = code, .origin = origin, .own_copy = input.in_read_buffer}));
    // Placed after storing so that it covers the whole time the content was in use. On failure no
    // entry is made for the file.
    KELP_TRY(check_unchanged(input.fd.get(), input.stamp, mapping));
    const Digest digest = store_.map_digest(map);
    ++stats_.files;
    if (size >= PROGRESS_MIN_SIZE) {
      // The lower bound keeps the division below from dividing by zero. As an example, 128000000
      // bytes in 0.5 s are shown as 256 MB/s.
      const double seconds = std::max(seconds_since(start), 1e-9);
      progress::note("  " + human_size(size) + " " + walked.source.native() + " [" + (fixed_blocks ? "fixed" : "cdc") +
                     "] " + fixed(static_cast<double>(size) / 1e6 / seconds, 0) + " MB/s\n");
    }
    return archive::File{.size = size, .map = std::move(map), .digest = digest};
  }

  Continuation* continuation_;
  // The identity of the regular file being added, for `continuation_`.
  std::optional<archive::FileIdentityRecord> stored_from_;
  const CreateSettings& settings_;
  Packer& packer_;
  // `store_` and `transformed_` are handed this object and add to it beside the methods here, so
  // it has to be declared before them.
  CreateStats stats_;
  ChunkStore store_;
  IndexBuilder index_;  // the entries so far, and in the end the whole index
  Intake intake_;
  TransformedFiles transformed_;
  MetadataBuilder metadata_;
};

// Removes the archive left by a failed run, unless something else has taken its
// place since.
void remove_partial_archive(const std::filesystem::path& path, platform::FileIdentity created) {
  // Compares the file now at the path with the one this run created, since the name alone doesn't
  // tell whose file it is.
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

// Shared by new archives and continued ones: `p.continuation` is null for a new archive, and
// `p.check` is the caller's test of the finished one. An error returns at once, and removing the
// output is left to the caller.
Result<CreateReport> run_pipeline(const PipelineRun& p) {
  const std::vector<WalkEntry>& list = p.walked.entries;
  const CreateOptions& options = p.options;
  const CreateSettings& settings = p.settings;
  TransformPlan plan = plan_transforms(list, options.recompress);
  // An unchanged input keeps its earlier transform, or none.
  if (p.continuation != nullptr) {
    // `read_file` returns an unchanged input's earlier entry before it asks for a transform
    // result, so work on such a job would be wasted.
    std::erase_if(plan.jobs,
                  [&](const xform::XformJob& job) { return p.continuation->unchanged[job.index].has_value(); });
  }
  // One flag per walk index, filled before `plan.jobs` is moved into the transformer.
  std::vector<bool> jobs(list.size(), false);
  for (const xform::XformJob& job : plan.jobs) jobs[job.index] = true;
  std::unique_ptr<xform::Transformer> transformer;
  // Without jobs there is no transformer, and `CreateRun` gets a null pointer together with flags
  // that are all false.
  if (!plan.jobs.empty()) {
    // The callback owns its copy of the settings, as `plan` is local and the transformer is moved
    // on into the run.
    transformer = std::make_unique<xform::Transformer>(std::move(plan.jobs), pool_size(),
                                                       [recompress = options.recompress, loose = std::move(plan.loose)](
                                                           const xform::XformJob& job, xform::TransformMemory& memory) {
                                                         return transform_file(job.path, recompress, loose, memory);
                                                       });
  }
  CreateRun run(settings, p.packer, p.archive, std::move(transformer), std::move(jobs), options.skip_unreadable,
                p.continuation);
  // Has to come before the first `add`: a reused file keeps its chunk map as it was, so the chunk
  // numbers in it must already stand for the adopted chunks.
  if (p.continuation != nullptr) KELP_TRY(run.adopt(std::move(p.continuation->earlier)));
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Looked at before every entry, so a signal stops the run at the next input at the latest.
    KELP_TRY(platform::check_interrupt());
    // A failed write of the archive shows while an input is stored: it is the
    // archive's error, not the input's.
    if (auto added = run.add(list[i], i); !added) return fail(p.packer.failure().value_or(std::move(added.error())));
  }
  const FinishedArchive finished = KELP_TRY(run.finish());
  // A failed check returns here, before a summary could report success.
  KELP_TRY(p.check(finished));
  // Two separate counts: paths the walk could not read, and files that could not be opened later.
  const std::uint64_t skipped = p.walked.skipped + run.skipped();
  // Live progress ends before the summary is printed, so the two don't mix.
  p.live.finish();
  // `p.start` was taken before the walk, so the time shown covers walking, storing and the check.
  const double seconds = seconds_since(p.start);
  print_summary(settings, run.stats(), run.transforms(), finished, seconds, skipped);
  if (options.json) {
    // The archive is complete and checked by now, so the outcome of this write does not change the
    // result of the run.
    const std::string json = summary_json(settings, run.stats(), run.transforms(), finished, seconds);
    (void)write_all(STDOUT_FILENO, as_bytes(json));
  }
  return CreateReport{.skipped = skipped};
}

namespace {

Result<CreateReport> write_archive(const CreateOptions& options, const Walked& walked, Clock::time_point start,
                                   progress::Run& live) {
  const std::vector<WalkEntry>& list = walked.entries;
  const bool stream = options.to_standard_output;
  UniqueFd archive = KELP_TRY(open_output(options));
  // Taken from the open descriptor, so it names the file just created whatever happens to the
  // path. It is passed to the intake, to the read-back check and to the removal after a failure.
  const platform::FileIdentity identity = KELP_TRY(platform::identity_of(archive.get()));
  const CreateSettings settings =
      derive_settings(options, uses_fixed_blocks(list, options.chunking), pool_size());
  // Errors from the pipeline end up in `result` instead of leaving the function, so the cleanup
  // below sees them. The packer lives inside the lambda and is gone before that cleanup runs.
  auto result = catching([&]() -> Result<CreateReport> {
    // Standard output can't be opened again by path, so a stream gets a null reader.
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
                           // A file is read back by path together with its identity; a stream has
                           // no path and is checked from what `finished` holds.
                           return stream ? read_back_stream(finished) : read_back(options.archive, identity);
                         },
                         .start = start,
                         .live = live});
  });
  if (!result) {
    // Bytes already sent to standard output can't be taken back, so there is nothing to remove for
    // a stream.
    if (!stream) remove_partial_archive(options.archive, identity);
    // Stopped by a signal, the run says so and what it left, whatever the signal
    // did to the work in flight.
    if (auto interrupted = platform::check_interrupt(); !interrupted) {
      // Replaces the error the run ended with, which may be only a consequence of the signal.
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
  // Only regular files count, matching the sizes `CreateRun::add` reports as completed. The sum
  // stops at the largest value instead of wrapping round.
  std::uint64_t total = 0;
  for (const WalkEntry& entry : walked->entries) {
    if (entry.kind == WalkKind::RegularFile) total = saturating_add(total, entry.size);
  }
  live.set_total(total);
  return walked;
}

Result<CreateReport> run_create(const CreateOptions& options) {
  KELP_TRY(check_options(options));
  // Set up before the walk and kept until the run returns, so that the interrupt checks of both
  // phases fall within it.
  const platform::InterruptScope interrupts;
  const auto start = Clock::now();
  progress::Run live;
  const Walked walked = KELP_TRY(walk_create_inputs(options, live));
  return write_archive(options, walked, start, live);
}

}  // namespace kelp::create
