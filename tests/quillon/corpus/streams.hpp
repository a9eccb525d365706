// The corpus of deflate streams that quillon is checked and measured on. Every
// stream comes from a real compressor, run at test time on real files of this
// machine: zlib through its API, GNU gzip, pigz, Info-ZIP zip, 7-Zip, libdeflate
// and zopfli; jar files, Python wheels and PNG images shipped by Debian packages
// are read as they are. A stream's name tells how to make it again.
//
// Families are the unit of the corpus: one compressor, or one kind of shipped
// file. The target families are those whose every stream analysis must accept.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quillon/corpus/containers.hpp"
#include "quillon/corpus/text.hpp"
#include "quillon/zlib_deflate.hpp"

extern char** environ;

namespace kelp::quillon::corpus {

namespace fs = std::filesystem;

struct CorpusStream {
  std::string name;                 // how it was made, enough to make it again
  std::vector<std::uint8_t> bytes;  // the stream, and whatever follows it in its container
};

// How much of the corpus to make.
struct CorpusScale {
  std::size_t shipped_streams = 300;  // streams taken from shipped jar, wheel and PNG files, per family
  std::size_t sampled_settings = 120;  // zlib settings sampled from the cross product
  std::size_t largest_input = std::numeric_limits<std::size_t>::max();  // system files above are left out
  bool large_input = false;  // zlib's and gzip's streams include one of more than 32 MiB plain data
};

// The corpus sized for the test run, which leaves the largest files to the large
// stream of its own test and to the benchmark; smaller still under the
// sanitizers, which run the same tests several times slower.
inline CorpusScale test_scale() {
#ifdef __SANITIZE_ADDRESS__
  return {.shipped_streams = 60, .sampled_settings = 30, .largest_input = 128 * 1024, .large_input = false};
#else
  return {.shipped_streams = 300, .sampled_settings = 120, .largest_input = 1024 * 1024, .large_input = false};
#endif
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A fresh folder under the temporary folder, removed with its contents.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kelp-quillon-corpus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] bool made() const { return !path_.empty(); }
  [[nodiscard]] fs::path operator/(std::string_view child) const { return path_ / child; }

 private:
  fs::path path_;
};

// The program `name` as found on PATH, or nothing.
inline std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const std::size_t colon = std::min(folders.find(':'), folders.size());
    const fs::path candidate = fs::path(folders.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    folders.remove_prefix(std::min(colon + 1, folders.size()));
  }
  return std::nullopt;
}

// The first of `names` on PATH.
inline std::optional<fs::path> find_any_program(std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (auto found = find_program(name)) return found;
  }
  return std::nullopt;
}

// Runs `argv` with standard input from `in` and standard output to `out`
// (standard error discarded); true when it exits with status 0.
inline bool run_program(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- Inputs -------------------------------------------------------------------------

struct Input {
  std::string name;  // a path, or what the bytes are
  std::vector<std::uint8_t> bytes;
};

struct FoundFile {
  fs::path path;
  std::uintmax_t size = 0;
};

// The regular files below `roots` (symbolic links not followed), in path order.
inline std::vector<FoundFile> files_below(std::initializer_list<fs::path> roots) {
  std::vector<FoundFile> found;
  for (const fs::path& root : roots) {
    std::error_code error;
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      std::error_code ignored;
      if (walk->is_regular_file(ignored) && !walk->is_symlink(ignored)) {
        found.push_back({walk->path(), walk->file_size(ignored)});
      }
    }
  }
  std::ranges::sort(found, {}, &FoundFile::path);
  return found;
}

inline bool already_compressed(const fs::path& path) {
  static constexpr std::array<std::string_view, 10> EXTENSIONS = {".gz", ".xz", ".bz2", ".zst", ".zip",
                                                                   ".jar", ".png", ".jpg", ".whl", ".lz4"};
  return std::ranges::find(EXTENSIONS, path.extension().string()) != EXTENSIONS.end();
}

