/*
 * Walks the deflate blocks of one piece of a stream and turns them into differences from what a
 * replayed compressor predicts, or reads those differences back and writes the original bits. One
 * walk template serves both directions: a side object either records a value against its
 * prediction or restores it, and the walk continues from the actual value it returns. Both
 * directions must therefore ask for the same values in the same order and leave the shared replay
 * in the same state after each token. A block goes type first, then tokens or stored bytes, then
 * code lengths, then the final flag.
 */
#include "quillon/walk.hpp"

#include <algorithm>
#include <string>

#include "quillon/corrections.hpp"
#include "quillon/deflate_tables.hpp"
#include "quillon/expected_try.hpp"
#include "quillon/huffman.hpp"

namespace kelp::quillon {
namespace {

// Also the predicted length of a stored block, so a full one codes as no difference.
constexpr std::uint32_t MAX_STORED = 65535;
constexpr unsigned MIN_LENGTH = 3;
constexpr unsigned MAX_LENGTH = 258;
constexpr unsigned LITERAL_LIMIT = 15;      // longest literal/length and distance code
constexpr unsigned CODE_LENGTH_LIMIT = 7;   // longest code-length code
// Blocks that produce nothing can follow each other without end in damaged data;
// no compressor writes this many in a row.
constexpr unsigned MAX_EMPTY_BLOCKS = 4096;

std::unexpected<DeflateError> failed() { return deflate_error(ErrorKind::InvalidDeflate, "Reconstruction failed"); }

// Analysis: the actual values are known and the differences are written down.
class Coding {
 public:
  // Read by the walk at compile time to decide whether tokens and steps have to be collected into
  // the block or are already held by the caller's.
  static constexpr bool rebuilding = false;

  // Records actual against predicted and hands back actual, so the walk goes on from the real
  // value even where the prediction was wrong.
  Expected<std::uint32_t> signed_value(Kind kind, std::uint32_t predicted, std::uint32_t actual) {
    out_.push(kind, signed_difference(actual, predicted));
    return actual;
  }
  Expected<bool> flag(Kind kind, bool actual) {
    out_.push(kind, actual ? 1 : 0);
    return actual;
  }
  Expected<std::uint32_t> count(Kind kind, std::uint32_t actual) {
    out_.push(kind, actual);
    return actual;
  }
  // A reference's distance: 0 when it is the predicted one (`predicted` 0: there
  // is none), otherwise its rank among the chain entries that match as long.
  Expected<std::uint16_t> distance(ReplayCompressor& replay, Kind kind, std::uint16_t length,
                                   std::uint16_t predicted, std::uint16_t actual) {
    if (predicted != 0 && actual == predicted) {
      out_.push(kind, 0);
      return actual;
    }
    // Ranks count from 1. With a prediction, 0 is taken to mean "as predicted", so rank 3 is
    // written as 3; without one, 0 is free and rank 3 is written as 2. The rebuilding side undoes
    // exactly this shift.
    const std::uint32_t hops = QUILLON_TRY(replay.hops(length, actual));
    out_.push(kind, predicted != 0 ? hops : hops - 1);
    return actual;
  }
  [[nodiscard]] std::vector<std::uint8_t> finish() && { return std::move(out_).finish(); }

 private:
  CorrectionWriter out_;
};

// Re-creation: the differences are read back and the actual values rebuilt.
class Rebuilding {
 public:
  static constexpr bool rebuilding = true;

  explicit Rebuilding(std::span<const std::uint8_t> coded) : in_(coded) {}

