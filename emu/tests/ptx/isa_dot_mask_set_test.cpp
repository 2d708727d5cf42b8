// Byte dot products (dp4a, dp2a), packed 16-bit integer add/sub/min/max, bmsk, szext, fns, set (numeric comparison results, packed halves),
// setp of packed halves and the WARP_SZ constant; expected values worked out by hand from the
// PTX ISA definitions.
#include <gtest/gtest.h>

#include "alu_harness.h"

namespace emu::test {
namespace {

class SmallFamilies : public ::testing::TestWithParam<AluCase> {};

TEST_P(SmallFamilies, MatchIsa) { check_alu_case(GetParam()); }

const AluCase kDot[] = {
    // 4*8 + 3*7 + 2*6 + 1*5 = 70, plus 10.
    {"dp4a.u32.u32 %r3, %r0, %r1, %r2;", {0x01020304, 0x05060708, 10}, Out::R32, 80},
    // bytes a = (4, -3, 2, -1), b = (8, -2, -7, 5): 32 + 6 - 14 - 5 = 19, plus -20.
    {"dp4a.s32.s32 %r3, %r0, %r1, %r2;", {0xFF02FD04, 0x05F9FE08, 0xFFFFFFEC}, Out::R32, 0xFFFFFFFF},
    // a = 0x80000001 as signed bytes (1, 0, 0, -128), b unsigned (3, 0, 0, 3): 3 - 384.
    {"dp4a.s32.u32 %r3, %r0, %r1, %r2;", {0x80000001, 0x03000003, 0}, Out::R32, 0xFFFFFE83},
    // the same bits with a unsigned: 3 + 128*3.
    {"dp4a.u32.u32 %r3, %r0, %r1, %r2;", {0x80000001, 0x03000003, 0}, Out::R32, 387},
    // a unsigned bytes (1, 0, 0, 255), b signed (2, 0, 0, -1): 2 - 255.
    {"dp4a.u32.s32 %r3, %r0, %r1, %r2;", {0xFF000001, 0xFF000002, 0}, Out::R32, 0xFFFFFF03},
    // halves a = (2, 3); .lo takes b bytes 0-1 = (5, 4), .hi bytes 2-3 = (11, 10).
    {"dp2a.lo.u32.u32 %r3, %r0, %r1, %r2;", {0x00030002, 0x0A0B0405, 1}, Out::R32, 23},
    {"dp2a.hi.u32.u32 %r3, %r0, %r1, %r2;", {0x00030002, 0x0A0B0405, 1}, Out::R32, 53},
    // signed halves (3, -2) and bytes (5, -1): 15 + 2.
    {"dp2a.lo.s32.s32 %r3, %r0, %r1, %r2;", {0xFFFE0003, 0x0000FF05, 0}, Out::R32, 17},
    // unsigned halves (3, 65534) and signed bytes (5, -1): 15 - 65534.
    {"dp2a.lo.u32.s32 %r3, %r0, %r1, %r2;", {0xFFFE0003, 0x0000FF05, 0}, Out::R32, 0xFFFF0011},
    // signed halves (3, -2) and unsigned bytes (5, 255), upper pair: bytes (0, 0) -> c only.
    {"dp2a.lo.s32.u32 %r3, %r0, %r1, %r2;", {0xFFFE0003, 0x0000FF05, 0}, Out::R32, 0xFFFFFE11},
    {"dp2a.hi.s32.u32 %r3, %r0, %r1, %r2;", {0xFFFE0003, 0x0000FF05, 7}, Out::R32, 7},
};
INSTANTIATE_TEST_SUITE_P(DotProducts, SmallFamilies, ::testing::ValuesIn(kDot));

const AluCase kBmsk[] = {
    {"bmsk.wrap.b32 %r3, %r0, %r1;", {1, 2}, Out::R32, 0x6},
    {"bmsk.wrap.b32 %r3, %r0, %r1;", {4, 8}, Out::R32, 0xFF0},
    {"bmsk.wrap.b32 %r3, %r0, %r1;", {28, 8}, Out::R32, 0xF0000000},  // cut at bit 31
    {"bmsk.wrap.b32 %r3, %r0, %r1;", {33, 2}, Out::R32, 0x6},         // position modulo 32
    {"bmsk.wrap.b32 %r3, %r0, %r1;", {0, 32}, Out::R32, 0},           // width modulo 32 = 0
    {"bmsk.clamp.b32 %r3, %r0, %r1;", {0, 32}, Out::R32, 0xFFFFFFFF},
    {"bmsk.clamp.b32 %r3, %r0, %r1;", {8, 40}, Out::R32, 0xFFFFFF00},
    {"bmsk.clamp.b32 %r3, %r0, %r1;", {32, 4}, Out::R32, 0},
    {"bmsk.clamp.b32 %r3, %r0, %r1;", {4, 0}, Out::R32, 0},
    {"bmsk.clamp.b32 %r3, 1, 2;", {0, 0}, Out::R32, 0x6},
};
INSTANTIATE_TEST_SUITE_P(Bmsk, SmallFamilies, ::testing::ValuesIn(kBmsk));

const AluCase kExtendAndFind[] = {
    {"szext.wrap.s32 %r3, %r0, %r1;", {0x000000F0, 8}, Out::R32, 0xFFFFFFF0},   // bit 7 set: negative
    {"szext.wrap.s32 %r3, %r0, %r1;", {0x00000070, 8}, Out::R32, 0x70},
    {"szext.wrap.u32 %r3, %r0, %r1;", {0xFFFFFFF0, 8}, Out::R32, 0xF0},
    {"szext.wrap.u32 %r3, %r0, %r1;", {0xFFFFFFFF, 0}, Out::R32, 0},            // N = 0
    {"szext.wrap.s32 %r3, %r0, %r1;", {0xFFFFFFFF, 32}, Out::R32, 0},           // 32 wraps to 0
    {"szext.clamp.s32 %r3, %r0, %r1;", {0x80000001, 40}, Out::R32, 0x80000001}, // clamped: all 32 bits
    {"szext.clamp.s32 %r3, %r0, %r1;", {0x00000002, 2}, Out::R32, 0xFFFFFFFE},
    // 0xaaaaaaaa has the odd bits set.
    {"fns.b32 %r3, %r0, %r1, %r2;", {0xAAAAAAAA, 3, 1}, Out::R32, 3},
    {"fns.b32 %r3, %r0, %r1, %r2;", {0xAAAAAAAA, 3, 0xFFFFFFFF}, Out::R32, 3},
    {"fns.b32 %r3, %r0, %r1, %r2;", {0xAAAAAAAA, 2, 1}, Out::R32, 3},
    {"fns.b32 %r3, %r0, %r1, %r2;", {0xAAAAAAAA, 2, 0xFFFFFFFF}, Out::R32, 1},
    {"fns.b32 %r3, %r0, %r1, %r2;", {0xAAAAAAAA, 2, 3}, Out::R32, 7},          // third set bit upwards
    {"fns.b32 %r3, %r0, %r1, %r2;", {0xAAAAAAAA, 2, 0}, Out::R32, 0xFFFFFFFF}, // bit 2 itself is clear
    {"fns.b32 %r3, %r0, %r1, %r2;", {0x00000010, 5, 2}, Out::R32, 0xFFFFFFFF}, // none above
};
INSTANTIATE_TEST_SUITE_P(ExtendAndFind, SmallFamilies, ::testing::ValuesIn(kExtendAndFind));

// Halves written (high, low).
const AluCase kPacked16[] = {
    {"add.u16x2 %r3, %r0, %r1;", {0xFFFF0001, 0x00020003}, Out::R32, 0x00010004},   // high half wraps
    {"add.s16x2 %r3, %r0, %r1;", {0x7FFF8000, 0x0001FFFF}, Out::R32, 0x80007FFF},   // (32767+1, -32768-1) wrap
    {"sub.s16x2 %r3, %r0, %r1;", {0x00050003, 0x00070001}, Out::R32, 0xFFFE0002},   // (5-7, 3-1)
    {"min.s16x2 %r3, %r0, %r1;", {0xFFFF0005, 0x00010002}, Out::R32, 0xFFFF0002},   // (-1 vs 1, 5 vs 2)
    {"min.u16x2 %r3, %r0, %r1;", {0xFFFF0005, 0x00010002}, Out::R32, 0x00010002},
    {"max.s16x2 %r3, %r0, %r1;", {0xFFFF0005, 0x00010002}, Out::R32, 0x00010005},
    {"max.relu.s16x2 %r3, %r0, %r1;", {0xFFFF8000, 0xFFFEFFF0}, Out::R32, 0},       // both maxima negative
    {"min.relu.s16x2 %r3, %r0, %r1;", {0x0003FFFF, 0x00040001}, Out::R32, 0x00030000},
};
INSTANTIATE_TEST_SUITE_P(Packed16, SmallFamilies, ::testing::ValuesIn(kPacked16));

// f16: 1.0 = 0x3C00, 2.0 = 0x4000; bf16: 1.0 = 0x3F80, -2.0 = 0xC000.
const AluCase kSet[] = {
    {"set.lt.u32.s32 %r3, %r0, %r1;", {0xFFFFFFFF, 1}, Out::R32, 0xFFFFFFFF},
    {"set.lt.u32.u32 %r3, %r0, %r1;", {0xFFFFFFFF, 1}, Out::R32, 0},
    {"set.gt.f32.f32 %r3, %f0, %f1;", {0x40000000, 0x3F800000}, Out::R32, 0x3F800000},
    {"set.lt.and.u32.f32 %r3, %f0, %f1, %p2;", {0x3F800000, 0x40000000, 0}, Out::R32, 0},
    {"set.lt.and.u32.f32 %r3, %f0, %f1, !%p2;", {0x3F800000, 0x40000000, 0}, Out::R32, 0xFFFFFFFF},
    {"set.eq.f16.f16 %h3, %h0, %h1;", {0x3C00, 0x3C00}, Out::H16, 0x3C00},
    {"set.ne.s32.f16 %r3, %h0, %h1;", {0x7E00, 0x3C00}, Out::R32, 0},           // NaN: ordered ne is false
    {"set.neu.s32.f16 %r3, %h0, %h1;", {0x7E00, 0x3C00}, Out::R32, 0xFFFFFFFF},
    {"set.eq.f16.f16 %h3, %h0, %h1;", {0x0001, 0x0000}, Out::H16, 0},           // subnormal != 0
    {"set.eq.ftz.f16.f16 %h3, %h0, %h1;", {0x0001, 0x0000}, Out::H16, 0x3C00},  // flushed to zero
    // halves (hi, lo): a = (1.0, 2.0), b = (2.0, 1.0): lo 2 < 1 false, hi 1 < 2 true.
    {"set.lt.f16x2.f16x2 %r3, %r0, %r1;", {0x3C004000, 0x40003C00}, Out::R32, 0x3C000000},
    {"set.lt.u32.f16x2 %r3, %r0, %r1;", {0x3C004000, 0x40003C00}, Out::R32, 0xFFFF0000},
    {"set.ge.or.s32.f16x2 %r3, %r0, %r1, %p2;", {0x3C004000, 0x40003C00, 1}, Out::R32, 0xFFFFFFFF},
    {"set.gt.bf16x2.bf16x2 %r3, %r0, %r1;", {0x3F80C000, 0}, Out::R32, 0x3F800000},
    {"set.le.bf16.f32 %h3, %f0, %f1;", {0x3F800000, 0x3F800000}, Out::H16, 0x3F80},
    {"setp.lt.f16x2 %p3|%p4, %r0, %r1;", {0x3C004000, 0x40003C00}, Out::P, 0},
    {"setp.lt.f16x2 %p3|%p4, %r0, %r1;", {0x3C004000, 0x40003C00}, Out::P4, 1},
    {"setp.gt.and.bf16x2 %p3|%p4, %r0, %r1, %p2;", {0x3F80C000, 0, 1}, Out::P4, 1},
};
INSTANTIATE_TEST_SUITE_P(Set, SmallFamilies, ::testing::ValuesIn(kSet));

const AluCase kWarpSize[] = {
    {"mov.u32 %r3, WARP_SZ;", {0}, Out::R32, 32},
    {"rem.u32 %r3, %r0, WARP_SZ;", {70}, Out::R32, 6},
    {"add.s64 %rd3, %rd0, WARP_SZ;", {0xFFFFFFFF}, Out::R64, 0x10000001F},
};
INSTANTIATE_TEST_SUITE_P(WarpSize, SmallFamilies, ::testing::ValuesIn(kWarpSize));

}  // namespace
}  // namespace emu::test
