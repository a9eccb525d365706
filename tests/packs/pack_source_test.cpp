#include "packs/pack_source.hpp"

#include <gtest/gtest.h>
#include <zstd_errors.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_fixtures.hpp"
#include "pack_fixture.hpp"
#include "packs/bcj.hpp"

namespace kelp::packs {
namespace {

using testing::archive_of;
using testing::code_like;
using testing::concat;
using testing::frame_of;
using testing::outcome;
using testing::random_bytes;
using testing::sizes;
using testing::StoredPack;
using testing::TempDir;
using testing::text_like;
using testing::zstd_text;

ByteVector copy_of(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

// Six packs in every stored form, chunk numbers in brackets, [f] BCJ-filtered:
//   pack 0, zstd:                [0f] code, [1] text
//   pack 1, raw:                 [2] random
//   pack 2, against pack 0:      [3] text, [4f] code
//   pack 3, against pack 1:      [5] random, near pack 1's
//   pack 4, raw:                 [6f] code
//   pack 5, against pack 4:      [7] text
// `damage` is applied to the stored packs before they are laid out.
class Packs {
 public:
  explicit Packs(const std::function<void(std::vector<StoredPack>&)>& damage = {}) {
    plain_ = {code_like(6000, 1), text_like(5000, 2),    random_bytes(7000, 3), text_like(4000, 4),
              code_like(3000, 5), random_bytes(7000, 3), code_like(2000, 6),    text_like(3000, 7)};
    plain_[5][3500] ^= 1;
    const std::vector<archive::FilterEntry> filters = {{0, 0x400}, {4, 0x1000}, {6, 0x20}};
    std::vector<ByteVector> stored_chunks = plain_;
    for (const archive::FilterEntry& filter : filters)
      bcj_x86(stored_chunks[filter.chunk], filter.position, BcjDirection::Encode);
    const std::vector<std::vector<std::uint32_t>> chunks_of = {{0, 1}, {2}, {3, 4}, {5}, {6}, {7}};
    for (const auto& chunks : chunks_of) {
      std::vector<ByteVector> stored;
      std::vector<ByteVector> plain;
      for (const std::uint32_t c : chunks) {
        stored.push_back(stored_chunks[c]);
        plain.push_back(plain_[c]);
      }
      filtered_.push_back(concat(stored));
      plain_packs_.push_back(concat(plain));
      sizes_.push_back(sizes(stored));
    }
    std::vector<StoredPack> packs = {
        frame(0, frame_of(filtered_[0])),
        testing::raw_pack(filtered_[1], sizes_[1]),
        frame(2, frame_of(filtered_[2], {.prefix = Bytes(filtered_[0])}), 0),
        frame(3, frame_of(filtered_[3], {.prefix = Bytes(filtered_[1])}), 1),
        testing::raw_pack(filtered_[4], sizes_[4]),
        frame(5, frame_of(filtered_[5], {.prefix = Bytes(filtered_[4])}), 4),
    };
    if (damage) damage(packs);
    archive = archive_of(dir, packs, filters);
  }

  // Pack `p`'s content as it was compressed, and with its chunks plain.
  [[nodiscard]] const ByteVector& filtered(std::uint32_t p) const { return filtered_[p]; }
  [[nodiscard]] const ByteVector& plain(std::uint32_t p) const { return plain_packs_[p]; }

  // A lookup that gives the filtered form of every reference.
  [[nodiscard]] ReferenceLookup references() const {
    return [this](std::uint32_t r) -> Result<Bytes> { return Bytes(filtered_[r]); };
  }

  TempDir dir;
  archive::Archive archive;

 private:
  StoredPack frame(std::uint32_t p, ByteVector frame, std::uint32_t reference = archive::NONE) const {
    return {std::move(frame), static_cast<std::uint32_t>(filtered_[p].size()), false, sizes_[p], reference};
  }

  std::vector<ByteVector> plain_;        // by chunk
  std::vector<ByteVector> filtered_;     // by pack, as compressed
  std::vector<ByteVector> plain_packs_;  // by pack, chunks plain
  std::vector<std::vector<std::uint32_t>> sizes_;
};

TEST(PackSource, ReadsEveryFormFilteredOrPlain) {
  const Packs packs;
  const PackSource source(packs.archive);
  for (std::uint32_t p = 0; p < packs.archive.pack_count(); ++p) {
    for (const PackForm form : {PackForm::Filtered, PackForm::Plain}) {
      const auto content = source.read(p, form, packs.references());
      ASSERT_TRUE(content) << outcome(content) << " pack " << p;
      const ByteVector& expected = form == PackForm::Filtered ? packs.filtered(p) : packs.plain(p);
      EXPECT_EQ(copy_of(content->bytes()), expected)
          << "pack " << p << (form == PackForm::Filtered ? " filtered" : " plain");
    }
  }
  // A plain form that changes nothing stays a view; one that does is a copy, and
  // the mapping keeps the stored bytes.
  const auto raw = source.read(1, PackForm::Plain);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->bytes().data(), packs.archive.stored_pack(1).data());
  const auto filtered = source.read(4, PackForm::Plain);
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filtered->is_owned());
  EXPECT_EQ(copy_of(packs.archive.stored_pack(4)), packs.filtered(4));
}

TEST(PackSource, TurnsAFilteredFormPlain) {
  const Packs packs;
  const PackSource source(packs.archive);
  for (std::uint32_t p = 0; p < packs.archive.pack_count(); ++p) {
    auto filtered = source.read(p, PackForm::Filtered, packs.references());
    ASSERT_TRUE(filtered) << outcome(filtered);
    EXPECT_EQ(copy_of(source.to_plain(p, std::move(*filtered)).bytes()), packs.plain(p)) << "pack " << p;
  }
}

TEST(PackSource, ReportsDamagedPacksAndMissingReferences) {
  const auto truncate_pack_0 = [](std::vector<StoredPack>& stored) {
    stored[0].stored.resize(stored[0].stored.size() - 10);
  };
  const auto garble = [](std::uint32_t p) {
    return [p](std::vector<StoredPack>& stored) { stored[p].stored[0] ^= 0xFF; };
  };
  const ReferenceLookup failing = [](std::uint32_t r) -> Result<Bytes> {
    return fail("no reference " + std::to_string(r));
  };
  struct Case {
    std::string name;
    std::function<void(std::vector<StoredPack>&)> damage;
    std::uint32_t p;
    bool with_references;
    std::optional<ReferenceLookup> lookup;  // instead of the filtered forms
    std::string outcome;
  };
  const std::string short_frame = zstd_text(ZSTD_error_srcSize_wrong);
  const std::vector<Case> cases = {
      {"truncated frame", truncate_pack_0, 0, false, std::nullopt, "pack 0 corrupt\n" + short_frame},
      {"not a frame", garble(0), 0, false, std::nullopt, "pack 0 corrupt\n" + zstd_text(ZSTD_error_prefix_unknown)},
      // Without a frame header there is no content size, which a dependent frame
      // must have.
      {"dependent pack not a frame", garble(3), 3, true, std::nullopt, "pack 3 corrupt"},
      {"reference not supplied", {}, 2, false, std::nullopt, "pack 2: reference pack not supplied"},
      {"reference lookup fails", {}, 3, true, failing, "no reference 1"},
      {"reference too short",
       {},
       2,
       true,
       [](std::uint32_t) -> Result<Bytes> { return Bytes(); },
       "pack 2 corrupt\n" + zstd_text(ZSTD_error_corruption_detected)},
      {"pack number out of range", {}, 6, true, std::nullopt, "bad pack id"},
  };
  for (const Case& c : cases) {
    const Packs packs(c.damage);
    const PackSource source(packs.archive);
    const ReferenceLookup lookup = c.lookup ? *c.lookup : (c.with_references ? packs.references() : ReferenceLookup());
    EXPECT_EQ(outcome(source.read(c.p, PackForm::Plain, lookup)), c.outcome) << c.name;
  }
}

TEST(PackSource, CachedReadsFailWithTheReferencesError) {
  // Pack 2 depends on pack 0, whose frame is cut short.
  const Packs packs([](std::vector<StoredPack>& stored) { stored[0].stored.resize(stored[0].stored.size() - 10); });
  PackSource source(packs.archive, {.packs = 4, .references = 4});
  EXPECT_EQ(outcome(source.get(2)), "pack 0 corrupt\n" + zstd_text(ZSTD_error_srcSize_wrong));
  EXPECT_EQ(outcome(source.get(6)), "bad pack id");
  const PackSource::Kept kept = source.kept();
  EXPECT_TRUE(kept.packs.empty());
  EXPECT_TRUE(kept.references.empty());
  const auto unrelated = source.get(1);
  ASSERT_TRUE(unrelated) << outcome(unrelated);
  EXPECT_EQ(copy_of((*unrelated)->bytes()), packs.plain(1));
}

TEST(PackSource, ReadsAWrittenPackBackFromItsFile) {
  const Packs packs;
  const auto fd = open_read_only(packs.dir / "packs.kelp");
  ASSERT_TRUE(fd);
  const PackStore file = PackStore::file(fd->get());
  for (const std::uint32_t p : {0u, 1u, 4u}) {
    const auto content = read_pack(file, {.number = p, .entry = packs.archive.index.packs[p]}, PackForm::Filtered);
    ASSERT_TRUE(content) << outcome(content) << " pack " << p;
    EXPECT_TRUE(content->is_owned());
    EXPECT_EQ(copy_of(content->bytes()), packs.filtered(p)) << "pack " << p;
  }
  // The last pack, one byte further on, ends past the file.
  archive::PackEntry beyond = packs.archive.index.packs[5];
  beyond.offset += 1;
  EXPECT_EQ(outcome(read_pack(file, {.number = 5, .entry = beyond}, PackForm::Filtered)), "unexpected end of file");
}

TEST(PackSource, KeepsPlainPacksFirstInFirstOut) {
  const Packs packs;
  PackSource source(packs.archive, {.packs = 2, .references = 0});
  const auto first = source.get(1);
  const auto second = source.get(4);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(source.get(1)->get(), first->get());  // a hit leaves pack 1 the oldest
  EXPECT_EQ(source.kept().packs, (std::vector<std::uint32_t>{1, 4}));
  ASSERT_TRUE(source.get(0));
  EXPECT_EQ(source.kept().packs, (std::vector<std::uint32_t>{4, 0}));
  EXPECT_EQ(source.get(4)->get(), second->get());
  EXPECT_NE(source.get(1)->get(), first->get());  // read again
}

TEST(PackSource, KeepsNothingWithoutRoom) {
  const Packs packs;
  PackSource source(packs.archive, {});
  const auto once = source.get(2);
  ASSERT_TRUE(once) << outcome(once);
  EXPECT_EQ(copy_of((*once)->bytes()), packs.plain(2));
  EXPECT_NE(source.get(2)->get(), once->get());
  const PackSource::Kept kept = source.kept();
  EXPECT_TRUE(kept.packs.empty());
  EXPECT_TRUE(kept.references.empty());
}

TEST(PackSource, KeepsReferencesInFilteredFormBesideThePacks) {
  const Packs packs;
  struct Case {
    std::string name;
    CachePolicy policy;
    std::vector<std::uint32_t> warm;  // read first
    std::uint32_t p;
    PackSource::Kept kept;
  };
  const std::vector<Case> cases = {
      // Pack 0 has a filtered chunk: read in filtered form for pack 2 and kept so.
      {"reference read", {.packs = 4, .references = 2}, {}, 2, {{2}, {0}}},
      // The kept plain pack 0 is filtered again rather than read.
      {"reference filtered again", {.packs = 4, .references = 2}, {0}, 2, {{0, 2}, {0}}},
      // Pack 1 has no filtered chunk: its plain form is its filtered form.
      {"reference without filters", {.packs = 4, .references = 2}, {}, 3, {{1, 3}, {}}},
      {"no room for references", {.packs = 4, .references = 0}, {}, 2, {{2}, {}}},
      // A second reference entering a queue of one drops the first.
      {"oldest reference dropped", {.packs = 4, .references = 1}, {2}, 5, {{2, 5}, {4}}},
  };
  for (const Case& c : cases) {
    PackSource source(packs.archive, c.policy);
    for (const std::uint32_t p : c.warm) ASSERT_TRUE(source.get(p)) << c.name;
    const auto content = source.get(c.p);
    ASSERT_TRUE(content) << outcome(content) << " " << c.name;
    EXPECT_EQ(copy_of((*content)->bytes()), packs.plain(c.p)) << c.name;
    const PackSource::Kept kept = source.kept();
    EXPECT_EQ(kept.packs, c.kept.packs) << c.name;
    EXPECT_EQ(kept.references, c.kept.references) << c.name;
  }
}

}  // namespace
}  // namespace kelp::packs
