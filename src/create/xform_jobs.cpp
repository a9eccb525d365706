#include "create/xform_jobs.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/platform.hpp"
#include "support/file.hpp"
#include "support/pool.hpp"
#include "support/text.hpp"
#include "xform/jpeg.hpp"

namespace kelp::create {
namespace {

// Both limits are inclusive and in bytes; the upper one is 128 MiB.
constexpr std::uint64_t MIN_CANDIDATE = 64;
constexpr std::uint64_t MAX_CANDIDATE = 134217728;

constexpr std::array<std::string_view, 29> ZIP_EXTENSIONS = {
    "zip",  "jar",  "war",  "ear",  "whl",  "egg",  "apk",  "aar",  "nupkg", "xpi",
    "epub", "docx", "xlsx", "pptx", "docm", "xlsm", "pptm", "dotx", "xltx",  "potx",
    "odt",  "ods",  "odp",  "odg",  "ott",  "vsix", "kmz",  "3mf",  "ipa"};
constexpr std::array<std::string_view, 4> JPEG_EXTENSIONS = {"jpg", "jpeg", "jpe", "jfif"};
constexpr std::array<std::string_view, 2> GZIP_EXTENSIONS = {"gz", "tgz"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view extension) {
  return std::find(list.begin(), list.end(), extension) != list.end();
}

// The result owns its text, since `file_extension` only returns a view into the local `name`.
// `a.tar.GZ` gives `gz`; `.zip` gives nothing, as a leading dot starts no extension.
std::optional<std::string> lower_extension(const WalkEntry& entry) {
  const std::string name = entry.source.filename().string();
  const auto extension = file_extension(name);
  if (!extension) return std::nullopt;
  return ascii_lower(*extension);
}

bool is_candidate(const WalkEntry& entry, const xform::Recompress& r) {
  if (entry.kind != WalkKind::RegularFile || entry.size < MIN_CANDIDATE || entry.size > MAX_CANDIDATE) return false;
  if (is_disk_image(entry.source)) return false;
  const auto extension = lower_extension(entry);
  if (!extension) return false;
  return (r.jpeg && listed(JPEG_EXTENSIONS, *extension)) || (r.zip && listed(ZIP_EXTENSIONS, *extension)) ||
         (r.gz && listed(GZIP_EXTENSIONS, *extension)) || (r.png && *extension == "png");
}

template <std::size_t N>
bool named_as(const WalkEntry& entry, const std::array<std::string_view, N>& extensions) {
  const auto extension = lower_extension(entry);
  return extension && listed(extensions, *extension);
}

// Runs `body` over the mapped content of the file; nothing when it cannot be read.
template <class Body>
auto with_content(const WalkEntry& entry, const Body& body) -> std::optional<decltype(body(Bytes{}))> {
  auto opened = platform::open_regular_file(entry.source);
  if (!opened || !*opened) return std::nullopt;
  auto mapping = MappedFile::map((*opened)->fd.get(), entry.size, Access::Sequential, Guard::Truncation);
  if (!mapping) return std::nullopt;
  auto result = body(mapping->bytes());
  if (mapping->truncated()) return std::nullopt;
  return result;
}

// Loose files are read for their CRC-32 in blocks of this many bytes, through one
// buffer per thread: thousands of small files would otherwise each cost a mapping,
// and its unmapping a flush of the other cores' address caches.
constexpr std::size_t CRC_BLOCK = std::size_t{1} << 20;

// The CRC-32 of the file's first `entry.size` bytes; nothing when it cannot be read
// or has become shorter.
std::optional<std::uint32_t> file_crc32(const WalkEntry& entry) {
  auto opened = platform::open_regular_file(entry.source);
  if (!opened || !*opened) return std::nullopt;
  thread_local std::vector<std::uint8_t> buffer(CRC_BLOCK);
  uLong crc = crc32_z(0, nullptr, 0);
  for (std::uint64_t offset = 0; offset < entry.size; offset += CRC_BLOCK) {
    // The last block is cut to what remains: 2.5 MiB is read as 1, 1 and 0.5 MiB. An empty file
    // skips the loop and keeps the initial CRC.
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(CRC_BLOCK, entry.size - offset));
    const auto block = std::span(buffer).first(length);
    if (!read_exact_at((*opened)->fd.get(), block, offset)) return std::nullopt;
    crc = crc32_z(crc, block.data(), block.size());
  }
  return static_cast<std::uint32_t>(crc);
}

// A JPEG's frame header lies within its first JPEG_HEAD bytes but behind the
// rare metadata segments of more, which the whole file is then mapped for.
constexpr std::size_t JPEG_HEAD = std::size_t{128} << 10;

// The memory that transcoding the JPEG file is expected to take, from its frame
// header (see xform/jpeg.hpp); 0 when it cannot be read or says nothing.
std::uint64_t jpeg_weight(const WalkEntry& entry) {
  auto opened = platform::open_regular_file(entry.source);
  if (!opened || !*opened) return 0;
  thread_local std::vector<std::uint8_t> buffer(JPEG_HEAD);
  const auto head = std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(JPEG_HEAD, entry.size)));
  if (!read_exact_at((*opened)->fd.get(), head, 0)) return 0;
  if (const auto estimate = xform::transcode_estimate(head)) return *estimate;
  if (entry.size <= JPEG_HEAD) return 0;
  return with_content(entry, xform::transcode_estimate).value_or(std::nullopt).value_or(0);
}

