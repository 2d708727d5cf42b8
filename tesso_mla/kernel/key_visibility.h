// Which keys a packed query row sees: all keys below the sequence's length and, under the
// causal mask, none after the row's query position (the mask is aligned to the end of the
// key sequence, so a single query position sees every key).
#pragma once

#include <cute/config.hpp>

#include "tesso_mla/kernel/divide.h"
#include "tesso_mla/params.h"

namespace tesso {

// Exclusive end of the keys that packed row `packed_row` sees in a sequence of seqlen_k keys.
// Packed row r is query position t = r / q_heads_per_kv_head of
// query_len = seqlen_q / q_heads_per_kv_head positions; t sees keys j <= seqlen_k - query_len + t.
template <bool Is_causal>
CUTE_HOST_DEVICE int visible_key_end(const Tesso_fwd_mla_params& params, int packed_row, int seqlen_k) {
  if constexpr (!Is_causal) {
    return seqlen_k;
  } else {
    const int query_len = divide_nonneg(params.seqlen_q, params.q_heads_per_kv_head);
    const int position = divide_nonneg(packed_row, params.q_heads_per_kv_head);
    const int end = seqlen_k - query_len + position + 1;
    return end < seqlen_k ? end : seqlen_k;
  }
}

}  // namespace tesso
