// Accumulator fragments of a 64x64 warpgroup MMA written to shared memory with CuTe's
// stmatrix copy atoms and read back with ldmatrix atoms, one warpgroup per block.
// x (64 x 64 float, row-major) is loaded into the fragments through the MMA's C partition,
// converted to f16; y receives shared memory as the stmatrix left it (row-major f16), and z
// the fragments that ldmatrix reloaded, written back through the C partition.
#include <cute/tensor.hpp>
#include <cute/atom/copy_atom.hpp>
#include <cute/atom/copy_traits_sm75.hpp>
#include <cute/atom/copy_traits_sm90.hpp>
#include <cute/atom/mma_atom.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cutlass/numeric_types.h>

using namespace cute;

namespace {

using f16 = cutlass::half_t;

template <class StoreOp, class LoadOp, class SmemAtom>
__device__ void roundtrip(const float* x, f16* y, f16* z) {
  __shared__ __align__(1024) f16 smem[64 * 64];
  Tensor sC = make_tensor(make_smem_ptr(smem), tile_to_shape(SmemAtom{}, make_shape(Int<64>{}, Int<64>{})));
  auto row_major = make_stride(Int<64>{}, Int<1>{});
  Tensor gX = make_tensor(make_gmem_ptr(x), make_shape(Int<64>{}, Int<64>{}), row_major);
  Tensor gY = make_tensor(make_gmem_ptr(y), make_shape(Int<64>{}, Int<64>{}), row_major);
  Tensor gZ = make_tensor(make_gmem_ptr(z), make_shape(Int<64>{}, Int<64>{}), row_major);

  TiledMMA mma = make_tiled_mma(SM90_64x64x16_F32F16F16_SS<GMMA::Major::K, GMMA::Major::K>{});
  auto thr = mma.get_thread_slice(threadIdx.x);
  Tensor tCgX = thr.partition_C(gX);
  Tensor acc = thr.make_fragment_C(tCgX);
  copy(tCgX, acc);
  Tensor frag = make_tensor<f16>(acc.layout());
  for (int i = 0; i < size(acc); ++i) frag(i) = f16(acc(i));

  auto store = make_tiled_copy_C(Copy_Atom<StoreOp, f16>{}, mma);
  auto thr_store = store.get_thread_slice(threadIdx.x);
  copy(store, thr_store.retile_S(frag), thr_store.partition_D(sC));
  __syncthreads();
  for (int i = threadIdx.x; i < 64 * 64; i += 128) gY(i / 64, i % 64) = sC(i / 64, i % 64);

  Tensor back = make_tensor<f16>(acc.layout());
  auto load = make_tiled_copy_C(Copy_Atom<LoadOp, f16>{}, mma);
  auto thr_load = load.get_thread_slice(threadIdx.x);
  copy(load, thr_load.partition_S(sC), thr_load.retile_D(back));
  copy(back, thr.partition_C(gZ));
}

}  // namespace

// stmatrix / ldmatrix without .trans over a K-major (row-major) 128B-swizzled tile.
extern "C" __global__ void __launch_bounds__(128) stmatrix_x4_roundtrip(const float* x, f16* y, f16* z) {
  roundtrip<SM90_U32x4_STSM_N, SM75_U32x4_LDSM_N, GMMA::Layout_K_SW128_Atom<f16>>(x, y, z);
}

// The .trans forms over an M-major 128B-swizzled tile.
extern "C" __global__ void __launch_bounds__(128) stmatrix_x4_trans_roundtrip(const float* x, f16* y, f16* z) {
  roundtrip<SM90_U16x8_STSM_T, SM75_U16x8_LDSM_T, GMMA::Layout_MN_SW128_Atom<f16>>(x, y, z);
}

// x2 forms over a plain row-major tile.
extern "C" __global__ void __launch_bounds__(128) stmatrix_x2_roundtrip(const float* x, f16* y, f16* z) {
  roundtrip<SM90_U32x2_STSM_N, SM75_U32x2_LDSM_N, Layout<Shape<_8, _64>, Stride<_64, _1>>>(x, y, z);
}
