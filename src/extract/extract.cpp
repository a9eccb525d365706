#include "extract/extract.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "archive/archive.hpp"
#include "archive/versions.hpp"
#include "extract/apply_metadata.hpp"
#include "extract/batch_plan.hpp"
#include "extract/carried_chunks.hpp"
#include "extract/decode_batch.hpp"
#include "extract/member_hints.hpp"
#include "extract/output_tree.hpp"
#include "extract/pieces.hpp"
#include "extract/staged_files.hpp"
#include "extract/tasks.hpp"
#include "extract/verified_files.hpp"
#include "extract/write_batch.hpp"
#include "extract/xform_restore.hpp"
#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "support/json.hpp"
#include "support/progress.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"

namespace kelp::extract {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Members --------------------------------------------------------------------------

// Members as archive paths: a Windows user may type "docs\a.txt" for "docs/a.txt".
Result<std::vector<std::string>> prepare_members(const std::vector<std::string>& members) {
  std::vector<std::string> prepared;
  prepared.reserve(members.size());
  for (const std::string& member : members) {
    if (!is_valid_utf8(member)) return fail(lossy_utf8(member) + ": not valid Unicode");
    std::string path = member;
    std::ranges::replace(path, '\\', '/');
    // `kelp l` shows folders with a final "/".
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    prepared.push_back(std::move(path));
  }
  return prepared;
}

// A member selects its own path and everything below it ("docs" selects
// "docs/a.txt" but not "docs2/a.txt").
bool selects(std::string_view member, std::string_view path) {
  // The size test comes first and keeps the index inside `path`. For "docs" the deciding character
  // is number 4: '/' in "docs/a.txt", but '2' in "docs2/a.txt".
  return path == member || (path.size() > member.size() && path.starts_with(member) && path[member.size()] == '/');
}

// Whether the entry at `path` is extracted; marks the members that select it.
bool select_entry(std::string_view path, std::span<const std::string> members, std::vector<bool>& matched) {
  if (members.empty()) return true;
  bool selected = false;
  // Does not stop at the first match: given both "docs" and "docs/a.txt", the entry "docs/a.txt"
  // has to mark both, or the second would be reported as missing.
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (selects(members[m], path)) matched[m] = selected = true;
  }
  return selected;
}

Result<void> check_all_matched(std::span<const std::string> members, const std::vector<bool>& matched,
                               const std::vector<archive::Entry>& entries) {
  std::string missing;
  bool unexplained = false;  // a member with no likely meaning
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (matched[m]) continue;
    if (!missing.empty()) missing += ", ";
    missing += members[m];
    if (const auto meant = likely_meant(members[m], entries)) {
      missing += " (did you mean " + meant->path + "?)";
    } else {
      unexplained = true;
    }
  }
  if (missing.empty()) return {};
  if (unexplained && !entries.empty()) missing += "; " + naming_examples(entries);
  return fail("not in the archive: " + missing);
}

// ---- Planning -------------------------------------------------------------------------

// Another name of a file that the extraction writes under `existing`, as the
// file job or (`transformed`) the transform job number `job`.
struct HardLinkJob {
  std::string relative;  // below the output folder
  std::string output;
  std::string existing;
  bool transformed = false;
  std::size_t job = 0;
};

struct SpecialJob {
  std::string relative;
  std::filesystem::path output;
  const archive::SpecialFile* special = nullptr;
};

struct ExtractPlan {
  std::vector<FolderJob> folders;
  std::vector<HardLinkJob> hard_links;
  std::vector<SpecialJob> specials;
  std::vector<LinkJob> links;
  std::vector<FileJob> files;
  std::vector<TransformJob> transforms;
  std::uint64_t total = 0;  // original bytes of the selected files

  // The output paths of the file jobs, then of the transform jobs.
  [[nodiscard]] std::vector<std::string> outputs() const {
    std::vector<std::string> out;
    out.reserve(files.size() + transforms.size());
    for (const FileJob& job : files) out.push_back(job.output);
    for (const TransformJob& job : transforms) out.push_back(job.output);
    return out;
  }

