/*
 * Gives the tests scratch folders, files and repeatable data, rebuilds archives piece by piece,
 * and runs kelp in child processes. The runners without a terminal go through run, which forks,
 * lets exec_child set up the child and collects its output. Two other runners put the child on a
 * pseudo-terminal, and KelpProcess leaves it running with its output in files until the test waits
 * for it. Errors in the parent throw, while failures checked in the child end it with status 126
 * or 127, since it must not go on running the tests.
 */
#include "testing/testing.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <zstd.h>

#include "archive/container.hpp"

namespace kelp::testing {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's in this string, so path_ is set only after the
  // call.
  std::string pattern = (std::filesystem::temp_directory_path() / "kelp-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // A destructor must not throw, so the file system calls report their errors here and cleaning up
  // goes on.
  std::error_code ignored;
  // Tests make files read-only; give write permission back so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // permissions() follows symbolic links, so without this test a link could change the mode of a
    // target outside the folder.
    if (!it->is_symlink()) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                        std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content) { write_file(path, as_bytes(content)); }

void write_file(const std::filesystem::path& path, Bytes content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  // A file that could not be opened leaves the stream failed as well, so this one check covers
  // both opening and writing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

ByteVector read_file(const std::filesystem::path& path) {
  // The size is taken first and exactly that many bytes are read; a file that has shrunk in
  // between fails the read and throws.
  ByteVector bytes(std::filesystem::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

struct stat status_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a symbolic link itself, not its target, which expect_same_tree needs to tell
  // links from files.
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
  return st;
}

// Appends in place: g++ 12 warns falsely (-Wrestrict) on a literal + std::string.
std::string numbered(std::string prefix, int number) {
  prefix += std::to_string(number);
  return prefix;
}

// The same seed gives the same bytes on every run. They hardly compress, unlike those of
// text_bytes.
ByteVector random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  ByteVector out(n);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator() >> 56);
  return out;
}

ByteVector text_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  static const char* words[] = {"archive ", "chunk ", "delta ", "pack ", "index ", "file ", "base ", "kelp "};
  std::string text;
  // Words are added until there are at least n bytes, about one in eight followed by a number and
  // a line end. The cut to n may then fall inside a word.
  while (text.size() < n) {
    text += words[random() % 8];
    if (random() % 8 == 0) text += std::to_string(random() % 100000) + "\n";
  }
  text.resize(n);
  return {text.begin(), text.end()};
}

// Flips bits at eight seeded positions and keeps the length. A position drawn twice is flipped
// back, so up to eight bytes differ. The input must not be empty, as the position is taken modulo
// its size.
ByteVector edited(Bytes bytes, std::uint64_t seed) {
  ByteVector out(bytes.begin(), bytes.end());
  std::mt19937_64 generator(seed);
  for (int i = 0; i < 8; ++i) out[generator() % out.size()] ^= 0x5A;
  return out;
}

void expect_same_tree(const std::filesystem::path& in, const std::filesystem::path& out) {
  namespace fs = std::filesystem;
  std::vector<fs::path> expected;
  for (const auto& item : fs::recursive_directory_iterator(in)) expected.push_back(item.path().lexically_relative(in));
  std::vector<fs::path> found;
  for (const auto& item : fs::recursive_directory_iterator(out)) found.push_back(item.path().lexically_relative(out));
  // Folder iteration has no set order, so both lists are sorted before they are compared.
  std::ranges::sort(expected);
  std::ranges::sort(found);
  // Stops here when the names differ, since status_of would throw below for an entry that is
  // absent from one tree.
  ASSERT_EQ(found, expected);
  for (const fs::path& relative : expected) {
    const struct stat original = status_of(in / relative);
    const struct stat restored = status_of(out / relative);
    EXPECT_EQ(restored.st_mode & S_IFMT, original.st_mode & S_IFMT) << relative;
    // Links are compared by target alone, regular files by content, permissions and time in whole
    // seconds. For folders and other kinds only the type is checked.
    if (S_ISLNK(original.st_mode)) {
      EXPECT_EQ(fs::read_symlink(out / relative), fs::read_symlink(in / relative)) << relative;
    } else if (S_ISREG(original.st_mode)) {
      EXPECT_TRUE(read_file(out / relative) == read_file(in / relative)) << relative;
      EXPECT_EQ(restored.st_mode & 07777, original.st_mode & 07777) << relative;
      EXPECT_EQ(restored.st_mtime, original.st_mtime) << relative;
    }
  }
}

// Keeps the archive up to the end of the first zstd frame at the index location and drops what
// follows it there. The new footer gives that frame's length, as the old one would still count the
// dropped part.
ByteVector without_metadata(const ByteVector& archive) {
  const auto where = archive::locate_index(archive).value();
  // zstd's own frame reader, not kelp's, tells where the index frame ends.
  const std::size_t index_frame = ZSTD_findFrameCompressedSize(archive.data() + where.offset, where.length);
  ByteVector out(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(where.offset + index_frame));
  append_bytes(out, archive::encode_footer({where.offset, index_frame}));
  return out;
}

