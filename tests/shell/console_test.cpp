// Whether the window pauses, and the key wait, with standard input on a
// pseudo-terminal and redirected.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "testing/testing.hpp"

namespace kelp::shell {
namespace {

// A pseudo-terminal whose terminal end can stand in for standard input.
class PseudoTerminal {
 public:
  PseudoTerminal() : controller_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!controller_.valid() || ::grantpt(controller_.get()) != 0 || ::unlockpt(controller_.get()) != 0) return;
    terminal_ = UniqueFd(::open(::ptsname(controller_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  }
  [[nodiscard]] bool valid() const { return terminal_.valid(); }
  [[nodiscard]] int controller() const { return controller_.get(); }
  [[nodiscard]] int terminal() const { return terminal_.get(); }

 private:
  UniqueFd controller_;
  UniqueFd terminal_;
};

// Puts `fd` in place of standard input for the object's lifetime.
class StandardInputFrom {
 public:
  explicit StandardInputFrom(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StandardInputFrom() { ::dup2(saved_.get(), STDIN_FILENO); }
  StandardInputFrom(const StandardInputFrom&) = delete;
  StandardInputFrom& operator=(const StandardInputFrom&) = delete;

 private:
  UniqueFd saved_;
};

TEST(ShouldPause, OnlyOnATerminalUnlessTurnedOff) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.valid());
  const UniqueFd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* setting;  // null: unset
    bool on_terminal;
    bool pauses;
  };
  const Case cases[] = {
      {nullptr, true, true}, {"", true, true},      {"0", true, true},      {"1", true, false},
      {"yes", true, false},  {nullptr, false, false}, {"0", false, false},
  };
  for (const Case& c : cases) {
    const testing::EnvironmentSetting setting("KELP_SHELL_NOPAUSE", c.setting);
    const StandardInputFrom input(c.on_terminal ? pty.terminal() : null_device.get());
    EXPECT_EQ(should_pause(), c.pauses) << (c.setting ? c.setting : "unset") << " " << c.on_terminal;
  }
}

TEST(WaitForKey, ReadsOneKeyAndRestoresTheTerminal) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.valid());
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.terminal(), &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  // Typed before the wait and without a line end: a line-buffered read would never
  // return.
  ASSERT_EQ(::write(pty.controller(), "xy", 2), 2);
  {
    const StandardInputFrom input(pty.terminal());
    platform::wait_for_key();
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.terminal(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // One key was taken; the next one is still there.
  ASSERT_EQ(::write(pty.controller(), "\n", 1), 1);
  char rest[8] = {};
  ASSERT_GE(::read(pty.terminal(), rest, sizeof rest), 1);
  EXPECT_EQ(rest[0], 'y');
}

}  // namespace
}  // namespace kelp::shell
