// Host operators of the library, registered with the dispatcher by torch-ext/torch_binding.
#pragma once

#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);
