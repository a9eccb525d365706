// Raw deflate streams made by zlib, the compressor quillon must model best.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace kelp::quillon::testing {

struct ZlibSettings {
  int level = 6;
  int memory_level = 8;
  int window_bits = 15;
  int strategy = Z_DEFAULT_STRATEGY;
};

// `plain` deflated by zlib without a zlib or gzip wrapper.
inline std::vector<std::uint8_t> zlib_deflate(std::span<const std::uint8_t> plain, ZlibSettings settings = {}) {
  z_stream stream{};
  if (deflateInit2(&stream, settings.level, Z_DEFLATED, -settings.window_bits, settings.memory_level,
                   settings.strategy) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::vector<std::uint8_t> out(deflateBound(&stream, plain.size()) + 64);
  stream.next_in = const_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Text-like bytes with the repeats real files have: words drawn from a small
// vocabulary, with numbers, so that every match length and distance occurs.
inline std::vector<std::uint8_t> sample_text(std::size_t size, std::uint64_t seed) {
  static constexpr const char* words[] = {"the ", "deflate ", "stream ", "of ", "kelp ", "archive ", "chunk ",
                                          "pack ", "index ", "and ", "a ", "to ", "restore ", "bytes\n", "{\n",
                                          "}\n", "return ", "value; ", "int ", "for (", "i = 0; ", "++i) "};
  std::vector<std::uint8_t> out;
  out.reserve(size);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const char* word = words[state % std::size(words)];
    if (state % 23 == 0) {
      for (char c : std::to_string(state % 100000)) out.push_back(static_cast<std::uint8_t>(c));
    }
    for (const char* c = word; *c != 0 && out.size() < size; ++c) out.push_back(static_cast<std::uint8_t>(*c));
  }
  return out;
}

// Binary-like bytes: records of little-endian counters and flags with every byte
// value occurring, as in executables and tables.
inline std::vector<std::uint8_t> sample_binary(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> out;
  out.reserve(size);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint32_t record = 0; out.size() < size; ++record) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::uint32_t fields[] = {record, static_cast<std::uint32_t>(state % 7), 0xFFFFFF00u | (record & 0xFF),
                                    static_cast<std::uint32_t>(state >> 40)};
    for (std::uint32_t field : fields)
      for (unsigned i = 0; i < 4 && out.size() < size; ++i) out.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
  }
  return out;
}

}  // namespace kelp::quillon::testing
