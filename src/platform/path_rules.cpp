// Which archive paths may be created on output, and as what relative path.
//
// Archive paths come from any system, so a path is checked component by component
// before anything is created: it must stay below the output folder and be a name
// the file system can hold. The Windows rules are kept next to the Linux ones so
// that an archive can be checked for either system.

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>

#include "platform/platform.hpp"
#include "support/text.hpp"

namespace kelp::platform {

namespace {

// What is wrong with one component under a system's own rules, or nothing.
using ComponentRule = std::optional<std::string> (*)(std::string_view component);

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// A refused character between single quotes, escaped so that invisible and quoting
// characters stay readable in the message. Refused characters are all ASCII.
std::string quoted(unsigned char c) {
  switch (c) {
    case '\t': return R"('\t')";
    case '\r': return R"('\r')";
    case '\n': return R"('\n')";
    case '\0': return R"('\0')";
    case '\\': return R"('\\')";
    case '\'': return R"('\'')";
    default: break;
  }
  if (c < 0x20) {
    std::string hex;
    if (c >= 0x10) hex += HEX_DIGITS[c >> 4];
    hex += HEX_DIGITS[c & 0xF];
    return "'\\u{" + hex + "}'";
  }
  return {'\'', static_cast<char>(c), '\''};
}

std::string refused_character(unsigned char c) { return "character " + quoted(c) + " not allowed"; }

// Whether `text`, with its ASCII letters upper-cased, equals `upper`.
bool equals_upper(std::string_view text, std::string_view upper) {
  return std::ranges::equal(text, upper, [](char a, char b) {
    return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
  });
}

bool is_device_number(std::string_view digit) {
  // Windows also reserves COM and LPT with the superscript digits one to three.
  static constexpr std::array<std::string_view, 3> superscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return std::ranges::find(superscripts, digit) != superscripts.end();
}

// Windows opens a device for these names whatever extension follows them, and
// ignores spaces before the extension.
bool is_reserved_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::any_of(devices, [&](std::string_view device) { return equals_upper(stem, device); })) return true;
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  return (equals_upper(prefix, "COM") || equals_upper(prefix, "LPT")) && is_device_number(stem.substr(3));
}

std::optional<std::string> windows_component_problem(std::string_view component) {
  static constexpr std::string_view forbidden = "\"*:<>?\\|";
  // Every refused character is ASCII, and bytes of multi-byte UTF-8 sequences never
  // are, so a byte-wise scan finds exactly the refused characters.
  for (const char ch : component) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || forbidden.find(ch) != std::string_view::npos) return refused_character(byte);
  }
  if (component.back() == '.' || component.back() == ' ') return "trailing dot or space";
  if (is_reserved_device_name(component)) return "reserved device name " + std::string(component);
  return std::nullopt;
}

std::optional<std::string> linux_component_problem(std::string_view component) {
  if (component.find('\0') != std::string_view::npos) return refused_character('\0');
  return std::nullopt;
}

// The checks every system shares come first: they keep the path below the output
// folder whatever the system's own rules allow.
std::optional<std::string> component_problem(std::string_view component, ComponentRule system_rule) {
  if (component == "." || component == "..") return "relative component " + std::string(component);
  if (component.empty()) return "empty component";
  return system_rule(component);
}

// The rules of one system: what its components must not be, and how it says that
// a path is not UTF-8.
struct SystemRules {
  ComponentRule component_problem;
  std::string_view not_utf8;
};
constexpr SystemRules WINDOWS_RULES{windows_component_problem, "path in archive is not UTF-8 (can't be created on Windows): "};
constexpr SystemRules LINUX_RULES{linux_component_problem, "path in archive is not UTF-8: "};

Result<std::filesystem::path> relative_output_path(std::string_view archive_path, const SystemRules& rules) {
  const ComponentRule system_rule = rules.component_problem;
  if (archive_path.empty()) return fail("empty path in archive");
  if (!is_valid_utf8(archive_path)) return fail(std::string(rules.not_utf8) + lossy_utf8(archive_path));
  for (const auto part : archive_path | std::views::split('/')) {
    const std::string_view component(part.begin(), part.end());
    if (auto problem = component_problem(component, system_rule)) {
      return fail("unsafe path in archive: " + std::string(archive_path) + ": " + *problem);
    }
  }
  // Its components are names, none empty, so the path reads as it is written, with
  // no root and no separators of its own: built in one step, not name by name.
  return std::filesystem::path(archive_path);
}

}  // namespace

Result<std::filesystem::path> windows_path(std::string_view archive_path) {
  return relative_output_path(archive_path, WINDOWS_RULES);
}

Result<std::filesystem::path> linux_path(std::string_view archive_path) {
  return relative_output_path(archive_path, LINUX_RULES);
}

Result<std::filesystem::path> output_path(std::string_view archive_path) { return linux_path(archive_path); }

}  // namespace kelp::platform
