// Walking the inputs of a create run into the ordered member list, and classifying
// regular files (disk image, x86 code).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "create/inputs.hpp"
#include "platform/platform.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::create {

// `Special` is a FIFO or device, kept in the metadata extension only.
enum class WalkKind { Directory, Symlink, RegularFile, Special };

struct WalkEntry {
  std::filesystem::path source;  // where the object lives
  std::string archive_path;      // its member path, "/"-separated UTF-8
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  WalkKind kind = WalkKind::RegularFile;
  // What the metadata extension keeps: owners, exact time, links, device numbers.
  platform::Metadata meta;
  std::vector<platform::ExtendedAttribute> xattrs;
};

// How a walk takes its inputs.
struct WalkOptions {
  // Each input stored under its path as given, made relative, instead of its
  // final name (see `input_member_names`).
  bool full_paths = false;
  // What cannot be read (a folder that cannot be listed, an object whose metadata
  // cannot be read) is left out with a warning naming it, instead of failing.
  bool skip_unreadable = false;
  // Members left out: nothing of them is read, nor below an excluded folder.
  ExcludePatterns excludes;
};

struct Walked {
  std::vector<WalkEntry> entries;
  std::uint64_t skipped = 0;  // paths left out as unreadable
};

// Walks every input in order: each input, then everything below it in pre-order
// with siblings sorted by their bytes; links are recorded, not followed, except an
// input that is a link to a folder, which is walked through. Sockets are skipped
// with a warning, printed once the input's walk is done. The list holds all
// folders (walk order), then all files (by lower-case extension, files without one
// first, then name, then member path), then all links, then all FIFOs and devices
// (walk order). Every entry carries its extended attributes. Fails with "reading
// {}" caused by the system error, or "{}: file name is not valid Unicode (not
// archivable)", the first such failure in walk order, or the errors of
// `input_member_names` before anything is read. With `options.full_paths`, a
// leading "/" dropped from the names is said once.
[[nodiscard]] Result<Walked> walk_inputs(const std::vector<std::filesystem::path>& inputs, const WalkOptions& options);

// The warning line for `source`, left out with `skip_unreadable` because of `error`:
// "warning: {}: cannot be read, skipped ({})".
[[nodiscard]] std::string unreadable_warning(const std::filesystem::path& source, const Error& error);

// The entries of a walk with the default options.
[[nodiscard]] Result<std::vector<WalkEntry>> walk_inputs(const std::vector<std::filesystem::path>& inputs);

// Whether the file name's extension names a disk image (img, raw, vhd, vdi, iso,
// hdd, bin, vmdk, vhdx, qcow2; any letter case).
[[nodiscard]] bool is_disk_image(const std::filesystem::path& path);

// The extension of a file name: the text after its last ".", or nothing when the
// name has no "." but a leading one, or is "..".
[[nodiscard]] std::optional<std::string_view> file_extension(std::string_view name);

enum class CodeKind { Plain, Executable, DiskImage };

// The code kind of a regular file from its name, its first bytes (up to 4096) and
// its size: disk images by name, x86/x86-64 ELF executables and shared objects, and
// x86/x86-64 PE images.
[[nodiscard]] CodeKind code_kind_of(const std::filesystem::path& path, Bytes head, std::uint64_t size);

// The stored target of the link `source`: its text with backslashes turned into
// "/". Fails with the system error or "{}: symlink target is not valid Unicode".
[[nodiscard]] Result<std::string> symlink_target(const std::filesystem::path& source);

}  // namespace kelp::create
