/*
 * Checks the text and the result of `run_list` by pointing the process's standard output at a
 * descriptor the test chose. The listing tests build a `SampleArchive` in memory, write it to a
 * temporary folder, let `list_to` capture the output in a file and compare that with the expected
 * lines plus `summary`. The write-failure tests pass a descriptor that cannot take output: a pipe
 * without a reader, or a full device.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "archive/archive.hpp"
#include "archive/archive_fixtures.hpp"

namespace kelp::archive {
namespace {

using testing::dir_entry;
using testing::file_entry;
using testing::outcome;
using testing::SampleArchive;
using testing::sample_archive;
using testing::symlink_entry;
using testing::TempDir;

// Runs `run_list` with standard output going to `out`.
Result<void> list_to(const std::filesystem::path& archive, int out) {
  // Text still in stdio's buffer has to leave before descriptor 1 changes, or it would end up in
  // `out`.
  std::fflush(stdout);
  const UniqueFd saved(::dup(STDOUT_FILENO));
  ::dup2(out, STDOUT_FILENO);
  // Kept in a variable so that descriptor 1 is put back before returning, and test reports reach
  // the real output again.
  auto result = run_list(archive);
  ::dup2(saved.get(), STDOUT_FILENO);
  return result;
}

// The listing of `sample`, which must succeed.
std::string listing(const SampleArchive& sample) {
  const TempDir dir;
  const auto archive = sample.write(dir / "a.kelp");
  const UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  // Not an ASSERT, which works only in functions returning void; after a failure the partial text
  // is still returned and compared.
  EXPECT_EQ(outcome(list_to(archive, out.get())), "ok");
  const ByteVector bytes = testing::read_file(dir / "out");
  return {bytes.begin(), bytes.end()};
}

std::string summary(std::size_t entries, std::uint64_t total, const SampleArchive& sample) {
  return testing::listing_summary(entries, total, sample.file_bytes().size());
}

// SIGPIPE ignored for the scope, as the program's driver does it.
class IgnoreSigpipe {
 public:
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Ignored,
  // the write fails with EPIPE instead.
  IgnoreSigpipe() : previous_(std::signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoreSigpipe() { std::signal(SIGPIPE, previous_); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  void (*previous_)(int);
};

// An archive of `count` files whose listing takes well over one output block.
SampleArchive many_files(std::size_t count) {
  SampleArchive sample;
  for (std::size_t i = 0; i < count; ++i) {
    // The size is the index, so the size column runs from one digit to four.
    sample.index.entries.push_back(file_entry("folder/file number " + std::to_string(i), i, {}));
  }
  return sample;
}

TEST(RunList, ListsEveryKindWithOriginalSizesAndASummary) {
  const SampleArchive sample = sample_archive();
  // Folders and links show a dash and add nothing to the total, 600 + 9000 + 0 + 6000 = 15600, but
  // they count among the 6 entries.
  EXPECT_EQ(listing(sample),
            "d            - docs/\n"
            "f          600 docs/a.txt\n"
            "l            - docs/link -> a.txt\n"
            "f         9000 docs/page.png\n"
            "f            0 empty\n"
            "f         6000 photo.jpg\n" +
                summary(6, 15600, sample));
}

TEST(RunList, ShowsInvalidUtf8AsReplacementCharacters) {
  SampleArchive sample;
  sample.index.entries = {
      dir_entry("caf\xE9"),
      symlink_entry("link\xFF", "to\xC3"),
      file_entry("ok/\xE2\x82\xAC", 1536, {}),
  };
  EXPECT_EQ(listing(sample),
            "d            - caf\uFFFD/\n"
            "l            - link\uFFFD -> to\uFFFD\n"
            "f         1536 ok/\u20AC\n" +
                summary(3, 1536, sample));
}

TEST(RunList, WidePathsAndSizesAreNotCut) {
  SampleArchive sample;
  // Sixteen digits overflow the 12-column size field, so the line has no padding.
  sample.index.entries = {file_entry("big", 1234567890123456, {})};
  EXPECT_EQ(listing(sample), "f 1234567890123456 big\n" + summary(1, 1234567890123456, sample));
}

TEST(RunList, TotalStopsAtTheLargestValue) {
  SampleArchive sample;
  // Twice 2^63 is 2^64, one more than 64 bits hold. The total stays at 2^64 - 1, which rounds to
  // 2^24 = 16777216.00 TiB; a wrapped sum would show 0.
  const std::uint64_t half = std::uint64_t{1} << 63;
  sample.index.entries = {file_entry("a", half, {}), file_entry("b", half, {})};
  const std::string text = listing(sample);
  EXPECT_NE(text.find("2 entries, 16777216.00 TiB \u2192 "), std::string::npos) << text;
}

TEST(RunList, WritesLongListingsCompletely) {
  const SampleArchive sample = many_files(5000);
  std::string expected;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < 5000; ++i) {
    const std::string size = std::to_string(i);
    expected += "f " + std::string(12 - size.size(), ' ') + size + " folder/file number " + size + "\n";
    total += i;
  }
  EXPECT_EQ(listing(sample), expected + summary(5000, total, sample));
}

TEST(RunList, EndsQuietlyWhenTheReaderHasGone) {
  const IgnoreSigpipe ignore;
  for (const std::size_t files : {std::size_t{1}, std::size_t{5000}}) {
    const TempDir dir;
    const auto archive = many_files(files).write(dir / "a.kelp");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd read_end(ends[0]);
    const UniqueFd write_end(ends[1]);
    // Closed before the listing starts, so the first write already fails and nothing depends on
    // timing.
    read_end.reset();
    EXPECT_EQ(outcome(list_to(archive, write_end.get())), "ok") << files;
  }
}

TEST(RunList, ReportsOtherWriteFailures) {
  const TempDir dir;
  const auto archive = sample_archive().write(dir / "a.kelp");
  // Writes to this device fail with ENOSPC, which must be reported, unlike a reader that has gone.
  const UniqueFd full(::open("/dev/full", O_WRONLY));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(outcome(list_to(archive, full.get())),
            "writing standard output\nNo space left on device (os error 28)");
}

TEST(RunList, ReportsArchivesThatDoNotOpen) {
  const TempDir dir;
  testing::write_file(dir / "a.kelp", "not an archive at all, just some text");
  EXPECT_EQ(outcome(run_list(dir / "a.kelp")), "not a kelp archive");
}

}  // namespace
}  // namespace kelp::archive
