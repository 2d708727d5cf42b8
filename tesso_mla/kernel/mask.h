// Masking of a score tile: invisible keys (key_visibility.h) get -inf.
#pragma once

#include <cmath>

#include <cute/tensor.hpp>

#include "tesso_mla/kernel/accumulator_rows.h"

namespace tesso {

// Scales raw scores to the base-2 domain and sets invisible ones to -inf. key0 is the key
// index of tile column 0; tScS gives each value's (row, column) in the tile.
template <typename TensorS, typename TensorC>
__device__ __forceinline__ void scale_and_mask_scores(TensorS& tSrS, const TensorC& tScS, int key0,
                                                      const int (&key_end)[kAccRowSlots],
                                                      float scale_log2) {
  CUTE_UNROLL
  for (int i = 0; i < cute::size(tSrS); ++i) {
    const int key = key0 + cute::get<1>(tScS(i));
    const float x = tSrS(i) * scale_log2;
    tSrS(i) = key < key_end[acc_row_slot(i)] ? x : -INFINITY;
  }
}

}  // namespace tesso
