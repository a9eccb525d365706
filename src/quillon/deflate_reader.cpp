/*
 * Decodes consecutive deflate blocks into plain bytes and also keeps how they were coded: tokens,
 * tree steps and block bounds. `read_piece` loops over `read_block`, which hands the body to the
 * stored or the Huffman path; these share one bit reader and one output buffer that starts with
 * the history window. A block that runs out of input or over the plain limit is undone and ends
 * the piece before it, provided an earlier block was read. Other errors fail the whole call.
 */
#include "quillon/deflate_reader.hpp"

#include <algorithm>
#include <optional>

#include "quillon/bit_io.hpp"
#include "quillon/deflate_tables.hpp"
#include "quillon/huffman.hpp"

namespace kelp::quillon {
namespace {

constexpr std::size_t WINDOW = 32768;

// Built on first use and then shared, since the fixed codes are the same for every block.
const HuffmanDecoder& fixed_literals() {
  static const HuffmanDecoder decoder(fixed_literal_lengths());
  return decoder;
}
const HuffmanDecoder& fixed_distances() {
  static const HuffmanDecoder decoder(fixed_distance_lengths());
  return decoder;
}

std::unexpected<DeflateError> invalid(const char* message) { return deflate_error(ErrorKind::InvalidDeflate, message); }

// The plain bytes of the piece after the window before it, so that references
// reach into the window directly.
class Output {
 public:
  Output(std::span<const std::uint8_t> window, std::uint64_t stream_position, std::size_t limit)
      : window_size_(std::min(window.size(), WINDOW)),
        history_before_(stream_position),
        limit_(limit) {
    // The reservation beyond the window stops at 1 MiB, so a very large limit does not claim its
    // memory up front; the buffer grows past that as needed.
    bytes_.reserve(window_size_ + std::min<std::size_t>(limit, 1 << 20));
    bytes_.assign(window.end() - static_cast<std::ptrdiff_t>(window_size_), window.end());
  }

