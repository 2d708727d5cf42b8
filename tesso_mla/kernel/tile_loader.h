// Asynchronous 16-byte copies of 64-row tiles (the packed query tile, one key page) from
// global memory into the swizzled shared-memory tiles. Rows at or beyond the valid count are
// zero-filled (source size 0), so stale cache contents (possibly NaN/Inf) never reach an MMA.
#pragma once

#include <cstdint>

#include <cute/tensor.hpp>
#include <cute/arch/copy_sm80.hpp>
#include <cute/util/type_traits.hpp>

#include "tesso_mla/kernel/smem_offsets.h"

namespace tesso {

// One 16-byte cp.async (L2 only, 128-byte L2 prefetch hint) from global byte address
// g + kGlobalOffset to shared address s + kSharedOffset; src_bytes 0 zero-fills the destination.
// The offsets are immediates of the address operands, so a row of copies costs no address
// arithmetic beyond its base pointers.
template <int kSharedOffset, int kGlobalOffset>
__device__ __forceinline__ void cp_async_16(uint32_t s, const char* g, int src_bytes) {
  asm volatile("cp.async.cg.shared.global.L2::128B [%0+%3], [%1+%4], 16, %2;\n" ::"r"(s), "l"(g),
               "r"(src_bytes), "n"(kSharedOffset), "n"(kGlobalOffset)
               : "memory");
}

// Issues the copies of one 64 x kHeadDim tile, or of its 128-byte column blocks
// [kColBegin, kColEnd) (64 elements each) and rows [kRowBegin, kRowEnd), with kThreads
// threads. Thread t owns chunk column t % 8 of every column block and rows t / 8 +
// (kThreads / 8) * j, so its row phase (and swizzle) is fixed and all its addresses are the
// thread's base plus constants. g_tile points at row 0 (always a readable row); consecutive
// rows are row_stride elements from each other. Does not commit.
template <typename Kernel_traits, int kThreads, int kColBegin = 0, int kColEnd = Kernel_traits::kHeadDim / 64,
          int kRowBegin = 0, int kRowEnd = Kernel_traits::kBlockN>
__device__ __forceinline__ void load_tile_async(typename Kernel_traits::Element* s_tile,
                                                const typename Kernel_traits::Element* g_tile,
                                                int64_t row_stride, int valid_rows, int thread_idx) {
  using Element = typename Kernel_traits::Element;
  constexpr int kRows = Kernel_traits::kBlockN;
  static_assert(0 <= kColBegin && kColBegin < kColEnd && kColEnd <= Kernel_traits::kHeadDim / 64,
                "column blocks of the tile");
  constexpr int kRowStep = kThreads / 8;
  static_assert(kRows % kRowStep == 0 && kRowStep % 8 == 0, "row phase must be fixed per thread");
  static_assert(0 <= kRowBegin && kRowBegin < kRowEnd && kRowEnd <= kRows && kRowBegin % kRowStep == 0 &&
                    kRowEnd % kRowStep == 0,
                "rows of the tile, whole row steps");

  const int row0 = thread_idx / 8;
  const int chunk0 = thread_idx % 8;
  // Row r = row0 + j * kRowStep keeps r % 8 = row0 % 8, so its chunk of column block cb lies
  // at swizzled_chunk_offset(row0, chunk0) + (j * kRowStep / 8) * 1024 + cb * 8192.
  const uint32_t s_base =
      static_cast<uint32_t>(__cvta_generic_to_shared(s_tile)) + swizzled_chunk_offset(row0, chunk0);
  const char* g_first = reinterpret_cast<const char*>(g_tile) + chunk0 * 16;
  const int64_t row_bytes = row_stride * static_cast<int64_t>(sizeof(Element));
  cute::for_each(cute::make_int_sequence<(kRowEnd - kRowBegin) / kRowStep>{}, [&](auto j) {
    constexpr int kJ = kRowBegin / kRowStep + decltype(j)::value;
    const int row = row0 + kJ * kRowStep;
    const bool valid = row < valid_rows;
    const char* g_row = valid ? g_first + row * row_bytes : g_first;
    const int src_bytes = valid ? 16 : 0;
    cute::for_each(cute::make_int_sequence<kColEnd - kColBegin>{}, [&](auto cb) {
      constexpr int kCb = kColBegin + decltype(cb)::value;
      static_assert(swizzled_chunk_offset(kJ * kRowStep, kCb * 8) == (kJ * kRowStep / 8) * 1024 + kCb * 8192,
                    "a row step keeps the swizzle phase");
      cp_async_16<(kJ * kRowStep / 8) * 1024 + kCb * 8192, kCb * 128>(s_base, g_row, src_bytes);
    });
  });
}

// Brings the valid rows of a 64-row tile into L2 ahead of its copy into shared memory, so that
// the copy later waits for L2 rather than DRAM: thread t in [0, valid_rows) prefetches row t
// with one bulk prefetch of the row's kHeadDim elements (callers offset thread_idx to share the
// rows of two tiles among the threads). Nothing to wait for. Rows are 16-byte aligned (the tile
// copies need that too).
template <typename Kernel_traits>
__device__ __forceinline__ void prefetch_tile_l2(const typename Kernel_traits::Element* g_tile, int64_t row_stride,
                                                 int valid_rows, int thread_idx) {
  constexpr int kRowBytes = Kernel_traits::kHeadDim * sizeof(typename Kernel_traits::Element);
  static_assert(kRowBytes % 16 == 0, "bulk prefetch sizes are multiples of 16 bytes");
  if (0 <= thread_idx && thread_idx < valid_rows) {
    asm volatile("cp.async.bulk.prefetch.L2.global [%0], %1;\n" ::"l"(g_tile + thread_idx * row_stride),
                 "n"(kRowBytes)
                 : "memory");
  }
}

// Waits for this thread's committed copies but the kPending newest groups and orders them
// before later reads of the same bytes by warpgroup MMAs (which read shared memory through the
// async proxy). A barrier must still follow before other threads read the tiles.
template <int kPending = 0>
__device__ __forceinline__ void wait_tiles_for_mma() {
  cute::cp_async_wait<kPending>();
  asm volatile("fence.proxy.async.shared::cta;\n" ::: "memory");
}

}  // namespace tesso
