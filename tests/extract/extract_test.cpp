// `x` and `t` run in this process on archives assembled chunk by chunk.
#include "extract/extract.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "extract/batch_plan.hpp"
#include "extract_fixture.hpp"
#include "platform/platform.hpp"
#include "xform/jpeg_samples.hpp"

namespace kelp::extract {
namespace {

using testing::ArchiveBuilder;
using testing::as_text;
using testing::crashing_stream;
using testing::CrashingStream;
using testing::edited;
using testing::extract_run;
using testing::ExtractOptions;
using testing::FILE_MTIME;
using testing::jpeg_samples;
using testing::NO_JPEG_SAMPLES;
using testing::PackForm;
using testing::random_bytes;
using testing::read_file;
using testing::status_of;
using testing::TempDir;
using testing::test_run;
using testing::tree_of;
using testing::write_file;

// Both are unsigned 32-bit values, so sizes built from them, such as 5 * MIB - 300 * KIB, are
// computed without a sign.
constexpr std::uint32_t KIB = 1 << 10;
constexpr std::uint32_t MIB = 1 << 20;
constexpr const char* VERIFIED_SUFFIX = ", all chunks verified\n";
// Follows a count and starts with a space: "warning: 2" plus this text gives the whole line.
constexpr const char* LINKS_NOT_CREATED =
    " symlink(s) not created (each is named above with the reason)\n";

// Longer than half of the smallest cache, and still a small delta frame: the end
// of `base` (which zstd indexes as dictionary) followed by a repeated line.
ByteVector large_delta_content(const ByteVector& base) {
  // `base` must hold at least 512 KiB, since the range starts that far before its end. Chunk 3,
  // the base used below, has 4820 KiB.
  ByteVector content(base.end() - 512 * KIB, base.end());
  // The loop appends whole lines, so the result passes 4 MiB + 100 KiB (4296704 bytes) by less
  // than one line.
  const std::string line = "a line that repeats until the chunk is longer than four mebibytes\n";
  while (content.size() < 4 * MIB + 100 * KIB) append_bytes(content, as_bytes(line));
  return content;
}

// More than 8 MiB of packs, so that the smallest cache decodes them in two
// batches, [0, 3) and [3, 6), while the default cache takes them all at once.
// Chunk numbers in brackets:
//   pack 0, raw:            [0] [1] [2] 100 KiB random each, [3] 4.7 MiB random
//   pack 1, zstd:           [4] text, [5] code BCJ-filtered, [6] text
//   pack 2, against 1:      [7] text, [8] code filtered, [9] delta on 4
//   pack 3, raw:            [10] 5 MiB random
//   pack 4, zstd:           [11] delta on 1 with neighbours 0 and 2, [12] delta on 3
//                           (above the small cache's keep limit), [13] delta on 7
//                           (base in a dependent pack), [14] delta on 6 with
//                           neighbour 7 (in another pack)
//   pack 5, against 3:      [15] 1 MiB near the start of 10
const ArchiveBuilder& multi_batch_archive() {
  // Built on the first call and then shared by the tests of this process, which is why it is
  // handed out as const. Chunk numbers, pack numbers and entry order are all relied on by
  // expectations further down, so additions belong at the end, and the counts expected from `t`
  // must follow.
  static const ArchiveBuilder builder = [] {
    ArchiveBuilder b;
    // Different seeds give the three chunks different contents, so a mix-up between neighbours
    // shows in the extracted files.
    for (std::uint64_t seed = 0; seed < 3; ++seed) b.plain(random_bytes(100 * KIB, seed));
    // 5 MiB less 300 KiB is 4820 KiB, which together with the three chunks of 100 KiB makes pack 0
    // exactly 5 MiB of content.
    b.plain(random_bytes(5 * MIB - 300 * KIB, 3));
    b.seal(PackForm::Raw);
    const ByteVector text = testing::text_like(20000, 4);
    const ByteVector code = testing::code_like(16 * KIB, 5);
    b.plain(text);
    b.filtered(code, 0x401000);
    b.plain(testing::text_like(9000, 6));
    b.seal(PackForm::Zstd);
    // Chunks 7 to 9 are edited copies of chunks 4 and 5 from pack 1, so this pack has something to
    // gain from being compressed against that one. `text` and `code` are kept in variables for
    // this purpose.
    b.plain(edited(text, 7));
    b.filtered(edited(code, 8), 0x402000);
    b.delta(edited(text, 9), 4);
    b.seal(PackForm::Dependent, 1);
    b.plain(random_bytes(5 * MIB, 10));
    b.seal(PackForm::Raw);
    // The content is an edit of chunks 0, 1 and 2 joined, 300 KiB in all, so base chunk 1 alone
    // covers about a third of it and the neighbours supply the rest.
    b.delta(edited(testing::joined(b, {0, 1, 2}), 11), 1, 3);
    b.delta(large_delta_content(b.plain_of(3)), 3);
    b.delta(edited(b.plain_of(7), 13), 7);
    // Chunk 6 is in pack 1 and chunk 7 in pack 2, so rebuilding this one chunk draws on two other
    // packs.
    b.delta(edited(testing::joined(b, {6, 7}), 14), 6, 2);
    b.seal(PackForm::Zstd);
    // The slice is copied out and edited before `plain` is entered, so the reference is not read
    // after the builder has taken in another chunk. The slice runs from byte 4096 for 1 MiB, well
    // inside the 5 MiB of chunk 10.
    const ByteVector& tail_source = b.plain_of(10);
    b.plain(edited(ByteVector(tail_source.begin() + 4096, tail_source.begin() + 4096 + MIB), 15));
    b.seal(PackForm::Dependent, 3);

    // The first three entries, emptydir, text and bulk/r.bin, are quoted in this order by the
    // message for members that are not in the archive. Putting another entry before them breaks
    // that test.
    b.dir("emptydir");
    b.dir("text");
    // A Span is a first chunk and a count, so {0, 4} covers chunks 0 to 3, the whole of pack 0. A
    // Tail is a chunk and a number of bytes, and a Zero is a run of zero bytes that needs no
    // chunk.
    b.file("bulk/r.bin", {archive::Span{0, 4}});
    b.file("bulk/s.bin", {archive::Span{10, 1}});
    b.file("text/a.txt", {archive::Span{4, 3}, archive::Zero{100}, archive::Tail{9, 5000}});
    b.file("text/b.txt", {archive::Span{7, 3}});
    b.link("text/link", "a.txt");
    // Chunks 11 to 14 are the whole of pack 4. All are deltas, with bases in packs 0, 1 and 2, so
    // extracting this file alone still needs those packs decoded.
    b.file("deltas/d.bin", {archive::Span{11, 4}});
    b.file("dep/c.bin", {archive::Span{15, 1}});
    b.file("holes/sparse.img", {archive::Span{4, 1}, archive::Zero{2 * MIB}, archive::Tail{6, 100}});
    // The map runs against the pack order: chunk 12 of pack 4 comes first, then chunk 0 of pack 0.
    // With the smallest cache the start of the file therefore becomes available in a later batch
    // than its middle.
    b.file("mixed.bin", {archive::Tail{12, 1000}, archive::Span{0, 1}, archive::Zero{10}, archive::Span{15, 1},
                         archive::Span{11, 1}});
    // Seven copies of chunk 3 pass 32 MiB: two pieces.
    b.file("big/multi.bin", archive::FileMap(8, archive::Span{3, 1}));
    // This file and "zeros" refer to no chunk at all, so decoding packs never leads to them, yet
    // both must exist after extraction.
    b.file("empty", {});
    b.file("zeros", {archive::Zero{5000}});
    // The mode holds the file type as well: 0100000 marks a regular file and 0755 are its
    // permissions.
    b.file("bin/tool", {archive::Span{5, 1}}, 0100755);
    b.file("ro.txt", {archive::Span{6, 1}}, 0100444);
    // The last argument is the stored modification time. The time test expects 0 to be applied as
    // the epoch, and -1, used for now.txt, to leave the file with the time of its extraction.
    b.file("old.txt", {archive::Tail{4, 10}}, 0100644, 0);
    b.file("now.txt", {archive::Tail{4, 10}}, 0100644, -1);
    return b;
  }();
  return builder;
}

// The archive of `multi_batch_archive`, written once for all tests.
const std::filesystem::path& multi_batch_path() {
  // The folder must be declared before the path, whose initialiser writes into it. Being static,
  // it keeps the archive on disk until the process ends.
  static const TempDir dir;
  static const std::filesystem::path path = multi_batch_archive().write(dir / "multi.kelp");
  return path;
}

// The ASSERT leaves this function alone, not the calling test, so the remaining entries are still
// compared.
void expect_file(const std::filesystem::path& out, const ArchiveBuilder& builder, const archive::Entry& entry) {
  const auto* file = std::get_if<archive::File>(&entry.kind);
  ASSERT_NE(file, nullptr) << entry.path;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, which can be many
  // megabytes.
  EXPECT_TRUE(read_file(out / entry.path) == builder.content(file->map)) << entry.path;
}

// Expects every member of `builder`'s archive, or those whose paths are listed,
// extracted below `out`.
void expect_members(const std::filesystem::path& out, const ArchiveBuilder& builder,
                    const std::vector<std::string>& only = {}) {
  // Goes through the index rather than through `only`, so a listed path without an entry of its
  // own, such as the folder "deltas" that exists just as a parent, is passed over. Callers check
  // those with `tree_of`.
  for (const archive::Entry& entry : builder.index().entries) {
    if (!only.empty() && std::ranges::find(only, entry.path) == only.end()) continue;
    if (std::holds_alternative<archive::File>(entry.kind)) {
      expect_file(out, builder, entry);
    } else if (const auto* link = std::get_if<archive::Symlink>(&entry.kind)) {
      // Compares the target text of the link itself, so a link that leads nowhere can be checked
      // too.
      EXPECT_EQ(std::filesystem::read_symlink(out / entry.path).string(), link->target) << entry.path;
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(out / entry.path)) << entry.path;
    }
  }
}

// Makes a regular expression for a line such as "extracted 1.50 MiB in 0.2s (8 MB/s), all chunks
// verified". `total` is inserted unescaped, so callers can pass a pattern for the size. Used with
// regex_match, it has to cover the whole of the error output, which also rules out warnings before
// the summary.
std::string summary_pattern(const std::string& total, bool verified) {
  return "extracted " + total + R"( in \d+\.\ds \(\d+ MB/s\))" + (verified ? ", all chunks verified" : "") + "\n";
}

// The plan is checked first, because the comparison means little unless the cache sizes really
// lead to different batches: 0 units must give two and 64 units one. Each size then extracts into
// a folder of its own, and the first resulting tree becomes the reference for the others.
TEST(Extract, RestoresEveryStoredFormWithAnyCacheSize) {
  const ArchiveBuilder& builder = multi_batch_archive();
  {
    const auto archive = archive::open_archive(multi_batch_path());
    ASSERT_TRUE(archive);
    ASSERT_EQ(extract::plan_batches(*archive, extract::extract_budget(0), nullptr).size(), 2u);
    ASSERT_EQ(extract::plan_batches(*archive, extract::extract_budget(64), nullptr).size(), 1u);
  }
  const TempDir dir;
  std::vector<std::string> first_tree;
  for (const std::uint64_t units : {0, 1, 64}) {
    const auto out = dir / ("out" + std::to_string(units));
    const auto run = extract_run(multi_batch_path(), out, {.cache_units = units});
    ASSERT_EQ(run.outcome, "ok") << units;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(summary_pattern(R"(\d+\.\d\d MiB)", true)))) << run.err;
    // The summary goes to the error stream, so standard output must stay empty.
    EXPECT_EQ(run.out, "");
    expect_members(out, builder);
    const auto tree = tree_of(out);
    if (first_tree.empty()) first_tree = tree;
    EXPECT_EQ(tree, first_tree) << units;
  }
}