using Sums = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// The loose files' (size, CRC-32) pairs: every regular file that is not a zip
// candidate and has the size of some zip member.
xform::LooseMatcher match_loose_files(const std::vector<WalkEntry>& list, const std::vector<bool>& zip_candidate,
                                      const std::vector<Sums>& members) {
  std::unordered_set<std::uint64_t> sizes;
  for (const Sums& sums : members)
    for (const auto& [size, crc] : sums) sizes.insert(size);
  std::vector<std::size_t> loose;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].kind == WalkKind::RegularFile && !zip_candidate[i] && sizes.contains(list[i].size)) loose.push_back(i);
  }
  std::vector<std::optional<std::uint32_t>> crcs(loose.size());
  parallel_for(loose.size(), [&](std::size_t k) { crcs[k] = file_crc32(list[loose[k]]); });
  Sums pairs;
  for (std::size_t k = 0; k < loose.size(); ++k)
    if (crcs[k]) pairs.emplace_back(list[loose[k]].size, *crcs[k]);
  return xform::LooseMatcher(std::move(pairs));
}

// Whether at least half of a zip's deflated member bytes are loose files.
bool mostly_loose(const Sums& members, const xform::LooseMatcher& loose) {
  std::uint64_t total = 0;
  std::uint64_t matched = 0;
  for (const auto& [size, crc] : members) {
    total += size;
    if (loose.contains(size, crc)) matched += size;
  }
  return total > 0 && total <= 2 * matched;
}

}  // namespace

TransformPlan plan_transforms(const std::vector<WalkEntry>& list, const xform::Recompress& recompress) {
  TransformPlan plan;
  if (!recompress.jpeg && !recompress.zip && !recompress.gz && !recompress.png) return plan;
  std::vector<bool> candidate(list.size(), false);
  std::vector<bool> zip_candidate(list.size(), false);
  std::vector<std::size_t> zips;
  for (std::size_t i = 0; i < list.size(); ++i) {
    candidate[i] = is_candidate(list[i], recompress);
    zip_candidate[i] = candidate[i] && recompress.zip && named_as(list[i], ZIP_EXTENSIONS);
    if (zip_candidate[i]) zips.push_back(i);
  }
  std::vector<Sums> members(zips.size());
  if (recompress.zip) {
    parallel_for(zips.size(), [&](std::size_t k) {
      members[k] = with_content(list[zips[k]], xform::zip_member_sums).value_or(Sums{});
    });
    plan.loose = match_loose_files(list, zip_candidate, members);
  }
  std::size_t next_zip = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!candidate[i]) continue;
    if (zip_candidate[i]) {
      const Sums& sums = members[next_zip++];
      if (recompress.automatic && (plan.loose.empty() || !mostly_loose(sums, plan.loose))) continue;
    }
    plan.jobs.push_back(xform::XformJob{list[i].source, i, list[i].size});
  }
  // The transformer starts the large images of a batch on one thread, so that
  // they share one worker's memory; what a JPEG takes follows from its pixels,
  // not its size.
  if (recompress.jpeg) {
    parallel_for(plan.jobs.size(), [&](std::size_t k) {
      const WalkEntry& entry = list[plan.jobs[k].index];
      if (named_as(entry, JPEG_EXTENSIONS)) plan.jobs[k].weight = jpeg_weight(entry);
    });
  }
  return plan;
}

}  // namespace kelp::create
