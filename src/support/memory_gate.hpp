// A bound on memory that concurrent tasks take in large, known amounts (an image
// codec working on a whole image, say): a task enters with its estimate and waits
// while the estimates of the tasks inside would pass the limit. A task alone is
// always let in, however large, so that nothing waits forever.
//
// A task whose memory changes as it goes (a buffer that grows) resizes its pass.
// Growing waits for room like entering, except for the task that entered first of
// those inside: it always grows at once, so that tasks waiting for each other to
// shrink never all wait. The memory inside thus stays within the limit plus what
// the first task holds beyond it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace kelp {

class MemoryGate {
 public:
  explicit MemoryGate(std::uint64_t limit) : limit_(limit) {}
  MemoryGate(const MemoryGate&) = delete;
  MemoryGate& operator=(const MemoryGate&) = delete;

  // Holds `bytes` of the gate's limit from construction to destruction. The
  // constructor blocks until they fit beside what other passes hold, or until no
  // other pass is held. A pass must not be taken while the same thread holds one.
  class [[nodiscard]] Pass {
   public:
    Pass(MemoryGate& gate, std::uint64_t bytes) : gate_(gate), bytes_(bytes), ticket_(gate_.enter(bytes_)) {}
    ~Pass() { gate_.leave(bytes_, ticket_); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // Holds `bytes` from now on. Shrinking never waits; growing blocks until the
    // growth fits beside what the passes hold, unless this pass entered first of
    // those held.
    void resize(std::uint64_t bytes) {
      gate_.resize(bytes_, bytes, ticket_);
      bytes_ = bytes;
    }

   private:
    MemoryGate& gate_;
    std::uint64_t bytes_;
    std::uint64_t ticket_;  // the order of entering
  };

 private:
  [[nodiscard]] bool fits(std::uint64_t bytes) const { return held_ <= limit_ && bytes <= limit_ - held_; }

  std::uint64_t enter(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    left_.wait(lock, [&] { return inside_.empty() || fits(bytes); });
    held_ += bytes;
    const std::uint64_t ticket = next_ticket_++;
    inside_.insert(ticket);
    return ticket;
  }

  void resize(std::uint64_t from, std::uint64_t to, std::uint64_t ticket) {
    {
      std::unique_lock lock(mutex_);
      if (to > from) {
        left_.wait(lock, [&] { return ticket == *inside_.begin() || fits(to - from); });
      }
      held_ = held_ - from + to;
    }
    if (to < from) left_.notify_all();
  }

  void leave(std::uint64_t bytes, std::uint64_t ticket) {
    {
      const std::scoped_lock lock(mutex_);
      held_ -= bytes;
      inside_.erase(ticket);
    }
    left_.notify_all();
  }

  const std::uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable left_;
  std::uint64_t held_ = 0;
  std::set<std::uint64_t> inside_;  // the tickets of the passes held
  std::uint64_t next_ticket_ = 0;
};

}  // namespace kelp
