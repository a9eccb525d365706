#include "xform/transform.hpp"

#include <algorithm>
#include <array>

#include "archive/archive.hpp"
#include "support/blake3.hpp"
#include "support/file.hpp"
#include "xform/deflate_container.hpp"
#include "xform/jpeg.hpp"
#include "xform/xform_decoder.hpp"

namespace kelp::xform {
namespace {

// Larger files are never transformed.
constexpr std::uint64_t MAX_TRANSFORM_SIZE = 134217728;

constexpr std::array<std::uint8_t, 3> JPEG_MAGIC = {0xFF, 0xD8, 0xFF};
constexpr std::array<std::uint8_t, 4> ZIP_MAGIC = {'P', 'K', 0x03, 0x04};
constexpr std::array<std::uint8_t, 3> GZIP_MAGIC = {0x1F, 0x8B, 0x08};
constexpr std::array<std::uint8_t, 4> PNG_MAGIC = {0x89, 'P', 'N', 'G'};

template <std::size_t N>
bool begins_with(Bytes content, const std::array<std::uint8_t, N>& magic) {
  return content.size() >= N && std::equal(magic.begin(), magic.end(), content.begin());
}

// The heavy jobs go to the JPEG worker that holds the most memory, the light
// ones to the one that holds the least, which then never grows to a large
// image's size.
platform::WorkerChoice worker_for(JobLane lane) {
  switch (lane) {
    case JobLane::Heavy:
      return platform::WorkerChoice::HoldingMost;
    case JobLane::Light:
      return platform::WorkerChoice::HoldingLeast;
    case JobLane::Any:
      break;
  }
  return platform::WorkerChoice::LastGivenBack;
}

// A JPEG is kept only when its stream saves more than 1/32 of the file, so the
// file's size bounds the stream kept.
std::optional<XformResult> transform_jpeg(Bytes content, TransformMemory& memory) {
  if (!memory.take(content.size())) return std::nullopt;
  auto stream = encode_jpeg(content, worker_for(memory.lane()));
  if (!stream || stream->size() >= content.size() - content.size() / 32) return std::nullopt;
  return XformResult{.bytes = std::move(*stream), .kind = archive::XformKind::Jpeg, .segments = {}};
}

std::optional<XformResult> as_deflate(std::optional<ContainerOutput> output) {
  if (!output) return std::nullopt;
  return XformResult{
      .bytes = std::move(output->stream), .kind = archive::XformKind::Deflate, .segments = std::move(output->segments)};
}

// The transform that the content's first bytes ask for, first match winning: a
// JPEG that cannot be transformed is not tried as anything else.
std::optional<XformResult> transform_by_magic(Bytes content, const Recompress& recompress,
                                              const LooseMatcher& loose, TransformMemory& memory) {
  if (recompress.jpeg && begins_with(content, JPEG_MAGIC)) return transform_jpeg(content, memory);
  if (recompress.zip && begins_with(content, ZIP_MAGIC)) {
    return as_deflate(encode_zip(content, loose, recompress.automatic, memory));
  }
  if (recompress.gz && begins_with(content, GZIP_MAGIC)) return as_deflate(encode_gzip(content, memory));
  if (recompress.png && begins_with(content, PNG_MAGIC)) return as_deflate(encode_png(content, memory));
  return std::nullopt;
}

// Whether `result` decodes to exactly its original, through the decoder that
// extraction uses.
bool round_trips(const XformResult& result) {
  XformDecoder decoder(result.kind, result.original_size, result.original_digest,
                       [](Bytes) -> Result<void> { return {}; });
  return decoder.push(result.bytes).has_value() && decoder.finish().has_value();
}

}  // namespace

LooseMatcher::LooseMatcher(std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs) : pairs_(std::move(pairs)) {
  std::ranges::sort(pairs_);
  const auto [first, last] = std::ranges::unique(pairs_);
  pairs_.erase(first, last);
}

bool LooseMatcher::contains(std::uint64_t length, std::uint32_t crc) const {
  return std::ranges::binary_search(pairs_, std::pair{length, crc});
}

std::optional<XformResult> transform_content(Bytes content, const Recompress& recompress,
                                             const LooseMatcher& loose, TransformMemory& memory) {
  try {
    if (content.size() > MAX_TRANSFORM_SIZE) return std::nullopt;
    auto result = transform_by_magic(content, recompress, loose, memory);
    if (!result || memory.stopped()) return std::nullopt;
    // A record that a reader would refuse would make the whole archive unreadable.
    if (!archive::check_xform_sizes(result->kind, content.size(), result->bytes.size())) return std::nullopt;
    result->original_size = content.size();
    result->original_digest = blake3(content);
    if (!round_trips(*result)) return std::nullopt;
    return result;
  } catch (...) {
    // A failure inside one file's transform only declines that file.
    return std::nullopt;
  }
}

std::optional<XformResult> transform_file(const std::filesystem::path& path, const Recompress& recompress,
                                          const LooseMatcher& loose, TransformMemory& memory) {
  const auto fd = open_read_only(path);
  if (!fd) return std::nullopt;
  const auto size = file_size(fd->get());
  if (!size || *size > MAX_TRANSFORM_SIZE) return std::nullopt;
  const auto mapped = MappedFile::map(fd->get(), *size, Access::Sequential, Guard::Truncation);
  if (!mapped) return std::nullopt;
  auto result = transform_content(mapped->bytes(), recompress, loose, memory);
  // A file cut short while it was read was transformed with zeros for its end.
  if (mapped->truncated()) return std::nullopt;
  return result;
}

}  // namespace kelp::xform
