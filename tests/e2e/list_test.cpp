// `kelp l` as a user runs it: the listing on standard output, errors on standard
// error with exit status 1.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive_fixtures.hpp"

namespace kelp {
namespace {

using testing::dir_entry;
using testing::file_entry;
using testing::run_kelp;
using testing::SampleArchive;
using testing::symlink_entry;
using testing::TempDir;

// Folder a holding the 1536-byte file a/data.bin, stored as one raw pack of one
// chunk with its real map digest.
SampleArchive folder_with_file() {
  SampleArchive archive;
  const ByteVector content = testing::random_bytes(1536, 7);
  // The numbers have to agree: one raw pack of 1536 bytes, equally long stored and unpacked, holds
  // one chunk of 1536 bytes, which is chunk 0 of the archive.
  archive.index.packs = {{0, 1536, 1536, true}};
  archive.index.pack_chunk_counts = {1};
  archive.index.chunk_sizes = {1536};
  archive.packs = {content};
  const Digest chunk_digest = blake3(content);
  const archive::FileMap map = {archive::Span{0, 1}};
  // The order counts: the code below and the transforms of other tests name the file by its
  // position, entry 1, so the folder has to stay in front of it.
  archive.index.entries = {dir_entry("a"), file_entry("a/data.bin", 1536, map)};
  std::get<archive::File>(archive.index.entries[1].kind).digest =
      archive::map_digest(map, [&](std::uint32_t) { return chunk_digest; });
  return archive;
}

// Runs `kelp l` on `archive`, expects success with `lines` and the summary, and
// returns standard output.
std::string expect_listing(const SampleArchive& archive, const std::string& lines, std::size_t entries,
                           std::uint64_t total) {
  const TempDir dir;
  const auto path = archive.write(dir / "archive.kelp");
  const auto result = run_kelp({"l", path.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, lines + testing::listing_summary(entries, total, std::filesystem::file_size(path)));
  return result.out;
}

TEST(ListCommand, ListsAFolderAndItsFile) {
  const std::string out = expect_listing(folder_with_file(), "d            - a/\nf         1536 a/data.bin\n", 2, 1536);
  // expect_listing takes its summary from a helper, so the wording is pinned here once in plain
  // text: 1536 / 1024 = 1.50 KiB.
  EXPECT_NE(out.find("\n2 entries, 1.50 KiB \u2192 "), std::string::npos) << out;
}

TEST(ListCommand, ShowsInvalidUtf8WithReplacementCharacters) {
  SampleArchive archive;
  // Byte FF cannot occur in UTF-8, and C3 opens a two-byte sequence that the end of the name cuts
  // off; both turn into one U+FFFD. The zero run gives the file 3 bytes without a pack.
  archive.index.entries = {dir_entry("bad\xFFname"), file_entry("ok\xC3", 3, {archive::Zero{3}})};
  expect_listing(archive, "d            - bad\uFFFDname/\nf            3 ok\uFFFD\n", 2, 3);
}

TEST(ListCommand, ListsSymbolicLinksWithTheirTargets) {
  SampleArchive archive;
  archive.index.entries = {symlink_entry("docs/latest", "../releases/2.0")};
  expect_listing(archive, "l            - docs/latest -> ../releases/2.0\n", 1, 0);
}

TEST(ListCommand, ShowsTheOriginalSizeOfTransformedMembers) {
  SampleArchive archive = folder_with_file();
  // The transform belongs to entry 1 and gives 4000 as the original size, while the stored stream
  // has 1536 bytes. The 4000 in both the row and the total shows which of the two is used.
  archive.index.xforms = {{1, archive::XformKind::Deflate, 4000, testing::filled_digest(1)}};
  expect_listing(archive, "d            - a/\nf         4000 a/data.bin\n", 2, 4000);
}

TEST(ListCommand, NeverReadsThePacks) {
  // The pack claims to be zstd but holds random bytes; only decoding it would notice.
  SampleArchive archive;
  testing::add_pack(archive, {4096, 4096}, 3000, false);
  archive.index.entries = {file_entry("blob", 8192, {archive::Span{0, 2}})};
  expect_listing(archive, "f         8192 blob\n", 1, 8192);
}

// Folder a (private to its group), the setuid file a/data.bin stored transformed,
// a link, and names that JSON has to escape.
SampleArchive archive_for_formats() {
  SampleArchive archive = folder_with_file();
  std::vector<archive::Entry>& entries = archive.index.entries;
  entries[0].mode = 040750;
  entries[0].mtime = 1614834367;  // 2021-03-04 05:06:07 UTC
  // 0104755 joins the regular-file type 0100000, the setuid bit 04000 and permissions 0755; the
  // setuid bit turns the owner's x into s.
  entries[1].mode = 0104755;
  entries[1].mtime = 0;
  archive.index.xforms = {{1, archive::XformKind::Deflate, 4000, testing::filled_digest(1)}};
  entries.push_back(symlink_entry("a/link", "data.bin"));
  // One day before 1970: negative times have to print as 1969-12-31 and stay negative in JSON.
  entries.back().mtime = -86400;
  // The space after \x01 has to stay: a hex escape takes in every hex digit that follows, and b, a
  // and d are such digits.
  entries.push_back(dir_entry("a/\"q\" \\ tab\tnew\nline\x01 bad\xFF"));
  return archive;
}

TEST(ListCommand, LongListingShowsModeSizeTimeAndLinkTarget) {
  // The times expected below are those of UTC; another zone would shift them.
  const testing::EnvironmentSetting utc("TZ", "UTC");
  const TempDir dir;
  const auto path = archive_for_formats().write(dir / "archive.kelp");
  for (const char* option : {"--long", "-l"}) {
    const auto result = run_kelp({"l", option, path.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Tab, newline and control byte go out as they are, so the last entry spreads over two lines;
    // the invalid byte alone is replaced. The size follows the mode directly, without the owners
    // that an archive written by `c` shows.
    EXPECT_EQ(result.out, "drwxr-x---            - 2021-03-04 05:06:07 a/\n"
                          "-rwsr-xr-x         4000 1970-01-01 00:00:00 a/data.bin\n"
                          "lrwxrwxrwx            - 1969-12-31 00:00:00 a/link -> data.bin\n"
                          "drwxr-xr-x            - 2023-11-14 22:13:20 a/\"q\" \\ tab\tnew\nline\x01 bad\uFFFD/\n" +
                              testing::listing_summary(4, 4000, std::filesystem::file_size(path)));
  }
  // The plain listing of the same archive stays as it was.
  const auto plain = run_kelp({"l", path.string()});
  // Cuts the output behind its second newline: the inner find gives the first, the outer one the
  // second. The later rows, with their odd names, are left out.
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n', plain.out.find('\n') + 1) + 1),
            "d            - a/\nf         4000 a/data.bin\n");
}

// The name of user or group `id` here, else its number, as the long listing
// shows owners.
std::string user_text(uid_t id) {
  // getpwuid returns null for a number without an account, and otherwise a pointer to storage that
  // a later call may overwrite, so the name is copied into the returned string.
  const passwd* user = ::getpwuid(id);
  return user != nullptr ? user->pw_name : std::to_string(id);
}
std::string group_text(gid_t id) {
  const group* found = ::getgrgid(id);
  return found != nullptr ? found->gr_name : std::to_string(id);
}

// An archive that `c` writes keeps its members' owners, and the long listing
// shows them as user/group after the mode.
TEST(ListCommand, LongListingShowsTheOwnersTheArchiveKeeps) {
  const TempDir dir;
  testing::write_file(dir / "in/a.txt", "text");
  ASSERT_EQ(run_kelp({"c", (dir / "a.kelp").string(), (dir / "in").string()}).status, 0);
  const auto result = run_kelp({"l", "--long", (dir / "a.kelp").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // The space at the end makes the comparison cover the whole group name: without it, a longer
  // name with the same beginning would pass.
  const std::string owner = user_text(::getuid()) + "/" + group_text(::getgid()) + " ";
  for (const char* member : {" in/\n", " in/a.txt\n"}) {
    const std::size_t at = result.out.find(member);
    ASSERT_NE(at, std::string::npos) << member << " in:\n" << result.out;
    // Start of the row that holds the member. On the first row rfind returns npos, and npos + 1
    // wraps round to 0, which is right there.
    const std::size_t line = result.out.rfind('\n', at) + 1;
    // The mode takes ten characters and a space follows, so the owner starts at column 11.
    EXPECT_EQ(result.out.substr(line + 11, owner.size()), owner) << result.out;
  }
}

// Every entry of `kelp l --json`, read back by Python's JSON parser, one line each.
constexpr const char* READ_LISTING = R"PY(
import json, sys
document = json.load(open(sys.argv[1], encoding="utf-8"))
for e in document["entries"]:
    print(e["type"], ascii(e["path"]), e["size"], oct(e["mode"]), e["mtime"], ascii(e["target"]), e["transform"])
print(document["entry_count"], document["total_bytes"], document["archive_bytes"] > 0)
)PY";

TEST(ListCommand, JsonListingIsOneDocumentWithEveryEntry) {
  const TempDir dir;
  const auto path = archive_for_formats().write(dir / "archive.kelp");
  const auto result = run_kelp({"l", "--json", path.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  testing::write_file(dir / "listing.json", result.out);
  testing::write_file(dir / "read.py", READ_LISTING);
  // Python's parser refuses raw control characters inside strings and further data after the
  // document, so a missing escape or a second document ends in a failing status.
  const auto read = testing::run_program("/usr/bin/python3", {(dir / "read.py").string(), (dir / "listing.json").string()});
  EXPECT_EQ(read.status, 0) << read.err;
  // ascii() prints strings with Python escapes, so the one backslash in the name appears as two,
  // doubled again for C++. Folder paths have no closing slash here, unlike in the text listing.
  EXPECT_EQ(read.out,
            "dir 'a' None 0o40750 1614834367 None None\n"
            "file 'a/data.bin' 4000 0o104755 0 None deflate\n"
            "symlink 'a/link' None 0o120777 -86400 'data.bin' None\n"
            "dir 'a/\"q\" \\\\ tab\\tnew\\nline\\x01 bad\\ufffd' None 0o40755 1700000000 None None\n"
            "4 4000 True\n");
}

TEST(ListCommand, LongAndJsonExcludeEachOther) {
  const TempDir dir;
  const auto path = archive_for_formats().write(dir / "archive.kelp");
  const auto result = run_kelp({"l", "--long", "--json", path.string()});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
}

TEST(ListCommand, ReportsArchivesThatDoNotOpen) {
  const TempDir dir;
  // The index is halved before it is compressed, so the zstd frame around it is whole and the
  // damage shows in reading the record itself, as an unexpected end.
  ByteVector cut_index = encode_index(folder_with_file().index);
  cut_index.resize(cut_index.size() / 2);
  testing::write_file(dir / "text.kelp", "just some text, long enough to hold a footer");
  testing::write_file(dir / "cut.kelp", testing::archive_around(archive::compress_index(cut_index).value()));
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "text.kelp", "Error: not a kelp archive\n"},
      {dir / "cut.kelp", "Error: corrupt index\n\nCaused by:\n    io error: unexpected end of file\n"},
      {dir / "missing.kelp", "Error: open " + (dir / "missing.kelp").string() +
                                 "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const auto& [path, report] : cases) {
    const auto result = run_kelp({"l", path.string()});
    EXPECT_EQ(result.status, 1) << path;
    EXPECT_EQ(result.out, "") << path;
    EXPECT_EQ(result.err, report) << path;
  }
}

}  // namespace
}  // namespace kelp
