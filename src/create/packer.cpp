#include "create/packer.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <vector>

#include "archive/archive.hpp"
#include "archive/container.hpp"
#include "packs/pack_job.hpp"
#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "support/append_writer.hpp"
#include "support/in_order.hpp"

namespace kelp::create {
namespace {

// The error of a thread that caught the exception being handled: `what` caused by
// it. Out of memory, building that can fail in turn, and an exception leaving the
// thread would end the process: `fallback`, built while memory lasted, stands in.
Error panic_error(const char* what, Error& fallback) noexcept {
  try {
    return Error(what).caused_by(current_exception_error());
  } catch (...) {
    return std::move(fallback);
  }
}

Error out_of_memory(const char* what) { return Error(what).caused_by(Error("out of memory")); }

}  // namespace

struct Packer::State {
  // Fixed for the run.
  UniqueFd archive;
  // Writes a file archive past the page cache; a stream is written as it comes.
  std::optional<AppendWriter> writer;
  // Reads packs already written back, for jobs compressed against an earlier pack.
  UniqueFd reader;
  packs::PackSettings pack_settings;
  std::size_t max_pending = 8;
  ArchiveTarget target;
  // The compression pool: threads of their own beside the shared pool, so that
  // compression never waits behind the producer's hashing. Plain threads rather
  // than a task arena: a thread that cannot start is an error at once, where an
  // arena would keep the jobs queued for a worker that never comes.
  std::vector<std::thread> compressors;

  // The queue between the producer, the compression jobs and the packer thread,
  // all under one lock with one condition variable.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<packs::PackJob> waiting;  // jobs not started yet
  std::size_t pending = 0;         // submitted and not yet written
  std::size_t running = 0;         // started and not yet reported
  bool stopped = false;            // the packer thread ended with an error
  bool closed = false;             // no more jobs or outcomes will come
  std::optional<Error> failure;    // the packer thread's error
  std::deque<packs::PackOutcome> outcomes;
  std::vector<ByteVector> spare_outputs;
  std::vector<ByteVector> returned_buffers;
  std::vector<archive::PackEntry> written;                              // a copy of the pack table, for references
  std::vector<std::pair<std::uint32_t, packs::SharedBytes>> read_back;  // for the reference cache

  // Owned by the packer thread until it is joined.
  std::thread thread;
  std::uint64_t offset = 0;
  std::vector<archive::PackEntry> pack_table;
  std::vector<archive::PackRef> pack_refs;
  ReferenceCounters counters;

  // Writes `bytes` at the end of what is written so far.
  [[nodiscard]] Result<void> put(Bytes bytes) {
    auto done = writer ? writer->append(bytes) : write_all(archive.get(), bytes);
    return std::move(done).with_context([&] { return "writing " + target.name; });
  }
  void run_compressor();
  [[nodiscard]] packs::PackOutcome compress(packs::PackJob job, ByteVector output) const;
  void run_packer();
  Result<void> write_outcome(packs::PackOutcome& outcome);
  void recycle(packs::PackOutcome& outcome);
  void stop_with(Error error);
  Result<void> wait_until_pending_at_most(std::size_t limit);
  void shut_down();
};

// A compression thread: takes the oldest waiting job, compresses it outside the
// lock, and hands the outcome to the packer thread, until the queue closes.
void Packer::State::run_compressor() {
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return !waiting.empty() || closed; });
    if (waiting.empty()) return;
    packs::PackJob job = std::move(waiting.front());
    waiting.pop_front();
    ++running;
    ByteVector output;
    if (!spare_outputs.empty()) {
      output = std::move(spare_outputs.back());
      spare_outputs.pop_back();
    }
    lock.unlock();
    packs::PackOutcome outcome = compress(std::move(job), std::move(output));
    lock.lock();
    outcomes.push_back(std::move(outcome));
    --running;
    changed.notify_all();
  }
}

packs::PackOutcome Packer::State::compress(packs::PackJob job, ByteVector output) const {
  const std::uint32_t pack = job.pack;
  try {
    return encode_pack(std::move(job), pack_settings, std::move(output));
  } catch (...) {
    // Every job must report, or the packer would wait for its pack forever.
    return packs::PackOutcome{.pack = pack, .error = Error("packer panicked").caused_by(current_exception_error())};
  }
}

void Packer::State::stop_with(Error error) {
  std::lock_guard lock(mutex);
  failure = std::move(error);
  stopped = true;
  pending -= waiting.size();
  waiting.clear();
  changed.notify_all();
}

