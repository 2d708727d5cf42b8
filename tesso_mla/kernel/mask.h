// Key visibility: keys at or beyond the sequence's length, and under the causal mask keys
// after the row's query position (aligned to the end of the key sequence), get no weight.
#pragma once

#include <cmath>

#include <cute/tensor.hpp>

#include "tesso_mla/params.h"
#include "tesso_mla/kernel/accumulator_rows.h"

namespace tesso {

// Exclusive end of the keys that packed row `packed_row` sees in a sequence of seqlen_k keys.
// Packed row r is query position r / q_heads_per_kv_head of seqlen_q / q_heads_per_kv_head
// positions; position t sees keys j <= seqlen_k - query_len + t.
template <bool Is_causal>
__host__ __device__ __forceinline__ int visible_key_end(const Tesso_fwd_mla_params& params,
                                                        int packed_row, int seqlen_k) {
  if constexpr (!Is_causal) {
    return seqlen_k;
  } else {
    const int query_len = params.seqlen_q / params.q_heads_per_kv_head;
    const int position = packed_row / params.q_heads_per_kv_head;
    const int end = seqlen_k - query_len + position + 1;
    return end < seqlen_k ? end : seqlen_k;
  }
}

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
