// The options of a create run as every caller builds them, and the archive's name.
#include "create/options.hpp"

#include <string>
#include <utility>

#include "platform/platform.hpp"

namespace kelp::create {

CreateOptions resolve_options(CreateOptions options, const TierChoices& chosen) {
  options.pack_mib = chosen.pack_mib.value_or(options.cold ? 64 : 8);
  options.recompress = chosen.recompress.value_or(xform::default_recompress(options.cold));
  return options;
}

std::filesystem::path with_archive_extension(const std::filesystem::path& path) {
  // A path without a final name names a folder: it is left alone, and the check
  // for an existing archive refuses it.
  const auto name = platform::final_name(path);
  if (!name) return path;
  const std::size_t dot = name->rfind('.');
  if (dot != std::string::npos && dot != 0) return path;
  std::string text = path.string();
  text.erase(text.find_last_not_of('/') + 1);
  return text + ".kelp";
}

Result<std::filesystem::path> prepare_archive_path(const std::filesystem::path& path) {
  std::filesystem::path archive = with_archive_extension(path);
  // A link standing there counts too: it is never followed.
  if (platform::identity_at(archive)) return fail(archive.string() + " already exists");
  return archive;
}

}  // namespace kelp::create
