// Online softmax over the key tiles of one piece, for the two rows of the score tile that a
// thread of the score warpgroup holds. Scores arrive as x with the base-2 logit x * scale
// (scale > 0): raw q.k with scale = softmax_scale_log2, or already scaled (invisible keys at
// -inf) with scale = 1. The running maxima and the LSE are in the base-2 logit domain.
#pragma once

#include <cmath>

#include <cute/tensor.hpp>

#include "tesso_mla/kernel/accumulator_rows.h"

namespace tesso {

// Reduction over the four threads (a quad) that share an accumulator row.
__device__ __forceinline__ float quad_allreduce_max(float x) {
  x = fmaxf(x, __shfl_xor_sync(0xffffffffu, x, 1));
  x = fmaxf(x, __shfl_xor_sync(0xffffffffu, x, 2));
  return x;
}

__device__ __forceinline__ float quad_allreduce_sum(float x) {
  x += __shfl_xor_sync(0xffffffffu, x, 1);
  x += __shfl_xor_sync(0xffffffffu, x, 2);
  return x;
}

struct OnlineSoftmax {
  float row_max[kAccRowSlots];  // running max (base-2 domain); -inf until a key is visible
  float row_sum[kAccRowSlots];  // this thread's share of sum exp2(x - row_max)

  __device__ __forceinline__ void reset() {
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) {
      row_max[r] = -INFINITY;
      row_sum[r] = 0.f;
    }
  }

  // Turns the scores of one tile into probabilities in place and returns, per row slot, the
  // factor by which earlier output and sums must be multiplied.
  // Multiplying by scale > 0 is monotonic, so the tile maximum of x * scale is the scaled
  // maximum of x, and each exponent is one fused multiply-add.
  template <typename TensorS>
  __device__ __forceinline__ void update(TensorS& scores, float scale, float (&rescale)[kAccRowSlots]) {
    float tile_max[kAccRowSlots];
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) tile_max[r] = -INFINITY;
    CUTE_UNROLL
    for (int i = 0; i < cute::size(scores); ++i) {
      const int r = acc_row_slot(i);
      tile_max[r] = fmaxf(tile_max[r], scores(i));
    }
    float base[kAccRowSlots];
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) {
      const float new_max = fmaxf(row_max[r], quad_allreduce_max(tile_max[r]) * scale);
      // A row with no visible key so far keeps max -inf; exponentiate against 0 so that
      // every term is exp2(-inf) = 0 and no -inf - -inf arises.
      base[r] = new_max == -INFINITY ? 0.f : new_max;
      rescale[r] = exp2f(row_max[r] - base[r]);
      row_sum[r] *= rescale[r];
      row_max[r] = new_max;
    }
    CUTE_UNROLL
    for (int i = 0; i < cute::size(scores); ++i) {
      const int r = acc_row_slot(i);
      const float p = exp2f(fmaf(scores(i), scale, -base[r]));
      scores(i) = p;
      row_sum[r] += p;
    }
  }

  // After the last tile: the normaliser 1/sum (0 for a row without visible keys) and the
  // natural-log LSE (-inf for such a row), identical in the four threads of a row.
  __device__ __forceinline__ void finalize(float (&row_inv)[kAccRowSlots],
                                           float (&row_lse)[kAccRowSlots]) const {
    constexpr float kLn2 = 0.693147180559945309f;
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) {
      const float sum = quad_allreduce_sum(row_sum[r]);
      const bool empty = !(sum > 0.f);
      row_inv[r] = empty ? 0.f : __frcp_rn(sum);
      row_lse[r] = empty ? -INFINITY : row_max[r] * kLn2 + logf(sum);
    }
  }
};

}  // namespace tesso
