// The hand-written PTX programs of this directory, run through emu::load_module / emu::launch:
// wgmma (SS, RS, several N, f16 accumulator, imm-scale, imm-trans, scale-d), ldmatrix and
// stmatrix in every .num/.trans form, cp.async sizes and zero fill, and the hazards the engine
// must report.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine_runner.h"
#include "isa_layouts.h"
#include "wgmma_harness.h"

namespace {

using emu::FaultKind;
using emu::tc::MmaType;

// The directory comes from a macro the build must define.
const std::string kDir = TENSORCORE_PTX_DIR;

class Programs : public testing::Test {
 protected:
  // gtest's ASSERT macros need a void function, so this one only records the failure and returns
  // null. Callers have to assert on the pointer before using it.
  static std::unique_ptr<emu::Module> load_or_fail(const std::string& file) {
    std::string error;
    auto m = runner::load(kDir + "/" + file, &error);
    EXPECT_NE(m, nullptr) << error;
    return m;
  }
};

// The scales and the accumulator type describe what the named kernel has built in, for the host
// product to follow. Only scale_d, the placements and the data reach the kernel as launch
// arguments, so changing a sign here does not change the program.
struct WgmmaCase {
  const char* kernel;
  int n;
  MmaType in, acc;
  bool rs;
  int scale_a, scale_b;
  isa::Placement a, b;  // offsets inside the kernel's shared array
  bool scale_d;
};

TEST_F(Programs, WgmmaMatchesTheHostProduct) {
  auto module = load_or_fail("wgmma.ptx");
  ASSERT_NE(module, nullptr);
  // A's 64 rows form 8 atoms of 1024 bytes, so A ends at 8192, exactly where B starts.
  const isa::Placement k128a{0, 16, 1024, 128, false}, k128b{8192, 16, 1024, 128, false};
  const WgmmaCase cases[] = {
      {"wgmma_ss_n64_bf16", 64, MmaType::BF16, MmaType::F32, false, 1, 1, k128a, k128b, true},
      {"wgmma_ss_n64_bf16", 64, MmaType::BF16, MmaType::F32, false, 1, 1, k128a, k128b, false},
      {"wgmma_ss_n64_bf16_neg_a_trans_b", 64, MmaType::BF16, MmaType::F32, false, -1, 1, k128a,
       {8192, 2048, 1024, 64, true}, true},
      {"wgmma_ss_n128_f16_trans_a_neg_b", 128, MmaType::F16, MmaType::F32, false, 1, -1,
       {0, 16, 1024, 128, true}, {4096, 16, 256, 32, false}, true},
      {"wgmma_ss_n8_bf16", 8, MmaType::BF16, MmaType::F32, false, 1, 1, {0, 128, 256, 0, false},
       {4096, 128, 256, 0, false}, true},
      {"wgmma_ss_n16_f16acc", 16, MmaType::F16, MmaType::F16, false, 1, 1, {0, 16, 512, 32, false},
       {4096, 16, 512, 64, false}, true},
      {"wgmma_rs_n256_bf16", 256, MmaType::BF16, MmaType::F32, true, 1, 1, {}, {0, 16, 1024, 128, false}, true},
  };
  std::mt19937 rng(3);
  // Integers up to 6 are exact in bf16 and f16. The largest result is 16 * 36 + 50 = 626, still
  // exact in an f16 accumulator, so results can be compared without a tolerance.
  std::uniform_int_distribution<int> small(-6, 6), init(-50, 50);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + (c.scale_d ? " scale-d 1" : " scale-d 0"));
    std::vector<float> a(64 * 16), b(16 * c.n), d0(64 * c.n);
    for (auto& v : a) v = float(small(rng));
    for (auto& v : b) v = float(small(rng));
    for (auto& v : d0) v = float(init(rng));
    auto bits = [&](float v) { return c.in == MmaType::BF16 ? isa::bf16_bits(v) : isa::f16_bits(v); };
    // In the RS case B alone has 256 / 8 = 32 atoms of 1024 bytes, which takes the full 32768. The
    // SS cases place A and B within 16384.
    std::vector<uint8_t> image(c.rs ? 32768 : 16384, 0);
    if (!c.rs) harness::fill_operand(image, c.a, 64, [&](int m, int k) { return bits(a[m * 16 + k]); });
    // fill_operand asks for the N index first, while b is stored as 16 rows of N, hence the
    // swapped subscript.
    harness::fill_operand(image, c.b, c.n, [&](int j, int k) { return bits(b[k * c.n + j]); });
    const auto a_regs = harness::pack_a([&](int m, int k) { return bits(a[m * 16 + k]); });
    // This form only steers pack_d and unpack_d. Scales, transposes and the register source are
    // left unset since they do not affect how D is laid out.
    emu::tc::WgmmaForm form;
    form.n = c.n;
    form.a_type = c.in;
    form.d_type = c.acc;
    const auto d_in = harness::pack_d(form, d0);
    // The fill pattern makes a register the kernel never stored stand out in the comparison.
    std::vector<uint32_t> d_out(d_in.size(), 0xdeadbeefu);
    // The descriptors are encoded with a zero start and the offset travels as its own argument,
    // because placements count from the start of the kernel's shared array and not from shared
    // address zero.
    isa::Placement a_bits = c.a, b_bits = c.b;
    a_bits.start = b_bits.start = 0;
    // The order must follow the kernel's parameters. An SS kernel takes a descriptor and an offset
    // for A where the RS kernel takes one register buffer, which makes 9 arguments against 8;
    // launch refuses a wrong count.
    std::vector<uint64_t> args = {runner::address(image), image.size()};
    if (c.rs)
      args.push_back(runner::address(a_regs));
    else
      args.insert(args.end(), {isa::encode_descriptor(a_bits), c.a.start});
    args.insert(args.end(), {isa::encode_descriptor(b_bits), c.b.start, runner::address(d_in),
                             runner::address(d_out), uint64_t(c.scale_d)});
    // 128 threads are the four warps of one warpgroup.
    const auto r = runner::launch(*module, c.kernel, {1, 1, 1}, {128, 1, 1}, args,
                                  {runner::buffer(image), runner::buffer(a_regs), runner::buffer(d_in),
                                   runner::buffer(d_out)});
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    const auto d = harness::unpack_d(form, d_out);
    for (int m = 0; m < 64; ++m)
      for (int j = 0; j < c.n; ++j) {
        // d0 is random even when scale_d is off, so a kernel that still added the old accumulator
        // would miss this zero start.
        double expected = c.scale_d ? d0[m * c.n + j] : 0;
        for (int k = 0; k < 16; ++k) expected += double(c.scale_a) * a[m * 16 + k] * c.scale_b * b[k * c.n + j];
        ASSERT_EQ(d[m * c.n + j], float(expected)) << "row " << m << " col " << j;
      }
  }
}

