/*
 * Keeps verified paths and files as views and pointers, first copying those whose index will close
 * into deques, whose elements stay put as more are appended, and reduces each file's map to one
 * chunk end to compare with a version's chunk count.
 */
#include "extract/verified_files.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

namespace kelp::extract {

std::uint64_t chunks_end(const archive::FileMap& map) {
  std::uint64_t end = 0;
  for (const archive::Segment& segment : map) {
    if (const auto* span = std::get_if<archive::Span>(&segment)) {
      // First 3 and count 4 give 7; widening before adding keeps the sum from wrapping at 32 bits.
      end = std::max(end, std::uint64_t{span->first} + span->count);
    } else if (const auto* tail = std::get_if<archive::Tail>(&segment)) {
      end = std::max(end, std::uint64_t{tail->chunk} + 1);
    }
  }
  return end;
}

const archive::Entry* TwinEntries::find(std::string_view path) {
  const std::size_t end = std::min(later_.size(), next_ + LOOKAHEAD + 1);
  for (std::size_t i = next_; i < end; ++i) {
    if (later_[i].path == path) {
      next_ = i + 1;
      return &later_[i];
    }
  }
  // A miss leaves `next_` alone, so an entry without a twin does not shift the window.
  return nullptr;
}

std::size_t VerifiedFiles::FileHash::operator()(const archive::File* file) const {
  // A digest's bytes are uniform already.
  std::size_t hash = 0;
  std::memcpy(&hash, file->digest.data(), sizeof hash);
  return hash;
}

void VerifiedFiles::add_path(std::string_view path, Source source) {
  if (source == Source::closed_after) path = copied_paths_.emplace_back(path);
  paths_.insert(path);
}

bool VerifiedFiles::has_file(const archive::File& file, std::uint64_t chunk_count) const {
  const auto found = files_.find(&file);
  return found != files_.end() && found->second <= chunk_count;
}

void VerifiedFiles::add_file(const archive::File& file, Source source) {
  // Checked before copying, so a repeated file adds no second copy.
  if (files_.contains(&file)) return;
  const archive::File* kept = source == Source::closed_after ? &copied_files_.emplace_back(file) : &file;
  files_.emplace(kept, chunks_end(kept->map));
}

}  // namespace kelp::extract
