// Shared helpers of the wgmma tests: a shared-memory buffer, operand filling through the
// ISA placement, register-A packing and accumulator unpacking through the ISA fragment map.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "isa_layouts.h"
#include "tensorcore.h"

namespace harness {

using Value = std::function<uint16_t(int mn, int k)>;  // 16-bit element bits

inline void fill_operand(std::vector<uint8_t>& smem, const isa::Placement& p, int mn_extent,
                         const Value& value) {
  for (int i = 0; i < mn_extent; ++i)
    for (int k = 0; k < 16; ++k) isa::store16(smem, isa::element_address(p, i, k), value(i, k));
}

// A (64 x 16) in the register form: element (row, col) given as bits.
inline std::vector<uint32_t> pack_a(const Value& a) {
  std::vector<uint32_t> regs(128 * emu::tc::kWgmmaARegsPerThread, 0);
  for (int t = 0; t < 128; ++t)
    for (int e = 0; e < 8; ++e) {
      int row, col;
      isa::fragment(t, e, &row, &col);
      regs[t * 4 + e / 2] |= uint32_t(a(row, col)) << (16 * (e % 2));
    }
  return regs;
}

// Accumulator registers <-> dense row-major 64 x N floats.
inline std::vector<float> unpack_d(const emu::tc::WgmmaForm& form, const std::vector<uint32_t>& regs) {
  const int n = form.n, per_thread = form.d_type == emu::tc::MmaType::F16 ? n / 4 : n / 2;
  std::vector<float> d(64 * n);
  for (int t = 0; t < 128; ++t)
    for (int e = 0; e < n / 2; ++e) {
      int row, col;
      isa::fragment(t, e, &row, &col);
      const uint32_t r = regs[t * per_thread + (form.d_type == emu::tc::MmaType::F16 ? e / 2 : e)];
      d[row * n + col] = form.d_type == emu::tc::MmaType::F16
                             ? isa::f16_value(uint16_t(e % 2 ? r >> 16 : r & 0xffff))
                             : std::bit_cast<float>(r);
    }
  return d;
}

inline std::vector<uint32_t> pack_d(const emu::tc::WgmmaForm& form, const std::vector<float>& d) {
  const int n = form.n;
  const bool f16 = form.d_type == emu::tc::MmaType::F16;
  const int per_thread = f16 ? n / 4 : n / 2;
  std::vector<uint32_t> regs(128 * per_thread, 0);
  for (int t = 0; t < 128; ++t)
    for (int e = 0; e < n / 2; ++e) {
      int row, col;
      isa::fragment(t, e, &row, &col);
      const float v = d[row * n + col];
      if (f16)
        regs[t * per_thread + e / 2] |= uint32_t(isa::f16_bits(v)) << (16 * (e % 2));
      else
        regs[t * per_thread + e] = std::bit_cast<uint32_t>(v);
    }
  return regs;
}

// Distinct values exactly representable in f16 for up to 4096 elements.
inline float distinct_value(int index) { return index < 2048 ? float(index + 1) : float(2047 - index); }

}  // namespace harness
