// The 64 x N x 16 float product of wgmma, written for auto-vectorization.
#include "mma_product.h"

#include <cstring>

namespace emu::tc {

namespace {

constexpr int kM = 64;
constexpr int kK = 16;

// D[m][j] += A[m][k] * B[k][j] for k = 0..15 in order, one multiply and one add per term.
// Blocks of 4 rows x (2 vectors) columns stay in registers for all 16 k; N is a multiple of 8,
// and of 16 for the wide variant. Every element sees the same operations in the same order
// whatever the vector width, so all variants give identical bits.
template <class V>
inline V load_vec(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
inline void store_vec(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

template <class V>
inline void multiply_block(const float* __restrict a, const float* __restrict b, float* __restrict d,
                           int n, int m, int j) {
  constexpr int kLanes = sizeof(V) / sizeof(float);
  const float* a0 = a + m * kK;
  float* d0 = d + m * n + j;
  V acc[4][2];
  for (int r = 0; r < 4; ++r) {
    acc[r][0] = load_vec<V>(d0 + r * n);
    acc[r][1] = load_vec<V>(d0 + r * n + kLanes);
  }
  for (int k = 0; k < kK; ++k) {
    const V b_lo = load_vec<V>(b + k * n + j), b_hi = load_vec<V>(b + k * n + j + kLanes);
    for (int r = 0; r < 4; ++r) {
      const float s = a0[r * kK + k];
      acc[r][0] = acc[r][0] + s * b_lo;
      acc[r][1] = acc[r][1] + s * b_hi;
    }
  }
  for (int r = 0; r < 4; ++r) {
    store_vec(d0 + r * n, acc[r][0]);
    store_vec(d0 + r * n + kLanes, acc[r][1]);
  }
}

typedef float V4 __attribute__((vector_size(16)));

void multiply_v4(const float* __restrict a, const float* __restrict b, float* __restrict d, int n) {
  for (int m = 0; m < kM; m += 4)
    for (int j = 0; j < n; j += 8) multiply_block<V4>(a, b, d, n, m, j);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define EMU_TC_WIDE_MULTIPLY 1
typedef float V8 __attribute__((vector_size(32)));

// 256-bit variant for CPUs with AVX2, selected at run time; N % 16 == 0 only.
__attribute__((target("avx2"))) void multiply_v8(const float* __restrict a, const float* __restrict b,
                                                 float* __restrict d, int n) {
  for (int m = 0; m < kM; m += 4)
    for (int j = 0; j < n; j += 16) multiply_block<V8>(a, b, d, n, m, j);
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void multiply_64xnx16(const float* __restrict a, const float* __restrict b, float* __restrict d, int n) {
#ifdef EMU_TC_WIDE_MULTIPLY
  if (n % 16 == 0 && cpu_has_avx2()) return multiply_v8(a, b, d, n);
#endif
  multiply_v4(a, b, d, n);
}

}  // namespace emu::tc
