// M x N x K GEMMs from CuTe's SM80 warp MMA atoms (mma.sync; and Hopper's m16n8k16 .f64), a 2 x 2 grid of warps per block:
// A (M x K) and B (N x K) arrive K-contiguous in global memory, are copied to shared memory,
// partitioned into the atom's register fragments and multiplied; C (M x N) leaves row-major.
#include <cute/tensor.hpp>
#include <cute/atom/mma_atom.hpp>
#include <cute/atom/mma_traits_sm80.hpp>
#include <cute/atom/mma_traits_sm90.hpp>
#include <cutlass/numeric_types.h>

using namespace cute;

namespace {

template <class Element, class ElementC, class Op, int M, int N, int K>
__device__ void gemm_sm80(const Element* a, const Element* b, ElementC* c) {
  __shared__ __align__(16) Element smem_a[M * K], smem_b[N * K];
  Tensor gA = make_tensor(make_gmem_ptr(a), make_shape(Int<M>{}, Int<K>{}), make_stride(Int<K>{}, Int<1>{}));
  Tensor gB = make_tensor(make_gmem_ptr(b), make_shape(Int<N>{}, Int<K>{}), make_stride(Int<K>{}, Int<1>{}));
  Tensor gC = make_tensor(make_gmem_ptr(c), make_shape(Int<M>{}, Int<N>{}), make_stride(Int<N>{}, Int<1>{}));
  Tensor sA = make_tensor(make_smem_ptr(smem_a), make_shape(Int<M>{}, Int<K>{}), make_stride(Int<K>{}, Int<1>{}));
  Tensor sB = make_tensor(make_smem_ptr(smem_b), make_shape(Int<N>{}, Int<K>{}), make_stride(Int<K>{}, Int<1>{}));
  for (int i = threadIdx.x; i < M * K; i += 128) sA(i / K, i % K) = gA(i / K, i % K);
  for (int i = threadIdx.x; i < N * K; i += 128) sB(i / K, i % K) = gB(i / K, i % K);
  __syncthreads();

  TiledMMA mma = make_tiled_mma(Op{}, Layout<Shape<_2, _2, _1>>{});
  auto thr = mma.get_thread_slice(threadIdx.x);
  Tensor tCsA = thr.partition_A(sA);
  Tensor tCsB = thr.partition_B(sB);
  Tensor tCgC = thr.partition_C(gC);
  Tensor tCrA = thr.partition_fragment_A(sA);
  Tensor tCrB = thr.partition_fragment_B(sB);
  Tensor acc = thr.partition_fragment_C(gC);
  copy(tCsA, tCrA);
  copy(tCsB, tCrB);
  copy(tCgC, acc);  // C is accumulated into
  gemm(mma, tCrA, tCrB, acc);
  copy(acc, tCgC);
}

}  // namespace

#define SM80_GEMM(name, Element, ElementC, Op, M, N, K)                                              \
  extern "C" __global__ void __launch_bounds__(128) name(const Element* a, const Element* b,        \
                                                         ElementC* c) {                             \
    gemm_sm80<Element, ElementC, Op, M, N, K>(a, b, c);                                             \
  }

SM80_GEMM(sm80_bf16_16x8x16, cutlass::bfloat16_t, float, SM80_16x8x16_F32BF16BF16F32_TN, 64, 32, 64)
SM80_GEMM(sm80_f16_16x8x8_f16acc, cutlass::half_t, cutlass::half_t, SM80_16x8x8_F16F16F16F16_TN, 32, 32, 32)
SM80_GEMM(sm80_tf32_16x8x8, cutlass::tfloat32_t, float, SM80_16x8x8_F32TF32TF32F32_TN, 32, 16, 32)
SM80_GEMM(sm80_s8_16x8x32, int8_t, int32_t, SM80_16x8x32_S32S8S8S32_TN, 32, 16, 64)
SM80_GEMM(sm80_f64_8x8x4, double, double, SM80_8x8x4_F64F64F64F64_TN, 16, 16, 16)
SM80_GEMM(sm90_f64_16x8x16, double, double, SM90_16x8x16_F64F64F64F64_TN, 32, 16, 32)
