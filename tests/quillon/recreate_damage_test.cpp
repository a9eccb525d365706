// Re-creation from damaged data: an archive's correction or plain bytes may be
// corrupt, and re-creation must then fail cleanly or give other bytes, never read
// or write out of bounds (these tests run under AddressSanitizer in CI). The
// pieces come from real zlib streams of real files, analysed as kelp does.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "quillon/corpus/round_trip.hpp"
#include "quillon/corpus/streams.hpp"

namespace kelp::quillon::corpus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Damaged variants of one byte string, each with what was done to it.
struct Damage {
  std::string what;
  Bytes bytes;
};

// Evenly spread positions in [0, n), at most `count` of them.
std::vector<std::size_t> spread_positions(std::size_t n, std::size_t count) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < std::min(n, count); ++i) positions.push_back(i * n / std::min(n, count));
  return positions;
}

std::vector<Damage> bit_flips(const Bytes& bytes, std::size_t count) {
  std::vector<Damage> damages;
  for (const std::size_t bit : spread_positions(bytes.size() * 8, count)) {
    Bytes flipped = bytes;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    damages.push_back({text("bit ", bit, " flipped"), std::move(flipped)});
  }
  return damages;
}

std::vector<Damage> truncations(const Bytes& bytes, std::size_t count) {
  std::vector<Damage> damages;
  for (const std::size_t length : spread_positions(bytes.size(), count)) {
    damages.push_back({text("cut to ", length, " bytes"), Bytes(bytes.begin(), bytes.begin() + length)});
  }
  if (!bytes.empty()) damages.push_back({"last byte cut", Bytes(bytes.begin(), bytes.end() - 1)});
  return damages;
}

std::vector<Damage> extensions(const Bytes& bytes) {
  std::vector<Damage> damages;
  for (const Bytes& tail : {Bytes{0x00}, Bytes{0xFF}, Bytes(300, 0x5A), Bytes{0x80, 0x01, 0xFE, 0x7F}}) {
    Bytes longer = bytes;
    longer.insert(longer.end(), tail.begin(), tail.end());
    damages.push_back({text(tail.size(), " bytes appended"), std::move(longer)});
  }
  return damages;
}

std::vector<Damage> all_damages(const Bytes& bytes, std::size_t flips, std::size_t cuts) {
  std::vector<Damage> damages = bit_flips(bytes, flips);
  for (std::vector<Damage> more : {truncations(bytes, cuts), extensions(bytes)}) {
    for (Damage& damage : more) damages.push_back(std::move(damage));
  }
  return damages;
}

// A stream analysed into one piece, and its original bytes.
struct Analysed {
  std::string name;
  Bytes deflate;
  AnalysedPiece piece;
};

// Real zlib streams of real files that analysis accepts in one piece, one per
// setting, the settings covering dynamic, fixed and stored blocks, lazy and greedy
// matching, and each setting starting its search for an input at another file.
const std::vector<Analysed>& analysed_streams() {
  static const std::vector<Analysed> streams = [] {
    const std::vector<ZlibSettings> settings = {
        {.level = 6}, {.level = 1}, {.level = 9}, {.level = 0}, {.level = 6, .strategy = Z_FIXED},
        {.level = 6, .strategy = Z_HUFFMAN_ONLY}};
    std::vector<Analysed> accepted;
    const std::vector<Input> inputs = system_inputs();
    for (std::size_t s = 0; s < settings.size(); ++s) {
      const ZlibSettings& setting = settings[s];
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Input& input = inputs[(s + i) % inputs.size()];
        if (input.bytes.size() < KIB || input.bytes.size() > 128 * KIB) continue;
        Bytes deflate = zlib_deflate(input.bytes, setting);
        Expected<AnalysedStream> analysed = analyse_stream(deflate);
        const std::string name = describe(setting) + " of " + input.name;
        if (!analysed || analysed->pieces.size() != 1) {
          std::cout << "not analysed, left out: " << name << '\n';
          continue;
        }
        accepted.push_back({name, std::move(deflate), std::move(analysed->pieces.front())});
        break;
      }
    }
    return accepted;
  }();
  return streams;
}

