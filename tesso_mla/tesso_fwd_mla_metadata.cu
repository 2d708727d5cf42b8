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

__device__ __forceinline__ int64_t warp_max(int64_t v) {
#pragma unroll
  for (int offset = 16; offset > 0; offset /= 2)
    v = max(v, static_cast<int64_t>(__shfl_xor_sync(0xffffffffu, v, offset)));
  return v;
}

// The smallest budget in [lo, hi] with which the whole walk fits (tile_scheduler.h), searched
// 32 candidates at a time: the count falls as the budget grows, so the first fitting candidate
// bounds the answer from above and its left neighbour from below. Budget -1 if none fits.
struct WholeFound {
  int64_t budget;
  int max_blocks;
};

__device__ WholeFound smallest_whole_budget(const int* num_blocks, int batch_size, int num_partitions, int balance,
                                            int64_t lo, int64_t hi, int lane) {
  while (lo <= hi) {
    const int64_t step = (hi - lo + 32) / 32;
    const int64_t candidate = min(lo + (lane + 1) * step - 1, hi);
    const tesso::PlanCount c = tesso::plan_count(num_blocks, batch_size, balance, candidate, num_partitions, true);
    const unsigned fitting = __ballot_sync(0xffffffffu, c.used <= num_partitions);
    if (!fitting) break;
    const int first = __ffs(fitting) - 1;
    const int64_t below = __shfl_sync(0xffffffffu, candidate, first > 0 ? first - 1 : 0);
    const int64_t found = __shfl_sync(0xffffffffu, candidate, first);
    if (step == 1) return WholeFound{found, __shfl_sync(0xffffffffu, c.max_blocks, first)};
    lo = first > 0 ? below + 1 : lo;
    hi = found;
  }
  return WholeFound{-1, 0};
}

// The split walk's budget for piece cost `piece_cost`: the smallest of ideal .. ideal +
// piece_cost - 1 that fits, 32 candidates at a time, else ideal + piece_cost (tile_scheduler.h).
__device__ int64_t smallest_split_budget(const int* num_blocks, int batch_size, int num_partitions, int piece_cost,
                                         int64_t ideal, int lane) {
  for (int base = 0; base < piece_cost; base += 32) {
    const int extra = base + lane;
    const bool walk = extra < piece_cost;
    const int used = walk ? tesso::plan_count(num_blocks, batch_size, piece_cost, ideal + extra, num_partitions,
                                              false).used
                          : num_partitions + 1;
    const unsigned fitting = __ballot_sync(0xffffffffu, walk && used <= num_partitions);
    if (fitting) return ideal + base + __ffs(fitting) - 1;
  }
  return ideal + piece_cost;
}

}  // namespace