Result<void> Packer::State::write_outcome(packs::PackOutcome& outcome) {
  if (outcome.error) return fail(std::move(*outcome.error));
  const Bytes stored = outcome.raw ? Bytes(*outcome.content) : Bytes(outcome.frame);
  KELP_TRY(put(stored));
  pack_table.push_back({.offset = offset,
                        .stored_len = static_cast<std::uint32_t>(stored.size()),
                        .raw_len = static_cast<std::uint32_t>(outcome.content->size()),
                        .raw = outcome.raw});
  offset += stored.size();
  counters.tried += outcome.tried;
  counters.rereads += outcome.read_back != nullptr;
  if (outcome.reference_used) {
    pack_refs.push_back({.pack = outcome.pack, .reference = *outcome.reference_used});
    ++counters.used;
    counters.plain_bytes += outcome.content->size();
    counters.stored_bytes += stored.size();
  }
  return {};
}

void Packer::State::recycle(packs::PackOutcome& outcome) {
  std::lock_guard lock(mutex);
  written.push_back(pack_table.back());
  if (outcome.read_back) read_back.emplace_back(outcome.reference_pack, std::move(outcome.read_back));
  if (outcome.content.use_count() == 1) {
    // The last holder of a pack buffer may reuse it; nobody else can see it now.
    ByteVector buffer = std::move(*std::const_pointer_cast<ByteVector>(outcome.content));
    buffer.clear();
    returned_buffers.push_back(std::move(buffer));
  }
  outcome.content.reset();
  outcome.frame.clear();
  spare_outputs.push_back(std::move(outcome.frame));
  --pending;
  changed.notify_all();
}

void Packer::State::run_packer() {
  if (target.earlier) {
    offset = target.earlier->end();
  } else {
    if (auto magic = put(archive::ARCHIVE_MAGIC); !magic) return stop_with(std::move(magic.error()));
    offset = archive::ARCHIVE_MAGIC.size();
  }
  // Packs finish in any order but land in the file in pack order.
  InOrder<packs::PackOutcome> finished(pack_table.size());
  for (;;) {
    std::deque<packs::PackOutcome> arrived;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !outcomes.empty() || closed; });
      if (outcomes.empty()) break;
      arrived.swap(outcomes);
    }
    for (packs::PackOutcome& outcome : arrived) finished.put(outcome.pack, std::move(outcome));
    while (auto outcome = finished.next()) {
      if (auto wrote = write_outcome(*outcome); !wrote) return stop_with(std::move(wrote.error()));
      recycle(*outcome);
    }
  }
  if (finished.holding()) stop_with(Error("packer lost a pack"));
}

Result<void> Packer::State::wait_until_pending_at_most(std::size_t limit) {
  std::unique_lock lock(mutex);
  // A signal cannot wake the wait, so it looks at the note now and then: packs
  // at high levels may take many seconds to drain.
  while (!changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return pending <= limit || stopped; })) {
    KELP_TRY(platform::check_interrupt());
  }
  if (!stopped) return {};
  lock.unlock();
  if (thread.joinable()) thread.join();
  return fail(failure.value_or(Error("packer stopped")));
}

void Packer::State::shut_down() {
  {
    std::unique_lock lock(mutex);
    pending -= waiting.size();
    waiting.clear();
    // Jobs in flight refer to this state: let them finish before it goes away.
    changed.wait(lock, [&] { return running == 0; });
    closed = true;
    changed.notify_all();
  }
  for (std::thread& compressor : compressors) {
    if (compressor.joinable()) compressor.join();
  }
  if (thread.joinable()) thread.join();
}

Packer::Packer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Packer::~Packer() {
  if (state_) state_->shut_down();
}

