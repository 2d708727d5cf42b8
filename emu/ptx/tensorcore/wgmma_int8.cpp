// wgmma.mma_async m64nNk32 with .s8/.u8 operands and an .s32 accumulator.
//
// Operands are K-major only; a row of 32 one-byte elements has the byte layout of a row of 16
// two-byte elements, so element (mn, k) is byte k % 2 of slot (mn, k / 2) of the 16-bit
// canonical layout (operand_layout.h). Register A: register r, byte j of thread t (warp w,
// lane 4g + q) holds row 16w + g + 8 (r % 2), column 16 (r / 2) + 4q + j. The products and
// their sum with D (or 0 when scale-d is false) are exact; the result wraps to 32 bits, or
// with .satfinite is clamped to the s32 range.
#include "wgmma_int8.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "operand_layout.h"

namespace emu::tc {

namespace {

constexpr int kM = 64;
constexpr int kK = 32;

int32_t widen(uint8_t b, MmaType t) { return t == MmaType::S8 ? int32_t(int8_t(b)) : int32_t(b); }

// Dense copy of a K-major operand: element (mn, k) to out[mn * kK + k].
bool gather(uint64_t desc, int mn_extent, MmaType type, const SharedMemory& smem, const char* name, int32_t* out,
            std::string* error) {
  const MatrixDescriptor d = decode_descriptor(desc);
  for (int mn = 0; mn < mn_extent; ++mn)
    for (int half = 0; half < 2; ++half) {
      const uint32_t address = operand_element_address(d, false, uint32_t(mn), uint32_t(8 * half));
      if (uint64_t(address) + 16 > smem.size) {
        if (error) {
          char buf[160];
          std::snprintf(buf, sizeof buf, "wgmma.mma_async: operand %s reads shared bytes [0x%x, 0x%llx) outside the %u-byte shared window",
                        name, address, static_cast<unsigned long long>(address) + 16, smem.size);
          *error = buf;
        }
        return false;
      }
      for (int j = 0; j < 16; ++j) out[mn * kK + 16 * half + j] = widen(smem.data[address + j], type);
    }
  return true;
}

}  // namespace

bool wgmma_execute_int8(const WgmmaForm& form, const SharedMemory& smem, uint64_t desc_a, uint64_t desc_b,
                        const uint32_t* a_regs, uint32_t* d_regs, bool scale_d, std::string* error) {
  const int n = form.n;
  thread_local std::vector<int32_t> a, b;
  a.resize(kM * kK);
  b.resize(size_t(n) * kK);
  if (form.a_from_registers) {
    for (int t = 0; t < 128; ++t) {
      const int row = 16 * (t / 32) + (t % 32) / 4, col = 4 * (t % 4);
      for (int r = 0; r < kWgmmaARegsPerThread; ++r) {
        const uint32_t reg = a_regs[t * kWgmmaARegsPerThread + r];
        for (int j = 0; j < 4; ++j)
          a[(row + 8 * (r % 2)) * kK + 16 * (r / 2) + col + j] = widen(uint8_t(reg >> (8 * j)), form.a_type);
      }
    }
  } else if (!gather(desc_a, kM, form.a_type, smem, "A", a.data(), error)) {
    return false;
  }
  if (!gather(desc_b, n, form.b_type, smem, "B", b.data(), error)) return false;
  const int regs = wgmma_d_regs_per_thread(form);
  for (int t = 0; t < 128; ++t)
    for (int e = 0; e < regs; ++e) {
      int row, col;
      wgmma_d_coord(form, t, e, &row, &col);
      int64_t acc = scale_d ? int64_t(int32_t(d_regs[t * regs + e])) : 0;
      const int32_t* ar = a.data() + row * kK;
      const int32_t* bc = b.data() + col * kK;
      for (int k = 0; k < kK; ++k) acc += int64_t(ar[k]) * bc[k];
      if (form.satfinite) acc = std::clamp<int64_t>(acc, INT32_MIN, INT32_MAX);
      d_regs[t * regs + e] = uint32_t(acc);
    }
  return true;
}

}  // namespace emu::tc
