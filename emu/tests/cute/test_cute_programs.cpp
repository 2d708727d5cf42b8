// The CuTe programs of this directory (compiled to PTX by nvcc) on the emulated device:
// CuTe's descriptors, fragments and copy atoms must agree with the emulator's semantics.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "isa_layouts.h"

namespace {

using emu::FaultKind;

const std::string kDir = CUTE_PTX_DIR;

// Fatal gtest assertions cannot be used in a function that returns a value, so a load failure is
// only recorded here with its message. The caller still receives null and must check it before
// dereferencing the module.
std::unique_ptr<emu::Module> load_program(const std::string& name) {
  std::string error;
  auto m = runner::load(kDir + "/" + name + ".ptx", &error);
  EXPECT_NE(m, nullptr) << error;
  return m;
}

// Compares C (64 x n, row-major; f16 or f32 elements) with expected(m, j) exactly.
template <class Expected>
void expect_product(const std::vector<uint8_t>& c_out, bool f16_out, int n, Expected expected) {
  for (int m = 0; m < 64; ++m)
    for (int j = 0; j < n; ++j) {
      float got;
      if (f16_out) {
        // The element index is scaled by the element size because c_out is raw bytes. With n = 32,
        // row 2 and column 5 are element 69, at byte 138 for f16 and byte 276 for f32.
        uint16_t h;
        std::memcpy(&h, c_out.data() + 2 * (m * n + j), 2);
        got = isa::f16_value(h);
      } else {
        std::memcpy(&got, c_out.data() + 4 * (m * n + j), 4);
      }
      // There is no tolerance, so inputs must be chosen such that device and host cannot round
      // differently. A failed assertion leaves only this helper; the caller's loop goes on to its
      // next kernel.
      ASSERT_EQ(got, float(expected(m, j))) << "C row " << m << " col " << j;
    }
}

// The kernels receive three addresses and no dimensions, so n and k must match the shape each one
// was compiled for. They size the operands, C and shared memory, and bound the reference loops.
struct GemmCase {
  const char* kernel;
  bool bf16;      // else f16
  bool f16_out;   // f16 accumulator and output
  int n, k;
  int sign_a;     // imm-scale-a of the atom
};

// C = A * B^T for A 64 x K and B N x K (both K contiguous), C 64 x N row-major.
TEST(CuteGemm, MatchesTheHostProduct) {
  auto module = load_program("gemm_64xn");
  ASSERT_NE(module, nullptr);
  const GemmCase cases[] = {
      {"gemm_ss_bf16_k128_k128_n64", true, false, 64, 64, 1},
      {"gemm_ss_f16_mn128_mn128_n64", false, false, 64, 64, 1},
      {"gemm_ss_bf16_k64_k64_n128", true, false, 128, 32, 1},
      {"gemm_ss_f16_mn64_k32_n32", false, false, 32, 32, 1},
      {"gemm_ss_bf16_kint_mnint_n16", true, false, 16, 32, 1},
      {"gemm_ss_bf16_neg_a_k128_mn32_n64", true, false, 64, 64, -1},
      {"gemm_ss_f16acc_k128_k128_n64", false, true, 64, 64, 1},
      {"gemm_rs_bf16_k128_n256", true, false, 256, 64, 1},
      {"gemm_rs_f16_mn128_n64", false, false, 64, 64, 1},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    // f16 holds every integer only up to 2048 in magnitude. With K = 64, values up to 3 bound a
    // sum by 64 * 9 = 576, while values up to 6 could reach 64 * 36 = 2304, so the wider range is
    // kept for f32 output.
    std::uniform_int_distribution<int> value(c.f16_out ? -3 : -6, c.f16_out ? 3 : 6);
    std::vector<float> a(64 * c.k), b(c.n * c.k);
    for (auto& v : a) v = float(value(rng));
    for (auto& v : b) v = float(value(rng));
    auto bits = [&](float v) { return c.bf16 ? isa::bf16_bits(v) : isa::f16_bits(v); };
    std::vector<uint16_t> a_bits(a.size()), b_bits(b.size());
    for (size_t i = 0; i < a.size(); ++i) a_bits[i] = bits(a[i]);
    for (size_t i = 0; i < b.size(); ++i) b_bits[i] = bits(b[i]);
    // Elements the kernel leaves unwritten keep this fill, which reads as about -23.2 in f16 and
    // -4.3e8 in f32. Neither can be a sum of these small integers, so a missing write fails the
    // comparison.
    std::vector<uint8_t> c_out(size_t(64) * c.n * (c.f16_out ? 2 : 4), 0xcd);
    // Room for both whole operands at 2 bytes per element: n = 64 and k = 64 need (64 + 64) * 64 *
    // 2 = 16384 bytes.
    const uint32_t smem_bytes = uint32_t((64 + c.n) * c.k * 2);
    const auto r = runner::launch(*module, c.kernel, {1, 1, 1}, {128, 1, 1},
                                  {runner::address(a_bits), runner::address(b_bits), runner::address(c_out)},
                                  {runner::buffer(a_bits), runner::buffer(b_bits), runner::buffer(c_out)},
                                  smem_bytes);
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    expect_product(c_out, c.f16_out, c.n, [&](int m, int j) {
      double expected = 0;
      for (int k = 0; k < c.k; ++k) expected += double(c.sign_a) * a[m * c.k + k] * b[j * c.k + k];
      return expected;
    });
  }
}

// The same with 8-bit float operands: K = 32 per instruction, halves in [-4, 4] keep the
// products and sums exact in f32 and f16.
TEST(CuteGemm, Fp8MatchesTheHostProduct) {
  auto module = load_program("gemm_64xn");
  ASSERT_NE(module, nullptr);
  const struct {
    const char* kernel;
    bool e5m2, f16_out;
    int n, k;
  } cases[] = {
      {"gemm_ss_e4m3_k128_n64", false, false, 64, 128},
      {"gemm_rs_e5m2_k64_n128", true, false, 128, 64},
      {"gemm_ss_e4m3_f16acc_k32_n32", false, true, 32, 64},
  };
  std::mt19937 rng(7);
  // Both 8-bit formats encode up to eight half-steps exactly: 7 (3.5) fits the three significant
  // bits of e5m2, but 9 (4.5) would need four and be rounded.
  std::uniform_int_distribution<int> half_steps(-8, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    std::vector<uint8_t> a(64 * c.k), b(c.n * c.k);
    for (auto& v : a) v = isa::fp8_bits(half_steps(rng) * 0.5, c.e5m2);
    for (auto& v : b) v = isa::fp8_bits(half_steps(rng) * 0.5, c.e5m2);
    std::vector<uint8_t> c_out(size_t(64) * c.n * (c.f16_out ? 2 : 4), 0xcd);
    const auto r = runner::launch(*module, c.kernel, {1, 1, 1}, {128, 1, 1},
                                  {runner::address(a), runner::address(b), runner::address(c_out)},
                                  {runner::buffer(a), runner::buffer(b), runner::buffer(c_out)}, uint32_t((64 + c.n) * c.k));
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    expect_product(c_out, c.f16_out, c.n, [&](int m, int j) {
      double expected = 0;
      for (int k = 0; k < c.k; ++k) expected += isa::fp8_value(a[m * c.k + k], c.e5m2) * isa::fp8_value(b[j * c.k + k], c.e5m2);
      return expected;
    });
  }
}

// Integer operands: exact sums. Sums of at most 128 products stay far inside the s32 range, so
// the saturating atom must give the same results (clamping itself: test_wgmma_8bit_programs).
TEST(CuteGemm, Int8MatchesTheHostProduct) {
  auto module = load_program("gemm_64xn");
  ASSERT_NE(module, nullptr);
  const struct {
    const char* kernel;
    int n, k;
  } cases[] = {{"gemm_ss_s8_k64_n64", 64, 64}, {"gemm_rs_s8_sat_k128_n32", 32, 128}};
  std::mt19937 rng(13);
  // Drawn as int and narrowed afterwards, since the standard does not allow an 8-bit type for this
  // distribution. The range includes -128, whose square 16384 is the largest product.
  std::uniform_int_distribution<int> byte(-128, 127);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    std::vector<int8_t> a(64 * c.k), b(c.n * c.k);
    for (auto& v : a) v = int8_t(byte(rng));
    for (auto& v : b) v = int8_t(byte(rng));
    // As an integer the fill is 1515870810, far above the largest possible sum of 128 * 16384 =
    // 2097152, so an unwritten element cannot match.
    std::vector<int32_t> c_out(size_t(64) * c.n, 0x5a5a5a5a);
    const auto r = runner::launch(*module, c.kernel, {1, 1, 1}, {128, 1, 1},
                                  {runner::address(a), runner::address(b), runner::address(c_out)},
                                  {runner::buffer(a), runner::buffer(b), runner::buffer(c_out)}, uint32_t((64 + c.n) * c.k));
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    for (int m = 0; m < 64; ++m)
      for (int j = 0; j < c.n; ++j) {
        int64_t expected = 0;
        for (int k = 0; k < c.k; ++k) expected += int64_t(a[m * c.k + k]) * b[j * c.k + k];
        ASSERT_EQ(c_out[m * c.n + j], int32_t(expected)) << "C row " << m << " col " << j;
      }
  }
}

