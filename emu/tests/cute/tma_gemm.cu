// C = A * B^T in bf16 with f32 accumulation, tiles loaded by TMA (CuTe's SM90_TMA_LOAD from
// make_tma_copy, 128-byte swizzled K-major tiles) and multiplied with wgmma, one warpgroup per
// 64 x 64 tile of C. M, N and K are not multiples of the tile, so the last tiles read past
// the tensors' ends and rely on the copies' zero fill. C leaves either by plain stores or
// staged in shared memory and written by a TMA store (SM90_TMA_STORE), which must clip the
// partial tiles. A full program: the host encodes the tensor maps through the driver,
// launches, and checks C against a host product.
#include <cute/tensor.hpp>
#include <cute/atom/copy_traits_sm90_tma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/arch/copy_sm90_desc.hpp>
#include <cutlass/numeric_types.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace cute;
using bf16 = cutlass::bfloat16_t;

namespace tma_test {

using TileM = Int<64>;
using TileN = Int<64>;
using TileK = Int<64>;

struct SharedStorage {
  cute::array_aligned<bf16, 64 * 64, 1024> a;
  cute::array_aligned<bf16, 64 * 64, 1024> b;
  cute::array_aligned<float, 64 * 64, 128> c;
  alignas(8) uint64_t bar;
};

template <class TmaA, class TmaB, class TmaC, class LayoutA, class LayoutB, class LayoutC>
__global__ void tma_gemm(CUTE_GRID_CONSTANT TmaA const tma_a, CUTE_GRID_CONSTANT TmaB const tma_b,
                         CUTE_GRID_CONSTANT TmaC const tma_c, LayoutA layout_a, LayoutB layout_b, LayoutC layout_c,
                         float* c, int m, int n, int k, int tma_store) {
  __shared__ SharedStorage smem;
  Tensor sA = make_tensor(make_smem_ptr(smem.a.data()), layout_a);
  Tensor sB = make_tensor(make_smem_ptr(smem.b.data()), layout_b);

  // Coordinate tensors of the whole problem, tiled; this block's row of A and row of B.
  Tensor mA = tma_a.get_tma_tensor(make_shape(m, k));
  Tensor mB = tma_b.get_tma_tensor(make_shape(n, k));
  Tensor gA = local_tile(mA, make_shape(TileM{}, TileK{}), make_coord(blockIdx.x, _));  // (64, 64, k tiles)
  Tensor gB = local_tile(mB, make_shape(TileN{}, TileK{}), make_coord(blockIdx.y, _));
  auto tma_slice_a = tma_a.get_slice(Int<0>{});
  auto tma_slice_b = tma_b.get_slice(Int<0>{});
  Tensor tAgA = tma_slice_a.partition_S(gA);
  Tensor tAsA = tma_slice_a.partition_D(sA);
  Tensor tBgB = tma_slice_b.partition_S(gB);
  Tensor tBsB = tma_slice_b.partition_D(sB);
  constexpr uint32_t kTileBytes = uint32_t(sizeof(bf16) * 64 * 64 * 2);

  TiledMMA mma = make_tiled_mma(SM90_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>{});
  auto thr = mma.get_thread_slice(threadIdx.x);
  Tensor tCsA = thr.partition_A(sA);
  Tensor tCsB = thr.partition_B(sB);
  Tensor tCrA = thr.make_fragment_A(tCsA);
  Tensor tCrB = thr.make_fragment_B(tCsB);
  Tensor gC = local_tile(make_tensor(make_gmem_ptr(c), make_shape(m, n), make_stride(n, Int<1>{})),
                         make_shape(TileM{}, TileN{}), make_coord(blockIdx.x, blockIdx.y));
  Tensor cC = local_tile(make_identity_tensor(make_shape(m, n)), make_shape(TileM{}, TileN{}),
                         make_coord(blockIdx.x, blockIdx.y));
  Tensor tCgC = thr.partition_C(gC);
  Tensor tCcC = thr.partition_C(cC);
  Tensor acc = thr.make_fragment_C(tCgC);
  clear(acc);

  if (threadIdx.x == 0) {
    cute::prefetch_tma_descriptor(tma_a.get_tma_descriptor());
    cute::prefetch_tma_descriptor(tma_b.get_tma_descriptor());
    initialize_barrier(smem.bar, 1);
  }
  __syncthreads();
  const int k_tiles = size<3>(tAgA);
  for (int kt = 0; kt < k_tiles; ++kt) {
    if (threadIdx.x == 0) {
      set_barrier_transaction_bytes(smem.bar, kTileBytes);
      copy(tma_a.with(smem.bar), tAgA(_, _, _, kt), tAsA);
      copy(tma_b.with(smem.bar), tBgB(_, _, _, kt), tBsB);
    }
    wait_barrier(smem.bar, kt & 1);
    warpgroup_fence_operand(acc);
    warpgroup_arrive();
    gemm(mma, tCrA, tCrB, acc);
    warpgroup_commit_batch();
    warpgroup_wait<0>();
    warpgroup_fence_operand(acc);
    __syncthreads();  // every warp is done with the tiles before the next copies land
  }
  if (!tma_store) {
    for (int i = 0; i < size(acc); ++i)
      if (elem_less(tCcC(i), make_coord(m, n))) tCgC(i) = acc(i);
    return;
  }
  Tensor sC = make_tensor(make_smem_ptr(smem.c.data()), layout_c);
  Tensor tCsC = thr.partition_C(sC);
  copy(acc, tCsC);
  tma_store_fence();
  __syncthreads();
  if (threadIdx.x == 0) {
    Tensor mC = tma_c.get_tma_tensor(make_shape(m, n));
    Tensor gCt = local_tile(mC, make_shape(TileM{}, TileN{}), make_coord(blockIdx.x, blockIdx.y));
    auto tma_slice_c = tma_c.get_slice(Int<0>{});
    copy(tma_c, tma_slice_c.partition_S(sC), tma_slice_c.partition_D(gCt));
    tma_store_arrive();
    tma_store_wait<0>();
  }
}

#define CHECK(call)                                                                        \
  do {                                                                                     \
    cudaError_t e_ = (call);                                                               \
    if (e_ != cudaSuccess) {                                                               \
      std::fprintf(stderr, "%s failed: %s\n", #call, cudaGetErrorString(e_));              \
      std::exit(1);                                                                        \
    }                                                                                      \
  } while (0)

}  // namespace tma_test

using namespace tma_test;

int main() {
  const int m = 100, n = 72, k = 136;  // 2 x 2 tiles of C, 3 k tiles, all with partial tiles
  std::vector<bf16> a(size_t(m) * k), b(size_t(n) * k);
  std::vector<float> af(a.size()), bf(b.size());
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return int(seed >> 28) - 8;  // -8 .. 7, exact in bf16 and in every partial sum
  };
  for (size_t i = 0; i < a.size(); ++i) a[i] = bf16(af[i] = float(next()));
  for (size_t i = 0; i < b.size(); ++i) b[i] = bf16(bf[i] = float(next()));

