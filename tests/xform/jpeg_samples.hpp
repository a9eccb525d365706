// JPEG files for the tests of the JPEG transform, made at test time from the
// photos of Debian's lomiri-wallpapers-20.04 package with libjpeg-turbo's cjpeg and
// jpegtran and ImageMagick's convert (scripts/setup.sh installs all of them), once
// per test program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jxl_streams.hpp"
#include "support/bytes.hpp"
#include "testing/testing.hpp"
#include "xform/jpeg.hpp"

namespace kelp::testing {

// The JPEG workers of every test program that includes this header are the kelp
// binary under test: a test program cannot serve as one itself.
inline const bool JPEG_WORKERS_ARE_KELP = [] {
  xform::set_jpeg_worker_program(kelp_binary());
  return true;
}();

inline const std::filesystem::path PHOTO_FOLDER = "/usr/share/backgrounds";

// The photos of lomiri-wallpapers-20.04, largest last.
inline std::vector<std::filesystem::path> debian_photos() {
  std::vector<std::filesystem::path> photos;
  std::error_code ignored;
  for (const auto& item : std::filesystem::directory_iterator(PHOTO_FOLDER, ignored)) {
    if (item.path().extension() == ".jpg") photos.push_back(item.path());
  }
  std::ranges::sort(photos, {}, [](const auto& path) { return std::filesystem::file_size(path); });
  return photos;
}

// A JPEG file made by a tool, and whether libjxl is expected to transcode it.
struct JpegSample {
  std::string name;
  ByteVector bytes;
  bool transcodable = true;
};

// The commands that make the samples, run in a folder holding "photo.jpg" (a
// Debian photo) and "image.ppm" (it, scaled down); each writes "out.jpg".
struct SampleRecipe {
  const char* name;
  const char* command;
  bool transcodable;
};

inline constexpr SampleRecipe SAMPLE_RECIPES[] = {
    {"cjpeg q50 4:2:0", "cjpeg -quality 50 -sample 2x2 image.ppm > out.jpg", true},
    {"cjpeg q75 4:2:2", "cjpeg -quality 75 -sample 2x1 image.ppm > out.jpg", true},
    {"cjpeg q90 4:4:4", "cjpeg -quality 90 -sample 1x1 image.ppm > out.jpg", true},
    {"cjpeg q100 4:4:4", "cjpeg -quality 100 -sample 1x1 image.ppm > out.jpg", true},
    {"cjpeg grayscale", "cjpeg -quality 85 -grayscale image.ppm > out.jpg", true},
    {"cjpeg progressive", "cjpeg -quality 85 -progressive image.ppm > out.jpg", true},
    {"cjpeg restart rows", "cjpeg -quality 85 -restart 2 image.ppm > out.jpg", true},
    {"cjpeg restart blocks", "cjpeg -quality 85 -restart 7B image.ppm > out.jpg", true},
    {"cjpeg optimized tables", "cjpeg -quality 80 -optimize image.ppm > out.jpg", true},
    {"convert q88 4:2:2", "convert image.ppm -quality 88 -sampling-factor 4:2:2 out.jpg", true},
    {"convert progressive", "convert image.ppm -quality 70 -interlace JPEG out.jpg", true},
    {"jpegtran photo crop", "jpegtran -crop 960x640+0+0 -copy all photo.jpg > out.jpg", true},
    {"jpegtran progressive crop", "jpegtran -crop 960x640+0+0 -progressive photo.jpg > out.jpg", true},
    {"cjpeg arithmetic", "cjpeg -quality 85 -arithmetic image.ppm > out.jpg", false},
};

// An APP1 segment holding a small Exif block (a little-endian TIFF header and an
// IFD with one entry, the orientation).
inline ByteVector exif_segment() {
  const std::uint8_t tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0,            // header, IFD at 8
                               1, 0,                                     // one entry
                               0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,  // orientation = 6
                               0, 0, 0, 0};                              // no next IFD
  ByteVector segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  append_bytes(segment, tiff);
  const auto length = static_cast<std::uint16_t>(segment.size() - 2);
  segment[2] = static_cast<std::uint8_t>(length >> 8);
  segment[3] = static_cast<std::uint8_t>(length);
  return segment;
}

// `jpeg` with an Exif segment right after its start marker.
inline ByteVector with_exif(Bytes jpeg) {
  ByteVector out(jpeg.begin(), jpeg.begin() + 2);
  append_bytes(out, exif_segment());
  append_bytes(out, jpeg.subspan(2));
  return out;
}

// `jpeg` with bytes after its end marker, as some cameras and editors leave them.
inline ByteVector with_trailing_bytes(Bytes jpeg) {
  ByteVector out(jpeg.begin(), jpeg.end());
  append_bytes(out, as_bytes("trailing bytes after the end of image"));
  append_bytes(out, random_bytes(300, 7));
  return out;
}

inline bool shell(const std::filesystem::path& folder, const std::string& command) {
  return std::system(("cd '" + folder.string() + "' && " + command + " 2>/dev/null").c_str()) == 0;
}

inline bool have_jpeg_tools() {
  return std::system("(command -v cjpeg && command -v djpeg && command -v jpegtran && command -v convert) >/dev/null") ==
         0;
}

