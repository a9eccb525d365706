// JPEG XL streams taken apart and made up, for the tests and the fuzz seeds: the
// boxes of a container, each a 32-bit big-endian size (with its 8-byte head; 1: a
// 64-bit size follows the type, 0: the box runs to the end) and a 4-character
// type; and a bare codestream that declares an image size and nothing else.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.hpp"

namespace kelp::testing {

struct JxlBox {
  std::string type;
  std::size_t offset = 0;  // of its head
  std::size_t size = 0;    // with its head
};

// The boxes of `container`; throws when it is not a sequence of boxes.
inline std::vector<JxlBox> jxl_boxes(Bytes container) {
  std::vector<JxlBox> boxes;
  for (std::size_t at = 0; at < container.size();) {
    if (container.size() - at < 8) throw std::runtime_error("box head cut short");
    std::uint64_t size = load_be<std::uint32_t>(container.data() + at);
    if (size == 1) {
      if (container.size() - at < 16) throw std::runtime_error("box head cut short");
      size = load_be<std::uint64_t>(container.data() + at + 8);
    } else if (size == 0) {
      size = container.size() - at;
    }
    if (size < 8 || size > container.size() - at) throw std::runtime_error("box size out of the container");
    boxes.push_back({std::string(reinterpret_cast<const char*>(container.data() + at + 4), 4), at,
                     static_cast<std::size_t>(size)});
    at += static_cast<std::size_t>(size);
  }
  return boxes;
}

// `container` with its boxes of type `type` replaced by those of `donor`, where
// the first of them stood.
inline ByteVector with_boxes_of(Bytes container, Bytes donor, std::string_view type) {
  ByteVector donated;
  for (const JxlBox& box : jxl_boxes(donor)) {
    if (box.type == type) append_bytes(donated, donor.subspan(box.offset, box.size));
  }
  if (donated.empty()) throw std::runtime_error("the donor has no box " + std::string(type));
  ByteVector out;
  bool placed = false;
  for (const JxlBox& box : jxl_boxes(container)) {
    if (box.type != type) {
      append_bytes(out, container.subspan(box.offset, box.size));
    } else if (!placed) {
      append_bytes(out, donated);
      placed = true;
    }
  }
  if (!placed) throw std::runtime_error("the container has no box " + std::string(type));
  return out;
}

// A JPEG XL codestream that declares a `width` x `height` image (each from 1 to
// 2^30) and holds nothing else: the signature FF 0A, a size header with both
// sizes given, the default image metadata, and zero bytes. Its bits are written
// from the lowest of each byte up; a size is a 2-bit selector, then the size less
// one in 9, 13, 18 or 30 bits.
inline ByteVector jxl_declaring(std::uint32_t width, std::uint32_t height) {
  ByteVector stream = {0xFF, 0x0A};
  unsigned used = 8;  // bits of the last byte
  const auto put = [&](std::uint32_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i, ++used) {
      if (used == 8) {
        stream.push_back(0);
        used = 0;
      }
      stream.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << used);
    }
  };
  const auto put_size = [&](std::uint32_t size) {
    const unsigned widths[] = {9, 13, 18, 30};
    std::uint32_t selector = 0;
    while (selector < 3 && size - 1 >= (1u << widths[selector])) ++selector;
    put(selector, 2);
    put(size - 1, widths[selector]);
  };
  put(0, 1);  // not a small image
  put_size(height);
  put(0, 3);  // no aspect ratio: the width follows
  put_size(width);
  put(1, 1);  // default image metadata
  stream.resize(stream.size() + 16, 0);
  return stream;
}

// `container` with the height in its codestream's size header changed to
// `height` (at most 8192), in place: the header must give the height in 13 bits
// (of 513 to 8192 pixels), as it does for the samples' 1024 x 576 images, whose
// width follows from the height by a 16:9 aspect ratio. The codestream begins in
// the first "jxlc" or "jxlp" box (after a jxlp box's 4-byte index).
inline ByteVector with_declared_height(Bytes container, std::uint32_t height) {
  ByteVector out(container.begin(), container.end());
  for (const JxlBox& box : jxl_boxes(container)) {
    if (box.type != "jxlc" && box.type != "jxlp") continue;
    const std::size_t header = box.offset + 8 + (box.type == "jxlp" ? 4 : 0) + 2;  // past FF 0A
    std::uint32_t bits = load_le<std::uint32_t>(out.data() + header);
    // Not small (bit 0), selector 1 (bits 1 and 2), then the height less one.
    if ((bits & 7) != 2 || height < 513 || height > 8192) throw std::runtime_error("no 13-bit height to change");
    bits = (bits & ~(std::uint32_t{0x1FFF} << 3)) | ((height - 1) << 3);
    store_le(out.data() + header, bits);
    return out;
  }
  throw std::runtime_error("no codestream box");
}

}  // namespace kelp::testing
