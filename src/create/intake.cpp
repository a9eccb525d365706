/*
 * Opens each input once, reads or maps its content and remembers files stored plain, so that a
 * further hard link can reuse their map. For one file the order is open_input, then read_content,
 * with keep_as_source last because it gives the mapping away. The stamp taken at opening is what
 * later checks compare with.
 */
#include "create/intake.hpp"

#include <utility>

#include "support/progress.hpp"

namespace kelp::create {

Result<void> check_unchanged(int fd, const FileStamp& stamp, const MappedFile& mapping) {
  if (mapping.truncated() || KELP_TRY(file_stamp(fd)) != stamp) return fail("file changed while reading");
  return {};
}

Result<std::optional<Input>> Intake::open_input(const WalkEntry& walked) {
  auto attempt = platform::open_regular_file(walked.source);
  if (!attempt && skip_unreadable_) {
    progress::warn(unreadable_warning(walked.source, attempt.error()));
    ++skipped_;
    return std::optional<Input>();
  }
  auto opened = KELP_TRY(std::move(attempt));
  // The open can succeed without yielding a file; that counts as a change since the walk.
  if (!opened) return fail("file changed while reading");
  // The archive keeps out of its own inputs; a hard link to it is the archive too.
  if (opened->identity == archive_) return std::optional<Input>();
  return std::optional<Input>(
      Input{.fd = std::move(opened->fd), .identity = opened->identity, .stamp = opened->stamp});
}

Result<void> Intake::read_content(Input& input) {
  const int fd = input.fd.get();
  if (input.stamp.size > READ_MAX) {
    input.mapping = KELP_TRY(MappedFile::map(fd, input.stamp.size, Access::Sequential, Guard::Truncation));
    input.content = input.mapping.bytes();
  } else {
    // The buffer is shared by all inputs, so this overwrites the content an earlier Input may
    // still point to.
    read_buffer_.resize(static_cast<std::size_t>(input.stamp.size));
    if (auto read = read_exact_at(fd, read_buffer_, 0); !read) {
      // A short read is most often a file that shrank, so the change is reported ahead of the bare
      // read error.
      KELP_TRY(check_unchanged(fd, input.stamp, input.mapping));  // it shrank
      return fail(std::move(read.error()));
    }
    input.content = Bytes(read_buffer_);
    input.in_read_buffer = true;
  }
  return check_unchanged(fd, input.stamp, input.mapping);
}

Result<std::optional<std::uint32_t>> Intake::keep_as_source(Input& input) {
  if (!keeps_source(input.stamp.size)) return std::optional<std::uint32_t>();
  // Still empty for a file that went through the read buffer or was not read.
  if (input.mapping.bytes().empty()) {
    input.mapping = KELP_TRY(MappedFile::map(input.fd.get(), input.stamp.size, Access::Random, Guard::Truncation));
  }
  return std::optional<std::uint32_t>(store_.sources().keep(std::move(input.mapping)));
}

const archive::File* Intake::stored_twin(const WalkEntry& walked, const Input& input) const {
  const auto found = stored_files_.find(input.identity);
  if (found == stored_files_.end()) return nullptr;
  const StoredFile& stored = found->second;
  if (stored.stamp != input.stamp || stored.disk_image != is_disk_image(walked.source)) return nullptr;
  // Points into the index's entries; do not hold it while entries are added.
  return &std::get<archive::File>(index_.entry(stored.entry).kind);
}

void Intake::stored_plain(const WalkEntry& walked, const Input& input, std::size_t entry) {
  stored_files_[input.identity] = {.stamp = input.stamp, .entry = entry, .disk_image = is_disk_image(walked.source)};
}

}  // namespace kelp::create
