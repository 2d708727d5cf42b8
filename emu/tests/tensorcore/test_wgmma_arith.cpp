// wgmma arithmetic: input types, accumulator types, scale-d, imm-scale, SS and RS, several N,
// the accumulation order, f16 accumulator rounding, and the instruction's form rules.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "float16.h"
#include "isa_layouts.h"
#include "tensorcore.h"
#include "wgmma_harness.h"

namespace {

using emu::tc::MmaType;
using emu::tc::WgmmaForm;

// K-major 128B-swizzled operands, the layout CuTe's SW128 K atoms produce.
isa::Placement sw128_k(uint32_t start) { return {start, 16, 1024, 128, false}; }

struct Problem {
  WgmmaForm form;
  std::vector<float> a;  // 64 x 16
  std::vector<float> b;  // 16 x N, b[k * n + j]
  std::vector<float> d;  // 64 x N initial accumulator
};

uint16_t bits_of(MmaType t, float v) { return t == MmaType::BF16 ? isa::bf16_bits(v) : isa::f16_bits(v); }

// Runs the problem through wgmma_execute; returns the dense result.
std::vector<float> run(const Problem& p, bool scale_d) {
  const int n = p.form.n;
  const isa::Placement pa = sw128_k(0), pb = sw128_k(8192);
  std::vector<uint8_t> smem(8192 + 1024 * (n / 8), 0);
  if (!p.form.a_from_registers)
    harness::fill_operand(smem, pa, 64, [&](int m, int k) { return bits_of(p.form.a_type, p.a[m * 16 + k]); });
  harness::fill_operand(smem, pb, n, [&](int j, int k) { return bits_of(p.form.a_type, p.b[k * n + j]); });
  const auto a_regs = harness::pack_a([&](int m, int k) { return bits_of(p.form.a_type, p.a[m * 16 + k]); });
  auto d_regs = harness::pack_d(p.form, p.d);
  std::string error;
  EXPECT_TRUE(emu::tc::wgmma_execute(p.form, {smem.data(), uint32_t(smem.size())},
                                     isa::encode_descriptor(pa), isa::encode_descriptor(pb),
                                     p.form.a_from_registers ? a_regs.data() : nullptr,
                                     d_regs.data(), scale_d, &error))
      << error;
  return harness::unpack_d(p.form, d_regs);
}

struct ArithCase {
  const char* name;
  MmaType in;
  MmaType acc;
  bool rs;
  bool scale_d;
  int scale_a, scale_b;
  int n;
};

// Small integers keep every product and sum exact in f32 and f16, so the expected values are
// exact whatever the summation order.
TEST(WgmmaArith, SmallIntegerProductsMatchTheHostProduct) {
  const ArithCase cases[] = {
      {"bf16_f32_ss_n64", MmaType::BF16, MmaType::F32, false, true, 1, 1, 64},
      {"bf16_f32_rs_n256", MmaType::BF16, MmaType::F32, true, true, 1, 1, 256},
      {"bf16_f32_ss_scale_d0", MmaType::BF16, MmaType::F32, false, false, 1, 1, 128},
      {"bf16_f32_rs_neg_a", MmaType::BF16, MmaType::F32, true, true, -1, 1, 8},
      {"bf16_f32_ss_neg_b", MmaType::BF16, MmaType::F32, false, true, 1, -1, 16},
      {"bf16_f32_ss_neg_both", MmaType::BF16, MmaType::F32, false, true, -1, -1, 40},
      {"f16_f32_ss_n256", MmaType::F16, MmaType::F32, false, true, 1, 1, 256},
      {"f16_f32_rs_n72", MmaType::F16, MmaType::F32, true, false, 1, 1, 72},
      {"f16_f16acc_ss_n64", MmaType::F16, MmaType::F16, false, true, 1, 1, 64},
      {"f16_f16acc_rs_n256_neg_a", MmaType::F16, MmaType::F16, true, true, -1, 1, 256},
      {"f16_f16acc_ss_scale_d0_n8", MmaType::F16, MmaType::F16, false, false, 1, -1, 8},
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> small(-8, 8), init(-100, 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p;
    p.form.n = c.n;
    p.form.a_type = c.in;
    p.form.d_type = c.acc;
    p.form.a_from_registers = c.rs;
    p.form.imm_scale_a = c.scale_a;
    p.form.imm_scale_b = c.scale_b;
    p.a.resize(64 * 16);
    p.b.resize(16 * c.n);
    p.d.resize(64 * c.n);
    for (auto& v : p.a) v = float(small(rng));
    for (auto& v : p.b) v = float(small(rng));
    for (auto& v : p.d) v = float(init(rng));
    const auto got = run(p, c.scale_d);
    for (int m = 0; m < 64; ++m)
      for (int j = 0; j < c.n; ++j) {
        double expected = c.scale_d ? p.d[m * c.n + j] : 0.0;
        for (int k = 0; k < 16; ++k) expected += double(c.scale_a) * p.a[m * 16 + k] * c.scale_b * p.b[k * c.n + j];
        ASSERT_EQ(got[m * c.n + j], float(expected)) << "row " << m << " col " << j;
      }
  }
}

// Every N of the instruction (8..256 in steps of 8), f32 and f16 accumulators.
TEST(WgmmaArith, EveryN) {
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> small(-4, 4);
  for (int n = 8; n <= 256; n += 8) {
    for (MmaType acc : {MmaType::F32, MmaType::F16}) {
      SCOPED_TRACE("N = " + std::to_string(n) + (acc == MmaType::F16 ? " f16 acc" : " f32 acc"));
      Problem p;
      p.form.n = n;
      p.form.a_type = MmaType::F16;
      p.form.d_type = acc;
      p.form.a_from_registers = n % 16 == 8;
      p.a.resize(64 * 16);
      p.b.resize(16 * n);
      p.d.resize(64 * n);
      for (auto& v : p.a) v = float(small(rng));
      for (auto& v : p.b) v = float(small(rng));
      for (auto& v : p.d) v = float(small(rng));
      const auto got = run(p, true);
      for (int m = 0; m < 64; ++m)
        for (int j = 0; j < n; ++j) {
          float expected = p.d[m * n + j];
          for (int k = 0; k < 16; ++k) expected += p.a[m * 16 + k] * p.b[k * n + j];
          ASSERT_EQ(got[m * n + j], expected) << "row " << m << " col " << j;
        }
    }
  }
}

// Non-integer bf16 and f16 inputs against a double-precision product: catches a lossy
// conversion or a dropped term, within the rounding of 16 float additions.
TEST(WgmmaArith, FractionalInputsAgreeWithDoubleProduct) {
  for (MmaType in : {MmaType::BF16, MmaType::F16}) {
    SCOPED_TRACE(in == MmaType::BF16 ? "bf16" : "f16");
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-2.f, 2.f);
    Problem p;
    p.form.n = 96;
    p.form.a_type = in;
    auto round_in = [&](float v) {
      return in == MmaType::BF16 ? emu::bf16_to_f32(uint16_t(std::bit_cast<uint32_t>(v) >> 16))
                                 : isa::f16_value(isa::f16_bits(v));
    };
    p.a.resize(64 * 16);
    p.b.resize(16 * 96);
    p.d.resize(64 * 96);
    for (auto& v : p.a) v = round_in(u(rng));
    for (auto& v : p.b) v = round_in(u(rng));
    for (auto& v : p.d) v = u(rng);
    const auto got = run(p, true);
    for (int m = 0; m < 64; ++m)
      for (int j = 0; j < 96; ++j) {
        double expected = p.d[m * 96 + j];
        for (int k = 0; k < 16; ++k) expected += double(p.a[m * 16 + k]) * p.b[k * 96 + j];
        ASSERT_NEAR(got[m * 96 + j], expected, 4e-4) << m << "," << j;
      }
  }
}

// The accumulator adds the products one k at a time in float: 2^24 + 1 rounds back to 2^24
// sixteen times, where a tree or wider sum would give 2^24 + 16.
// N = 8 and N = 64 take the narrow and the wide product loops.
TEST(WgmmaArith, AccumulatesInKOrderInFloat) {
  for (int n : {8, 64}) {
    Problem p;
    p.form.n = n;
    p.form.a_type = MmaType::BF16;
    p.a.assign(64 * 16, 1.f);
    p.b.assign(16 * n, 1.f);
    p.d.assign(64 * n, 16777216.f);
    for (float v : run(p, true)) ASSERT_EQ(v, 16777216.f) << "N = " << n;
    // Starting from 0 instead, the same products sum exactly.
    for (float v : run(p, false)) ASSERT_EQ(v, 16.f) << "N = " << n;
  }
}

// An f16 accumulator is rounded once per instruction: 1 + 16 * 2^-12 = 1 + 2^-8 exactly,
// whereas rounding after every product would leave 1.
TEST(WgmmaArith, F16AccumulatorRoundsOncePerInstruction) {
  Problem p;
  p.form.n = 16;
  p.form.a_type = MmaType::F16;
  p.form.d_type = MmaType::F16;
  p.a.assign(64 * 16, 0x1p-6f);
  p.b.assign(16 * 16, 0x1p-6f);
  p.d.assign(64 * 16, 1.f);
  for (float v : run(p, true)) ASSERT_EQ(v, 1.f + 0x1p-8f);
  // And the final rounding is to nearest: 2049 + 0 is not representable, ties to even 2048.
  p.a.assign(64 * 16, 0.f);
  p.a[0] = 1.f;
  p.b.assign(16 * 16, 1.f);
  p.d.assign(64 * 16, 2048.f);
  const auto got = run(p, true);
  EXPECT_EQ(got[0], 2048.f);       // row 0: 2048 + 1 -> 2048
  EXPECT_EQ(got[16], 2048.f);      // row 1: 2048 + 0
}

// f16 subnormals, infinities and NaN flow through unchanged; bf16 keeps its full range.
TEST(WgmmaArith, SpecialValues) {
  struct Case {
    const char* name;
    MmaType in;
    float a0, b0;
    float expected;
  };
  const Case cases[] = {
      {"f16_smallest_subnormal", MmaType::F16, 0x1p-24f, 1024.f, 0x1p-14f},
      {"f16_largest", MmaType::F16, 65504.f, -2.f, -131008.f},
      {"f16_infinity", MmaType::F16, INFINITY, 1.f, INFINITY},
      {"bf16_large_exponent", MmaType::BF16, 0x1p100f, 0x1p20f, 0x1p120f},
      {"bf16_tiny", MmaType::BF16, 0x1p-100f, 0x1p-20f, 0x1p-120f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p;
    p.form.n = 8;
    p.form.a_type = c.in;
    p.a.assign(64 * 16, 0.f);
    p.b.assign(16 * 8, 0.f);
    p.d.assign(64 * 8, 0.f);
    p.a[0] = c.a0;
    p.b[0] = c.b0;
    EXPECT_EQ(run(p, false)[0], c.expected);
  }
  Problem p;
  p.form.n = 8;
  p.form.a_type = MmaType::F16;
  p.a.assign(64 * 16, 0.f);
  p.b.assign(16 * 8, 0.f);
  p.d.assign(64 * 8, 0.f);
  p.a[0] = INFINITY;  // inf * 0 = NaN
  EXPECT_TRUE(std::isnan(run(p, false)[0]));
}

// The engine runs blocks on several host threads at once: concurrent calls must not share
// scratch state.
TEST(WgmmaArith, ConcurrentCallsAreIndependent) {
  constexpr int kThreads = 4;
  std::vector<Problem> problems(kThreads);
  std::vector<std::vector<float>> results(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    Problem& p = problems[i];
    p.form.n = 128;
    p.form.a_type = MmaType::BF16;
    p.a.assign(64 * 16, float(i + 1));
    p.b.assign(16 * 128, 1.f);
    p.d.assign(64 * 128, 0.f);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int rep = 0; rep < 50; ++rep) results[i] = run(problems[i], false);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i)
    for (float v : results[i]) ASSERT_EQ(v, 16.f * float(i + 1)) << "thread " << i;
}

TEST(WgmmaArith, RejectsFormsTheIsaDoesNotHave) {
  struct Case {
    const char* name;
    WgmmaForm form;
    const char* message;
  };
  auto form = [](auto edit) {
    WgmmaForm f;
    edit(f);
    return f;
  };
  const Case cases[] = {
      {"n_not_multiple_of_8", form([](WgmmaForm& f) { f.n = 12; }), "multiple of 8"},
      {"n_above_256", form([](WgmmaForm& f) { f.n = 264; }), "multiple of 8"},
      {"n_zero", form([](WgmmaForm& f) { f.n = 0; }), "multiple of 8"},
      {"f32_inputs", form([](WgmmaForm& f) { f.a_type = MmaType::F32; }), ".f16 or .bf16"},
      {"bf16_with_f16_acc", form([](WgmmaForm& f) { f.d_type = MmaType::F16; }), "requires .f16 inputs"},
      {"scale_a_2", form([](WgmmaForm& f) { f.imm_scale_a = 2; }), "imm-scale"},
      {"scale_b_0", form([](WgmmaForm& f) { f.imm_scale_b = 0; }), "imm-scale"},
      {"trans_b_2", form([](WgmmaForm& f) { f.imm_trans_b = 2; }), "imm-trans"},
      {"trans_a_with_register_a", form([](WgmmaForm& f) { f.a_from_registers = true; f.imm_trans_a = 1; }),
       "registers"},
  };
  std::vector<uint8_t> smem(64 * 1024, 0);
  std::vector<uint32_t> d(128 * 128, 0), a(128 * 4, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(emu::tc::wgmma_execute(c.form, {smem.data(), uint32_t(smem.size())}, 0, 0,
                                        a.data(), d.data(), true, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    std::vector<emu::tc::ByteRange> ranges;
    error.clear();
    EXPECT_FALSE(emu::tc::wgmma_footprint(c.form, 0, 0, uint32_t(smem.size()), &ranges, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// A descriptor whose tile runs past the shared window fails with a message, in both the
// footprint and the execution, and leaves the accumulator untouched.
TEST(WgmmaFaults, OperandOutsideSharedWindow) {
  struct Case {
    const char* name;
    bool rs;
    isa::Placement a, b;
    uint32_t smem_size;
    const char* operand;
  };
  const Case cases[] = {
      {"b_tail_out", true, {}, {0, 16, 1024, 128, false}, 4096, "operand B"},
      {"b_start_beyond", true, {}, {0x3fff0, 16, 1024, 0, false}, 65536, "operand B"},
      {"a_sbo_too_large", false, {0, 16, 8192, 128, false}, {0, 16, 1024, 128, false}, 16384, "operand A"},
      {"a_mn_major_lbo_out", false, {0, 65536 - 16, 512, 64, true}, {0, 16, 1024, 128, false}, 65536,
       "operand A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WgmmaForm form;
    form.n = 64;
    form.a_from_registers = c.rs;
    form.imm_trans_a = c.a.mn_major ? 1 : 0;
    std::vector<uint8_t> smem(c.smem_size, 0);
    std::vector<uint32_t> a(128 * 4, 0), d(128 * 32, 0x12345678u);
    std::string error;
    std::vector<emu::tc::ByteRange> ranges;
    EXPECT_FALSE(emu::tc::wgmma_footprint(form, isa::encode_descriptor(c.a), isa::encode_descriptor(c.b),
                                          c.smem_size, &ranges, &error));
    EXPECT_NE(error.find(c.operand), std::string::npos) << error;
    EXPECT_NE(error.find("outside"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(emu::tc::wgmma_execute(form, {smem.data(), c.smem_size}, isa::encode_descriptor(c.a),
                                        isa::encode_descriptor(c.b), a.data(), d.data(), true, &error));
    EXPECT_NE(error.find(c.operand), std::string::npos) << error;
    for (uint32_t v : d) ASSERT_EQ(v, 0x12345678u);
  }
}

TEST(WgmmaFragments, HandComputedCoordinates) {
  struct Case {
    int thread, element, row, col;
  };
  // thread = 32*warp + 4*g + q; row = 16*warp + g (+8 for e%4 >= 2); col = 8*(e/4) + 2q + e%2
  const Case cases[] = {
      {0, 0, 0, 0},     {0, 1, 0, 1},     {0, 2, 8, 0},     {0, 3, 8, 1},    {0, 4, 0, 8},
      {5, 0, 1, 2},     {5, 7, 9, 11},    {31, 6, 15, 14},  {37, 6, 25, 10}, {127, 127, 63, 255},
      {64, 124, 32, 248}, {99, 9, 48 + 0 + 0, 8 * 2 + 6 + 1},
  };
  WgmmaForm form;
  form.n = 256;
  for (const auto& c : cases) {
    int row, col;
    emu::tc::wgmma_d_coord(form, c.thread, c.element, &row, &col);
    EXPECT_EQ(row, c.row) << "thread " << c.thread << " element " << c.element;
    EXPECT_EQ(col, c.col) << "thread " << c.thread << " element " << c.element;
    if (c.element < 8) {
      emu::tc::wgmma_a_coord(c.thread, c.element, &row, &col);
      EXPECT_EQ(row, c.row);
      EXPECT_EQ(col, c.col);
    }
  }
  EXPECT_EQ(emu::tc::wgmma_d_regs_per_thread(form), 128);
  form.d_type = MmaType::F16;
  form.a_type = MmaType::F16;
  EXPECT_EQ(emu::tc::wgmma_d_regs_per_thread(form), 64);
  form.n = 8;
  EXPECT_EQ(emu::tc::wgmma_d_regs_per_thread(form), 2);
}

// Every (row, col) of the 64 x N accumulator is held by exactly one (thread, element).
TEST(WgmmaFragments, AccumulatorMapIsABijection) {
  for (int n : {8, 24, 256}) {
    WgmmaForm form;
    form.n = n;
    std::vector<int> seen(64 * n, 0);
    for (int t = 0; t < 128; ++t)
      for (int e = 0; e < n / 2; ++e) {
        int row, col;
        emu::tc::wgmma_d_coord(form, t, e, &row, &col);
        ASSERT_TRUE(row >= 0 && row < 64 && col >= 0 && col < n) << t << " " << e;
        ++seen[row * n + col];
      }
    for (int v : seen) ASSERT_EQ(v, 1);
  }
}

TEST(HalfConversion, RoundToNearestEvenAndSpecials) {
  struct Case {
    float in;
    uint16_t bits;
  };
  const Case cases[] = {
      {1.f, 0x3c00},          {-0.f, 0x8000},          {65504.f, 0x7bff},
      {65519.f, 0x7bff},      {65520.f, 0x7c00},       {1e9f, 0x7c00},
      {-INFINITY, 0xfc00},    {1.f + 0x1p-11f, 0x3c00},  // tie, to even
      {1.f + 3 * 0x1p-11f, 0x3c02},                      // tie, to even (up)
      {1.f + 0x1p-11f + 0x1p-20f, 0x3c01},               // above the tie
      {0x1p-14f, 0x0400},     {0x1p-24f, 0x0001},      {0x1p-25f, 0x0000},  // tie to even zero
      {0x1.8p-25f, 0x0001},   {3 * 0x1p-25f, 0x0002},  // 1.5 ulp ties to 2
      {0x1p-14f - 0x1p-25f, 0x0400},                   // rounds up into the normals
      {1e-30f, 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emu::f32_to_f16(c.in), c.bits) << c.in;
    if ((c.bits & 0x7fff) < 0x7c00 && c.in == isa::f16_value(c.bits))
      EXPECT_EQ(emu::f16_to_f32(c.bits), c.in);
  }
  EXPECT_EQ(emu::f32_to_f16(NAN) & 0x7e00, 0x7e00);
  EXPECT_TRUE(std::isnan(emu::f16_to_f32(0x7e01)));
  EXPECT_EQ(emu::f16_to_f32(0xfc00), -INFINITY);
  EXPECT_EQ(emu::f16_to_f32(0x03ff), 1023 * 0x1p-24f);
  EXPECT_EQ(emu::bf16_to_f32(0xc0a0), -5.f);
}

}  // namespace
