// Asynchronous 16-byte copies of 64-row tiles (the packed query tile, one key page) from
// global memory into the swizzled shared-memory tiles. Rows at or beyond the valid count are
// zero-filled (source size 0), so stale cache contents (possibly NaN/Inf) never reach an MMA.
#pragma once

#include <cstdint>

#include <cute/tensor.hpp>
#include <cute/arch/copy_sm80.hpp>

#include "tesso_mla/kernel/smem_offsets.h"

namespace tesso {

// Issues the copies of one 64 x kHeadDim tile with kThreads threads. Thread t owns chunk
// column t % 8 of every 128-byte column block and rows t / 8 + (kThreads / 8) * j, so its row
// phase (and swizzle) is fixed and all its addresses are the thread's base plus constants.
// g_tile points at row 0 (always a readable row); rows are row_stride elements apart.
// Does not commit.
template <typename Kernel_traits, int kThreads>
__device__ __forceinline__ void load_tile_async(typename Kernel_traits::Element* s_tile,
                                                const typename Kernel_traits::Element* g_tile,
                                                int64_t row_stride, int valid_rows, int thread_idx) {
  using Element = typename Kernel_traits::Element;
  constexpr int kRows = Kernel_traits::kBlockN;
  constexpr int kChunkElems = Kernel_traits::kChunkElems;
  constexpr int kColBlocks = Kernel_traits::kHeadDim / 64;  // 128-byte column blocks
  constexpr int kRowStep = kThreads / 8;
  static_assert(kRows % kRowStep == 0 && kRowStep % 8 == 0, "row phase must be fixed per thread");

  const int row0 = thread_idx / 8;
  const int chunk0 = thread_idx % 8;
  char* s_base = reinterpret_cast<char*>(s_tile);
  CUTE_UNROLL
  for (int j = 0; j < kRows / kRowStep; ++j) {
    const int row = row0 + j * kRowStep;
    const bool valid = row < valid_rows;
    const Element* g_row = valid ? g_tile + static_cast<int64_t>(row) * row_stride : g_tile;
    CUTE_UNROLL
    for (int cb = 0; cb < kColBlocks; ++cb) {
      const int chunk = cb * 8 + chunk0;
      cute::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<cute::uint128_t>::copy(
          *reinterpret_cast<const cute::uint128_t*>(g_row + chunk * kChunkElems),
          *reinterpret_cast<cute::uint128_t*>(s_base + swizzled_chunk_offset(row, chunk)), valid);
    }
  }
}

// Waits for this thread's committed copies and orders them before later reads of the same
// bytes by warpgroup MMAs (which read shared memory through the async proxy). A barrier must
// still follow before other threads read the tiles.
__device__ __forceinline__ void wait_tiles_for_mma() {
  cute::cp_async_wait<0>();
  asm volatile("fence.proxy.async.shared::cta;\n" ::: "memory");
}

}  // namespace tesso
