// Host operators of the library, registered with the dispatcher by torch-ext/torch_binding.
#pragma once

#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

// Splits attention over a key cache into two calls: the first plans from the sequence lengths
// which partition reads which key blocks, the second attends by that plan.
std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);

// The plan must come from the same seqlens_k, since its rows fix block ranges: 130 keys need 3
// blocks of 64, but a plan made for 128 ends at block 2.
std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, const double softmax_scale,
                                            const bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits);
