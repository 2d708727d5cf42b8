// Online softmax over the key tiles of one piece, for the two rows of a score tile that a
// thread of a warpgroup holds. Scores arrive as x with the base-2 logit x * scale
// (scale > 0): raw q.k with scale = softmax_scale_log2, or already scaled (invisible keys at
// -inf) with scale = 1. The running maxima and the LSE are in the base-2 logit domain.
#pragma once

#include <cmath>

#include <cute/tensor.hpp>

#include "tesso_mla/kernel/accumulator_rows.h"
#include "tesso_mla/kernel/element_pack.h"

namespace tesso {

// Reduction over the four threads (a quad) that share an accumulator row; both row slots go
// through the shuffles together so that their latencies overlap.
__device__ __forceinline__ void quad_allreduce_max(float (&x)[kAccRowSlots]) {
  CUTE_UNROLL
  for (int offset = 1; offset <= 2; offset *= 2) {
    float other[kAccRowSlots];
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) other[r] = __shfl_xor_sync(0xffffffffu, x[r], offset);
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) x[r] = fmaxf(x[r], other[r]);
  }
}

// exp2 by the special-function unit, kept in program order with the paired conversions.
__device__ __forceinline__ float ordered_exp2(float x) {
  float y;
  asm volatile("ex2.approx.f32 %0, %1;\n" : "=f"(y) : "f"(x));
  return y;
}

__device__ __forceinline__ float quad_allreduce_sum(float x) {
  x += __shfl_xor_sync(0xffffffffu, x, 1);
  x += __shfl_xor_sync(0xffffffffu, x, 2);
  return x;
}

// Per row slot r, op over the tile's values of that slot (indices 4 g + 2 r + {0, 1}) as a
// pairwise tree, so that no step waits on more than one earlier one.
template <typename Op, typename TensorS>
__device__ __forceinline__ void reduce_row_slots(const TensorS& scores, Op op, float (&out)[kAccRowSlots]) {
  constexpr int kN = cute::size(TensorS{});
  static_assert(kN % 8 == 0, "values come in groups of four per row slot");
  CUTE_UNROLL
  for (int r = 0; r < kAccRowSlots; ++r) {
    float part[kN / 8];
    CUTE_UNROLL
    for (int g = 0; g < kN / 8; ++g) {
      part[g] = op(op(scores(8 * g + 2 * r), scores(8 * g + 2 * r + 1)),
                   op(scores(8 * g + 4 + 2 * r), scores(8 * g + 4 + 2 * r + 1)));
    }
    CUTE_UNROLL
    for (int w = kN / 16; w >= 1; w /= 2) {
      CUTE_UNROLL
      for (int g = 0; g < w; ++g) part[g] = op(part[g], part[g + w]);
    }
    out[r] = part[0];
  }
}

// One tile of the online softmax is three steps: begin_tile (new running maxima and the
// factors for earlier output), exponentiate (scores become probabilities), add_tile_sums.
// The work is written as independent passes with pairwise reductions, so that consecutive
// instructions do not wait on each other, and the steps are separate so that the caller can
// publish the factors and the probabilities as soon as each is known.
struct OnlineSoftmax {
  // How far (base-2 logits) a tile's maximum may exceed the exponent offset before the offset
  // moves to it.
  static constexpr float kMaxGrowthLog2 = 8.f;

  float row_max[kAccRowSlots];  // exponent offset: a running max that lags by at most
                                // kMaxGrowthLog2 (base-2 domain); -inf until a key is visible
  float row_sum[kAccRowSlots];  // this thread's share of sum exp2(x - row_max)
  float base[kAccRowSlots];     // exponent offset of the current tile

