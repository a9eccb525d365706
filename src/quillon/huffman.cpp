/*
 * Builds length-limited Huffman codes from frequencies, turns lengths into canonical codes, checks
 * them and decodes them. code_lengths merges nodes through a NodeHeap, measures each leaf's
 * distance from the root and lets limit_lengths repair what is too long. Lengths are the only link
 * to the second half: canonical_codes numbers them, and HuffmanDecoder fills its table from those
 * numbers. The decoder indexes by length directly, so it needs lengths of at most 15, which
 * usable_code tests.
 */
#include "quillon/huffman.hpp"

#include <algorithm>
#include <array>

namespace kelp::quillon {
namespace {

constexpr unsigned MAX_BITS = 15;

struct Node {
  std::uint64_t weight = 0;
  // Height above the deepest leaf below, used to break ties; the distance from the root is worked
  // out later by assign_depths.
  std::uint32_t depth = 0;
  std::int32_t left = -1;  // children of an inner node; -1 for a leaf
  std::int32_t right = -1;
};

// A binary min-heap of node indices, 1-based as the tie rules are stated for it.
class NodeHeap {
 public:
  // Slot 0 is a filler, which puts the children of slot k at 2k and 2k + 1.
  explicit NodeHeap(const std::vector<Node>& nodes) : nodes_(nodes) { heap_.push_back(-1); }

  void push_unordered(std::int32_t node) { heap_.push_back(node); }
  void heapify() {
    for (std::size_t k = size() / 2; k >= 1; --k) sift_down(k);
  }
  [[nodiscard]] std::size_t size() const { return heap_.size() - 1; }
  [[nodiscard]] std::int32_t top() const { return heap_[1]; }

  std::int32_t pop() {
    const std::int32_t root = heap_[1];
    heap_[1] = heap_.back();
    heap_.pop_back();
    if (size() > 0) sift_down(1);
    return root;
  }
  void replace_top(std::int32_t node) {
    heap_[1] = node;
    sift_down(1);
  }

 private:
  // Lighter first; of equal weight, the shallower (or equal) one.
  [[nodiscard]] bool smaller(std::int32_t a, std::int32_t b) const {
    const Node& x = nodes_[static_cast<std::size_t>(a)];
    const Node& y = nodes_[static_cast<std::size_t>(b)];
    // A full tie answers true both ways round, so argument order decides: in sift_down a right
    // child wins over its equal left sibling, and a moving node stops above an equal child.
    return x.weight < y.weight || (x.weight == y.weight && x.depth <= y.depth);
  }
  void sift_down(std::size_t k) {
    const std::int32_t moving = heap_[k];
    const std::size_t n = size();
    for (std::size_t j = 2 * k; j <= n; j = 2 * k) {
      if (j < n && smaller(heap_[j + 1], heap_[j])) ++j;
      if (smaller(moving, heap_[j])) break;
      heap_[k] = heap_[j];
      k = j;
    }
    heap_[k] = moving;
  }

