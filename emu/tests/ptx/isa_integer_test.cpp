// Integer arithmetic and bit manipulation, one case per row; expected values follow the
// PTX ISA definitions (worked out by hand in the comments).
#include <gtest/gtest.h>

#include "alu_harness.h"

namespace emu::test {
namespace {

using Case = AluCase;

// Checks integer instructions by running a short PTX text on given register contents and comparing
// one output with the expected bits. The rows live in constant tables, one each for arithmetic,
// carry chains and bit operations, and all go through the same test body to check_alu_case. Signed
// operands are written as two's complement bits, so it is the type suffix in the text that decides
// how they are read. The carry rows hold several instructions, which must run in order within one
// case because they pass a carry flag along.
class IntegerOps : public ::testing::TestWithParam<Case> {};

// Shared by the three tables, so a failure is traced by the instantiation prefix and the row index
// in the test name.
TEST_P(IntegerOps, MatchesIsa) {
  check_alu_case(GetParam());
}

const Case kArith[] = {
    {"add.s32 %r3, %r0, %r1;", {5, 0xFFFFFFF9}, Out::R32, 0xFFFFFFFE},                 // 5 + -7
    {"add.sat.s32 %r3, %r0, %r1;", {0x7FFFFFF0, 0x100}, Out::R32, 0x7FFFFFFF},           // clamps to INT_MAX
    {"sub.sat.s32 %r3, %r0, %r1;", {0x80000000, 1}, Out::R32, 0x80000000},               // clamps to INT_MIN
    {"sub.s64 %rd3, %rd0, %rd1;", {1, 2}, Out::R64, 0xFFFFFFFFFFFFFFFF},
    {"add.u16 %h3, %h0, %h1;", {0xFFFF, 2}, Out::H16, 1},                                // wraps at 16 bits
    {"mul.lo.s32 %r3, %r0, %r1;", {0x10000, 0x10001}, Out::R32, 0x10000},               // 0x1_0001_0000
    {"mul.hi.u32 %r3, %r0, %r1;", {0xFFFFFFFF, 0xFFFFFFFF}, Out::R32, 0xFFFFFFFE},       // 0xFFFFFFFE_00000001
    {"mul.hi.s32 %r3, %r0, %r1;", {0xFFFFFFFF, 2}, Out::R32, 0xFFFFFFFF},               // -2 -> high word -1
    {"mul.hi.u64 %rd3, %rd0, %rd1;", {0x8000000000000000, 4}, Out::R64, 2},
    {"mul.wide.s32 %rd3, %r0, %r1;", {0xFFFFFFFD, 4}, Out::R64, 0xFFFFFFFFFFFFFFF4},     // -3 * 4
    {"mul.wide.u32 %rd3, %r0, %r1;", {0xFFFFFFFF, 2}, Out::R64, 0x1FFFFFFFE},
    {"mul.wide.u16 %r3, %h0, %h1;", {0xFFFF, 0xFFFF}, Out::R32, 0xFFFE0001},
    {"mad.lo.s32 %r3, %r0, %r1, %r2;", {3, 4, 5}, Out::R32, 17},
    {"mad.hi.u32 %r3, %r0, %r1, %r2;", {0x80000000, 4, 1}, Out::R32, 3},                // hi(0x2_0000_0000)+1
    {"mad.wide.u32 %rd3, %r0, %r1, %rd2;", {0xFFFFFFFF, 0xFFFFFFFF, 1}, Out::R64, 0xFFFFFFFE00000002},
    {"mad.hi.sat.s32 %r3, %r0, %r1, %r2;", {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, Out::R32, 0x7FFFFFFF},
    {"mul24.lo.u32 %r3, %r0, %r1;", {0x01000003, 2}, Out::R32, 6},                       // upper 8 bits ignored
    {"mul24.hi.u32 %r3, %r0, %r1;", {0xFFFFFF, 0xFFFFFF}, Out::R32, 0xFFFFFE00},         // bits 47..16 of 0xFFFFFE000001
    {"mad24.lo.s32 %r3, %r0, %r1, %r2;", {0x00FFFFFF, 2, 1}, Out::R32, 0xFFFFFFFF},      // -1 * 2 + 1
    {"div.s32 %r3, %r0, %r1;", {0xFFFFFFF9, 2}, Out::R32, 0xFFFFFFFD},                   // -7/2 = -3 (truncates)
    {"rem.s32 %r3, %r0, %r1;", {0xFFFFFFF9, 2}, Out::R32, 0xFFFFFFFF},                   // -7%2 = -1
    {"div.u32 %r3, %r0, %r1;", {7, 2}, Out::R32, 3},
    {"rem.u64 %rd3, %rd0, %rd1;", {1000000000007, 1000}, Out::R64, 7},
    {"min.s32 %r3, %r0, %r1;", {0xFFFFFFFF, 1}, Out::R32, 0xFFFFFFFF},
    {"min.u32 %r3, %r0, %r1;", {0xFFFFFFFF, 1}, Out::R32, 1},
    {"max.s64 %rd3, %rd0, %rd1;", {0xFFFFFFFFFFFFFFFB, 0xFFFFFFFFFFFFFFF7}, Out::R64, 0xFFFFFFFFFFFFFFFB},
    {"abs.s32 %r3, %r0;", {0xFFFFFFF6}, Out::R32, 10},
    {"neg.s32 %r3, %r0;", {5}, Out::R32, 0xFFFFFFFB},
    {"sad.u32 %r3, %r0, %r1, %r2;", {3, 10, 100}, Out::R32, 107},
    {"sad.s32 %r3, %r0, %r1, %r2;", {0xFFFFFFFE, 3, 0}, Out::R32, 5},                   // |-2 - 3|
};
// The min and max rows depend on signedness: 0xFFFFFFFF is -1 and the smaller value for s32, but
// the largest value for u32, where 1 wins. Several 64-bit rows use operands or products beyond 32
// bits, such as 2^63 * 4 = 2^65 with high word 2, so 32-bit arithmetic could not give the expected
// result.
INSTANTIATE_TEST_SUITE_P(Arithmetic, IntegerOps, ::testing::ValuesIn(kArith));

// Extended precision: the carry (borrow for subtraction) flows from .cc into the c-forms.
const Case kCarry[] = {
    {"add.cc.u32 %r3, %r0, %r1;\n  addc.u32 %r3, %r2, 0;", {0xFFFFFFFF, 1, 5}, Out::R32, 6},
    {"add.cc.u32 %r3, %r0, %r1;\n  addc.u32 %r3, %r2, 0;", {0xFFFFFFFE, 1, 5}, Out::R32, 5},   // no carry
    {"sub.cc.u32 %r3, %r0, %r1;\n  subc.u32 %r3, %r2, 0;", {0, 1, 5}, Out::R32, 4},             // borrow
    {"add.cc.u64 %rd3, %rd0, %rd1;\n  addc.cc.u64 %rd3, %rd2, %rd2;\n  addc.u64 %rd3, 0, 0;",
     {0xFFFFFFFFFFFFFFFF, 1, 0x8000000000000000}, Out::R64, 1},
    // (2^32-1)^2 + (2^32-1) = 2^64 - 2^32: low word 0 with carry into the high word.
    {"mad.lo.cc.u32 %r3, %r0, %r1, %r2;\n  madc.hi.u32 %r3, %r0, %r1, 0;", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
     Out::R32, 0xFFFFFFFF},
    // 96-bit 0x1_00000000_00000000 - 1 = 0x0_FFFFFFFF_FFFFFFFF: the borrow ripples through the middle word.
    {"sub.cc.u32 %r3, %r0, %r1;\n  subc.cc.u32 %r3, 0, 0;\n  subc.u32 %r3, %r2, 0;", {0, 1, 1}, Out::R32, 0},
    {"sub.cc.u32 %r3, %r0, %r1;\n  subc.cc.u32 %r3, 0, 0;\n  subc.u32 %r3, %r2, 0;", {1, 1, 1}, Out::R32, 1},
    // 128-bit (7 << 64) - 1: high word 6; and a borrow-out read as 0 - 0 - borrow (all ones).
    {"sub.cc.u64 %rd3, %rd0, %rd1;\n  subc.u64 %rd3, %rd2, 0;", {0, 1, 7}, Out::R64, 6},
    {"sub.cc.s64 %rd3, %rd0, %rd1;\n  subc.cc.s64 %rd3, %rd2, %rd2;\n  subc.u64 %rd3, 0, 0;", {0, 1, 7}, Out::R64,
     0xFFFFFFFFFFFFFFFF},
    // The flag after a subtraction is the complement of its borrow: addc sees 1 without a borrow...
    {"sub.cc.u32 %r3, %r0, %r1;\n  addc.u32 %r3, 0, 0;", {5, 3}, Out::R32, 1},
    {"sub.cc.u32 %r3, %r0, %r1;\n  addc.u32 %r3, 0, 0;", {3, 5}, Out::R32, 0},
    {"sub.cc.u32 %r3, %r0, %r1;\n  addc.u32 %r3, 0, 0;", {4, 4}, Out::R32, 1},  // equal: no borrow
    // ...and subc after an add borrows when the add did not carry.
    {"add.cc.u32 %r3, %r0, %r1;\n  subc.u32 %r3, %r2, 0;", {0xFFFFFFFF, 1, 5}, Out::R32, 5},
    {"add.cc.u32 %r3, %r0, %r1;\n  subc.u32 %r3, %r2, 0;", {1, 1, 5}, Out::R32, 4},
};
// Later instructions overwrite register 3, so only the last word of each chain is checked and the
// earlier ones matter through their flag. In the three-step add, 2^64 - 1 + 1 carries, 2^63 + 2^63
// + 1 carries again, and the final 0 + 0 + carry reads 1. A middle step must therefore both
// consume the incoming flag and set a new one; one that only did the first would leave the last
// step with a stale carry.
INSTANTIATE_TEST_SUITE_P(Carry, IntegerOps, ::testing::ValuesIn(kCarry));

// The lop3 inputs 0xF0, 0xCC and 0xAA run through all eight bit combinations, so the low byte of
// the result equals the immediate. The upper 24 bits are 0 in all three inputs and copy bit 0 of
// the immediate, hence 0xFFFFFF0F for 0x0F. prmt numbers the bytes of the first source 0 to 3 and
// of the second 4 to 7, one selector nibble per result byte from the bottom: 0x5140 picks 00, 44,
// 11, 55. Bit 3 of a nibble fills the byte with the sign of the chosen one.
const Case kBits[] = {
    {"and.b32 %r3, %r0, %r1;", {0xF0F0, 0xFF00}, Out::R32, 0xF000},
    {"or.b64 %rd3, %rd0, %rd1;", {0xF000000000000000, 1}, Out::R64, 0xF000000000000001},
    {"xor.b32 %r3, %r0, %r1;", {0xFF, 0x0F}, Out::R32, 0xF0},
    {"not.b32 %r3, %r0;", {0}, Out::R32, 0xFFFFFFFF},
    {"not.b16 %h3, %h0;", {0x00FF}, Out::H16, 0xFF00},
    {"cnot.b32 %r3, %r0;", {0}, Out::R32, 1},
    {"cnot.b32 %r3, %r0;", {5}, Out::R32, 0},
    {"and.pred %p3, %p0, %p1;", {1, 0}, Out::P, 0},
    {"or.pred %p3, %p0, %p1;", {1, 0}, Out::P, 1},
    {"xor.pred %p3, %p0, %p1;", {1, 1}, Out::P, 0},
    {"not.pred %p3, %p0;", {0}, Out::P, 1},
    {"shl.b32 %r3, %r0, %r1;", {1, 31}, Out::R32, 0x80000000},
    {"shl.b32 %r3, %r0, %r1;", {1, 32}, Out::R32, 0},                                    // shift >= width gives 0
    {"shl.b64 %rd3, %rd0, %r1;", {1, 63}, Out::R64, 0x8000000000000000},
    {"shl.b16 %h3, %h0, %r1;", {0x8001, 1}, Out::H16, 0x0002},
    {"shr.u32 %r3, %r0, %r1;", {0x80000000, 31}, Out::R32, 1},
    {"shr.s32 %r3, %r0, %r1;", {0x80000000, 4}, Out::R32, 0xF8000000},
    {"shr.s32 %r3, %r0, %r1;", {0x80000000, 40}, Out::R32, 0xFFFFFFFF},                  // sign fill when clamped
    {"lop3.b32 %r3, %r0, %r1, %r2, 0x96;", {0xF0, 0xCC, 0xAA}, Out::R32, 0x96},           // a^b^c
    {"lop3.b32 %r3, %r0, %r1, %r2, 0xE8;", {0xF0, 0xCC, 0xAA}, Out::R32, 0xE8},           // majority
    {"lop3.b32 %r3, %r0, %r1, %r2, 0x80;", {0xF0, 0xCC, 0xAA}, Out::R32, 0x80},           // a&b&c
    {"lop3.b32 %r3, %r0, %r1, %r2, 0x0F;", {0xF0, 0xCC, 0xAA}, Out::R32, 0xFFFFFF0F},     // ~a
    {"prmt.b32 %r3, %r0, %r1, %r2;", {0x33221100, 0x77665544, 0x5140}, Out::R32, 0x55114400},
    {"prmt.b32 %r3, %r0, %r1, %r2;", {0x00000080, 0, 0x0008}, Out::R32, 0x808080FF},      // sign replicate
    {"prmt.b32.f4e %r3, %r0, %r1, %r2;", {0x33221100, 0x77665544, 1}, Out::R32, 0x44332211},
    {"prmt.b32.b4e %r3, %r0, %r1, %r2;", {0x33221100, 0x77665544, 1}, Out::R32, 0x66770011},
    {"prmt.b32.rc8 %r3, %r0, %r1, %r2;", {0x33221100, 0x77665544, 2}, Out::R32, 0x22222222},
    {"prmt.b32.ecl %r3, %r0, %r1, %r2;", {0x33221100, 0x77665544, 1}, Out::R32, 0x33221111},
    {"prmt.b32.ecr %r3, %r0, %r1, %r2;", {0x33221100, 0x77665544, 1}, Out::R32, 0x11111100},
    {"prmt.b32.rc16 %r3, %r0, %r1, %r2;", {0x33221100, 0x77665544, 1}, Out::R32, 0x33223322},
    {"shf.l.wrap.b32 %r3, %r0, %r1, %r2;", {0x80000001, 1, 4}, Out::R32, 0x18},
    {"shf.r.wrap.b32 %r3, %r0, %r1, %r2;", {0x80000001, 1, 40}, Out::R32, 0x01800000},   // 40 wraps to 8
    {"shf.r.clamp.b32 %r3, %r0, %r1, %r2;", {0x80000001, 1, 40}, Out::R32, 1},           // clamps to 32
    {"bfe.u32 %r3, %r0, %r1, %r2;", {0xABCD1234, 8, 8}, Out::R32, 0x12},
    {"bfe.s32 %r3, %r0, %r1, %r2;", {0x0000F000, 12, 4}, Out::R32, 0xFFFFFFFF},
    {"bfe.s32 %r3, %r0, %r1, %r2;", {0xFFFFFFFF, 4, 0}, Out::R32, 0},
    {"bfe.u64 %rd3, %rd0, %r1, %r2;", {0xFF00000000000000, 56, 16}, Out::R64, 0xFF},    // field past msb
    {"bfi.b32 %r3, %r0, %r1, 8, 4;", {0xF, 0x12345678}, Out::R32, 0x12345F78},
    {"brev.b32 %r3, %r0;", {1}, Out::R32, 0x80000000},
    {"brev.b64 %rd3, %rd0;", {0x3}, Out::R64, 0xC000000000000000},
    {"clz.b32 %r3, %r0;", {0x00010000}, Out::R32, 15},
    {"clz.b32 %r3, %r0;", {0}, Out::R32, 32},
    {"clz.b64 %r3, %rd0;", {1}, Out::R32, 63},
    {"popc.b64 %r3, %rd0;", {0xFF00FF00FF}, Out::R32, 24},
    {"bfind.u32 %r3, %r0;", {0x00010000}, Out::R32, 16},
    {"bfind.u32 %r3, %r0;", {0}, Out::R32, 0xFFFFFFFF},
    {"bfind.s32 %r3, %r0;", {0xFFFFFFFF}, Out::R32, 0xFFFFFFFF},                         // no bit differs from sign
    {"bfind.s32 %r3, %r0;", {0xFFFF0000}, Out::R32, 15},
    {"bfind.shiftamt.u32 %r3, %r0;", {0x00010000}, Out::R32, 15},
};
// Counts at or past the width are defined here, while in C++ such a shift is undefined, so they
// need handling before any native shift. The funnel shifts show both policies for 40: wrapping to
// 8 joins 0x80000001 >> 8 with 1 << 24, clamping to 32 returns the second source whole. A
// zero-length bfe gives 0 even for a negative input. With no bit to find, clz returns the width
// but bfind returns all ones; .shiftamt gives the left shift that brings the found bit to the top,
// 31 - 16 = 15.
INSTANTIATE_TEST_SUITE_P(BitManipulation, IntegerOps, ::testing::ValuesIn(kBits));

}  // namespace
}  // namespace emu::test
