// A bound on memory that concurrent tasks take in large, known amounts (an image
// codec working on a whole image, say): a task enters with its estimate and waits
// while the estimates of the tasks inside would pass the limit. A task alone is
// always let in, however large, so that nothing waits forever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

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
    Pass(MemoryGate& gate, std::uint64_t bytes) : gate_(gate), bytes_(bytes) { gate_.enter(bytes_); }
    ~Pass() { gate_.leave(bytes_); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    MemoryGate& gate_;
    std::uint64_t bytes_;
  };

 private:
  void enter(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    left_.wait(lock, [&] { return holders_ == 0 || (held_ <= limit_ && bytes <= limit_ - held_); });
    held_ += bytes;
    ++holders_;
  }

  void leave(std::uint64_t bytes) {
    {
      const std::scoped_lock lock(mutex_);
      held_ -= bytes;
      --holders_;
    }
    left_.notify_all();
  }

  const std::uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable left_;
  std::uint64_t held_ = 0;
  std::uint64_t holders_ = 0;
};

}  // namespace kelp
