// Rounding of float pairs to 16-bit elements packed into one 32-bit word (low half first), with
// one paired conversion instruction per word. The conversions are volatile so that they stay
// where the caller interleaves them with other long-latency work.
#pragma once

#include <cstdint>

#include <cutlass/numeric_types.h>

namespace tesso {

template <typename Element>
__device__ __forceinline__ uint32_t pack_pair(float lo, float hi);

// cvt.rn.{bf16,f16}x2.f32 d, a, b puts a in the upper half and b in the lower one.
template <>
__device__ __forceinline__ uint32_t pack_pair<cutlass::bfloat16_t>(float lo, float hi) {
  uint32_t d;
  asm volatile("cvt.rn.bf16x2.f32 %0, %1, %2;\n" : "=r"(d) : "f"(hi), "f"(lo));
  return d;
}

template <>
__device__ __forceinline__ uint32_t pack_pair<cutlass::half_t>(float lo, float hi) {
  uint32_t d;
  asm volatile("cvt.rn.f16x2.f32 %0, %1, %2;\n" : "=r"(d) : "f"(hi), "f"(lo));
  return d;
}

}  // namespace tesso