TEST(Extract, AppliesPermissionBitsAndModificationTimes) {
  const TempDir dir;
  // `st_mtime` counts whole seconds, so a file made just after this moment can carry a time that
  // looks earlier. Starting two seconds back absorbs that rounding.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  ASSERT_EQ(extract_run(multi_batch_path(), dir / "out").outcome, "ok");
  struct Case {
    const char* path;
    mode_t permissions;
  };
  for (const Case& c : {Case{"bin/tool", 0755}, Case{"ro.txt", 0444}, Case{"text/a.txt", 0644}, Case{"big/multi.bin", 0644}}) {
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so an unexpected special bit fails the comparison.
    EXPECT_EQ(status_of(dir / "out" / c.path).st_mode & 07777, c.permissions) << c.path;
  }
  EXPECT_EQ(status_of(dir / "out/text/a.txt").st_mtime, FILE_MTIME);
  // This file is written in two pieces, and each write moves its modification time. The stored
  // time survives only if it is set after the last piece.
  EXPECT_EQ(status_of(dir / "out/big/multi.bin").st_mtime, FILE_MTIME);
  EXPECT_EQ(status_of(dir / "out/old.txt").st_mtime, 0);
  EXPECT_GE(status_of(dir / "out/now.txt").st_mtime, std::chrono::system_clock::to_time_t(before));
}

