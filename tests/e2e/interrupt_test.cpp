// End-to-end tests of signals: a `kelp c` or `kelp x` asked to stop while it runs
// stops its work, leaves no partial archive, and exits with 128 + the signal.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "testing/testing.hpp"

namespace kelp {
namespace {

using testing::KelpProcess;
using testing::run_kelp;
using testing::TempDir;

// Text that compresses, slowly at a high level: enough packs that a run is still
// busy for seconds after its first pack is written.
void make_slow_tree(const std::filesystem::path& root) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n";
  for (int f = 0; f < 12; ++f) {
    ByteVector text = testing::random_bytes(6 << 20, static_cast<std::uint64_t>(f));
    for (std::uint8_t& byte : text) byte = static_cast<std::uint8_t>(LETTERS[byte % 64]);
    testing::write_file(root / (testing::numbered("part", f) + ".txt"), text);
  }
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

struct SignalCase {
  int signal;
  const char* name;
  int status;
};
constexpr SignalCase SIGNALS[] = {{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}, {SIGHUP, "SIGHUP", 129}};

TEST(Interrupt, CreateRemovesItsPartialArchive) {
  TempDir dir;
  make_slow_tree(dir / "tree");
  const auto archive = dir / "int.kelp";
  for (const SignalCase& c : SIGNALS) {
    KelpProcess kelp({"-j", "2", "c", archive.string(), (dir / "tree").string(), "-l", "19"});
    // Mid-run: the archive exists and has grown past its magic.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (size_or_zero(archive) <= 8 && kelp.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(kelp.running()) << c.name << ": the run ended before it could be interrupted";
    ASSERT_EQ(::kill(kelp.pid(), c.signal), 0);
    const auto run = kelp.wait();
    EXPECT_EQ(run.status, c.status) << c.name << run.err;
    EXPECT_EQ(run.err,
              "Error: interrupted by " + std::string(c.name) + ": removed the partial archive " + archive.string() + "\n")
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(archive)) << c.name;
  }
  // Nothing blocks the next run onto the same name.
  const auto again = run_kelp({"c", archive.string(), (dir / "tree").string(), "-l", "1"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(run_kelp({"t", archive.string()}).status, 0);
}

TEST(Interrupt, ExtractStopsWithTheSignalsStatus) {
  TempDir dir;
  make_slow_tree(dir / "tree");
  const auto archive = dir / "a.kelp";
  ASSERT_EQ(run_kelp({"c", archive.string(), (dir / "tree").string(), "-l", "1"}).status, 0);
  // Extraction is fast: the process is frozen as soon as it has begun to write,
  // the signal sent, and the process let go, so it meets the signal mid-run.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto out = dir / testing::numbered("out", attempt);
    KelpProcess kelp({"-j", "1", "x", archive.string(), "-o", out.string(), "--cache-packs", "1"});
    while (!std::filesystem::exists(out) && kelp.running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ::kill(kelp.pid(), SIGSTOP);
    ::kill(kelp.pid(), SIGTERM);
    ::kill(kelp.pid(), SIGCONT);
    const auto run = kelp.wait();
    if (run.status == 0) continue;  // it was done before it froze
    EXPECT_EQ(run.status, 143) << run.err;
    EXPECT_EQ(run.err, "Error: interrupted by SIGTERM\n");
    // What has a name is whole; what was not finished is gone, temporary files
    // and all.
    for (const auto& item : std::filesystem::recursive_directory_iterator(out)) {
      if (!item.is_regular_file()) continue;
      const auto relative = std::filesystem::relative(item.path(), out);
      const auto original = dir / relative;
      ASSERT_TRUE(std::filesystem::exists(original)) << "left behind: " << relative;
      EXPECT_EQ(testing::read_file(item.path()), testing::read_file(original)) << relative;
    }
    return;
  }
  FAIL() << "every extraction ended before the signal";
}

}  // namespace
}  // namespace kelp