  // For each of `outputs`, whether its folder is one of the folders `made`.
  [[nodiscard]] std::vector<bool> in_new_folder(const std::unordered_set<std::string>& made) const {
    std::vector<bool> out;
    out.reserve(files.size() + transforms.size());
    const auto add = [&](const std::string& relative) {
      out.push_back(made.contains(std::string(parent_folder(relative))));
    };
    for (const FileJob& job : files) add(job.relative);
    for (const TransformJob& job : transforms) add(job.relative);
    return out;
  }

  // The selected folders and those the files need, some more than once.
  [[nodiscard]] std::vector<std::string> folders_to_make() const {
    std::vector<std::string> out;
    out.reserve(folders.size());
    for (const FolderJob& folder : folders) out.push_back(folder.relative);
    const auto add_parent = [&out](const std::string& relative) {
      const std::string_view parent = parent_folder(relative);
      // Files of one folder mostly follow each other.
      if (!parent.empty() && (out.empty() || out.back() != parent)) out.emplace_back(parent);
    };
    for (const FileJob& job : files) {
      if (job.active) add_parent(job.relative);
    }
    for (const TransformJob& job : transforms) {
      if (job.active) add_parent(job.relative);
    }
    for (const HardLinkJob& job : hard_links) add_parent(job.relative);
    for (const SpecialJob& job : specials) add_parent(job.relative);
    return out;
  }
};

class Planner {
 public:
  Planner(const archive::Archive& archive, const std::filesystem::path& out_dir, std::span<const std::string> members)
      : archive_(archive), out_dir_(out_dir), members_(members), matched_(members.size(), false) {
    // Mostly files: sized once, not regrown (and rehashed) tens of times.
    plan_.files.reserve(archive.index.entries.size());
    planned_.reserve(archive.index.entries.size());
    if (archive.metadata) {
      for (const archive::EntryMeta& meta : archive.metadata->records) {
        if (meta.link != archive::NO_LINK) linked_.insert(meta.link);
      }
    }
  }

  [[nodiscard]] Result<ExtractPlan> run() && {
    const std::vector<archive::Entry>& entries = archive_.index.entries;
    for (std::size_t number = 0; number < entries.size(); ++number) KELP_TRY(plan_entry(number));
    if (archive_.metadata) {
      for (const archive::SpecialFile& special : archive_.metadata->specials) KELP_TRY(plan_special(special));
    }
    KELP_TRY(check_all_matched(members_, matched_, entries));
    return std::move(plan_);
  }

 private:
  // Where the latest job for an output path stands: an index into `transforms` or `files`, as
  // `transformed` tells. An index stays valid when the vector grows, which a pointer would not.
  struct PlannedFile {
    bool transformed = false;
    std::size_t job = 0;
  };

  // Every path is checked, selected or not: an archive with an unsafe path is
  // refused as a whole.
  Result<void> plan_entry(std::size_t number) {
    const archive::Entry& entry = archive_.index.entries[number];
    std::filesystem::path relative = KELP_TRY(platform::output_path(entry.path));
    if (!select_entry(entry.path, members_, matched_)) return {};
    std::filesystem::path output = out_dir_ / relative;
    const auto entry_number = static_cast<std::uint32_t>(number);
    if (const auto* link = std::get_if<archive::Symlink>(&entry.kind)) {
      plan_.links.push_back({std::move(relative), std::move(output), link->target, entry_number});
    } else if (std::holds_alternative<archive::Dir>(entry.kind)) {
      plan_.folders.push_back({relative.native(), entry_number});
    } else {
      KELP_TRY(plan_file(number, relative.native(), output.native()));
    }
    return {};
  }