  // Mirrors the analysis side's signature so that the walk compiles against both; the third
  // argument is a placeholder here. A difference that cannot be applied to the prediction ends the
  // reconstruction.
  Expected<std::uint32_t> signed_value(Kind kind, std::uint32_t predicted, std::uint32_t /*unknown*/) {
    std::uint32_t actual = 0;
    if (!apply_difference(predicted, in_.next(kind), actual)) return failed();
    return actual;
  }
  Expected<bool> flag(Kind kind, bool /*unknown*/) {
    const std::uint32_t value = in_.next(kind);
    // Analysis writes only 0 or 1 for a flag, so a larger number means the corrections do not
    // belong to this walk.
    if (value > 1) return failed();
    return value == 1;
  }
  Expected<std::uint32_t> count(Kind kind, std::uint32_t /*unknown*/) { return in_.next(kind); }
  Expected<std::uint16_t> distance(ReplayCompressor& replay, Kind kind, std::uint16_t length,
                                   std::uint16_t predicted, std::uint16_t /*unknown*/) {
    const std::uint32_t value = in_.next(kind);
    if (predicted != 0 && value == 0) return predicted;
    // Widened to 64 bits before adding 1: a coded 0xFFFFFFFF would otherwise wrap to rank 0, which
    // is outside the ranks counted from 1. The next line rejects it instead.
    const std::uint64_t rank = predicted != 0 ? std::uint64_t{value} : std::uint64_t{value} + 1;
    if (rank > 0xFFFFFFFF) return failed();
    return replay.hop_match(length, static_cast<std::uint32_t>(rank));
  }

 private:
  CorrectionReader in_;
};

// The block type a stream's strategy predicts: dynamic, unless every block of the
// first piece was fixed or stored.
std::uint32_t predicted_type(const DeflateParams& params) {
  if (params.strategy == 2) return static_cast<std::uint32_t>(BlockType::Fixed);
  if (params.strategy == 3) return static_cast<std::uint32_t>(BlockType::Stored);
  return static_cast<std::uint32_t>(BlockType::Dynamic);
}

// Symbol frequencies of a block's tokens, end-of-block counted once.
struct Frequencies {
  std::array<std::uint32_t, LITERAL_LENGTH_SYMBOLS> literal{};
  std::array<std::uint32_t, DISTANCE_CODES> distance{};
};

// Expects plain to start at the first token's byte, because a literal token carries no value and
// its byte is looked up by position. A literal moves the position by its length just as a
// reference does.
Frequencies count_symbols(std::span<const Token> tokens, std::span<const std::uint8_t> plain) {
  Frequencies f;
  std::size_t position = 0;
  for (const Token& token : tokens) {
    if (token.is_literal()) {
      ++f.literal[plain[position]];
    } else {
      ++f.literal[257 + length_code(token.length)];
      ++f.distance[distance_code(token.distance)];
    }
    position += token.length;
  }
  ++f.literal[END_OF_BLOCK];
  return f;
}

// The step kind the code lengths predict at `at` (0 plain, or repeat code 16, 17
// or 18), given the predicted length at the previous step's start (-1 before the
// first step).
std::uint32_t predicted_step_kind(std::span<const std::uint8_t> predicted, std::size_t at, int previous) {
  const std::size_t left = predicted.size() - at;
  const std::uint8_t value = predicted[at];
  // The last length has no room for a run, so it is predicted as plain whatever its value.
  if (left == 1) return 0;
  if (value != 0) {
    // A repeat of a nonzero length needs an earlier length to copy and at least three left. For
    // lengths 8 8 8 8, the first step is predicted plain because previous is -1; at the second,
    // previous is 8 and three 8s follow, which gives code 16.
    if (previous < 0 || left < 3) return 0;
    for (std::size_t i = 0; i < 3; ++i)
      if (predicted[at + i] != previous) return 0;
    return 16;
  }
  // Counting stops at 11 because that is already enough for code 18. Runs of 3 to 10 zeros give
  // 17, and one or two zeros are predicted as plain steps.
  std::size_t zeros = 0;
  while (zeros < std::min<std::size_t>(left, 11) && predicted[at + zeros] == 0) ++zeros;
  if (zeros == 11) return 18;
  return zeros >= 3 ? 17 : 0;
}

// The count a repeat step of `code` predicts at `at`.
std::uint32_t predicted_step_count(std::span<const std::uint8_t> predicted, std::size_t at, std::uint32_t code) {
  // The code passed in is the step's actual one, which may not suit the predicted lengths here.
  // The first 3 or 11 entries are therefore taken for granted and the result is at least the
  // code's minimum, even when fewer entries are left; the caller checks the corrected count
  // against the space.
  const std::size_t left = predicted.size() - at;
  if (code == 16) {
    std::uint32_t count = 3;
    while (count < 6 && count < left && predicted[at + count] == predicted[at]) ++count;
    return count;
  }
  const std::size_t first = code == 17 ? 3 : 11;
  const std::size_t last = std::min<std::size_t>(left, code == 17 ? 10 : 138);
  std::size_t count = last;
  // Finds the first nonzero length past the minimum run. For code 17 with five zeros and then a 7,
  // offsets 3 and 4 pass and offset 5 stops the scan, predicting a count of 5.
  for (std::size_t offset = first; offset < last; ++offset) {
    if (predicted[at + offset] != 0) {
      count = offset;
      break;
    }
  }
  return static_cast<std::uint32_t>(std::max(count, first));
}

// Both ends are inclusive.
struct StepRange {
  std::uint32_t low;
  std::uint32_t high;
};
StepRange repeat_range(std::uint32_t code) {
  if (code == 16) return {3, 6};
  if (code == 17) return {3, 10};
  return {11, 138};
}

// A walked block and what re-creation needs to write it.
struct WalkedBlock {
  // In analysis its token list stays empty, since the tokens are read from the caller's block;
  // re-creation fills it.
  ParsedBlock block;
  std::size_t plain_offset = 0;        // where its plain bytes start in the piece
  std::vector<std::uint8_t> lengths;   // dynamic blocks: literal/length then distance code lengths
};

template <class Side>
class Walk {
 public:
  // Construct it before any token of the piece is taken: the replay's position at this moment
  // becomes the piece's start, and plain must begin at that same byte. The side, replay and
  // parameters are held by reference and must outlive the walk.
  Walk(Side& side, ReplayCompressor& replay, const DeflateParams& params, std::span<const std::uint8_t> plain)
      : side_(side), replay_(replay), params_(params), plain_(plain), piece_start_(replay.position()) {}

