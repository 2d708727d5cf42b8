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
  // The work is written as independent passes (all maxima, all exponent arguments, all
  // exponentials, then pairwise sums) so that consecutive instructions do not wait on each
  // other: the special-function unit stays busy instead of every add waiting for its exp2.
  template <typename TensorS>
  __device__ __forceinline__ void update(TensorS& scores, float scale, float (&rescale)[kAccRowSlots]) {
    constexpr int kN = cute::size(TensorS{});
    static_assert(kN % 8 == 0, "values come in groups of four per row slot");
    // Values of row slot r: indices 4 g + 2 r + {0, 1}. Maxima as a tree per row.
    float part_max[kAccRowSlots][kN / 8];
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) {
      CUTE_UNROLL
      for (int g = 0; g < kN / 8; ++g) {
        part_max[r][g] = fmaxf(fmaxf(scores(8 * g + 2 * r), scores(8 * g + 2 * r + 1)),
                               fmaxf(scores(8 * g + 4 + 2 * r), scores(8 * g + 4 + 2 * r + 1)));
      }
      CUTE_UNROLL
      for (int w = kN / 16; w >= 1; w /= 2) {
        CUTE_UNROLL
        for (int g = 0; g < w; ++g) part_max[r][g] = fmaxf(part_max[r][g], part_max[r][g + w]);
      }
    }
    float base[kAccRowSlots];
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) {
      const float new_max = fmaxf(row_max[r], quad_allreduce_max(part_max[r][0]) * scale);
      // A row with no visible key so far keeps max -inf; exponentiate against 0 so that
      // every term is exp2(-inf) = 0 and no -inf - -inf arises.
      base[r] = new_max == -INFINITY ? 0.f : new_max;
      rescale[r] = exp2f(row_max[r] - base[r]);
      row_sum[r] *= rescale[r];
      row_max[r] = new_max;
    }
    CUTE_UNROLL
    for (int i = 0; i < kN; ++i) scores(i) = fmaf(scores(i), scale, -base[acc_row_slot(i)]);
    CUTE_UNROLL
    for (int i = 0; i < kN; ++i) scores(i) = exp2f(scores(i));
    float part_sum[kAccRowSlots][kN / 8];
    CUTE_UNROLL
    for (int r = 0; r < kAccRowSlots; ++r) {
      CUTE_UNROLL
      for (int g = 0; g < kN / 8; ++g) {
        part_sum[r][g] = (scores(8 * g + 2 * r) + scores(8 * g + 2 * r + 1)) +
                         (scores(8 * g + 4 + 2 * r) + scores(8 * g + 4 + 2 * r + 1));
      }
      CUTE_UNROLL
      for (int w = kN / 16; w >= 1; w /= 2) {
        CUTE_UNROLL
        for (int g = 0; g < w; ++g) part_sum[r][g] += part_sum[r][g + w];
      }
      row_sum[r] += part_sum[r][0];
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