TEST(Extract, LeavesLongZeroRunsAsHoles) {
  const TempDir dir;
  ASSERT_EQ(extract_run(multi_batch_path(), dir / "out").outcome, "ok");
  const struct stat sparse = status_of(dir / "out/holes/sparse.img");
  // Chunk 4 has 20000 bytes, then come the 2 MiB of zeros and a tail of 100 bytes. The hole has to
  // count towards the size.
  EXPECT_EQ(sparse.st_size, 20000 + 2 * MIB + 100);
  // `st_blocks` is in units of 512 bytes. The real data is 20100 bytes, so staying below 1 MiB
  // shows that the 2 MiB run took no space. This needs a temporary folder on a file system that
  // supports holes.
  EXPECT_LT(sparse.st_blocks * 512, MIB);
  EXPECT_EQ(status_of(dir / "out/empty").st_size, 0);
}

TEST(Extract, SelectsMembersAndWhatIsBelowThem) {
  const ArchiveBuilder& builder = multi_batch_archive();
  struct Case {
    std::vector<std::string> members;
    std::vector<std::string> tree;
  };
  // The cases cover a folder with its contents, a member named both directly and through its
  // folder, a backslash as separator, and files whose parent folders are not selected but must
  // appear.
  const Case cases[] = {
      {{"text"}, {"text", "text/a.txt", "text/b.txt", "text/link"}},
      {{"text/a.txt", "text"}, {"text", "text/a.txt", "text/b.txt", "text/link"}},
      {{"text\\b.txt"}, {"text", "text/b.txt"}},
      {{"deltas/d.bin"}, {"deltas", "deltas/d.bin"}},
      // Its pack is compressed against a pack that holds nothing it needs.
      {{"dep/c.bin", "emptydir"}, {"dep", "dep/c.bin", "emptydir"}},
      {{"mixed.bin", "big"}, {"big", "big/multi.bin", "mixed.bin"}},
  };
  // A small and a large cache, because a selection changes which packs are needed and so how they
  // are batched.
  for (const std::uint64_t units : {1, 64}) {
    for (const Case& c : cases) {
      const TempDir dir;
      const auto run = extract_run(multi_batch_path(), dir / "out", {.cache_units = units, .members = c.members});
      ASSERT_EQ(run.outcome, "ok") << c.members.front();
      EXPECT_EQ(tree_of(dir / "out"), c.tree) << c.members.front();
      // Passing the expected tree as the filter checks contents for just the selected members,
      // while the line above proves that nothing else was created.
      expect_members(dir / "out", builder, c.tree);
    }
  }
}

