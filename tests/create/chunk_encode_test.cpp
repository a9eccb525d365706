/*
 * Checks the work done on new chunks before they are stored: preparing a group, filtering machine
 * code, and finding deltas against earlier chunks. A group helper hashes pieces of a buffer and
 * builds the chunks from them, much as a run would after classifying them. Deltas need an order of
 * calls: a group is prepared, its chunks get their table numbers, the stage learns them, and only
 * then can a later prepared chunk find them as bases. A base must also be readable again through
 * the table's sources.
 */
#include "create/chunk_encode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "create/chunk_sources.hpp"
#include "packs/bcj.hpp"
#include "testing/testing.hpp"

namespace kelp::create {
namespace {

using testing::random_bytes;
using testing::read_file;

// One group of new chunks over `buffer`, one per piece, with their ids.
struct Group {
  // The buffer is a view, so the caller's bytes must outlive the group, and later changes to them
  // show through. The ids are fixed here, from the bytes as they are now.
  Group(Bytes content, std::vector<Piece> cut, bool own_copy) : buffer(content), pieces(std::move(cut)) {
    std::vector<std::size_t> all;
    for (const Piece& piece : pieces) {
      ids.push_back(blake3(buffer.subspan(piece.offset, piece.length)));
      // Pushing the current size yields 0, 1, 2 and so on, which selects every piece as new.
      all.push_back(all.size());
    }
    chunks = new_group(buffer, pieces, ids, all, own_copy, copies);
  }
  Bytes buffer;
  std::vector<Piece> pieces;
  std::vector<Digest> ids;
  ByteVector copies;
  std::vector<NewChunk> chunks;
};

TEST(PrepareGroup, FeaturesCodeDetectionAndCheckedCopiesAsTheRunAsks) {
  const ByteVector bash = read_file("/usr/bin/bash");
  // Real machine code is needed for the code check to say yes, so the file must hold at least
  // 404,096 bytes.
  const ByteVector code(bash.begin() + 400'000, bash.begin() + 400'000 + 4096);
  struct Case {
    bool delta_on, ref_packs_on, filter_code, own_copy;
  };
  const Case cases[] = {{true, true, true, false}, {false, false, false, true}, {false, true, false, false}};
  for (const Case c : cases) {
    CreateSettings settings;
    settings.delta_on = c.delta_on;
    settings.ref_packs_on = c.ref_packs_on;
    Group group(code, {{0, 4096, 4096}}, c.own_copy);
    prepare_group(group.chunks, settings, c.filter_code);
    const NewChunk& chunk = group.chunks[0];
    // Features serve both deltas and reference packs, so either setting alone is enough to have
    // them computed.
    EXPECT_EQ(chunk.features.valid, c.delta_on || c.ref_packs_on);
    EXPECT_EQ(chunk.code_like, c.filter_code);
    // Content that is kelp's own copy is coded in place; any other is copied and checked.
    EXPECT_EQ(chunk.verified.empty(), c.own_copy);
    EXPECT_FALSE(chunk.changed);
  }
}

TEST(EncodeFiltered, TheFilterRunsOnTheCheckedCopyAtTheFilePositionWrappedTo32Bits) {
  const ByteVector bash = read_file("/usr/bin/bash");
  ByteVector content(bash.begin() + 400'000, bash.begin() + 400'000 + 4096);
  // The second offset lies past 4 GiB: 2^32 + 4096 wraps to a filter position of 4096.
  for (const std::uint64_t offset : {std::uint64_t{8192}, (std::uint64_t{1} << 32) + 4096}) {
    Group group(content, {{0, 4096, 4096}}, false);
    encode_filtered(group.chunks[0], offset);
    ByteVector expected = content;
    packs::bcj_x86(expected, static_cast<std::uint32_t>(offset), packs::BcjDirection::Encode);
    EXPECT_EQ(group.chunks[0].filter_position, static_cast<std::uint32_t>(offset));
    EXPECT_EQ(group.chunks[0].filtered, expected);
  }
  // An input rewritten since it was hashed is not coded at all.
  Group group(content, {{0, 4096, 4096}}, false);
  // The group views this vector and hashed it before the edit, so the bytes no longer match the
  // id.
  content[100] ^= 1;
  encode_filtered(group.chunks[0], 0);
  EXPECT_TRUE(group.chunks[0].changed);
  EXPECT_TRUE(group.chunks[0].filtered.empty());
}

// A table whose chunk 0 is `base`, staged so that it can be read again when
// `readable`.
struct StoredBase {
  StoredBase(Bytes base, bool readable) : table(sources) {
    ChunkRecord record{.stored_len = static_cast<std::uint32_t>(base.size()),
                       .plain_len = static_cast<std::uint32_t>(base.size())};
    // Without this the record has no source: the chunk is known to the table, but its bytes can't
    // be fetched for use as a base.
    if (readable) record.source = *sources.stage(base);
    number = *table.add(blake3(base), record);
  }
  ChunkSources sources;
  ChunkTable table;
  std::uint32_t number = 0;
};

TEST(DeltaStage, ANearDuplicateIsCodedAgainstALearntChunkThatCanBeReadAgain) {
  const ByteVector base = random_bytes(4096, 11);
  ByteVector near = base;
  near[2000] ^= 0x5A;
  for (const bool readable : {true, false}) {
    CreateSettings settings;
    StoredBase stored(base, readable);
    DeltaStage delta(settings, stored.table);
    Group learnt(base, {{0, 4096, 4096}}, true);
    prepare_group(learnt.chunks, settings, false);
    // The stage refers to bases by table number, so the number must be set before the chunk is
    // learnt.
    learnt.chunks[0].number = stored.number;
    delta.learn(learnt.chunks);

    Group next(near, {{0, 4096, 4096}}, true);
    prepare_group(next.chunks, settings, false);
    delta.encode(next.chunks[0], 1);
    const auto& choice = next.chunks[0].delta;
    // The unreadable base was learnt in just the same way, so the missing source alone makes the
    // difference.
    ASSERT_EQ(choice.has_value(), readable);
    if (!readable) continue;
    EXPECT_EQ(choice->base, stored.number);
    EXPECT_LT(choice->frame.size(), 200u);
  }
}

TEST(DeltaStage, NothingIsFoundBeforeItLearnsAndUnlikeContentFindsNothing) {
  const ByteVector base = random_bytes(4096, 11);
  CreateSettings settings;
  StoredBase stored(base, true);
  DeltaStage delta(settings, stored.table);
  Group same(base, {{0, 4096, 4096}}, true);
  prepare_group(same.chunks, settings, false);
  // Even identical content finds nothing yet, because the table entry alone does not make a chunk
  // known to the stage.
  delta.encode(same.chunks[0], 1);
  EXPECT_FALSE(same.chunks[0].delta);

  same.chunks[0].number = stored.number;
  delta.learn(same.chunks);
  const ByteVector unlike = random_bytes(4096, 12);
  Group other(unlike, {{0, 4096, 4096}}, true);
  prepare_group(other.chunks, settings, false);
  delta.encode(other.chunks[0], 1);
  EXPECT_FALSE(other.chunks[0].delta);
}

}  // namespace
}  // namespace kelp::create
