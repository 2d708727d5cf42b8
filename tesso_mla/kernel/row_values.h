// Per-row values (exponent offsets, row sums) handed between the warpgroups through a 64-float
// slot array in shared memory. Each row is written by the first thread of its quad; every
// thread of the other warpgroup reads the two rows it holds (both hold the same rows).
#pragma once

#include "tesso_mla/kernel/accumulator_rows.h"

namespace tesso {

__device__ __forceinline__ void publish_row_values(float* slots, int wg_thread,
                                                   const float (&values)[kAccRowSlots]) {
  if (wg_thread % 4 != 0) return;
#pragma unroll
  for (int r = 0; r < kAccRowSlots; ++r) slots[acc_row(wg_thread, r)] = values[r];
}

__device__ __forceinline__ void read_row_values(const float* slots, int wg_thread,
                                                float (&values)[kAccRowSlots]) {
#pragma unroll
  for (int r = 0; r < kAccRowSlots; ++r) values[r] = slots[acc_row(wg_thread, r)];
}

}  // namespace tesso