  const std::vector<Node>& nodes_;
  std::vector<std::int32_t> heap_;
};

std::vector<std::uint8_t> trimmed(std::vector<std::uint8_t> lengths) {
  while (!lengths.empty() && lengths.back() == 0) lengths.pop_back();
  return lengths;
}

// The two length-1 codes deflate compressors give a tree of fewer than two leaves.
std::vector<std::uint8_t> two_codes(std::span<const std::uint32_t> frequencies) {
  // Stays 0 when nothing is used. Symbol 5 alone gives lengths 1,0,0,0,0,1; symbol 0 alone, or
  // none, gives 1,1.
  std::size_t used = 0;
  for (std::size_t s = 0; s < frequencies.size(); ++s)
    if (frequencies[s] != 0) used = s;
  std::vector<std::uint8_t> lengths(std::max<std::size_t>(used, 1) + 1, 0);
  lengths[used] = 1;
  lengths[used == 0 ? 1 : 0] = 1;
  return lengths;
}

void assign_depths(const std::vector<Node>& nodes, std::int32_t root, std::vector<std::uint32_t>& depth) {
  std::vector<std::pair<std::int32_t, std::uint32_t>> stack{{root, 0}};
  while (!stack.empty()) {
    const auto [index, d] = stack.back();
    stack.pop_back();
    const Node& node = nodes[static_cast<std::size_t>(index)];
    depth[static_cast<std::size_t>(index)] = d;
    if (node.left < 0) continue;
    stack.emplace_back(node.left, d + 1);
    stack.emplace_back(node.right, d + 1);
  }
}

// Moves leaves deeper than `limit` up: each step takes a leaf from the deepest
// level below the limit that has one and makes it the parent of itself and an
// overflowing leaf. Then hands the lengths out again, longest first, in the
// order the nodes left the heap (lightest first).
//
// The overflow counts every node below the limit, inner ones too, as deflate
// compressors count it: each step frees room for two, and counting only the
// leaves can stop a step short and leave an over-subscribed code.
void limit_lengths(std::vector<std::uint8_t>& lengths, const std::vector<std::uint32_t>& depth,
                   const std::vector<std::int32_t>& removal, unsigned limit) {
  // Leaves per length, with too-deep ones counted at the limit. The limit must be at most 15, and
  // 2^limit at least the number of used symbols, or there are too few leaves to move.
  std::array<std::int64_t, MAX_BITS + 2> count{};
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) ++count[std::min<std::uint32_t>(depth[s], limit)];
  std::int64_t overflow = 0;
  for (std::int32_t node : removal)
    if (depth[static_cast<std::size_t>(node)] > limit) ++overflow;
  if (overflow == 0) return;
  // Nodes below the limit come in sibling pairs, so the overflow is even and reaches exactly 0.
  // Depths 3,3,2,1 with limit 2 start as one leaf at length 1, three at 2 and an overflow of 2;
  // one step leaves four at length 2.
  while (overflow > 0) {
    unsigned bits = limit - 1;
    while (count[bits] == 0) --bits;
    --count[bits];
    count[bits + 1] += 2;
    --count[limit];
    overflow -= 2;
  }
  unsigned bits = limit;
  for (std::int32_t node : removal) {
    if (static_cast<std::size_t>(node) >= lengths.size()) continue;  // an inner node
    while (bits > 0 && count[bits] == 0) --bits;
    lengths[static_cast<std::size_t>(node)] = static_cast<std::uint8_t>(bits);
    --count[bits];
  }
}

}  // namespace

std::vector<std::uint8_t> code_lengths(std::span<const std::uint32_t> frequencies, unsigned limit) {
  const std::size_t symbols = frequencies.size();
  std::vector<Node> nodes(symbols);
  // n leaves need at most n - 1 inner nodes, so push_back never reallocates while x and y below
  // refer into the vector.
  nodes.reserve(2 * symbols);
  NodeHeap heap(nodes);
  for (std::size_t s = 0; s < symbols; ++s) {
    if (frequencies[s] == 0) continue;
    nodes[s].weight = frequencies[s];
    heap.push_unordered(static_cast<std::int32_t>(s));
  }
  if (heap.size() < 2) return two_codes(frequencies);
  heap.heapify();

  std::vector<std::int32_t> removal;
  removal.reserve(2 * symbols);
  while (heap.size() > 1) {
    const std::int32_t a = heap.pop();
    const std::int32_t b = heap.top();
    removal.push_back(a);
    removal.push_back(b);
    const Node& x = nodes[static_cast<std::size_t>(a)];
    const Node& y = nodes[static_cast<std::size_t>(b)];
    nodes.push_back({x.weight + y.weight, std::max(x.depth, y.depth) + 1, a, b});
    heap.replace_top(static_cast<std::int32_t>(nodes.size() - 1));
  }

  std::vector<std::uint32_t> depth(nodes.size(), 0);
  assign_depths(nodes, heap.top(), depth);
  std::vector<std::uint8_t> lengths(symbols, 0);
  for (std::size_t s = 0; s < symbols; ++s)
    if (frequencies[s] != 0) lengths[s] = static_cast<std::uint8_t>(std::min<std::uint32_t>(depth[s], limit));
  limit_lengths(lengths, depth, removal, limit);
  // Trimmed last, because limit_lengths tells leaves from inner nodes by the full symbol count.
  return trimmed(std::move(lengths));
}

