#include "support/append_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/file.hpp"

namespace kelp {
namespace {

// Direct writes start and end on multiples of this, in a buffer aligned to it:
// the largest logical block size of common devices.
constexpr std::size_t BLOCK = 4096;
// What one direct write carries at most; large buffers are aligned to huge pages.
constexpr std::size_t STAGE_BYTES = std::size_t{8} << 20;

}  // namespace

AppendWriter::AppendWriter(int fd, std::uint64_t offset) : fd_(fd), base_(offset) {
  flags_ = ::fcntl(fd_, F_GETFL);
  direct_ = flags_ >= 0 && set_direct(true);
  if (direct_) stage_.resize(STAGE_BYTES + BLOCK);
}

AppendWriter::~AppendWriter() {
  if (direct_set_) (void)set_direct(false);
}

bool AppendWriter::set_direct(bool on) {
  if (direct_set_ == on) return true;
  if (::fcntl(fd_, F_SETFL, on ? flags_ | O_DIRECT : flags_) != 0) return false;
  direct_set_ = on;
  return true;
}

Result<void> AppendWriter::write_buffered(Bytes bytes, std::uint64_t at) {
  if (!set_direct(false)) return fail(last_os_error());
  return write_all_at(fd_, bytes, at);
}

Result<void> AppendWriter::write_blocks(std::size_t length) {
  std::size_t done = 0;
  while (done < length && direct_) {
    if (!set_direct(true)) {
      direct_ = false;
      break;
    }
    const ssize_t n = ::pwrite(fd_, stage_.data() + done, length - done, static_cast<off_t>(base_ + done));
    if (n < 0 && errno == EINTR) continue;
    // EINVAL: the file system takes no direct writes, or not with this alignment.
    if (n < 0 && errno == EINVAL) {
      direct_ = false;
      break;
    }
    if (n < 0) return fail(last_os_error());
    // A short write (a full device) is finished buffered, which reports the error.
    if (n == 0 || static_cast<std::size_t>(n) % BLOCK != 0) {
      done += static_cast<std::size_t>(n);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done < length) return write_buffered(Bytes(stage_).subspan(done, length - done), base_ + done);
  return {};
}

Result<void> AppendWriter::append(Bytes bytes) {
  if (!direct_) {
    KELP_TRY(write_buffered(bytes, end()));
    staged_ += bytes.size();
    return {};
  }
  // A writer that starts inside a block does not know that block's earlier bytes
  // (the descriptor may not be readable): the rest of that block goes through the
  // page cache, and direct writes start at the next boundary.
  if (base_ % BLOCK != 0 && !bytes.empty()) {
    const Bytes head = bytes.first(std::min(bytes.size(), static_cast<std::size_t>(BLOCK - base_ % BLOCK)));
    KELP_TRY(write_buffered(head, base_));
    base_ += head.size();
    bytes = bytes.subspan(head.size());
  }
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), STAGE_BYTES + BLOCK - staged_);
    std::memcpy(stage_.data() + staged_, bytes.data(), n);
    staged_ += n;
    bytes = bytes.subspan(n);
    const std::size_t whole = staged_ / BLOCK * BLOCK;
    if (whole == 0) continue;
    KELP_TRY(write_blocks(whole));
    if (!direct_) {
      // Everything staged is written now; the rest goes through the page cache.
      KELP_TRY(write_buffered(Bytes(stage_).subspan(whole, staged_ - whole), base_ + whole));
      base_ += staged_;
      staged_ = 0;
      KELP_TRY(write_buffered(bytes, base_));
      staged_ = bytes.size();
      return {};
    }
    std::memmove(stage_.data(), stage_.data() + whole, staged_ - whole);
    base_ += whole;
    staged_ -= whole;
  }
  // The partial block goes to the file now, so readers see every byte appended.
  if (staged_ != 0) KELP_TRY(write_buffered(Bytes(stage_).first(staged_), base_));
  return {};
}

}  // namespace kelp