  // Walks one block; `actual` is the stream's block in analysis (null in
  // re-creation) and `last` tells analysis whether it ends the piece.
  Expected<void> block(const ParsedBlock* actual, bool last, WalkedBlock& walked) {
    ParsedBlock& block = walked.block;
    walked.plain_offset = replay_.position() - piece_start_;
    block.plain_start = replay_.position();
    replay_.start_block();
    const std::uint32_t type =
        QUILLON_TRY(side_.signed_value(Kind::BlockType, predicted_type(params_), actual ? static_cast<std::uint32_t>(actual->type) : 0));
    // Checked before the cast, so that a damaged difference cannot produce a type past Fixed.
    if (type > static_cast<std::uint32_t>(BlockType::Fixed)) return failed();
    block.type = static_cast<BlockType>(type);
    if (block.type == BlockType::Stored) {
      QUILLON_TRY(stored(actual, block));
    } else {
      QUILLON_TRY(tokens(actual, last, block));
      // The tree comes after the tokens although the stream stores it before them: its prediction
      // needs the symbol frequencies, which re-creation knows only once the tokens are rebuilt.
      if (block.type == BlockType::Dynamic) QUILLON_TRY(tree(actual, walked));
    }
    block.plain_length = static_cast<std::uint32_t>(replay_.position() - block.plain_start);
    // The block is predicted final when it uses up the available plain bytes. What is coded is
    // whether that guess was wrong, so the usual case costs a 0 and the inequality below flips the
    // guess back when needed.
    const bool predicted_final = replay_.remaining() == 0;
    const bool wrong = QUILLON_TRY(side_.flag(Kind::Final, actual && actual->final != predicted_final));
    block.final = predicted_final != wrong;
    // Counts consecutive blocks without output, and any block that yields bytes resets it. The
    // block that takes the run to 4097 fails.
    empty_blocks_ = block.plain_length == 0 ? empty_blocks_ + 1 : 0;
    if (empty_blocks_ > MAX_EMPTY_BLOCKS) return failed();
    return {};
  }

