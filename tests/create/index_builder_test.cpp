/*
 * Drives an IndexBuilder by hand and compares the DiskIndex it returns with the values put in. One
 * test covers chunks and deltas, which arrive in pack order; the other covers entries, transforms,
 * filters, packs and pack references. build() is called on a moved builder, so it comes last and
 * entries are looked up before it.
 */
#include "create/index_builder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelp::create {
namespace {

TEST(IndexBuilder, ChunksCountPerPackAndDeltasKeepTheirMasksOnlyWhenOneIsSet) {
  for (const std::uint8_t mask : {std::uint8_t{0}, std::uint8_t{5}}) {
    IndexBuilder builder;
    builder.add_chunk(0, 100);
    builder.add_chunk(0, 200);
    builder.add_delta({.chunk = 1, .base = 0, .plain_len = 4096}, 0);
    builder.add_chunk(2, 300);  // pack 1 holds no chunk
    builder.add_delta({.chunk = 2, .base = 0, .plain_len = 4096}, mask);
    const archive::DiskIndex index = std::move(builder).build();
    EXPECT_EQ(index.pack_chunk_counts, (std::vector<std::uint32_t>{2, 0, 1}));
    EXPECT_EQ(index.chunk_sizes, (std::vector<std::uint32_t>{100, 200, 300}));
    EXPECT_EQ(index.deltas.size(), 2u);
    // The masks are one byte per delta or nothing at all. With mask 5 the first delta's zero has
    // to be kept as well, giving {0, 5}, or the 5 would line up with the wrong delta.
    EXPECT_EQ(index.neighbours, mask == 0 ? ByteVector{} : (ByteVector{0, mask}));
  }
}

TEST(IndexBuilder, EntriesAreNumberedAndEveryPartLandsInTheIndex) {
  IndexBuilder builder;
  EXPECT_EQ(builder.add_entry({.path = "a", .kind = archive::Dir{}}), 0u);
  EXPECT_EQ(builder.add_entry({.path = "a/b", .kind = archive::File{.size = 3}}), 1u);
  EXPECT_EQ(builder.entry_count(), 2u);
  EXPECT_EQ(builder.entry(1).path, "a/b");
  builder.add_xform({.file = 1, .kind = archive::XformKind::Deflate, .size = 9});
  // The position falls from 100 to 40 where the chunk changes from 3 to 5.
  const std::vector<archive::FilterEntry> filters = {{.chunk = 3, .position = 100}, {.chunk = 5, .position = 40}};
  builder.set_filters(filters);
  builder.add_pack({.offset = 8, .stored_len = 10, .raw_len = 20});
  builder.add_pack({.offset = 18, .stored_len = 5, .raw_len = 20});
  builder.add_pack_ref({.pack = 1, .reference = 0});
  const archive::DiskIndex index = std::move(builder).build();
  EXPECT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(index.xforms,
            (std::vector<archive::XformMeta>{{.file = 1, .kind = archive::XformKind::Deflate, .size = 9}}));
  // The index holds the filters in delta-coded form, not the list as given.
  EXPECT_EQ(index.filters, delta_code_filters(filters));
  EXPECT_EQ(index.packs.size(), 2u);
  EXPECT_EQ(index.pack_refs, (std::vector<archive::PackRef>{{.pack = 1, .reference = 0}}));
}

}  // namespace
}  // namespace kelp::create