  __device__ __forceinline__ void reset() {
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) {
      row_max[r] = -INFINITY;
      row_sum[r] = 0.f;
    }
  }

  // Moves the exponent offsets to new_max where it differs from them and returns, per row slot,
  // the factor by which earlier output (and the running sum) must be multiplied: 1 where the
  // offset stays. Both warpgroups call it with the same offsets (one from its own scores, the
  // other adopting them), so that their factors are bit-identical.
  __device__ __forceinline__ void move_offset(const float (&new_max)[kAccRowSlots], float (&rescale)[kAccRowSlots]) {
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) {
      // A row with no visible key so far keeps max -inf; exponentiate against 0 so that
      // every term is exp2(-inf) = 0 and no -inf - -inf arises.
      base[r] = new_max[r] == -INFINITY ? 0.f : new_max[r];
      rescale[r] = new_max[r] != row_max[r] ? exp2f(row_max[r] - base[r]) : 1.f;
      row_sum[r] *= rescale[r];
      row_max[r] = new_max[r];
    }
  }

  // Updates the exponent offsets from a tile of scores (move_offset) and returns their factors.
  // Multiplying by scale > 0 is monotonic, so the tile maximum of x * scale is the scaled
  // maximum of x.
  template <typename TensorS>
  __device__ __forceinline__ void begin_tile(const TensorS& scores, float scale, float (&rescale)[kAccRowSlots]) {
    float tile_max[kAccRowSlots];
    reduce_row_slots(scores, [](float x, float y) { return fmaxf(x, y); }, tile_max);
    quad_allreduce_max(tile_max);
    float new_max[kAccRowSlots];
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) {
      // The exponent offset moves only when the tile's maximum exceeds it by more than
      // kMaxGrowthLog2, so most tiles leave earlier output as it is; probabilities stay below
      // 2^kMaxGrowthLog2, far inside the range of every element type.
      const float tile = tile_max[r] * scale;
      new_max[r] = tile > row_max[r] + kMaxGrowthLog2 ? tile : row_max[r];
    }
    move_offset(new_max, rescale);
  }

  // Turns the scores of the tile begun last into probabilities exp2(x * scale - base) and
  // rounds them to Element into values kProbsBegin.. of probs, the A-operand register layout
  // of the RS MMA. Both fragments enumerate, per 16-column k-block, the same (row, column)
  // pairs in the same order (values 8 kb .. 8 kb + 7), so the conversion is element-wise;
  // values 2j and 2j + 1 share a register and are rounded by one paired conversion, issued two
  // pairs behind its exponentials so that neither unit waits for the other. With kRescale,
  // the accumulator's rows (same row bookkeeping) are multiplied by their factors in between:
  // the multiplies go to the FMA pipe while the special-function unit works.
  template <bool kRescale, int kProbsBegin, typename TensorS, typename TensorP, typename TensorAcc>
  __device__ __forceinline__ void exponentiate(TensorS& scores, float scale, TensorP& probs, TensorAcc& acc,
                                               const float (&factor)[kAccRowSlots]) const {
    constexpr int kN = cute::size(TensorS{});
    constexpr int kPairs = kN / 2;
    constexpr int kAccPerPair = cute::size(TensorAcc{}) / kPairs;
    static_assert(kN % 8 == 0 && kProbsBegin % 8 == 0 && kProbsBegin + kN <= cute::size(TensorP{}),
                  "whole k-blocks of the P operand");
    static_assert(kAccPerPair * kPairs == cute::size(TensorAcc{}) && kAccPerPair % 4 == 0,
                  "whole groups of accumulator values per pair");
    using Element = typename TensorP::value_type;
    auto regs = cute::recast<uint32_t>(probs);
    CUTE_UNROLL
    for (int i = 0; i < kN; ++i) scores(i) = fmaf(scores(i), scale, -base[acc_row_slot(i)]);
    constexpr int kLag = 2;
    CUTE_UNROLL
    for (int j = 0; j < kPairs + kLag; ++j) {
      if (j < kPairs) {
        scores(2 * j) = ordered_exp2(scores(2 * j));
        scores(2 * j + 1) = ordered_exp2(scores(2 * j + 1));
        if constexpr (kRescale) {
          CUTE_UNROLL
          for (int k = kAccPerPair * j; k < kAccPerPair * (j + 1); ++k) acc(k) *= factor[acc_row_slot(k)];
        }
      }
      if (j >= kLag) {
        const int i = 2 * (j - kLag);
        regs((kProbsBegin + i) / 2) = pack_pair<Element>(scores(i), scores(i + 1));
      }
    }
  }

  // Adds the probabilities of the tile to the running sums.
  template <typename TensorS>
  __device__ __forceinline__ void add_tile_sums(const TensorS& scores) {
    float tile_sum[kAccRowSlots];
    reduce_row_slots(scores, [](float x, float y) { return x + y; }, tile_sum);
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) row_sum[r] += tile_sum[r];
  }

  // After the last tile: this thread's rows' sums over its quad (each warpgroup holds the sums
  // of its own keys).
  __device__ __forceinline__ void quad_sums(float (&sums)[kAccRowSlots]) const {
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) sums[r] = quad_allreduce_sum(row_sum[r]);
  }

  // The normaliser 1/sum (0 for a row without visible keys) and the natural-log LSE (-inf for
  // such a row) of rows whose whole sums are `sums`.
  __device__ __forceinline__ void finalize(const float (&sums)[kAccRowSlots], float (&row_inv)[kAccRowSlots],
                                           float (&row_lse)[kAccRowSlots]) const {
    constexpr float kLn2 = 0.693147180559945309f;
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) {
      const bool empty = !(sums[r] > 0.f);
      row_inv[r] = empty ? 0.f : __frcp_rn(sums[r]);
      row_lse[r] = empty ? -INFINITY : row_max[r] * kLn2 + logf(sums[r]);
    }
  }
};

}  // namespace tesso
