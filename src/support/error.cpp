#include "support/error.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace kelp {

Error os_error(int code) {
  // strerror_r, unlike strerror, may be called from several threads at once; the
  // GNU form returns the text, in `buffer` or in a static string.
  std::array<char, 256> buffer{};
  const char* text = ::strerror_r(code, buffer.data(), buffer.size());
  return Error(std::string(text) + " (os error " + std::to_string(code) + ")");
}

Error current_exception_error() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

std::string render_report(const Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  const auto causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  // Numbers are right-aligned in five columns, which keeps single digits under the
  // same four-space indentation as an unnumbered cause.
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (causes.size() == 1) {
      out += "    " + causes[i] + "\n";
    } else {
      char number[32];
      std::snprintf(number, sizeof number, "%5zu: ", i);
      out += number + causes[i] + "\n";
    }
  }
  return out;
}

}  // namespace kelp
