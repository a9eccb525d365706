// The boxes of a JPEG XL container, as the tests and the fuzz seeds take streams
// apart: each box is a 32-bit big-endian size (with its 8-byte head; 1: a 64-bit
// size follows the type, 0: the box runs to the end) and a 4-character type.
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

}  // namespace kelp::testing