TEST(Extract, RefusesMembersThatSelectNothingBeforeCreatingAnything) {
  struct Case {
    std::vector<std::string> members;
    std::string outcome;
  };
  // "text" exists and is therefore never named in a message, and "docs/" is reported without its
  // slash. The listing of the first members appears as soon as one name has no suggestion, as with
  // "text/a". The byte FF is shown as the replacement character, EF BF BD in UTF-8.
  const Case cases[] = {
      {{"docs/", "text", "nope"},
       "not in the archive: docs, nope; members are named as `kelp l` lists them: emptydir, text, bulk/r.bin"},
      // A slip of the keys, or a path without its first folder, names the member
      // meant.
      {{"tex", "r.bin"}, "not in the archive: tex (did you mean text?), r.bin (did you mean bulk/r.bin?)"},
      {{"tex", "text/a"},
       "not in the archive: tex (did you mean text?), text/a; members are named as `kelp l` lists them: "
       "emptydir, text, bulk/r.bin"},
      {{"text", "bulk\xff"}, "bulk\xEF\xBF\xBD: not valid Unicode"},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    EXPECT_EQ(extract_run(multi_batch_path(), dir / "out", {.members = c.members}).outcome, c.outcome);
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

TEST(Extract, OverwritesExistingFiles) {
  const TempDir dir;
  // The old content is longer than the new text/a.txt, about 50 KB, and than "empty", so a file
  // that is not cut to its new size fails. The run of 100 zeros in a.txt must also replace the old
  // "x" bytes, which skipping over it would leave in place.
  const std::string longer(100000, 'x');
  write_file(dir / "out/text/a.txt", longer);
  write_file(dir / "out/empty", longer);
  write_file(dir / "out/big/multi.bin", longer);
  ASSERT_EQ(extract_run(multi_batch_path(), dir / "out").outcome, "ok");
  expect_members(dir / "out", multi_batch_archive(), {"text/a.txt", "empty", "big/multi.bin"});
}

// The two "dup" entries differ in length, content and mode, so any trace of the first one shows.
// "other" uses the same chunk as the dropped entry, which proves that dropping the entry does not
// lose the chunk for others.
TEST(Extract, WritesOnlyTheLastOfEntriesWithTheSamePath) {
  ArchiveBuilder builder;
  builder.plain(random_bytes(1000, 1));
  builder.plain(random_bytes(500, 2));
  builder.seal();
  builder.file("dup", {archive::Span{0, 1}});
  builder.file("other", {archive::Span{0, 1}});
  builder.file("dup", {archive::Span{1, 1}}, 0100755);
  const TempDir dir;
  const auto run = extract_run(builder.write(dir / "a.kelp"), dir / "out");
  ASSERT_EQ(run.outcome, "ok");
  EXPECT_EQ(read_file(dir / "out/dup"), builder.plain_of(1));
  EXPECT_EQ(status_of(dir / "out/dup").st_mode & 0777, 0755u);
  EXPECT_EQ(read_file(dir / "out/other"), builder.plain_of(0));
}

TEST(Extract, StopsAtAFileThatCannotBeCreated) {
  // The folder "x" is made before any file is written, so the file "x" cannot be.
  ArchiveBuilder builder;
  builder.plain(random_bytes(1000, 1));
  builder.seal();
  builder.dir("x");
  builder.file("x", {archive::Span{0, 1}});
  // Twenty more files give the run work beyond the failing one, and the outcome must still be the
  // error of "x" alone.
  for (int i = 0; i < 20; ++i) builder.file("many/f" + std::to_string(i), {archive::Span{0, 1}});
  const TempDir dir;
  const auto run = extract_run(builder.write(dir / "a.kelp"), dir / "out");
  EXPECT_EQ(run.outcome, "create " + (dir / "out/x").string() + "\nIs a directory (os error 21)");
  // A failed run prints no summary.
  EXPECT_EQ(run.err, "");
}

TEST(Extract, SummarisesFoldersOnlyArchives) {
  ArchiveBuilder builder;
  builder.dir("a");
  // "a/b" has no entry of its own and must be made as a parent.
  builder.dir("a/b/c");
  const TempDir dir;
  // Both rounds use the same output folder, so the second also shows that folders which exist
  // already are accepted.
  for (const bool verify : {true, false}) {
    const auto run = extract_run(builder.write(dir / "a.kelp"), dir / "out", {.verify = verify});
    ASSERT_EQ(run.outcome, "ok");
    EXPECT_TRUE(std::regex_match(run.err, std::regex(summary_pattern("0.00 B", verify)))) << run.err;
    EXPECT_EQ(tree_of(dir / "out"), (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  }
}

// ---- Links --------------------------------------------------------------------------------

TEST(Extract, CreatesLinksAsStoredAndWarnsAboutThoseItCannot) {
  ArchiveBuilder builder;
  builder.dir("taken");
  // Keeps "taken" a folder with something in it, in the way of the link of the same name below.
  builder.file("taken/file", {});
  builder.link("rel", "dir/../target");
  builder.link("abs", "/nowhere/at/all");
  builder.link("deep/er/link", "..\\windows\\style");
  builder.link("bad", "\xff\xfe");
  builder.link("taken", "elsewhere");
  const TempDir dir;
  const auto run = extract_run(builder.write(dir / "a.kelp"), dir / "out");
  ASSERT_EQ(run.outcome, "ok");
  const std::string out = (dir / "out").string();
  // The warnings come in entry order, followed by their count and then the summary. Only the start
  // is compared, because the summary contains a time and a speed.
  EXPECT_TRUE(run.err.starts_with("warning: " + out + "/bad: symlink target is not UTF-8, link skipped\n" +
                                  "warning: " + out + "/taken: symlink not created (File exists (os error 17)), skipped\n" +
                                  "warning: 2" + LINKS_NOT_CREATED + "extracted "))
      << run.err;
  EXPECT_EQ(std::filesystem::read_symlink(dir / "out/rel"), "dir/../target");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "out/abs"), "/nowhere/at/all");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "out/deep/er/link"), "..\\windows\\style");
  // `symlink_status` looks at the link itself. A plain `exists` would follow it and report false
  // for a link that was created but leads nowhere.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "out/bad")));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(dir / "out/taken")));
}