// S = Q K^T (SS), P = bf16(S) from the accumulator registers, O = P V (RS, V the same shared
// K tile read MN-major): the attention tile's two products and the register hand-over.
TEST(CuteGemm, ScoreThenValueProduct) {
  auto module = load_program("score_value_chain");
  ASSERT_NE(module, nullptr);
  constexpr int kDims = 256;
  std::mt19937 rng(9);
  // Entries of -1, 0 and 1 bound a score by 256 and an output by 64 * 256 = 16384, well inside the
  // integers f32 holds exactly.
  std::uniform_int_distribution<int> tri(-1, 1);
  std::vector<float> q(64 * kDims), k(64 * kDims);
  for (auto& v : q) v = float(tri(rng));
  for (auto& v : k) v = float(tri(rng));
  std::vector<uint16_t> q_bits(q.size()), k_bits(k.size());
  for (size_t i = 0; i < q.size(); ++i) q_bits[i] = isa::bf16_bits(q[i]);
  for (size_t i = 0; i < k.size(); ++i) k_bits[i] = isa::bf16_bits(k[i]);
  std::vector<float> o(64 * kDims, -1.f);
  const auto r = runner::launch(*module, "score_value_chain", {1, 1, 1}, {128, 1, 1},
                                {runner::address(q_bits), runner::address(k_bits), runner::address(o)},
                                {runner::buffer(q_bits), runner::buffer(k_bits), runner::buffer(o)},
                                2 * 64 * kDims * 2);
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  // |S| <= 256 stays an exact bf16 integer, so the reference is exact.
  std::vector<double> s(64 * 64, 0.0);
  for (int m = 0; m < 64; ++m)
    for (int key = 0; key < 64; ++key)
      for (int d = 0; d < kDims; ++d) s[m * 64 + key] += double(q[m * kDims + d]) * k[key * kDims + d];
  for (int m = 0; m < 64; ++m)
    for (int d = 0; d < kDims; ++d) {
      double expected = 0;
      // k plays V here: this sum runs over its rows, while the score loop ran along its columns.
      // One buffer thus has to be read correctly in both orientations.
      for (int key = 0; key < 64; ++key) expected += s[m * 64 + key] * k[key * kDims + d];
      ASSERT_EQ(o[m * kDims + d], float(expected)) << "O row " << m << " col " << d;
    }
}

