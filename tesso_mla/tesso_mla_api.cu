// Host operators: argument checks, allocation and launch on the caller's current stream.
#include "tesso_mla_api.h"

#include <cstdint>
#include <cstring>

#include <cutlass/numeric_types.h>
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

namespace {

constexpr int kHeadSizeQK = 576;

#define CHECK_DEVICE(x) TORCH_CHECK(x.is_cuda(), #x " must be on CUDA")
#define CHECK_SHAPE(x, ...)                                                              \
  TORCH_CHECK(x.sizes() == torch::IntArrayRef({__VA_ARGS__}),                            \
              #x " must have shape (" #__VA_ARGS__ ")")
#define CHECK_CONTIGUOUS(x) TORCH_CHECK(x.is_contiguous(), #x " must be contiguous")

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, const double softmax_scale,
                                            const bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  // 1. Capability of the device current at entry.
  const cudaDeviceProp* dprops = at::cuda::getCurrentDeviceProperties();
  const bool is_sm90 = dprops->major == 9 && dprops->minor == 0;
  TORCH_CHECK(is_sm90);

  // 2. Value cache: the key cache's leading head_size_v columns when none is given.
  const at::Tensor vcache = vcache_.has_value() ? vcache_.value() : kcache;

  // 3. Dtypes and devices.
  const auto q_dtype = q.scalar_type();
  TORCH_CHECK(kcache.scalar_type() == q_dtype, "query and key must have the same dtype");
  CHECK_DEVICE(q);
  CHECK_DEVICE(kcache);
  CHECK_DEVICE(vcache);

  // 4. Last dimensions.
  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  // 5. Page table.
  CHECK_DEVICE(block_table);
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

  // 6. Query sizes.
  TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  const auto sizes = q.sizes();
  const int batch_size = static_cast<int>(sizes[0]);
  const int query_len = static_cast<int>(sizes[1]);
  const int num_heads_q = static_cast<int>(sizes[2]);
  const int head_size = static_cast<int>(sizes[3]);
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  // 7. Cache sizes.
  const int max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  const int num_blocks = static_cast<int>(kcache.size(0));
  const int page_block_size = static_cast<int>(kcache.size(1));
  const int num_heads_k = static_cast<int>(kcache.size(2));
  TORCH_CHECK(batch_size > 0, "batch size must be postive");
  TORCH_CHECK(num_heads_k != 0 && num_heads_q % num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");
  const int q_heads_per_kv_head = num_heads_q / num_heads_k;
  const int head_size_k = head_size;

  // 8. A lone query token sees every key.
  const bool is_causal = query_len == 1 ? false : is_causal_;

  // 9. Pack the query heads of a KV group into rows: row r = position r / g, member r % g.
  const int seqlen_q = query_len * q_heads_per_kv_head;
  const int num_heads = num_heads_k;
  q = q.view({batch_size, query_len, num_heads_k, q_heads_per_kv_head, head_size})
          .transpose(2, 3)
          .reshape({batch_size, seqlen_q, num_heads, head_size});

  // 10. Shapes.
  CHECK_SHAPE(q, batch_size, seqlen_q, num_heads, head_size);
  CHECK_SHAPE(kcache, num_blocks, page_block_size, num_heads_k, head_size_k);
  if (vcache_.has_value()) {
    CHECK_SHAPE(vcache, num_blocks, page_block_size, num_heads_k, head_size_v);
  }
  CHECK_SHAPE(block_table, batch_size, max_num_blocks_per_seq);

  // 11. Key lengths.
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  CHECK_DEVICE(seqlens_k);
  CHECK_CONTIGUOUS(seqlens_k);
  CHECK_SHAPE(seqlens_k, batch_size);

  // 12. Device of the tensors for the rest of the call.
  at::cuda::CUDAGuard device_guard{q.device()};

  // 13. Outputs (packed).
  const auto opts = q.options();
  at::Tensor out = torch::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
  at::Tensor softmax_lse = torch::empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));

