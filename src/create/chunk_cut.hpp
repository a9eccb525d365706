// The first stage of storing content: cutting it into pieces, fixed 4 KiB blocks
// or FastCDC chunks, handed on in batches. Batches cap the per-piece bookkeeping
// while letting one large file be stored in steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "support/bytes.hpp"
#include "support/error.hpp"
#include "support/fastcdc.hpp"

namespace kelp::create {

inline constexpr std::size_t BATCH_BYTES = 256u << 20;

// A piece of the content being stored.
struct Piece {
  std::size_t offset = 0;
  std::uint32_t length = 0;
  // The bytes that belong to the content: `length`, or fewer for a last block
  // padded with zeros to a whole block.
  std::uint32_t used = 0;
  bool operator==(const Piece&) const = default;
};

// Takes one batch of pieces; its failure ends the cut.
using BatchSink = std::function<Result<void>(std::span<const Piece>)>;

// Cuts `content` into whole blocks of `block` bytes, handing them to `sink` in
// batches: each batch closes once its pieces reach `batch_bytes`, and a last
// batch, possibly empty, follows. Returns the offset where the short rest of fewer
// than `block` bytes starts (the content's size when there is none), or the
// sink's error.
[[nodiscard]] Result<std::size_t> cut_fixed(Bytes content, std::uint32_t block, std::size_t batch_bytes,
                                            const BatchSink& sink);

// Cuts `content` into FastCDC chunks with `cdc`, batched as `cut_fixed` batches
// them; the last chunk is an ordinary piece. Fails with the sink's error.
[[nodiscard]] Result<void> cut_cdc(Bytes content, const FastCdc& cdc, std::size_t batch_bytes, const BatchSink& sink);

}  // namespace kelp::create
