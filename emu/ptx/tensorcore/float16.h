// Bit-exact conversions between f32 and the 16-bit float formats (f16, bf16), with the PTX
// rounding modes; shared by the MMA arithmetic and the engine's conversions.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace emu {

inline uint32_t f32_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline float bits_f32(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline uint64_t f64_bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}
inline double bits_f64(uint64_t u) {
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

enum class Round : uint8_t { Rn, Rz, Rm, Rp, Rna };

inline float f16_to_f32(uint16_t h) {
  uint32_t sign = (h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t man = h & 0x3ff;
  if (exp == 0x1f) return bits_f32(sign | 0x7f800000u | (man << 13));
  if (exp == 0) {
    float v = std::ldexp(static_cast<float>(man), -24);
    return sign ? -v : v;
  }
  return bits_f32(sign | ((exp + 112) << 23) | (man << 13));
}

inline float bf16_to_f32(uint16_t h) { return bits_f32(static_cast<uint32_t>(h) << 16); }

// Rounds the magnitude m (an integer count of result ulps times 2^shift, with shift > 0) to an
// integer of ulps, per the rounding mode and sign.
inline uint64_t round_shift(uint64_t m, int shift, Round r, bool neg) {
  if (shift <= 0) return m << (-shift);
  if (shift >= 64) {
    uint64_t q = 0;
    bool inexact = m != 0;
    if (r == Round::Rz || !inexact) return q;
    if (r == Round::Rm) return neg ? 1 : 0;
    if (r == Round::Rp) return neg ? 0 : 1;
    return 0;
  }
  uint64_t q = m >> shift;
  uint64_t rem = m & ((1ull << shift) - 1);
  uint64_t half = 1ull << (shift - 1);
  switch (r) {
    case Round::Rn:
      if (rem > half || (rem == half && (q & 1))) ++q;
      break;
    case Round::Rna:
      if (rem >= half) ++q;
      break;
    case Round::Rz: break;
    case Round::Rm:
      if (neg && rem) ++q;
      break;
    case Round::Rp:
      if (!neg && rem) ++q;
      break;
  }
  return q;
}

// f32 -> 16-bit float with exp_bits/man_bits (f16: 5/10, bf16: 8/7). Saturating modes
// are not part of this conversion; overflow produces infinity or the largest finite value
// per the rounding direction.
inline uint16_t f32_to_small(float f, Round r, int exp_bits, int man_bits) {
  uint32_t u = f32_bits(f);
  uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
  bool neg = sign != 0;
  uint32_t exp = (u >> 23) & 0xff;
  uint32_t man = u & 0x7fffff;
  const int bias = (1 << (exp_bits - 1)) - 1;
  const uint16_t inf = static_cast<uint16_t>(((1u << exp_bits) - 1) << man_bits);
  if (exp == 0xff) {
    if (man) return static_cast<uint16_t>(sign | inf | (1u << (man_bits - 1)) | (man >> (23 - man_bits)));
    return sign | inf;
  }
  if (exp == 0 && man == 0) return sign;
  // value = m * 2^(e) with m having 24 significant bits (or fewer for subnormal inputs)
  int e = exp == 0 ? -149 : static_cast<int>(exp) - 150;
  uint64_t m = exp == 0 ? man : (man | 0x800000u);
  // target: value = q * 2^(emin_t) where the result's ulp exponent depends on the magnitude.
  int msb = 63 - __builtin_clzll(m);
  int value_exp = e + msb;  // unbiased exponent of the leading bit
  int min_normal = 1 - bias;
  int ulp_exp = (value_exp < min_normal ? min_normal : value_exp) - man_bits;
  uint64_t q = round_shift(m, ulp_exp - e, r, neg);
  // q counts ulps of 2^ulp_exp; renormalize.
  int out_exp = ulp_exp + man_bits;  // exponent for a q with man_bits+1 bits
  if (q >> (man_bits + 1)) {  // rounding carried into a new bit
    q >>= 1;
    ++out_exp;
  }
  if (q < (1ull << man_bits)) {  // subnormal (or zero)
    return static_cast<uint16_t>(sign | q);
  }
  int biased = out_exp + bias;
  if (biased >= (1 << exp_bits) - 1) {
    bool to_inf = r == Round::Rn || r == Round::Rna || (r == Round::Rp && !neg) || (r == Round::Rm && neg);
    return to_inf ? (sign | inf) : static_cast<uint16_t>(sign | (inf - 1));
  }
  return static_cast<uint16_t>(sign | (biased << man_bits) | (q & ((1u << man_bits) - 1)));
}

inline uint16_t f32_to_f16(float f, Round r = Round::Rn) { return f32_to_small(f, r, 5, 10); }
inline uint16_t f32_to_bf16(float f, Round r = Round::Rn) { return f32_to_small(f, r, 8, 7); }

// Narrows a double to float with round-to-odd (truncate, then set the last bit if inexact).
// A second round-to-nearest to a format with at most 22 significand bits is then exact, so
// double -> f16/bf16 through this float has a single rounding.
inline float f64_to_f32_odd(double d) {
  float f = static_cast<float>(d);
  if (std::isnan(d) || std::isinf(d) || static_cast<double>(f) == d) return f;
  float tz = std::fabs(static_cast<double>(f)) > std::fabs(d) ? std::nextafter(f, 0.0f) : f;
  return bits_f32(f32_bits(tz) | 1u);
}

// double -> float in a directed or nearest mode.
inline float f64_to_f32(double d, Round r) {
  float f = static_cast<float>(d);  // RN
  if (r == Round::Rn || std::isnan(d) || std::isinf(d)) return f;
  double back = static_cast<double>(f);
  if (back == d) return f;
  bool up = back < d;  // f is below d
  auto next_toward = [](float x, float dir) { return std::nextafter(x, dir); };
  switch (r) {
    case Round::Rz:
      if ((d > 0 && back > d) || (d < 0 && back < d)) f = next_toward(f, 0.0f);
      break;
    case Round::Rm:
      if (!up) f = next_toward(f, -INFINITY);
      break;
    case Round::Rp:
      if (up) f = next_toward(f, INFINITY);
      break;
    default: break;
  }
  return f;
}

}  // namespace emu
