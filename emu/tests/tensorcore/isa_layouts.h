// Test-side layouts written directly from the ISA's descriptions, independent of the library:
// where a shared-memory operand element lives (in terms of swizzle atoms and core matrices)
// and which (row, column) a warpgroup thread's fragment element holds.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace isa {

// The operand placement of one test: everything a descriptor describes.
struct Placement {
  uint32_t start = 0;
  uint32_t lbo = 0;
  uint32_t sbo = 0;
  int swizzle = 0;      // 0, 32, 64, 128 bytes
  bool mn_major = false;
};

inline uint64_t encode_descriptor(const Placement& p, uint32_t base_offset = 0) {
  uint64_t mode = p.swizzle == 128 ? 1 : p.swizzle == 64 ? 2 : p.swizzle == 32 ? 3 : 0;
  return uint64_t((p.start >> 4) & 0x3fff) | (uint64_t((p.lbo >> 4) & 0x3fff) << 16) |
         (uint64_t((p.sbo >> 4) & 0x3fff) << 32) | (uint64_t(base_offset & 7) << 49) |
         (mode << 62);
}

// Row r (0..7) of a swizzle atom stores its 16-byte chunk c at chunk c ^ phase. An atom is
// 8 rows of W bytes (1024, 512, 256 bytes) and the XOR phase advances once per 128 bytes:
// every row for 128B, every second row for 64B, every fourth row for 32B.
inline uint32_t atom_phase(int swizzle, uint32_t row) {
  switch (swizzle) {
    case 128: return row;
    case 64: return row / 2;
    case 32: return row / 4;
    default: return 0;
  }
}

// Byte address of element (i, k) of an MN x 16 operand of 16-bit elements, for placements
// whose start, LBO and SBO keep every swizzle atom on a pattern boundary.
inline uint32_t element_address(const Placement& p, uint32_t i, uint32_t k) {
  if (p.swizzle == 0) {
    // Core matrices of 8 rows x 16 bytes, each 128 contiguous bytes. K-major: a row is one MN
    // index, SBO steps 8 MN, LBO steps 8 K. MN-major: a row is one K index, SBO steps 8 MN,
    // LBO steps 8 K.
    if (!p.mn_major) return p.start + (i / 8) * p.sbo + (k / 8) * p.lbo + (i % 8) * 16 + (k % 8) * 2;
    return p.start + (i / 8) * p.sbo + (k / 8) * p.lbo + (k % 8) * 16 + (i % 8) * 2;
  }
  const uint32_t w = uint32_t(p.swizzle);
  uint32_t atom, row, byte;
  if (!p.mn_major) {
    // Atom: 8 MN rows x W bytes of K; atoms stack along MN at SBO.
    atom = p.start + (i / 8) * p.sbo;
    row = i % 8;
    byte = k * 2;
  } else {
    // Atom: 8 K rows x W bytes of MN; atoms step along MN at LBO and along K at SBO.
    const uint32_t per_row = w / 2;
    atom = p.start + (i / per_row) * p.lbo + (k / 8) * p.sbo;
    row = k % 8;
    byte = (i % per_row) * 2;
  }
  const uint32_t chunk = (byte / 16) ^ atom_phase(p.swizzle, row);
  return atom + row * w + chunk * 16 + byte % 16;
}

// wgmma m64nNk16 fragments: warp w holds rows 16w..16w+15; lane 4g+q holds, for its element e,
// rows g (e%4 in {0,1}) or g+8 (e%4 in {2,3}) and columns 2q, 2q+1 of the 8-column block e/4.
inline void fragment(int thread, int e, int* row, int* col) {
  const int warp = thread / 32, lane = thread % 32, g = lane / 4, q = lane % 4;
  *row = 16 * warp + g + ((e % 4) >= 2 ? 8 : 0);
  *col = 8 * (e / 4) + 2 * q + (e % 2);
}

inline uint16_t f16_bits(float v) { return std::bit_cast<uint16_t>(static_cast<_Float16>(v)); }
inline float f16_value(uint16_t h) { return static_cast<float>(std::bit_cast<_Float16>(h)); }
// Only for values exactly representable in bfloat16.
inline uint16_t bf16_bits(float v) { return uint16_t(std::bit_cast<uint32_t>(v) >> 16); }

inline void store16(std::vector<uint8_t>& smem, uint32_t address, uint16_t v) {
  std::memcpy(smem.data() + address, &v, 2);
}

// OCP FP8 (E4M3: bias 7, 3 mantissa bits; E5M2: bias 15, 2 mantissa bits) value of a byte
// that is not NaN or infinity, and the byte of a value exactly representable.
inline double fp8_value(uint8_t b, bool e5m2) {
  const int man_bits = e5m2 ? 2 : 3, bias = e5m2 ? 15 : 7;
  const int exp = (b & 0x7F) >> man_bits, man = b & ((1 << man_bits) - 1);
  const double mag = exp == 0 ? std::ldexp(man, 1 - bias - man_bits)
                              : std::ldexp(1.0 + man / double(1 << man_bits), exp - bias);
  return (b & 0x80) ? -mag : mag;
}
inline uint8_t fp8_bits(double v, bool e5m2) {
  for (int b = 0; b < 256; ++b) {
    const bool special = e5m2 ? (b & 0x7C) == 0x7C : (b & 0x7F) == 0x7F;
    if (!special && fp8_value(uint8_t(b), e5m2) == v && !(v == 0 && b)) return uint8_t(b);
  }
  return 0x7F;  // not representable: a NaN the caller's result check will not match
}

}  // namespace isa
