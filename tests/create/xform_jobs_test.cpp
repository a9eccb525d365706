#include "create/xform_jobs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace kelp::create {
namespace {

using testing::TempDir;
using testing::write_file;

// Compressible text of `size` bytes, different for every `seed`.
std::string text(std::size_t size, int seed) {
  std::string out;
  while (out.size() < size) out += "line " + std::to_string(seed) + " of the member " + std::to_string(out.size()) + "\n";
  out.resize(size);
  return out;
}

WalkEntry file_entry(const std::filesystem::path& path) {
  return WalkEntry{.source = path, .archive_path = path.filename().string(), .size = std::filesystem::file_size(path)};
}

// A zip file made by Info-ZIP's zip of the given files (deflated).
void make_zip(const std::filesystem::path& zip, const std::filesystem::path& folder) {
  const std::string command = "cd '" + folder.string() + "' && zip -q -r '" + zip.string() + "' .";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::vector<std::uint64_t> job_indices(const TransformPlan& plan) {
  std::vector<std::uint64_t> indices;
  for (const xform::XformJob& job : plan.jobs) indices.push_back(job.index);
  return indices;
}

TEST(PlanTransforms, CandidatesByExtensionAndSize) {
  TempDir dir;
  const std::string jpeg(100, 'j');
  write_file(dir / "photo.JPG", jpeg);
  write_file(dir / "tiny.jpg", std::string(63, 'j'));
  write_file(dir / "disk.img", jpeg);
  write_file(dir / ".png", jpeg);
  write_file(dir / "notes.gz", jpeg);
  write_file(dir / "icon.png", jpeg);
  std::vector<WalkEntry> list;
  for (const char* name : {"photo.JPG", "tiny.jpg", "disk.img", ".png", "notes.gz", "icon.png"})
    list.push_back(file_entry(dir / name));

  struct Case {
    const char* value;
    std::vector<std::uint64_t> jobs;
  };
  const Case cases[] = {
      {"jpeg", {0}},
      {"gz,png", {4, 5}},
      {"none", {}},
      {"all", {0, 4, 5}},
  };
  for (const Case& c : cases) {
    const xform::Recompress recompress = *xform::parse_recompress(c.value);
    EXPECT_EQ(job_indices(plan_transforms(list, recompress)), c.jobs) << c.value;
  }
}

// The start of a baseline JPEG whose frame header declares `width` × `height`
// pixels, padded to `size` bytes: all that the planner reads.
std::string jpeg_head(std::uint16_t width, std::uint16_t height, std::size_t size) {
  std::string bytes = {'\xFF', '\xD8', '\xFF', '\xE0', '\x00', '\x04', 'J', 'F', '\xFF', '\xC0', '\x00', '\x11', '\x08'};
  for (const std::uint16_t value : {height, width}) {
    bytes += static_cast<char>(value >> 8);
    bytes += static_cast<char>(value & 0xFF);
  }
  bytes.resize(size, '\x01');
  return bytes;
}

// A JPEG job weighs what transcoding its frame is expected to take, whatever
// its size; one without a frame header, or another kind of file, weighs nothing
// (its size stands for it).
TEST(PlanTransforms, JpegJobsWeighTheirPixels) {
  TempDir dir;
  write_file(dir / "large.jpg", jpeg_head(1024, 768, 2000));
  write_file(dir / "small.jpeg", jpeg_head(64, 32, 9000));
  write_file(dir / "no-frame.jpg", std::string(5000, 'j'));
  // A frame header behind 300 KB of metadata.
  std::string late = jpeg_head(1024, 768, 2000);
  const std::string comment = {'\xFF', '\xFE', '\xFF', '\xFF'};
  std::string metadata;
  for (int i = 0; i < 5; ++i) metadata += comment + std::string(0xFFFD, 'c');
  late.insert(2, metadata);
  write_file(dir / "late.jpg", late);
  write_file(dir / "notes.gz", jpeg_head(1024, 768, 2000));
  std::vector<WalkEntry> list;
  for (const char* name : {"large.jpg", "small.jpeg", "no-frame.jpg", "late.jpg", "notes.gz"}) {
    list.push_back(file_entry(dir / name));
  }
  const TransformPlan plan = plan_transforms(list, *xform::parse_recompress("all"));
  std::vector<std::uint64_t> weights;
  for (const xform::XformJob& job : plan.jobs) weights.push_back(job.weight);
  EXPECT_EQ(weights, (std::vector<std::uint64_t>{32 * 1024 * 768, 32 * 64 * 32, 0, 32 * 1024 * 768, 0}));
}

// In auto mode a zip is transformed when the members equal to loose files hold at
// least half of its member bytes.
TEST(PlanTransforms, AutoTakesZipsWhoseMembersAreMostlyLooseFiles) {
  struct Case {
    std::size_t loose_member;  // size of the member that is also a loose file
    std::size_t other_member;
    bool job;
  };
  const Case cases[] = {{3000, 3000, true}, {2999, 3001, false}, {5000, 1000, true}};
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "members/a.txt", text(c.loose_member, 1));
    write_file(dir / "members/b.txt", text(c.other_member, 2));
    make_zip(dir / "release.zip", dir / "members");
    write_file(dir / "loose/a.txt", text(c.loose_member, 1));
    const std::vector<WalkEntry> list = {file_entry(dir / "release.zip"), file_entry(dir / "loose/a.txt")};
    const TransformPlan plan = plan_transforms(list, *xform::parse_recompress("auto"));
    EXPECT_EQ(job_indices(plan), c.job ? std::vector<std::uint64_t>{0} : std::vector<std::uint64_t>{})
        << c.loose_member << " of " << c.loose_member + c.other_member;
    EXPECT_FALSE(plan.loose.empty());
    // Without auto every zip is a job, and the loose files are still known.
    EXPECT_EQ(job_indices(plan_transforms(list, *xform::parse_recompress("zip"))), std::vector<std::uint64_t>{0});
  }
}

}  // namespace
}  // namespace kelp::create
