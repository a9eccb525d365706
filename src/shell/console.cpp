/*
 * Sends text to a standard descriptor as bytes and discards the result of the write.
 */
#include "shell/console.hpp"

#include <unistd.h>

#include "support/file.hpp"

namespace kelp::shell {

void say(std::string_view text) { (void)write_all(STDOUT_FILENO, as_bytes(text)); }

void complain(std::string_view text) { (void)write_all(STDERR_FILENO, as_bytes(text)); }

}  // namespace kelp::shell
