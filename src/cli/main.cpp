// kelp's entry point: parse, run one command, exit with its status.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "xform/jpeg.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == kelp::xform::JPEG_WORKER_ARGUMENT) return kelp::xform::serve_jpeg_worker();
  // The JPEG workers are this very program, whatever its name or path, even when
  // the file has been replaced since it started.
  kelp::xform::set_jpeg_worker_program("/proc/self/exe");
  // A reader that closes its end of a pipe early turns into an EPIPE error value,
  // which each command handles, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const kelp::cli::ParseOutcome parsed = kelp::cli::parse_command_line(args);
  if (!parsed.cli) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.status;
  }
  return kelp::cli::run_cli(*parsed.cli);
}
