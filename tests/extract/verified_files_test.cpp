#include "extract/verified_files.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelp::extract {
namespace {

using archive::File;
using archive::Span;
using archive::Tail;
using archive::Zero;

File file_of(archive::FileMap map, std::uint64_t size, std::uint8_t digest_byte) {
  File file{.size = size, .map = std::move(map)};
  file.digest.fill(digest_byte);
  return file;
}

TEST(VerifiedFiles, ChunksEndIsOnePastTheHighestChunkNamed) {
  EXPECT_EQ(chunks_end({}), 0u);
  EXPECT_EQ(chunks_end({Zero{100}}), 0u);
  EXPECT_EQ(chunks_end({Span{3, 2}, Zero{5}, Tail{1, 10}}), 5u);
  EXPECT_EQ(chunks_end({Tail{9, 1}, Span{0, 1}}), 10u);
  EXPECT_EQ(chunks_end({Span{0xFFFFFFFF, 2}}), 0x100000001u);
}

// A file is known only when size, map and digest all equal a verified one's, and
// only to a version whose chunk table holds every chunk of its map.
TEST(VerifiedFiles, AFileIsKnownOnlyWhenEqualAndWithinTheTable) {
  const File verified = file_of({Span{0, 4}, Tail{4, 100}}, 4 * 16384 + 100, 7);
  struct Case {
    const char* name;
    File file;
    std::uint64_t chunk_count;
    bool known;
  };
  const std::vector<Case> cases = {
      {"the same file in a version with more chunks", verified, 9, true},
      {"the same file in a version of exactly its chunks", verified, 5, true},
      {"the same file in a version without its last chunk", verified, 4, false},
      {"another digest", file_of(verified.map, verified.size, 8), 9, false},
      {"another size", file_of(verified.map, verified.size + 1, 7), 9, false},
      {"another map with the same digest", file_of({Span{0, 4}, Tail{5, 100}}, verified.size, 7), 9, false},
  };
  for (const auto source : {VerifiedFiles::Source::kept_open, VerifiedFiles::Source::closed_after}) {
    VerifiedFiles files;
    std::optional<File> added = verified;
    files.add_file(*added, source);
    if (source == VerifiedFiles::Source::closed_after) added.reset();  // its index is closed: the copy serves
    for (const Case& c : cases) EXPECT_EQ(files.has_file(c.file, c.chunk_count), c.known) << c.name;
  }
}

TEST(VerifiedFiles, PathsOfClosedIndexesAreCopied) {
  VerifiedFiles files;
  {
    const std::string kept = "a/only-in-version-1";
    files.add_path(kept, VerifiedFiles::Source::closed_after);
  }
  EXPECT_TRUE(files.has_path("a/only-in-version-1"));
  EXPECT_FALSE(files.has_path("a/only"));
}

std::vector<archive::Entry> entries_at(const std::vector<std::string>& paths) {
  std::vector<archive::Entry> entries;
  for (const std::string& path : paths) entries.push_back({.path = path, .kind = archive::Dir{}});
  return entries;
}

// Each earlier path in turn finds the later entry at that path near where the
// last twin left off, or nothing; a path found too far ahead counts as none.
TEST(TwinEntries, FindsTwinsAtAndJustAfterTheExpectedPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> later;
    std::vector<std::string> earlier;
    std::vector<int> twins;  // index into `later`, -1 for none
  };
  std::vector<std::string> long_run;
  for (int i = 0; i < 20; ++i) long_run.push_back(std::to_string(i));
  std::vector<std::string> far = long_run;
  far.emplace_back("z");
  const std::vector<Case> cases = {
      {"same lists", {"a", "b", "c"}, {"a", "b", "c"}, {0, 1, 2}},
      {"an entry added later", {"a", "new", "b"}, {"a", "b"}, {0, 2}},
      {"an entry removed later", {"a", "c"}, {"a", "b", "c"}, {0, -1, 1}},
      {"a path far ahead", far, {"z", "0"}, {-1, 0}},
      {"no later entries", {}, {"a"}, {-1}},
  };
  for (const Case& c : cases) {
    const std::vector<archive::Entry> later = entries_at(c.later);
    TwinEntries twins(later);
    for (std::size_t i = 0; i < c.earlier.size(); ++i) {
      const archive::Entry* twin = twins.find(c.earlier[i]);
      const archive::Entry* expected = c.twins[i] < 0 ? nullptr : &later[static_cast<std::size_t>(c.twins[i])];
      EXPECT_EQ(twin, expected) << c.name << ": " << c.earlier[i];
    }
  }
}

}  // namespace
}  // namespace kelp::extract
