// Merge of the partial results of one split row: final LSE = m + ln sum_i exp(lse_i - m)
// (m the largest partial LSE), split weights exp(lse_i - lse), output sum_i weight_i o_i.
// A split without visible keys carries lse -inf and weight 0; a row whose splits are all
// -inf gets LSE -inf and output 0.
#pragma once

#include <cmath>
#include <cstdint>

#include <cute/tensor.hpp>

#include "tesso_mla/params.h"
#include "tesso_mla/kernel/divide.h"
#include "tesso_mla/kernel/element_pack.h"
#include "tesso_mla/kernel/paired_loads.h"

namespace tesso {

// The (sequence, head, packed row) of combine block `block`; blocks enumerate rows in the
// order of the [batch, heads, seqlen_q] LSE tensor.
struct CombineRow {
  int batch_idx;
  int head;
  int row;
};

// The sequence of combine block `block`.
__device__ __forceinline__ int combine_batch_of_block(const Tesso_fwd_mla_params& params, int block) {
  return divide_nonneg(block, params.num_heads * params.seqlen_q);
}

// The whole row of the block, whose sequence batch_idx is already known.
__device__ __forceinline__ CombineRow combine_row_of_block(const Tesso_fwd_mla_params& params, int block,
                                                          int batch_idx) {
  const int rows_per_head = params.seqlen_q;
  const int in_seq = block - batch_idx * params.num_heads * rows_per_head;
  CombineRow r;
  r.batch_idx = batch_idx;
  r.head = divide_nonneg(in_seq, rows_per_head);
  r.row = in_seq - r.head * rows_per_head;
  return r;
}

// Butterfly reductions over the aligned groups of lanes that the offsets below `lanes` join:
// every lane ends with its group's result, and lanes 0 .. lanes - 1 form one group. `lanes`
// is the same in every lane, so all lanes take the same steps.
__device__ __forceinline__ float group_allreduce_max(float x, int lanes) {
  CUTE_UNROLL
  for (int offset = 16; offset > 0; offset /= 2)
    if (offset < lanes) x = fmaxf(x, __shfl_xor_sync(0xffffffffu, x, offset));
  return x;
}

__device__ __forceinline__ float group_allreduce_sum(float x, int lanes) {
  CUTE_UNROLL
  for (int offset = 16; offset > 0; offset /= 2)
    if (offset < lanes) x += __shfl_xor_sync(0xffffffffu, x, offset);
  return x;
}

// log2 as one MUFU instruction (lg2.approx; the library's log2f is a polynomial of some
// thirty). The sums here lie in [1, kMaxSplits], far from the denormals
// that the library version handles, and the approximation's error is a few units in the last
// place of a value below 8.
__device__ __forceinline__ float fast_log2(float x) {
  float y;
  asm("lg2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

// Warp 0 only: computes the row's LSE, stores one weight per split into lse_scale[0, num_splits)
// and writes the final LSE. 1 <= num_splits <= kMaxSplits.
template <int kMaxSplits>
__device__ __forceinline__ void combine_weights(const Tesso_fwd_mla_params& params, const CombineRow& row,
                                                int first_slot, int num_splits, float* lse_scale, int lane) {
  constexpr int kPerLane = (kMaxSplits + 31) / 32;
  const int64_t slot_stride = static_cast<int64_t>(params.num_heads) * params.seqlen_q;
  const float* lse_accum = static_cast<const float*>(params.lse_accum_ptr) +
                           static_cast<int64_t>(first_slot) * slot_stride +
                           static_cast<int64_t>(row.head) * params.seqlen_q + row.row;
  // Base 2 throughout (exp2f and lg2.approx are single hardware instructions; expf and logf are
  // not). Splits sit in lanes 0 .. num_splits - 1 (and further rounds of 32), so the reductions
  // join only the lanes that can hold one: offsets below num_splits.
  constexpr float kLog2e = 1.4426950408889634f, kLn2 = 0.6931471805599453f;
  float split_lse2[kPerLane];
  float max_lse2 = -INFINITY;
  CUTE_UNROLL
  for (int i = 0; i < kPerLane; ++i) {
    const int split = lane + 32 * i;
    split_lse2[i] = split < num_splits ? lse_accum[split * slot_stride] * kLog2e : -INFINITY;
    max_lse2 = fmaxf(max_lse2, split_lse2[i]);
  }
  max_lse2 = group_allreduce_max(max_lse2, num_splits);
  float sum = 0.f;
  if (max_lse2 != -INFINITY) {
    CUTE_UNROLL
    for (int i = 0; i < kPerLane; ++i) sum += exp2f(split_lse2[i] - max_lse2);
  }
  sum = group_allreduce_sum(sum, num_splits);
  const float lse2 = max_lse2 == -INFINITY ? -INFINITY : max_lse2 + fast_log2(sum);
  CUTE_UNROLL
  for (int i = 0; i < kPerLane; ++i) {
    const int split = lane + 32 * i;
    if (split < num_splits) lse_scale[split] = lse2 == -INFINITY ? 0.f : exp2f(split_lse2[i] - lse2);
  }
  const float lse = lse2 * kLn2;
  if (lane == 0) {
    float* softmax_lse = static_cast<float*>(params.softmax_lse_ptr);
    const int64_t at = (static_cast<int64_t>(row.batch_idx) * params.num_heads + row.head) * params.seqlen_q;
    softmax_lse[at + row.row] = lse;
  }
}

// Splits whose partial rows a thread loads together before using them.
constexpr int kCombineBatch = 4;

// The thread's kHeadDimV / kThreads columns of the row's first split in the partial outputs;
// split s lies s * slot_stride floats further.
template <int kHeadDimV, int kThreads>
__device__ __forceinline__ const float* combine_partials_of_thread(const Tesso_fwd_mla_params& params,
                                                                   const CombineRow& row, int first_slot,
                                                                   int64_t slot_stride, int thread_idx) {
  return static_cast<const float*>(params.o_accum_ptr) + static_cast<int64_t>(first_slot) * slot_stride +
         (static_cast<int64_t>(row.head) * params.seqlen_q + row.row) * kHeadDimV +
         thread_idx * (kHeadDimV / kThreads);
}

// Warps 1.. while warp 0 computes the weights: ask L1 for the row's first batch of splits, one
// 128-byte line per thread, so that the weighted sum finds them there (or on their way) once
// the weights are ready rather than starting its first round trip only then. Later batches are
// not prefetched here: a row of 20 or more splits outgrows a block's share of L1, and lines
// asked for that early can be evicted before they are read. `helper` counts the threads from 0.
template <int kHeadDimV, int kHelpers>
__device__ __forceinline__ void prefetch_first_partials(const Tesso_fwd_mla_params& params, const CombineRow& row,
                                                        int first_slot, int num_splits, int helper) {
  constexpr int kLineFloats = 32;
  constexpr int kLinesPerSplit = kHeadDimV / kLineFloats;
  static_assert(kCombineBatch * kLinesPerSplit <= kHelpers, "one line per helper thread");
  const int split = helper / kLinesPerSplit;
  if (split >= kCombineBatch || split >= num_splits) return;
  const int64_t slot_stride = static_cast<int64_t>(params.num_heads) * params.seqlen_q * kHeadDimV;
  const float* line = static_cast<const float*>(params.o_accum_ptr) +
                      static_cast<int64_t>(first_slot + split) * slot_stride +
                      (static_cast<int64_t>(row.head) * params.seqlen_q + row.row) * kHeadDimV +
                      (helper % kLinesPerSplit) * kLineFloats;
  asm volatile("prefetch.L1 [%0];" ::"l"(line));  // generic address
}

// All threads: the weighted sum of the partial outputs for kHeadDimV / kThreads consecutive
// columns per thread, written as Element.
template <typename Element, int kHeadDimV, int kThreads>
__device__ __forceinline__ void combine_output(const Tesso_fwd_mla_params& params, const CombineRow& row,
                                               int first_slot, int num_splits, const float* lse_scale,
                                               int thread_idx) {
  constexpr int kCols = kHeadDimV / kThreads;
  static_assert(kCols == 4, "one float4 of every partial row per thread");
  const int64_t slot_stride = static_cast<int64_t>(params.num_heads) * params.seqlen_q * kHeadDimV;
  const float* o_accum = combine_partials_of_thread<kHeadDimV, kThreads>(params, row, first_slot, slot_stride,
                                                                         thread_idx);
  float acc[kCols] = {0.f, 0.f, 0.f, 0.f};
  auto accumulate = [&](float w, const float4& v) {
    acc[0] += w * v.x;
    acc[1] += w * v.y;
    acc[2] += w * v.z;
    acc[3] += w * v.w;
  };
  // Splits in batches of kBatch, then a pair, then one: a batch's loads are all issued before
  // the first is used, so their latencies overlap. Accumulation order stays split 0, 1, 2, ...
  constexpr int kBatch = kCombineBatch;
  int split = 0;
  for (; split + kBatch <= num_splits; split += kBatch) {
    // The next batch's lines are asked of L1 before this one is waited for: two batches of the
    // row are then on their way at once, and a block's share of L1 holds both.
    CUTE_UNROLL
    for (int j = 0; j < kBatch; ++j) {
      if (split + kBatch + j < num_splits) {
        asm volatile("prefetch.L1 [%0];" ::"l"(o_accum + (split + kBatch + j) * slot_stride));
      }
    }
    float4 v[kBatch];
    CUTE_UNROLL
    for (int j = 0; j < kBatch; ++j) v[j] = *reinterpret_cast<const float4*>(o_accum + (split + j) * slot_stride);
    CUTE_UNROLL
    for (int j = 0; j < kBatch; ++j) accumulate(lse_scale[split + j], v[j]);
  }
  if (split + 2 <= num_splits) {
    const float4 v0 = *reinterpret_cast<const float4*>(o_accum + split * slot_stride);
    const float4 v1 = *reinterpret_cast<const float4*>(o_accum + (split + 1) * slot_stride);
    accumulate(lse_scale[split], v0);
    accumulate(lse_scale[split + 1], v1);
    split += 2;
  }
  if (split < num_splits) {
    accumulate(lse_scale[split], *reinterpret_cast<const float4*>(o_accum + split * slot_stride));
  }
  Element* out = static_cast<Element*>(params.o_ptr) +
                 static_cast<int64_t>(row.batch_idx) * params.o_batch_stride +
                 static_cast<int64_t>(row.row) * params.o_row_stride +
                 static_cast<int64_t>(row.head) * params.o_head_stride + thread_idx * kCols;
  *reinterpret_cast<uint2*>(out) =
      make_uint2(pack_pair<Element>(acc[0], acc[1]), pack_pair<Element>(acc[2], acc[3]));
}

}  // namespace tesso
