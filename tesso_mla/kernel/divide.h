// Integer division of non-negative values by a positive divisor that is usually a power of two
// (head counts, query lengths): a general division is about 20 device instructions, a shift one.
#pragma once

#include <cute/config.hpp>

namespace tesso {

// x / d for x >= 0, d > 0.
CUTE_HOST_DEVICE int divide_nonneg(int x, int d) {
#if defined(__CUDA_ARCH__)
  return (d & (d - 1)) == 0 ? x >> (31 - __clz(d)) : x / d;
#else
  return x / d;
#endif
}

}  // namespace tesso
