#include "create/append.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <unordered_map>

#include "archive/archive.hpp"
#include "archive/versions.hpp"
#include "create/continuation.hpp"
#include "create/earlier_chunks.hpp"
#include "create/packer.hpp"
#include "create/pipeline.hpp"
#include "create/settings.hpp"
#include "create/walk.hpp"
#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "support/blake3.hpp"
#include "support/pool.hpp"
#include "support/progress.hpp"
#include "support/saturating.hpp"

namespace kelp::create {
namespace {

using Clock = std::chrono::steady_clock;

// The archive file opened for the append and locked against other writers; the
// lock lasts as long as the descriptor.
Result<UniqueFd> open_locked(const std::filesystem::path& path) {
  UniqueFd file = KELP_TRY(platform::open_archive_for_append(path).context("open " + path.string()));
  const platform::LockState lock = KELP_TRY(platform::try_lock_exclusive(file.get()).context("lock " + path.string()));
  if (lock == platform::LockState::HeldElsewhere) return fail("archive is locked by another kelp process");
  return file;
}

// The latest version's records, refused when what a new version would build on
// cannot be read (damaged, or of a version this build does not know): the new
// version would lose every earlier one.
Result<void> check_latest(const archive::Archive& archive, const archive::VersionEntry& latest) {
  if (archive.metadata_problem) {
    Error error = archive.metadata_problem->error;
    return fail(std::move(error));
  }
  if (latest.problem) return fail(*latest.problem);
  return {};
}

// The latest version's file for each walked input that is unchanged since: the
// same path, stored from a file with the same device, inode, size, modification
// and change time as the file there now.
std::vector<std::optional<ReusedFile>> unchanged_inputs(const archive::Archive& archive,
                                                        const archive::VersionRecords& latest,
                                                        const std::vector<WalkEntry>& list) {
  std::vector<std::optional<ReusedFile>> unchanged(list.size());
  if (latest.identities.empty()) return unchanged;
  std::unordered_map<std::string_view, const archive::FileIdentityRecord*> by_path;
  by_path.reserve(latest.identities.size());
  for (const archive::FileIdentityRecord& id : latest.identities)
    by_path.emplace(archive.index.entries[id.entry].path, &id);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const WalkEntry& walked = list[i];
    if (walked.kind != WalkKind::RegularFile) continue;
    const auto found = by_path.find(walked.archive_path);
    if (found == by_path.end()) continue;
    const auto now = platform::file_at(walked.source);
    if (!now) continue;
    archive::FileIdentityRecord identity = identity_record(now->identity, now->stamp);
    identity.entry = found->second->entry;
    if (identity != *found->second) continue;
    const archive::File& file = std::get<archive::File>(archive.index.entries[identity.entry].kind);
    const archive::XformMeta* xform = xform_for(archive, identity.entry);
    unchanged[i] = ReusedFile{.file = file,
                              .xform = xform ? std::optional<archive::XformMeta>(*xform) : std::nullopt,
                              .identity = identity,
                              .original_size = archive::original_size(archive, identity.entry, file)};
  }
  return unchanged;
}

// The entries of the latest version whose files the walk finds changed, by path:
// their chunks are delta bases for the new content. An archive without identity
// records (made by `c`) says nothing of what changed, so a file of the size and
// modification time of its entry is taken to be the same: its chunks dedup by id.
std::vector<std::uint32_t> changed_entries(const archive::Archive& archive, const archive::VersionRecords& latest,
                                           const std::vector<WalkEntry>& list,
                                           const std::vector<std::optional<ReusedFile>>& unchanged) {
  std::unordered_map<std::string_view, std::uint32_t> by_path;
  for (std::uint32_t n = 0; n < archive.index.entries.size(); ++n) {
    if (std::holds_alternative<archive::File>(archive.index.entries[n].kind))
      by_path.emplace(archive.index.entries[n].path, n);
  }
  std::vector<std::uint32_t> changed;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const WalkEntry& walked = list[i];
    if (walked.kind != WalkKind::RegularFile || unchanged[i]) continue;
    const auto found = by_path.find(walked.archive_path);
    if (found == by_path.end()) continue;
    const archive::Entry& entry = archive.index.entries[found->second];
    const std::uint64_t size = archive::original_size(archive, found->second, std::get<archive::File>(entry.kind));
    if (latest.identities.empty() && size == walked.size && entry.mtime == walked.mtime) continue;
    changed.push_back(found->second);
  }
  return changed;
}

