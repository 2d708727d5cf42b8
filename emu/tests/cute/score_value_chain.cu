// The two products of a decode-attention tile with CuTe's SM90 atoms, one warpgroup:
//   S = Q * K^T   (64 x 64, SS atom, Q and K K-major 128B-swizzled in shared memory)
//   P = bf16(S), kept in registers and reused as the A operand of
//   O = P * V     (64 x 256, RS atom), where V is the same shared K tile seen as
//                 (dims x keys), i.e. an MN-major operand.
// q: 64 x 256, k: 64 x 256 (keys x dims), both row-major bf16; o: 64 x 256 float row-major.
#include <cute/tensor.hpp>
#include <cute/atom/mma_atom.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cutlass/numeric_types.h>

using namespace cute;
using bf16 = cutlass::bfloat16_t;

extern "C" __global__ void __launch_bounds__(128) score_value_chain(const bf16* q, const bf16* k, float* o) {
  extern __shared__ __align__(1024) uint8_t smem[];
  constexpr int kDims = 256;
  auto tile = tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, make_shape(Int<64>{}, Int<kDims>{}));
  bf16* smem_q = reinterpret_cast<bf16*>(smem);
  bf16* smem_k = smem_q + cosize(tile);
  Tensor sQ = make_tensor(make_smem_ptr(smem_q), tile);  // (rows, dims)
  Tensor sK = make_tensor(make_smem_ptr(smem_k), tile);  // (keys, dims)
  // V = K^T: (dims, keys) over the same bytes, (d, key) -> tile(key, d).
  Tensor sV = make_tensor(make_smem_ptr(smem_k),
                          composition(tile, make_layout(make_shape(Int<kDims>{}, Int<64>{}),
                                                        make_stride(Int<64>{}, Int<1>{}))));
  auto row_major = make_stride(Int<kDims>{}, Int<1>{});
  Tensor gQ = make_tensor(make_gmem_ptr(q), make_shape(Int<64>{}, Int<kDims>{}), row_major);
  Tensor gK = make_tensor(make_gmem_ptr(k), make_shape(Int<64>{}, Int<kDims>{}), row_major);
  Tensor gO = make_tensor(make_gmem_ptr(o), make_shape(Int<64>{}, Int<kDims>{}), row_major);
  for (int i = threadIdx.x; i < 64 * kDims; i += 128) {
    sQ(i / kDims, i % kDims) = gQ(i / kDims, i % kDims);
    sK(i / kDims, i % kDims) = gK(i / kDims, i % kDims);
  }
  __syncthreads();

  TiledMMA mma_s = make_tiled_mma(SM90_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>{});
  auto thr_s = mma_s.get_thread_slice(threadIdx.x);
  Tensor tSrQ = thr_s.make_fragment_A(thr_s.partition_A(sQ));
  Tensor tSrK = thr_s.make_fragment_B(thr_s.partition_B(sK));
  Tensor tSrS = partition_fragment_C(mma_s, Shape<_64, _64>{});
  warpgroup_fence_operand(tSrS);
  warpgroup_arrive();
  mma_s.accumulate_ = GMMA::ScaleOut::Zero;
  CUTE_UNROLL
  for (int kb = 0; kb < size<2>(tSrQ); ++kb) {
    gemm(mma_s, tSrQ(_, _, kb), tSrK(_, _, kb), tSrS);
    mma_s.accumulate_ = GMMA::ScaleOut::One;
  }
  warpgroup_commit_batch();
  warpgroup_wait<0>();
  warpgroup_fence_operand(tSrS);

  TiledMMA mma_o = make_tiled_mma(SM90_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>{});
  auto thr_o = mma_o.get_thread_slice(threadIdx.x);
  Tensor tOrV = thr_o.make_fragment_B(thr_o.partition_B(sV));
  // The accumulator of S and the A operand of the value product share the fragment map:
  // accumulator value 8*kb + e is element e of A's k-block kb.
  Tensor tOrP = thr_o.partition_fragment_A(make_tensor(make_smem_ptr(smem_q), Layout<Shape<_64, _64>>{}));
  CUTE_UNROLL
  for (int kb = 0; kb < 4; ++kb)
    CUTE_UNROLL
    for (int e = 0; e < 8; ++e) tOrP(e, 0, kb) = bf16(tSrS(8 * kb + e));
  Tensor tOrO = partition_fragment_C(mma_o, Shape<_64, Int<kDims>>{});
  warpgroup_fence_operand(tOrO);
  warpgroup_arrive();
  mma_o.accumulate_ = GMMA::ScaleOut::Zero;
  CUTE_UNROLL
  for (int kb = 0; kb < 4; ++kb) {
    gemm(mma_o, tOrP(_, _, kb), tOrV(_, _, kb), tOrO);
    mma_o.accumulate_ = GMMA::ScaleOut::One;
  }
  warpgroup_commit_batch();
  warpgroup_wait<0>();
  warpgroup_fence_operand(tOrO);
  copy(tOrO, thr_o.partition_C(gO));
}
