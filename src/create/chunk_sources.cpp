#include "create/chunk_sources.hpp"

namespace kelp {

std::uint32_t ChunkSources::keep(MappedFile mapping) {
  mappings_.push_back(std::move(mapping));
  return static_cast<std::uint32_t>(mappings_.size() - 1);
}

std::optional<ChunkSource> ChunkSources::stage(Bytes plain) {
  if (staging_.size() + plain.size() > STAGING_LIMIT) return std::nullopt;
  if (staging_.capacity() < STAGING_LIMIT) staging_.reserve(STAGING_LIMIT);
  const ChunkSource source{.origin = ChunkSource::STAGING, .offset = staging_.size()};
  append_bytes(staging_, plain);
  return source;
}

std::optional<Bytes> ChunkSources::read(const ChunkSource& source, std::uint32_t length) const {
  Bytes area;
  if (source.origin == ChunkSource::STAGING) {
    area = staging_;
  } else if (source.origin < mappings_.size()) {
    area = mappings_[source.origin].bytes();
  } else {
    return std::nullopt;
  }
  if (source.offset > area.size() || area.size() - source.offset < length) return std::nullopt;
  return area.subspan(source.offset, length);
}

}  // namespace kelp