// Accumulator fragments -> stmatrix -> shared (y) -> ldmatrix -> fragments (z).
TEST(CuteStmatrix, RoundTripThroughSharedMemory) {
  auto module = load_program("stmatrix_roundtrip");
  ASSERT_NE(module, nullptr);
  for (const char* kernel : {"stmatrix_x4_roundtrip", "stmatrix_x4_trans_roundtrip", "stmatrix_x2_roundtrip"}) {
    SCOPED_TRACE(kernel);
    std::vector<float> x(64 * 64);
    // Since 37 and 2001 share no factor, values repeat only every 2001 elements, which exposes
    // fragments stored in the wrong place. They run from -125 to 125 in steps of 1/8; i = 100
    // gives 3700 % 2001 = 1699, hence 699 / 8 = 87.375.
    for (int i = 0; i < 64 * 64; ++i) x[i] = float((i * 37) % 2001 - 1000) / 8.f;  // exact in f16
    // 0xffff is a NaN in f16 and compares unequal to everything, so an element that was never
    // written fails.
    std::vector<uint16_t> y(64 * 64, 0xffff), z(64 * 64, 0xffff);
    const auto r = runner::launch(*module, kernel, {1, 1, 1}, {128, 1, 1},
                                  {runner::address(x), runner::address(y), runner::address(z)},
                                  {runner::buffer(x), runner::buffer(y), runner::buffer(z)});
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    for (int i = 0; i < 64 * 64; ++i) {
      ASSERT_EQ(isa::f16_value(y[i]), x[i]) << "shared element " << i;
      ASSERT_EQ(isa::f16_value(z[i]), x[i]) << "reloaded element " << i;
    }
  }
}

