// Compile-time configuration of the split-KV MLA decode kernel: tile sizes, warpgroup MMA
// atoms, shared-memory layouts and the shared-memory record tesso::SharedStorageMLA.
#pragma once

#include <cute/tensor.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cutlass/numeric_types.h>

namespace tesso {

// Warpgroup MMA atoms per element type: S = Q K^T for half a page (32 keys; both operands in
// shared memory, K-major) and O += P V (P in registers, V an MN-major view of the key tile).
template <typename Element>
struct Mla_mma_atoms;

template <>
struct Mla_mma_atoms<cutlass::bfloat16_t> {
  using Score = cute::SM90_64x32x16_F32BF16BF16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>;
  using Output = cute::SM90_64x256x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>;
};

template <>
struct Mla_mma_atoms<cutlass::half_t> {
  using Score = cute::SM90_64x32x16_F32F16F16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>;
  using Output = cute::SM90_64x256x16_F32F16F16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>;
};

}  // namespace tesso

template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_, int kHeadDimV_>
struct Tesso_fwd_kernel_traits_mla {
  using Element = Element_;
  using ElementAccum = float;
  using index_t = int64_t;

  static constexpr int kHeadDim = kHeadDim_;
  static constexpr int kBlockM = kBlockM_;
  static constexpr int kBlockN = kBlockN_;
  static constexpr int kNWarps = kNWarps_;
  static constexpr int kHeadDimV = kHeadDimV_;
  static constexpr int kNThreads = kNWarps * 32;
  static constexpr int kNWarpgroups = kNWarps / 4;
  static constexpr int kWarpgroupThreads = 128;
  // Output columns owned by one warpgroup.
  static constexpr int kHeadDimVHalf = kHeadDimV / kNWarpgroups;
  // Keys of one score MMA: a page's scores are two MMA groups, one per half page.
  static constexpr int kBlockNHalf = kBlockN / 2;

  static_assert(kNWarps == 8, "two warpgroups: one per half of the output tile");
  static_assert(kBlockM == 64 && kBlockN == 64, "one m64 MMA row block, one 64-key page per tile");
  static_assert(kHeadDim % 64 == 0 && kHeadDimV % 64 == 0 && kHeadDimV <= kHeadDim,
                "tiles are whole 128-byte swizzle atoms; values are leading key columns");
  static_assert(kHeadDimVHalf == 256, "the RS atom covers 256 output columns");
  static_assert(sizeof(Element) == 2, "16-bit element types only");

  // Elements per 16-byte cp.async chunk and chunks per row of a Q or key tile.
  static constexpr int kChunkElems = 16 / sizeof(Element);
  static constexpr int kChunksPerRow = kHeadDim / kChunkElems;

  using ScoreAtom = typename tesso::Mla_mma_atoms<Element>::Score;
  using TiledMmaS = decltype(cute::make_tiled_mma(ScoreAtom{}));
  using TiledMmaO = decltype(cute::make_tiled_mma(typename tesso::Mla_mma_atoms<Element>::Output{}));

  // Q tile and key tiles: rows x kHeadDim, K-major, 128-byte swizzle (8 rows x 64 columns per atom).
  using SmemLayoutQ = decltype(cute::tile_to_shape(cute::GMMA::Layout_K_SW128_Atom<Element>{},
                                                   cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDim>>{}));
  using SmemLayoutK = decltype(cute::tile_to_shape(cute::GMMA::Layout_K_SW128_Atom<Element>{},
                                                   cute::Shape<cute::Int<kBlockN>, cute::Int<kHeadDim>>{}));
  // The value tile is the key tile read transposed: (value column, key) -> the key tile's
  // element (key, value column). As the B operand of P V it is MN-major (columns contiguous).
  using SmemLayoutV = decltype(cute::composition(
      SmemLayoutK{}, cute::make_layout(cute::Shape<cute::Int<kHeadDimV>, cute::Int<kBlockN>>{},
                                       cute::Stride<cute::Int<kBlockN>, cute::_1>{})));

  // Shared-memory statistics slots (floats) exchanged between the warpgroups.
  static constexpr int kStatsFloats = 256;
};

namespace tesso {

// The block's whole shared working set, placed at the start of the dynamic shared array.
// Every tile starts on a 1024-byte boundary, as the 128-byte swizzle of the MMA needs.
template <typename Kernel_traits>
struct SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  static constexpr int kQElems = Kernel_traits::kBlockM * Kernel_traits::kHeadDim;
  static constexpr int kKElems = Kernel_traits::kBlockN * Kernel_traits::kHeadDim;
  static constexpr int kPElems = Kernel_traits::kBlockM * Kernel_traits::kBlockN;

  alignas(1024) Element smem_q[kQElems];
  alignas(1024) Element smem_k[2][kKElems];  // double-buffered key/value pages
  alignas(1024) Element smem_p[kPElems];     // probabilities of the current page
  // Per-row values exchanged between the warpgroups (offsets below).
  alignas(16) float smem_stats[Kernel_traits::kStatsFloats];
};

// Offsets into smem_stats. During a page: the exponent offsets after the first and after the
// second half page, and whether the second half moved any of them; after the last page: each
// warpgroup's per-row sums, read while the next piece's first page may already write the
// offsets.
constexpr int kStatsOffsetLow = 0;     // offsets after keys 0..31 (warpgroup 0)
constexpr int kStatsOffsetHigh = 64;   // offsets after keys 32..63 (warpgroup 1)
constexpr int kStatsMovedHigh = 128;   // 1.f when keys 32..63 moved an offset
constexpr int kStatsSumsLow = 128;     // after the last page: warpgroup 0's row sums
constexpr int kStatsSumsHigh = 192;    // and warpgroup 1's

}  // namespace tesso
