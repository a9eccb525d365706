// Owned zstd contexts and zstd error values.
#pragma once

#include <memory>

#include <zstd.h>

#include "support/error.hpp"

namespace kelp {

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;
using DecompressionContext = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

// zstd's error text for the result code `code` (which must be an error).
[[nodiscard]] inline Error zstd_error(std::size_t code) { return Error(ZSTD_getErrorName(code)); }

// Returns `code` unchanged when it is not a zstd error, else zstd's error text.
[[nodiscard]] inline Result<std::size_t> zstd_check(std::size_t code) {
  if (ZSTD_isError(code)) return fail(zstd_error(code));
  return code;
}

}  // namespace kelp
