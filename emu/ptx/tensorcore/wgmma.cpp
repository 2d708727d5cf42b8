// wgmma.mma_async m64nNk16 with f16/bf16 inputs: operands read through their descriptors, the
// footprint, and the accumulator registers around the product of mma_product.cpp.
//
// Arithmetic: A and B are widened exactly to float (negated first when imm-scale is -1). Each
// accumulator element starts from D (or 0 when scale-d is false) and adds the 16 products in
// k order, d = d + a[m][k] * b[k][n], all in float with round-to-nearest, no fused multiply-add.
// A product of two 16-bit inputs is exact in float (at most 22 significant bits) unless a bf16
// product leaves the float exponent range, so this equals one float fma per k, in order.
// An .f16 accumulator is widened exactly, accumulated the same way in float and rounded to
// .f16 (nearest even) once at the end of the instruction.
//
// m64nNk32 with 8-bit inputs (E4M3/E5M2, K-major only): a row of 32 one-byte elements has the
// byte layout of a row of 16 two-byte elements, so element (mn, k) is byte k % 2 of slot
// (mn, k / 2) of the 16-bit canonical layout. The inputs widen exactly to float, each product
// is exact, and the 32 products are added in k order like the 16-bit forms (real hardware is
// not documented to accumulate 8-bit products at full float precision).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "float16.h"
#include "fp8.h"
#include "mma_product.h"
#include "operand_layout.h"
#include "tensorcore.h"
#include "wgmma_int8.h"

namespace emu::tc {

namespace {

constexpr int kM = 64;
constexpr int kK = 16;
constexpr int kMaxN = 256;

// One operand read through its descriptor: MN x 16 elements in 16-byte units of 8 elements.
struct Operand {
  MatrixDescriptor desc;
  bool mn_major = false;
  int mn = 0;  // 64 for A, N for B

  int unit_count() const { return mn * kK / 8; }