  // Plans the file as another name of the first selected name of its file, when
  // there is one; the first is written. Whether it did.
  bool plan_hard_link(std::uint32_t number, const std::string& relative, const std::string& output) {
    const archive::EntryMeta* meta = metadata_for(archive_, number);
    const bool later_name = meta != nullptr && meta->link != archive::NO_LINK;
    if (!later_name && !linked_.contains(number)) return false;
    const std::uint32_t first = later_name ? meta->link : number;
    const auto [written, added] = first_written_.try_emplace(first, output);
    if (added) return false;
    const PlannedFile& planned = planned_.at(written->second);
    plan_.hard_links.push_back({relative, output, written->second, planned.transformed, planned.job});
    return true;
  }

  Result<void> plan_special(const archive::SpecialFile& special) {
    std::filesystem::path relative = KELP_TRY(platform::output_path(special.path));
    if (!select_entry(special.path, members_, matched_)) return {};
    std::filesystem::path output = out_dir_ / relative;
    plan_.specials.push_back({relative.native(), std::move(output), &special});
    return {};
  }

  Result<void> plan_file(std::size_t number, std::string relative, std::string output) {
    const archive::Entry& entry = archive_.index.entries[number];
    const archive::File& file = std::get<archive::File>(entry.kind);
    const std::uint64_t size = KELP_TRY(archive::file_map_size(archive_, file.map));
    if (size != file.size) return fail(output + ": size mismatch");
    // Transform records name entries by u32, so later entries have none.
    const archive::XformMeta* xform = number <= std::numeric_limits<std::uint32_t>::max()
                                          ? xform_for(archive_, static_cast<std::uint32_t>(number))
                                          : nullptr;
    plan_.total = saturating_add(plan_.total, xform != nullptr ? xform->size : size);
    if (plan_hard_link(static_cast<std::uint32_t>(number), relative, output)) return {};
    const auto [planned, added] = planned_.try_emplace(output);
    if (!added) drop(planned->second);
    if (xform != nullptr) {
      planned->second = {true, plan_.transforms.size()};
      plan_.transforms.push_back({static_cast<std::uint32_t>(number), std::move(relative), std::move(output)});
    } else {
      planned->second = {false, plan_.files.size()};
      plan_.files.push_back({std::move(relative), std::move(output), &entry});
    }
    return {};
  }

  // The last entry with a given output path wins.
  void drop(const PlannedFile& earlier) {
    // The job is switched off, not erased: erasing would shift the later jobs and break the
    // indexes kept in `planned_`.
    if (earlier.transformed) {
      plan_.transforms[earlier.job].active = false;
    } else {
      plan_.files[earlier.job].active = false;
    }
  }

  const archive::Archive& archive_;
  const std::filesystem::path& out_dir_;
  std::span<const std::string> members_;
  std::vector<bool> matched_;
  std::unordered_map<std::string, PlannedFile> planned_;
  std::unordered_set<std::uint32_t> linked_;  // files that have later names
  std::unordered_map<std::uint32_t, std::string> first_written_;  // by a file's first entry: its output
  ExtractPlan plan_;
};

// ---- Plain files ----------------------------------------------------------------------

NeededSet needed_set(const archive::Archive& archive, std::span<const FileJob> jobs) {
  NeededSet needed(archive);
  for (const FileJob& job : jobs) {
    if (job.active) needed.mark_map(job.file().map);
  }
  needed.mark_references();
  return needed;
}

Digest map_digest_of(const archive::File& file, std::span<const Digest> chunk_digests) {
  return archive::map_digest(file.map, [&](std::uint32_t c) -> const Digest& { return chunk_digests[c]; });
}