// The file of `files` nearest the middle (in path order) of those with a size in
// [low, high) that are not compressed and are text (or, with `want_text` false,
// binary); nothing when none is.
inline std::optional<Input> middle_file(const std::vector<FoundFile>& files, std::uintmax_t low, std::uintmax_t high,
                                        bool want_text) {
  std::vector<const FoundFile*> sized;
  for (const FoundFile& file : files) {
    if (file.size >= low && file.size < high && !already_compressed(file.path)) sized.push_back(&file);
  }
  const std::size_t middle = sized.size() / 2;
  for (std::size_t step = 0; step < sized.size(); ++step) {
    const std::size_t at = step % 2 == 0 ? middle + step / 2 : middle - 1 - step / 2;
    if (at >= sized.size()) continue;
    std::vector<std::uint8_t> bytes = read_bytes(sized[at]->path);
    const auto head = std::span(bytes).first(std::min<std::size_t>(bytes.size(), 4096));
    const bool has_zero = std::ranges::find(head, 0) != head.end();
    if (bytes.size() == sized[at]->size && has_zero != want_text) return Input{sized[at]->path.string(), std::move(bytes)};
  }
  return std::nullopt;
}

constexpr std::uintmax_t KIB = 1024;
constexpr std::uintmax_t MIB = 1024 * KIB;

// Real files of varied sizes and kinds, and an empty input.
inline std::vector<Input> system_inputs() {
  struct Bucket {
    std::uintmax_t low, high;
    bool want_text;
  };
  static constexpr std::array<Bucket, 4> TEXTS = {{{100, KIB, true},
                                                   {4 * KIB, 16 * KIB, true},
                                                   {32 * KIB, 128 * KIB, true},
                                                   {256 * KIB, 4 * MIB, true}}};
  static constexpr std::array<Bucket, 3> BINARIES = {
      {{16 * KIB, 64 * KIB, false}, {256 * KIB, MIB, false}, {2 * MIB, 8 * MIB, false}}};
  std::vector<Input> inputs{{"empty input", {}}};
  const std::vector<FoundFile> texts =
      files_below({"/usr/share/common-licenses", "/usr/share/doc", "/usr/include", "/etc"});
  const std::vector<FoundFile> binaries = files_below({"/usr/bin"});
  for (const Bucket& bucket : TEXTS) {
    if (auto input = middle_file(texts, bucket.low, bucket.high, bucket.want_text)) inputs.push_back(std::move(*input));
  }
  for (const Bucket& bucket : BINARIES) {
    if (auto input = middle_file(binaries, bucket.low, bucket.high, bucket.want_text)) inputs.push_back(std::move(*input));
  }
  return inputs;
}

// More than 32 MiB of real files, so that analysis cuts its stream into pieces:
// headers and programs, alternately, in path order.
inline Input large_input() {
  constexpr std::size_t SIZE = 36 * MIB;
  constexpr std::uintmax_t LARGEST_FILE = 4 * MIB;
  const std::array<std::vector<FoundFile>, 2> sources = {files_below({"/usr/include", "/usr/share/doc"}),
                                                         files_below({"/usr/bin", "/usr/lib/x86_64-linux-gnu"})};
  Input input{"", {}};
  input.bytes.reserve(SIZE);
  std::array<std::size_t, 2> next{};
  std::size_t files = 0;
  for (std::size_t turn = 0; input.bytes.size() < SIZE; ++turn) {
    const std::vector<FoundFile>& source = sources[turn % 2];
    std::size_t& at = next[turn % 2];
    while (at < source.size() && source[at].size > LARGEST_FILE) ++at;
    if (at == source.size()) {
      if (next[0] == sources[0].size() && next[1] == sources[1].size()) break;
      continue;
    }
    const std::vector<std::uint8_t> bytes = read_bytes(source[at++].path);
    input.bytes.insert(input.bytes.end(), bytes.begin(), bytes.end());
    ++files;
  }
  input.bytes.resize(std::min(input.bytes.size(), SIZE));
  input.name = text(input.bytes.size() / MIB, " MiB of ", files,
                    " files of /usr/include, /usr/share/doc, /usr/bin and /usr/lib/x86_64-linux-gnu, "
                    "alternately in path order");
  return input;
}

// ---- Compressors --------------------------------------------------------------------

using testing::ZlibSettings;
using testing::zlib_deflate;

inline std::string_view strategy_name(int strategy) {
  switch (strategy) {
    case Z_FILTERED: return "filtered";
    case Z_HUFFMAN_ONLY: return "huffman-only";
    case Z_RLE: return "rle";
    case Z_FIXED: return "fixed";
    default: return "default";
  }
}

