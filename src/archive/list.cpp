#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "archive/archive.hpp"
#include "archive/versions.hpp"
#include "support/json.hpp"
#include "support/saturating.hpp"
#include "support/text.hpp"

namespace kelp::archive {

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
    const std::uint64_t size = original_size(archive, number, std::get<File>(entry.kind));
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

// A user or group as the long listing shows it: its name, else its number.
std::string owner_text(std::optional<std::string_view> name, std::optional<std::uint32_t> id) {
  if (name) return lossy_utf8(*name);
  return id ? std::to_string(*id) : "-";
}

// The owner column of the long listing, as tar shows it ("user/group"), with a
// blank after it; empty for an entry whose owner the archive does not record.
std::string owner_columns(const Archive& archive, std::size_t number) {
  if (number > std::numeric_limits<std::uint32_t>::max()) return {};
  const Owner owner = owner_of(archive, static_cast<std::uint32_t>(number));
  if (!owner.uid && !owner.gid) return {};
  return owner_text(owner.user, owner.uid) + "/" + owner_text(owner.group, owner.gid) + " ";
}

// The long listing line of entry `number`: mode, owner columns, size, time, path
// and link target; a file's size is added to `total` as in the plain listing.
void append_long_line(std::string& line, const Archive& archive, std::size_t number, std::uint64_t& total) {
  const Entry& entry = archive.index.entries[number];
  line += mode_text(entry);
  line += ' ';
  line += owner_columns(archive, number);
  std::string size = "-";
  if (const auto* file = std::get_if<File>(&entry.kind)) {
    const std::uint64_t listed = original_size(archive, number, *file);
    total = saturating_add(total, listed);
    size = std::to_string(listed);
  }
  if (size.size() < SIZE_COLUMN_WIDTH) line.append(SIZE_COLUMN_WIDTH - size.size(), ' ');
  line += size;
  line += ' ';
  line += local_time_text(entry.mtime);
  line += ' ';
  line += lossy_utf8(entry.path);
  if (std::holds_alternative<Dir>(entry.kind)) line += '/';
  if (const auto* link = std::get_if<Symlink>(&entry.kind)) {
    line += " -> ";
    line += lossy_utf8(link->target);
  }
  line += '\n';
}

// The transform record of entry `number`, or null. Records name entries by u32,
// so later entries have none.
const XformMeta* transform_of(const Archive& archive, std::size_t number) {
  if (number > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  return xform_for(archive, static_cast<std::uint32_t>(number));
}

std::string_view transform_name(XformKind kind) { return kind == XformKind::Jpeg ? "jpeg" : "deflate"; }

// Entry `number` as a JSON object; a file's size is added to `total`.
std::string entry_json(const Archive& archive, std::size_t number, std::uint64_t& total) {
  const Entry& entry = archive.index.entries[number];
  JsonObject object;
  const auto* file = std::get_if<File>(&entry.kind);
  const auto* link = std::get_if<Symlink>(&entry.kind);
  object.string("type", file != nullptr ? "file" : link != nullptr ? "symlink" : "dir");
  object.string("path", entry.path);
  if (file != nullptr) {
    const std::uint64_t listed = original_size(archive, number, *file);
    total = saturating_add(total, listed);
    object.number("size", listed);
  } else {
    object.null("size");
  }
  object.number("mode", std::uint64_t{entry.mode});
  object.number("mtime", entry.mtime);
  if (link != nullptr) {
    object.string("target", link->target);
  } else {
    object.null("target");
  }
  const XformMeta* xform = file != nullptr ? transform_of(archive, number) : nullptr;
  if (xform != nullptr) {
    object.string("transform", transform_name(xform->kind));
  } else {
    object.null("transform");
  }
  return object.text();
}

// The listing as one JSON document: {"entries": [...], then the totals}, written
// entry by entry.
Result<void> list_json(const Archive& archive, BlockOutput& out) {
  const std::vector<Entry>& entries = archive.index.entries;
  std::uint64_t total = 0;
  KELP_TRY(out.write("{\"entries\":["));
  for (std::size_t i = 0; i < entries.size() && !out.closed(); ++i) {
    KELP_TRY(out.write((i == 0 ? "\n" : ",\n") + entry_json(archive, i, total)));
  }
  JsonObject totals;
  totals.number("entry_count", std::uint64_t{entries.size()})
      .number("total_bytes", total)
      .number("archive_bytes", archive.length);
  // The totals' members follow the entries in the same object.
  const std::string members = totals.text();
  KELP_TRY(out.write("\n]," + members.substr(1) + "\n"));
  return out.flush();
}

}  // namespace

std::uint64_t original_size(std::span<const XformMeta> xforms, std::size_t number, const File& file) {
  if (number > std::numeric_limits<std::uint32_t>::max()) return file.size;
  const XformMeta* xform = xform_for(xforms, static_cast<std::uint32_t>(number));
  return xform != nullptr ? xform->size : file.size;
}

std::string mode_text(const Entry& entry) {
  const std::uint32_t mode = entry.mode;
  std::string text = std::holds_alternative<Dir>(entry.kind) ? "d" : std::holds_alternative<Symlink>(entry.kind) ? "l" : "-";
  const auto bit = [&](std::uint32_t mask, char letter) { text += (mode & mask) != 0 ? letter : '-'; };
  // The execute letter, or the letter of a special bit set with it.
  const auto execute = [&](std::uint32_t mask, std::uint32_t special, char with, char without) {
    const bool x = (mode & mask) != 0;
    if ((mode & special) != 0) {
      text += x ? with : without;
    } else {
      text += x ? 'x' : '-';
    }
  };
  bit(0400, 'r');
  bit(0200, 'w');
  execute(0100, 04000, 's', 'S');
  bit(040, 'r');
  bit(020, 'w');
  execute(010, 02000, 's', 'S');
  bit(04, 'r');
  bit(02, 'w');
  execute(01, 01000, 't', 'T');
  return text;
}

std::string local_time_text(std::int64_t mtime) {
  const auto seconds = static_cast<std::time_t>(mtime);
  std::tm local{};
  char text[64];
  if (seconds != mtime || ::localtime_r(&seconds, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return std::to_string(mtime);
  }
  return text;
}

Result<void> run_list(const std::filesystem::path& path, ListFormat format,
                      const std::optional<std::string>& version) {
  std::optional<VersionSelector> selector;
  if (version) selector = parse_version_selector(*version);
  const Archive archive = KELP_TRY(open_version(path, selector));
  note_ignored_bytes(archive, path);
  warn_if_metadata_ignored(archive);
  BlockOutput out;
  if (format == ListFormat::Json) return list_json(archive, out);
  const std::vector<Entry>& entries = archive.index.entries;
  const auto append_line = format == ListFormat::Long ? append_long_line : append_entry_line;
  std::string line;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size() && !out.closed(); ++i) {
    line.clear();
    append_line(line, archive, i, total);
    KELP_TRY(out.write(line));
  }
  KELP_TRY(out.write(summary_line(entries.size(), total, archive.length)));
  return out.flush();
}

namespace {

// What `l --versions` shows of one version.
struct VersionLine {
  const VersionEntry& version;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t added = 0;
  std::optional<Error> problem;  // why it cannot be read, when it cannot
};

// The counts of a version that `c` wrote, which has no record of them: its index's.
void count_files(const Archive& archive, VersionLine& line) {
  line.files = 0;
  line.bytes = 0;
  for (std::size_t n = 0; n < archive.index.entries.size(); ++n) {
    if (const auto* file = std::get_if<File>(&archive.index.entries[n].kind)) {
      ++line.files;
      line.bytes = saturating_add(line.bytes, original_size(archive, n, *file));
    }
  }
}

std::vector<VersionLine> version_lines(const std::filesystem::path& path, const Archive& archive,
                                       const std::vector<VersionEntry>& chain) {
  std::vector<VersionLine> lines;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const VersionEntry& version = chain[i];
    VersionLine line{.version = version, .files = version.info.files, .bytes = version.info.bytes};
    const std::uint64_t end = i + 1 < chain.size() ? chain[i + 1].info.length_before : archive.length;
    line.added = end - std::min(end, version.info.length_before);
    if (!version.readable) line.problem = version.problem.value_or(Error("damaged"));
    if (version.readable && !version.records.version) {
      if (i + 1 == chain.size()) {
        count_files(archive, line);
      } else if (auto first = open_archive_at(path, version.location, archive.length)) {
        count_files(*first, line);
      } else {
        line.problem = std::move(first.error());
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string version_time(const VersionEntry& version) {
  if (!version.records.version) return "-";
  return local_time_text(version.info.time_ns / 1'000'000'000);
}

std::string version_text(const VersionLine& line) {
  const VersionEntry& v = line.version;
  std::string text = std::to_string(v.info.number) + "  " + version_time(v) + "  ";
  if (line.problem) return text + "cannot be read: " + line.problem->message() + "\n";
  text += std::to_string(line.files) + " files  " + human_size(line.bytes) + "  added " + human_size(line.added);
  if (!v.info.name.empty()) text += "  " + v.info.name;
  return text + "\n";
}

std::string version_json(const VersionLine& line) {
  const VersionEntry& v = line.version;
  JsonObject object;
  object.number("number", std::uint64_t{v.info.number});
  if (v.records.version) {
    object.string("name", v.info.name).number("time_ns", v.info.time_ns);
  } else {
    object.null("name").null("time_ns");
  }
  object.boolean("readable", !line.problem);
  object.number("files", line.files).number("bytes", line.bytes).number("added_bytes", line.added);
  return object.text();
}

}  // namespace

Result<void> run_list_versions(const std::filesystem::path& path, bool json) {
  const Archive archive = KELP_TRY(open_archive_or_last_version(path));
  note_ignored_bytes(archive, path);
  warn_if_metadata_ignored(archive);
  const std::vector<VersionEntry> chain = version_chain(archive);
  const std::vector<VersionLine> lines = version_lines(path, archive, chain);
  BlockOutput out;
  if (json) {
    KELP_TRY(out.write("{\"versions\":["));
    for (std::size_t i = 0; i < lines.size(); ++i) KELP_TRY(out.write((i == 0 ? "\n" : ",\n") + version_json(lines[i])));
    KELP_TRY(out.write("\n],\"archive_bytes\":" + std::to_string(archive.length) + "}\n"));
    return out.flush();
  }
  for (const VersionLine& line : lines) KELP_TRY(out.write(version_text(line)));
  KELP_TRY(out.write(std::to_string(lines.size()) + (lines.size() == 1 ? " version" : " versions") + ", archive " +
                     human_size(archive.length) + "\n"));
  return out.flush();
}

}  // namespace kelp::archive
