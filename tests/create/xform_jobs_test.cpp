#include "create/xform_jobs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