  // 14. Record, fields 1 to 31.
  Tesso_fwd_mla_params params;
  std::memset(&params, 0, sizeof(params));
  params.batch_size = batch_size;
  params.seqlen_q = seqlen_q;
  params.d = head_size;
  params.d_v = static_cast<int>(head_size_v);
  params.num_heads = num_heads;
  params.heads_ratio = 1;
  params.q_heads_per_kv_head = q_heads_per_kv_head;
  params.is_causal = is_causal;
  params.softmax_scale = static_cast<float>(softmax_scale);
  params.softmax_scale_log2 = static_cast<float>(softmax_scale * 1.4426950408889634);
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache.data_ptr();
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = softmax_lse.data_ptr();
  params.q_batch_stride = q.stride(0);
  params.k_batch_stride = kcache.stride(0);
  params.v_batch_stride = vcache.stride(0);
  params.o_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(-3);
  params.k_row_stride = kcache.stride(-3);
  params.v_row_stride = vcache.stride(-3);
  params.o_row_stride = out.stride(-3);
  params.q_head_stride = q.stride(-2);
  params.k_head_stride = kcache.stride(-2);
  params.v_head_stride = vcache.stride(-2);
  params.o_head_stride = out.stride(-2);
  params.block_table_ptr = block_table.data_ptr<int>();
  params.block_table_batch_stride = block_table.stride(0);
  params.page_block_size = page_block_size;

  // 15. Plan.
  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32,
              "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  CHECK_DEVICE(tile_scheduler_metadata);
  CHECK_CONTIGUOUS(tile_scheduler_metadata);
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_partitions = static_cast<int>(tile_scheduler_metadata.size(0));
  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  CHECK_DEVICE(num_splits);
  CHECK_CONTIGUOUS(num_splits);
  params.num_splits_ptr = num_splits.data_ptr<int>();

  // 16. Scratch and launch.
  const int num_slots = batch_size + params.num_partitions;
  at::Tensor lse_accum = torch::empty({num_slots, num_heads, seqlen_q}, opts.dtype(at::kFloat));
  at::Tensor o_accum = torch::empty({num_slots, num_heads, seqlen_q, head_size_v}, opts.dtype(at::kFloat));
  params.lse_accum_ptr = lse_accum.data_ptr();
  params.o_accum_ptr = o_accum.data_ptr();

  const cudaStream_t stream = at::cuda::getCurrentCUDAStream().stream();
  TORCH_CHECK(head_size == 576);
  TORCH_CHECK(q_dtype == torch::kBFloat16 || q_dtype == torch::kHalf, "Unsupported tensor dtype for query");
  // The kernels move rows in 16-byte pieces: refuse what would fault on the device instead.
  const auto aligned16 = [](const at::Tensor& t) {
    return reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 == 0 && t.stride(0) % 8 == 0 &&
           t.stride(1) % 8 == 0 && t.stride(2) % 8 == 0;
  };
  TORCH_CHECK(aligned16(q) && aligned16(kcache),
              "q and kcache must be 16-byte aligned: data pointers at multiples of 16 bytes and strides "
              "in multiples of 8 elements");
  // The kernels read values through the key cache's layout: a value cache that starts where the
  // key cache does must also be laid out like it (a different start is refused by the launcher).
  if (vcache_.has_value() && vcache.data_ptr() == kcache.data_ptr()) {
    TORCH_CHECK(vcache.stride(0) == kcache.stride(0) && vcache.stride(1) == kcache.stride(1) &&
                    vcache.stride(2) == kcache.stride(2),
                "vcache must have the strides of kcache: the kernels read values through the key cache's "
                "layout (vcache strides ", vcache.strides(), ", kcache strides ", kcache.strides(), ")");
  }
  // One device per call: a kernel reading another device's memory would fault on the GPU.
  const auto same_device = [&q](const at::Tensor& t, const char* name) {
    TORCH_CHECK(t.device() == q.device(), "mha_fwd_kvcache_mla: ", name, " is on ", t.device(), " but q is on ",
                q.device(), "; every tensor argument must be on q's device");
  };
  same_device(kcache, "kcache");
  if (vcache_.has_value()) same_device(vcache, "vcache");
  same_device(seqlens_k, "seqlens_k");
  same_device(block_table, "block_table");
  same_device(tile_scheduler_metadata, "tile_scheduler_metadata");
  same_device(num_splits, "num_splits");
  // The launcher checks its preconditions first, also for an empty query, which it then leaves
  // without launching anything.
  if (q_dtype == torch::kBFloat16) {
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadSizeQK>(params, stream);
  } else {
    run_mha_fwd_splitkv_mla<cutlass::half_t, kHeadSizeQK>(params, stream);
  }

  // 17, 18. Unpack to the caller's head layout.
  out = out.view({batch_size, query_len, q_heads_per_kv_head, num_heads_k, head_size_v})
            .transpose(2, 3)
            .reshape({batch_size, query_len, num_heads_q, head_size_v});
  softmax_lse = softmax_lse.view({batch_size, num_heads_k, query_len, q_heads_per_kv_head})
                    .transpose(2, 3)
                    .reshape({batch_size, num_heads_q, query_len});
  return {out, softmax_lse};
}
