// A create run opens the archive it wrote before it reports success: what does not
// open as `x`, `t` and `l` open it fails the run, with the reader's error below.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "archive/archive_fixtures.hpp"
#include "create/packer.hpp"

namespace kelp::create {
namespace {

using testing::outcome;
using testing::SampleArchive;
using testing::sample_archive;
using testing::TempDir;

TEST(ReadBack, FailsForAnArchiveThatDoesNotOpen) {
  const std::string failed = "archive failed its read-back check\n";
  const struct {
    const char* what;
    std::function<void(SampleArchive&)> change;
    std::function<void(const std::filesystem::path&)> damage;
    bool replaced;
    std::string expected;
  } cases[] = {
      {"an archive that opens", {}, {}, false, "ok"},
      {"a record a reader refuses",
       [](SampleArchive& a) { a.index.xforms[0].size = 1u << 30; },
       {},
       false,
       failed + "corrupt xform table: size"},
      {"a footer cut short",
       {},
       [](const std::filesystem::path& path) {
         std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
       },
       false,
       failed + "not a kelp archive"},
      {"another file in its place", {}, {}, true, failed + "archive replaced while it was written"},
  };
  for (const auto& c : cases) {
    const TempDir dir;
    SampleArchive sample = sample_archive();
    if (c.change) c.change(sample);
    const std::filesystem::path path = sample.write(dir / "a.kelp");
    if (c.damage) c.damage(path);
    platform::FileIdentity written = platform::identity_at(path).value();
    if (c.replaced) written = platform::identity_at(sample.write(dir / "b.kelp")).value();
    EXPECT_EQ(outcome(read_back(path, written)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kelp::create
