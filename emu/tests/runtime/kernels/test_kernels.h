// Host handles of the test kernels (defined in test_kernels.cu, built by nvcc).
#pragma once

#include <cuda_runtime_api.h>

namespace test_kernels {

constexpr int kStaticSharedInts = 8192;  // static_shared's __shared__ array (32 KiB)
constexpr int kBoundedThreads = 128;     // bounded's __launch_bounds__
constexpr int kClusterPairWidth = 2;     // cluster_pair's __cluster_dims__(2, 1, 1)

const void* add_one();              // (int* data, int n): data[i] += 1 for i < n
const void* reverse_in_dynamic();   // (int* out): reverses threadIdx through extern __shared__
const void* reverse_unsynced();     // (int* out): reverse_in_dynamic without the barrier
const void* static_shared();        // (int* out): uses a 32 KiB static shared array
const void* bounded();              // (int* out): __launch_bounds__(128)
const void* store_42();             // (int* p): *p = 42
const void* say_hello();            // (int tag): printf one line per thread
const void* read_counter();         // (int* out): *out = the module variable `counter`
const void* counter_symbol();       // the module variable `counter`
const void* compressed_store();     // (int* p), from a fat binary with compressed PTX only
const void* cluster_pair();         // (int* out): out[blockIdx.x] = 100 + the other CTA's rank, __cluster_dims__(2, 1, 1)

// add_one through the <<<...>>> syntax; returns cudaGetLastError().
cudaError_t add_one_chevron(int* data, int n, int blocks, int threads, cudaStream_t stream);
// cluster_pair<<<blocks, 32>>>; returns cudaGetLastError().
cudaError_t cluster_pair_chevron(int* out, int blocks, cudaStream_t stream);

}  // namespace test_kernels