  // Whether the piece ends after the block just walked.
  Expected<bool> piece_ends(bool actual_last) {
    // The guess is that a piece ends when its bytes do. An empty block after the last data breaks
    // it: the data block leaves nothing remaining and yet another block follows, so its flag is 1.
    const bool predicted = replay_.remaining() == 0;
    const bool wrong = QUILLON_TRY(side_.flag(Kind::PieceEnd, actual_last != predicted));
    return predicted != wrong;
  }

 private:
  Expected<void> stored(const ParsedBlock* actual, ParsedBlock& block) {
    const std::uint32_t length =
        QUILLON_TRY(side_.signed_value(Kind::StoredLength, MAX_STORED, actual ? actual->plain_length : 0));
    // Tested before advancing, because the replay relies on its caller to keep within the
    // available bytes.
    if (length > MAX_STORED || length > replay_.remaining()) return failed();
    replay_.advance_stored(length);
    block.plain_length = length;
    return {};
  }

  Expected<void> tokens(const ParsedBlock* actual, bool last, ParsedBlock& block) {
    const std::uint32_t capacity = params_.block_capacity;
    std::uint32_t coded = 0;
    if (actual) {
      const std::size_t n = actual->tokens.size();
      // Two cases need no number: a full block, and a last block that stops short of capacity
      // because the data ran out. Other counts are coded as n + 1 to keep 0 free, so a middle
      // block of 100 tokens is coded as 101 and an empty one as 1.
      const bool as_predicted = n == capacity || (last && n < capacity);
      coded = as_predicted ? 0 : static_cast<std::uint32_t>(n + 1);
    }
    coded = QUILLON_TRY(side_.count(Kind::TokenCount, coded));
    // As predicted, a block is full, or the piece's last and ends with its data.
    const bool explicit_count = coded != 0;
    const std::uint64_t limit = explicit_count ? coded - 1 : capacity;
    for (std::uint64_t i = 0; i < limit; ++i) {
      if (replay_.remaining() == 0) {
        // A stated count promises that many tokens, so running out of data early is an error;
        // without one, the end of the data is how the block ends.
        if (explicit_count) return failed();
        break;
      }
      // Analysis codes a count that stops exactly at the block's last token.
      if (actual && i >= actual->tokens.size()) return failed();
      const Token token = QUILLON_TRY(this->token(actual ? actual->tokens[i] : Token{}, i));
      if constexpr (Side::rebuilding) block.tokens.push_back(token);
    }
    return {};
  }

