// The metadata kernel (one warp writes the whole tile-scheduler plan) and its launcher.
#include <cstdint>

#include "params.h"
#include "runtime_checks.h"
#include "tile_scheduler.h"

namespace {

__device__ __forceinline__ int64_t warp_sum(int64_t v) {
#pragma unroll
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
  return v;
}

}  // namespace

__global__ void __launch_bounds__(32, 1) get_mla_metadata_kernel(const Mla_metadata_params params) {
  __shared__ int num_blocks_shared[MaxBatchSize];
  __shared__ int num_splits_shared[MaxBatchSize];

  const int lane = threadIdx.x;
  const int batch_size = params.batch_size;

  // Key blocks per sequence and the total cost of the batch.
  int64_t cost = 0;
  for (int b = lane; b < batch_size; b += 32) {
    const int blocks = tesso::plan_num_blocks(params.seqlens_k_ptr[b], params.key_block_size);
    num_blocks_shared[b] = blocks;
    cost += blocks + params.balance_constant;
  }
  cost = warp_sum(cost);
  __syncwarp();

  // The budget (tile_scheduler.h): the candidates ideal .. ideal + C are tried side by side,
  // one per lane, and the smallest that fits wins.
  const int balance = params.balance_constant;
  const int64_t ideal = tesso::plan_ideal_cost(cost, params.num_partitions);
  int64_t budget = ideal + balance;
  for (int base = 0; base < balance; base += 32) {
    const bool fits =
        tesso::plan_budget_fits(num_blocks_shared, batch_size, params.num_partitions, balance, ideal, base + lane);
    const unsigned fitting = __ballot_sync(0xffffffffu, fits);
    if (fitting) {
      budget = ideal + base + __ffs(fitting) - 1;
      break;
    }
  }

  if (lane == 0) {
    const tesso::PlanCursor cur =
        tesso::plan_walk(num_blocks_shared, batch_size, params.num_partitions, balance, budget,
                         params.tile_scheduler_metadata_ptr, num_splits_shared);
    const int now_idx = cur.now_idx;
    const int now_block = cur.now_block;
    const int now_n_split_idx = cur.now_n_split_idx;
    DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  __syncwarp();

  // num_splits: exclusive prefix sum of the pieces per sequence, batch_size + 1 entries.
  if (lane == 0) params.num_splits_ptr[0] = 0;
  int running = 0;
  for (int base = 0; base < batch_size; base += 32) {
    const int b = base + lane;
    int v = b < batch_size ? num_splits_shared[b] : 0;
#pragma unroll
    for (int offset = 1; offset < 32; offset *= 2) {
      const int up = __shfl_up_sync(0xffffffffu, v, offset);
      if (lane >= offset) v += up;
    }
    if (b < batch_size) params.num_splits_ptr[b + 1] = running + v;
    running += __shfl_sync(0xffffffffu, v, 31);
  }
}

void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream) {
  LAUNCH_REQUIRE(params.batch_size < MaxBatchSize);
  get_mla_metadata_kernel<<<dim3(1, 1, 1), dim3(32, 1, 1), 0, stream>>>(params);
  CUDA_CHECK_LAUNCH();
}
