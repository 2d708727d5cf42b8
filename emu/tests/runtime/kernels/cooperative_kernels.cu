// A kernel using grid-wide synchronization (cooperative groups), built by nvcc as user code is.
#include <cooperative_groups.h>

#include "cooperative_kernels.h"

namespace cg = cooperative_groups;

namespace {

// Phase 1: every block writes its slot; phase 2: each block reads the next block's slot and
// adds the sum of all slots, which only a grid-wide barrier makes complete.
__global__ void grid_rounds_kernel(int* slots, int* out) {
  cg::grid_group grid = cg::this_grid();
  const unsigned b = blockIdx.x;
  if (threadIdx.x == 0) slots[b] = static_cast<int>(b) + 1;
  grid.sync();
  if (threadIdx.x == 0) {
    int total = 0;
    for (unsigned k = 0; k < gridDim.x; ++k) total += slots[k];
    out[b] = slots[(b + 1) % gridDim.x] * 100000 + total;
  }
  grid.sync();
  if (threadIdx.x == 0) slots[b] = -1;
}

}  // namespace

namespace cooperative_kernels {
const void* grid_rounds() { return reinterpret_cast<const void*>(&grid_rounds_kernel); }
}  // namespace cooperative_kernels
