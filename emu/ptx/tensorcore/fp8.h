// The two 8-bit float formats of sm_89+ (OCP FP8): E4M3 and E5M2, bit-exact.
//
//   E4M3: bias 7, 3 mantissa bits, no infinity; S.1111.111 is NaN; max finite 448 (0x7E);
//         smallest subnormal 2^-9.
//   E5M2: bias 15, 2 mantissa bits, IEEE-like; 0x7C is +inf, 0x7D..0x7F NaN; max finite
//         57344 (0x7B); smallest subnormal 2^-16.
//
// Narrowing is the only form sm_90 has, .rn.satfinite: round to nearest even, magnitudes
// beyond the largest finite value (infinities included) become the largest finite value with
// the input's sign, NaN becomes the canonical NaN 0x7F. .relu turns negative results into +0.
// Widening is exact; every NaN widens to the canonical NaN of the wider format.
#pragma once

#include <cstdint>

#include "float16.h"

namespace emu {

enum class Fp8 : uint8_t { E4M3, E5M2 };

constexpr uint8_t kFp8CanonicalNan = 0x7F;

inline bool fp8_is_nan(uint8_t b, Fp8 f) {
  return f == Fp8::E4M3 ? (b & 0x7F) == 0x7F : (b & 0x7F) > 0x7C;
}

// Exact value of an 8-bit float as a float (NaN: quiet NaN with the input's sign).
inline float fp8_to_f32(uint8_t b, Fp8 f) {
  const bool neg = b & 0x80;
  const int man_bits = f == Fp8::E4M3 ? 3 : 2;
  const int bias = f == Fp8::E4M3 ? 7 : 15;
  const uint32_t exp = (b & 0x7F) >> man_bits;
  const uint32_t man = b & ((1u << man_bits) - 1);
  const uint32_t sign = neg ? 0x80000000u : 0u;
  if (fp8_is_nan(b, f)) return bits_f32(sign | 0x7FC00000u);
  if (f == Fp8::E5M2 && exp == 31) return bits_f32(sign | 0x7F800000u);
  if (exp == 0) {
    const float v = std::ldexp(static_cast<float>(man), 1 - bias - man_bits);
    return neg ? -v : v;
  }
  return bits_f32(sign | ((exp - bias + 127) << 23) | (man << (23 - man_bits)));
}

// f32 -> 8-bit float, .rn.satfinite{.relu}.
inline uint8_t f32_to_fp8(float v, Fp8 f, bool relu) {
  if (std::isnan(v)) return kFp8CanonicalNan;
  if (relu && v < 0) return 0;
  const uint32_t u = f32_bits(v);
  const bool neg = u >> 31;
  const uint8_t sign = neg ? 0x80 : 0;
  const int man_bits = f == Fp8::E4M3 ? 3 : 2;
  const int bias = f == Fp8::E4M3 ? 7 : 15;
  const uint32_t max_code = f == Fp8::E4M3 ? 0x7E : 0x7B;
  const uint32_t exp = (u >> 23) & 0xFF, man = u & 0x7FFFFF;
  if (exp == 0xFF) return static_cast<uint8_t>(sign | max_code);  // infinity saturates
  if (exp == 0 && man == 0) return sign;
  // |v| = m * 2^e exactly.
  const int e = exp == 0 ? -149 : static_cast<int>(exp) - 150;
  const uint64_t m = exp == 0 ? man : (man | 0x800000u);
  const int msb = 63 - __builtin_clzll(m);
  const int min_normal = 1 - bias;
  const int value_exp = e + msb;
  int ulp_exp = (value_exp < min_normal ? min_normal : value_exp) - man_bits;
  uint64_t q = round_shift(m, ulp_exp - e, Round::Rn, neg);
  if (q >> (man_bits + 1)) {  // the rounding carried into a new leading bit
    q >>= 1;
    ++ulp_exp;
  }
  if (q < (1ull << man_bits)) return static_cast<uint8_t>(sign | q);  // subnormal or zero
  const uint64_t biased = static_cast<uint64_t>(ulp_exp + man_bits + bias);
  const uint64_t code = (biased << man_bits) | (q & ((1u << man_bits) - 1));
  return static_cast<uint8_t>(sign | (code > max_code ? max_code : code));
}

// 8-bit float -> f16 (exact), {.relu}.
inline uint16_t fp8_to_f16(uint8_t b, Fp8 f, bool relu) {
  if (fp8_is_nan(b, f)) return 0x7FFF;
  if (relu && (b & 0x80) && (b & 0x7F)) return 0;
  return f32_to_f16(fp8_to_f32(b, f));
}

}  // namespace emu
