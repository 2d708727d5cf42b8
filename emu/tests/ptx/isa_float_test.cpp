// Floating-point arithmetic on f32, f64, f16 and bf16 (incl. x2 pairs): rounding modes, ftz,
// saturation, fused multiply-add, NaN rules and the approximate functions.
#include <gtest/gtest.h>

#include "alu_harness.h"

namespace emu::test {
namespace {

using Case = AluCase;

// Feeds floating-point instructions with operands given as raw bits and expects exact result bits,
// so a one-ulp rounding difference shows up in the expected pattern. The tables are split by
// format, and each is instantiated on the same fixture, whose single test body passes the row to
// check_alu_case. Rows choose their own output register, which lets testp predicates sit beside
// f32 results, and packed pairs are read as one 32-bit register. The named constants are f32
// patterns and do not fit the f64 or half tables.
class FloatOps : public ::testing::TestWithParam<Case> {};

// One body covers the three tables; each row is a separate gtest case, so a failing row does not
// keep the others from running.
TEST_P(FloatOps, MatchesIsa) {
  check_alu_case(GetParam());
}

// f32 bit patterns used below.
constexpr uint64_t kOne = 0x3F800000, kTwo = 0x40000000, kThree = 0x40400000, kHalf = 0x3F000000;
constexpr uint64_t kNaN = 0x7FC00000, kInf = 0x7F800000, kMinSub = 0x00000001;
// The next f32 after kOne, hence the upper of the two possible results when kThreeQuarterUlp is
// added to 1.0.
constexpr uint64_t kOnePlusUlp = 0x3F800001;  // 1 + 2^-23
// Lies past the midpoint between 1.0 and its neighbour, so .rn and .rp go up while .rz and .rm go
// down. Exactly half an ulp would be a tie to the even 1.0, and .rn could no longer be told from
// .rz.
constexpr uint64_t kThreeQuarterUlp = 0x33C00000;  // 1.5 * 2^-24 = 0.75 ulp of 1.0

const Case kF32[] = {
    {"add.f32 %f3, %f0, %f1;", {0x3FC00000, 0x40100000}, Out::F32, 0x40700000},          // 1.5 + 2.25 = 3.75
    {"add.rn.f32 %f3, %f0, %f1;", {kOne, kThreeQuarterUlp}, Out::F32, kOnePlusUlp},    // rounds up
    {"add.rz.f32 %f3, %f0, %f1;", {kOne, kThreeQuarterUlp}, Out::F32, kOne},           // truncates
    {"add.rm.f32 %f3, %f0, %f1;", {kOne, kThreeQuarterUlp}, Out::F32, kOne},
    {"add.rp.f32 %f3, %f0, %f1;", {kOne, kThreeQuarterUlp}, Out::F32, kOnePlusUlp},
    {"sub.rm.f32 %f3, %f0, %f1;", {kThreeQuarterUlp, kOne}, Out::F32, 0xBF7FFFFF},       // -(1 - 1.5*2^-24) toward -inf
    {"mul.f32 %f3, %f0, %f1;", {kThree, kHalf}, Out::F32, 0x3FC00000},
    {"mul.rz.f32 %f3, %f0, %f1;", {0x3F800001, 0x3F800001}, Out::F32, 0x3F800002},       // 1+2u+u^2 truncated
    // (1+2^-12)^2 - (1+2^-11) = 2^-24 exactly when fused; an unfused product would round it away.
    {"fma.rn.f32 %f3, %f0, %f1, %f2;", {0x3F800800, 0x3F800800, 0xBF801000}, Out::F32, 0x33800000},
    {"mad.rn.f32 %f3, %f0, %f1, %f2;", {kTwo, kThree, kOne}, Out::F32, 0x40E00000},      // 7
    {"div.rn.f32 %f3, %f0, %f1;", {kOne, kThree}, Out::F32, 0x3EAAAAAB},
    {"div.rz.f32 %f3, %f0, %f1;", {kOne, kThree}, Out::F32, 0x3EAAAAAA},
    {"div.full.f32 %f3, %f0, %f1;", {0x40C00000, kThree}, Out::F32, kTwo},
    {"rcp.rn.f32 %f3, %f0;", {kThree}, Out::F32, 0x3EAAAAAB},
    {"sqrt.rn.f32 %f3, %f0;", {kTwo}, Out::F32, 0x3FB504F3},
    {"min.f32 %f3, %f0, %f1;", {kNaN, kOne}, Out::F32, kOne},                           // NaN operand ignored
    {"min.NaN.f32 %f3, %f0, %f1;", {kNaN, kOne}, Out::F32, 0x7FFFFFFF},                 // canonical NaN
    {"max.f32 %f3, %f0, %f1;", {0xC0000000, kOne}, Out::F32, kOne},
    {"abs.f32 %f3, %f0;", {0xC0000000}, Out::F32, kTwo},
    {"neg.f32 %f3, %f0;", {kTwo}, Out::F32, 0xC0000000},
    {"add.sat.f32 %f3, %f0, %f1;", {0x3F400000, kHalf}, Out::F32, kOne},                // 1.25 -> 1
    {"add.sat.f32 %f3, %f0, %f1;", {0xBF800000, kHalf}, Out::F32, 0},                   // -0.5 -> 0
    {"add.f32 %f3, %f0, %f1;", {kMinSub, 0}, Out::F32, kMinSub},                        // subnormal kept
    {"add.ftz.f32 %f3, %f0, %f1;", {kMinSub, 0}, Out::F32, 0},                          // flushed
    {"ex2.approx.f32 %f3, %f0;", {kThree}, Out::F32, 0x41000000},                       // 8
    {"ex2.approx.ftz.f32 %f3, %f0;", {0xBF800000}, Out::F32, kHalf},
    {"lg2.approx.f32 %f3, %f0;", {0x41000000}, Out::F32, kThree},
    {"rsqrt.approx.f32 %f3, %f0;", {0x40800000}, Out::F32, kHalf},
    {"rcp.approx.ftz.f32 %f3, %f0;", {0x40800000}, Out::F32, 0x3E800000},
    {"tanh.approx.f32 %f3, %f0;", {0}, Out::F32, 0},
    {"sin.approx.f32 %f3, %f0;", {0}, Out::F32, 0},
    {"cos.approx.f32 %f3, %f0;", {0}, Out::F32, kOne},
    {"copysign.f32 %f3, %f0, %f1;", {0xBF800000, kTwo}, Out::F32, 0xC0000000},           // sign of a
    {"testp.notanumber.f32 %p3, %f0;", {kNaN}, Out::P, 1},
    {"testp.subnormal.f32 %p3, %f0;", {kMinSub}, Out::P, 1},
    {"testp.finite.f32 %p3, %f0;", {kInf}, Out::P, 0},
    {"testp.infinite.f32 %p3, %f0;", {kInf}, Out::P, 1},
};
INSTANTIATE_TEST_SUITE_P(F32, FloatOps, ::testing::ValuesIn(kF32));

// 1/3 has no exact f64 form, and its nearest value lies below it, so .rn ends in 5 and .rp in 6.
// In f32 the nearest value lies above instead, which is why the div.rn row there ends in B.
const Case kF64[] = {
    {"mul.rn.f64 %fd3, %fd0, %fd1;", {0x3FF8000000000000, 0x4000000000000000}, Out::F64, 0x4008000000000000},
    {"div.rn.f64 %fd3, %fd0, %fd1;", {0x3FF0000000000000, 0x4008000000000000}, Out::F64, 0x3FD5555555555555},
    {"div.rp.f64 %fd3, %fd0, %fd1;", {0x3FF0000000000000, 0x4008000000000000}, Out::F64, 0x3FD5555555555556},
    {"sqrt.rn.f64 %fd3, %fd0;", {0x4010000000000000}, Out::F64, 0x4000000000000000},
    {"fma.rn.f64 %fd3, %fd0, %fd1, %fd2;", {0x4000000000000000, 0x4008000000000000, 0xBFF0000000000000}, Out::F64,
     0x4014000000000000},  // 2*3-1 = 5
    {"rcp.rn.f64 %fd3, %fd0;", {0x4010000000000000}, Out::F64, 0x3FD0000000000000},
    {"max.f64 %fd3, %fd0, %fd1;", {0x7FF8000000000000, 0x4000000000000000}, Out::F64, 0x4000000000000000},
    {"neg.f64 %fd3, %fd0;", {0x4000000000000000}, Out::F64, 0xC000000000000000},
};
INSTANTIATE_TEST_SUITE_P(F64, FloatOps, ::testing::ValuesIn(kF64));

// The f16 spacing at 1.0 is 2^-10, so 0x1000, which is 2^-11, makes an exact tie. The x2 rows work
// on each half alone: in the fma row the high half is 2 * 2 + 1 = 5 (0x40A0) and the low half 1 *
// 2 + 0 = 2 (0x4000). .relu only cuts off values below 0, whereas .sat also limits the top to 1.
const Case kHalfs[] = {
    {"add.f16 %h3, %h0, %h1;", {0x3C00, 0x3C00}, Out::H16, 0x4000},                     // 1 + 1
    {"add.f16 %h3, %h0, %h1;", {0x3C00, 0x1000}, Out::H16, 0x3C00},                     // tie -> even (1.0)
    {"add.f16 %h3, %h0, %h1;", {0x3C01, 0x1000}, Out::H16, 0x3C02},                     // tie -> even (up)
    {"mul.f16 %h3, %h0, %h1;", {0x4000, 0x3800}, Out::H16, 0x3C00},                     // 2 * 0.5
    {"fma.rn.f16 %h3, %h0, %h1, %h2;", {0x3C00, 0x3C00, 0x3C00}, Out::H16, 0x4000},
    {"sub.f16 %h3, %h0, %h1;", {0x3C00, 0x4000}, Out::H16, 0xBC00},
    {"max.f16 %h3, %h0, %h1;", {0x3C00, 0xBC00}, Out::H16, 0x3C00},
    {"add.sat.f16 %h3, %h0, %h1;", {0x3C00, 0x3C00}, Out::H16, 0x3C00},                 // clamps to 1
    {"add.f16x2 %r3, %r0, %r1;", {0x3C004000, 0x3C003C00}, Out::R32, 0x40004200},       // {2,1}+{1,1} = {3,2}
    {"mul.f16x2 %r3, %r0, %r1;", {0x40004000, 0x3800BC00}, Out::R32, 0x3C00C000},       // {2*-1, 2*0.5}
    {"abs.f16x2 %r3, %r0;", {0xBC00BC00}, Out::R32, 0x3C003C00},
    {"add.bf16 %h3, %h0, %h1;", {0x3F80, 0x3F80}, Out::H16, 0x4000},
    {"add.bf16 %h3, %h0, %h1;", {0x3F80, 0x3B80}, Out::H16, 0x3F80},                    // 1 + 2^-8: tie -> even
    {"fma.rn.bf16x2 %r3, %r0, %r1, %r2;", {0x40003F80, 0x40004000, 0x3F800000}, Out::R32, 0x40A04000},  // {1*2+0, 2*2+1}
    {"neg.bf16 %h3, %h0;", {0x3F80}, Out::H16, 0xBF80},
    {"fma.rn.relu.f16 %h3, %h0, %h1, %h2;", {0x3C00, 0xBC00, 0}, Out::H16, 0},          // -1 clamps to 0
    {"ex2.approx.f16 %h3, %h0;", {0x4000}, Out::H16, 0x4400},                           // 2^2 = 4
};
INSTANTIATE_TEST_SUITE_P(Half, FloatOps, ::testing::ValuesIn(kHalfs));

}  // namespace
}  // namespace emu::test
