// GEMMs built from warp-level MMA, compiled by nvcc and run on the emulated device: CUDA's
// wmma API (wmma_gemm.cu) and CuTe's SM80 mma.sync atoms (sm80_mma_gemm.cu), each against a
// host product computed the way the ISA defines the instruction's arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "isa_layouts.h"

namespace {

using emu::FaultKind;

const std::string kDir = CUTE_PTX_DIR;

// Returns null after recording the loader's message; the tests assert on the module before using
// it.
std::unique_ptr<emu::Module> load_program(const std::string& name) {
  std::string error;
  auto m = runner::load(kDir + "/" + name + ".ptx", &error);
  EXPECT_NE(m, nullptr) << error;
  return m;
}

enum class Elem { F16, BF16, TF32, S8, U8, F64 };

// Raw element bits and exact values of a random operand.
template <class Bits>
struct Operand {
  // Each encoding sits in the low bits of its word. The tests copy the first esize bytes of a
  // word, which picks out the encoding on a little-endian host.
  std::vector<Bits> bits;
  std::vector<double> value;
};

// Fills both vectors in step, so value[i] is what bits[i] decodes to. The F64 case copies 8 bytes
// into a Bits and therefore needs a 64-bit Bits; the uint16_t instantiation is used only with F16.
template <class Bits>
Operand<Bits> random_operand(size_t count, Elem e, std::mt19937& rng) {
  Operand<Bits> o;
  std::uniform_int_distribution<int> small(-3, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<double> real(-1, 1);
  for (size_t i = 0; i < count; ++i) {
    const float s = float(small(rng));
    Bits b{};
    double v = 0;
    switch (e) {
      case Elem::F16: b = Bits(isa::f16_bits(s)), v = s; break;
      case Elem::BF16: b = Bits(isa::bf16_bits(s)), v = s; break;
      case Elem::TF32: {  // arbitrary f32 mantissas: the kernel rounds them (rna) to tf32
        const float f = float(real(rng));
        b = Bits(std::bit_cast<uint32_t>(f));
        v = f;
        break;
      }
      // The same random byte gives different numbers in the two integer cases: 200 is -56 as S8
      // and 200 as U8.
      case Elem::S8: { const int x = byte(rng); b = Bits(x), v = int8_t(x); break; }
      case Elem::U8: { const int x = byte(rng); b = Bits(x), v = x; break; }
      case Elem::F64: { const double x = real(rng); std::memcpy(&b, &x, sizeof x), v = x; break; }
    }
    o.bits.push_back(b);
    o.value.push_back(v);
  }
  return o;
}

// Device-style buffer: 256-byte aligned like cudaMalloc.
struct DeviceBytes {
  std::vector<uint8_t> storage;
  // Points into storage, so a copied DeviceBytes would still refer to the original's memory; the
  // test helper takes it by pointer.
  uint8_t* base = nullptr;
  size_t size = 0;
  explicit DeviceBytes(size_t n, uint8_t fill = 0) : storage(n + 256, fill), size(n) {
    // Moves up to the next multiple of 256 within the 256 spare bytes. An address 16 past a
    // boundary gains 240; the outer modulo turns a gap of 256 into 0 when storage is already
    // aligned.
    base = storage.data() + (256 - reinterpret_cast<uintptr_t>(storage.data()) % 256) % 256;
  }
  uint8_t* data() { return base; }
  uint64_t address() const { return uint64_t(uintptr_t(base)); }
  runner::Buffer buffer() const { return {base, size}; }
};

// cvt.rna.tf32.f32 of a finite float.
float tf32_rna(float f) { return std::bit_cast<float>((std::bit_cast<uint32_t>(f) + 0x1000u) & 0xFFFFE000u); }

// m, n and k are passed to the kernel as arguments besides sizing the buffers; blocks is the width
// of the grid.
struct WmmaGemm {
  const char* kernel;
  Elem elem;
  int m, n, k;
  bool b_col_major;  // B given N x K; else K x N
  int blocks;
};

TEST(WmmaGemm, MatchesTheHostProduct) {
  auto module = load_program("wmma_gemm");
  ASSERT_NE(module, nullptr);
  const WmmaGemm cases[] = {
      {"wmma_f16_m16n16k16", Elem::F16, 64, 48, 64, true, 2},
      {"wmma_bf16_m32n8k16", Elem::BF16, 64, 32, 32, true, 3},
      {"wmma_s8_m16n16k16", Elem::S8, 32, 32, 64, true, 1},
      {"wmma_u8_m8n32k16", Elem::U8, 16, 64, 32, false, 2},
      {"wmma_tf32_m16n16k8", Elem::TF32, 32, 32, 24, true, 1},
      {"wmma_f64_m8n8k4", Elem::F64, 16, 16, 16, true, 1},
  };
  std::mt19937 rng(41);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    const bool bytes = c.elem == Elem::S8 || c.elem == Elem::U8;
    const bool wide = c.elem == Elem::F64 || c.elem == Elem::TF32;
    // Raw operands, in the element width the kernel reads.
    const size_t esize = bytes ? 1 : c.elem == Elem::F64 ? 8 : wide ? 4 : 2;
    DeviceBytes a_mem(size_t(c.m) * c.k * esize), b_mem(size_t(c.k) * c.n * esize);
    std::vector<double> a_val, b_val;  // a[i * k + kk], b[kk * n + j]
    const auto make = [&](size_t count, DeviceBytes* mem, std::vector<double>* val) {
      const auto o = random_operand<uint64_t>(count, c.elem, rng);
      for (size_t i = 0; i < count; ++i) std::memcpy(mem->data() + i * esize, &o.bits[i], esize);
      *val = o.value;
    };
    std::vector<double> b_stored;
    make(size_t(c.m) * c.k, &a_mem, &a_val);
    make(size_t(c.k) * c.n, &b_mem, &b_stored);
    b_val.resize(b_stored.size());
    // Brings B to one K x N layout so that the reference loops need no case split. With K = 64 and
    // N = 48, entry (2, 3) of a column-major B comes from 3 * 64 + 2 = 194 and goes to 2 * 48 + 3
    // = 99.
    for (int kk = 0; kk < c.k; ++kk)
      for (int j = 0; j < c.n; ++j) b_val[kk * c.n + j] = c.b_col_major ? b_stored[j * c.k + kk] : b_stored[kk * c.n + j];
    const size_t csize = c.elem == Elem::F64 ? 8 : 4;
    DeviceBytes c_mem(size_t(c.m) * c.n * csize, 0xcd);
    const auto r = runner::launch(*module, c.kernel, {uint32_t(c.blocks), 1, 1}, {128, 1, 1},
                                  {a_mem.address(), b_mem.address(), c_mem.address(), uint64_t(c.m), uint64_t(c.n), uint64_t(c.k)},
                                  {a_mem.buffer(), b_mem.buffer(), c_mem.buffer()});
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    for (int i = 0; i < c.m; ++i)
      for (int j = 0; j < c.n; ++j) {
        const uint8_t* at = c_mem.data() + (size_t(i) * c.n + j) * csize;
        if (c.elem == Elem::F64) {
          double acc = 0, got;
          // f64 operands are arbitrary reals, so the steps round. As the comparison is exact, the
          // reference has to keep this order of kk and a single rounding per step.
          for (int kk = 0; kk < c.k; ++kk) acc = std::fma(a_val[i * c.k + kk], b_val[kk * c.n + j], acc);
          std::memcpy(&got, at, 8);
          ASSERT_EQ(got, acc) << "C row " << i << " col " << j;
        } else if (bytes) {
          // Integer sums are exact, so their order does not matter. The U8 case with K = 32
          // reaches at most 32 * 255 * 255 = 2080800, which fits int32.
          int64_t acc = 0;
          int32_t got;
          for (int kk = 0; kk < c.k; ++kk) acc += int64_t(a_val[i * c.k + kk]) * int64_t(b_val[kk * c.n + j]);
          std::memcpy(&got, at, 4);
          ASSERT_EQ(got, int32_t(acc)) << "C row " << i << " col " << j;
        } else {
          float acc = 0, got;
          for (int kk = 0; kk < c.k; ++kk) {
            float x = float(a_val[i * c.k + kk]), y = float(b_val[kk * c.n + j]);
            // a_val and b_val keep the full f32 values, so the kernel's rounding is repeated here.
            // Adding half of the 13 dropped bits sends ties away from zero: 0x3F801000 becomes
            // 0x3F802000, while 0x3F800FFF drops to 0x3F800000.
            if (c.elem == Elem::TF32) x = tf32_rna(x), y = tf32_rna(y);
            const float prod = x * y;  // exact: at most 22 significant bits
            // Only this addition rounds, so the order of kk matters for TF32. Since the product is
            // exact, fusing both operations would give the same sum.
            acc = acc + prod;
          }
          std::memcpy(&got, at, 4);
          ASSERT_EQ(got, acc) << "C row " << i << " col " << j;
        }
      }
  }
}

TEST(WmmaGemm, HalfAccumulatorThroughSharedMemory) {
  auto module = load_program("wmma_gemm");
  ASSERT_NE(module, nullptr);
  // The grid has kN / 32 by kM / 32 blocks, 2 x 2 here, so both sizes have to be multiples of 32.
  constexpr int kM = 64, kN = 64, kK = 32;
  std::mt19937 rng(43);
  const auto a = random_operand<uint16_t>(kM * kK, Elem::F16, rng);
  const auto b = random_operand<uint16_t>(kN * kK, Elem::F16, rng);  // N x K
  std::vector<uint16_t> c(kM * kN, 0xffff);
  // Only the shared tiles are wmma operands here, so host vectors do for global memory.
  const auto r = runner::launch(*module, "wmma_f16acc_shared", {kN / 32, kM / 32, 1}, {128, 1, 1},
                                {runner::address(a.bits), runner::address(b.bits), runner::address(c), kM, kN, kK},
                                {runner::buffer(a.bits), runner::buffer(b.bits), runner::buffer(c)});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int i = 0; i < kM; ++i)
    for (int j = 0; j < kN; ++j) {
      double acc = 0;
      for (int kk = 0; kk < kK; ++kk) acc += a.value[i * kK + kk] * b.value[j * kK + kk];
      // The kernel has to produce twice the product. That is at most 2 * 32 * 9 = 576 in
      // magnitude, an integer f16 holds exactly.
      ASSERT_EQ(isa::f16_value(c[i * kN + j]), float(2 * acc)) << "C row " << i << " col " << j;
    }
}