// Memory for the content of earlier chunks offered as delta bases: a quarter of
// the similarity index's, at most 256 MiB.
std::uint64_t bases_budget(const CreateOptions& options) {
  return std::min<std::uint64_t>(options.delta_memory / 4, std::uint64_t{256} << 20);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the append knows of the archive it continues.
struct Base {
  const archive::Archive& archive;
  const archive::VersionEntry& latest;
  KnownIds known;
  std::string name;
  std::int64_t time_ns = 0;
};

// The records of the new version, for the run's finished index and store.
Result<std::vector<archive::ExtensionRecord>> version_records(
    const Base& base, const archive::DiskIndex& index, const ChunkStore& store,
    const std::vector<archive::FileIdentityRecord>& identities) {
  archive::VersionInfo info{.name = base.name,
                            .time_ns = base.time_ns,
                            .number = base.latest.info.number + 1,
                            .previous = base.archive.index_location,
                            .length_before = base.archive.length};
  for (std::uint32_t n = 0; n < index.entries.size(); ++n) {
    if (const auto* file = std::get_if<archive::File>(&index.entries[n].kind)) {
      ++info.files;
      info.bytes = saturating_add(info.bytes, archive::original_size(index.xforms, n, *file));
    }
  }
  archive::ChunkIdRun run{.first = std::min(base.known.first_unstored, base.archive.chunk_count())};
  run.ids.reserve(store.chunk_count() - run.first);
  for (std::uint32_t n = run.first; n < store.chunk_count(); ++n) run.ids.push_back(store.chunk_id(n));
  return archive::encode_version_records({.version = info, .identities = identities, .chunk_ids = std::move(run)});
}

// The pack table the new packs follow: the archive's, then the raw pack that its
// index and footer become.
EarlierPacks earlier_packs(const archive::Archive& archive) {
  EarlierPacks earlier{.packs = archive.index.packs, .refs = archive.index.pack_refs};
  const auto tail = static_cast<std::uint32_t>(archive.length - archive.index_location.offset);
  earlier.packs.push_back({.offset = archive.index_location.offset, .stored_len = tail, .raw_len = tail, .raw = true});
  return earlier;
}

// Whether regular files are cut into fixed blocks, as the archive's first version
// decided it. With automatic chunking a version's choice follows its inputs (any
// disk image among them makes every file fixed-block), so a version that brought
// or dropped an image would cut every other file the other way and find none of
// its chunks stored: every version cuts as the first did instead, judged by the
// first version's entries as `c` judged its inputs. Disk images are cut in fixed
// blocks whatever this says.
bool first_version_fixed(const CreateOptions& create, const archive::Archive& archive,
                         const std::vector<archive::VersionEntry>& chain, const Walked& walked) {
  if (create.chunking != Chunking::Auto) return create.chunking == Chunking::Fixed;
  const auto holds_image = [](const archive::Archive& version) {
    return std::ranges::any_of(version.index.entries, [](const archive::Entry& entry) {
      return std::holds_alternative<archive::File>(entry.kind) && is_disk_image(entry.path);
    });
  };
  if (chain.size() == 1) return holds_image(archive);
  if (auto first = archive::open_version(create.archive, archive::VersionSelector{std::int64_t{1}})) {
    return holds_image(*first);
  }
  // A first version that cannot be read leaves the choice to the inputs.
  return uses_fixed_blocks(walked.entries, create.chunking);
}

Result<CreateReport> append_version(const AppendOptions& options, const archive::Archive& archive, const Walked& walked,
                                    Clock::time_point start, progress::Run& live) {
  const CreateOptions& create = options.create;
  std::vector<archive::VersionEntry> chain = archive::version_chain(archive);
  const archive::VersionEntry& latest = chain.back();
  KELP_TRY(check_latest(archive, latest));
  // The raw pack of the old index and footer: one chunk no file map names.
  const Bytes tail = archive.bytes().subspan(archive.index_location.offset);
  if (tail.size() > 0xFFFFFFFF) return fail("index too large to keep");
  Base base{.archive = archive,
            .latest = latest,
            .known = KELP_TRY(chunk_ids_of(archive, chain).context("reading " + create.archive.string())),
            .name = options.name.value_or(default_version_name(std::time(nullptr))),
            .time_ns = now_ns()};
  // The ids are all in `base.known` now; a large archive's runs of them would
  // otherwise stay in memory beside them for the whole append.
  for (archive::VersionEntry& version : chain) version.records.chunk_ids.reset();
  Continuation continuation{
      .earlier = earlier_chunks(archive, std::move(base.known.ids), static_cast<std::uint32_t>(tail.size()), blake3(tail)),
      .unchanged = unchanged_inputs(archive, latest.records, walked.entries),
      .identities = {},
      .records = [&](const archive::DiskIndex& index, const ChunkStore& store,
                     const std::vector<archive::FileIdentityRecord>& ids) {
        return version_records(base, index, store, ids);
      }};
  if (create.delta) {
    const std::vector<std::uint32_t> changed =
        changed_entries(archive, latest.records, walked.entries, continuation.unchanged);
    continuation.earlier.bases = KELP_TRY(
        delta_bases(archive, changed, bases_budget(create)).context("reading " + create.archive.string()));
  }
  const CreateSettings settings =
      derive_settings(create, first_version_fixed(create, archive, chain, walked), pool_size());
  UniqueFd writer = KELP_TRY(platform::open_archive_for_append(create.archive).context("open " + create.archive.string()));
  const ArchiveTarget target{.name = create.archive.string(), .stream = false, .earlier = earlier_packs(archive)};
  auto packer =
      KELP_TRY(Packer::start(std::move(writer), platform::reopen_read_only(create.archive), settings, target));
  return run_pipeline({.options = create,
                       .walked = walked,
                       .settings = settings,
                       .packer = *packer,
                       .archive = archive.identity,
                       .continuation = &continuation,
                       .check = [&](const FinishedArchive&) { return read_back(create.archive, archive.identity); },
                       .start = start,
                       .live = live});
}

}  // namespace