  // Codes one token as corrections to the replay's proposal. With a right proposal the flag is 0,
  // and a reference adds a zero length difference and a zero distance. The index serves only the
  // error context.
  Expected<Token> token(Token actual, std::uint64_t index) {
    const Token proposal = replay_.propose();
    bool reference = false;
    Token predicted = proposal;
    if (proposal.is_literal()) {
      // Here 1 means that the stream has a reference after all. The replay is then asked for a
      // reference to serve as the prediction for length and distance.
      reference = QUILLON_TRY(side_.flag(Kind::LiteralProposed, !actual.is_literal()));
      if (reference) {
        auto fresh = replay_.propose_reference();
        if (!fresh) return with_context(std::move(fresh).error(), "repredict_reference token_count=" + std::to_string(index));
        predicted = *fresh;
      }
    } else {
      // The opposite sense of the flag above: 1 means a literal was used in place of the proposed
      // reference. In both branches 0 confirms the proposal.
      reference = !QUILLON_TRY(side_.flag(Kind::ReferenceProposed, actual.is_literal()));
    }
    Token token{};
    if (reference) {
      const std::uint32_t length = QUILLON_TRY(side_.signed_value(Kind::Length, predicted.length, actual.length));
      // The upper bound on remaining bytes matters as much as the format's 3 to 258, since the
      // distance search and the advance both work on the bytes from here.
      if (length < MIN_LENGTH || length > MAX_LENGTH || length > replay_.remaining()) return failed();
      token.length = static_cast<std::uint16_t>(length);
      const bool length_right = token.length == predicted.length;
      // A predicted distance belongs to its predicted length. If length 5 was predicted and 7 is
      // right, the distance passed is 0, meaning no prediction, and the rank among entries
      // matching 7 bytes is coded under its own kind.
      auto distance = side_.distance(replay_, length_right ? Kind::Distance : Kind::DistanceAfterLength, token.length,
                                     length_right ? predicted.distance : std::uint16_t{0}, actual.distance);
      if (!distance) return with_context(std::move(distance).error(), "recalculate_distance token " + std::to_string(index));
      token.distance = *distance;
    }
    // Must follow the distance step, because ranks refer to the chains as they stand at the
    // current position. For a literal the token is still the default one.
    replay_.advance(token);
    return token;
  }

  // Puts the new line in front, so the context reads from the outermost step inwards.
  static std::unexpected<DeflateError> with_context(DeflateError error, std::string line) {
    error.context.insert(error.context.begin(), std::move(line));
    return std::unexpected(std::move(error));
  }

  // The code lengths and their run-length steps, predicted from the block's own
  // symbol frequencies as deflate compressors build them.
  Expected<void> tree(const ParsedBlock* actual, WalkedBlock& walked) {
    ParsedBlock& block = walked.block;
    // Analysis leaves the block's own token list empty, so the frequencies come from the stream's
    // tokens there and from the rebuilt ones otherwise. Both lists hold the same tokens, which
    // makes the predicted lengths agree.
    const std::span<const Token> tokens = actual ? std::span<const Token>(actual->tokens) : block.tokens;
    const Frequencies frequencies = count_symbols(tokens, plain_.subspan(walked.plain_offset));
    std::vector<std::uint8_t> literal = code_lengths(frequencies.literal, LITERAL_LIMIT);
    std::vector<std::uint8_t> distance = code_lengths(frequencies.distance, LITERAL_LIMIT);
    DynamicTree& tree = block.tree;
    const std::uint32_t hlit = QUILLON_TRY(side_.signed_value(Kind::Hlit, static_cast<std::uint32_t>(literal.size()),
                                                              actual ? actual->tree.hlit : 0));
    const std::uint32_t hdist = QUILLON_TRY(side_.signed_value(
        Kind::Hdist, static_cast<std::uint32_t>(distance.size()), actual ? actual->tree.hdist : 0));
    // Checked before the narrowing casts below. At least 257 literal/length codes are needed to
    // reach the end-of-block symbol, 256.
    if (hlit < 257 || hlit > MAX_HLIT || hdist < 1 || hdist > MAX_HDIST) return failed();
    tree.hlit = static_cast<std::uint16_t>(hlit);
    tree.hdist = static_cast<std::uint8_t>(hdist);
    // Cut or padded with zeros to the actual counts, so that the joined sequence has exactly hlit
    // + hdist entries, as the steps must cover. Joining them also lets one run cross from literal
    // lengths into distance lengths.
    literal.resize(hlit, 0);
    distance.resize(hdist, 0);
    std::vector<std::uint8_t> predicted = std::move(literal);
    predicted.insert(predicted.end(), distance.begin(), distance.end());
    QUILLON_TRY(steps(actual, predicted, walked));
    return code_length_code(actual, tree);
  }

