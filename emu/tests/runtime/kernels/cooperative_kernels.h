// Host handles of the cooperative-launch test kernels (cooperative_kernels.cu).
#pragma once

namespace cooperative_kernels {

// (int* slots, int* out): two grid.sync() rounds; out[b] = slots of block b+1 * 100000 + sum of
// all slots (slot b = b + 1), then every slot is set to -1.
const void* grid_rounds();

}  // namespace cooperative_kernels
