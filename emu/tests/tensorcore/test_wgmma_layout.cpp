// Every swizzle mode and both majors of the shared-memory operands, read through
// wgmma_execute and wgmma_footprint and compared with the ISA placement of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "isa_layouts.h"
#include "tensorcore.h"
#include "wgmma_harness.h"

namespace {

using emu::tc::MmaType;
using emu::tc::WgmmaForm;

constexpr uint32_t kBase = 2048;  // keeps every swizzle pattern on its boundary

// A canonical placement of an MN x 16 operand with gaps between the pieces, so that a
// mixed-up LBO/SBO or a wrong atom size lands on the wrong data.
isa::Placement placement(int swizzle, bool mn_major, int mn_extent) {
  isa::Placement p;
  p.start = kBase;
  p.swizzle = swizzle;
  p.mn_major = mn_major;
  const uint32_t w = uint32_t(swizzle);
  if (swizzle == 0 && !mn_major) {
    p.lbo = 128;  // the two K core matrices of 8 rows side by side
    p.sbo = 256 + 128;  // then the next 8 rows, after a gap
  } else if (swizzle == 0) {
    p.sbo = 128;                            // core matrices along MN contiguous
    p.lbo = uint32_t(mn_extent / 8) * 128 + 256;  // second K half after all of them and a gap
  } else if (!mn_major) {
    p.lbo = 16;  // unused by swizzled K-major layouts
    p.sbo = 8 * w * 2;  // atoms of 8 rows, one atom of gap between them
  } else {
    p.sbo = 8 * w;      // the K=8..15 atom right after the K=0..7 atom
    p.lbo = 8 * w * 3;  // next MN atom after both, plus a gap
  }
  return p;
}

uint32_t footprint_size(const isa::Placement& p, int mn_extent) {
  uint32_t end = 0;
  for (int i = 0; i < mn_extent; ++i)
    for (int k = 0; k < 16; ++k) end = std::max(end, isa::element_address(p, i, k) + 2);
  return end;
}

struct BCase {
  int n;
  int swizzle;
  bool mn_major;
};

std::string b_case_name(const testing::TestParamInfo<BCase>& info) {
  return "n" + std::to_string(info.param.n) + "_sw" + std::to_string(info.param.swizzle) +
         (info.param.mn_major ? "_mn" : "_k");
}

std::vector<BCase> b_cases() {
  std::vector<BCase> cases;
  for (int n : {8, 16, 24, 64, 128, 256})
    for (int swizzle : {0, 32, 64, 128})
      for (bool mn : {false, true}) cases.push_back({n, swizzle, mn});
  return cases;
}

class OperandB : public testing::TestWithParam<BCase> {};

// A = [I16; 0] from registers, so D rows 0..15 are B's 16 K rows.
TEST_P(OperandB, ReadsEveryElementWhereTheLayoutPutsIt) {
  const BCase c = GetParam();
  const isa::Placement p = placement(c.swizzle, c.mn_major, c.n);
  std::vector<uint8_t> smem(footprint_size(p, c.n) + 64, 0xff);
  harness::fill_operand(smem, p, c.n, [](int i, int k) {
    return isa::f16_bits(harness::distinct_value(i * 16 + k));
  });
  WgmmaForm form;
  form.n = c.n;
  form.a_type = MmaType::F16;
  form.a_from_registers = true;
  form.imm_trans_b = c.mn_major ? 1 : 0;
  const auto a_regs = harness::pack_a([](int r, int k) { return isa::f16_bits(r == k ? 1.f : 0.f); });
  std::vector<uint32_t> d_regs(128 * c.n / 2, 0);
  std::string error;
  ASSERT_TRUE(emu::tc::wgmma_execute(form, {smem.data(), uint32_t(smem.size())}, 0,
                                     isa::encode_descriptor(p), a_regs.data(), d_regs.data(),
                                     false, &error))
      << error;
  const auto d = harness::unpack_d(form, d_regs);
  for (int m = 0; m < 64; ++m)
    for (int j = 0; j < c.n; ++j) {
      const float expected = m < 16 ? harness::distinct_value(j * 16 + m) : 0.f;
      ASSERT_EQ(d[m * c.n + j], expected) << "D row " << m << " col " << j;
    }

  // The footprint is exactly B's 16-byte units, merged into ranges.
  std::set<uint32_t> units;
  for (int i = 0; i < c.n; ++i)
    for (int k = 0; k < 16; ++k) units.insert(isa::element_address(p, i, k) & ~15u);
  std::vector<emu::tc::ByteRange> ranges;
  ASSERT_TRUE(emu::tc::wgmma_footprint(form, 0, isa::encode_descriptor(p), uint32_t(smem.size()),
                                       &ranges, &error))
      << error;
  std::set<uint32_t> covered;
  for (size_t r = 0; r < ranges.size(); ++r) {
    if (r > 0) EXPECT_GT(ranges[r].begin, ranges[r - 1].end) << "ranges not merged or sorted";
    for (uint32_t u = ranges[r].begin; u < ranges[r].end; u += 16) covered.insert(u);
  }
  EXPECT_EQ(covered, units);
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, OperandB, testing::ValuesIn(b_cases()), b_case_name);

struct ACase {
  int swizzle;
  bool mn_major;
};

class OperandA : public testing::TestWithParam<ACase> {};

// B = I16 (K-major, no swizzle), so D = A for the 64 x 16 tile.
TEST_P(OperandA, ReadsEveryElementWhereTheLayoutPutsIt) {
  const ACase c = GetParam();
  const isa::Placement pa = placement(c.swizzle, c.mn_major, 64);
  isa::Placement pb = placement(0, false, 16);
  pb.start = (footprint_size(pa, 64) + 1023) / 1024 * 1024;
  std::vector<uint8_t> smem(footprint_size(pb, 16), 0xff);
  harness::fill_operand(smem, pa, 64, [](int i, int k) {
    return isa::f16_bits(harness::distinct_value(i * 16 + k));
  });
  harness::fill_operand(smem, pb, 16, [](int n, int k) { return isa::f16_bits(n == k ? 1.f : 0.f); });
  WgmmaForm form;
  form.n = 16;
  form.a_type = MmaType::F16;
  form.imm_trans_a = c.mn_major ? 1 : 0;
  std::vector<uint32_t> d_regs(128 * 8, 0);
  std::string error;
  ASSERT_TRUE(emu::tc::wgmma_execute(form, {smem.data(), uint32_t(smem.size())},
                                     isa::encode_descriptor(pa), isa::encode_descriptor(pb),
                                     nullptr, d_regs.data(), false, &error))
      << error;
  const auto d = harness::unpack_d(form, d_regs);
  for (int m = 0; m < 64; ++m)
    for (int k = 0; k < 16; ++k)
      ASSERT_EQ(d[m * 16 + k], harness::distinct_value(m * 16 + k)) << "A row " << m << " k " << k;

  std::set<uint32_t> units;
  for (int i = 0; i < 64; ++i)
    for (int k = 0; k < 16; ++k) units.insert(isa::element_address(pa, i, k) & ~15u);
  for (int i = 0; i < 16; ++i)
    for (int k = 0; k < 16; ++k) units.insert(isa::element_address(pb, i, k) & ~15u);
  std::vector<emu::tc::ByteRange> ranges;
  ASSERT_TRUE(emu::tc::wgmma_footprint(form, isa::encode_descriptor(pa), isa::encode_descriptor(pb),
                                       uint32_t(smem.size()), &ranges, &error))
      << error;
  std::set<uint32_t> covered;
  for (const auto& r : ranges)
    for (uint32_t u = r.begin; u < r.end; u += 16) covered.insert(u);
  EXPECT_EQ(covered, units);
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, OperandA,
                         testing::Values(ACase{0, false}, ACase{0, true}, ACase{32, false},
                                         ACase{32, true}, ACase{64, false}, ACase{64, true},
                                         ACase{128, false}, ACase{128, true}),
                         [](const testing::TestParamInfo<ACase>& info) {
                           return "sw" + std::to_string(info.param.swizzle) +
                                  (info.param.mn_major ? "_mn" : "_k");
                         });

// A and B over the same bytes (a 64 x 16 tile multiplied by its own transpose): the footprint
// lists each byte once.
TEST(OperandFootprint, OverlappingOperandsAreMerged) {
  const isa::Placement p = placement(128, false, 64);
  std::set<uint32_t> units;
  for (int i = 0; i < 64; ++i)
    for (int k = 0; k < 16; ++k) units.insert(isa::element_address(p, i, k) & ~15u);
  WgmmaForm form;
  form.n = 64;
  std::vector<emu::tc::ByteRange> ranges;
  std::string error;
  ASSERT_TRUE(emu::tc::wgmma_footprint(form, isa::encode_descriptor(p), isa::encode_descriptor(p), 1 << 16,
                                       &ranges, &error))
      << error;
  size_t bytes = 0;
  for (size_t r = 0; r < ranges.size(); ++r) {
    if (r > 0) EXPECT_GT(ranges[r].begin, ranges[r - 1].end);
    bytes += ranges[r].end - ranges[r].begin;
  }
  EXPECT_EQ(bytes, units.size() * 16);
  EXPECT_EQ(ranges.front().begin, *units.begin());
  EXPECT_EQ(ranges.back().end, *units.rbegin() + 16);
}

// A pattern that starts off its boundary is read correctly when the base offset names the
// pattern start's 128-byte row, as the descriptor format prescribes.
TEST(OperandBaseOffset, UnalignedPatternWithBaseOffset) {
  for (int swizzle : {32, 64, 128}) {
    for (uint32_t row : {1u, 3u, 6u}) {
      SCOPED_TRACE("swizzle " + std::to_string(swizzle) + " pattern row " + std::to_string(row));
      isa::Placement p = placement(swizzle, false, 64);
      p.start = kBase + 128 * (row % (uint32_t(swizzle) / 16));
      const uint32_t base_offset = (p.start >> 7) & 7;
      std::vector<uint8_t> smem(footprint_size(p, 64) + 64, 0);
      harness::fill_operand(smem, p, 64, [](int i, int k) {
        return isa::f16_bits(harness::distinct_value(i * 16 + k));
      });
      WgmmaForm form;
      form.n = 64;
      form.a_type = MmaType::F16;
      form.a_from_registers = true;
      const auto a_regs = harness::pack_a([](int r, int k) { return isa::f16_bits(r == k ? 1.f : 0.f); });
      std::vector<uint32_t> d_regs(128 * 32, 0);
      std::string error;
      ASSERT_TRUE(emu::tc::wgmma_execute(form, {smem.data(), uint32_t(smem.size())}, 0,
                                         isa::encode_descriptor(p, base_offset), a_regs.data(),
                                         d_regs.data(), false, &error))
          << error;
      const auto d = harness::unpack_d(form, d_regs);
      for (int m = 0; m < 16; ++m)
        for (int j = 0; j < 64; ++j)
          ASSERT_EQ(d[m * 64 + j], harness::distinct_value(j * 16 + m)) << m << "," << j;
    }
  }
}

}  // namespace