// Gives every file written whole (and, with `chunk_digests`, whose map digest
// matches) its final name, and removes the others. Fails naming every damaged
// file: "{}: content digest mismatch (archive corrupt)", or "{n} files failed
// verification" followed by each.
Result<void> finish_files(std::span<const FileJob> jobs, const FileWriter& writer,
                          std::span<const Digest> chunk_digests, StagedFiles& staged) {
  MemberFailures failures;
  KELP_TRY(run_parallel(jobs.size(), [&](std::size_t j) -> Result<void> {
    const FileJob& job = jobs[j];
    if (!job.active) return {};
    if (!writer.complete(j)) {
      staged.discard(j);
    } else if (!chunk_digests.empty() && map_digest_of(job.file(), chunk_digests) != job.file().digest) {
      staged.discard(j);
      failures.add(j, Error(job.output + ": content digest mismatch (archive corrupt)"));
    } else if (auto finished = staged.finish(j); !finished) {
      failures.add(j, std::move(finished.error()));
    }
    return {};
  }));
  return std::move(failures).result("files failed verification");
}

// Decodes the packs batch by batch and writes the files' pieces from each batch,
// then checks the files' map digests against the chunks decoded for them. Files
// complete when a batch fails still get their final names when they verify.
Result<void> restore_plain_files(const archive::Archive& archive, std::span<const FileJob> jobs,
                                 std::uint64_t cache_units, bool verify, bool selective, StagedFiles& staged,
                                 MetadataApplier& finisher) {
  const std::vector<std::uint64_t> chunk_start = chunk_starts(archive);
  std::optional<NeededSet> needed;
  if (selective) needed = needed_set(archive, jobs);
  const NeededSet* needed_packs = needed ? &*needed : nullptr;
  const std::uint64_t budget = extract_budget(cache_units);
  const std::vector<Batch> batches = plan_batches(archive, budget, needed_packs);
  const std::vector<std::uint32_t> batch_of_pack = batch_table(archive, batches);
  std::vector<Digest> chunk_digests(verify ? archive.chunk_count() : 0);

  FileWriter writer(archive, jobs, plan_pieces(archive, chunk_start, batch_of_pack, jobs), chunk_start, staged,
                    finisher);
  KELP_TRY(writer.create_multi_piece_files());
  const DecodeSettings settings{chunk_digests, extract_keep_limit(budget), needed_packs};
  const auto write_batches = [&]() -> Result<void> {
    for (std::uint32_t b = 0; b < batches.size(); ++b) {
      KELP_TRY(platform::check_interrupt());
      const DecodedBatch decoded = KELP_TRY(decode_batch(archive, batches[b], settings));
      KELP_TRY(writer.write_batch(decoded, b));
    }
    return {};
  };
  const Result<void> written = write_batches();
  const Result<void> finished = finish_files(jobs, writer, chunk_digests, staged);
  KELP_TRY(written);
  return finished;
}

// ---- Hard links and special files ----------------------------------------------------

// Makes each planned name of an extracted file; a name whose file did not get
// its name (it failed, and says so) is left out. Fails, once all are made, with
// the first "link {}" error.
Result<void> make_hard_links(std::span<const HardLinkJob> links, const StagedFiles& staged, std::size_t file_jobs) {
  Result<void> first = {};
  for (const HardLinkJob& link : links) {
    // The slots of the transform jobs follow those of the file jobs.
    if (!staged.finished(link.transformed ? file_jobs + link.job : link.job)) continue;
    auto made = platform::make_hard_link(link.existing, link.output, temporary_name(link.output, "link"));
    if (!made && first) first = std::move(made);
  }
  return first;
}

// Creates the FIFOs and devices; one that cannot be made (a device without
// privilege) is a warning, once per kind.
void make_specials(std::span<const SpecialJob> specials, MetadataApplier& finisher) {
  for (const SpecialJob& job : specials) {
    const archive::SpecialFile& special = *job.special;
    platform::ObjectKind kind = platform::ObjectKind::Fifo;
    if (special.kind == archive::SpecialKind::CharDevice) kind = platform::ObjectKind::CharDevice;
    if (special.kind == archive::SpecialKind::BlockDevice) kind = platform::ObjectKind::BlockDevice;
    if (auto made = platform::make_special(job.output, kind, special.mode, special.major, special.minor); !made) {
      const std::string what = special.kind == archive::SpecialKind::Fifo ? "FIFOs" : "device files";
      finisher.warn_once(what, what + " not created", job.output.string(), made.error());
      continue;
    }
    finisher.finish_special(job.output, special);
  }
}