std::vector<std::uint16_t> canonical_codes(std::span<const std::uint8_t> lengths) {
  std::array<std::uint32_t, MAX_BITS + 1> count{};
  for (std::uint8_t length : lengths) ++count[std::min<unsigned>(length, MAX_BITS)];
  // Unused symbols take no code space; counting them would shift the first codes.
  count[0] = 0;
  std::array<std::uint32_t, MAX_BITS + 1> next{};
  std::uint32_t code = 0;
  for (unsigned bits = 1; bits <= MAX_BITS; ++bits) {
    // The first code of a length follows the last one of the length before, with a 0 appended.
    // Lengths 2,1,3,3 start at 0, 10 and 110, giving codes 10, 0, 110, 111, stored reversed as 1,
    // 0, 3, 7.
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<std::uint16_t> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const unsigned length = std::min<unsigned>(lengths[s], MAX_BITS);
    if (length == 0) continue;
    std::uint32_t value = next[length]++;
    std::uint32_t reversed = 0;
    for (unsigned i = 0; i < length; ++i, value >>= 1) reversed = (reversed << 1) | (value & 1);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
  return codes;
}

bool usable_code(std::span<const std::uint8_t> lengths, bool allow_empty) {
  std::array<std::uint32_t, MAX_BITS + 1> count{};
  for (std::uint8_t length : lengths) {
    if (length > MAX_BITS) return false;
    ++count[length];
  }
  std::int64_t left = 1;
  std::uint32_t codes = 0;
  for (unsigned bits = 1; bits <= MAX_BITS; ++bits) {
    // Free codes at this length: each one left over splits into two. Lengths 1,2,2 go 1, 1, 0 and
    // are complete; 1,1,1 goes to -1 and is refused.
    left = 2 * left - count[bits];
    if (left < 0) return false;
    codes += count[bits];
  }
  if (left == 0) return true;
  if (codes == 0) return allow_empty;
  return codes == 1 && count[1] == 1;
}

HuffmanDecoder::HuffmanDecoder(std::span<const std::uint8_t> lengths)
    : table_(std::size_t{1} << TABLE_BITS, Entry{0, 0}), count_(MAX_BITS + 1, 0) {
  for (std::uint8_t length : lengths) ++count_[length];
  count_[0] = 0;
  // offset[n] is where the symbols of length n begin in symbols_; the fill below advances it, so
  // the total is read first.
  std::array<std::uint16_t, MAX_BITS + 2> offset{};
  for (unsigned bits = 1; bits <= MAX_BITS; ++bits)
    offset[bits + 1] = static_cast<std::uint16_t>(offset[bits] + count_[bits]);
  symbols_.resize(offset[MAX_BITS + 1]);
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) symbols_[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);

  const std::vector<std::uint16_t> codes = canonical_codes(lengths);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const unsigned length = lengths[s];
    // Longer codes leave their slots at length 0, which sends decode to its walk.
    if (length == 0 || length > TABLE_BITS) continue;
    // Every table index whose low bits are the code must give this symbol, whatever bits follow:
    // an 8-bit code fills 4 of the 1024 slots.
    for (std::uint32_t fill = codes[s]; fill < table_.size(); fill += 1u << length)
      table_[fill] = Entry{static_cast<std::uint16_t>(s), static_cast<std::uint8_t>(length)};
  }
}

HuffmanDecoder::Entry HuffmanDecoder::decode(std::uint32_t bits) const {
  const Entry& fast = table_[bits & ((1u << TABLE_BITS) - 1)];
  if (fast.length != 0) return fast;
  // Canonical codes of each length are consecutive: walk the lengths, reading
  // the code most significant bit first.
  std::int32_t code = 0;
  // The lowest code of the current length; index is its place in symbols_. Both build up from
  // length 1, so the walk cannot start at 11 although the table covers shorter codes.
  std::int32_t first = 0;
  std::int32_t index = 0;
  for (unsigned length = 1; length <= MAX_BITS; ++length) {
    code |= static_cast<std::int32_t>((bits >> (length - 1)) & 1);
    const std::int32_t count = count_[length];
    if (code - first < count)
      return Entry{symbols_[static_cast<std::size_t>(index + code - first)], static_cast<std::uint8_t>(length)};
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return Entry{0, 0};
}

}  // namespace kelp::quillon