  [[nodiscard]] std::size_t produced() const { return bytes_.size() - window_size_; }
  [[nodiscard]] bool over_limit() const { return produced() > limit_; }
  void literal(std::uint8_t byte) { bytes_.push_back(byte); }
  void stored(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  [[nodiscard]] bool reference(unsigned length, unsigned distance) {
    // The first test keeps the reference from reaching before the start of the stream, the second
    // from reaching before the bytes held here, which matters when the given window is shorter
    // than the history. A refused reference appends nothing.
    if (distance > history_before_ + produced() || distance > bytes_.size()) return false;
    std::size_t from = bytes_.size() - distance;
    // Copies one byte at a time because source and target may overlap: distance 1 with length 5
    // repeats the last byte five times. Indexing is used since `push_back` can move the buffer.
    for (unsigned i = 0; i < length; ++i) bytes_.push_back(bytes_[from + i]);
    return true;
  }
  void rewind(std::size_t produced_before) { bytes_.resize(window_size_ + produced_before); }
  // A copy of exactly the piece's bytes: callers keep many small pieces (one per
  // zip member, say) alive together, which the working buffer's spare room would
  // multiply.
  [[nodiscard]] std::vector<std::uint8_t> plain() const {
    return {bytes_.begin() + static_cast<std::ptrdiff_t>(window_size_), bytes_.end()};
  }

 private:
  std::size_t window_size_;
  std::uint64_t history_before_;
  std::size_t limit_;
  std::vector<std::uint8_t> bytes_;
};

// Reads the run-length coded code lengths of a dynamic block and checks that
// they make usable codes.
Expected<std::vector<std::uint8_t>> read_tree(BitReader& bits, DynamicTree& tree) {
  tree.hlit = static_cast<std::uint16_t>(bits.take(5) + 257);
  tree.hdist = static_cast<std::uint8_t>(bits.take(5) + 1);
  tree.hclen = static_cast<std::uint8_t>(bits.take(4) + 4);
  std::array<std::uint8_t, 19> by_symbol{};
  for (unsigned i = 0; i < tree.hclen; ++i) {
    tree.code_length_lengths[i] = static_cast<std::uint8_t>(bits.take(3));
    // The lengths arrive in transmission order, which `tree` keeps, while the decoder needs them
    // by symbol. Symbols beyond the `hclen` sent stay at 0 and have no code.
    by_symbol[CODE_LENGTH_ORDER[i]] = tree.code_length_lengths[i];
  }
  if (tree.hlit > MAX_HLIT || tree.hdist > MAX_HDIST) return invalid("Invalid code length");
  if (!usable_code(by_symbol, false)) return invalid("Invalid code length");

  const HuffmanDecoder code(by_symbol);
  // Literal and distance lengths form one sequence, so a repeat may start in the former and end in
  // the latter. They are split again only after the loop.
  const std::size_t total = std::size_t{tree.hlit} + tree.hdist;
  std::vector<std::uint8_t> lengths;
  lengths.reserve(total);
  while (lengths.size() < total) {
    if (bits.overrun()) return deflate_error(ErrorKind::ShortRead, "Unexpected end of deflate stream");
    const HuffmanDecoder::Entry entry = code.decode(bits.peek());
    if (entry.length == 0) return invalid("Invalid code length");
    bits.skip(entry.length);
    LengthStep step{static_cast<std::uint8_t>(entry.symbol), 1};
    std::uint8_t value = 0;
    if (entry.symbol < 16) {
      value = step.code;
    } else if (entry.symbol == 16) {
      // Symbol 16 repeats the previous length, so it cannot come first.
      if (lengths.empty()) return invalid("Invalid code length");
      value = lengths.back();
      step.count = static_cast<std::uint8_t>(bits.take(2) + 3);
    } else {
      // 17 stands for 3 to 10 zeros and 18 for 11 to 138, so the count still fits in 8 bits.
      step.count = static_cast<std::uint8_t>(entry.symbol == 17 ? bits.take(3) + 3 : bits.take(7) + 11);
    }
    // A repeat that goes past the announced total is an error and is not shortened to fit.
    if (lengths.size() + step.count > total) return invalid("Invalid code length");
    lengths.insert(lengths.end(), step.count, value);
    tree.steps.push_back(step);
  }
  const std::span<const std::uint8_t> literal(lengths.data(), tree.hlit);
  const std::span<const std::uint8_t> distance(lengths.data() + tree.hlit, tree.hdist);
  // A zero length for the end-of-block symbol would leave `read_tokens` without its regular way
  // out.
  if (literal[END_OF_BLOCK] == 0 || !usable_code(literal, false) || !usable_code(distance, true))
    return invalid("Invalid Huffman code lengths");
  return lengths;
}

// Reads the tokens of a Huffman block up to its end-of-block code.
Expected<void> read_tokens(BitReader& bits, const HuffmanDecoder& literals, const HuffmanDecoder& distances,
                           Output& out, std::vector<Token>& tokens) {
  for (;;) {
    if (bits.overrun()) return deflate_error(ErrorKind::ShortRead, "Unexpected end of deflate stream");
    // Tested once per token, so the output can pass the limit by one reference, at most 258 bytes,
    // before this stops it.
    if (out.over_limit()) return deflate_error(ErrorKind::PlainTextLimit, "Plain text limit exceeded");
    const HuffmanDecoder::Entry symbol = literals.decode(bits.peek());
    if (symbol.length == 0) return invalid("Invalid length code");
    bits.skip(symbol.length);
    if (symbol.symbol < END_OF_BLOCK) {
      out.literal(static_cast<std::uint8_t>(symbol.symbol));
      tokens.push_back(Token{});
      continue;
    }
    if (symbol.symbol == END_OF_BLOCK) return {};
    // Symbol 257 is length code 0. The fixed code also assigns bits to 286 and 287, which name no
    // length, hence the check before the tables are indexed.
    const unsigned code = symbol.symbol - 257u;
    if (code >= LENGTH_CODES) return invalid("Invalid length code");
    const unsigned length = LENGTH_BASE[code] + bits.take(LENGTH_EXTRA[code]);
    const HuffmanDecoder::Entry far = distances.decode(bits.peek());
    if (far.length == 0 || far.symbol >= DISTANCE_CODES) return invalid("Invalid distance code");
    bits.skip(far.length);
    const unsigned distance = DISTANCE_BASE[far.symbol] + bits.take(DISTANCE_EXTRA[far.symbol]);
    // Tested before the reference is copied, because zeros read past the end can form a distance
    // that looks valid.
    if (bits.overrun()) return deflate_error(ErrorKind::ShortRead, "Unexpected end of deflate stream");
    if (!out.reference(length, distance)) return invalid("Invalid distance in reference");
    tokens.push_back(Token{static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)});
  }
}

Expected<void> read_stored(BitReader& bits, Output& out, ParsedBlock& block) {
  // Stored data starts on a byte boundary: at bit offset 3 five bits are taken, at offset 0 none.
  // The padding has to be zero because its bits are not kept in the block.
  if (bits.take((8 - bits.position() % 8) % 8) != 0)
    return deflate_error(ErrorKind::NonZeroPadding, "nonzero padding found before uncompressed block");
  const std::uint32_t length = bits.take(16);
  const std::uint32_t complement = bits.take(16);
  if (bits.overrun()) return deflate_error(ErrorKind::ShortRead, "Unexpected end of deflate stream");
  // The length is sent twice, the second time inverted: 5 is followed by 0xFFFA.
  if (length != (~complement & 0xFFFF)) return invalid("Block length mismatch");
  const std::uint64_t start = bits.position() / 8;
  // Must come before `subspan`, which requires the range to lie inside the input.
  if (start + length > bits.input().size())
    return deflate_error(ErrorKind::ShortRead, "Unexpected end of deflate stream");
  out.stored(bits.input().subspan(start, length));
  bits.skip(length * 8);
  if (out.over_limit()) return deflate_error(ErrorKind::PlainTextLimit, "Plain text limit exceeded");
  block.plain_length = length;
  return {};
}

Expected<void> read_block(BitReader& bits, Output& out, ParsedBlock& block) {
  block.final = bits.take(1) == 1;
  const std::uint32_t type = bits.take(2);
  // Without this test, zeros read past the end would pass for the header of a stored block.
  if (bits.overrun()) return deflate_error(ErrorKind::ShortRead, "Unexpected end of deflate stream");
  // The numbers in the stream differ from those of BlockType: stored is 0 here but 1 there, and
  // dynamic is 2 here but 0 there.
  if (type == 0) {
    block.type = BlockType::Stored;
    return read_stored(bits, out, block);
  }
  const std::size_t before = out.produced();
  if (type == 1) {
    block.type = BlockType::Fixed;
    if (auto read = read_tokens(bits, fixed_literals(), fixed_distances(), out, block.tokens); !read) return read;
  } else if (type == 2) {
    block.type = BlockType::Dynamic;
    auto lengths = read_tree(bits, block.tree);
    if (!lengths) return std::unexpected(std::move(lengths).error());
    const std::span<const std::uint8_t> all(*lengths);
    const HuffmanDecoder literals(all.first(block.tree.hlit));
    // `read_tree` returns both sets in one vector, with the distance lengths directly after the
    // `hlit` literal lengths.
    const HuffmanDecoder distances(all.subspan(block.tree.hlit));
    if (auto read = read_tokens(bits, literals, distances, out, block.tokens); !read) return read;
  } else {
    return invalid("Invalid block type");
  }
  block.plain_length = static_cast<std::uint32_t>(out.produced() - before);
  if (out.over_limit()) return deflate_error(ErrorKind::PlainTextLimit, "Plain text limit exceeded");
  return {};
}

// Whether a failed block only means that the piece ends before it.
bool ends_piece(const DeflateError& error) {
  return error.kind == ErrorKind::ShortRead || error.kind == ErrorKind::PlainTextLimit;
}

}  // namespace

Expected<ReadPiece> read_piece(std::span<const std::uint8_t> input, unsigned start_bit,
                               std::span<const std::uint8_t> window, std::uint64_t stream_position,
                               std::size_t plain_limit) {
  BitReader bits(input, start_bit);
  Output out(window, stream_position, plain_limit);
  ReadPiece piece;
  for (;;) {
    // Both positions are saved before the block is touched, so that a block cut short can be
    // undone.
    const std::uint64_t block_start_bit = bits.position();
    const std::size_t produced_before = out.produced();
    ParsedBlock block;
    block.plain_start = stream_position + produced_before;
    auto read = read_block(bits, out, block);
    // A block read past the input's end may have failed on the zeros read there.
    if (!read && bits.overrun()) read = deflate_error(ErrorKind::ShortRead, "Unexpected end of deflate stream");
    if (!read) {
      // With no complete block yet there is nothing to hand back, so even a short read is reported
      // as an error. A successful piece therefore holds at least one block.
      if (!ends_piece(read.error()) || piece.blocks.empty()) return std::unexpected(std::move(read).error());
      // Drops the bytes the partial block produced; its tokens go with the local `block`.
      // `end_bit` then names the bit where that block starts.
      out.rewind(produced_before);
      piece.end_bit = block_start_bit;
      break;
    }
    piece.blocks.push_back(std::move(block));
    piece.end_bit = bits.position();
    // Asks the stored block, since the local one has just been moved from.
    if (piece.blocks.back().final) {
      // The final block's padding is checked but not counted: `end_bit` was set before it and
      // stays right after the block's last bit.
      if (bits.take((8 - bits.position() % 8) % 8) != 0)
        return deflate_error(ErrorKind::NonZeroPadding, "nonzero padding found at end of stream");
      piece.finished = true;
      break;
    }
  }
  piece.plain = out.plain();
  return piece;
}

}  // namespace kelp::quillon