// Unlike in WmmaGemm, the sizes are not passed to the kernel, so they must match its compiled
// shape.
struct Sm80Gemm {
  const char* kernel;
  Elem elem;
  int m, n, k;
  bool f16_out;
};

// C = C0 + A * B^T with A (M x K) and B (N x K), both K-contiguous; C row-major.
TEST(CuteSm80Gemm, MatchesTheHostProduct) {
  auto module = load_program("sm80_mma_gemm");
  ASSERT_NE(module, nullptr);
  const Sm80Gemm cases[] = {
      {"sm80_bf16_16x8x16", Elem::BF16, 64, 32, 64, false},
      {"sm80_f16_16x8x8_f16acc", Elem::F16, 32, 32, 32, true},
      {"sm80_tf32_16x8x8", Elem::TF32, 32, 16, 32, false},
      {"sm80_s8_16x8x32", Elem::S8, 32, 16, 64, false},
      {"sm80_f64_8x8x4", Elem::F64, 16, 16, 16, false},
      {"sm90_f64_16x8x16", Elem::F64, 32, 16, 32, false},
  };
  std::mt19937 rng(47);
  // C starts from random integers, so a kernel that overwrites C instead of adding to it fails.
  std::uniform_int_distribution<int> init(-20, 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    const size_t esize = c.elem == Elem::F64 ? 8 : c.elem == Elem::TF32 ? 4 : c.elem == Elem::S8 ? 1 : 2;
    const size_t csize = c.elem == Elem::F64 ? 8 : c.f16_out ? 2 : 4;
    auto a = random_operand<uint64_t>(size_t(c.m) * c.k, c.elem, rng);
    auto b = random_operand<uint64_t>(size_t(c.n) * c.k, c.elem, rng);
    if (c.elem == Elem::TF32)  // proper tf32 data: the low 13 bits clear
      for (auto* o : {&a, &b})
        for (size_t i = 0; i < o->bits.size(); ++i) {
          o->bits[i] &= 0xFFFFE000u;
          // The value is decoded again from the cut bits; otherwise the reference would use
          // mantissa bits that the kernel's data no longer has.
          o->value[i] = std::bit_cast<float>(uint32_t(o->bits[i]));
        }
    std::vector<uint8_t> a_mem(a.bits.size() * esize), b_mem(b.bits.size() * esize), c_mem(size_t(c.m) * c.n * csize);
    for (size_t i = 0; i < a.bits.size(); ++i) std::memcpy(a_mem.data() + i * esize, &a.bits[i], esize);
    for (size_t i = 0; i < b.bits.size(); ++i) std::memcpy(b_mem.data() + i * esize, &b.bits[i], esize);
    std::vector<double> c0(size_t(c.m) * c.n);
    for (size_t i = 0; i < c0.size(); ++i) {
      // C0 is stored in the accumulator's own type: f64, s32, f16 or f32. c0 remains as the host's
      // copy because the kernel writes its result over c_mem.
      c0[i] = init(rng);
      uint8_t* at = c_mem.data() + i * csize;
      if (c.elem == Elem::F64) std::memcpy(at, &c0[i], 8);
      else if (c.elem == Elem::S8) { const int32_t v = int32_t(c0[i]); std::memcpy(at, &v, 4); }
      else if (c.f16_out) { const uint16_t h = isa::f16_bits(float(c0[i])); std::memcpy(at, &h, 2); }
      else { const float f = float(c0[i]); std::memcpy(at, &f, 4); }
    }
    const auto r = runner::launch(*module, c.kernel, {1, 1, 1}, {128, 1, 1},
                                  {runner::address(a_mem), runner::address(b_mem), runner::address(c_mem)},
                                  {runner::buffer(a_mem), runner::buffer(b_mem), runner::buffer(c_mem)});
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    for (int i = 0; i < c.m; ++i)
      for (int j = 0; j < c.n; ++j) {
        const uint8_t* at = c_mem.data() + (size_t(i) * c.n + j) * csize;
        const auto av = [&](int kk) { return a.value[size_t(i) * c.k + kk]; };
        const auto bv = [&](int kk) { return b.value[size_t(j) * c.k + kk]; };
        if (c.elem == Elem::F64) {
          double acc = c0[i * c.n + j], got;
          // acc starts from C0 because adding C0 after the products would round differently.
          for (int kk = 0; kk < c.k; ++kk) acc = std::fma(av(kk), bv(kk), acc);
          std::memcpy(&got, at, 8);
          ASSERT_EQ(got, acc) << "C row " << i << " col " << j;
        } else if (c.elem == Elem::S8) {
          int64_t acc = int64_t(c0[i * c.n + j]);
          int32_t got;
          for (int kk = 0; kk < c.k; ++kk) acc += int64_t(av(kk)) * int64_t(bv(kk));
          std::memcpy(&got, at, 4);
          ASSERT_EQ(got, int32_t(acc)) << "C row " << i << " col " << j;
        } else if (c.f16_out) {
          // One mma per 8 k: the f16 accumulator is rounded after every instruction.
          float acc = float(c0[i * c.n + j]);
          // k must be a multiple of 8, or the inner loop would run past the row; k = 32 makes four
          // steps.
          for (int k0 = 0; k0 < c.k; k0 += 8) {
            for (int kk = k0; kk < k0 + 8; ++kk) acc = acc + float(av(kk) * bv(kk));
            // With these inputs the rounding changes nothing: partial sums are integers of at most
            // 20 + 32 * 9 = 308 in magnitude, and f16 is exact up to 2048. It starts to matter
            // with larger or fractional data.
            acc = isa::f16_value(isa::f16_bits(acc));
          }
          uint16_t got;
          std::memcpy(&got, at, 2);
          ASSERT_EQ(isa::f16_value(got), acc) << "C row " << i << " col " << j;
        } else {
          float acc = float(c0[i * c.n + j]), got;
          // TF32 operands have 11 significant bits after the cut, so the cast of the product to
          // float is exact and only the addition rounds.
          for (int kk = 0; kk < c.k; ++kk) acc = acc + float(av(kk) * bv(kk));
          std::memcpy(&got, at, 4);
          ASSERT_EQ(got, acc) << "C row " << i << " col " << j;
        }
      }
  }
}

}  // namespace