// Writes the magic, the packs, the index frame and the footer in that order. The index is taken by
// value because its pack offsets are rewritten to where the packs land: the first at the magic's
// length, the second further on by the size of the first.
ByteVector assemble_archive(archive::DiskIndex index, const std::vector<ByteVector>& stored_packs) {
  ByteVector file(archive::ARCHIVE_MAGIC.begin(), archive::ARCHIVE_MAGIC.end());
  for (std::size_t p = 0; p < stored_packs.size(); ++p) {
    // The two counts may differ: a pack without an index entry is still written, and an entry
    // without a pack keeps the offset it came with.
    if (p < index.packs.size()) index.packs[p].offset = file.size();
    append_bytes(file, stored_packs[p]);
  }
  const auto frame = archive::compress_index(encode_index(index));
  if (!frame) throw std::runtime_error(frame.error().message());
  // Taken before the frame is appended, while the file's size is still the offset at which the
  // frame begins.
  const archive::IndexLocation where{file.size(), frame->size()};
  append_bytes(file, *frame);
  const auto footer = archive::encode_footer(where);
  append_bytes(file, footer);
  return file;
}

namespace {

void set_variable(const std::string& name, const char* value) {
  // Null removes the variable, which a program can tell from one set to an empty string.
  if (value != nullptr) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

EnvironmentSetting::EnvironmentSetting(std::string name, const char* value) : name_(std::move(name)) {
  // The old value is saved before the change. If the variable was not set, saved_ stays empty and
  // the destructor removes it again. Settings of the same name must therefore end in reverse
  // order.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  set_variable(name_, value);
}

EnvironmentSetting::~EnvironmentSetting() { set_variable(name_, saved_ ? saved_->c_str() : nullptr); }

namespace {

std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any data arrives; that is not the end of the output.
    // Other errors count as the end, as a terminal whose far side has closed reports one.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// How the child is set up before kelp starts.
struct ChildSetup {
  std::optional<unsigned> user;  // user and group number to run as
  Limits limits;
  std::filesystem::path input;  // a file for standard input
};

void set_limit(int resource, std::optional<std::uint64_t> bytes) {
  if (!bytes) return;
  // Sets the soft and the hard limit alike, so an unprivileged program cannot raise its own limit
  // again.
  const struct rlimit limit = {*bytes, *bytes};
  if (::setrlimit(resource, &limit) != 0) ::_exit(126);
}

// In the child: runs `program` with `args` in folder `cwd` (the current one when
// empty); exits with status 127 when it cannot.
[[noreturn]] void exec_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::filesystem::path& cwd) {
  // The folder changes before execv, so a relative program path is looked up from cwd.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
  std::vector<char*> argv;
  std::string binary = program;
  argv.push_back(binary.data());
  // execv takes pointers to writable strings, so the arguments are copied. The copies are complete
  // before any pointer is taken and stay alive until the call.
  std::vector<std::string> copies(args);
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

// In the child: standard output to `out_fd`, standard input from the file
// `input` (inherited when empty), standard error to the file `err_path`, then
// `program` runs.
[[noreturn]] void exec_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& cwd, const ChildSetup& setup, int out_fd,
                             const std::filesystem::path& err_path) {
  ::dup2(out_fd, STDOUT_FILENO);
  // This file and the input are opened before the user changes: a TempDir is open to its owner
  // only, so another user could not reach them, but may use descriptors already open.
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(err_fd, STDERR_FILENO);
  if (!setup.input.empty()) {
    const int in_fd = ::open(setup.input.c_str(), O_RDONLY);
    if (in_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0) ::_exit(126);
  }
  // Root's own groups go too, or their permissions would still apply.
  if (setup.user && (::setgroups(0, nullptr) != 0 || ::setgid(*setup.user) != 0 || ::setuid(*setup.user) != 0)) {
    ::_exit(126);
  }
  // A write past the file size limit then fails with EFBIG instead of killing kelp.
  if (setup.limits.file_size) ::signal(SIGXFSZ, SIG_IGN);
  // Limits and ignored signals outlast execv, so kelp starts under them. The file size limit also
  // covers the standard error file.
  set_limit(RLIMIT_FSIZE, setup.limits.file_size);
  set_limit(RLIMIT_AS, setup.limits.address_space);
  exec_program(program, args, cwd);
}

// A child ended by a signal has no exit status and gives -1.
int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

std::string file_text(const std::filesystem::path& path) {
  const ByteVector bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::filesystem::path& cwd, ChildSetup setup) {
  // Standard error goes through a temporary file so that neither pipe can fill up
  // while the other is drained.
  TempDir scratch;
  const auto err_path = scratch / "stderr";
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(out_pipe[0]);
    // Does not return, so the child's copy of scratch is never destroyed and the folder stays for
    // the parent.
    exec_child(program, args, cwd, setup, out_pipe[1], err_path);
  }
  ::close(out_pipe[1]);
  RunResult result;
  // The parent has closed its write end, or this read would never see the end. The output is
  // drained before waitpid, because a child blocked on a full pipe would never exit.
  result.out = drain(out_pipe[0]);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = exit_status(status);
  result.err = file_text(err_path);
  return result;
}

}  // namespace

