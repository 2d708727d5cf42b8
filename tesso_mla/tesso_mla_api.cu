// Host operators: argument checks, allocation and launch on the caller's current stream.
#include "tesso_mla_api.h"

#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#include <torch/types.h>

#include "params.h"
#include "runtime_checks.h"
#include "tile_scheduler.h"

namespace {

constexpr int kKeyBlockSize = 64;     // keys per plan block = attention key tile = cache page
constexpr int kBalanceConstant = 5;   // fixed cost of a piece in the partitioning rule
constexpr int kQueryTileRows = 64;    // packed query rows per attention block

}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  TORCH_CHECK(seqlens_k.is_cuda(), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);

  const int batch_size = static_cast<int>(seqlens_k.size(0));
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();
  const auto options = seqlens_k.options();

  // Sized by the device current at entry, before the device switch below.
  const cudaDeviceProp* dprops = at::cuda::getCurrentDeviceProperties();
  const int64_t sm_count = dprops->multiProcessorCount;

  // Refuse what would divide by zero or yield a plan without rows.
  TORCH_CHECK(num_heads_k > 0, "get_mla_metadata: num_heads_k must be positive, got ", num_heads_k);
  const int rows_per_kv_head = static_cast<int>(num_heads_per_head_k);
  const int num_q_tiles =
      static_cast<int>((static_cast<int64_t>(rows_per_kv_head) + kQueryTileRows - 1) / kQueryTileRows);
  TORCH_CHECK(num_q_tiles > 0, "get_mla_metadata: num_heads_per_head_k must be positive, got ",
              num_heads_per_head_k);
  const int num_partitions = static_cast<int>((sm_count / num_heads_k) / num_q_tiles);
  TORCH_CHECK(num_partitions > 0, "get_mla_metadata: no plan row fits the device: ", num_heads_k,
              " KV heads x ", num_q_tiles, " query tiles of 64 rows exceed its ", sm_count,
              " multiprocessors");

  at::Tensor tile_scheduler_metadata =
      torch::empty({num_partitions, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = torch::empty({batch_size + 1}, options);
  int* tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  int* num_splits_ptr = num_splits.data_ptr<int>();

  at::cuda::CUDAGuard device_guard{seqlens_k.device()};
  const cudaStream_t stream = at::cuda::getCurrentCUDAStream().stream();

  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata_ptr;
  params.num_splits_ptr = num_splits_ptr;
  params.batch_size = batch_size;
  params.key_block_size = kKeyBlockSize;
  params.balance_constant = kBalanceConstant;
  params.num_partitions = num_partitions;
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}