  // Goes through the joined lengths one run-length step at a time, moving on by each step's actual
  // count. A wrong prediction therefore costs a correction at that step and the next prediction
  // starts from the right place.
  Expected<void> steps(const ParsedBlock* actual, std::span<const std::uint8_t> predicted, WalkedBlock& walked) {
    std::vector<LengthStep>& steps = walked.block.tree.steps;
    std::vector<std::uint8_t>& lengths = walked.lengths;
    lengths.clear();
    int previous = -1;
    std::size_t index = 0;
    for (std::size_t at = 0; at < predicted.size(); ++index) {
      const LengthStep step_actual = actual && index < actual->tree.steps.size() ? actual->tree.steps[index] : LengthStep{};
      // Codes 0 to 15 are lengths written out as they are and share kind 0; which length it is
      // follows as a separate value.
      const std::uint32_t kind_actual = step_actual.code < 16 ? 0 : step_actual.code;
      const std::uint32_t kind =
          QUILLON_TRY(side_.signed_value(Kind::StepKind, predicted_step_kind(predicted, at, previous), kind_actual));
      LengthStep step;
      if (kind == 0) {
        const std::uint32_t value = QUILLON_TRY(side_.signed_value(Kind::StepValue, predicted[at], step_actual.code));
        if (value > 15) return failed();
        step = {static_cast<std::uint8_t>(value), 1};
        lengths.push_back(step.code);
      } else if (kind >= 16 && kind <= 18) {
        const std::uint32_t count =
            QUILLON_TRY(side_.signed_value(Kind::StepCount, predicted_step_count(predicted, at, kind), step_actual.count));
        const StepRange range = repeat_range(kind);
        // Besides the code's own range, a run may not pass the end of the sequence. This keeps the
        // collected lengths at exactly hlit + hdist, which the writer depends on when it splits
        // them.
        if (count < range.low || count > range.high || count > predicted.size() - at) return failed();
        // Code 16 copies the length before it, and the first step has none.
        if (kind == 16 && lengths.empty()) return failed();
        step = {static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(count)};
        lengths.insert(lengths.end(), count, kind == 16 ? lengths.back() : std::uint8_t{0});
      } else {
        return failed();
      }
      if constexpr (Side::rebuilding) steps.push_back(step);
      // Takes the predicted length at this step's start, not the actual one, as the step kind
      // prediction expects.
      previous = predicted[at];
      at += step.count;
    }
    // The code-length code is predicted from these steps next, so analysis needs them too and
    // copies the stream's list whole.
    if constexpr (!Side::rebuilding) steps = actual->tree.steps;
    return {};
  }

  // Predicts the code that packs the steps from how often each step code occurs. It runs on the
  // actual steps, so earlier mispredictions do not carry over into these frequencies.
  Expected<void> code_length_code(const ParsedBlock* actual, DynamicTree& tree) {
    std::array<std::uint32_t, 19> frequencies{};
    for (const LengthStep& step : tree.steps) ++frequencies[step.code];
    std::vector<std::uint8_t> lengths = code_lengths(frequencies, CODE_LENGTH_LIMIT);
    lengths.resize(19, 0);
    // The format sends at least 4 entries, in a fixed order that puts rarely used lengths last,
    // and trailing zeros are dropped. If only 0, 7 and 8 have codes, the last of them in that
    // order is 7 at index 5, so 6 entries are predicted.
    std::uint32_t predicted_hclen = 4;
    for (std::uint32_t i = 0; i < 19; ++i)
      if (lengths[CODE_LENGTH_ORDER[i]] != 0) predicted_hclen = std::max(predicted_hclen, i + 1);
    const std::uint32_t hclen =
        QUILLON_TRY(side_.signed_value(Kind::CodeLengthCode, predicted_hclen, actual ? actual->tree.hclen : 0));
    if (hclen < 4 || hclen > 19) return failed();
    tree.hclen = static_cast<std::uint8_t>(hclen);
    // Entries from hclen on are not coded and must read as zero.
    tree.code_length_lengths.fill(0);
    for (std::uint32_t i = 0; i < hclen; ++i) {
      const std::uint32_t length = QUILLON_TRY(side_.signed_value(
          Kind::CodeLengthCode, lengths[CODE_LENGTH_ORDER[i]], actual ? actual->tree.code_length_lengths[i] : 0));
      if (length > CODE_LENGTH_LIMIT) return failed();
      tree.code_length_lengths[i] = static_cast<std::uint8_t>(length);
    }
    return {};
  }