  // Unit u covers 8 consecutive k of one row (K-major) or 8 consecutive rows of one k
  // (MN-major); returns its address and the (mn, k) of its first element.
  uint32_t unit(int u, int* mn0, int* k0) const {
    if (!mn_major) {
      *mn0 = u / 2;
      *k0 = (u % 2) * 8;
    } else {
      *mn0 = (u % (mn / 8)) * 8;
      *k0 = u / (mn / 8);
    }
    return operand_element_address(desc, mn_major, uint32_t(*mn0), uint32_t(*k0));
  }
};

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

[[gnu::noinline, gnu::cold]] bool out_of_bounds(const Operand& op, const char* name, uint32_t address,
                                               uint32_t smem_size, std::string* error) {
  if (error) {
    *error = std::string("wgmma.mma_async: operand ") + name + " reads shared bytes [" +
             hex(address) + ", " + hex(uint64_t(address) + 16) + ") outside the " +
             std::to_string(smem_size) + "-byte shared window (descriptor start " +
             hex(op.desc.start_address) + ", LBO " + std::to_string(op.desc.leading_byte_offset) +
             ", SBO " + std::to_string(op.desc.stride_byte_offset) + ", swizzle " +
             std::to_string(op.desc.swizzle_bytes) + "B)";
  }
  return false;
}

inline bool unit_in_bounds(const Operand& op, const char* name, uint32_t address, uint32_t smem_size,
                           std::string* error) {
  return uint64_t(address) + 16 <= smem_size || out_of_bounds(op, name, address, smem_size, error);
}

template <bool kBf16>
inline float widen(uint16_t raw) {
  return kBf16 ? bf16_to_f32(raw) : f16_to_f32(raw);
}

// Dense float copy of an operand: element (mn, k) goes to out[mn * mn_stride + k * k_stride].
template <bool kBf16>
bool gather_as(const Operand& op, const char* name, const SharedMemory& smem, float sign, float* out,
               int mn_stride, int k_stride, std::string* error) {
  if (!op.mn_major && mn_stride == 1) {
    // K-major units hold 8 k of one row, but the destination is contiguous along MN: transpose
    // 8 rows x 8 k at a time so that every store is a run of 8 consecutive floats.
    for (int mn0 = 0; mn0 < op.mn; mn0 += 8) {
      for (int k0 = 0; k0 < kK; k0 += 8) {
        float block[8][8];  // [row][k]
        for (int r = 0; r < 8; ++r) {
          const uint32_t address = operand_element_address(op.desc, false, uint32_t(mn0 + r), uint32_t(k0));
          if (!unit_in_bounds(op, name, address, smem.size, error)) return false;
          uint16_t raw[8];
          std::memcpy(raw, smem.data + address, sizeof raw);
          for (int j = 0; j < 8; ++j) block[r][j] = sign * widen<kBf16>(raw[j]);
        }
        for (int j = 0; j < 8; ++j) {
          float* dst = out + mn0 + (k0 + j) * k_stride;
          for (int r = 0; r < 8; ++r) dst[r] = block[r][j];
        }
      }
    }
    return true;
  }
  const int step = op.mn_major ? mn_stride : k_stride;
  for (int u = 0; u < op.unit_count(); ++u) {
    int mn0, k0;
    const uint32_t address = op.unit(u, &mn0, &k0);
    if (!unit_in_bounds(op, name, address, smem.size, error)) return false;
    uint16_t raw[8];
    std::memcpy(raw, smem.data + address, sizeof raw);
    float* dst = out + mn0 * mn_stride + k0 * k_stride;
    for (int j = 0; j < 8; ++j) dst[j * step] = sign * widen<kBf16>(raw[j]);
  }
  return true;
}

bool gather(const Operand& op, const char* name, const SharedMemory& smem, bool bf16, float sign,
            float* out, int mn_stride, int k_stride, std::string* error) {
  return bf16 ? gather_as<true>(op, name, smem, sign, out, mn_stride, k_stride, error)
              : gather_as<false>(op, name, smem, sign, out, mn_stride, k_stride, error);
}

Fp8 fp8_format(MmaType t) { return t == MmaType::E5M2 ? Fp8::E5M2 : Fp8::E4M3; }

// Dense float copy of a K-major 8-bit operand: element (mn, k) goes to lo (k < 16) or hi
// (k >= 16) at [mn * mn_stride + (k % 16) * k_stride].
bool gather_fp8(const Operand& op, const char* name, const SharedMemory& smem, Fp8 format, float sign, float* lo,
                float* hi, int mn_stride, int k_stride, std::string* error) {
  for (int u = 0; u < op.unit_count(); ++u) {
    int mn0, k0;
    const uint32_t address = op.unit(u, &mn0, &k0);
    if (!unit_in_bounds(op, name, address, smem.size, error)) return false;
    uint8_t raw[16];
    std::memcpy(raw, smem.data + address, sizeof raw);
    float* dst = (k0 == 0 ? lo : hi) + mn0 * mn_stride;
    for (int j = 0; j < 16; ++j) dst[j * k_stride] = sign * fp8_to_f32(raw[j], format);
  }
  return true;
}

Operand make_operand(uint64_t desc, bool mn_major, int mn) {
  Operand op;
  op.desc = decode_descriptor(desc);
  op.mn_major = mn_major;
  op.mn = mn;
  return op;
}

void add_units(const Operand& op, std::vector<uint32_t>* starts) {
  for (int u = 0; u < op.unit_count(); ++u) {
    int mn0, k0;
    starts->push_back(op.unit(u, &mn0, &k0));
  }
}

// Scratch tiles of one call, kept per host thread so no call needs a large stack frame.
struct Tiles {
  alignas(64) float a[kM * kK];        // a[m * 16 + k]
  alignas(64) float b[kK * kMaxN];     // b[k * n + j]
  alignas(64) float d[kM * kMaxN];     // d[m * n + j]
  alignas(64) float a_hi[kM * kK];     // 8-bit forms: k = 16..31
  alignas(64) float b_hi[kK * kMaxN];
};

Tiles& thread_tiles() {
  thread_local Tiles tiles;
  return tiles;
}

// Fragment registers <-> a dense 64 x N tile, walking the fragment map directly:
// thread (warp w, lane 4g + q), element e = 4c + 2h + v sits at row 16w + g + 8h,
// column 8c + 2q + v (the map of fragments.cpp).
template <class Visit>
void for_each_accumulator_pair(int n, Visit visit) {
  for (int t = 0; t < 128; ++t) {
    const int row0 = 16 * (t / 32) + (t % 32) / 4, col0 = 2 * (t % 4);
    for (int c = 0; c < n / 8; ++c)
      for (int h = 0; h < 2; ++h) visit(t, 4 * c + 2 * h, (row0 + 8 * h) * n + 8 * c + col0);
  }
}

void load_accumulator(const WgmmaForm& form, const uint32_t* d_regs, float* tile) {
  const int n = form.n, regs = wgmma_d_regs_per_thread(form);
  if (form.d_type == MmaType::F32) {
    for_each_accumulator_pair(n, [&](int t, int e, int at) {
      std::memcpy(tile + at, d_regs + t * regs + e, 2 * sizeof(float));
    });
  } else {
    for_each_accumulator_pair(n, [&](int t, int e, int at) {
      const uint32_t r = d_regs[t * regs + e / 2];
      tile[at] = f16_to_f32(uint16_t(r & 0xffffu));
      tile[at + 1] = f16_to_f32(uint16_t(r >> 16));
    });
  }
}

void store_accumulator(const WgmmaForm& form, const float* tile, uint32_t* d_regs) {
  const int n = form.n, regs = wgmma_d_regs_per_thread(form);
  if (form.d_type == MmaType::F32) {
    for_each_accumulator_pair(n, [&](int t, int e, int at) {
      std::memcpy(d_regs + t * regs + e, tile + at, 2 * sizeof(float));
    });
  } else {
    for_each_accumulator_pair(n, [&](int t, int e, int at) {
      d_regs[t * regs + e / 2] = uint32_t(f32_to_f16(tile[at])) | uint32_t(f32_to_f16(tile[at + 1])) << 16;
    });
  }
}

}  // namespace

bool wgmma_footprint(const WgmmaForm& form, uint64_t desc_a, uint64_t desc_b, uint32_t smem_size,
                     std::vector<ByteRange>* ranges, std::string* error) {
  if (!validate_form(form, error)) return false;
  std::vector<uint32_t> starts;
  starts.reserve(size_t(form.n) * 2 + 128);
  // Every unit is 16 bytes at a 16-byte-aligned address: the descriptor encodes start, LBO and
  // SBO in 16-byte units and the swizzle permutes whole units, so no read can be misaligned.
  if (!form.a_from_registers) {
    const Operand a = make_operand(desc_a, form.imm_trans_a != 0, kM);
    const size_t first = starts.size();
    add_units(a, &starts);
    for (size_t i = first; i < starts.size(); ++i)
      if (!unit_in_bounds(a, "A", starts[i], smem_size, error)) return false;
  }
  const Operand b = make_operand(desc_b, form.imm_trans_b != 0, form.n);
  const size_t first_b = starts.size();
  add_units(b, &starts);
  for (size_t i = first_b; i < starts.size(); ++i)
    if (!unit_in_bounds(b, "B", starts[i], smem_size, error)) return false;

  std::sort(starts.begin(), starts.end());
  ranges->clear();
  for (uint32_t s : starts) {
    if (!ranges->empty() && s <= ranges->back().end) {
      ranges->back().end = std::max(ranges->back().end, s + 16);
    } else {
      ranges->push_back({s, s + 16});
    }
  }
  return true;
}

bool wgmma_execute(const WgmmaForm& form, const SharedMemory& smem, uint64_t desc_a,
                   uint64_t desc_b, const uint32_t* a_regs, uint32_t* d_regs, bool scale_d,
                   std::string* error) {
  if (!validate_form(form, error)) return false;
  if (form.a_from_registers && a_regs == nullptr) {
    if (error) *error = "wgmma.mma_async: A registers missing for the register-A form";
    return false;
  }
  if (d_regs == nullptr) {
    if (error) *error = "wgmma.mma_async: accumulator registers missing";
    return false;
  }
  if (is_int8(form.a_type)) return wgmma_execute_int8(form, smem, desc_a, desc_b, a_regs, d_regs, scale_d, error);
  const int n = form.n;
  const bool fp8 = is_fp8(form.a_type);
  const bool bf16 = form.a_type == MmaType::BF16;
  const float sign_a = float(form.imm_scale_a);
  const float sign_b = float(form.imm_scale_b);
  Tiles& tiles = thread_tiles();

  if (fp8) {
    if (form.a_from_registers) {
      // Register r, byte j of thread t: row 16w + g + 8 (r % 2), column 16 (r / 2) + 4q + j.
      for (int t = 0; t < 128; ++t) {
        const int row = 16 * (t / 32) + (t % 32) / 4, col = 4 * (t % 4);
        for (int r = 0; r < kWgmmaARegsPerThread; ++r) {
          const uint32_t reg = a_regs[t * kWgmmaARegsPerThread + r];
          float* dst = (r < 2 ? tiles.a : tiles.a_hi) + (row + 8 * (r % 2)) * kK + col;
          for (int j = 0; j < 4; ++j) dst[j] = sign_a * fp8_to_f32(uint8_t(reg >> (8 * j)), fp8_format(form.a_type));
        }
      }
    } else {
      const Operand a = make_operand(desc_a, false, kM);
      if (!gather_fp8(a, "A", smem, fp8_format(form.a_type), sign_a, tiles.a, tiles.a_hi, kK, 1, error)) return false;
    }
    const Operand b = make_operand(desc_b, false, n);
    if (!gather_fp8(b, "B", smem, fp8_format(form.b_type), sign_b, tiles.b, tiles.b_hi, 1, n, error)) return false;
  } else if (form.a_from_registers) {
    // A's fragments follow the accumulator map of a 64 x 16 tile; register e/2 holds the pair.
    for_each_accumulator_pair(kK, [&](int t, int e, int at) {
      const uint32_t reg = a_regs[t * kWgmmaARegsPerThread + e / 2];
      const uint16_t lo = uint16_t(reg & 0xffffu), hi = uint16_t(reg >> 16);
      tiles.a[at] = sign_a * (bf16 ? bf16_to_f32(lo) : f16_to_f32(lo));
      tiles.a[at + 1] = sign_a * (bf16 ? bf16_to_f32(hi) : f16_to_f32(hi));
    });
  } else {
    const Operand a = make_operand(desc_a, form.imm_trans_a != 0, kM);
    if (!gather(a, "A", smem, bf16, sign_a, tiles.a, kK, 1, error)) return false;
  }
  if (!fp8) {
    const Operand b = make_operand(desc_b, form.imm_trans_b != 0, n);
    if (!gather(b, "B", smem, bf16, sign_b, tiles.b, 1, n, error)) return false;
  }

  if (scale_d) {
    load_accumulator(form, d_regs, tiles.d);
  } else {
    // -0 is the additive identity, so a sum of products alone keeps its sign even when zero.
    std::fill(tiles.d, tiles.d + kM * n, -0.0f);
  }
  multiply_64xnx16(tiles.a, tiles.b, tiles.d, n);
  if (fp8) multiply_64xnx16(tiles.a_hi, tiles.b_hi, tiles.d, n);
  store_accumulator(form, tiles.d, d_regs);
  return true;
}

}  // namespace emu::tc
