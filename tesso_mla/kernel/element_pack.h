// Rounding of float pairs to 16-bit elements packed into one 32-bit word (low half first).
#pragma once

#include <cstdint>

namespace tesso {

template <typename Element>
__device__ __forceinline__ uint32_t pack_pair(float lo, float hi) {
  const Element a = static_cast<Element>(lo);
  const Element b = static_cast<Element>(hi);
  return static_cast<uint32_t>(a.raw()) | (static_cast<uint32_t>(b.raw()) << 16);
}

}  // namespace tesso