// ---- Commands -------------------------------------------------------------------------

struct ExtractOutcome {
  std::uint64_t total = 0;
  double seconds = 0;
};

Result<ExtractOutcome> extract_archive(const std::filesystem::path& archive_path, const std::filesystem::path& out_dir,
                                       std::uint64_t cache_units, bool verify, std::span<const std::string> members,
                                       OwnerOptions owners, const std::optional<std::string>& version,
                                       Clock::time_point started) {
  std::optional<archive::VersionSelector> selector;
  if (version) selector = archive::parse_version_selector(*version);
  const archive::Archive archive = KELP_TRY(archive::open_version(archive_path, selector));
  archive::note_ignored_bytes(archive, archive_path);
  archive::warn_if_metadata_ignored(archive);
  const ExtractPlan plan = KELP_TRY(Planner(archive, out_dir, members).run());
  KELP_TRY(platform::check_interrupt());
  const progress::Run live(plan.total);
  KELP_TRY(platform::make_folders(out_dir).context("create folder " + out_dir.string()));
  const std::unordered_set<std::string> made = KELP_TRY(make_folder_tree(out_dir, plan.folders_to_make()));
  StagedFiles staged(plan.outputs(), plan.in_new_folder(made), archive.identity);
  MetadataApplier finisher(archive, owners);
  // A damaged file or a transformed member that fails does not keep the rest of
  // the tree from being restored; it fails the command at the end. A signal stops
  // it between the steps: the staged files that are not finished are removed as
  // `staged` ends.
  const Result<void> plain =
      restore_plain_files(archive, plan.files, cache_units, verify, !members.empty(), staged, finisher);
  KELP_TRY(platform::check_interrupt());
  const Result<void> transformed =
      restore_transformed(archive, plan.transforms, cache_units, staged, plan.files.size(), finisher);
  KELP_TRY(platform::check_interrupt());
  const Result<void> linked = make_hard_links(plan.hard_links, staged, plan.files.size());
  make_specials(plan.specials, finisher);
  warn_links_not_created(KELP_TRY(make_symlinks(out_dir, plan.links, finisher)));
  // Last, when nothing more is written into them: a read-only folder would refuse
  // its own content, and every write would move a folder's time.
  const Result<void> folders = finish_folders(out_dir, plan.folders, finisher);
  KELP_TRY(plain);
  KELP_TRY(transformed);
  KELP_TRY(linked);
  KELP_TRY(folders);
  return ExtractOutcome{plan.total, std::chrono::duration<double>(Clock::now() - started).count()};
}

void print_extract_summary(const ExtractOutcome& outcome, bool verify) {
  const double megabytes_per_second = static_cast<double>(outcome.total) / 1e6 / std::max(outcome.seconds, 1e-9);
  const std::string line = "extracted " + human_size(outcome.total) + " in " + fixed(outcome.seconds, 1) + "s (" +
                           fixed(megabytes_per_second, 0) + " MB/s)" + (verify ? ", all chunks verified" : "") + "\n";
  progress::summary(line);
}

Result<void> decode_all_batches(const archive::Archive& archive, std::span<Digest> chunk_digests) {
  const std::vector<Batch> batches = plan_batches(archive, TEST_BUDGET, nullptr);
  CarriedChunks carried(archive, batches, TEST_CARRY_BUDGET);
  // `t` keeps no decoded delta: each is hashed and dropped.
  const DecodeSettings settings{chunk_digests, 0, nullptr, true, &carried};
  for (const Batch& batch : batches) {
    const DecodedBatch decoded = KELP_TRY(decode_batch(archive, batch, settings));
    KELP_TRY(carried.take_from(decoded));
  }
  return {};
}