// ---- Archives that try to write elsewhere ------------------------------------------------------

struct Hostile {
  TempDir work;     // holds the output folder and the archive
  TempDir outside;  // must stay empty
  // Both paths are initialised from `work`, so `work` has to stay declared above them.
  std::filesystem::path out = work / "out";
  std::filesystem::path archive = work / "a.kelp";

  void expect_outside_untouched() const { EXPECT_EQ(tree_of(outside.path()), std::vector<std::string>{}); }
};

TEST(Extract, RefusesUnsafePathsBeforeCreatingAnything) {
  struct Case {
    std::string path;
    std::string outcome;
  };
  // Paths are split at slashes, so "/etc/x" has an empty component before its first slash and
  // "a//b" has one in the middle. The wholly empty path has a message of its own.
  const Case cases[] = {
      {"../evil", "unsafe path in archive: ../evil: relative component .."},
      {"/etc/x", "unsafe path in archive: /etc/x: empty component"},
      {"a//b", "unsafe path in archive: a//b: empty component"},
      {"a/./b", "unsafe path in archive: a/./b: relative component ."},
      {"", "empty path in archive"},
  };
  for (const Case& c : cases) {
    Hostile h;
    ArchiveBuilder builder;
    builder.dir("fine");
    builder.file(c.path, {});
    builder.write(h.archive);
    // Even when the entry is not selected.
    EXPECT_EQ(extract_run(h.archive, h.out, {.members = {"fine"}}).outcome, c.outcome) << c.path;
    // `t` must refuse the same index with the same words, although it writes no files.
    EXPECT_EQ(test_run(h.archive).outcome, c.outcome) << c.path;
    EXPECT_FALSE(std::filesystem::exists(h.out)) << c.path;
    h.expect_outside_untouched();
  }
}

TEST(Extract, NeverWritesThroughALinkItCreated) {
  Hostile h;
  ArchiveBuilder builder;
  builder.plain(random_bytes(100, 1));
  builder.seal(PackForm::Raw);
  // The link is listed before the file below it, so creating entries in index order would send
  // "d/f" to the outside folder.
  builder.link("d", h.outside.path().string());
  builder.file("d/f", {archive::Span{0, 1}});
  builder.write(h.archive);
  const auto run = extract_run(h.archive, h.out);
  ASSERT_EQ(run.outcome, "ok");
  // Files come before links: "d" is a real folder by the time the link is made.
  EXPECT_TRUE(run.err.starts_with("warning: " + (h.out / "d").string() + ": symlink not created (")) << run.err;
  EXPECT_EQ(read_file(h.out / "d/f"), builder.plain_of(0));
  h.expect_outside_untouched();
}

TEST(Extract, RefusesALinkBelowALink) {
  Hostile h;
  ArchiveBuilder builder;
  builder.link("d", h.outside.path().string());
  builder.link("d/f", "/etc/passwd");
  builder.write(h.archive);
  // Links are made in index order: "d" succeeds, and "d/f" then has a link as its parent. Unlike a
  // link whose place is taken, this ends the run with an error and not a warning.
  EXPECT_EQ(extract_run(h.archive, h.out).outcome, (h.out / "d/f").string() + ": path runs through a symlink");
  EXPECT_TRUE(platform::is_symlink(h.out / "d"));
  h.expect_outside_untouched();
}

TEST(Extract, RefusesAFolderThatAnEarlierExtractionLeftAsALink) {
  Hostile h;
  std::filesystem::create_directories(h.out);
  // Here the link is on disk before the run starts, so making folders before links does not help.
  // The folder step itself has to reject it.
  std::filesystem::create_directory_symlink(h.outside.path(), h.out / "d");
  ArchiveBuilder builder;
  builder.file("d/f", {});
  builder.write(h.archive);
  EXPECT_EQ(extract_run(h.archive, h.out).outcome, "mkdir " + (h.out / "d").string() + "\nFile exists (os error 17)");
  h.expect_outside_untouched();
}