Result<std::unique_ptr<Packer>> Packer::start(UniqueFd archive, UniqueFd reader, const CreateSettings& settings,
                                              ArchiveTarget target) {
  auto state = std::make_unique<State>();
  state->target = std::move(target);
  if (state->target.earlier) {
    state->pack_table = state->target.earlier->packs;
    state->written = state->target.earlier->packs;
    state->pack_refs = state->target.earlier->refs;
  }
  state->archive = std::move(archive);
  if (!state->target.stream) {
    state->writer.emplace(state->archive.get(), state->target.earlier ? state->target.earlier->end() : 0);
  }
  state->reader = std::move(reader);
  state->pack_settings = {.pack_level = settings.pack_level,
                          .dependent_level = settings.dependent_level,
                          .archive_reader = state->reader.get()};
  state->max_pending = 4 * static_cast<std::size_t>(settings.threads) + 4;
  State* raw = state.get();
  // The packer owns the state from here, so a failure below still shuts down
  // whatever threads did start.
  std::unique_ptr<Packer> packer(new Packer(std::move(state)));
  try {
    for (unsigned i = 0; i < settings.threads; ++i) raw->compressors.emplace_back([raw] { raw->run_compressor(); });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("cannot start the compression threads"));
  }
  try {
    raw->thread = std::thread([raw] {
      Error fallback = out_of_memory("packer panicked");
      try {
        raw->run_packer();
      } catch (...) {
        raw->stop_with(panic_error("packer panicked", fallback));
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("cannot start the packer thread"));
  }
  return packer;
}

Result<void> Packer::submit(packs::PackJob job) {
  KELP_TRY(state_->wait_until_pending_at_most(state_->max_pending - 1));
  std::lock_guard lock(state_->mutex);
  state_->waiting.push_back(std::move(job));
  ++state_->pending;
  state_->changed.notify_all();
  return {};
}

std::optional<Error> Packer::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

packs::WrittenPacks Packer::written_packs() {
  State* s = state_.get();
  std::lock_guard lock(s->mutex);
  return {.count = static_cast<std::uint32_t>(s->written.size()),
          .read_back = std::exchange(s->read_back, {}),
          .entry = [s](std::uint32_t r) {
            std::lock_guard entry_lock(s->mutex);
            return s->written[r];
          }};
}

ByteVector Packer::spare_buffer() {
  std::lock_guard lock(state_->mutex);
  if (state_->returned_buffers.empty()) return {};
  ByteVector buffer = std::move(state_->returned_buffers.back());
  state_->returned_buffers.pop_back();
  return buffer;
}

namespace {

// Forces everything written so far to stable storage on its own thread, so the
// pack data syncs while the index is built and compressed.
class BackgroundSync {
 public:
  explicit BackgroundSync(int fd) : fd_(::dup(fd)), dup_error_(errno) {
    thread_ = std::thread([this] {
      try {
        result_ = fd_.valid() ? platform::sync_file(fd_.get()) : Result<void>(fail(os_error(dup_error_)));
      } catch (...) {
        result_ = fail(Error("sync panicked").caused_by(current_exception_error()));
      }
      fd_.reset();
    });
  }
  ~BackgroundSync() {
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] Result<void> join() {
    thread_.join();
    return std::move(result_);
  }

 private:
  UniqueFd fd_;
  int dup_error_;  // errno belongs to the thread that called dup
  Result<void> result_;
  std::thread thread_;
};

}  // namespace

Result<FinishedArchive> Packer::finish(IndexBuilder index, Bytes extension) {
  State& s = *state_;
  KELP_TRY(s.wait_until_pending_at_most(0));
  s.shut_down();
  {
    std::lock_guard lock(s.mutex);
    if (s.failure) return fail(std::move(*s.failure));
  }

  BackgroundSync pack_sync(s.archive.get());
  for (const archive::PackEntry& pack : s.pack_table) index.add_pack(pack);
  for (const archive::PackRef& ref : s.pack_refs) index.add_pack_ref(ref);
  ByteVector tail = KELP_TRY(archive::compress_index(archive::encode_index(std::move(index).build())));
  // Frames after the index frame are part of the index bytes; decoders that do
  // not know them skip them.
  append_bytes(tail, extension);
  const archive::IndexLocation where{.offset = s.offset, .length = tail.size()};
  const auto footer = archive::encode_footer(where);
  if (s.target.earlier) {
    // The footer makes the new version the archive: it lands only after every
    // byte it points at is on stable storage, so a crash before it leaves the
    // earlier version whole (docs/versions.md).
    KELP_TRY(s.put(tail));
    KELP_TRY(pack_sync.join());
    KELP_TRY(platform::sync_file(s.archive.get()));
    KELP_TRY(s.put(footer));
    append_bytes(tail, footer);
  } else {
    append_bytes(tail, footer);
    KELP_TRY(s.put(tail));
    KELP_TRY(pack_sync.join());
  }
  KELP_TRY(platform::sync_file(s.archive.get()));
  s.writer.reset();
  s.archive.reset();
  FinishedArchive finished{
      .archive_len = where.offset + tail.size(), .index_len = where.length, .references = s.counters};
  if (s.target.stream) finished.tail = std::move(tail);
  return finished;
}

Result<void> read_back(const std::filesystem::path& path, platform::FileIdentity written) {
  const auto check = [&]() -> Result<void> {
    const archive::Archive archive = KELP_TRY(archive::open_archive(path));
    if (archive.identity != written) return fail("archive replaced while it was written");
    return {};
  };
  return check().context("archive failed its read-back check");
}

Result<void> read_back_stream(const FinishedArchive& finished) {
  const auto check = [&]() -> Result<void> {
    const UniqueFd image = KELP_TRY(platform::create_memory_file());
    if (::ftruncate(image.get(), static_cast<off_t>(finished.archive_len)) != 0) return fail(last_os_error());
    KELP_TRY(write_all_at(image.get(), archive::ARCHIVE_MAGIC, 0));
    KELP_TRY(write_all_at(image.get(), finished.tail, finished.archive_len - finished.tail.size()));
    KELP_TRY(archive::open_archive("/proc/self/fd/" + std::to_string(image.get())));
    return {};
  };
  return check().context("archive failed its read-back check");
}

}  // namespace kelp::create
