// Compiled to PTX only (nvcc -ptx) and loaded at run time through the driver API by
// driver_module_test.cpp: a tensor map passed as a __grid_constant__ parameter, one TMA tile
// load completing on an mbarrier, and the tile written back scaled.
#include <cuda.h>

#include <cstdint>

namespace {

__device__ uint32_t smem_address(const void* p) { return static_cast<uint32_t>(__cvta_generic_to_shared(p)); }

}  // namespace

// out[i] = 2 * tile[i] for the 16 x 16 float box at (x0, y0), dense in shared memory.
extern "C" __global__ void tma_tile_twice(const __grid_constant__ CUtensorMap map, float* out, int x0, int y0) {
  __shared__ alignas(128) float tile[16 * 16];
  __shared__ alignas(8) uint64_t bar;
  const uint32_t b = smem_address(&bar);
  if (threadIdx.x == 0) {
    asm volatile("mbarrier.init.shared::cta.b64 [%0], 1;" ::"r"(b));
    asm volatile("mbarrier.arrive.expect_tx.shared::cta.b64 _, [%0], %1;" ::"r"(b), "r"(uint32_t(sizeof tile)));
    asm volatile(
        "cp.async.bulk.tensor.2d.shared::cluster.global.tile.mbarrier::complete_tx::bytes [%0], [%1, {%2, %3}], "
        "[%4];" ::"r"(smem_address(tile)),
        "l"(reinterpret_cast<uint64_t>(&map)), "r"(x0), "r"(y0), "r"(b)
        : "memory");
  }
  __syncthreads();
  uint32_t done = 0;
  while (!done) {
    asm volatile(
        "{\n .reg .pred p;\n mbarrier.try_wait.parity.shared::cta.b64 p, [%1], 0;\n selp.u32 %0, 1, 0, p;\n}"
        : "=r"(done)
        : "r"(b)
        : "memory");
  }
  out[threadIdx.x] = 2.0f * tile[threadIdx.x];
}
