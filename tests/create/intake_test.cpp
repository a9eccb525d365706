/*
 * Runs an Intake against real files and a real, still unfinished archive in a temporary folder. An
 * input is opened with open_input(), then filled by read_content(), and only then offered to
 * stored_twin(), stored_plain() or keep_as_source(). The fixture builds the packer, the chunk
 * store and the intake on top of each other, and a test calls start() again to get them with other
 * switches.
 */
#include "create/intake.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "create/packer.hpp"
#include "testing/testing.hpp"

namespace kelp::create {
namespace {

using testing::random_bytes;
using testing::TempDir;
using testing::write_file;

// An intake for a run whose archive lies in a temporary folder.
class IntakeTest : public ::testing::Test {
 protected:
  // Builds the chain from the bottom up, since the store needs the packer and the intake needs the
  // store. A second call replaces all three, but index_ and stats_ carry over from the first.
  void start(bool skip_unreadable, bool delta_on = true) {
    settings_.delta_on = delta_on;
    auto fd = platform::create_archive_file(archive_path());
    ASSERT_TRUE(fd);
    // The identity is taken before the descriptor is moved into the packer below.
    const auto identity = platform::identity_of(fd->get());
    ASSERT_TRUE(identity);
    auto packer = Packer::start(std::move(*fd), platform::reopen_read_only(archive_path()), settings_);
    ASSERT_TRUE(packer);
    packer_ = std::move(*packer);
    store_ = std::make_unique<ChunkStore>(settings_, *packer_, stats_);
    intake_ = std::make_unique<Intake>(settings_, *store_, index_, *identity, skip_unreadable);
  }
  void SetUp() override { start(false); }

  std::filesystem::path archive_path() const { return dir_ / "a.kelp"; }
  static WalkEntry walked(const std::filesystem::path& source) {
    return {.source = source, .archive_path = source.filename().string()};
  }
  // The input at `path`, opened and read.
  Input read(const std::filesystem::path& path) {
    // The result has two layers: an error, or success that may hold no input because the file was
    // left out. The checks here are EXPECT, as ASSERT cannot be used in a function that returns a
    // value.
    auto input = intake_->open_input(walked(path));
    EXPECT_TRUE(input && *input);
    EXPECT_TRUE(intake_->read_content(**input));
    return std::move(**input);
  }

  // Members are destroyed in reverse order, so the intake goes before the store, the store before
  // the packer, and the folder last.
  TempDir dir_;
  CreateSettings settings_;
  CreateStats stats_;
  std::unique_ptr<Packer> packer_;
  std::unique_ptr<ChunkStore> store_;
  IndexBuilder index_;
  std::unique_ptr<Intake> intake_;
};

TEST_F(IntakeTest, TheArchiveItselfAndWhatCannotBeOpenedAreLeftOut) {
  // A hard link has another name but the same file identity, so comparing paths would not be
  // enough to keep the archive out of itself.
  std::filesystem::create_hard_link(archive_path(), dir_ / "same.kelp");
  for (const char* name : {"a.kelp", "same.kelp"}) {
    const auto input = intake_->open_input(walked(dir_ / name));
    ASSERT_TRUE(input) << name;
    EXPECT_FALSE(*input) << name;
  }
  // Without skip_unreadable a missing file is an error; after start(true) it is a success without
  // an input, and it is counted.
  EXPECT_FALSE(intake_->open_input(walked(dir_ / "gone")));
  start(true);
  const auto skipped = intake_->open_input(walked(dir_ / "gone"));
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  EXPECT_EQ(intake_->skipped(), 1u);
}

TEST_F(IntakeTest, SmallFilesAreReadIntoTheBufferAndLargeOnesMapped) {
  struct Case {
    std::size_t size;
    bool in_read_buffer;
  };
  // READ_MAX itself still goes into the buffer; one byte more is mapped.
  for (const Case c : {Case{100, true}, Case{READ_MAX, true}, Case{READ_MAX + 1, false}}) {
    const ByteVector content = random_bytes(c.size, c.size);
    write_file(dir_ / "f", content);
    const Input input = read(dir_ / "f");
    EXPECT_EQ(input.in_read_buffer, c.in_read_buffer) << c.size;
    EXPECT_EQ(ByteVector(input.content.begin(), input.content.end()), content) << c.size;
  }
}

TEST_F(IntakeTest, AFileThatShrankSinceItWasOpenedHasChanged) {
  // One size for each way of reading: 1000 bytes go through the buffer, READ_MAX + 4096 bytes are
  // mapped. Both have to notice the change.
  for (const std::size_t size : {std::size_t{1000}, std::size_t{READ_MAX + 4096}}) {
    write_file(dir_ / "f", random_bytes(size, 1));
    auto input = intake_->open_input(walked(dir_ / "f"));
    ASSERT_TRUE(input && *input);
    // Halved between opening and reading, so fewer bytes are left than the open file had.
    std::filesystem::resize_file(dir_ / "f", size / 2);
    const auto read = intake_->read_content(**input);
    ASSERT_FALSE(read) << size;
    EXPECT_EQ(read.error().message(), "file changed while reading");
  }
}

TEST_F(IntakeTest, AnotherNameIsATwinWhileItsStampHoldsAndItIsCutTheSameWay) {
  write_file(dir_ / "f", random_bytes(5000, 1));
  std::filesystem::create_hard_link(dir_ / "f", dir_ / "g");
  std::filesystem::create_hard_link(dir_ / "f", dir_ / "g.img");
  const Input first = read(dir_ / "f");
  EXPECT_FALSE(intake_->stored_twin(walked(dir_ / "f"), first));
  // The entry goes in first because stored_plain() is told its number, 0, and a later twin is
  // answered from that entry.
  index_.add_entry({.path = "f", .kind = archive::File{.size = 5000}});
  intake_->stored_plain(walked(dir_ / "f"), first, 0);

  const Input twin = read(dir_ / "g");
  // Addresses are compared: the twin must be the File inside the index, not an equal copy.
  EXPECT_EQ(intake_->stored_twin(walked(dir_ / "g"), twin), &std::get<archive::File>(index_.entry(0).kind));
  // A disk image by name is cut in fixed blocks, so it gets a map of its own.
  const Input image = read(dir_ / "g.img");
  EXPECT_FALSE(intake_->stored_twin(walked(dir_ / "g.img"), image));
  // Rewritten since, the file no longer has the content that was stored.
  write_file(dir_ / "f", random_bytes(6000, 2));
  // "g" is read here although "f" was written, as both names lead to the same file.
  const Input rewritten = read(dir_ / "g");
  EXPECT_FALSE(intake_->stored_twin(walked(dir_ / "g"), rewritten));
}

TEST_F(IntakeTest, WithDeltasOnAFileIsKeptMappedAsASource) {
  write_file(dir_ / "f", random_bytes(5000, 1));
  write_file(dir_ / "empty", "");
  Input input = read(dir_ / "f");
  // The first source kept gets number 0. An empty file, or any file once deltas are off, succeeds
  // without a number.
  EXPECT_EQ(intake_->keep_as_source(input).value(), std::optional<std::uint32_t>(0));
  Input empty = read(dir_ / "empty");
  EXPECT_EQ(intake_->keep_as_source(empty).value(), std::nullopt);
  start(false, false);
  Input again = read(dir_ / "f");
  EXPECT_EQ(intake_->keep_as_source(again).value(), std::nullopt);
}

}  // namespace
}  // namespace kelp::create