// Re-creates one part from `plain` and `corrections` with a fresh state; nothing
// when re-creation fails.
std::optional<Bytes> recreate_once(const Bytes& plain, const Bytes& corrections) {
  StreamState state;
  Expected<Bytes> part = recreate(state, plain, corrections);
  if (!part) return std::nullopt;
  return std::move(*part);
}

TEST(RecreateDamage, UndamagedPiecesRecreateTheirStreams) {
  ASSERT_FALSE(analysed_streams().empty()) << "analysis accepted none of the streams";
  for (const Analysed& stream : analysed_streams()) {
    EXPECT_EQ(recreate_once(stream.piece.plain, stream.piece.corrections), stream.deflate) << stream.name;
  }
}

// Corrections whose length changed are always noticed: re-creation fails or gives
// other bytes.
TEST(RecreateDamage, DamagedCorrectionsFailOrGiveOtherBytes) {
  for (const Analysed& stream : analysed_streams()) {
    std::vector<Damage> damages = truncations(stream.piece.corrections, 128);
    for (Damage& damage : extensions(stream.piece.corrections)) damages.push_back(std::move(damage));
    for (const Damage& damage : damages) {
      const std::optional<Bytes> part = recreate_once(stream.piece.plain, damage.bytes);
      EXPECT_TRUE(!part || *part != stream.deflate) << stream.name << ", corrections " << damage.what;
    }
  }
}

// Corrections are not checksummed: a flipped bit may go unnoticed (a coder's
// trailing bits, a parameter the stream does not use), so a flip needs only a clean
// outcome; that some flips are noticed shows the damage reaches the decoder.
TEST(RecreateDamage, FlippedCorrectionBitsFailCleanlyOrGoUnnoticed) {
  for (const Analysed& stream : analysed_streams()) {
    std::size_t noticed = 0, unnoticed = 0;
    for (const Damage& damage : bit_flips(stream.piece.corrections, 512)) {
      const std::optional<Bytes> part = recreate_once(stream.piece.plain, damage.bytes);
      (part && *part == stream.deflate ? unnoticed : noticed) += 1;
    }
    EXPECT_GT(noticed, 0u) << stream.name << ": no flipped bit of " << stream.piece.corrections.size()
                           << " correction bytes was noticed";
    std::cout << stream.name << ": of " << noticed + unnoticed << " flipped bits, " << unnoticed
              << " went unnoticed\n";
  }
}

TEST(RecreateDamage, DamagedPlainDataFailsOrGivesOtherBytes) {
  for (const Analysed& stream : analysed_streams()) {
    std::vector<Damage> damages = all_damages(stream.piece.plain, 64, 8);
    for (const Analysed& other : analysed_streams()) {
      if (other.piece.plain != stream.piece.plain) damages.push_back({"another stream's plain data", other.piece.plain});
    }
    for (const Damage& damage : damages) {
      const std::optional<Bytes> part = recreate_once(damage.bytes, stream.piece.corrections);
      EXPECT_TRUE(!part || *part != stream.deflate) << stream.name << ", plain data " << damage.what;
    }
  }
}

TEST(RecreateDamage, EmptyOrForeignCorrectionsFailCleanly) {
  for (const Analysed& stream : analysed_streams()) {
    EXPECT_FALSE(recreate_once(stream.piece.plain, {})) << stream.name;
    for (const Analysed& other : analysed_streams()) {
      const std::optional<Bytes> part = recreate_once(stream.piece.plain, other.piece.corrections);
      if (&other != &stream) {
        EXPECT_TRUE(!part || *part != stream.deflate) << stream.name << " with the corrections of " << other.name;
      }
    }
  }
}

}  // namespace
}  // namespace kelp::quillon::corpus
