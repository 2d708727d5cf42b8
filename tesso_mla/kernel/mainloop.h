// Tile arithmetic of one key page: S = Q K^T (SS warpgroup MMA, 36 k-steps per half page),
// O += P V (RS warpgroup MMA on one 256-column half, issued per half page), and the hand-over
// of P between the warpgroups through shared memory (stmatrix / ldmatrix).
#pragma once

#include <cstdint>
#include <type_traits>

#include <cute/tensor.hpp>
#include <cutlass/numeric_types.h>
#include <cute/arch/copy_sm75.hpp>
#include <cute/arch/copy_sm90.hpp>

#include "tesso_mla/kernel/accumulator_rows.h"
#include "tesso_mla/kernel/smem_offsets.h"

namespace tesso {

// One k-step of a score group: D (+)= A B, m64n32k16, A and B K-major in shared memory, as
// CuTe's SS atom issues it but with scale-d an immediate (kAccumulate), so that no predicate
// is computed per MMA.
template <typename Element, bool kAccumulate, typename TensorS>
__device__ __forceinline__ void score_mma_kstep(uint64_t desc_a, uint64_t desc_b, TensorS& d) {
  static_assert(cute::size(TensorS{}) == 16, "one m64n32 accumulator");
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> || std::is_same_v<Element, cutlass::half_t>,
                "16-bit element types only");
#define TESSO_SCORE_MMA(TYPES)                                                                        \
  asm volatile("wgmma.mma_async.sync.aligned.m64n32k16.f32." TYPES                                   \
               " {%0, %1, %2, %3, %4, %5, %6, %7, %8, %9, %10, %11, %12, %13, %14, %15}, %16, %17, %18, 1, 1, 0, 0;\n" \
               : "+f"(d(0)), "+f"(d(1)), "+f"(d(2)), "+f"(d(3)), "+f"(d(4)), "+f"(d(5)), "+f"(d(6)),    \
                 "+f"(d(7)), "+f"(d(8)), "+f"(d(9)), "+f"(d(10)), "+f"(d(11)), "+f"(d(12)), "+f"(d(13)), \
                 "+f"(d(14)), "+f"(d(15))                                                              \
               : "l"(desc_a), "l"(desc_b), "n"(kAccumulate ? 1 : 0))
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
    TESSO_SCORE_MMA("bf16.bf16");
  } else {
    TESSO_SCORE_MMA("f16.f16");
  }
#undef TESSO_SCORE_MMA
}

// Issues S = Q K^T over k-steps [kKBegin, kKEnd) of the head dimension (kKSteps in all; the
// whole of it by default) as one MMA group and returns at once: the scores may be read only
// after a wait (wait_mma_groups) that completes the group. Group 0 starts the accumulator,
// later ones add to it. desc_q and desc_k are the descriptors of k-step 0 (from the CuTe
// partitions); each k-step's descriptors are one 64-bit add away (the start address field
// cannot carry: shared addresses stay below 2^18 bytes).
template <typename Element, int kKSteps, int kTileRows, int kKBegin = 0, int kKEnd = kKSteps, typename TensorS>
__device__ __forceinline__ void issue_gemm_scores(uint64_t desc_q, uint64_t desc_k, TensorS& tSrS) {
  static_assert(cute::size(TensorS{}) == 16, "one m64n32 accumulator");
  static_assert(0 <= kKBegin && kKBegin < kKEnd && kKEnd <= kKSteps, "k-steps of the head dimension");
  cute::warpgroup_fence_operand(tSrS);
  cute::warpgroup_arrive();
  if constexpr (kKBegin == 0) {
    score_mma_kstep<Element, false>(desc_q, desc_k, tSrS);
  } else {
    constexpr uint64_t off = kstep_desc_offset<kTileRows>(kKBegin);
    score_mma_kstep<Element, true>(desc_q + off, desc_k + off, tSrS);
  }
  CUTE_UNROLL
  for (int k = kKBegin + 1; k < kKEnd; ++k) {
    const uint64_t off = kstep_desc_offset<kTileRows>(k);
    score_mma_kstep<Element, true>(desc_q + off, desc_k + off, tSrS);
  }
  cute::warpgroup_commit_batch();
}

// Waits until at most kPending of this warpgroup's MMA groups are still in flight (groups
// complete in issue order), then orders later accesses of `acc` after the MMAs.
template <int kPending, typename TensorAcc>
__device__ __forceinline__ void wait_mma_groups(TensorAcc& acc) {
  cute::warpgroup_wait<kPending>();
  cute::warpgroup_fence_operand(acc);
}

