// Host model of the split-KV tiling: the plan walk, the pieces each attention block takes
// from its plan row (plan_piece.h), the per-page online softmax with Element-rounded
// probabilities, the final-versus-scratch writes, and the combine merge. Compared with a
// direct double-precision attention over all visible keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <cutlass/numeric_types.h>

#include "tesso_mla/kernel/key_visibility.h"
#include "tesso_mla/kernel/plan_piece.h"
#include "tesso_mla/params.h"
#include "tesso_mla/tile_scheduler.h"
#include "mla_host_reference.h"

namespace {

using namespace mla_ref;

// One packed row of one piece, page by page, as the attention kernel computes it.
template <typename Element, bool Is_causal>
void attend_row(const Problem& p, const tesso::PlanPiece& piece, int h, int r, float softmax_scale_log2,
                std::vector<float>& o, float& lse) {
  const int key_end = tesso::visible_key_end<Is_causal>(p.params, r, piece.seqlen_k);
  // row_sum and o are kept relative to 2^row_max, so the true sum at any point is row_sum *
  // 2^row_max. Starting at -inf with zero sums stands for "no key seen yet".
  float row_max = -kInf;
  float row_sum = 0.f;
  std::fill(o.begin(), o.end(), 0.f);
  float x[kPage];
  for (int blk = piece.block_begin; blk < piece.block_end; ++blk) {
    float tile_max = -kInf;
    for (int jj = 0; jj < kPage; ++jj) {
      const int j = blk * kPage + jj;
      if (j >= key_end) {
        // A masked key gets probability exp2(-inf) = 0 below, so the accumulation loop needs no
        // mask of its own and the key's memory is not read.
        x[jj] = -kInf;
        continue;
      }
      const float* k = p.key(piece.idx, h, j);
      float dot = 0.f;
      for (int col = 0; col < kD; ++col) dot += p.qv(piece.idx, r, h, col) * k[col];
      x[jj] = dot * softmax_scale_log2;
      tile_max = std::max(tile_max, x[jj]);
    }
    const float new_max = std::max(row_max, tile_max);
    // While all keys so far are masked, new_max is -inf, and subtracting it from another -inf
    // would give NaN. A base of 0 keeps the probabilities and rescale at 0 instead.
    const float base = new_max == -kInf ? 0.f : new_max;
    // Moves the running sums to the new maximum before this page is added. With row_max 3 and
    // new_max 5 the old sums shrink by 2^-2 = 0.25; if the maximum does not rise, the factor is 1.
    // On the first page it is 0, which is harmless because the sums are still zero.
    const float rescale = std::exp2(row_max - base);
    row_sum *= rescale;
    for (float& v : o) v *= rescale;
    for (int jj = 0; jj < kPage; ++jj) {
      const float prob = std::exp2(x[jj] - base);
      row_sum += prob;
      // Only the weight applied to the values is rounded to Element; row_sum above takes the
      // unrounded probability, so the normaliser carries no Element rounding.
      const float pe = round_to<Element>(prob);
      if (pe == 0.f) continue;
      // The value vector is the first kDv entries of the key's own vector; there is no separate
      // value cache here.
      const float* v = p.key(piece.idx, h, blk * kPage + jj);
      for (int col = 0; col < kDv; ++col) o[col] += pe * v[col];
    }
    row_max = new_max;
  }
  // True for a piece with no blocks and for a row whose keys are all masked. The output is then
  // zero and lse is -inf, which gives the piece no weight in the combine.
  const bool empty = !(row_sum > 0.f);
  const float inv = empty ? 0.f : 1.f / row_sum;
  for (float& v : o) v *= inv;
  // Converts to natural log: ln(2^row_max * row_sum) = row_max * ln 2 + ln(row_sum). Two keys with
  // x = 1 give row_max 1 and row_sum 2, so lse = 0.693 + 0.693 = ln 4.
  lse = empty ? -kInf : row_max * 0.693147180559945309f + std::log(row_sum);
}

// Every block (query tile, head, partition) walks its plan row; then the combine merges.
template <typename Element, bool Is_causal>
Results run_model(const Problem& p, float softmax_scale) {
  // The constant is log2(e), so exp2(dot * scale_log2) equals exp(dot * softmax_scale).
  const float scale_log2 = static_cast<float>(static_cast<double>(softmax_scale) * 1.4426950408889634);
  Results res = nan_results(p);
  const int slots = p.batch + p.c.num_partitions;
  const int heads = p.c.num_heads_k;
  // Scratch starts as NaN so that a combine reading a row no piece wrote carries NaN into its
  // output, rather than a plausible zero.
  std::vector<float> o_accum(static_cast<size_t>(slots) * heads * p.seqlen_q * kDv, std::nanf(""));
  std::vector<float> lse_accum(static_cast<size_t>(slots) * heads * p.seqlen_q, std::nanf(""));
  std::vector<int> slot_writes(slots * heads * p.seqlen_q, 0);
  // Key-block coverage per (sequence, block), counted once per (query tile, head).
  std::vector<int> coverage(static_cast<size_t>(p.batch) * p.max_blocks, 0);
  std::vector<float> o(kDv);
  const int m_blocks = (p.seqlen_q + kBlockM - 1) / kBlockM;
  for (int z = 0; z < p.c.num_partitions; ++z) {
    const int* row = &p.plan[z * 8];
    const tesso::PlanRowRange range = tesso::plan_row_range(row);
    for (int idx = range.first_idx; idx <= range.last_idx; ++idx) {
      const tesso::PlanPiece piece =
          tesso::plan_piece(row, p.num_splits.data(), p.c.seqlens.data(), kPage, idx);
      EXPECT_LE(piece.block_begin, piece.block_end) << "partition " << z << " sequence " << idx;
      // Counted outside the tile and head loops, because all of them share the same piece.
      for (int blk = piece.block_begin; blk < piece.block_end; ++blk) coverage[idx * p.max_blocks + blk]++;
      if (piece.is_split) {
        // The slot must lie in this sequence's num_splits range, since that is the range the
        // combine reads back.
        EXPECT_GE(piece.scratch_slot, p.num_splits[idx]);
        EXPECT_LT(piece.scratch_slot, p.num_splits[idx + 1]);
        EXPECT_LT(piece.scratch_slot, slots);
      }
      for (int x = 0; x < m_blocks; ++x) {
        for (int h = 0; h < heads; ++h) {
          for (int rr = 0; rr < kBlockM; ++rr) {
            const int r = x * kBlockM + rr;
            if (r >= p.seqlen_q) break;
            float lse;
            attend_row<Element, Is_causal>(p, piece, h, r, scale_log2, o, lse);
            if (piece.is_split) {
              // Scratch is laid out slot, head, row, while res.out is sequence, row, head; res.lse
              // keeps head before row. Split results stay unrounded here.
              const size_t at = (static_cast<size_t>(piece.scratch_slot) * heads + h) * p.seqlen_q + r;
              slot_writes[at]++;
              lse_accum[at] = lse;
              std::copy(o.begin(), o.end(), o_accum.begin() + at * kDv);
            } else {
              res.lse[(static_cast<size_t>(idx) * heads + h) * p.seqlen_q + r] = lse;
              float* out = &res.out[((static_cast<size_t>(idx) * p.seqlen_q + r) * heads + h) * kDv];
              for (int col = 0; col < kDv; ++col) out[col] = round_to<Element>(o[col]);
            }
          }
        }
      }
    }
  }
  // Across all partitions, each block of a sequence must be taken exactly once: 0 means a gap, 2
  // an overlap.
  for (int b = 0; b < p.batch; ++b) {
    for (int blk = 0; blk < tesso::plan_num_blocks(p.c.seqlens[b], kPage); ++blk)
      EXPECT_EQ(coverage[b * p.max_blocks + blk], 1) << "sequence " << b << " block " << blk;
  }
  // Zero writes are allowed, because pieces that are not split bypass scratch.
  for (int w : slot_writes) EXPECT_LE(w, 1) << "a scratch slot row written twice";

  // Combine: one row at a time, only for sequences with more than one piece.
  for (int b = 0; b < p.batch; ++b) {
    const int first = p.num_splits[b];
    const int n = p.num_splits[b + 1] - first;
    if (n <= 1) continue;
    for (int h = 0; h < heads; ++h) {
      for (int r = 0; r < p.seqlen_q; ++r) {
        auto at = [&](int s) { return (static_cast<size_t>(first + s) * heads + h) * p.seqlen_q + r; };
        float max_lse = -kInf;
        for (int s = 0; s < n; ++s) max_lse = std::max(max_lse, lse_accum[at(s)]);
        // Subtracting the maximum keeps exp from overflowing. For pieces with lse 0 and ln 3, sum
        // = 1/3 + 1, so lse = ln 3 + ln(4/3) = ln 4 and the weights below are 1/4 and 3/4.
        float sum = 0.f;
        if (max_lse != -kInf)
          for (int s = 0; s < n; ++s) sum += std::exp(lse_accum[at(s)] - max_lse);
        const float lse = max_lse == -kInf ? -kInf : max_lse + std::log(sum);
        float acc[kDv] = {};
        for (int s = 0; s < n; ++s) {
          // If every piece is empty, the difference would be -inf minus -inf, so the weight is
          // forced to 0. One empty piece among others gets exp(-inf) = 0 without help.
          const float w = lse == -kInf ? 0.f : std::exp(lse_accum[at(s)] - lse);
          for (int col = 0; col < kDv; ++col) acc[col] += w * o_accum[at(s) * kDv + col];
        }
        res.lse[(static_cast<size_t>(b) * heads + h) * p.seqlen_q + r] = lse;
        float* out = &res.out[((static_cast<size_t>(b) * p.seqlen_q + r) * heads + h) * kDv];
        // Rounding to Element happens once, after the merge.
        for (int col = 0; col < kDv; ++col) out[col] = round_to<Element>(acc[col]);
      }
    }
  }
  return res;
}

template <typename Element>
void run_all_cases() {
  uint32_t seed = 17;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Problem p = make_problem<Element>(c, seed++);
    const float scale = 1.f / std::sqrt(static_cast<float>(kD));
    const Results want = run_direct(p, scale);
    // Causality is a template argument, so the runtime flag has to choose between two
    // instantiations.
    const Results got = c.causal ? run_model<Element, true>(p, scale) : run_model<Element, false>(p, scale);
    expect_close(p, got, want);
  }
}

TEST(SplitKvReference, Bf16TilingMatchesDirectAttention) { run_all_cases<cutlass::bfloat16_t>(); }
TEST(SplitKvReference, Fp16TilingMatchesDirectAttention) { run_all_cases<cutlass::half_t>(); }

// The plan of the first case really splits its sequence, so the merge path is exercised.
TEST(SplitKvReference, CasesExerciseSplitAndWholeSequences) {
  bool split = false, whole = false;
  for (const Case& c : cases()) {
    const Problem p = make_problem<cutlass::bfloat16_t>(c, 1);
    for (int b = 0; b < p.batch; ++b) {
      const int n = p.num_splits[b + 1] - p.num_splits[b];
      // The flags accumulate over all cases, and a sequence with no pieces sets neither.
      split |= n > 1;
      whole |= n == 1;
    }
  }
  EXPECT_TRUE(split);
  EXPECT_TRUE(whole);
}

}  // namespace
