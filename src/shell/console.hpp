// How the helper talks to the user: lines on standard output, errors on standard
// error, written straight to the descriptors so that they keep their order with
// what the commands it runs print.
#pragma once

#include <string_view>

namespace kelp::shell {

// Writes `text` to standard output; a failed write is not worth reporting.
void say(std::string_view text);

// Writes `text` to standard error: errors, in the command line's form
// (`render_report`).
void complain(std::string_view text);

}  // namespace kelp::shell
