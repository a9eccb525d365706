// The columns of the long listing: modes as `ls -l` shows them, and local times.
#include <gtest/gtest.h>

#include <ctime>

#include "archive/archive.hpp"
#include "testing/testing.hpp"

namespace kelp::archive {
namespace {

TEST(ModeText, ShowsTypePermissionsAndSpecialBits) {
  struct Case {
    Kind kind;
    std::uint32_t mode;
    const char* text;
  };
  const Case cases[] = {
      {Dir{}, 040750, "drwxr-x---"},        {File{}, 0100644, "-rw-r--r--"},
      {File{}, 0100444, "-r--r--r--"},      {Symlink{}, 0120777, "lrwxrwxrwx"},
      {File{}, 0104755, "-rwsr-xr-x"},      {File{}, 0104644, "-rwSr--r--"},
      {File{}, 0102755, "-rwxr-sr-x"},      {File{}, 0102745, "-rwxr-Sr-x"},
      {Dir{}, 041777, "drwxrwxrwt"},        {Dir{}, 041776, "drwxrwxrwT"},
      {File{}, 0, "----------"},            {File{}, 0777, "-rwxrwxrwx"},  // written without type bits
  };
  for (const Case& c : cases) {
    const Entry entry{"p", c.mode, 0, c.kind};
    EXPECT_EQ(mode_text(entry), c.text) << c.text;
  }
}

TEST(LocalTimeText, IsIso8601InTheLocalZone) {
  const testing::EnvironmentSetting zone("TZ", "UTC-2");  // two hours east of UTC
  ::tzset();
  EXPECT_EQ(local_time_text(0), "1970-01-01 02:00:00");
  EXPECT_EQ(local_time_text(1614834367), "2021-03-04 07:06:07");
  EXPECT_EQ(local_time_text(-1), "1970-01-01 01:59:59");
  const testing::EnvironmentSetting utc("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(local_time_text(1614834367), "2021-03-04 05:06:07");
}

}  // namespace
}  // namespace kelp::archive
