// The BCJ filter against real code of this machine: its output must be the bytes
// the xz library's x86 filter produces (liblzma serves as the reference here, and
// only here), and the detection must pick out code and leave other content alone.
#include <gtest/gtest.h>
#include <lzma.h>

#include <filesystem>
#include <string>
#include <vector>

#include "packs/bcj.hpp"
#include "testing/testing.hpp"

namespace kelp::packs {
namespace {

// Executables and shared libraries every Debian machine has.
const std::vector<std::filesystem::path>& code_files() {
  static const std::vector<std::filesystem::path> files = {
      "/usr/bin/bash", "/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"};
  return files;
}

// liblzma's x86 filter over `input` as if it started at `position`. The filter
// cannot end a raw filter chain, so it runs before LZMA2, and LZMA2 alone then
// decodes the result to the filtered bytes.
ByteVector xz_x86(Bytes input, std::uint32_t position) {
  lzma_options_bcj bcj{.start_offset = position};
  lzma_options_lzma lzma2{};
  EXPECT_FALSE(lzma_lzma_preset(&lzma2, 0));
  const lzma_filter encode[] = {{LZMA_FILTER_X86, &bcj}, {LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_filter decode[] = {{LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
  ByteVector packed(input.size() + input.size() / 2 + 1024);
  std::size_t packed_len = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(encode, nullptr, input.data(), input.size(), packed.data(), &packed_len, packed.size()),
            LZMA_OK);
  ByteVector out(input.size());
  std::size_t in_pos = 0, out_len = 0;
  EXPECT_EQ(lzma_raw_buffer_decode(decode, nullptr, packed.data(), &in_pos, packed_len, out.data(), &out_len, out.size()),
            LZMA_OK);
  EXPECT_EQ(out_len, input.size());
  return out;
}

TEST(BcjMachineCode, MatchesTheXzFilterAtAnyStartPosition) {
  for (const auto& path : code_files()) {
    const ByteVector file = testing::read_file(path);
    // Pieces from the start, the middle and the end, of several lengths.
    for (const std::size_t at : {std::size_t{0}, file.size() / 2, file.size() - 70'000}) {
      const Bytes piece = Bytes(file).subspan(at, std::min<std::size_t>(65'536 + at % 7, file.size() - at));
      for (const std::uint32_t position : {0u, 1u, 0x400000u, static_cast<std::uint32_t>(at), 0xFFFFFFF0u}) {
        ByteVector ours(piece.begin(), piece.end());
        bcj_x86(ours, position, BcjDirection::Encode);
        ASSERT_TRUE(ours == xz_x86(piece, position)) << path << " at " << at << " position " << position;
        bcj_x86(ours, position, BcjDirection::Decode);
        ASSERT_TRUE(std::ranges::equal(ours, piece)) << path << " at " << at << " position " << position;
      }
    }
  }
}

TEST(BcjMachineCode, MatchesTheXzFilterOnDenseOpcodesOfEveryLength) {
  // Opcodes, sign bytes and other bytes packed close, so that opcodes fall at every
  // offset of a machine word and right before the end of the buffer.
  const ByteVector noise = testing::random_bytes(4096, 31);
  constexpr std::uint8_t ALPHABET[] = {0xE8, 0xE9, 0x00, 0xFF, 0x12, 0xE8, 0x00, 0xFF};
  for (std::size_t length = 1; length <= 96; ++length) {
    for (std::size_t variant = 0; variant < 8; ++variant) {
      ByteVector input(length);
      for (std::size_t i = 0; i < length; ++i) input[i] = ALPHABET[(noise[(variant * 97 + i) % noise.size()] + variant) % 8];
      for (const std::uint32_t position : {0u, 3u, 0xFFFFFFFDu}) {
        ByteVector ours = input;
        bcj_x86(ours, position, BcjDirection::Encode);
        ASSERT_TRUE(ours == xz_x86(input, position)) << "length " << length << " variant " << variant;
        bcj_x86(ours, position, BcjDirection::Decode);
        ASSERT_TRUE(ours == input) << "length " << length << " variant " << variant;
      }
    }
  }
}

// The share of `chunk_len`-byte chunks of `bytes` that look like code.
double share_detected(Bytes bytes, std::size_t chunk_len) {
  std::size_t detected = 0, chunks = 0;
  for (std::size_t at = 0; at + chunk_len <= bytes.size(); at += chunk_len, ++chunks) {
    detected += looks_like_x86(bytes.subspan(at, chunk_len));
  }
  return chunks == 0 ? 0 : static_cast<double>(detected) / static_cast<double>(chunks);
}

TEST(LooksLikeX86, FindsCodeInExecutablesAndNothingElsewhere) {
  for (const auto& path : code_files()) {
    // Most 16 KiB chunks of an executable are code; headers, tables and strings are not.
    EXPECT_GT(share_detected(testing::read_file(path), 16384), 0.5) << path;
  }
  EXPECT_EQ(share_detected(testing::read_file("/usr/share/common-licenses/GPL-3"), 4096), 0.0);
  EXPECT_EQ(share_detected(ByteVector(1 << 20, 0), 4096), 0.0);
  EXPECT_EQ(share_detected(ByteVector(1 << 20, 0xE8), 4096), 0.0);
  for (const std::size_t n : {5u, 16u, 79u}) EXPECT_FALSE(looks_like_x86(ByteVector(n, 0xE8))) << n;
}

}  // namespace
}  // namespace kelp::packs