  bf16 *da, *db;
  float* dc;
  CHECK(cudaMalloc(&da, a.size() * sizeof(bf16)));
  CHECK(cudaMalloc(&db, b.size() * sizeof(bf16)));
  CHECK(cudaMemcpy(da, a.data(), a.size() * sizeof(bf16), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpy(db, b.data(), b.size() * sizeof(bf16), cudaMemcpyHostToDevice));

  auto layout_a = tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, make_shape(TileM{}, TileK{}));
  auto layout_b = tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, make_shape(TileN{}, TileK{}));
  Tensor gA = make_tensor(make_gmem_ptr(da), make_shape(m, k), make_stride(k, Int<1>{}));
  Tensor gB = make_tensor(make_gmem_ptr(db), make_shape(n, k), make_stride(k, Int<1>{}));
  auto tma_a = make_tma_copy(SM90_TMA_LOAD{}, gA, layout_a);
  auto tma_b = make_tma_copy(SM90_TMA_LOAD{}, gB, layout_b);
  // C sits between guard regions (a tile's worth of rows after it) that no store may touch.
  const size_t guard = size_t(64) * n;
  float* dc_guarded;
  CHECK(cudaMalloc(&dc_guarded, (size_t(m) * n + 2 * guard) * sizeof(float)));
  dc = dc_guarded + guard;
  auto layout_c = make_layout(make_shape(TileM{}, TileN{}), LayoutRight{});
  Tensor gC = make_tensor(make_gmem_ptr(dc), make_shape(m, n), make_stride(n, Int<1>{}));
  auto tma_c = make_tma_copy(SM90_TMA_STORE{}, gC, layout_c);

  int failures = 0;
  for (int tma_store = 0; tma_store < 2; ++tma_store) {
    std::vector<float> c(size_t(m) * n + 2 * guard, -12345.0f);
    CHECK(cudaMemcpy(dc_guarded, c.data(), c.size() * sizeof(float), cudaMemcpyHostToDevice));
    dim3 grid((m + 63) / 64, (n + 63) / 64);
    tma_gemm<<<grid, 128>>>(tma_a, tma_b, tma_c, layout_a, layout_b, layout_c, dc, m, n, k, tma_store);
    CHECK(cudaGetLastError());
    CHECK(cudaDeviceSynchronize());
    CHECK(cudaMemcpy(c.data(), dc_guarded, c.size() * sizeof(float), cudaMemcpyDeviceToHost));
    int bad = 0;
    for (size_t g = 0; g < guard; ++g)
      if ((c[g] != -12345.0f || c[c.size() - 1 - g] != -12345.0f) && bad++ < 5) std::printf("guard %zu written\n", g);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        float want = 0;
        for (int kk = 0; kk < k; ++kk) want += af[size_t(i) * k + kk] * bf[size_t(j) * k + kk];
        const float got = c[guard + size_t(i) * n + j];
        if (got != want && bad++ < 5) std::printf("C[%d][%d] = %g, host %g\n", i, j, got, want);
      }
    std::printf("tma_gemm %dx%dx%d, C by %s: %d of %d elements differ from the host product\n", m, n, k,
                tma_store ? "TMA store" : "plain stores", bad, m * n);
    failures += bad;
  }
  return failures == 0 ? 0 : 1;
}