TEST(Extract, ReplacesAFileThatAnEarlierExtractionLeftAsALink) {
  Hostile h;
  // Both links lead to this file, so following either one while writing would change "precious".
  const auto victim = h.outside / "victim";
  write_file(victim, "precious");
  std::filesystem::create_directories(h.out);
  std::filesystem::create_symlink(victim, h.out / "small");
  std::filesystem::create_symlink(victim, h.out / "large");
  ArchiveBuilder builder;
  // Eight copies of 5 MiB make 40 MiB, past the 32 MiB of one piece, while "small" is 10 bytes.
  // The two names thus cover both ways of creating a file.
  builder.plain(random_bytes(5 * MIB, 1));
  builder.seal(PackForm::Raw);
  builder.file("small", {archive::Tail{0, 10}});
  builder.file("large", archive::FileMap(8, archive::Span{0, 1}));  // two pieces: created before writing
  builder.write(h.archive);
  ASSERT_EQ(extract_run(h.archive, h.out).outcome, "ok");
  expect_members(h.out, builder);
  EXPECT_FALSE(platform::is_symlink(h.out / "small"));
  EXPECT_FALSE(platform::is_symlink(h.out / "large"));
  EXPECT_EQ(as_text(read_file(victim)), "precious");
}

// ---- Damaged archives ------------------------------------------------------------------------

// Three files over two chunks of one pack.
struct DamagedArchive {
  TempDir dir;
  ArchiveBuilder builder;
  // Uses `dir`, which must stay declared before it.
  std::filesystem::path path = dir / "a.kelp";

  explicit DamagedArchive(PackForm form) {
    builder.plain(testing::text_like(3000, 1));
    builder.plain(testing::text_like(3000, 2));
    builder.seal(form);
    builder.file("first", {archive::Span{0, 1}});
    builder.file("second", {archive::Span{1, 1}, archive::Zero{10}});
    builder.file("again", {archive::Tail{1, 100}});
  }
  void write_with_byte_flipped(std::size_t at) {
    // Works on a copy, so `builder` still holds the intact contents and offsets. Flipping all
    // eight bits changes the byte whatever its value was.
    ByteVector bytes = builder.bytes();
    bytes[at] ^= 0xFF;
    write_file(path, bytes);
  }
};

TEST(Extract, ReportsAChunkChangedInsideAPackThatStillDecodes) {
  DamagedArchive damaged(PackForm::Raw);
  // A raw pack stores its chunks one after the other, so chunk 1 starts 3000 bytes into the pack
  // and this hits its byte 17.
  damaged.write_with_byte_flipped(damaged.builder.pack_offset(0) + 3000 + 17);  // inside chunk 1
  // "again" uses the chunk too, but comes later in the index.
  EXPECT_EQ(test_run(damaged.path).outcome, "second: digest mismatch");
  // Leaving out "again" makes "second" the one selected file that reads chunk 1, so the expected
  // message does not depend on which file is finished first.
  const TempDir out;
  EXPECT_EQ(extract_run(damaged.path, out / "x", {.members = {"first", "second"}}).outcome,
            (out / "x/second").string() + ": content digest mismatch (archive corrupt)");
  // Without verification the changed byte goes unnoticed: a raw pack has nothing to decode that
  // could fail. The summary then must not claim that chunks were verified.
  const auto unverified = extract_run(damaged.path, out / "y", {.verify = false});
  EXPECT_EQ(unverified.outcome, "ok");
  EXPECT_TRUE(std::regex_match(unverified.err, std::regex(summary_pattern(R"(\d+\.\d\d KiB)", false))))
      << unverified.err;
}

TEST(Extract, ReportsAPackThatNoLongerDecodes) {
  DamagedArchive damaged(PackForm::Zstd);
  // The first byte of the pack belongs to the magic number of the zstd frame, so the decoder
  // rejects the pack before producing any content.
  damaged.write_with_byte_flipped(damaged.builder.pack_offset(0));
  const std::string expected = "pack 0 corrupt\nUnknown frame descriptor";
  EXPECT_EQ(test_run(damaged.path).outcome, expected);
  const TempDir out;
  EXPECT_EQ(extract_run(damaged.path, out / "x").outcome, expected);
  // The error comes from decoding and not from comparing digests, so turning verification off
  // makes no difference.
  EXPECT_EQ(extract_run(damaged.path, out / "y", {.verify = false}).outcome, expected);
}

// Archives whose index describes a file wrongly: `change` edits the index.
void write_with_index_change(const ArchiveBuilder& builder, const std::filesystem::path& path,
                             const std::function<void(archive::File&)>& change) {
  // Edits a copy of the index and reuses the stored packs unchanged. The last entry must be a
  // file, because `std::get` throws for any other kind.
  archive::DiskIndex index = builder.index();
  change(std::get<archive::File>(index.entries.back().kind));
  write_file(path, testing::assemble_archive(index, builder.stored_packs()));
}

