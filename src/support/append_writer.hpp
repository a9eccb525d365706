// Writing a large file front to back without filling the page cache.
//
// A buffered write of fresh file data makes the kernel allocate and prepare a page
// of cache for every 4 KiB written, which costs more CPU than producing the data,
// and the file's pages then crowd the memory of the whole machine until they are
// flushed. `AppendWriter` stages what it is given in an aligned buffer and writes
// whole aligned blocks with O_DIRECT, straight to the device. The partial block at
// the end of each call is written through the page cache as well, so that when
// `append` returns every byte it took is in the file, readable by any other
// descriptor; the next call writes that block again, completed, directly. A
// writer that starts inside a block writes the rest of that block through the page
// cache and goes direct from the next boundary.
//
// Where the file system refuses direct I/O (tmpfs, some network file systems),
// the writer falls back to plain buffered writes for the rest of the file. The
// bytes in the file are the same either way.
#pragma once

#include <cstdint>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp {

class AppendWriter {
 public:
  // Writes to regular file `fd` (open for writing, not owned) from `offset`, the
  // end of what it holds. The descriptor's flags are changed while the writer
  // writes and restored by its destructor.
  AppendWriter(int fd, std::uint64_t offset);
  ~AppendWriter();
  AppendWriter(const AppendWriter&) = delete;
  AppendWriter& operator=(const AppendWriter&) = delete;

  // Writes `bytes` at the end. Fails with the operating-system error, or "failed
  // to write whole buffer" when a write stores nothing; what was written before
  // the failure stays in the file.
  [[nodiscard]] Result<void> append(Bytes bytes);

  // The offset after the last byte written.
  [[nodiscard]] std::uint64_t end() const { return base_ + staged_; }
  // Whether whole blocks still go to the device directly.
  [[nodiscard]] bool direct() const { return direct_; }

 private:
  [[nodiscard]] Result<void> write_blocks(std::size_t length);
  [[nodiscard]] Result<void> write_buffered(Bytes bytes, std::uint64_t at);
  [[nodiscard]] bool set_direct(bool on);

  int fd_;
  int flags_ = 0;  // the descriptor's own status flags
  bool direct_ = false;
  bool direct_set_ = false;  // O_DIRECT is on on the descriptor now
  // Bytes from `base_` to the end of the file: the last partial block, then what
  // the current call stages. `base_` is a multiple of the block size once the
  // block the writer started inside is complete; until then nothing is staged.
  ByteVector stage_;
  std::uint64_t base_ = 0;
  std::size_t staged_ = 0;
};

}  // namespace kelp
