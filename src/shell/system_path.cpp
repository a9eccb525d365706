// path-add and path-remove: the machine-wide PATH is the `PATH=` line of the
// environment file that pam_env reads at login. Only that line changes; the file
// is replaced atomically so that a login never reads it half-written.
#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "shell/console.hpp"
#include "shell/operations.hpp"
#include "support/text.hpp"

namespace kelp::shell {

namespace {

constexpr std::string_view PATH_KEY = "PATH=";
constexpr std::string_view BLANKS = " \t\n\v\f\r";

// `text` without trailing "/", except for the root itself.
std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string_view trimmed(std::string_view text, std::string_view characters) {
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

// An entry as compared with the folder: blanks, surrounding quotes and trailing
// "/" removed. Linux names are case-sensitive, so letter case stays.
std::string normalised(std::string_view entry) {
  return without_trailing_slashes(std::string(trimmed(trimmed(entry, BLANKS), "\"")));
}

Result<std::string> usable_folder(const std::vector<std::filesystem::path>& paths) {
  if (paths.size() != 1) return fail("exactly one folder expected");
  const std::string text = paths.front().string();
  if (!is_valid_utf8(text)) return fail("folder name is not valid Unicode");
  std::string folder = without_trailing_slashes(text);
  if (!folder.starts_with('/') || folder.find_first_of(":\"") != std::string::npos) {
    return fail(folder + ": not usable in PATH");
  }
  return folder;
}

// The environment file with its PATH value located: `value` spans the text
// between the quotes that may surround it.
struct EnvironmentFile {
  std::string text;
  std::optional<std::size_t> value_at;
  std::size_t value_length = 0;

  [[nodiscard]] std::string value() const { return value_at ? text.substr(*value_at, value_length) : ""; }
  [[nodiscard]] std::string with_value(const std::string& value) const {
    if (value_at) return std::string(text).replace(*value_at, value_length, value);
    const bool ends_line = text.empty() || text.ends_with('\n');
    return text + (ends_line ? "" : "\n") + std::string(PATH_KEY) + value + "\n";
  }
};

// Finds the last `PATH=` line, the one that holds at login.
EnvironmentFile located(std::string text) {
  EnvironmentFile file{.text = std::move(text)};
  for (std::size_t line = 0; line < file.text.size();) {
    const std::size_t end = std::min(file.text.find('\n', line), file.text.size());
    if (std::string_view(file.text).substr(line, end - line).starts_with(PATH_KEY)) {
      std::size_t at = line + PATH_KEY.size();
      std::size_t length = end - at;
      const bool quoted = length >= 2 && (file.text[at] == '"' || file.text[at] == '\'') &&
                          file.text[end - 1] == file.text[at];
      if (quoted) {
        ++at;
        length -= 2;
      }
      file.value_at = at;
      file.value_length = length;
    }
    line = end + 1;
  }
  return file;
}

Result<EnvironmentFile> read_environment(const std::filesystem::path& path) {
  if (!platform::identity_at(path)) return EnvironmentFile{};
  EnvironmentFile file = located(KELP_TRY(platform::read_text_file(path).with_context([&] { return path.string(); })));
  if (!is_valid_utf8(file.value())) return fail("PATH is not valid UTF-8, not touched");
  return file;
}

std::vector<std::string> split_entries(const std::string& value) {
  std::vector<std::string> entries;
  for (std::size_t start = 0;;) {
    const std::size_t colon = value.find(':', start);
    entries.push_back(value.substr(start, colon - start));
    if (colon == std::string::npos) return entries;
    start = colon + 1;
  }
}

std::string joined(const std::vector<std::string>& entries) {
  std::string value;
  for (std::size_t i = 0; i < entries.size(); ++i) value += (i == 0 ? "" : ":") + entries[i];
  return value;
}

// The new PATH value, or nothing when it stays as it is.
std::optional<std::string> edited(PathEdit edit, const std::string& value, const std::string& folder) {
  const std::vector<std::string> entries = split_entries(value);
  const auto is_folder = [&](const std::string& entry) { return normalised(entry) == folder; };
  if (edit == PathEdit::Add) {
    if (std::ranges::any_of(entries, is_folder)) return std::nullopt;
    return value.empty() ? folder : value + ":" + folder;
  }
  std::vector<std::string> kept;
  std::ranges::copy_if(entries, std::back_inserter(kept), std::not_fn(is_folder));
  if (kept.size() == entries.size()) return std::nullopt;
  return joined(kept);
}

}  // namespace

Result<bool> edit_system_path(PathEdit edit, const std::vector<std::filesystem::path>& paths,
                              const std::filesystem::path& environment_file) {
  const std::string folder = KELP_TRY(usable_folder(paths));
  const EnvironmentFile file = KELP_TRY(read_environment(environment_file).context("reading"));
  const std::optional<std::string> value = edited(edit, file.value(), folder);
  if (!value) {
    say(folder + (edit == PathEdit::Add ? " already is in the system PATH\n" : " is not in the system PATH\n"));
    return false;
  }
  std::filesystem::path temporary = environment_file;
  temporary += ".kelp-" + std::to_string(platform::process_number());
  KELP_TRY(platform::replace_file(environment_file, file.with_value(*value), temporary).context("writing"));
  say(edit == PathEdit::Add ? "added " + folder + " to the system PATH\n"
                            : "removed " + folder + " from the system PATH\n");
  return true;
}

}  // namespace kelp::shell