// Checks every entry's path and every file's map against the chunk digests, but
// what `verified` holds already and the entries equal to their twin in `later`
// (the entries of the version verified just before, or none); returns the number
// of files, each verified now or equal to one verified before.
Result<std::uint64_t> verify_entries(const archive::Archive& archive, std::span<const Digest> chunk_digests,
                                     VerifiedFiles& verified, VerifiedFiles::Source source,
                                     std::span<const archive::Entry> later = {}) {
  std::uint64_t files = 0;
  TwinEntries twins(later);
  for (const archive::Entry& entry : archive.index.entries) {
    const auto* file = std::get_if<archive::File>(&entry.kind);
    if (file != nullptr) ++files;
    // A twin's path and map were verified; its chunks lay within its own version's
    // table, which may be longer than this one's.
    const archive::Entry* twin = twins.find(entry.path);
    if (twin != nullptr && *twin == entry && (file == nullptr || chunks_end(file->map) <= archive.chunk_count())) {
      continue;
    }
    if (!verified.has_path(entry.path)) {
      KELP_TRY(platform::output_path(entry.path));
      verified.add_path(entry.path, source);
    }
    if (file == nullptr) continue;
    if (verified.has_file(*file, archive.chunk_count())) continue;
    const auto named = [&](const std::string& what) { return lossy_utf8(entry.path) + ": " + what; };
    const std::uint64_t size = KELP_TRY(file_map_size(archive, file->map).context(named("bad map")));
    if (size != file->size) {
      return fail(named("map size " + std::to_string(size) + " != " + std::to_string(file->size)));
    }
    if (map_digest_of(*file, chunk_digests) != file->digest) return fail(named("digest mismatch"));
    verified.add_file(*file, source);
  }
  return files;
}

// The same chunk numbers in `earlier` (an earlier version) as in `latest`: the
// chunk digests that `t` computed for the latest version serve it.
Result<void> check_chunk_prefix(const archive::Archive& earlier, const archive::Archive& latest) {
  const auto same = [](const archive::ChunkRef& a, const archive::ChunkRef& b) {
    return a.pack == b.pack && a.offset == b.offset && a.stored_len == b.stored_len && a.plain_len == b.plain_len &&
           a.base == b.base && a.neighbours == b.neighbours;
  };
  if (earlier.chunk_count() > latest.chunk_count() ||
      !std::equal(earlier.chunks.begin(), earlier.chunks.end(), latest.chunks.begin(), same)) {
    return fail("its chunks differ from the latest version's");
  }
  return {};
}

// Checks the file maps of every version before the latest, newest first, against
// the digests of the latest's chunks, past what `verified` holds; returns the
// number of files. Each earlier index is opened once, and its metadata extension,
// decoded and checked against it as it opens, points at the version before it.
Result<std::uint64_t> verify_earlier_versions(const std::filesystem::path& path, const archive::Archive& latest,
                                              std::span<const Digest> chunk_digests, VerifiedFiles& verified) {
  archive::VersionEntry version = archive::latest_version(latest);
  if (version.problem) return fail(*version.problem);
  // The version verified last stays open while the one before it is verified.
  std::optional<archive::Archive> later;
  std::uint64_t files = 0;
  while (version.info.number > 1) {
    const std::uint32_t number = version.info.number - 1;
    const auto check = [&]() -> Result<void> {
      archive::Archive earlier = KELP_TRY(open_archive_at(path, version.info.previous, latest.length));
      archive::VersionEntry previous = archive::previous_version(version, earlier);
      KELP_TRY(archive::check_readable(previous));
      KELP_TRY(check_chunk_prefix(earlier, latest));
      files += KELP_TRY(verify_entries(earlier, chunk_digests.first(earlier.chunk_count()), verified,
                                       VerifiedFiles::Source::closed_after,
                                       later ? later->index.entries : latest.index.entries));
      version = std::move(previous);
      later = std::move(earlier);
      return {};
    };
    KELP_TRY(check().context("version " + std::to_string(number)));
  }
  return files;
}

}  // namespace

