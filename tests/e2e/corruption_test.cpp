// Damage to an archive never goes unnoticed: every single-byte change to its
// header, footer and index, and to a sample of its pack bytes, makes `t` fail
// with an error (and nothing crashes), unless the change is one the decoders
// cannot see (some bits of a zstd stream are padding). `t` runs in-process here,
// thousands of times, on an archive that the kelp binary wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "archive/container.hpp"
#include "extract/extract.hpp"
#include "support/bytes.hpp"
#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::edited;
using testing::random_bytes;
using testing::read_file;
using testing::run_kelp;
using testing::TempDir;
using testing::write_file;

// An archive of a little of everything: text and random content, a near-copy
// (delta chunks), a long zero run, several packs, an empty file, a link.
ByteVector small_archive(const TempDir& dir) {
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) text += "line " + std::to_string(i * 37 % 1009) + " of the text\n";
  write_file(dir / "in/text.txt", text);
  const ByteVector data = random_bytes(300'000, 1);
  write_file(dir / "in/data.bin", data);
  write_file(dir / "in/copy/data.bin", edited(data, 2));
  ByteVector sparse = random_bytes(5000, 3);
  sparse.resize(200'000, 0);
  write_file(dir / "in/sparse.dat", sparse);
  write_file(dir / "in/empty", "");
  std::filesystem::create_symlink("text.txt", dir / "in/link");
  const auto created = run_kelp({"c", "a.kelp", "in", "--pack-mib", "1"}, dir.path());
  EXPECT_EQ(created.status, 0) << created.err;
  return read_file(dir / "a.kelp");
}

// Standard output sent to /dev/null while the object lives.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// Whether `t` accepts `bytes` as an archive; its "OK" line is kept off the output.
bool test_accepts(const std::filesystem::path& path, const ByteVector& bytes) {
  write_file(path, bytes);
  const QuietStdout quiet;
  return extract::run_test(path).has_value();
}

TEST(Corruption, EverySingleByteChangeIsDetected) {
  const TempDir dir;
  const ByteVector archive = small_archive(dir);
  const auto where = archive::locate_index(archive);
  ASSERT_TRUE(where);
  const std::filesystem::path path = dir / "damaged.kelp";
  ASSERT_TRUE(test_accepts(path, archive));

  // Every byte of the magic, the index and the footer; every 257th byte of the packs.
  std::vector<std::size_t> positions;
  for (std::size_t at = 0; at < archive::ARCHIVE_MAGIC.size(); ++at) positions.push_back(at);
  for (std::size_t at = archive::ARCHIVE_MAGIC.size(); at < where->offset; at += 257) positions.push_back(at);
  for (std::size_t at = where->offset; at < archive.size(); ++at) positions.push_back(at);
  const ByteVector index = archive::read_index(archive, *where).value();
  std::mt19937 random(4);
  for (const std::size_t at : positions) {
    ByteVector damaged = archive;
    damaged[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
    if (!test_accepts(path, damaged)) continue;
    // Accepted: every chunk matched its file's digest, so the content is intact,
    // and the change must have left the index as it was.
    EXPECT_EQ(read_index(damaged, *where).value(), index) << "byte " << at << " of " << archive.size();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kelp