TEST(CuteCpAsync, DoubleBufferedPipeline) {
  auto module = load_program("cp_async_pipeline");
  ASSERT_NE(module, nullptr);
  const int tiles = 5;
  std::vector<uint32_t> x(tiles * 128 * 4), y(tiles * 128 * 4, 0);
  // The multiplier is odd, so the low 32 bits differ for all 2560 words and data from a wrong
  // tile, thread or word cannot pass for the right one.
  for (size_t i = 0; i < x.size(); ++i) x[i] = uint32_t(i * 2654435761u);
  const auto r = runner::launch(*module, "cp_async_double_buffer", {1, 1, 1}, {128, 1, 1},
                                {runner::address(x), runner::address(y), uint64_t(tiles)},
                                {runner::buffer(x), runner::buffer(y)});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  // Each thread must deliver the entry of its mirror thread: thread 0 of a tile gets entry 127 and
  // thread 127 gets entry 0. With 128 threads, none gets its own.
  for (int t = 0; t < tiles; ++t)
    for (int i = 0; i < 128; ++i)
      for (int w = 0; w < 4; ++w)
        ASSERT_EQ(y[(t * 128 + i) * 4 + w], x[(t * 128 + 127 - i) * 4 + w]) << "tile " << t << " thread " << i;
}

TEST(CuteCpAsync, SizesAndZeroFill) {
  auto module = load_program("cp_async_pipeline");
  ASSERT_NE(module, nullptr);
  // Outputs start at 1, so the zeros expected in half of y128 have to be written by the kernel.
  std::vector<uint32_t> x32(128), y32(128, 1);
  std::vector<uint64_t> x64(128), y64(128, 1);
  std::vector<uint64_t> x128(256), y128(256, 1);
  for (int i = 0; i < 128; ++i) {
    x32[i] = 0x10000u + i;
    // The index sits in the upper 32 bits alone, so a copy that lost the high half would give 7
    // everywhere.
    x64[i] = 0x100000000ull * i + 7;
    x128[2 * i] = 0xaaaa0000ull + i;
    x128[2 * i + 1] = 0xbbbb0000ull + i;
  }
  const auto r = runner::launch(*module, "cp_async_sizes", {1, 1, 1}, {128, 1, 1},
                                {runner::address(x32), runner::address(x64), runner::address(x128),
                                 runner::address(y32), runner::address(y64), runner::address(y128)},
                                {runner::buffer(x32), runner::buffer(x64), runner::buffer(x128),
                                 runner::buffer(y32), runner::buffer(y64), runner::buffer(y128)});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int i = 0; i < 128; ++i) {
    const int from = (i + 1) % 128;
    EXPECT_EQ(y32[i], x32[from]);
    EXPECT_EQ(y64[i], x64[from]);
    // 16-byte entries arrive only from even sources and must otherwise read as zero: i = 1 takes
    // entry 2, while i = 0 expects zeros because its source is 1.
    EXPECT_EQ(y128[2 * i], from % 2 == 0 ? x128[2 * from] : 0) << i;
    EXPECT_EQ(y128[2 * i + 1], from % 2 == 0 ? x128[2 * from + 1] : 0) << i;
  }
}

}  // namespace