std::string default_version_name(std::int64_t seconds) {
  const std::time_t t = seconds;
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(text, n);
}

Result<CreateReport> run_append(const AppendOptions& options) {
  const CreateOptions& create = options.create;
  KELP_TRY(check_options(create));
  const platform::InterruptScope interrupts;
  const auto start = Clock::now();
  const std::string name = create.archive.string();
  const UniqueFd file = KELP_TRY(open_locked(create.archive));
  const archive::Archive archive = KELP_TRY(archive::open_archive_or_last_version(create.archive));
  if (archive.identity != KELP_TRY(platform::identity_of(file.get()))) return fail("archive replaced while it was opened");
  if (archive.ignored_bytes() > 0) {
    KELP_TRY(platform::truncate_file(file.get(), archive.length).context("truncate " + name));
    progress::warn(name + ": removed " + std::to_string(archive.ignored_bytes()) +
                   " bytes of an interrupted append\n");
  }
  progress::Run live;
  const Walked walked = KELP_TRY(walk_create_inputs(create, live));
  auto result = catching([&] { return append_version(options, archive, walked, start, live); });
  if (!result) {
    // Whatever the append wrote goes: the archive is its earlier version again.
    (void)platform::truncate_file(file.get(), archive.length);
    if (auto interrupted = platform::check_interrupt(); !interrupted) {
      return fail(interrupted.error().message() + ": the archive is left as it was");
    }
  }
  return result;
}

}  // namespace kelp::create
