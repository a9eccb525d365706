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
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "testing/testing.hpp"

namespace kelp::testing {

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

// Why a test that needs the samples skips when they are missing.
inline constexpr const char* NO_JPEG_SAMPLES =
    "needs the photos of lomiri-wallpapers-20.04, cjpeg, djpeg, jpegtran and ImageMagick's convert "
    "(scripts/setup.sh installs them)";

}  // namespace kelp::testing