Result<void> run_extract(const std::filesystem::path& archive, const std::filesystem::path& out_dir,
                         std::uint64_t cache_units, bool verify, const std::vector<std::string>& members,
                         OwnerOptions owners, const std::optional<std::string>& version) {
  const Clock::time_point started = Clock::now();
  const platform::InterruptScope interrupts;
  const std::vector<std::string> selection = KELP_TRY(prepare_members(members));
  const std::filesystem::path out = out_dir.empty() ? std::filesystem::path(".") : out_dir;
  auto outcome = extract_archive(archive, out, cache_units, verify, selection, owners, version, started);
  // Stopped by a signal, extraction reports that rather than what the signal did
  // to the work in flight (a JPEG worker it ended, say).
  KELP_TRY(platform::check_interrupt());
  if (!outcome) return fail(std::move(outcome.error()));
  print_extract_summary(*outcome, verify);
  return {};
}

namespace {

// What `t` counts on its live line: every pack decoded, then every transformed
// member decoded again.
std::uint64_t test_work(const archive::Archive& archive) {
  std::uint64_t total = 0;
  for (const archive::PackEntry& pack : archive.index.packs) total = saturating_add(total, pack.raw_len);
  for (const archive::XformMeta& xform : archive.index.xforms) total = saturating_add(total, xform.size);
  return total;
}

// The figures of a test that passed.
struct TestOutcome {
  std::uint64_t deltas = 0;
  std::uint64_t files = 0;
  double seconds = 0;
};

std::string test_json(const archive::Archive& archive, const TestOutcome& outcome) {
  std::uint64_t bytes = 0;
  for (std::size_t number = 0; number < archive.index.entries.size(); ++number) {
    const auto* file = std::get_if<archive::File>(&archive.index.entries[number].kind);
    if (file != nullptr) bytes = saturating_add(bytes, archive::original_size(archive, number, *file));
  }
  JsonObject json;
  json.boolean("ok", true)
      .number("files", outcome.files)
      .number("input_bytes", bytes)
      .number("archive_bytes", std::uint64_t{archive.file.size()})
      .number("packs", std::uint64_t{archive.pack_count()})
      .number("chunks", std::uint64_t{archive.chunk_count()})
      .number("delta_chunks", outcome.deltas)
      .number("transformed_files", std::uint64_t{archive.index.xforms.size()})
      .number("seconds", outcome.seconds, 3);
  return json.text() + "\n";
}

}  // namespace

Result<void> run_test(const std::filesystem::path& archive_path, bool json) {
  const Clock::time_point started = Clock::now();
  const archive::Archive archive = KELP_TRY(archive::open_archive_or_last_version(archive_path));
  archive::note_ignored_bytes(archive, archive_path);
  // Damage to the metadata is damage to the archive; a newer version is not.
  if (archive.metadata_problem && archive.metadata_problem->damaged) return fail(archive.metadata_problem->error);
  archive::warn_if_metadata_ignored(archive);
  TestOutcome outcome;
  {
    const progress::Run live(test_work(archive));
    std::vector<Digest> chunk_digests(archive.chunk_count());
    KELP_TRY(decode_all_batches(archive, chunk_digests));
    outcome.deltas = static_cast<std::uint64_t>(std::ranges::count_if(archive.chunks, &archive::ChunkRef::is_delta));
    VerifiedFiles verified;
    outcome.files = KELP_TRY(verify_entries(archive, chunk_digests, verified, VerifiedFiles::Source::kept_open));
    outcome.files += KELP_TRY(verify_earlier_versions(archive_path, archive, chunk_digests, verified));
    KELP_TRY(verify_transformed(archive));
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::string line = json ? test_json(archive, outcome)
                                : "OK: " + std::to_string(archive.pack_count()) + " packs, " +
                                      std::to_string(archive.chunk_count()) + " chunks (" +
                                      std::to_string(outcome.deltas) + " delta), " + std::to_string(outcome.files) +
                                      " files verified\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace kelp::extract
