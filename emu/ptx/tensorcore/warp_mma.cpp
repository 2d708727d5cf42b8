// Arithmetic of the warp-level MMA (mma.sync, wmma.mma) on dense operands; see warp_mma.h.
#include <algorithm>
#include <cmath>

#include "float16.h"
#include "fp8.h"
#include "warp_mma.h"

namespace emu::tc {

namespace {

float widen(uint64_t bits, WarpElem e) {
  switch (e) {
    case WarpElem::F16: return f16_to_f32(static_cast<uint16_t>(bits));
    case WarpElem::BF16: return bf16_to_f32(static_cast<uint16_t>(bits));
    case WarpElem::TF32: return bits_f32(static_cast<uint32_t>(bits) & 0xFFFFE000u);
    case WarpElem::E4M3: return fp8_to_f32(static_cast<uint8_t>(bits), Fp8::E4M3);
    case WarpElem::E5M2: return fp8_to_f32(static_cast<uint8_t>(bits), Fp8::E5M2);
    default: return bits_f32(static_cast<uint32_t>(bits));
  }
}

int64_t integer(uint64_t bits, WarpElem e) {
  switch (e) {
    case WarpElem::S8: return static_cast<int8_t>(bits);
    case WarpElem::U8: return static_cast<uint8_t>(bits);
    default: return static_cast<int32_t>(static_cast<uint32_t>(bits));
  }
}

}  // namespace

void warp_mma_dense(const WarpMmaForm& f, const uint64_t* a, const uint64_t* b, const uint64_t* c,
                    uint64_t* d) {
  const int m = f.m, n = f.n, k = f.k;
  if (f.a == WarpElem::F64) {
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        double acc = bits_f64(c[i * n + j]);
        for (int kk = 0; kk < k; ++kk) acc = std::fma(bits_f64(a[i * k + kk]), bits_f64(b[kk * n + j]), acc);
        d[i * n + j] = f64_bits(acc);
      }
    return;
  }
  if (f.a == WarpElem::S8 || f.a == WarpElem::U8) {
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        int64_t acc = integer(c[i * n + j], f.c);
        for (int kk = 0; kk < k; ++kk) acc += integer(a[i * k + kk], f.a) * integer(b[kk * n + j], f.b);
        if (f.satfinite) acc = std::clamp<int64_t>(acc, INT32_MIN, INT32_MAX);
        d[i * n + j] = static_cast<uint32_t>(acc);
      }
    return;
  }
  // Rows of D accumulate across j together (vectorizable); each element still adds its
  // products in k order, one multiply and one add each (the library builds without contraction).
  float av[kMaxWarpTile], bv[kMaxWarpTile], acc[32];
  for (int i = 0; i < m * k; ++i) av[i] = widen(a[i], f.a);
  for (int i = 0; i < k * n; ++i) bv[i] = widen(b[i], f.b);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) acc[j] = widen(c[i * n + j], f.c);
    for (int kk = 0; kk < k; ++kk) {
      const float s = av[i * k + kk];
      const float* br = bv + kk * n;
      for (int j = 0; j < n; ++j) acc[j] = acc[j] + s * br[j];
    }
    for (int j = 0; j < n; ++j) d[i * n + j] = f.d == WarpElem::F16 ? f32_to_f16(acc[j]) : f32_bits(acc[j]);
  }
}

}  // namespace emu::tc
