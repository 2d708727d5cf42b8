// GEMMs written against CUDA's wmma API (mma.h), one warp per output tile, four warps per
// block: C (M x N, row-major) = A (M x K, row-major) * B, with B stored N x K (K contiguous,
// a column-major K x N matrix) or K x N row-major. The f16-accumulator kernel stages its
// operand tiles and its result through shared memory.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <mma.h>

using namespace nvcuda;

namespace {

template <class T, class Acc, int TM, int TN, int TK, bool kBColMajor>
__device__ void gemm_global(const T* a, const T* b, Acc* c, int m, int n, int k) {
  using LayoutB = typename std::conditional<kBColMajor, wmma::col_major, wmma::row_major>::type;
  const int warp = threadIdx.x / 32, warps = blockDim.x / 32;
  for (int tile = blockIdx.x * warps + warp; tile < (m / TM) * (n / TN); tile += gridDim.x * warps) {
    const int tm = tile / (n / TN), tn = tile % (n / TN);
    wmma::fragment<wmma::accumulator, TM, TN, TK, Acc> acc;
    wmma::fill_fragment(acc, Acc(0));
    for (int k0 = 0; k0 < k; k0 += TK) {
      wmma::fragment<wmma::matrix_a, TM, TN, TK, T, wmma::row_major> fa;
      wmma::fragment<wmma::matrix_b, TM, TN, TK, T, LayoutB> fb;
      wmma::load_matrix_sync(fa, a + tm * TM * k + k0, k);
      if (kBColMajor) wmma::load_matrix_sync(fb, b + tn * TN * k + k0, k);
      else wmma::load_matrix_sync(fb, b + k0 * n + tn * TN, n);
      wmma::mma_sync(acc, fa, fb, acc);
    }
    wmma::store_matrix_sync(c + tm * TM * n + tn * TN, acc, n, wmma::mem_row_major);
  }
}

}  // namespace

extern "C" __global__ void wmma_f16_m16n16k16(const half* a, const half* b, float* c, int m, int n, int k) {
  gemm_global<half, float, 16, 16, 16, true>(a, b, c, m, n, k);
}
extern "C" __global__ void wmma_bf16_m32n8k16(const __nv_bfloat16* a, const __nv_bfloat16* b, float* c, int m, int n, int k) {
  gemm_global<__nv_bfloat16, float, 32, 8, 16, true>(a, b, c, m, n, k);
}
extern "C" __global__ void wmma_s8_m16n16k16(const signed char* a, const signed char* b, int* c, int m, int n, int k) {
  gemm_global<signed char, int, 16, 16, 16, true>(a, b, c, m, n, k);
}
extern "C" __global__ void wmma_u8_m8n32k16(const unsigned char* a, const unsigned char* b, int* c, int m, int n, int k) {
  gemm_global<unsigned char, int, 8, 32, 16, false>(a, b, c, m, n, k);
}
extern "C" __global__ void wmma_f64_m8n8k4(const double* a, const double* b, double* c, int m, int n, int k) {
  gemm_global<double, double, 8, 8, 4, true>(a, b, c, m, n, k);
}

// tf32: the operands are f32 in memory; the fragments are rounded to tf32 after loading.
extern "C" __global__ void wmma_tf32_m16n16k8(const float* a, const float* b, float* c, int m, int n, int k) {
  const int warp = threadIdx.x / 32, warps = blockDim.x / 32;
  for (int tile = blockIdx.x * warps + warp; tile < (m / 16) * (n / 16); tile += gridDim.x * warps) {
    const int tm = tile / (n / 16), tn = tile % (n / 16);
    wmma::fragment<wmma::accumulator, 16, 16, 8, float> acc;
    wmma::fill_fragment(acc, 0.0f);
    for (int k0 = 0; k0 < k; k0 += 8) {
      wmma::fragment<wmma::matrix_a, 16, 16, 8, wmma::precision::tf32, wmma::row_major> fa;
      wmma::fragment<wmma::matrix_b, 16, 16, 8, wmma::precision::tf32, wmma::col_major> fb;
      wmma::load_matrix_sync(fa, a + tm * 16 * k + k0, k);
      wmma::load_matrix_sync(fb, b + tn * 16 * k + k0, k);
      for (int i = 0; i < fa.num_elements; ++i) fa.x[i] = wmma::__float_to_tf32(fa.x[i]);
      for (int i = 0; i < fb.num_elements; ++i) fb.x[i] = wmma::__float_to_tf32(fb.x[i]);
      wmma::mma_sync(acc, fa, fb, acc);
    }
    wmma::store_matrix_sync(c + tm * 16 * n + tn * 16, acc, n, wmma::mem_row_major);
  }
}

// f16 accumulator, m16n16k16, one block of 4 warps per 32 x 32 block of C; A and B tiles of
// the block are copied to shared memory for each k step; each warp's result goes through a
// column-major shared tile and is then scaled by 2 element-wise in the fragment first.
extern "C" __global__ void wmma_f16acc_shared(const half* a, const half* b, half* c, int m, int n, int k) {
  __shared__ __align__(32) half sa[32 * 16], sb[32 * 16], sc[4][16 * 16];
  const int warp = threadIdx.x / 32;
  const int bm = blockIdx.y * 32, bn = blockIdx.x * 32;
  const int wm = (warp / 2) * 16, wn = (warp % 2) * 16;
  wmma::fragment<wmma::accumulator, 16, 16, 16, half> acc;
  wmma::fill_fragment(acc, __float2half(0.0f));
  for (int k0 = 0; k0 < k; k0 += 16) {
    for (int i = threadIdx.x; i < 32 * 16; i += blockDim.x) {
      sa[i] = a[(bm + i / 16) * k + k0 + i % 16];  // 32 x 16 row-major
      sb[i] = b[(bn + i / 16) * k + k0 + i % 16];  // 32 columns of 16 k (column-major)
    }
    __syncthreads();
    wmma::fragment<wmma::matrix_a, 16, 16, 16, half, wmma::row_major> fa;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, half, wmma::col_major> fb;
    wmma::load_matrix_sync(fa, sa + wm * 16, 16);
    wmma::load_matrix_sync(fb, sb + wn * 16, 16);
    wmma::mma_sync(acc, fa, fb, acc);
    __syncthreads();
  }
  for (int i = 0; i < acc.num_elements; ++i) acc.x[i] = __hmul(acc.x[i], __float2half(2.0f));
  wmma::store_matrix_sync(sc[warp], acc, 16, wmma::mem_col_major);
  __syncwarp();
  for (int i = threadIdx.x % 32; i < 256; i += 32) c[(bm + wm + i % 16) * n + bn + wn + i / 16] = sc[warp][i];
}
