// Writes of a finished piece: the normalised output half of one warpgroup, either final
// (Element, into out) or partial (float, into the piece's scratch slot), and the row LSEs.
#pragma once

#include <cstdint>

#include <cute/tensor.hpp>

#include "tesso_mla/params.h"
#include "tesso_mla/kernel/accumulator_rows.h"
#include "tesso_mla/kernel/element_pack.h"

namespace tesso {

// Where the rows of one (sequence, head) piece go. row0 is the packed row of tile row 0.
struct PieceOutput {
  bool is_split;
  int batch_idx;
  int head;
  int scratch_slot;
  int row0;
};

// tOrO holds normalised values of the tile's columns [col0, col0 + 256); tOcO gives the
// (row, column-in-half) coordinate of every value. Rows at or beyond seqlen_q are skipped.
template <typename Element, typename TensorO, typename TensorC>
__device__ __forceinline__ void store_output_half(const Tesso_fwd_mla_params& params,
                                                  const PieceOutput& dst, const TensorO& tOrO,
                                                  const TensorC& tOcO, int col0) {
  static_assert(cute::size(TensorO{}) % 2 == 0, "values come in column pairs");
  constexpr int kHeadDimV = 512;
  if (dst.is_split) {
    float* o_accum = static_cast<float*>(params.o_accum_ptr) +
                     ((static_cast<int64_t>(dst.scratch_slot) * params.num_heads + dst.head) *
                      params.seqlen_q) * kHeadDimV;
    CUTE_UNROLL
    for (int i = 0; i < cute::size(tOrO); i += 2) {
      const int row = dst.row0 + cute::get<0>(tOcO(i));
      if (row < params.seqlen_q) {
        const int col = col0 + cute::get<1>(tOcO(i));
        *reinterpret_cast<float2*>(o_accum + static_cast<int64_t>(row) * kHeadDimV + col) =
            make_float2(tOrO(i), tOrO(i + 1));
      }
    }
  } else {
    Element* out = static_cast<Element*>(params.o_ptr) +
                   static_cast<int64_t>(dst.batch_idx) * params.o_batch_stride +
                   static_cast<int64_t>(dst.head) * params.o_head_stride;
    // Values i and i + 4 are the same row's column pairs in two adjacent 8-column groups.
    // Lanes 2k and 2k + 1 hold neighbouring pairs of a group: one shuffle gives the even lane
    // four consecutive columns of the first group and the odd lane those of the second, so
    // the four lanes of a row store 32 contiguous bytes (one sector) per instruction.
    const bool odd = (threadIdx.x & 1) != 0;
    CUTE_UNROLL
    for (int i = 0; i < cute::size(tOrO); i += 8) {
      CUTE_UNROLL
      for (int h = 0; h < 4; h += 2) {
        const int a = i + h, b = i + 4 + h;  // first and second group, same row
        const uint32_t mine_a = pack_pair<Element>(tOrO(a), tOrO(a + 1));
        const uint32_t mine_b = pack_pair<Element>(tOrO(b), tOrO(b + 1));
        const uint32_t other = __shfl_xor_sync(0xffffffffu, odd ? mine_a : mine_b, 1);
        const int v = odd ? b : a;  // the group this lane stores
        const int row = dst.row0 + cute::get<0>(tOcO(v));
        if (row < params.seqlen_q) {
          const int col = col0 + cute::get<1>(tOcO(v)) - (odd ? 2 : 0);
          const uint2 quad = odd ? make_uint2(other, mine_b) : make_uint2(mine_a, other);
          *reinterpret_cast<uint2*>(out + static_cast<int64_t>(row) * params.o_row_stride + col) = quad;
        }
      }
    }
  }
}

// One LSE per row, written by the first thread of each quad of the score warpgroup.
__device__ __forceinline__ void store_row_lse(const Tesso_fwd_mla_params& params, const PieceOutput& dst,
                                              int wg_thread, const float (&row_lse)[kAccRowSlots]) {
  if (wg_thread % 4 != 0) return;
  float* lse = dst.is_split ? static_cast<float*>(params.lse_accum_ptr) +
                                  (static_cast<int64_t>(dst.scratch_slot) * params.num_heads + dst.head) *
                                      params.seqlen_q
                            : static_cast<float*>(params.softmax_lse_ptr) +
                                  (static_cast<int64_t>(dst.batch_idx) * params.num_heads + dst.head) *
                                      params.seqlen_q;
  CUTE_UNROLL
  for (int r = 0; r < kAccRowSlots; ++r) {
    const int row = dst.row0 + acc_row(wg_thread, r);
    if (row < params.seqlen_q) lse[row] = row_lse[r];
  }
}

}  // namespace tesso