TEST(ExtractAndTest, ReportEveryKindOfBadFileEntry) {
  ArchiveBuilder builder;
  builder.plain(random_bytes(300, 1));
  builder.seal(PackForm::Raw);
  builder.file("ok", {archive::Span{0, 1}});
  // Added last, because the index change applies to the last entry. Its true size is 300 + 5 = 305
  // bytes, the number in the size message.
  builder.file("dir/f", {archive::Span{0, 1}, archive::Zero{5}});
  struct Case {
    const char* name;
    std::function<void(archive::File&)> change;
    std::string test_outcome;
    std::string extract_outcome;  // "{out}" stands for the output folder
  };
  const Case cases[] = {
      {"map outside the chunks",
       [](archive::File& f) {
         // The archive has one chunk, number 0, so chunk 1 does not exist.
         f.map.push_back(archive::Tail{1, 1});
       },
       "dir/f: bad map\nbad chunk id", "bad chunk id"},
      {"span outside the chunks",
       [](archive::File& f) {
         // The first chunk is valid but the count reaches chunk 1, one past the end.
         f.map.push_back(archive::Span{0, 2});
       },
       "dir/f: bad map\nbad span", "bad span"},
      {"tail longer than its chunk",
       [](archive::File& f) {
         // One byte more than the 300 that chunk 0 holds.
         f.map.push_back(archive::Tail{0, 301});
       },
       "dir/f: bad map\nbad tail", "bad tail"},
      {"size", [](archive::File& f) { f.size = 304; }, "dir/f: map size 305 != 304", "{out}/dir/f: size mismatch"},
      {"digest", [](archive::File& f) { f.digest[0] ^= 1; }, "dir/f: digest mismatch",
       "{out}/dir/f: content digest mismatch (archive corrupt)"},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    write_with_index_change(builder, dir / "a.kelp", c.change);
    EXPECT_EQ(test_run(dir / "a.kelp").outcome, c.test_outcome) << c.name;
    std::string expected = c.extract_outcome;
    // The temporary folder is not known when the table is built, so the five characters of the
    // placeholder are replaced here.
    if (expected.starts_with("{out}")) expected.replace(0, 5, (dir / "out").string());
    EXPECT_EQ(extract_run(dir / "a.kelp", dir / "out").outcome, expected) << c.name;
  }
}

// ---- Transformed members ------------------------------------------------------------------------

// A deflate-container stream holding `original` as one raw record.
ByteVector raw_container(Bytes original) {
  ByteVector stream = {'K', 'X', 'D', '1', 1};
  // The length is written as four bytes, lowest first: 3000 is 0x0BB8 and becomes B8 0B 00 00.
  // Lengths of 4 GiB and more do not fit.
  for (unsigned i = 0; i < 4; ++i) stream.push_back(static_cast<std::uint8_t>(original.size() >> (8 * i)));
  append_bytes(stream, original);
  stream.push_back(0);
  return stream;
}

TEST(ExtractAndTest, TransformedMembersTurnBackIntoTheirOriginals) {
  const ByteVector original = random_bytes(3000, 7);
  struct Case {
    const char* name;
    std::uint64_t size;
    Digest digest;
    std::string extract;  // the outcome of `x`
    std::string test;     // the outcome of `t`
  };
  const Digest right = blake3(original);
  Digest wrong = right;
  wrong[0] ^= 1;
  const TempDir dir;
  const std::string member = (dir / "out/data.zip").string();
  const Case cases[] = {
      {"intact", original.size(), right, "ok", "ok"},
      {"wrong digest", original.size(), wrong, member + ": transformed content\ntransformed file: digest mismatch",
       "data.zip: transformed content\ntransformed file: digest mismatch"},
      {"shorter original", original.size() - 1, right,
       member + ": transformed content\ntransformed file decodes past its size",
       "data.zip: transformed content\ntransformed file decodes past its size"},
  };
  for (const Case& c : cases) {
    ArchiveBuilder builder;
    builder.plain(raw_container(original));
    builder.plain(random_bytes(300, 1));
    builder.seal(PackForm::Zstd);
    builder.file("plain.txt", {archive::Span{1, 1}});
    builder.file("data.zip", {archive::Span{0, 1}});
    archive::DiskIndex index = builder.index();
    // The leading 1 is the position of data.zip among the entries. Size and digest describe the
    // original, while the entry's own map leads to the container stream in chunk 0.
    index.xforms = {{1, archive::XformKind::Deflate, c.size, c.digest}};
    write_file(dir / "a.kelp", testing::assemble_archive(index, builder.stored_packs()));
    // Clears the previous case's output, since the data.zip of the "intact" case would otherwise
    // look like a partial file left by a failing one.
    std::filesystem::remove_all(dir / "out");
    EXPECT_EQ(extract_run(dir / "a.kelp", dir / "out").outcome, c.extract) << c.name;
    // Holds in the failing cases too: a bad transformed member must not cost the ordinary file
    // beside it.
    EXPECT_EQ(read_file(dir / "out/plain.txt"), builder.plain_of(1)) << c.name;
    if (c.extract == "ok") {
      EXPECT_EQ(read_file(dir / "out/data.zip"), original) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "out/data.zip")) << c.name << ": no partial file is left";
    }
    EXPECT_EQ(test_run(dir / "a.kelp").outcome, c.test) << c.name;
  }
}

