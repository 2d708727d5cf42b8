// One atomic per row on a memory word: the returned old value and the new memory contents
// follow the ISA definition of each operation and type.
#include <gtest/gtest.h>

#include <cstring>

#include "ptx_harness.h"

namespace emu::test {
namespace {

struct AtomCase {
  const char* inst;  // operates on [%rd9]; operands %r1/%rd1 (b), %r2/%rd2 (c); result %r3/%rd3
  uint64_t mem, b, c;
  uint64_t old_expect, mem_expect;
  bool wide;  // 64-bit result and memory word
};

class AtomicForms : public ::testing::TestWithParam<AtomCase> {};

TEST_P(AtomicForms, OldValueAndMemoryFollowTheIsa) {
  const AtomCase& c = GetParam();
  auto m = load_or_die(ptx_module(std::string(R"(
.visible .entry at(.param .u64 word, .param .u64 in, .param .u64 out)
{
  .reg .b32 %r<4>;
  .reg .b64 %rd<10>;
  ld.param.u64 %rd9, [word];
  ld.param.u64 %rd8, [in];
  ld.param.u64 %rd7, [out];
  ld.global.u32 %r1, [%rd8];
  ld.global.u32 %r2, [%rd8+8];
  ld.global.u64 %rd1, [%rd8];
  ld.global.u64 %rd2, [%rd8+8];
  mov.u32 %r3, 0xDEADBEEF;
  mov.u64 %rd3, 0xDEADBEEFDEADBEEF;
)") + c.inst + R"(
  st.global.u32 [%rd7], %r3;
  st.global.u64 [%rd7+8], %rd3;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "at");
  uint64_t word = c.mem;
  uint8_t* w = l.buffer(8, &word);
  uint64_t in[2] = {c.b, c.c};
  l.buffer(16, in);
  uint8_t* out = l.buffer(16);
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  uint64_t got_mem = 0, got_old = 0;
  std::memcpy(&got_mem, w, c.wide ? 8 : 4);
  std::memcpy(&got_old, c.wide ? out + 8 : out, c.wide ? 8 : 4);
  EXPECT_EQ(got_mem, c.mem_expect) << c.inst;
  EXPECT_EQ(got_old, c.old_expect) << c.inst;
}

const AtomCase kAtoms[] = {
    {"atom.global.add.u32 %r3, [%rd9], %r1;", 5, 3, 0, 5, 8, false},
    {"atom.global.inc.u32 %r3, [%rd9], %r1;", 9, 9, 0, 9, 0, false},           // old >= b wraps to 0
    {"atom.global.inc.u32 %r3, [%rd9], %r1;", 3, 9, 0, 3, 4, false},
    {"atom.global.dec.u32 %r3, [%rd9], %r1;", 0, 7, 0, 0, 7, false},           // 0 wraps to b
    {"atom.global.dec.u32 %r3, [%rd9], %r1;", 8, 7, 0, 8, 7, false},           // old > b becomes b
    {"atom.global.dec.u32 %r3, [%rd9], %r1;", 5, 7, 0, 5, 4, false},
    {"atom.global.cas.b32 %r3, [%rd9], %r1, %r2;", 5, 5, 9, 5, 9, false},
    {"atom.global.cas.b32 %r3, [%rd9], %r1, %r2;", 5, 4, 9, 5, 5, false},      // compare fails
    {"atom.global.exch.b64 %rd3, [%rd9], %rd1;", 0x1111222233334444, 7, 0, 0x1111222233334444, 7, true},
    {"atom.global.cas.b64 %rd3, [%rd9], %rd1, %rd2;", 1ull << 40, 1ull << 40, 3, 1ull << 40, 3, true},
    {"atom.global.min.s32 %r3, [%rd9], %r1;", 0xFFFFFFFD, 2, 0, 0xFFFFFFFD, 0xFFFFFFFD, false},
    {"atom.global.max.u32 %r3, [%rd9], %r1;", 0xFFFFFFFF, 1, 0, 0xFFFFFFFF, 0xFFFFFFFF, false},
    {"atom.global.max.s64 %rd3, [%rd9], %rd1;", 0xFFFFFFFFFFFFFFFF, 0, 0, 0xFFFFFFFFFFFFFFFF, 0, true},
    {"atom.global.min.u64 %rd3, [%rd9], %rd1;", 10, 0xFFFFFFFFFFFFFFFF, 0, 10, 10, true},
    {"atom.global.and.b32 %r3, [%rd9], %r1;", 0xFF00, 0x0FF0, 0, 0xFF00, 0x0F00, false},
    {"atom.global.or.b32 %r3, [%rd9], %r1;", 0xFF00, 0x0FF0, 0, 0xFF00, 0xFFF0, false},
    {"atom.global.xor.b32 %r3, [%rd9], %r1;", 0xFF00, 0x0FF0, 0, 0xFF00, 0xF0F0, false},
    {"atom.global.add.f32 %r3, [%rd9], %r1;", 0x3FC00000, 0x40100000, 0, 0x3FC00000, 0x40700000, false},  // 1.5+2.25
    {"atom.global.add.f64 %rd3, [%rd9], %rd1;", 0x3FF0000000000000, 0x3FF0000000000000, 0, 0x3FF0000000000000,
     0x4000000000000000, true},
    {"atom.global.add.noftz.f16x2 %r3, [%rd9], %r1;", 0x3C003C00, 0x3C004000, 0, 0x3C003C00, 0x40004200, false},
    {"atom.add.u32 %r3, [%rd9], %r1;", 1, 1, 0, 1, 2, false},                  // generic address
    {"atom.relaxed.gpu.global.add.u32 %r3, [%rd9], %r1;", 1, 2, 0, 1, 3, false},
    {"red.global.add.u32 [%rd9], %r1;", 40, 2, 0, 0xDEADBEEF, 42, false},      // no result register
    {"red.release.gpu.global.max.s32 [%rd9], %r1;", 1, 5, 0, 0xDEADBEEF, 5, false},
};
INSTANTIATE_TEST_SUITE_P(Global, AtomicForms, ::testing::ValuesIn(kAtoms));

}  // namespace
}  // namespace emu::test