// Launch arguments of the one-MMA program over a zeroed image (the data does not matter).
std::vector<uint64_t> plain_wgmma_args(const std::vector<uint8_t>& image, const std::vector<uint32_t>& d) {
  const isa::Placement k128{0, 16, 1024, 128, false};
  // The image needs 16384 bytes, as the second operand sits at 8192. One buffer serves as both
  // input and output for D, and the closing 1 turns scale-d on.
  return {runner::address(image), image.size(), isa::encode_descriptor(k128), 0,
          isa::encode_descriptor(k128), 8192, runner::address(d), runner::address(d), 1};
}

// Shared by three tests. A None entry is the control, showing that the same launch setup runs
// without a fault when the program waits properly.
struct HazardCase {
  const char* kernel;
  FaultKind expected;
};

TEST_F(Programs, WgmmaHazardsAreReported) {
  auto module = load_or_fail("wgmma.ptx");
  ASSERT_NE(module, nullptr);
  const HazardCase cases[] = {
      {"wgmma_ss_n64_bf16", FaultKind::None},  // control: waits before reading
      {"wgmma_hazard_acc_read", FaultKind::Hazard},
      {"wgmma_hazard_smem_write", FaultKind::Hazard},
      {"wgmma_missing_warp", FaultKind::Hazard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    std::vector<uint8_t> image(16384, 0);
    // D has 64 x 64 f32 elements, so each of the 128 threads holds 32 registers.
    std::vector<uint32_t> d(128 * 32, 0);
    const auto r = runner::launch(*module, c.kernel, {1, 1, 1}, {128, 1, 1}, plain_wgmma_args(image, d),
                                  {runner::buffer(image), runner::buffer(d)});
    // An unexpected fault kind does not end the loop, so the other programs still get their turn.
    EXPECT_EQ(r.fault, c.expected) << r.report;
    if (c.expected != FaultKind::None) EXPECT_FALSE(r.report.empty());
  }
}

// Two groups in flight: wgmma.wait_group 1 completes the older one only.
TEST_F(Programs, WgmmaWaitGroupCountsGroups) {
  auto module = load_or_fail("wgmma_groups.ptx");
  ASSERT_NE(module, nullptr);
  // A takes 8 atoms of 256 bytes and ends at 2048, well before B at 4096. B, with N = 8 and no
  // swizzle, is two core matrices of 128 bytes along K.
  const isa::Placement pa{0, 16, 256, 32, false}, pb{4096, 128, 256, 0, false};
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> small(-6, 6);
  std::vector<float> a(64 * 16), b(16 * 8);
  for (auto& v : a) v = float(small(rng));
  for (auto& v : b) v = float(small(rng));
  std::vector<uint8_t> image(8192, 0);
  harness::fill_operand(image, pa, 64, [&](int m, int k) { return isa::bf16_bits(a[m * 16 + k]); });
  harness::fill_operand(image, pb, 8, [&](int j, int k) { return isa::bf16_bits(b[k * 8 + j]); });
  isa::Placement a_bits = pa, b_bits = pb;
  a_bits.start = b_bits.start = 0;
  for (const HazardCase& c : {HazardCase{"wgmma_groups_in_order", FaultKind::None},
                              HazardCase{"wgmma_groups_early_read", FaultKind::Hazard}}) {
    SCOPED_TRACE(c.kernel);
    // The products are sums of integers, so 0.5 can never be a correct result and reveals elements
    // that were not written. Each thread has 8 slots, 4 per MMA.
    std::vector<float> out(128 * 8, 0.5f);
    const auto r = runner::launch(*module, c.kernel, {1, 1, 1}, {128, 1, 1},
                                  {runner::address(image), image.size(), isa::encode_descriptor(a_bits), pa.start,
                                   isa::encode_descriptor(b_bits), pb.start, runner::address(out)},
                                  {runner::buffer(image), runner::buffer(out)});
    ASSERT_EQ(r.fault, c.expected) << r.report;
    // After the early read faults there is no defined output to compare.
    if (c.expected != FaultKind::None) continue;
    // The first MMA gives A*B, the second (imm-scale-a = -1) gives -A*B.
    for (int t = 0; t < 128; ++t)
      for (int e = 0; e < 4; ++e) {
        int row, col;
        // With N = 8 a thread's fragment is 64 * 8 / 128 = 4 elements, and this maps each of them
        // back to its place in D.
        isa::fragment(t, e, &row, &col);
        float expected = 0;
        for (int k = 0; k < 16; ++k) expected += a[row * 16 + k] * b[k * 8 + col];
        EXPECT_EQ(out[t * 8 + e], expected) << "thread " << t << " element " << e;
        // A zero sum passes too, since -0.0f compares equal to 0.0f.
        EXPECT_EQ(out[t * 8 + 4 + e], -expected) << "thread " << t << " element " << e;
      }
  }
}

TEST_F(Programs, CpAsyncHazardsAreReported) {
  auto module = load_or_fail("cp_async.ptx");
  ASSERT_NE(module, nullptr);
  const HazardCase cases[] = {
      {"cp_async_wait_all", FaultKind::None},  // control: waits, then reads
      {"cp_async_hazard_read", FaultKind::Hazard},
      {"cp_async_hazard_write", FaultKind::Hazard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    std::vector<uint8_t> src(2048), out(2048, 0);
    // 13 is odd, so the pattern repeats only after 256 bytes, and a block copied to a nearby wrong
    // offset is noticed.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 13 + 5);
    const auto r = runner::launch(*module, c.kernel, {1, 1, 1}, {128, 1, 1},
                                  {runner::address(src), runner::address(out)},
                                  {runner::buffer(src), runner::buffer(out)});
    EXPECT_EQ(r.fault, c.expected) << r.report;
    if (c.expected == FaultKind::None) EXPECT_EQ(out, src);
    if (c.expected != FaultKind::None) EXPECT_FALSE(r.report.empty());
  }
}

TEST_F(Programs, CpAsyncSizesAndZeroFill) {
  auto module = load_or_fail("cp_async.ptx");
  ASSERT_NE(module, nullptr);
  // 5632 is 3584 bytes of plain copies plus 16 bytes for each of the 128 threads, the part that
  // tests zero fill.
  std::vector<uint8_t> src(5632), out(5632, 0);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 1);
  const auto r = runner::launch(*module, "cp_async_sizes", {1, 1, 1}, {128, 1, 1},
                                {runner::address(src), runner::address(out)},
                                {runner::buffer(src), runner::buffer(out)});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (size_t i = 0; i < 3584; ++i) ASSERT_EQ(out[i], src[i]) << "byte " << i;
  for (int t = 0; t < 128; ++t)
    for (int j = 0; j < 16; ++j) {
      // Thread t copies t % 17 bytes and zeroes the rest of its 16, which covers the lengths from
      // 0 to 16. Thread 20 keeps bytes 0 to 2 and must see zeros from byte 3 on.
      const size_t at = 3584 + 16 * t + j;
      ASSERT_EQ(out[at], j < t % 17 ? src[at] : 0) << "thread " << t << " byte " << j;
    }
}

struct MatrixCase {
  bool store;
  int num;
  bool trans;
};

// Each matrix, row and column gives a different value, so a mismatch tells which element landed
// there: 0x3035 is matrix 2, row 3, column 5.
uint16_t element(int i, int r, int c) { return uint16_t(0x1000 * (i + 1) + 0x10 * r + c); }

TEST_F(Programs, LdmatrixAndStmatrixFragments) {
  auto module = load_or_fail("matrix.ptx");
  ASSERT_NE(module, nullptr);
  std::vector<MatrixCase> cases;
  // The loops form the 12 kernel names, from ldmatrix_x1 to stmatrix_x4_trans.
  for (bool store : {false, true})
    for (int num : {1, 2, 4})
      for (bool trans : {false, true}) cases.push_back({store, num, trans});
  for (const auto& c : cases) {
    const std::string kernel = std::string(c.store ? "stmatrix" : "ldmatrix") + "_x" + std::to_string(c.num) +
                               (c.trans ? "_trans" : "");
    SCOPED_TRACE(kernel);
    std::vector<uint32_t> rows(32);
    // 11 and 32 share no factor, so the rows are shuffled without two of them overlapping, and
    // each starts on a 16-byte boundary. Lane 0 gets 80; lane 16 gets 336 + 2048 = 2384.
    for (int l = 0; l < 32; ++l) rows[l] = 16 * uint32_t((l * 11 + 5) % 32) + (l >= 16 ? 2048 : 0);
    std::vector<uint8_t> image(4096, 0x77), out(4096, 0);
    std::vector<uint32_t> regs(32 * 4, 0);
    for (int lane = 0; lane < 32; ++lane) {
      // Lane 13 has g = 3 and q = 1, so it holds columns 2 and 3 of row 3, or with .trans rows 2
      // and 3 of column 3.
      const int g = lane / 4, q = lane % 4;
      for (int i = 0; i < c.num; ++i) {
        const uint16_t lo = c.trans ? element(i, 2 * q, g) : element(i, g, 2 * q);
        const uint16_t hi = c.trans ? element(i, 2 * q + 1, g) : element(i, g, 2 * q + 1);
        // For a store, regs is the input; for a load it stays zero and receives the result.
        if (c.store) regs[lane * 4 + i] = lo | uint32_t(hi) << 16;
      }
    }
    if (!c.store)
      for (int i = 0; i < c.num; ++i)
        for (int r = 0; r < 8; ++r)
          for (int col = 0; col < 8; ++col) {
            const uint16_t v = element(i, r, col);
            // Lane 8i + r supplies the address of row r of matrix i, so the rows of a matrix lie
            // scattered over the image.
            std::memcpy(image.data() + rows[8 * i + r] + 2 * col, &v, 2);
          }
    const auto result = runner::launch(*module, kernel, {1, 1, 1}, {32, 1, 1},
                                       {runner::address(image), image.size(), runner::address(rows),
                                        runner::address(regs), runner::address(out)},
                                       {runner::buffer(image), runner::buffer(rows), runner::buffer(regs),
                                        runner::buffer(out)});
    ASSERT_EQ(result.fault, FaultKind::None) << result.report;
    for (int lane = 0; lane < 32 && !c.store; ++lane) {
      const int g = lane / 4, q = lane % 4;
      for (int i = 0; i < c.num; ++i) {
        const uint32_t expected = c.trans ? element(i, 2 * q, g) | uint32_t(element(i, 2 * q + 1, g)) << 16
                                          : element(i, g, 2 * q) | uint32_t(element(i, g, 2 * q + 1)) << 16;
        EXPECT_EQ(regs[lane * 4 + i], expected) << "lane " << lane << " matrix " << i;
      }
    }
    // A store is checked through out, at the same scattered offsets the lanes supplied.
    if (c.store)
      for (int i = 0; i < c.num; ++i)
        for (int r = 0; r < 8; ++r)
          for (int col = 0; col < 8; ++col) {
            uint16_t v;
            std::memcpy(&v, out.data() + rows[8 * i + r] + 2 * col, 2);
            EXPECT_EQ(v, element(i, r, col)) << "matrix " << i << " row " << r << " col " << col;
          }
  }
}

TEST_F(Programs, LdmatrixBadRowAddressFaults) {
  auto module = load_or_fail("matrix.ptx");
  ASSERT_NE(module, nullptr);
  struct Case {
    const char* name;
    uint32_t row;
    FaultKind expected;
  };
  // Address 8 is inside the array but not on a 16-byte boundary. 1 << 20 is aligned and far past
  // the 4096-byte image, so each case can trigger only one of the two faults.
  const Case cases[] = {
      {"misaligned", 8, FaultKind::MisalignedAddress},
      {"past_the_array", 1u << 20, FaultKind::IllegalAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> rows(32);
    for (int l = 0; l < 32; ++l) rows[l] = 16 * l;
    // Lane 9 addresses row 1 of the second matrix, which is why a form with more than one matrix
    // is launched. The other 31 rows stay valid, so a single bad lane has to be enough for the
    // fault.
    rows[9] = c.row;
    std::vector<uint8_t> image(4096, 0), out(4096, 0);
    std::vector<uint32_t> regs(32 * 4, 0);
    const auto r = runner::launch(*module, "ldmatrix_x4", {1, 1, 1}, {32, 1, 1},
                                  {runner::address(image), image.size(), runner::address(rows),
                                   runner::address(regs), runner::address(out)},
                                  {runner::buffer(image), runner::buffer(rows), runner::buffer(regs),
                                   runner::buffer(out)});
    EXPECT_EQ(r.fault, c.expected) << r.report;
  }
}

}  // namespace