  Side& side_;
  ReplayCompressor& replay_;
  const DeflateParams& params_;
  std::span<const std::uint8_t> plain_;
  std::uint64_t piece_start_;
  // Runs across all blocks of one piece; a new walk starts again from zero.
  unsigned empty_blocks_ = 0;
};

// Writes `symbol` of a code; false when the code has no such symbol.
bool put_symbol(BitWriter& out, std::span<const std::uint16_t> codes, std::span<const std::uint8_t> lengths,
                unsigned symbol) {
  // Rebuilt code lengths may give no code to a symbol that the tokens use. Length 0 marks such a
  // symbol, and reporting it stops the block from being written with bits missing.
  if (symbol >= lengths.size() || lengths[symbol] == 0) return false;
  out.put(codes[symbol], lengths[symbol]);
  return true;
}

bool write_tokens(BitWriter& out, const WalkedBlock& walked, std::span<const std::uint8_t> plain,
                  std::span<const std::uint8_t> literal_lengths, std::span<const std::uint8_t> distance_lengths) {
  const std::vector<std::uint16_t> literal = canonical_codes(literal_lengths);
  const std::vector<std::uint16_t> distance = canonical_codes(distance_lengths);
  // Literal tokens hold no byte value, so the position follows the tokens through plain to find
  // each one, starting at this block's own bytes.
  std::size_t position = walked.plain_offset;
  for (const Token& token : walked.block.tokens) {
    if (token.is_literal()) {
      if (!put_symbol(out, literal, literal_lengths, plain[position])) return false;
    } else {
      const unsigned lcode = length_code(token.length);
      const unsigned dcode = distance_code(token.distance);
      if (!put_symbol(out, literal, literal_lengths, 257 + lcode)) return false;
      // The symbol names a range of lengths and the extra bits select within it. Length 14 falls
      // in the range from 13 to 14, so it is written as symbol 266 and one extra bit of value 1.
      out.put(token.length - LENGTH_BASE[lcode], LENGTH_EXTRA[lcode]);
      if (!put_symbol(out, distance, distance_lengths, dcode)) return false;
      out.put(token.distance - DISTANCE_BASE[dcode], DISTANCE_EXTRA[dcode]);
    }
    position += token.length;
  }
  return put_symbol(out, literal, literal_lengths, END_OF_BLOCK);
}

// Each count is stored less its minimum: with hlit 257 the five bits are 0.
bool write_tree(BitWriter& out, const DynamicTree& tree) {
  out.put(tree.hlit - 257u, 5);
  out.put(tree.hdist - 1u, 5);
  out.put(tree.hclen - 4u, 4);
  std::array<std::uint8_t, 19> by_symbol{};
  for (unsigned i = 0; i < tree.hclen; ++i) {
    out.put(tree.code_length_lengths[i], 3);
    // The lengths travel in the format's fixed order, while canonical codes are assigned in symbol
    // order, so they are put back in place before the codes are built.
    by_symbol[CODE_LENGTH_ORDER[i]] = tree.code_length_lengths[i];
  }
  const std::vector<std::uint16_t> codes = canonical_codes(by_symbol);
  for (const LengthStep& step : tree.steps) {
    if (!put_symbol(out, codes, by_symbol, step.code)) return false;
    // Repeat steps carry their count less the code's minimum: a code 18 step of 20 zeros writes 9
    // in seven bits. Codes below 16 have no extra bits.
    if (step.code == 16) out.put(step.count - 3u, 2);
    if (step.code == 17) out.put(step.count - 3u, 3);
    if (step.code == 18) out.put(step.count - 11u, 7);
  }
  return true;
}

bool write_block(BitWriter& out, const WalkedBlock& walked, std::span<const std::uint8_t> plain) {
  const ParsedBlock& block = walked.block;
  out.put(block.final ? 1 : 0, 1);
  switch (block.type) {
    case BlockType::Stored: {
      out.put(0, 2);
      // The length field of a stored block starts on a byte boundary, so the rest of the current
      // byte is skipped after the type bits.
      out.align();
      out.put(block.plain_length, 16);
      // The complement is taken in more than 16 bits, so the mask keeps just the field. A length
      // of 5 is followed by 0xFFFA.
      out.put(~block.plain_length & 0xFFFF, 16);
      for (std::uint8_t byte : plain.subspan(walked.plain_offset, block.plain_length)) out.put(byte, 8);
      return true;
    }
    case BlockType::Fixed: {
      out.put(1, 2);
      // The codes come from all 288 and 32 lengths; symbols past the usable ones
      // still take their places in the canonical order.
      static constexpr auto literal = fixed_literal_lengths();
      static constexpr auto distance = fixed_distance_lengths();
      return write_tokens(out, walked, plain, literal, distance);
    }
    case BlockType::Dynamic: {
      out.put(2, 2);
      if (!write_tree(out, block.tree)) return false;
      const std::span<const std::uint8_t> lengths(walked.lengths);
      // The first hlit lengths belong to the literal/length code and the rest to the distance
      // code, in the order in which the tree walk joined them.
      return write_tokens(out, walked, plain, lengths.first(block.tree.hlit), lengths.subspan(block.tree.hlit));
    }
  }
  return false;
}

}  // namespace

// The replay must already hold this piece's plain bytes and stand at their start. On success it
// has moved past the blocks; on an error it stays wherever the walk stopped.
Expected<std::vector<std::uint8_t>> code_corrections(ReplayCompressor& replay, const DeflateParams& params,
                                                     std::span<const ParsedBlock> blocks,
                                                     std::span<const std::uint8_t> plain) {
  Coding side;
  Walk<Coding> walk(side, replay, params, plain);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const bool last = b + 1 == blocks.size();
    WalkedBlock walked;
    QUILLON_TRY(walk.block(&blocks[b], last, walked));
    QUILLON_TRY(walk.piece_ends(last));
  }
  return std::move(side).finish();
}