// The samples, made once from the smallest Debian photo; empty when the photos or
// tools are missing (the tests then skip).
inline const std::vector<JpegSample>& jpeg_samples() {
  static const std::vector<JpegSample> samples = [] {
    std::vector<JpegSample> made;
    const auto photos = debian_photos();
    if (photos.empty() || !have_jpeg_tools()) return made;
    const TempDir folder;
    std::filesystem::copy_file(photos.front(), folder / "photo.jpg");
    if (!shell(folder.path(), "djpeg -scale 1/4 photo.jpg > image.ppm")) return made;
    for (const SampleRecipe& recipe : SAMPLE_RECIPES) {
      std::filesystem::remove(folder / "out.jpg");
      if (!shell(folder.path(), recipe.command)) ADD_FAILURE() << "cannot make " << recipe.name;
      else made.push_back({recipe.name, read_file(folder / "out.jpg"), recipe.transcodable});
    }
    const ByteVector plain = made.at(1).bytes;
    made.push_back({"Exif", with_exif(plain), true});
    made.push_back({"trailing bytes", with_trailing_bytes(plain), true});
    return made;
  }();
  return samples;
}

// An 8 x 8 grey JPEG made by cjpeg, of under 300 bytes; empty when the tools are
// missing.
inline const ByteVector& tiny_jpeg() {
  static const ByteVector jpeg = [] {
    const TempDir folder;
    write_file(folder / "dot.pgm", "P5 8 8 255\n" + std::string(64, '\x80'));
    if (!shell(folder.path(), "cjpeg -grayscale -quality 50 -optimize dot.pgm > dot.jpg")) return ByteVector();
    return read_file(folder / "dot.jpg");
  }();
  return jpeg;
}

// `jpeg` grown to `size` bytes by a comment segment (of at most 65535 bytes) after
// its start marker.
inline ByteVector with_comment(Bytes jpeg, std::size_t size) {
  const std::size_t length = size - jpeg.size() - 2;  // of the segment after its marker
  ByteVector out = {0xFF, 0xD8, 0xFF, 0xFE, static_cast<std::uint8_t>(length >> 8),
                    static_cast<std::uint8_t>(length)};
  out.resize(out.size() + length - 2, 'c');
  append_bytes(out, jpeg.subspan(2));
  return out;
}

// `tiny_jpeg()` grown to `size` bytes, its frame header declaring `width` x
// `height` pixels instead of 8 x 8.
inline ByteVector tiny_jpeg_declaring(std::uint16_t width, std::uint16_t height, std::size_t size) {
  ByteVector jpeg = with_comment(tiny_jpeg(), size);
  // The baseline frame header: FF C0, its length, 8 bits a sample, height, width.
  const std::uint8_t frame[] = {0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8};
  const auto found = std::ranges::search(jpeg, frame);
  if (found.empty()) throw std::runtime_error("no frame header for 8 x 8 pixels");
  const auto at = static_cast<std::size_t>(found.begin() - jpeg.begin());
  jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
  jpeg[at + 6] = static_cast<std::uint8_t>(height);
  jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
  jpeg[at + 8] = static_cast<std::uint8_t>(width);
  return jpeg;
}

// A stored stream that crashes libjxl 0.7's decoder (a segmentation fault, or
// "double free or corruption"), and the JPEG it poses as the stream of: the JPEG
// XL container of a colour JPEG, with the JPEG reconstruction box ("jbrd") of the
// greyscale JPEG of the same picture, both made by cjpeg from the smallest Debian
// photo scaled to 1024 x 576. Empty when the photos or tools are missing.
struct CrashingStream {
  ByteVector stream;
  ByteVector jpeg;
};

// Whether `reason` is how restoring the crashing stream fails: its worker
// crashes, or, where libjxl's stray writes hit memory that holds nothing the
// worker checks (a large block of its pool, or a gap between blocks of a
// sanitizer's allocator), the stream fails as damaged or rebuilds a JPEG other
// than its record's, as the blocks lie.
inline bool is_crashing_stream_failure(std::string_view reason) {
  return reason == "jpeg decoder crashed" || reason.starts_with("jpeg decode failed: ") ||
         reason.starts_with("transformed file");
}

inline const CrashingStream& crashing_stream() {
  static const CrashingStream crashing = [] {
    CrashingStream made;
    const auto photos = debian_photos();
    if (photos.empty() || !have_jpeg_tools()) return made;
    const TempDir folder;
    std::filesystem::copy_file(photos.front(), folder / "photo.jpg");
    if (!shell(folder.path(), "djpeg -scale 1/4 photo.jpg > image.ppm && cjpeg -quality 85 image.ppm > colour.jpg && "
                              "cjpeg -quality 85 -grayscale image.ppm > grey.jpg")) {
      ADD_FAILURE() << "cannot make the colour and greyscale JPEGs";
      return made;
    }
    const auto colour = xform::encode_jpeg(read_file(folder / "colour.jpg"));
    made.jpeg = read_file(folder / "grey.jpg");
    const auto grey = xform::encode_jpeg(made.jpeg);
    if (!colour || !grey) {
      ADD_FAILURE() << "cannot transcode the colour and greyscale JPEGs";
      return made;
    }
    made.stream = with_boxes_of(*colour, *grey, "jbrd");
    return made;
  }();
  return crashing;
}

// Why a test that needs the samples skips when they are missing.
inline constexpr const char* NO_JPEG_SAMPLES =
    "needs the photos of lomiri-wallpapers-20.04, cjpeg, djpeg, jpegtran and ImageMagick's convert "
    "(scripts/setup.sh installs them)";

}  // namespace kelp::testing