inline std::string describe(const ZlibSettings& settings) {
  return text("zlib level=", settings.level, " memLevel=", settings.memory_level, " windowBits=", settings.window_bits,
              " strategy=", strategy_name(settings.strategy));
}

// Runs compressors over the inputs in a scratch folder. Inputs are found once, on
// first use, and written to files for the command-line compressors.
class Workshop {
 public:
  explicit Workshop(CorpusScale scale) : scale_(scale) {}

  [[nodiscard]] const CorpusScale& scale() const { return scale_; }

  // The system inputs (and the large one, when the scale asks for it, last).
  const std::vector<Input>& inputs() {
    if (inputs_.empty()) {
      inputs_ = system_inputs();
      std::erase_if(inputs_, [&](const Input& input) { return input.bytes.size() > scale_.largest_input; });
      if (scale_.large_input) inputs_.push_back(large_input());
    }
    return inputs_;
  }

  // The path of input `i` written to a file.
  fs::path input_file(std::size_t i) {
    const fs::path path = scratch_ / text("input-", i);
    if (!fs::exists(path)) write_bytes(path, inputs()[i].bytes);
    return path;
  }

  // The output of `argv` (a compressor reading `input` on standard input, or from
  // the path that stands for "{input}" in `argv`), or nothing when it fails.
  std::optional<std::vector<std::uint8_t>> run(std::vector<std::string> argv, std::size_t input) {
    if (!scratch_.made()) return std::nullopt;
    const fs::path in = input_file(input);
    // Info-ZIP and 7-Zip add ".zip" to a name without an extension.
    const fs::path out = scratch_ / "output.zip";
    for (std::string& arg : argv) {
      if (arg == "{input}") arg = in.string();
      if (arg == "{output}") arg = out.string();
    }
    std::error_code ignored;
    fs::remove(out, ignored);
    if (!run_program(argv, in, std::ranges::find(argv, out.string()) != argv.end() ? "/dev/null" : out)) {
      return std::nullopt;
    }
    return read_bytes(out);
  }

 private:
  CorpusScale scale_;
  Scratch scratch_;
  std::vector<Input> inputs_;
};

// The command line that made a stream from `input`, for its name.
inline std::string command_line(const std::vector<std::string>& argv, const Input& input) {
  std::string line;
  bool named_input = false;
  for (const std::string& arg : argv) {
    named_input = named_input || arg == "{input}";
    line += (line.empty() ? "" : " ") + (arg == "{input}" ? input.name : arg == "{output}" ? "out.zip" : arg);
  }
  return named_input ? line : line + " < " + input.name;
}

// Inputs larger than this are left out of the families other than zlib's and
// gzip's, which the large input is for; slow compressors get only small inputs.
constexpr std::size_t USUAL_INPUT_LIMIT = 8 * MIB;
constexpr std::size_t SLOW_INPUT_LIMIT = 128 * KIB;

// Streams of a gzip-writing program run as each of `commands` on every input of
// at most `largest` bytes.
inline std::vector<CorpusStream> gzip_streams(Workshop& shop, const std::vector<std::vector<std::string>>& commands,
                                              std::size_t largest) {
  std::vector<CorpusStream> streams;
  for (std::size_t i = 0; i < shop.inputs().size(); ++i) {
    if (shop.inputs()[i].bytes.size() > largest) continue;
    for (const std::vector<std::string>& argv : commands) {
      const std::optional<std::vector<std::uint8_t>> file = shop.run(argv, i);
      if (!file) continue;
      const std::optional<std::size_t> start = gzip_deflate_start(*file);
      if (!start) continue;
      streams.push_back({command_line(argv, shop.inputs()[i]),
                         std::vector<std::uint8_t>(file->begin() + static_cast<std::ptrdiff_t>(*start), file->end())});
    }
  }
  return streams;
}

// The deflated members of the zip file `file`, named after `origin`.
inline void add_zip_members(std::span<const std::uint8_t> file, const std::string& origin,
                            std::vector<CorpusStream>& streams) {
  for (const ZipMember& member : zip_deflated_members(file)) {
    const auto bytes = file.subspan(member.start, member.size);
    streams.push_back({text(origin, " member ", member.name), {bytes.begin(), bytes.end()}});
  }
}

