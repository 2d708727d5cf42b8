// 64 x N x K GEMMs built from CuTe's SM90 warpgroup MMA atoms, one warpgroup per block.
// A (64 x K) and B (N x K) arrive row-major (K contiguous) in global memory, are written
// element by element into a shared-memory layout made of CuTe's GMMA layout atoms, and are
// multiplied with the atom's descriptors (SS) or with A loaded into registers (RS).
// C (64 x N) leaves row-major. The first k-block runs with scale-d = 0, so whatever the
// accumulator held before is ignored.
#include <cute/tensor.hpp>
#include <cute/atom/mma_atom.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cutlass/numeric_types.h>

using namespace cute;

namespace {

using bf16 = cutlass::bfloat16_t;
using f16 = cutlass::half_t;

template <class Element, class ElementC, class Op, class AtomA, class AtomB, int N, int K>
__device__ void gemm_64xn(const Element* a, const Element* b, ElementC* c) {
  extern __shared__ __align__(1024) uint8_t smem[];
  auto layout_a = tile_to_shape(AtomA{}, make_shape(Int<64>{}, Int<K>{}));
  auto layout_b = tile_to_shape(AtomB{}, make_shape(Int<N>{}, Int<K>{}));
  Element* smem_a = reinterpret_cast<Element*>(smem);
  Element* smem_b = smem_a + cosize(layout_a);
  Tensor sA = make_tensor(make_smem_ptr(smem_a), layout_a);
  Tensor sB = make_tensor(make_smem_ptr(smem_b), layout_b);
  Tensor gA = make_tensor(make_gmem_ptr(a), make_shape(Int<64>{}, Int<K>{}), make_stride(Int<K>{}, Int<1>{}));
  Tensor gB = make_tensor(make_gmem_ptr(b), make_shape(Int<N>{}, Int<K>{}), make_stride(Int<K>{}, Int<1>{}));
  Tensor gC = make_tensor(make_gmem_ptr(c), make_shape(Int<64>{}, Int<N>{}), make_stride(Int<N>{}, Int<1>{}));

  for (int i = threadIdx.x; i < 64 * K; i += 128) sA(i / K, i % K) = gA(i / K, i % K);
  for (int i = threadIdx.x; i < N * K; i += 128) sB(i / K, i % K) = gB(i / K, i % K);
  __syncthreads();

  TiledMMA mma = make_tiled_mma(Op{});
  auto thr = mma.get_thread_slice(threadIdx.x);
  Tensor tCsA = thr.partition_A(sA);
  Tensor tCsB = thr.partition_B(sB);
  Tensor tCrA = thr.make_fragment_A(tCsA);  // descriptors (SS) or registers (RS)
  Tensor tCrB = thr.make_fragment_B(tCsB);
  Tensor tCgC = thr.partition_C(gC);
  Tensor acc = thr.make_fragment_C(tCgC);
  fill(acc, ElementC(1000));  // must be ignored: the first k-block has scale-d = 0

  if constexpr (is_rmem<decltype(tCrA)>::value) copy(tCsA, tCrA);
  warpgroup_fence_operand(acc);
  warpgroup_arrive();
  mma.accumulate_ = GMMA::ScaleOut::Zero;
  CUTE_UNROLL
  for (int kb = 0; kb < size<2>(tCrA); ++kb) {
    gemm(mma, tCrA(_, _, kb), tCrB(_, _, kb), acc);
    mma.accumulate_ = GMMA::ScaleOut::One;
  }
  warpgroup_commit_batch();
  warpgroup_wait<0>();
  warpgroup_fence_operand(acc);
  copy(acc, tCgC);
}

}  // namespace

using GMMA::Major;
using GMMA::ScaleIn;

#define GEMM_KERNEL(name, Element, ElementC, Op, AtomA, AtomB, N, K)                              \
  extern "C" __global__ void __launch_bounds__(128) name(const Element* a, const Element* b,     \
                                                         ElementC* c) {                          \
    gemm_64xn<Element, ElementC, Op, AtomA, AtomB, N, K>(a, b, c);                               \
  }

// SS, both operands K-major 128B-swizzled (the attention kernel's score product).
using gemm_ss_bf16_k128_k128_n64_op = SM90_64x64x16_F32BF16BF16_SS<Major::K, Major::K>;
GEMM_KERNEL(gemm_ss_bf16_k128_k128_n64, bf16, float, gemm_ss_bf16_k128_k128_n64_op,
            GMMA::Layout_K_SW128_Atom<bf16>, GMMA::Layout_K_SW128_Atom<bf16>, 64, 64)

// SS, both MN-major 128B-swizzled, fp16.
using gemm_ss_f16_mn128_mn128_n64_op = SM90_64x64x16_F32F16F16_SS<Major::MN, Major::MN>;
GEMM_KERNEL(gemm_ss_f16_mn128_mn128_n64, f16, float, gemm_ss_f16_mn128_mn128_n64_op,
            GMMA::Layout_MN_SW128_Atom<f16>, GMMA::Layout_MN_SW128_Atom<f16>, 64, 64)

// SS, K-major 64B swizzle, N = 128.
using gemm_ss_bf16_k64_k64_n128_op = SM90_64x128x16_F32BF16BF16_SS<Major::K, Major::K>;
GEMM_KERNEL(gemm_ss_bf16_k64_k64_n128, bf16, float, gemm_ss_bf16_k64_k64_n128_op,
            GMMA::Layout_K_SW64_Atom<bf16>, GMMA::Layout_K_SW64_Atom<bf16>, 128, 32)

