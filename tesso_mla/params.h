// Parameter records and launcher entry points shared by the host operators and the CUDA units.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

// Int32 words per row of the tile-scheduler plan (see tile_scheduler.h for their meaning).
static constexpr int TileSchedulerMetaDataSize = 8;

// By-value argument of get_mla_metadata_kernel.
struct Mla_metadata_params {
  int* __restrict__ seqlens_k_ptr;
  int* __restrict__ tile_scheduler_metadata_ptr;
  int* __restrict__ num_splits_ptr;
  int batch_size;
  int key_block_size;
  int balance_constant;
  int num_partitions;
};

// By-value argument of the split-KV attention kernel and of the combine kernel: one decode
// call in the packed layout (query heads of a KV group folded into rows). Strides count
// elements and come straight from the tensors.
struct Tesso_fwd_mla_params {
  int batch_size;
  int seqlen_q;
  int d;
  int d_v;
  int num_heads;
  int heads_ratio;
  int q_heads_per_kv_head;
  bool is_causal;
  float softmax_scale;
  float softmax_scale_log2;

  int* __restrict__ seqlens_k_ptr;

  void* __restrict__ q_ptr;
  void* __restrict__ k_ptr;
  void* __restrict__ v_ptr;
  void* __restrict__ o_ptr;
  void* __restrict__ softmax_lse_ptr;

  int64_t q_batch_stride;
  int64_t k_batch_stride;
  int64_t v_batch_stride;
  int64_t o_batch_stride;
  int64_t q_row_stride;
  int64_t k_row_stride;
  int64_t v_row_stride;
  int64_t o_row_stride;
  int64_t q_head_stride;
  int64_t k_head_stride;
  int64_t v_head_stride;
  int64_t o_head_stride;

  int* __restrict__ block_table_ptr;
  int64_t block_table_batch_stride;
  int page_block_size;

  int* __restrict__ tile_scheduler_metadata_ptr;
  int num_partitions;
  int* __restrict__ num_splits_ptr;

  void* __restrict__ lse_accum_ptr;
  void* __restrict__ o_accum_ptr;
};

static_assert(sizeof(Tesso_fwd_mla_params) == 248, "Tesso_fwd_mla_params must be 248 bytes");
static_assert(sizeof(Mla_metadata_params) == 40, "Mla_metadata_params layout changed");

// Metadata launcher (tesso_fwd_mla_metadata.cu).
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);

// Forward entry points, one instantiation per element type (tesso_fwd_mla_{bf16,fp16}_sm90.cu).
template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Tesso_fwd_mla_params& params, cudaStream_t stream);