// Issues O += P V over k-blocks [kKBegin, kKEnd) of the page (16 keys each) as one MMA group
// and returns at once: until wait_output completes it, neither O nor those P registers may be
// touched, nor the page buffer reused.
template <int kKBegin, int kKEnd, typename TiledMma, typename TensorP, typename TensorV, typename TensorO>
__device__ __forceinline__ void issue_gemm_output(TiledMma& tiled_mma, TensorP& tOrP, const TensorV& tOrV,
                                                  TensorO& tOrO) {
  static_assert(0 <= kKBegin && kKBegin < kKEnd && kKEnd <= cute::size<2>(TensorP{}), "k-blocks of the page");
  tiled_mma.accumulate_ = cute::GMMA::ScaleOut::One;
  cute::warpgroup_fence_operand(tOrP);
  cute::warpgroup_fence_operand(tOrO);
  cute::warpgroup_arrive();
  CUTE_UNROLL
  for (int k = kKBegin; k < kKEnd; ++k) {
    cute::gemm(tiled_mma, tOrP(cute::_, cute::_, k), tOrV(cute::_, cute::_, k), tOrO);
  }
  cute::warpgroup_commit_batch();
}

// Waits for the output MMAs issued by issue_gemm_output, leaving at most kPending later
// groups in flight.
template <int kPending, typename TensorP, typename TensorO>
__device__ __forceinline__ void wait_output(TensorP& tOrP, TensorO& tOrO) {
  cute::warpgroup_wait<kPending>();
  cute::warpgroup_fence_operand(tOrO);
  cute::warpgroup_fence_operand(tOrP);
}

// Multiplies every accumulator value by its row's factor.
template <typename TensorAcc>
__device__ __forceinline__ void scale_rows(TensorAcc& acc, const float (&factor)[kAccRowSlots]) {
  CUTE_UNROLL
  for (int i = 0; i < cute::size(acc); ++i) acc(i) *= factor[acc_row_slot(i)];
}

// Whether every factor of the warp's rows is 1 (the running maxima did not move), in which
// case rescaling leaves the accumulator unchanged. Warp-uniform; all lanes must call it.
__device__ __forceinline__ bool unit_factors(const float (&factor)[kAccRowSlots]) {
  bool unit = true;
  CUTE_UNROLL
  for (int r = 0; r < kAccRowSlots; ++r) unit = unit && factor[r] == 1.f;
  return __all_sync(0xffffffffu, unit);
}

// scale_rows, skipped when unit_factors holds. All lanes of the warp must call it.
template <typename TensorAcc>
__device__ __forceinline__ void rescale_rows(TensorAcc& acc, const float (&factor)[kAccRowSlots]) {
  if (!unit_factors(factor)) scale_rows(acc, factor);
}

// The 16-byte P row that lane `lane` addresses in an x4 matrix access (smem_offsets.h).
template <typename Element>
__device__ __forceinline__ cute::uint128_t& probs_row(Element* smem_p, int warp, int lane, int kb) {
  char* row = reinterpret_cast<char*>(smem_p) + probs_lane_offset(warp, lane, kb);
  return *reinterpret_cast<cute::uint128_t*>(row);
}

// Stores k-blocks [kKBegin, kKEnd) of this warpgroup's P fragments (A-operand layout) to
// shared memory.
template <int kKBegin, int kKEnd, typename TensorP, typename Element>
__device__ __forceinline__ void store_probs(TensorP& tOrP, Element* smem_p, int warp, int lane) {
  auto regs = cute::recast<uint32_t>(tOrP);
  static_assert(cute::size(decltype(regs){}) == 16, "four registers per k-block");
  CUTE_UNROLL
  for (int kb = kKBegin; kb < kKEnd; ++kb) {
    cute::SM90_U32x4_STSM_N::copy(regs(4 * kb), regs(4 * kb + 1), regs(4 * kb + 2), regs(4 * kb + 3),
                                  probs_row(smem_p, warp, lane, kb));
  }
}

// Loads k-blocks [kKBegin, kKEnd) of P from shared memory into the A-operand layout: thread t
// of the loading warpgroup receives the registers that thread t of the storing warpgroup stored.
template <int kKBegin, int kKEnd, typename TensorP, typename Element>
__device__ __forceinline__ void load_probs(TensorP& tOrP, Element* smem_p, int warp, int lane) {
  auto regs = cute::recast<uint32_t>(tOrP);
  CUTE_UNROLL
  for (int kb = kKBegin; kb < kKEnd; ++kb) {
    cute::SM75_U32x4_LDSM_N::copy(
        probs_row(smem_p, warp, lane, kb),
        regs(4 * kb), regs(4 * kb + 1), regs(4 * kb + 2), regs(4 * kb + 3));
  }
}

}  // namespace tesso
