/*
 * Cuts content into consecutive pieces, of one fixed size or where the chunker decides, and passes
 * them on in batches. Both cutters feed a Batcher, which calls the sink at each full batch and
 * once more at the end; a failing sink stops the cutting.
 */
#include "create/chunk_cut.hpp"

#include <vector>

namespace kelp::create {
namespace {

// Collects pieces and hands them on once they reach the batch size.
class Batcher {
 public:
  Batcher(std::size_t batch_bytes, const BatchSink& sink) : batch_bytes_(batch_bytes), sink_(sink) {}

  [[nodiscard]] Result<void> add(const Piece& piece) {
    pieces_.push_back(piece);
    bytes_ += piece.length;
    // The piece that reaches the limit still belongs to this batch, so a batch may exceed it.
    if (bytes_ < batch_bytes_) return {};
    KELP_TRY(sink_(pieces_));
    pieces_.clear();
    bytes_ = 0;
    return {};
  }
  // Calls the sink even with no pieces left, so a sink must accept an empty batch.
  [[nodiscard]] Result<void> finish() { return sink_(pieces_); }

 private:
  std::size_t batch_bytes_;
  const BatchSink& sink_;
  std::vector<Piece> pieces_;
  std::size_t bytes_ = 0;
};

}  // namespace

// Returns where the whole blocks end; the shorter tail is left to the caller. Ten bytes in blocks
// of 4 give two pieces and return 8. `block` must not be zero, or the loop would not advance.
Result<std::size_t> cut_fixed(Bytes content, std::uint32_t block, std::size_t batch_bytes, const BatchSink& sink) {
  Batcher batcher(batch_bytes, sink);
  std::size_t offset = 0;
  for (; content.size() - offset >= block; offset += block) KELP_TRY(batcher.add({offset, block, block}));
  KELP_TRY(batcher.finish());
  return offset;
}

Result<void> cut_cdc(Bytes content, const FastCdc& cdc, std::size_t batch_bytes, const BatchSink& sink) {
  Batcher batcher(batch_bytes, sink);
  for (std::size_t offset = 0; offset < content.size();) {
    const auto length = static_cast<std::uint32_t>(cdc.cut(content.subspan(offset)));
    KELP_TRY(batcher.add({offset, length, length}));
    offset += length;
  }
  return batcher.finish();
}

}  // namespace kelp::create