// Returns whether the piece ended with the stream's final block. Blocks are written as they are
// rebuilt, so after an error the writer may already hold part of the piece.
Expected<bool> rebuild_blocks(ReplayCompressor& replay, const DeflateParams& params,
                              std::span<const std::uint8_t> coded, std::span<const std::uint8_t> plain,
                              BitWriter& out) {
  Rebuilding side(coded);
  Walk<Rebuilding> walk(side, replay, params, plain);
  for (;;) {
    WalkedBlock walked;
    // With no actual block to compare, the argument for last goes unread.
    QUILLON_TRY(walk.block(nullptr, false, walked));
    if (!write_block(out, walked, plain)) return failed();
    const bool ends = QUILLON_TRY(walk.piece_ends(false));
    if (!ends) {
      // Nothing may follow a block marked final, so corrections that announce another one are
      // rejected.
      if (walked.block.final) return failed();
      continue;
    }
    // The blocks have to account for every plain byte of the piece, or the output would lack data.
    if (replay.remaining() != 0) return failed();
    // Only the stream's end is padded to a whole byte. Deflate blocks may meet in the middle of a
    // byte, so padding between pieces would alter the stream.
    if (walked.block.final) out.align();
    return walked.block.final;
  }
}

}  // namespace kelp::quillon
