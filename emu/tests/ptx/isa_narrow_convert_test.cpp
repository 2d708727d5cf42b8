// 8-bit float conversions (E4M3/E5M2 pairs from f32 and f16x2, back to f16x2), f32 -> tf32 and
// cvt.pack.sat:
// boundary values, rounding ties, subnormals, infinities, NaN, saturation and .relu, each
// computed by hand from the formats' definitions.
#include <gtest/gtest.h>

#include "alu_harness.h"

namespace emu::test {
namespace {

using Case = AluCase;

class NarrowConvert : public ::testing::TestWithParam<Case> {};
TEST_P(NarrowConvert, MatchesIsa) { check_alu_case(GetParam()); }

constexpr uint64_t kInf = 0x7F800000, kNegInf = 0xFF800000, kNan = 0x7FC00000;

// Two f32 inputs, a -> upper byte, b -> lower byte.
const Case kFromF32[] = {
    {"cvt.rn.satfinite.e4m3x2.f32 %h3, %f0, %f1;", {f32b(1.0f), f32b(-2.0f)}, Out::H16, 0x38C0},
    {"cvt.rn.satfinite.e4m3x2.f32 %h3, %f0, %f1;", {f32b(448.0f), f32b(464.0f)}, Out::H16, 0x7E7E},  // max; tie above max
    {"cvt.rn.satfinite.e4m3x2.f32 %h3, %f0, %f1;", {f32b(1e6f), f32b(-1e6f)}, Out::H16, 0x7EFE},
    {"cvt.rn.satfinite.e4m3x2.f32 %h3, %f0, %f1;", {kInf, kNegInf}, Out::H16, 0x7EFE},  // no inf in E4M3
    {"cvt.rn.satfinite.e4m3x2.f32 %h3, %f0, %f1;", {kNan, f32b(0.0f)}, Out::H16, 0x7F00},
    {"cvt.rn.satfinite.e4m3x2.f32 %h3, %f0, %f1;", {f32b(1.0625f), f32b(1.1875f)}, Out::H16, 0x383A},  // ties to even
    {"cvt.rn.satfinite.e4m3x2.f32 %h3, %f0, %f1;", {f32b(1.0626f), f32b(-0.0f)}, Out::H16, 0x3980},
    // Subnormals: 2^-9 is the smallest; 2^-10 ties to 0; 1.5*2^-9 ties to 2*2^-9; 7.5*2^-9
    // ties up into the smallest normal 2^-6.
    {"cvt.rn.satfinite.e4m3x2.f32 %h3, %f0, %f1;", {f32b(0x1p-9f), f32b(0x1p-10f)}, Out::H16, 0x0100},
    {"cvt.rn.satfinite.e4m3x2.f32 %h3, %f0, %f1;", {f32b(0x3p-10f), f32b(0xFp-10f)}, Out::H16, 0x0208},
    {"cvt.rn.satfinite.e4m3x2.f32 %h3, %f0, %f1;", {f32b(0x7p-9f), f32b(0x1p-6f)}, Out::H16, 0x0708},
    {"cvt.rn.satfinite.relu.e4m3x2.f32 %h3, %f0, %f1;", {f32b(-2.0f), f32b(3.0f)}, Out::H16, 0x0044},
    {"cvt.rn.satfinite.relu.e4m3x2.f32 %h3, %f0, %f1;", {kNan, kNegInf}, Out::H16, 0x7F00},
    {"cvt.rn.satfinite.e5m2x2.f32 %h3, %f0, %f1;", {f32b(1.0f), f32b(-57344.0f)}, Out::H16, 0x3CFB},
    // 61440 ties between the max 57344 (odd) and 65536 (inf, even): rounds to inf, saturates.
    {"cvt.rn.satfinite.e5m2x2.f32 %h3, %f0, %f1;", {f32b(61440.0f), kInf}, Out::H16, 0x7B7B},
    {"cvt.rn.satfinite.e5m2x2.f32 %h3, %f0, %f1;", {kNan, kNegInf}, Out::H16, 0x7FFB},
    {"cvt.rn.satfinite.e5m2x2.f32 %h3, %f0, %f1;", {f32b(1.125f), f32b(1.375f)}, Out::H16, 0x3C3E},
    {"cvt.rn.satfinite.e5m2x2.f32 %h3, %f0, %f1;", {f32b(0x1p-16f), f32b(0x1p-17f)}, Out::H16, 0x0100},
    {"cvt.rn.satfinite.e5m2x2.f32 %h3, %f0, %f1;", {f32b(0x3p-17f), f32b(0x1p-14f)}, Out::H16, 0x0204},
    // A 32-bit destination receives the pair zero-extended.
    {"cvt.rn.satfinite.e4m3x2.f32 %r3, %f0, %f1;", {f32b(-448.0f), f32b(0.5f)}, Out::R32, 0xFE30},
};
INSTANTIATE_TEST_SUITE_P(FromF32, NarrowConvert, ::testing::ValuesIn(kFromF32));

// f16x2 source: upper half -> upper byte; each half rounds once, from its exact value.
const Case kFromF16x2[] = {
    {"cvt.rn.satfinite.e4m3x2.f16x2 %h3, %r0;", {0x3C005F00}, Out::H16, 0x387E},  // 1, 448
    {"cvt.rn.satfinite.e4m3x2.f16x2 %h3, %r0;", {0x7C00FE00}, Out::H16, 0x7E7F},  // inf, NaN
    {"cvt.rn.satfinite.e4m3x2.f16x2 %h3, %r0;", {0x3C403C41}, Out::H16, 0x3839},  // 1.0625 tie, just above
    {"cvt.rn.satfinite.e4m3x2.f16x2 %h3, %r0;", {0x00011800}, Out::H16, 0x0001},  // 2^-24 -> 0, 2^-9
    {"cvt.rn.satfinite.e5m2x2.f16x2 %h3, %r0;", {0x7BFFC100}, Out::H16, 0x7BC1},  // 65504 saturates; -2.5 exact
    {"cvt.rn.satfinite.e5m2x2.f16x2 %h3, %r0;", {0x3C803D80}, Out::H16, 0x3C3E},  // 1.125 tie -> 1, 1.375 -> 1.5
    {"cvt.rn.satfinite.relu.e5m2x2.f16x2 %h3, %r0;", {0xBC007E00}, Out::H16, 0x007F},
};
INSTANTIATE_TEST_SUITE_P(FromF16x2, NarrowConvert, ::testing::ValuesIn(kFromF16x2));

// Widening is exact: upper byte -> upper half.
const Case kToF16x2[] = {
    {"cvt.rn.f16x2.e4m3x2 %r3, %h0;", {0x387E}, Out::R32, 0x3C005F00},
    {"cvt.rn.f16x2.e4m3x2 %r3, %h0;", {0x0108}, Out::R32, 0x18002400},  // 2^-9 (subnormal), 2^-6
    {"cvt.rn.f16x2.e4m3x2 %r3, %h0;", {0x7FFF}, Out::R32, 0x7FFF7FFF},  // both NaN encodings
    {"cvt.rn.f16x2.e4m3x2 %r3, %h0;", {0x80F7}, Out::R32, 0x8000DB80},  // -0, -(1.875 * 2^7) = -240
    {"cvt.rn.relu.f16x2.e4m3x2 %r3, %h0;", {0xC040}, Out::R32, 0x00004000},
    {"cvt.rn.f16x2.e5m2x2 %r3, %h0;", {0x7C01}, Out::R32, 0x7C000100},  // inf, 2^-16
    {"cvt.rn.f16x2.e5m2x2 %r3, %h0;", {0x7DFB}, Out::R32, 0x7FFFFB00},  // NaN, -57344
};
INSTANTIATE_TEST_SUITE_P(ToF16x2, NarrowConvert, ::testing::ValuesIn(kToF16x2));

const Case kPackSat[] = {
    {"cvt.pack.sat.s16.s32 %r3, %r0, %r1;", {40000, uint32_t(-40000)}, Out::R32, 0x7FFF8000},
    {"cvt.pack.sat.s16.s32 %r3, %r0, %r1;", {uint32_t(-3), 1234}, Out::R32, 0xFFFD04D2},
    {"cvt.pack.sat.u16.s32 %r3, %r0, %r1;", {uint32_t(-5), 70000}, Out::R32, 0x0000FFFF},
    {"cvt.pack.sat.u8.s32.b32 %r3, %r0, %r1, %r2;", {300, uint32_t(-1), 0x12345678}, Out::R32, 0x5678FF00},
    {"cvt.pack.sat.s8.s32.b32 %r3, %r0, %r1, %r2;", {uint32_t(-200), 100, 0xABCD}, Out::R32, 0xABCD8064},
    {"cvt.pack.sat.s8.s32.b32 %r3, %r0, %r1, %r2;", {127, uint32_t(-128), 0}, Out::R32, 0x00007F80},
};
INSTANTIATE_TEST_SUITE_P(PackSat, NarrowConvert, ::testing::ValuesIn(kPackSat));

// f32 -> tf32 keeps 10 mantissa bits: 1 + 2^-11 is the tie between 1 and 1 + 2^-10.
const Case kToTf32[] = {
    {"cvt.rna.tf32.f32 %r3, %f0;", {0x3F801000}, Out::R32, 0x3F802000},  // tie away from zero
    {"cvt.rn.tf32.f32 %r3, %f0;", {0x3F801000}, Out::R32, 0x3F800000},   // tie to even
    {"cvt.rn.tf32.f32 %r3, %f0;", {0x3F803000}, Out::R32, 0x3F804000},   // tie to even (up)
    {"cvt.rz.tf32.f32 %r3, %f0;", {0xBF803FFF}, Out::R32, 0xBF802000},
    {"cvt.rna.tf32.f32 %r3, %f0;", {0x7F7FFFFF}, Out::R32, 0x7F800000},  // rounds past the max
    {"cvt.rna.satfinite.tf32.f32 %r3, %f0;", {0x7F7FFFFF}, Out::R32, 0x7F7FE000},
    {"cvt.rn.satfinite.tf32.f32 %r3, %f0;", {kNegInf}, Out::R32, 0xFF7FE000},
    {"cvt.rna.tf32.f32 %r3, %f0;", {0xFFC00001}, Out::R32, 0x7FFFFFFF},
    {"cvt.rn.relu.tf32.f32 %r3, %f0;", {0xC0000000}, Out::R32, 0},
    {"cvt.rna.tf32.f32 %r3, %f0;", {0x00001000}, Out::R32, 0x00002000},  // subnormal tie
};
INSTANTIATE_TEST_SUITE_P(ToTf32, NarrowConvert, ::testing::ValuesIn(kToTf32));

// Forms the ISA does not have for sm_90 fail to load, naming what is missing.
TEST(NarrowConvertForms, InvalidFormsFailToLoad) {
  const struct {
    const char* inst;
    const char* message;
  } cases[] = {
      {"cvt.rn.e4m3x2.f32 %h3, %f0, %f1;", "satfinite"},
      {"cvt.rz.satfinite.e4m3x2.f32 %h3, %f0, %f1;", ".rn"},
      {"cvt.rn.satfinite.e4m3x2.bf16x2 %h3, %r0;", ".f16x2"},
      {"cvt.rn.satfinite.f16x2.e5m2x2 %r3, %h0;", "satfinite"},
      {"cvt.rn.satfinite.e4m3x2.f32 %h3, %f0;", "operand"},
      {"cvt.pack.sat.u8.s32 %r3, %r0, %r1;", "operand c"},
      {"cvt.pack.sat.s16.s32.b32 %r3, %r0, %r1, %r2;", "no .b32"},
      {"cvt.pack.u16.s32 %r3, %r0, %r1;", ".sat"},
      {"cvt.rn.satfinite.e2m1x2.f32 %h3, %f0, %f1;", "e4m3x2"},
      {"cvt.rm.tf32.f32 %r3, %f0;", ".rna"},
      {"cvt.rna.tf32.f16 %r3, %h0;", ".f32"},
  };
  const uint64_t in[3] = {0, 0, 0};
  for (const auto& c : cases) {
    const AluResult r = run_alu(c.inst, in, Out::R32);
    EXPECT_FALSE(r.ok) << c.inst;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << c.inst << ": " << r.error;
  }
}

}  // namespace
}  // namespace emu::test
