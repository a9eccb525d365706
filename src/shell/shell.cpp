#include "shell/shell.hpp"

#include <cstdio>

#include "support/error.hpp"

namespace kelp {

int run_shell(ShellOp, const std::vector<std::filesystem::path>&) {
  const std::string report = render_report(Error("the shell helper is not available yet"));
  std::fputs(report.c_str(), stderr);
  return 1;
}

}  // namespace kelp
