// Turns a transformed stream back into the original file, checking as it goes that
// the output does not pass the original size, and at the end that size and BLAKE3
// digest are the original's. Extraction, test and create's round-trip check all
// use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "archive/index.hpp"
#include "support/blake3.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kelp::xform {

class XformDecoder {
 public:
  // Receives the original bytes in order; an error stops the decoding.
  using Sink = std::function<Result<void>(Bytes)>;

  // A decoder for a stream of `kind` whose original is `size` bytes with BLAKE3
  // digest `digest`.
  XformDecoder(archive::XformKind kind, std::uint64_t size, const Digest& digest, Sink sink);
  ~XformDecoder();
  XformDecoder(XformDecoder&&) noexcept;
  XformDecoder& operator=(XformDecoder&&) noexcept;

  // Takes the next bytes of the stream, in any pieces. Fails with the stream's
  // own errors ("bad deflate-container stream", "deflate recreate failed: {}",
  // ..., "jpeg stream too large"), with "transformed file decodes past its
  // size", or with the sink's error.
  [[nodiscard]] Result<void> push(Bytes bytes);

  // Ends the stream. Fails when it is incomplete or cannot be decoded
  // ("truncated deflate-container stream", "jpeg decode failed: {}", "jpeg
  // decoder crashed"; see jpeg.hpp), with "transformed file: size mismatch" or
  // "transformed file: digest mismatch".
  [[nodiscard]] Result<void> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelp::xform
