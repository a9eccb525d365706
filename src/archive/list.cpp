#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <string_view>

#include "archive/archive.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"

namespace kelp {

namespace {

// Listings of huge archives are written in blocks of about this size: few system
// calls, without holding the whole listing in memory.
constexpr std::size_t OUTPUT_BLOCK = std::size_t{64} << 10;
constexpr std::size_t SIZE_COLUMN_WIDTH = 12;

// Standard output written in blocks. A reader that closes its end early (EPIPE,
// SIGPIPE being ignored) is not an error: the output just ends.
class BlockOutput {
 public:
  [[nodiscard]] bool closed() const { return closed_; }

  Result<void> write(std::string_view text) {
    if (closed_) return {};
    buffer_ += text;
    if (buffer_.size() >= OUTPUT_BLOCK) return flush();
    return {};
  }

  Result<void> flush() {
    std::size_t done = 0;
    while (done < buffer_.size() && !closed_) {
      const ssize_t n = ::write(STDOUT_FILENO, buffer_.data() + done, buffer_.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0) {
        return fail(Error("failed to write whole buffer").context("writing standard output"));
      } else if (errno == EPIPE) {
        closed_ = true;
      } else if (errno != EINTR) {
        return fail(last_os_error().context("writing standard output"));
      }
    }
    buffer_.clear();
    return {};
  }

 private:
  std::string buffer_;
  bool closed_ = false;
};

// The start of a listing line: the type letter and the right-aligned middle column.
void append_columns(std::string& line, char type, std::string_view middle) {
  line += type;
  line += ' ';
  if (middle.size() < SIZE_COLUMN_WIDTH) line.append(SIZE_COLUMN_WIDTH - middle.size(), ' ');
  line += middle;
  line += ' ';
}

// The size a member had before it was stored: the original size for a transformed
// file. Transform records name entries by u32, so later entries have none.
std::uint64_t listed_size(const Archive& archive, std::size_t number, const File& file) {
  if (number > std::numeric_limits<std::uint32_t>::max()) return file.size;
  const XformMeta* xform = xform_for(archive, static_cast<std::uint32_t>(number));
  return xform != nullptr ? xform->size : file.size;
}

// The listing line of entry `number`; a file's size is added to `total`, which stops
// at the largest value instead of wrapping.
void append_entry_line(std::string& line, const Archive& archive, std::size_t number, std::uint64_t& total) {
  const Entry& entry = archive.index.entries[number];
  if (std::holds_alternative<Dir>(entry.kind)) {
    append_columns(line, 'd', "-");
    line += lossy_utf8(entry.path);
    line += '/';
  } else if (const auto* link = std::get_if<Symlink>(&entry.kind)) {
    append_columns(line, 'l', "-");
    line += lossy_utf8(entry.path);
    line += " -> ";
    line += lossy_utf8(link->target);
  } else {
    const std::uint64_t size = listed_size(archive, number, std::get<File>(entry.kind));
    total = saturating_add(total, size);
    append_columns(line, 'f', std::to_string(size));
    line += lossy_utf8(entry.path);
  }
  line += '\n';
}

std::string summary_line(std::size_t entries, std::uint64_t total, std::uint64_t archive_length) {
  const double ratio = static_cast<double>(total) / static_cast<double>(archive_length);
  return std::to_string(entries) + " entries, " + human_size(total) + " \u2192 " + human_size(archive_length) + " (" +
         fixed(ratio, 2) + "x)\n";
}

}  // namespace

Result<void> run_list(const std::filesystem::path& path) {
  const Archive archive = KELP_TRY(open_archive(path));
  warn_if_metadata_ignored(archive);
  const std::vector<Entry>& entries = archive.index.entries;
  BlockOutput out;
  std::string line;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size() && !out.closed(); ++i) {
    line.clear();
    append_entry_line(line, archive, i, total);
    KELP_TRY(out.write(line));
  }
  KELP_TRY(out.write(summary_line(entries.size(), total, archive.file.size())));
  return out.flush();
}

}  // namespace kelp
