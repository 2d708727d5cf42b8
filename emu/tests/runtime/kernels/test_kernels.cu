#include <cstdio>

#include <cooperative_groups.h>

#include "test_kernels.h"

__device__ int counter;

__global__ void add_one_kernel(int* data, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] += 1;
}

__global__ void reverse_in_dynamic_kernel(int* out) {
  extern __shared__ int buf[];
  buf[threadIdx.x] = static_cast<int>(threadIdx.x) * 2;
  __syncthreads();
  out[threadIdx.x] = buf[blockDim.x - 1 - threadIdx.x];
}

// reverse_in_dynamic without its barrier: a shared-memory race between warps.
__global__ void reverse_unsynced_kernel(int* out) {
  extern __shared__ int buf[];
  buf[threadIdx.x] = static_cast<int>(threadIdx.x) * 2;
  out[threadIdx.x] = buf[blockDim.x - 1 - threadIdx.x];
}

__global__ void static_shared_kernel(int* out) {
  __shared__ int tile[test_kernels::kStaticSharedInts];
  for (int i = threadIdx.x; i < test_kernels::kStaticSharedInts; i += blockDim.x) tile[i] = i;
  __syncthreads();
  if (threadIdx.x == 0) out[0] = tile[test_kernels::kStaticSharedInts - 1];
}

__global__ void __launch_bounds__(test_kernels::kBoundedThreads) bounded_kernel(int* out) {
  if (threadIdx.x == 0) out[0] = blockDim.x;
}

__global__ void store_42_kernel(int* p) { *p = 42; }

__global__ void say_hello_kernel(int tag) {
  printf("hello %d from block %d thread %d\n", tag, static_cast<int>(blockIdx.x), static_cast<int>(threadIdx.x));
}

__global__ void read_counter_kernel(int* out) { *out = counter; }

// Each CTA publishes 100 + its rank in shared memory; after a cluster barrier thread 0 reads
// the other CTA's value through distributed shared memory; a second barrier keeps every CTA's
// memory alive until all have read.
__global__ void __cluster_dims__(test_kernels::kClusterPairWidth, 1, 1) cluster_pair_kernel(int* out) {
  namespace cg = cooperative_groups;
  __shared__ int value;
  cg::cluster_group cluster = cg::this_cluster();
  const unsigned rank = cluster.block_rank();
  if (threadIdx.x == 0) value = 100 + static_cast<int>(rank);
  cluster.sync();
  if (threadIdx.x == 0) out[blockIdx.x] = *cluster.map_shared_rank(&value, (rank + 1) % cluster.num_blocks());
  cluster.sync();
}

namespace test_kernels {

const void* add_one() { return reinterpret_cast<const void*>(&add_one_kernel); }
const void* reverse_in_dynamic() { return reinterpret_cast<const void*>(&reverse_in_dynamic_kernel); }
const void* reverse_unsynced() { return reinterpret_cast<const void*>(&reverse_unsynced_kernel); }
const void* static_shared() { return reinterpret_cast<const void*>(&static_shared_kernel); }
const void* bounded() { return reinterpret_cast<const void*>(&bounded_kernel); }
const void* store_42() { return reinterpret_cast<const void*>(&store_42_kernel); }
const void* say_hello() { return reinterpret_cast<const void*>(&say_hello_kernel); }
const void* read_counter() { return reinterpret_cast<const void*>(&read_counter_kernel); }
const void* counter_symbol() { return reinterpret_cast<const void*>(&counter); }
const void* cluster_pair() { return reinterpret_cast<const void*>(&cluster_pair_kernel); }

cudaError_t add_one_chevron(int* data, int n, int blocks, int threads, cudaStream_t stream) {
  add_one_kernel<<<blocks, threads, 0, stream>>>(data, n);
  return cudaGetLastError();
}

cudaError_t cluster_pair_chevron(int* out, int blocks, cudaStream_t stream) {
  cluster_pair_kernel<<<blocks, 32, 0, stream>>>(out);
  return cudaGetLastError();
}

}  // namespace test_kernels
