// How the helper talks to the user: lines on standard output, errors on standard
// error, written straight to the descriptors so that they keep their order with
// what the commands it runs print.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kelp::shell {

// Writes `text` to standard output; a failed write is not worth reporting.
void say(std::string_view text);

// Writes `text` to standard error.
void complain(std::string_view text);

// The error with its causes on one line, each joined to the last by ": ".
[[nodiscard]] std::string one_line(const Error& error);

}  // namespace kelp::shell
