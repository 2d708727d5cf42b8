// Asynchronous 16-byte copies of 64-row tiles (the packed query tile, one key page) from
// global memory into the swizzled shared-memory tiles. Rows at or beyond the valid count are
// zero-filled (source size 0), so stale cache contents (possibly NaN/Inf) never reach an MMA.
#pragma once

#include <cstdint>

#include <cute/tensor.hpp>
#include <cute/arch/copy_sm80.hpp>

namespace tesso {

// Issues the copies of one kRows x kHeadDim tile; thread thread_idx of kThreads takes every
// kThreads-th 16-byte chunk, so a warp covers 512 contiguous bytes of a row. g_tile points at
// row 0 (always a readable row); rows are row_stride elements apart. Does not commit.
template <typename Kernel_traits, int kThreads, typename SmemTensor>
__device__ __forceinline__ void load_tile_async(SmemTensor& s_tile,
                                                const typename Kernel_traits::Element* g_tile,
                                                int64_t row_stride, int valid_rows, int thread_idx) {
  using Element = typename Kernel_traits::Element;
  constexpr int kRows = Kernel_traits::kBlockN;
  constexpr int kChunksPerRow = Kernel_traits::kChunksPerRow;
  constexpr int kChunkElems = Kernel_traits::kChunkElems;
  constexpr int kChunks = kRows * kChunksPerRow;
  static_assert(kChunks % kThreads == 0, "every thread issues the same number of copies");
  static_assert(cute::size<0>(SmemTensor{}) == kRows, "tile rows");

  CUTE_UNROLL
  for (int i = 0; i < kChunks / kThreads; ++i) {
    const int chunk = thread_idx + i * kThreads;
    const int row = chunk / kChunksPerRow;
    const int col = (chunk % kChunksPerRow) * kChunkElems;
    const bool valid = row < valid_rows;
    const Element* src = valid ? g_tile + static_cast<int64_t>(row) * row_stride + col : g_tile;
    Element* dst = &s_tile(row, col);
    cute::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<cute::uint128_t>::copy(
        *reinterpret_cast<const cute::uint128_t*>(src), *reinterpret_cast<cute::uint128_t*>(dst),
        valid);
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