// SS, A MN-major 64B, B K-major 32B, N = 32.
using gemm_ss_f16_mn64_k32_n32_op = SM90_64x32x16_F32F16F16_SS<Major::MN, Major::K>;
GEMM_KERNEL(gemm_ss_f16_mn64_k32_n32, f16, float, gemm_ss_f16_mn64_k32_n32_op,
            GMMA::Layout_MN_SW64_Atom<f16>, GMMA::Layout_K_SW32_Atom<f16>, 32, 32)

// SS, no swizzle: A K-major interleaved, B MN-major interleaved, N = 16.
using gemm_ss_bf16_kint_mnint_n16_op = SM90_64x16x16_F32BF16BF16_SS<Major::K, Major::MN>;
GEMM_KERNEL(gemm_ss_bf16_kint_mnint_n16, bf16, float, gemm_ss_bf16_kint_mnint_n16_op,
            GMMA::Layout_K_INTER_Atom<bf16>, GMMA::Layout_MN_INTER_Atom<bf16>, 16, 32)

// SS, B MN-major 32B swizzle, negated A (imm-scale-a = -1), N = 64.
using gemm_ss_bf16_neg_a_k128_mn32_n64_op = SM90_64x64x16_F32BF16BF16_SS<Major::K, Major::MN, ScaleIn::Neg, ScaleIn::One>;
GEMM_KERNEL(gemm_ss_bf16_neg_a_k128_mn32_n64, bf16, float, gemm_ss_bf16_neg_a_k128_mn32_n64_op,
            GMMA::Layout_K_SW128_Atom<bf16>, GMMA::Layout_MN_SW32_Atom<bf16>, 64, 64)

// SS with an f16 accumulator.
using gemm_ss_f16acc_k128_k128_n64_op = SM90_64x64x16_F16F16F16_SS<Major::K, Major::K>;
GEMM_KERNEL(gemm_ss_f16acc_k128_k128_n64, f16, f16, gemm_ss_f16acc_k128_k128_n64_op,
            GMMA::Layout_K_SW128_Atom<f16>, GMMA::Layout_K_SW128_Atom<f16>, 64, 64)

// RS, B K-major 128B, N = 256 (the attention kernel's value product).
using gemm_rs_bf16_k128_n256_op = SM90_64x256x16_F32BF16BF16_RS<Major::K, Major::K>;
GEMM_KERNEL(gemm_rs_bf16_k128_n256, bf16, float, gemm_rs_bf16_k128_n256_op,
            GMMA::Layout_K_SW128_Atom<bf16>, GMMA::Layout_K_SW128_Atom<bf16>, 256, 64)

// RS, B MN-major 128B, fp16, N = 64.
using gemm_rs_f16_mn128_n64_op = SM90_64x64x16_F32F16F16_RS<Major::K, Major::MN>;
GEMM_KERNEL(gemm_rs_f16_mn128_n64, f16, float, gemm_rs_f16_mn128_n64_op,
            GMMA::Layout_K_SW128_Atom<f16>, GMMA::Layout_MN_SW128_Atom<f16>, 64, 64)

// 8-bit float operands (m64nNk32, K-major only).
using e4m3 = cutlass::float_e4m3_t;
using e5m2 = cutlass::float_e5m2_t;

// SS, E4M3, 128B swizzle (128 one-byte elements per row), N = 64.
using gemm_ss_e4m3_k128_n64_op = SM90_64x64x32_F32E4M3E4M3_SS_TN<>;
GEMM_KERNEL(gemm_ss_e4m3_k128_n64, e4m3, float, gemm_ss_e4m3_k128_n64_op,
            GMMA::Layout_K_SW128_Atom<e4m3>, GMMA::Layout_K_SW128_Atom<e4m3>, 64, 128)

// RS, E5M2, 64B swizzle, N = 128.
using gemm_rs_e5m2_k64_n128_op = SM90_64x128x32_F32E5M2E5M2_RS_TN<>;
GEMM_KERNEL(gemm_rs_e5m2_k64_n128, e5m2, float, gemm_rs_e5m2_k64_n128_op,
            GMMA::Layout_K_SW64_Atom<e5m2>, GMMA::Layout_K_SW64_Atom<e5m2>, 128, 64)

// SS, E4M3 into an f16 accumulator, 32B swizzle, N = 32.
using gemm_ss_e4m3_f16acc_k32_n32_op = SM90_64x32x32_F16E4M3E4M3_SS_TN<>;
GEMM_KERNEL(gemm_ss_e4m3_f16acc_k32_n32, e4m3, cutlass::half_t, gemm_ss_e4m3_f16acc_k32_n32_op,
            GMMA::Layout_K_SW32_Atom<e4m3>, GMMA::Layout_K_SW32_Atom<e4m3>, 32, 64)

// SS, S8 x S8 into S32, 64B swizzle, N = 64; RS with saturation, 128B swizzle, N = 32.
using gemm_ss_s8_k64_n64_op = SM90_64x64x32_S32S8S8_SS_TN;
GEMM_KERNEL(gemm_ss_s8_k64_n64, int8_t, int32_t, gemm_ss_s8_k64_n64_op,
            GMMA::Layout_K_SW64_Atom<int8_t>, GMMA::Layout_K_SW64_Atom<int8_t>, 64, 64)
using gemm_rs_s8_sat_k128_n32_op = SM90_64x32x32_S32S8S8_RS_TN_SATURATE;
GEMM_KERNEL(gemm_rs_s8_sat_k128_n32, int8_t, int32_t, gemm_rs_s8_sat_k128_n32_op,
            GMMA::Layout_K_SW128_Atom<int8_t>, GMMA::Layout_K_SW128_Atom<int8_t>, 32, 128)
