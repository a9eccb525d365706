// kelp error values.
//
// Every fallible operation returns `Result<T>`: either its value or an `Error`.
// An `Error` is a chain of messages: the outermost context first ("reading a.txt"),
// then each underlying cause ("No such file or directory"). Only the program's
// driver prints errors (`render_report`); everything else returns them, adding
// context where the object being worked on is known.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kelp {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The error's own message (the outermost line).
  [[nodiscard]] const std::string& message() const { return chain_.front(); }
  // The causes under the message, outermost first; empty when there are none.
  [[nodiscard]] std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  // Wraps this error under a new message: the old message becomes the first cause.
  [[nodiscard]] Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  // Adds an underlying cause below every line already in the chain.
  [[nodiscard]] Error caused_by(const Error& cause) && {
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
    return std::move(*this);
  }

 private:
  std::vector<std::string> chain_;
};

// `std::expected` that must not be ignored, with context helpers.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}

  // On failure, wraps the error under `message`; a success passes through.
  [[nodiscard]] Result context(std::string message) && {
    if (!this->has_value()) return std::unexpected(std::move(this->error()).context(std::move(message)));
    return std::move(*this);
  }
  // Like `context`, but builds the message only on failure.
  template <class F>
  [[nodiscard]] Result with_context(F&& make_message) && {
    if (!this->has_value()) return std::unexpected(std::move(this->error()).context(make_message()));
    return std::move(*this);
  }
};

// A failure with a plain message.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The operating-system error `code` (an errno value) as an error, for example
// "No such file or directory (os error 2)".
[[nodiscard]] Error os_error(int code);
// `os_error(errno)`.
[[nodiscard]] inline Error last_os_error() { return os_error(errno); }

// The exception being handled, as an error: "out of memory" for a failed
// allocation, otherwise the exception's text. Call only inside a `catch` block.
[[nodiscard]] Error current_exception_error();

// Runs `body`, which returns a `Result`, and turns an exception escaping it into an
// error (see `current_exception_error`). Errors are values in kelp, but the
// standard library and oneTBB throw (an allocation that fails, a thread that cannot
// start); this is the net at the boundaries they cross: commands and threads.
template <class Body>
[[nodiscard]] auto catching(const Body& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(current_exception_error());
  }
}

// The driver's report of a failed command: "Error: " and the message, then, when
// there are causes, a blank line, "Caused by:" and the causes indented by four
// spaces; with two or more causes each line starts with its number from 0,
// right-aligned in five columns, and ": ". Ends with a newline.
[[nodiscard]] std::string render_report(const Error& error);

}  // namespace kelp

// Evaluates a `Result` expression; on failure returns its error from the enclosing
// function, otherwise yields the value.
#define KELP_TRY(...) KELP_TRY_NAMED(KELP_TRY_CONCAT(kelp_try_result_, __COUNTER__), __VA_ARGS__)
#define KELP_TRY_CONCAT(a, b) KELP_TRY_CONCAT_(a, b)
#define KELP_TRY_CONCAT_(a, b) a##b
#define KELP_TRY_NAMED(result, ...)                                   \
  __extension__({                                                     \
    auto&& result = (__VA_ARGS__);                                    \
    if (!result) return std::unexpected(std::move(result).error());   \
    std::move(result).value();                                        \
  })