// Transformed members that fail, one of them because its stream crashes libjxl,
// cost only themselves: every other member is restored, the failed ones leave
// no file, and `x` and `t` name each of them, in member order.
TEST(ExtractAndTest, EveryTransformedMemberThatFailsIsNamedAndTheRestIsRestored) {
  if (jpeg_samples().empty()) GTEST_SKIP() << NO_JPEG_SAMPLES;
  const CrashingStream& crashing = crashing_stream();
  ASSERT_FALSE(crashing.stream.empty());
  // Takes the second sample, and `at` throws if there is just one.
  const ByteVector& photo = jpeg_samples().at(1).bytes;
  const auto photo_stream = xform::encode_jpeg(photo);
  ASSERT_TRUE(photo_stream);
  const ByteVector original = random_bytes(3000, 7);
  Digest wrong = blake3(original);
  wrong[0] ^= 1;
  ArchiveBuilder builder;
  builder.plain(crashing.stream);
  builder.plain(*photo_stream);
  builder.plain(raw_container(original));
  builder.plain(random_bytes(300, 1));
  builder.seal(PackForm::Zstd);
  builder.file("a/crash.jpg", {archive::Span{0, 1}});
  builder.file("a/photo.jpg", {archive::Span{1, 1}});
  builder.file("b/data.zip", {archive::Span{2, 1}});
  builder.file("b/plain.txt", {archive::Span{3, 1}});
  builder.link("b/link", "plain.txt");
  archive::DiskIndex index = builder.index();
  // The leading numbers are entry positions, so they depend on the order of the `file` calls
  // above. The photo has a correct record and must survive between the two members that fail.
  index.xforms = {{0, archive::XformKind::Jpeg, crashing.jpeg.size(), blake3(crashing.jpeg)},
                  {1, archive::XformKind::Jpeg, photo.size(), blake3(photo)},
                  {2, archive::XformKind::Deflate, original.size(), wrong}};
  const TempDir dir;
  write_file(dir / "a.kelp", testing::assemble_archive(index, builder.stored_packs()));
  const auto out = dir / "out";
  // The lines of the outcome of the two failures, the crash's reason apart.
  const auto expect_failures = [](const std::string& outcome, const std::string& crashed, const std::string& zip) {
    std::vector<std::string> lines;
    // Splits at newlines. Without another newline `find` gives npos, which `min` turns into the
    // end of the text, and the step past it ends the loop. "a\nb" gives "a" and "b", and a
    // trailing newline would add an empty line and fail the count.
    for (std::size_t at = 0; at <= outcome.size();) {
      const std::size_t end = std::min(outcome.find('\n', at), outcome.size());
      lines.push_back(outcome.substr(at, end - at));
      at = end + 1;
    }
    // Must be fatal, because the checks below index the five lines directly.
    ASSERT_EQ(lines.size(), 5u) << outcome;
    EXPECT_EQ(lines[0], "2 transformed members failed");
    EXPECT_EQ(lines[1], crashed + ": transformed content");
    EXPECT_TRUE(testing::is_crashing_stream_failure(lines[2])) << lines[2];
    EXPECT_EQ(lines[3], zip + ": transformed content");
    EXPECT_EQ(lines[4], "transformed file: digest mismatch");
  };
  expect_failures(extract_run(dir / "a.kelp", out).outcome, (out / "a/crash.jpg").string(),
                  (out / "b/data.zip").string());
  EXPECT_FALSE(std::filesystem::exists(out / "a/crash.jpg"));
  EXPECT_FALSE(std::filesystem::exists(out / "b/data.zip"));
  EXPECT_EQ(read_file(out / "a/photo.jpg"), photo);
  EXPECT_EQ(read_file(out / "b/plain.txt"), builder.plain_of(3));
  // Links are still made after members have failed.
  EXPECT_TRUE(std::filesystem::is_symlink(out / "b/link"));
  // `t` has no output folder, so it names members by their paths in the archive.
  expect_failures(test_run(dir / "a.kelp").outcome, "a/crash.jpg", "b/data.zip");
  // One failure is reported as it is.
  const std::string one = extract_run(dir / "a.kelp", dir / "one", {.members = {"a"}}).outcome;
  const std::string member = (dir / "one/a/crash.jpg").string() + ": transformed content\n";
  ASSERT_TRUE(one.starts_with(member)) << one;
  // What remains after the member's line is the reason alone, without the heading that counts
  // several failures.
  EXPECT_TRUE(testing::is_crashing_stream_failure(one.substr(member.size()))) << one;
  EXPECT_EQ(read_file(dir / "one/a/photo.jpg"), photo);
}

// ---- t ------------------------------------------------------------------------------------------

TEST(Test, CountsPacksChunksDeltasAndFiles) {
  struct Case {
    const char* name;
    ArchiveBuilder builder;
    std::string line;
  };
  ArchiveBuilder empty;
  empty.dir("nothing");
  // In the first line the 5 deltas are chunks 9 and 11 to 14, and the 15 files leave out the two
  // folders and the link of that archive.
  const Case cases[] = {
      {"every form", multi_batch_archive(), "OK: 6 packs, 16 chunks (5 delta), 15 files verified\n"},
      {"every form, small", testing::every_form(), "OK: 4 packs, 12 chunks (4 delta), 0 files verified\n"},
      {"folders only", empty, "OK: 0 packs, 0 chunks (0 delta), 0 files verified\n"},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    const auto run = test_run(c.builder.write(dir / "a.kelp"));
    EXPECT_EQ(run.outcome, "ok") << c.name;
    // `t` reports on standard output, whereas `x` writes its summary to the error stream.
    EXPECT_EQ(run.out, c.line) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

}  // namespace
}  // namespace kelp::extract
