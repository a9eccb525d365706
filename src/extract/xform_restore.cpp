#include "extract/xform_restore.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "extract/chunk_reader.hpp"
#include "extract/pack_cache.hpp"
#include "extract/tasks.hpp"
#include "platform/platform.hpp"
#include "support/file.hpp"
#include "support/progress.hpp"
#include "support/text.hpp"
#include "xform/xform_decoder.hpp"

namespace kelp::extract {
namespace {

constexpr std::uint64_t MIN_CACHE_UNITS = 1;
constexpr std::uint64_t MAX_CACHE_UNITS = 8;
// `t` reads every transformed member through a fresh cache of this many packs.
constexpr std::size_t TEST_CACHE_UNITS = 8;

// Streams entry `entry`'s stored content through a decoder that turns it back
// into the original, which goes to `sink`.
Result<void> decode_member(const archive::Archive& archive, PackReader& packs, std::uint32_t entry,
                           xform::XformDecoder::Sink sink) {
  const archive::XformMeta* xform = xform_for(archive, entry);
  const auto* file = std::get_if<archive::File>(&archive.index.entries[entry].kind);
  if (xform == nullptr || file == nullptr) return fail("corrupt xform table");
  xform::XformDecoder decoder(xform->kind, xform->size, xform->digest, std::move(sink));
  KELP_TRY(write_file_map(archive, packs, file->map, [&](Bytes bytes) { return decoder.push(bytes); }));
  return decoder.finish();
}

// Writes entry `job.entry`'s original into the file `fd` and finishes it.
Result<void> write_member(const archive::Archive& archive, PackReader& packs, const TransformJob& job, int fd,
                          MetadataApplier& finisher) {
  std::uint64_t written = 0;
  const auto write = [&](Bytes bytes) -> Result<void> {
    KELP_TRY(write_all_at(fd, bytes, written).with_context([&] { return "writing " + job.output; }));
    written += bytes.size();
    progress::advance(bytes.size());
    return {};
  };
  KELP_TRY(decode_member(archive, packs, job.entry, write));
  return finisher.finish(fd, job.entry, job.output);
}

// Restores one member as the temporary file of `slot`; a member that fails
// leaves no file under its name.
Result<void> restore_member(const archive::Archive& archive, PackReader& packs, const TransformJob& job,
                            StagedFiles& staged, std::size_t slot, MetadataApplier& finisher) {
  const UniqueFd fd = KELP_TRY(staged.create(slot, 0));
  if (auto written = write_member(archive, packs, job, fd.get(), finisher); !written) {
    staged.discard(slot);
    return written;
  }
  return staged.finish(slot);
}

// Runs `body(item, cache)` for items [0, n) on the shared pool, each worker with a
// pack cache of its own of `capacity` packs. An item that fails does not stop the
// others; the result names every failure.
template <class Body>
Result<void> run_with_caches(const archive::Archive& archive, std::size_t n, std::size_t capacity, const Body& body) {
  std::atomic<std::size_t> next{0};
  MemberFailures failures;
  const std::size_t workers = std::min<std::size_t>(pool_size(), n);
  KELP_TRY(run_parallel(workers, [&](std::size_t) -> Result<void> {
    PackCache cache(archive, capacity);
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      auto done = catching([&] { return body(i, cache); });
      if (!done) failures.add(i, std::move(done.error()));
    }
    return {};
  }));
  return std::move(failures).result("transformed members failed");
}

}  // namespace

Result<void> restore_transformed(const archive::Archive& archive, std::span<const TransformJob> jobs,
                                 std::uint64_t cache_units, StagedFiles& staged, std::size_t first_slot,
                                 MetadataApplier& finisher) {
  std::vector<const TransformJob*> active;
  for (const TransformJob& job : jobs)
    if (job.active) active.push_back(&job);
  const auto capacity = static_cast<std::size_t>(std::clamp(cache_units, MIN_CACHE_UNITS, MAX_CACHE_UNITS));
  return run_with_caches(archive, active.size(), capacity, [&](std::size_t i, PackCache& cache) -> Result<void> {
    progress::working_on(active[i]->relative);
    const auto slot = first_slot + static_cast<std::size_t>(active[i] - jobs.data());
    return restore_member(archive, cache, *active[i], staged, slot, finisher).with_context([&] {
      return active[i]->output + ": transformed content";
    });
  });
}

Result<void> verify_transformed(const archive::Archive& archive) {
  const std::vector<archive::XformMeta>& xforms = archive.index.xforms;
  return run_with_caches(archive, xforms.size(), TEST_CACHE_UNITS, [&](std::size_t i, PackCache& cache) {
    const std::uint32_t entry = xforms[i].file;
    const auto count = [](Bytes bytes) -> Result<void> {
      progress::advance(bytes.size());
      return {};
    };
    progress::working_on(archive.index.entries[entry].path);
    return decode_member(archive, cache, entry, count).with_context([&] {
      return lossy_utf8(archive.index.entries[entry].path) + ": transformed content";
    });
  });
}

}  // namespace kelp::extract
