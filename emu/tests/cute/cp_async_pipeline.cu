// cp.async through CuTe's SM80 copy atoms, one block of 128 threads.
#include <cute/tensor.hpp>
#include <cute/arch/copy_sm80.hpp>
#include <cute/atom/copy_atom.hpp>
#include <cute/atom/copy_traits_sm80.hpp>

using namespace cute;

// Double-buffered pipeline over `tiles` tiles of 128 x 16 bytes: tile t+1 is in flight
// (cp.async.cg, 16 bytes per thread) while tile t is consumed. Consuming a tile means
// thread i writing element 127 - i of the stage to y, so every element crosses threads
// through shared memory.
extern "C" __global__ void __launch_bounds__(128) cp_async_double_buffer(const uint128_t* x, uint128_t* y,
                                                                        int tiles) {
  __shared__ __align__(16) uint128_t stage[2][128];
  const int i = threadIdx.x;
  Copy_Atom<SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>, uint128_t> atom;
  auto issue = [&](int t) {
    Tensor src = make_tensor(make_gmem_ptr(x + t * 128 + i), make_shape(_1{}));
    Tensor dst = make_tensor(make_smem_ptr(&stage[t % 2][i]), make_shape(_1{}));
    copy(atom, src, dst);
    cp_async_fence();
  };
  issue(0);
  for (int t = 0; t < tiles; ++t) {
    if (t + 1 < tiles) {
      issue(t + 1);
      cp_async_wait<1>();
    } else {
      cp_async_wait<0>();
    }
    __syncthreads();
    y[t * 128 + i] = stage[t % 2][127 - i];
    __syncthreads();  // the stage is refilled by the next iteration's issue
  }
}

// cp.async.ca with 4- and 8-byte copies, and cp.async.cg with src-size 0 (zero fill) for odd
// threads: y32[i] = x32[i], y64[i] = x64[i], y128[i] = x128[i] for even i, 0 for odd i.
extern "C" __global__ void __launch_bounds__(128) cp_async_sizes(const uint32_t* x32, const uint64_t* x64,
                                                                const uint128_t* x128, uint32_t* y32,
                                                                uint64_t* y64, uint128_t* y128) {
  __shared__ __align__(16) uint32_t s32[128];
  __shared__ __align__(16) uint64_t s64[128];
  __shared__ __align__(16) uint128_t s128[128];
  const int i = threadIdx.x;
  SM80_CP_ASYNC_CACHEALWAYS<uint32_t>::copy(x32[i], s32[i]);
  SM80_CP_ASYNC_CACHEALWAYS<uint64_t>::copy(x64[i], s64[i]);
  s128[i] = uint128_t(~0ull, ~0ull);  // must be overwritten, by data or by zeros
  __syncthreads();
  SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<uint128_t>::copy(x128[i], s128[i], i % 2 == 0);
  cp_async_fence();
  cp_async_wait<0>();
  __syncthreads();
  y32[i] = s32[(i + 1) % 128];
  y64[i] = s64[(i + 1) % 128];
  y128[i] = s128[(i + 1) % 128];
}
