// Conversions (cvt between integer and float types incl. f16/bf16 and packed pairs, integer
// rounding modes, saturation), moves with vector pack/unpack, comparisons and selects.
#include <gtest/gtest.h>

#include "alu_harness.h"

namespace emu::test {
namespace {

using Case = AluCase;

// Runs one emulated PTX instruction per row and compares its result with a fixed bit pattern. A
// row holds the instruction text, the raw input bits, the output register to look at and the bits
// expected there. ValuesIn turns the rows into gtest parameters, and the MatchesIsa bodies hand
// them to check_alu_case. Inputs pair by position with the registers numbered 0, 1 and 2 in the
// text, and results land in register 3, or in %p4 for Out::P4. The tables are constant, so rows
// share no state here.
class ConvertOps : public ::testing::TestWithParam<Case> {};
// Same parameter type and body as ConvertOps, but a fixture of its own gives compares and selects
// a separate suite name, so a gtest filter on CompareOps runs them without the conversions.
class CompareOps : public ::testing::TestWithParam<Case> {};

TEST_P(ConvertOps, MatchesIsa) { check_alu_case(GetParam()); }
TEST_P(CompareOps, MatchesIsa) { check_alu_case(GetParam()); }

const Case kFloatNarrowing[] = {
    {"cvt.rn.f16.f32 %h3, %f0;", {0x3F800000}, Out::H16, 0x3C00},
    {"cvt.rn.f16.f32 %h3, %f0;", {0x477FF000}, Out::H16, 0x7C00},     // 65520: tie rounds to 65536 = inf
    {"cvt.rn.f16.f32 %h3, %f0;", {0x477FEF00}, Out::H16, 0x7BFF},     // 65519 -> 65504
    {"cvt.rz.f16.f32 %h3, %f0;", {0x477FF000}, Out::H16, 0x7BFF},     // toward zero stays finite
    {"cvt.rn.f16.f32 %h3, %f0;", {0x33000000}, Out::H16, 0x0000},     // 2^-25: tie between 0 and 2^-24
    {"cvt.rn.f16.f32 %h3, %f0;", {0x33000001}, Out::H16, 0x0001},     // just above the tie
    {"cvt.rn.f16.f32 %h3, %f0;", {0xC0490FDB}, Out::H16, 0xC248},     // -pi
    {"cvt.rn.bf16.f32 %h3, %f0;", {0x3F808000}, Out::H16, 0x3F80},    // tie -> even
    {"cvt.rn.bf16.f32 %h3, %f0;", {0x3F818000}, Out::H16, 0x3F82},    // tie -> even (up)
    {"cvt.rn.bf16.f32 %h3, %f0;", {0x3F808001}, Out::H16, 0x3F81},
    {"cvt.rz.bf16.f32 %h3, %f0;", {0x3F80FFFF}, Out::H16, 0x3F80},
    {"cvt.f32.f16 %f3, %h0;", {0x0001}, Out::F32, 0x33800000},         // smallest subnormal 2^-24
    {"cvt.f32.f16 %f3, %h0;", {0x7C00}, Out::F32, 0x7F800000},
    {"cvt.f32.bf16 %f3, %h0;", {0xC0A0}, Out::F32, 0xC0A00000},        // -5
    {"cvt.rn.f16x2.f32 %r3, %f0, %f1;", {0x3F800000, 0x40000000}, Out::R32, 0x3C004000},   // a -> upper half
    {"cvt.rn.bf16x2.f32 %r3, %f0, %f1;", {0x3F800000, 0xC0000000}, Out::R32, 0x3F80C000},
    {"cvt.rn.relu.bf16x2.f32 %r3, %f0, %f1;", {0xBF800000, 0x40400000}, Out::R32, 0x00004040},
    {"cvt.rn.satfinite.f16x2.f32 %r3, %f0, %f1;", {0x7F800000, 0x3F800000}, Out::R32, 0x7BFF3C00},
    {"cvt.rn.f32.f64 %f3, %fd0;", {0x3FD5555555555555}, Out::F32, 0x3EAAAAAB},
    // 1 + 2^-11 + 2^-40 lies just above the f16 tie at 1 + 2^-11: one rounding gives 1 + 2^-10
    // (rounding to float first would land on the tie and round to even, 1.0).
    {"cvt.rn.f16.f64 %h3, %fd0;", {0x3FF0020000001000}, Out::H16, 0x3C01},
    {"cvt.rz.f16.f64 %h3, %fd0;", {0x3FF0020000001000}, Out::H16, 0x3C00},
    {"cvt.rz.f32.f64 %f3, %fd0;", {0x3FD5555555555555}, Out::F32, 0x3EAAAAAA},
    {"cvt.f64.f32 %fd3, %f0;", {0x3EAAAAAB}, Out::F64, 0x3FD5555560000000},
    {"cvt.rni.f32.f32 %f3, %f0;", {0x40200000}, Out::F32, 0x40000000},  // 2.5 -> 2
    {"cvt.rzi.f32.f32 %f3, %f0;", {0xC02CCCCD}, Out::F32, 0xC0000000},  // -2.7 -> -2
    {"cvt.sat.f32.f32 %f3, %f0;", {0x3FC00000}, Out::F32, 0x3F800000},  // 1.5 -> 1
};
// Rows are numbered from zero in the test name, as in FloatFormats/ConvertOps.MatchesIsa/0, so a
// row inserted in the middle renumbers those after it. A table without such a line runs no test.
INSTANTIATE_TEST_SUITE_P(FloatFormats, ConvertOps, ::testing::ValuesIn(kFloatNarrowing));

// Out-of-range values stop at the nearest limit of the target type, but NaN has no nearest limit
// and gives 0. In the other direction, f32 values from 2^24 upward are 2 apart, so 16777217 lies
// midway between 0x4B800000 and 0x4B800001: .rn takes the even pattern, .rp the upper one.
const Case kIntFloat[] = {
    {"cvt.rzi.s32.f32 %r3, %f0;", {0xC02CCCCD}, Out::R32, 0xFFFFFFFE},  // -2.7 -> -2
    {"cvt.rni.s32.f32 %r3, %f0;", {0x40200000}, Out::R32, 2},           // 2.5 -> 2 (even)
    {"cvt.rni.s32.f32 %r3, %f0;", {0x40600000}, Out::R32, 4},           // 3.5 -> 4
    {"cvt.rmi.s32.f32 %r3, %f0;", {0xC0200000}, Out::R32, 0xFFFFFFFD},  // -2.5 -> -3
    {"cvt.rpi.u32.f32 %r3, %f0;", {0x40066666}, Out::R32, 3},           // 2.1 -> 3
    {"cvt.rzi.s32.f32 %r3, %f0;", {0x4F32D05E}, Out::R32, 0x7FFFFFFF},  // 3e9 saturates
    {"cvt.rzi.u32.f32 %r3, %f0;", {0xC0A00000}, Out::R32, 0},           // -5 saturates to 0
    {"cvt.rzi.s32.f32 %r3, %f0;", {0x7FC00000}, Out::R32, 0},           // NaN -> 0
    {"cvt.rzi.s64.f64 %rd3, %fd0;", {0xC6293E5939A08CEA}, Out::R64, 0x8000000000000000},  // -1e30
    {"cvt.rn.f32.s32 %f3, %r0;", {0xFFFFFFFD}, Out::F32, 0xC0400000},   // -3
    {"cvt.rn.f32.u64 %f3, %rd0;", {16777217}, Out::F32, 0x4B800000},    // 2^24+1: tie -> even
    {"cvt.rp.f32.u64 %f3, %rd0;", {16777217}, Out::F32, 0x4B800001},
    {"cvt.rn.f64.s64 %fd3, %rd0;", {0xFFFFFFFFFFFFFFFF}, Out::F64, 0xBFF0000000000000},
    {"cvt.rn.f16.s32 %h3, %r0;", {3}, Out::H16, 0x4200},
};
INSTANTIATE_TEST_SUITE_P(IntFloat, ConvertOps, ::testing::ValuesIn(kIntFloat));

// The source type decides how a value widens: 0x8000 becomes 0xFFFF8000 from s16 but stays 0x8000
// from u16. Narrowing without .sat keeps the low bits, so 0x12345 becomes 0x2345; with .sat the
// value is clamped first, so 300 becomes 255 and -5 becomes 0 for u8. The 8-bit results are read
// through a 16-bit register, so their extension is checked too.
const Case kIntInt[] = {
    {"cvt.s32.s16 %r3, %h0;", {0x8000}, Out::R32, 0xFFFF8000},
    {"cvt.u32.u16 %r3, %h0;", {0x8000}, Out::R32, 0x8000},
    {"cvt.u16.u32 %h3, %r0;", {0x12345}, Out::H16, 0x2345},
    {"cvt.s64.s32 %rd3, %r0;", {0xFFFFFFFF}, Out::R64, 0xFFFFFFFFFFFFFFFF},
    {"cvt.u64.u32 %rd3, %r0;", {0xFFFFFFFF}, Out::R64, 0xFFFFFFFF},
    {"cvt.u32.u64 %r3, %rd0;", {0x1122334455667788}, Out::R32, 0x55667788},
    {"cvt.sat.u8.s32 %h3, %r0;", {300}, Out::H16, 255},
    {"cvt.sat.u8.s32 %h3, %r0;", {0xFFFFFFFB}, Out::H16, 0},
    {"cvt.sat.s8.s32 %h3, %r0;", {0xFFFFFED4}, Out::H16, 0xFF80},       // -300 -> -128, sign-extended
    {"cvt.sat.s32.u32 %r3, %r0;", {0x80000000}, Out::R32, 0x7FFFFFFF},
    {"cvt.sat.u32.s64 %r3, %rd0;", {0x100000000}, Out::R32, 0xFFFFFFFF},
};
INSTANTIATE_TEST_SUITE_P(IntInt, ConvertOps, ::testing::ValuesIn(kIntInt));

// Brace lists put the first element in the low bits, the reverse of the f16x2 conversions above,
// where the first source fills the upper half. Swapping the destination names lets register 3
// receive either part: for 0x1234567890ABCDEF it gets 0x90ABCDEF when listed first and 0x12345678
// when listed second. Rows whose text reads no numbered register still carry a {0} input.
const Case kMoves[] = {
    {"mov.b32 %r3, {%h0, %h1};", {0x1111, 0x2222}, Out::R32, 0x22221111},
    {"mov.b32 {%h3, %h2}, %r0;", {0xAAAABBBB}, Out::H16, 0xBBBB},
    {"mov.b64 %rd3, {%r0, %r1};", {0x11, 0x22}, Out::R64, 0x0000002200000011},
    {"mov.b64 {%r3, %r2}, %rd0;", {0x1234567890ABCDEF}, Out::R32, 0x90ABCDEF},
    {"mov.b64 {%r2, %r3}, %rd0;", {0x1234567890ABCDEF}, Out::R32, 0x12345678},
    {"mov.f32 %f3, 0f3F800000;", {0}, Out::F32, 0x3F800000},
    {"mov.f64 %fd3, 0d4000000000000000;", {0}, Out::F64, 0x4000000000000000},
    {"mov.u32 %r3, -1;", {0}, Out::R32, 0xFFFFFFFF},
    {"mov.u32 %r3, %laneid;", {0}, Out::R32, 0},
};
INSTANTIATE_TEST_SUITE_P(Moves, ConvertOps, ::testing::ValuesIn(kMoves));

// Quiet NaN for f32 only: exponent bits all set and the top fraction bit set. The f64 compare
// below needs its own pattern, 0x7FF8000000000000.
constexpr uint64_t kNaN = 0x7FC00000;

// With a combining operator the comparison is joined with the third input, and the second
// destination uses the negated comparison. For 2 > 1 with %p2 = 1 under .xor, %p3 is 1 ^ 1 = 0 and
// %p4 is 0 ^ 1 = 1. slct takes the first source when the selector is >= 0, so NaN, which fails
// that test, yields the second source, 9.
const Case kCompares[] = {
    {"setp.lt.s32 %p3, %r0, %r1;", {0xFFFFFFFF, 1}, Out::P, 1},
    {"setp.lo.u32 %p3, %r0, %r1;", {0xFFFFFFFF, 1}, Out::P, 0},
    {"setp.hs.u32 %p3, %r0, %r1;", {0xFFFFFFFF, 1}, Out::P, 1},
    {"setp.gt.s64 %p3, %rd0, %rd1;", {0xFFFFFFFFFFFFFFFF, 0}, Out::P, 0},
    {"setp.eq.f32 %p3, %f0, %f1;", {kNaN, kNaN}, Out::P, 0},
    {"setp.ne.f32 %p3, %f0, %f1;", {kNaN, 0x3F800000}, Out::P, 0},       // ordered: NaN is never unequal
    {"setp.equ.f32 %p3, %f0, %f1;", {kNaN, 0x3F800000}, Out::P, 1},
    {"setp.neu.f32 %p3, %f0, %f1;", {0x3F800000, 0x3F800000}, Out::P, 0},
    {"setp.num.f32 %p3, %f0, %f1;", {0x3F800000, 0x40000000}, Out::P, 1},
    {"setp.nan.f32 %p3, %f0, %f1;", {kNaN, 0x3F800000}, Out::P, 1},
    {"setp.gtu.f64 %p3, %fd0, %fd1;", {0x7FF8000000000000, 0x3FF0000000000000}, Out::P, 1},
    {"setp.le.f32 %p3, %f0, %f1;", {0x80000000, 0}, Out::P, 1},            // -0 <= +0
    {"setp.lt.and.s32 %p3, %r0, %r1, %p2;", {1, 2, 0}, Out::P, 0},
    {"setp.lt.or.s32 %p3, %r0, %r1, !%p2;", {2, 1, 1}, Out::P, 0},
    {"setp.gt.xor.u32 %p3|%p4, %r0, %r1, %p2;", {2, 1, 1}, Out::P, 0},     // true ^ true
    {"setp.gt.xor.u32 %p3|%p4, %r0, %r1, %p2;", {2, 1, 1}, Out::P4, 1},    // !true ^ true
    {"setp.lt.f16 %p3, %h0, %h1;", {0xBC00, 0x3C00}, Out::P, 1},
    {"setp.ge.bf16 %p3, %h0, %h1;", {0x3F80, 0x4000}, Out::P, 0},
    {"selp.b32 %r3, %r0, %r1, %p2;", {7, 9, 0}, Out::R32, 9},
    {"selp.b32 %r3, %r0, %r1, %p2;", {7, 9, 1}, Out::R32, 7},
    {"slct.b32.s32 %r3, %r0, %r1, %r2;", {7, 9, 0xFFFFFFFF}, Out::R32, 9},
    {"slct.b32.s32 %r3, %r0, %r1, %r2;", {7, 9, 0}, Out::R32, 7},
    {"slct.b32.f32 %r3, %r0, %r1, %f2;", {7, 9, 0x80000000}, Out::R32, 7},  // -0.0 >= 0
    {"slct.b32.f32 %r3, %r0, %r1, %f2;", {7, 9, kNaN}, Out::R32, 9},
};
// The only table attached to CompareOps; without it that suite would have no cases.
INSTANTIATE_TEST_SUITE_P(Compare, CompareOps, ::testing::ValuesIn(kCompares));

}  // namespace
}  // namespace emu::test