__global__ void __launch_bounds__(32, 1) get_mla_metadata_kernel(const Mla_metadata_params params) {
  __shared__ int num_blocks_shared[MaxBatchSize];
  __shared__ int num_splits_shared[MaxBatchSize];

  const int lane = threadIdx.x;
  const int batch_size = params.batch_size;

  // Key blocks per sequence, the total cost of the batch and its costliest sequence.
  int64_t cost = 0, max_cost = 0;
  for (int b = lane; b < batch_size; b += 32) {
    const int blocks = tesso::plan_num_blocks(params.seqlens_k_ptr[b], params.key_block_size);
    num_blocks_shared[b] = blocks;
    cost += blocks + params.balance_constant;
    max_cost = max(max_cost, static_cast<int64_t>(blocks) + params.balance_constant);
  }
  cost = warp_sum(cost);
  max_cost = warp_max(max_cost);
  __syncwarp();

  // The budgets (tile_scheduler.h), tried side by side: lanes 0 .. C - 1 take the split plan's
  // candidates ideal .. ideal + C - 1; over enough partitions the other lanes take the whole
  // plan's first candidates, from its lowest budget up. Both walks are one loop (plan_count), so
  // the lanes stay converged.
  const int balance = params.balance_constant;
  const int num_partitions = params.num_partitions;
  const int64_t ideal = tesso::plan_ideal_cost(cost, num_partitions);
  const bool consider_whole = num_partitions >= tesso::kWholePlanMinPartitions && batch_size > 0;
  const int64_t whole_lo = tesso::plan_whole_lowest(ideal, max_cost);
  const int64_t whole_hi = tesso::plan_whole_highest(ideal, max_cost);
  const int first_whole_lane = balance < 32 ? balance : 32;
  int64_t budget = ideal + balance;
  bool splits = true;
  WholeFound whole{-1, 0};
  for (int base = 0; base < balance || base == 0; base += 32) {
    const int split_extra = base + lane;
    const bool whole_lane = base == 0 && lane >= first_whole_lane;
    const int64_t candidate = whole_lane ? min(whole_lo + (lane - first_whole_lane), whole_hi) : ideal + split_extra;
    const bool walk = whole_lane ? consider_whole : split_extra < balance;
    tesso::PlanCount c{num_partitions + 1, 0, true};
    if (walk) c = tesso::plan_count(num_blocks_shared, batch_size, balance, candidate, num_partitions, whole_lane);
    const bool fits = walk && c.used <= num_partitions;
    const unsigned split_fitting = __ballot_sync(0xffffffffu, fits && !whole_lane);
    const unsigned whole_fitting = __ballot_sync(0xffffffffu, fits && whole_lane);
    if (whole_fitting) {
      const int first = __ffs(whole_fitting) - 1;
      whole = WholeFound{__shfl_sync(0xffffffffu, candidate, first), __shfl_sync(0xffffffffu, c.max_blocks, first)};
    }
    if (split_fitting) {
      const int first = __ffs(split_fitting) - 1;
      budget = ideal + base + first;
      splits = __shfl_sync(0xffffffffu, c.splits, first);
      break;
    }
  }
  // The rest of the whole plan's range, if its first candidates did not fit and it could still
  // be taken.
  const int64_t whole_rest = whole_lo + (32 - first_whole_lane);
  if (consider_whole && whole.budget < 0 && splits && whole_rest <= whole_hi && whole_rest <= 2 * budget) {
    whole = smallest_whole_budget(num_blocks_shared, batch_size, num_partitions, balance, whole_rest, whole_hi, lane);
  }
  const int64_t total_blocks = cost - static_cast<int64_t>(balance) * batch_size;
  const bool take_whole =
      whole.budget >= 0 &&
      tesso::plan_whole_taken(num_partitions, budget, splits, whole.budget, whole.max_blocks, total_blocks);
  if (take_whole) budget = whole.budget;

  // The light plan (tile_scheduler.h): its budget, then both plans priced at the light cost,
  // the split plan's on lane 0 and the light plan's on lane 1.
  int piece_cost = balance;
  const int light = tesso::plan_light_cost(balance);
  if (!take_whole && light < balance && batch_size > 0 && num_partitions > 0) {
    const int64_t light_ideal =
        tesso::plan_ideal_cost(cost - static_cast<int64_t>(balance - light) * batch_size, num_partitions);
    const int64_t light_budget =
        smallest_split_budget(num_blocks_shared, batch_size, num_partitions, light, light_ideal, lane);
    tesso::PlanCount c{};
    if (lane < 2) {
      c = tesso::plan_count(num_blocks_shared, batch_size, lane == 0 ? balance : light,
                            lane == 0 ? budget : light_budget, num_partitions, false, light);
    }
    const long long split_max = __shfl_sync(0xffffffffu, static_cast<long long>(c.max_cost), 0);
    const long long light_max = __shfl_sync(0xffffffffu, static_cast<long long>(c.max_cost), 1);
    const int split_cut = __shfl_sync(0xffffffffu, c.split_sequences, 0);
    const int light_cut = __shfl_sync(0xffffffffu, c.split_sequences, 1);
    if (tesso::plan_light_taken(split_max, split_cut, light_max, light_cut)) {
      budget = light_budget;
      piece_cost = light;
    }
  }

  if (lane == 0) {
    const tesso::PlanCursor cur =
        tesso::plan_walk(num_blocks_shared, batch_size, num_partitions, piece_cost, budget, take_whole,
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