// Streams of a zip-writing program run as `argv` on every input.
inline std::vector<CorpusStream> zip_streams(Workshop& shop, const std::vector<std::vector<std::string>>& commands) {
  std::vector<CorpusStream> streams;
  for (std::size_t i = 0; i < shop.inputs().size(); ++i) {
    if (shop.inputs()[i].bytes.size() > USUAL_INPUT_LIMIT) continue;
    for (const std::vector<std::string>& argv : commands) {
      if (const auto file = shop.run(argv, i)) add_zip_members(*file, command_line(argv, shop.inputs()[i]), streams);
    }
  }
  return streams;
}

// At most `cap` of `items`, spread evenly over them.
template <class Item>
std::vector<Item> spread(std::vector<Item> items, std::size_t cap) {
  if (items.size() <= cap) return items;
  std::vector<Item> kept;
  for (std::size_t i = 0; i < cap; ++i) kept.push_back(std::move(items[i * items.size() / cap]));
  return kept;
}

// The deflated members of the zip files with extension `extension` below `roots`.
inline std::vector<CorpusStream> shipped_zip_streams(Workshop& shop, std::initializer_list<fs::path> roots,
                                                     std::string_view extension) {
  std::vector<CorpusStream> streams;
  for (const FoundFile& file : files_below(roots)) {
    if (file.path.extension() == extension) add_zip_members(read_bytes(file.path), file.path.string(), streams);
  }
  return spread(std::move(streams), shop.scale().shipped_streams);
}

// The deflate streams of PNG images below /usr/share.
inline std::vector<CorpusStream> shipped_png_streams(Workshop& shop) {
  std::vector<FoundFile> images = files_below({"/usr/share"});
  std::erase_if(images, [](const FoundFile& file) { return file.path.extension() != ".png"; });
  std::vector<CorpusStream> streams;
  for (const FoundFile& image : spread(std::move(images), shop.scale().shipped_streams)) {
    if (auto stream = png_deflate_stream(read_bytes(image.path))) {
      streams.push_back({image.path.string(), std::move(*stream)});
    }
  }
  return streams;
}

// ---- Families -----------------------------------------------------------------------

// A family's streams, or why there are none on this machine.
using Made = std::expected<std::vector<CorpusStream>, std::string>;

struct Family {
  std::string_view name;
  bool target;  // every stream must be accepted
  std::function<Made(Workshop&)> make;
};

inline Made zlib_streams(Workshop& shop, const std::vector<ZlibSettings>& settings) {
  std::vector<CorpusStream> streams;
  for (std::size_t i = 0; i < shop.inputs().size(); ++i) {
    for (const ZlibSettings& setting : settings) {
      streams.push_back({text(describe(setting), " of ", shop.inputs()[i].name),
                         zlib_deflate(shop.inputs()[i].bytes, setting)});
    }
  }
  return streams;
}

// zlib at levels 1-9 with the default memory level, window and strategy.
inline Made zlib_default_streams(Workshop& shop) {
  std::vector<ZlibSettings> levels;
  for (int level = 1; level <= 9; ++level) levels.push_back({.level = level});
  return zlib_streams(shop, levels);
}

// A sample of zlib's other settings: levels 0-9 × memory levels 1-9 × windows of
// 2^9-2^15 × five strategies, evenly spread over the cross product and over the
// non-empty inputs.
inline Made zlib_settings_streams(Workshop& shop) {
  static constexpr std::array<int, 5> STRATEGIES = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  std::vector<ZlibSettings> cross;
  for (int level = 0; level <= 9; ++level) {
    for (int mem_level = 1; mem_level <= 9; ++mem_level) {
      for (int window_bits = 9; window_bits <= 15; ++window_bits) {
        for (const int strategy : STRATEGIES) cross.push_back({level, mem_level, window_bits, strategy});
      }
    }
  }
  const std::size_t sampled = std::min(shop.scale().sampled_settings, cross.size());
  std::vector<CorpusStream> streams;
  const std::size_t inputs = shop.inputs().size() - 1;  // all but the empty one
  for (std::size_t i = 0; i < sampled; ++i) {
    // A stride prime to the product's dimensions walks every axis evenly.
    const ZlibSettings& setting = cross[i * 997 % cross.size()];
    const Input& input = shop.inputs()[1 + i % inputs];
    if (input.bytes.size() > USUAL_INPUT_LIMIT) continue;
    streams.push_back({text(describe(setting), " of ", input.name), zlib_deflate(input.bytes, setting)});
  }
  return streams;
}

