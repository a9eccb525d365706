// The memory of a process that codes one image after another (a JPEG worker):
// large blocks are kept between images, so that their pages are faulted in and
// zeroed by the kernel once per process rather than once per image.
//
// libjxl 0.7 takes its image buffers (20 to 32 bytes a pixel to transcode) with
// malloc; only its small bookkeeping passes through the JxlMemoryManager of its
// API, so a memory manager given to libjxl cannot keep them. The C library maps
// each large block on its own and unmaps it when it is freed, which took a third
// of the JPEG workers' CPU time in the kernel; its heap, which could keep them,
// cannot give back what it holds below a block still in use. So kelp's own
// malloc serves blocks of `LARGE_BLOCK` bytes or more from mappings it keeps,
// once the process has called `pool_image_memory`; everything else, and every
// process that never calls it, is served by the C library as before. Builds with
// a sanitizer, whose runtime replaces malloc itself, keep the C library's.
//
// What a later image sees: a kept block is handed out as malloc hands out any
// memory, uninitialised, and calloc's blocks are cleared as ever. libjxl reads
// only what it wrote (its tests run under MemorySanitizer), a worker sends only what
// libjxl wrote into buffers that the worker cleared, and kelp keeps a stream only
// when the file rebuilds from it exactly, and checks every rebuilt file's digest.
// What the process holds: between images, free blocks beyond what its caller
// lets it keep are unmapped (a JPEG worker is told with each job, and each job's
// address-space limit leaves room for what the worker holds besides its grant);
// and when a mapping or the C library's allocation fails (the worker's limit for
// its job), every free block is unmapped before the one retry, so kept blocks
// never make a job fail that would fit without them.
#pragma once

#include <cstddef>

namespace kelp::xform {

// Blocks of at least this many bytes are pooled.
inline constexpr std::size_t LARGE_BLOCK = std::size_t{128} << 10;

// Starts pooling the large blocks of the calling process; false in a build that
// keeps the C library's malloc. Call once, before the first image.
bool pool_image_memory();

// Ends an image: free blocks are unmapped, the largest first, until those left
// hold at most `keep` bytes.
void release_image_memory(std::size_t keep);

// What the pool holds: the bytes mapped for blocks in use and for free blocks.
struct ImageMemoryUse {
  std::size_t in_use = 0;
  std::size_t kept = 0;
};
[[nodiscard]] ImageMemoryUse image_memory_use();

}  // namespace kelp::xform
