// Neighbouring int32 reads of global memory issued together: the attention kernel's first two
// block-table entries, the combine kernel's split-table slots.
#pragma once

namespace tesso {

// p[0] and p[1], both reads issued before either value is used (the compiler would otherwise
// place the first value's uses between them, and the second read would wait for the first).
__device__ __forceinline__ void load_two_ints(const int* p, int& a, int& b) {
  asm volatile(
      "{\n .reg .u64 g;\n cvta.to.global.u64 g, %2;\n ld.global.s32 %0, [g];\n ld.global.s32 %1, [g+4];\n}\n"
      : "=r"(a), "=r"(b)
      : "l"(p)
      : "memory");
}

}  // namespace tesso