inline std::vector<std::vector<std::string>> level_commands(std::vector<std::string> argv,
                                                            std::initializer_list<int> levels) {
  std::vector<std::vector<std::string>> commands;
  for (const int level : levels) {
    std::vector<std::string> command = argv;
    command.insert(command.begin() + 1, text("-", level));
    commands.push_back(std::move(command));
  }
  return commands;
}

// A family made by running `program` (the first found of `names`).
inline Made with_program(std::initializer_list<std::string_view> names,
                         const std::function<std::vector<CorpusStream>(const std::string&)>& make) {
  const std::optional<fs::path> program = find_any_program(names);
  if (!program) return std::unexpected(text(*names.begin(), " is not installed (scripts/setup.sh installs it)"));
  return make(program->filename().string());
}

inline Made nonempty(std::vector<CorpusStream> streams, std::string_view what) {
  if (streams.empty()) return std::unexpected(text("no ", what, " on this machine (scripts/setup.sh installs some)"));
  return streams;
}

inline const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"zlib", true, zlib_default_streams},
      {"zlib-settings", false, zlib_settings_streams},
      {"gzip", true,
       [](Workshop& shop) {
         return with_program({"gzip"}, [&](const std::string& gzip) {
           return gzip_streams(shop, level_commands({gzip, "-c", "-n"}, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
                               std::numeric_limits<std::size_t>::max());
         });
       }},
      {"pigz", false,
       [](Workshop& shop) {
         return with_program({"pigz"}, [&](const std::string& pigz) {
           auto streams = gzip_streams(shop, level_commands({pigz, "-c", "-n"}, {1, 6, 9}), USUAL_INPUT_LIMIT);
           auto zopfli = gzip_streams(shop, level_commands({pigz, "-c", "-n"}, {11}), SLOW_INPUT_LIMIT);
           streams.insert(streams.end(), std::make_move_iterator(zopfli.begin()), std::make_move_iterator(zopfli.end()));
           return streams;
         });
       }},
      {"zip", false,
       [](Workshop& shop) {
         return with_program({"zip"}, [&](const std::string& zip) {
           return zip_streams(shop, level_commands({zip, "-q", "-X", "{output}", "{input}"}, {1, 6, 9}));
         });
       }},
      {"jar", true,
       [](Workshop& shop) { return nonempty(shipped_zip_streams(shop, {"/usr/share/java"}, ".jar"), "jar files"); }},
      {"whl", true,
       [](Workshop& shop) {
         return nonempty(
             shipped_zip_streams(shop, {"/usr/share/python-wheels", "/usr/lib/python3/dist-packages"}, ".whl"),
             "Python wheels");
       }},
      {"png", true, [](Workshop& shop) { return nonempty(shipped_png_streams(shop), "PNG files"); }},
      {"7z", false,
       [](Workshop& shop) {
         return with_program({"7zz", "7z", "7za"}, [&](const std::string& sevenzip) {
           std::vector<std::vector<std::string>> commands;
           for (const int level : {1, 5, 9}) {
             commands.push_back({sevenzip, "a", "-tzip", "-bd", text("-mx=", level), "{output}", "{input}"});
           }
           return zip_streams(shop, commands);
         });
       }},
      {"libdeflate", false,
       [](Workshop& shop) {
         return with_program({"libdeflate-gzip"}, [&](const std::string& gzip) {
           return gzip_streams(shop, level_commands({gzip, "-c", "-n"}, {1, 6, 9, 12}), USUAL_INPUT_LIMIT);
         });
       }},
      {"zopfli", false,
       [](Workshop& shop) {
         return with_program({"zopfli"}, [&](const std::string& zopfli) {
           return gzip_streams(shop, {{zopfli, "-c", "--gzip", "--i5", "{input}"}}, SLOW_INPUT_LIMIT);
         });
       }},
  };
  return all;
}

inline const Family* find_family(std::string_view name) {
  const auto found = std::ranges::find(families(), name, &Family::name);
  return found == families().end() ? nullptr : &*found;
}

}  // namespace kelp::quillon::corpus
