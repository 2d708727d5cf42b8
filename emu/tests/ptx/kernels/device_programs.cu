// Small CUDA kernels compiled to PTX with nvcc when the tests are built, then run through the
// engine: device printf formats and order, a shared-memory/shuffle reduction, bf16 packing.
#include <cuda_bf16.h>

#include <cstdio>

extern "C" __global__ void printf_formats(const char* s) {
  printf("%d|%5i|%-4u|%x|%X|%o|%c|%s|%.3f|%e|%g|%p|%ld|%lld|%lu|%llu|%%|%08.2f|%+d\n", -42, 7, 3u, 255, 255u, 8,
         'A', s, 3.14159f, 1234.5, 0.0001, (void*)0x1000, -5L, 1LL << 40, 6UL, ~0ULL, 3.5, 9);
}

extern "C" __global__ void printf_order() {
  if (threadIdx.x % 16 == 0) {
    printf("b%u t%u first\n", blockIdx.x, threadIdx.x);
    printf("b%u t%u second\n", blockIdx.x, threadIdx.x);
  }
}

// Sum of in[] per block: warp shuffles, then shared memory across warps.
extern "C" __global__ void block_sum(const float* in, float* out, int n) {
  __shared__ float partial[32];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  float v = i < n ? in[i] : 0.0f;
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  if (threadIdx.x % 32 == 0) partial[threadIdx.x / 32] = v;
  __syncthreads();
  if (threadIdx.x < 32) {
    float w = threadIdx.x < blockDim.x / 32 ? partial[threadIdx.x] : 0.0f;
    for (int o = 16; o > 0; o >>= 1) w += __shfl_down_sync(0xffffffffu, w, o);
    if (threadIdx.x == 0) out[blockIdx.x] = w;
  }
}

extern "C" __global__ void pack_bf16(const float* in, __nv_bfloat162* out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = __floats2bfloat162_rn(in[2 * i], in[2 * i + 1]);
}

// Every block writes its own slice; block 5 and block 9 fault (for fault determinism).
extern "C" __global__ void fault_in_two_blocks(int* out, int* bad) {
  out[blockIdx.x * blockDim.x + threadIdx.x] = blockIdx.x;
  if ((blockIdx.x == 5 || blockIdx.x == 9) && threadIdx.x == 3) bad[1 << 28] = 1;
  if (threadIdx.x == 0) printf("block %u done\n", blockIdx.x);
}
