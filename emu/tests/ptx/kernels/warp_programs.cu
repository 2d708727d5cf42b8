// CUDA kernels for the engine's real-code tests of warp groups, independent thread
// scheduling, cooperative grids, indirect calls and the device heap.
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cub/block/block_radix_sort.cuh>
#include <cub/warp/warp_reduce.cuh>
#include <cuda/pipeline>

namespace cg = cooperative_groups;

// CUB's block radix sort (bit-field extraction with bmsk), 128 threads x 4 keys.
extern "C" __global__ void cub_radix_sort(unsigned* keys) {
  using Sort = cub::BlockRadixSort<unsigned, 128, 4>;
  __shared__ typename Sort::TempStorage temp;
  unsigned k[4];
  for (int i = 0; i < 4; ++i) k[i] = keys[threadIdx.x * 4 + i];
  Sort(temp).Sort(k);
  for (int i = 0; i < 4; ++i) keys[threadIdx.x * 4 + i] = k[i];
}

// CUB warp reductions over 16-lane logical warps; lane 0 of each logical warp holds the sum.
extern "C" __global__ void cub_half_warp_sum(const int* in, int* out) {
  using Reduce = cub::WarpReduce<int, 16>;
  __shared__ typename Reduce::TempStorage temp[4];
  int s = Reduce(temp[threadIdx.x / 16]).Sum(in[threadIdx.x]);
  if (threadIdx.x % 16 == 0) out[threadIdx.x / 16] = s;
}

// Sums of 16-lane tiles and a ballot per tile.
extern "C" __global__ void tile16_sum(const int* in, int* sums, unsigned* ballots) {
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<16> tile = cg::tiled_partition<16>(block);
  int v = in[block.thread_rank()];
  sums[block.thread_rank()] = cg::reduce(tile, v, cg::plus<int>());
  ballots[block.thread_rank()] = tile.ballot(v % 3 == 0);
}

// The common guard before a full-mask shuffle.
extern "C" __global__ void guarded_shuffle(const float* in, float* out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float v = in[i];
  v += __shfl_xor_sync(0xffffffffu, v, 1);
  out[i] = v;
}

extern "C" __global__ void warp_size_stride(int* out) {
  out[threadIdx.x] = threadIdx.x % warpSize + 100 * (threadIdx.x / warpSize);
}

// A two-stage producer/consumer pipeline in one block: the producers copy chunks of in[] into
// shared buffers, the consumers add them up. Roles are split inside each warp when
// split_warps is set (lanes 0-15 produce), else by warp (warp 0 produces).
constexpr int kStages = 2, kChunk = 32;
extern "C" __global__ void pipeline_sum(const int* in, int* out, int chunks, int split_warps) {
  __shared__ int buf[kStages][kChunk];
  __shared__ cuda::pipeline_shared_state<cuda::thread_scope_block, kStages> state;
  cg::thread_block block = cg::this_thread_block();
  const bool producer = split_warps ? (threadIdx.x % 32) < 16 : threadIdx.x < 32;
  const int nproducers = split_warps ? blockDim.x / 2 : 32;
  const int rank = split_warps ? (threadIdx.x / 32) * 16 + threadIdx.x % 32 % 16 : threadIdx.x % 32;
  auto pipe = cuda::make_pipeline(block, &state, producer ? cuda::pipeline_role::producer : cuda::pipeline_role::consumer);
  int acc = 0;
  for (int c = 0; c < chunks; ++c) {
    int s = c % kStages;
    if (producer) {
      pipe.producer_acquire();
      for (int k = rank; k < kChunk; k += nproducers) buf[s][k] = in[c * kChunk + k];
      pipe.producer_commit();
    } else {
      pipe.consumer_wait();
      int cr = split_warps ? rank : threadIdx.x - 32;
      if (cr < kChunk) acc += buf[s][cr];
      pipe.consumer_release();
    }
  }
  if (!producer) atomicAdd(out, acc);
}

// grid.sync between two phases: every block writes its slot, then reads its neighbour's.
extern "C" __global__ void grid_exchange(int* slots, int* seen) {
  cg::grid_group grid = cg::this_grid();
  if (threadIdx.x == 0) slots[blockIdx.x] = 1000 + blockIdx.x;
  grid.sync();
  if (threadIdx.x == 0) seen[blockIdx.x] = slots[(blockIdx.x + 1) % gridDim.x];
  grid.sync();
  if (threadIdx.x == 0) slots[blockIdx.x] = 0;
}

// Virtual calls (indirect calls through a vtable).
struct Shape {
  __device__ virtual float area() const = 0;
  __device__ virtual ~Shape() {}
};
struct Square : Shape {
  float s;
  __device__ explicit Square(float v) : s(v) {}
  __device__ float area() const override { return s * s; }
};
struct Rect : Shape {
  float w, h;
  __device__ Rect(float a, float b) : w(a), h(b) {}
  __device__ float area() const override { return w * h; }
};
__device__ __noinline__ float area_of(const Shape* s) { return s->area(); }

extern "C" __global__ void virtual_areas(const float* dims, float* out) {
  int i = threadIdx.x;
  Square sq(dims[i]);
  Rect re(dims[i], 2.0f);
  const Shape* s = (i & 1) ? static_cast<const Shape*>(&re) : static_cast<const Shape*>(&sq);
  out[i] = area_of(s);
}

// Device-side new/delete of polymorphic objects, and blocks that outlive their kernel.
extern "C" __global__ void heap_objects(const float* dims, float* out, int** keep) {
  int i = threadIdx.x;
  Shape* s = (i & 1) ? static_cast<Shape*>(new Rect(dims[i], 3.0f)) : static_cast<Shape*>(new Square(dims[i]));
  out[i] = s ? area_of(s) : -1.0f;
  delete s;
  int* block = static_cast<int*>(malloc(4 * sizeof(int)));
  if (block)
    for (int k = 0; k < 4; ++k) block[k] = i * 10 + k;
  keep[i] = block;
}

extern "C" __global__ void heap_release(int** keep, int* sums) {
  int i = threadIdx.x;
  int* block = keep[i];
  sums[i] = block ? block[0] + block[1] + block[2] + block[3] : -1;
  free(block);
}

// Allocates until the heap is exhausted; out[0] = bytes obtained, then frees them.
extern "C" __global__ void heap_exhaust(unsigned long long* out) {
  void* blocks[64];
  int n = 0;
  for (; n < 64; ++n) {
    blocks[n] = malloc(1 << 20);
    if (!blocks[n]) break;
  }
  out[0] = static_cast<unsigned long long>(n) << 20;
  for (int k = 0; k < n; ++k) free(blocks[k]);
}

extern "C" __global__ void heap_double_free() {
  void* p = malloc(16);
  free(p);
  free(p);
}