std::filesystem::path kelp_binary() { return KELP_BINARY; }

RunResult run_kelp(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  return run(KELP_BINARY, args, cwd, {});
}

// Standard input and error are a terminal of the given width while standard output is a file, so
// what is drawn on the terminal and the real output come back apart, in err and out.
RunResult run_kelp_watched(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           unsigned short columns) {
  TempDir scratch;
  const auto out_path = scratch / "stdout";
  int master = -1, slave = -1;
  winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  // What kelp writes arrives as written, without "\n" turned into "\r\n".
  termios modes{};
  ::tcgetattr(slave, &modes);
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &modes);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDERR_FILENO);
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out_fd, STDOUT_FILENO);
    ::close(master);
    ::close(slave);
    exec_program(KELP_BINARY, args, cwd);
  }
  ::close(slave);
  // The parent's slave end is closed by now; while it stayed open, reading the master would not
  // end when the child exits.
  RunResult result;
  // Reading the master fails with EIO once the child has closed the terminal.
  result.err = drain(master);
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const ByteVector out = read_file(out_path);
  result.out.assign(out.begin(), out.end());
  return result;
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd) {
  return run(program, args, cwd, {});
}

RunResult run_kelp_unprivileged(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  constexpr unsigned nobody = 65534;
  // Only root can switch users. Tests run by anyone else are unprivileged already and keep their
  // user.
  return run(KELP_BINARY, args, cwd, {.user = ::geteuid() == 0 ? std::optional(nobody) : std::nullopt});
}

// Needs the right to change users; without it the child exits with 126 before kelp starts.
RunResult run_kelp_as(unsigned user, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  return run(KELP_BINARY, args, cwd, {.user = user});
}

RunResult run_kelp_limited(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const Limits& limits) {
  return run(KELP_BINARY, args, cwd, {.limits = limits});
}

RunResult run_kelp_with_input(const std::vector<std::string>& args, std::string_view input,
                              const std::filesystem::path& cwd) {
  // Input comes from a file, so nobody has to feed a pipe while the output is drained. The folder
  // must last until run returns.
  TempDir scratch;
  write_file(scratch / "stdin", input);
  return run(KELP_BINARY, args, cwd, {.input = scratch / "stdin"});
}

RunResult run_kelp_on_terminal(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  TempDir scratch;
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  // forkpty has already made the terminal the child's standard input, output and error, so passing
  // STDOUT_FILENO leaves output there and only standard error moves to a file.
  if (pid == 0) exec_child(KELP_BINARY, args, cwd, {}, STDOUT_FILENO, scratch / "stderr");
  RunResult result;
  // Reading the terminal fails (EIO) once the child has closed its side.
  result.out = drain(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(terminal);
  result.status = exit_status(status);
  result.err = file_text(scratch / "stderr");
  return result;
}

KelpProcess::KelpProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  // Output goes to files in scratch_, so the child cannot block on a full pipe while the test does
  // other things.
  const int out_fd = ::open((scratch_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out_fd < 0) throw std::runtime_error("cannot create the output file");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Signals the tests send reach kelp as a terminal's would, even when the tests
    // run in the background of a script, which ignores SIGINT.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
    exec_child(KELP_BINARY, args, cwd, {}, out_fd, scratch_ / "stderr");
  }
  ::close(out_fd);
}

KelpProcess::~KelpProcess() {
  // Once waited for, the process number may belong to another process, so a finished child is not
  // killed.
  if (pid_ <= 0 || finished_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool KelpProcess::running() {
  if (finished_) return false;
  // With WNOHANG, waitpid returns 0 while the child runs. A child can be waited for only once, so
  // the status is kept for wait().
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) finished_ = true;
  return !finished_;
}

// May follow a running() that has already seen the end, or be called again: the stored status is
// then used. The files are read only after the child has ended.
RunResult KelpProcess::wait() {
  if (!finished_ && ::waitpid(pid_, &status_, 0) == pid_) finished_ = true;
  return {.status = exit_status(status_), .out = file_text(scratch_ / "stdout"), .err = file_text(scratch_ / "stderr")};
}

}  // namespace kelp::testing
