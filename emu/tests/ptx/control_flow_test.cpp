// Control flow: divergence and reconvergence, loops, predication, calls of .func with
// parameters and return values, exit, trap and device-side assert.
#include <gtest/gtest.h>

#include <vector>

#include "ptx_harness.h"

namespace emu::test {
namespace {

// Per-thread result: three-way divergent paths, a data-dependent loop, then activemask and a
// full-warp shuffle after the join.
TEST(ControlFlow, DivergentPathsReconvergeAtTheJoin) {
  // The paths take different numbers of instructions, and the loop count differs between lanes
  // too, so a warp is whole at JOIN only if early lanes are held there. The shuffle with mask -1
  // then needs all 32 lanes to arrive together.
  auto m = load_or_die(ptx_module(R"(
.visible .entry div(.param .u64 out)
{
  .reg .b32 %r<12>;
  .reg .b64 %rd<4>;
  .reg .pred %p<4>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  rem.u32 %r1, %r0, 3;
  setp.eq.u32 %p0, %r1, 0;
  @%p0 bra PATH0;
  setp.eq.u32 %p1, %r1, 1;
  @%p1 bra PATH1;
  mov.u32 %r2, 0;
  mov.u32 %r3, 0;
LOOP:
  add.u32 %r2, %r2, 1;
  add.u32 %r3, %r3, 1;
  setp.lt.u32 %p2, %r3, %r0;
  @%p2 bra LOOP;
  bra.uni JOIN;
PATH0:
  shl.b32 %r2, %r0, 1;
  bra.uni JOIN;
PATH1:
  add.u32 %r2, %r0, 100;
JOIN:
  activemask.b32 %r4;
  add.u32 %r5, %r0, 1;
  and.b32 %r5, %r5, 31;
  shfl.sync.idx.b32 %r6, %r2, %r5, 31, -1;
  mul.wide.u32 %rd1, %r0, 16;
  add.s64 %rd2, %rd0, %rd1;
  st.global.v4.u32 [%rd2], {%r2, %r4, %r6, %r6};
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "div");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(64 * 16));
  LaunchResult r = l.run({1, 1, 1}, {64, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  // Mirrors the three paths: thread 3 doubles to 6, thread 4 adds 100 to give 104, thread 5 counts
  // up to 5. The loop tests at its end and so runs at least once, which is harmless because the
  // smallest thread that takes it is 2.
  auto value = [](uint32_t t) { return t % 3 == 0 ? 2 * t : t % 3 == 1 ? t + 100 : t; };
  for (uint32_t t = 0; t < 64; ++t) {
    EXPECT_EQ(out[4 * t], value(t)) << "thread " << t;
    EXPECT_EQ(out[4 * t + 1], 0xFFFFFFFFu) << "thread " << t << ": warp not reconverged at the join";
    // The source is the next lane, wrapping within the warp: thread 31 reads thread 0 and thread
    // 63 reads thread 32, never a thread of the other warp.
    EXPECT_EQ(out[4 * t + 2], value((t & ~31u) | ((t + 1) & 31))) << "thread " << t;
  }
}

// Two levels of calls. sum_of_squares declares param0 and retval0 twice in separate brace scopes,
// so the names must not clash and the second call must not see the first one's argument. The outer
// call has no .uni because only odd threads make it.
TEST(ControlFlow, CallsWithParametersReturnValuesAndNesting) {
  auto m = load_or_die(ptx_module(R"(
.func (.param .b32 sq_ret) square(.param .b32 sq_x)
{
  .reg .b32 %r<3>;
  ld.param.b32 %r0, [sq_x];
  mul.lo.s32 %r1, %r0, %r0;
  st.param.b32 [sq_ret], %r1;
  ret;
}
.func (.param .b32 f_ret) sum_of_squares(.param .b32 f_a, .param .b32 f_b)
{
  .reg .b32 %r<6>;
  ld.param.b32 %r0, [f_a];
  ld.param.b32 %r1, [f_b];
  {
  .param .b32 param0;
  st.param.b32 [param0], %r0;
  .param .b32 retval0;
  call.uni (retval0), square, (param0);
  ld.param.b32 %r2, [retval0];
  }
  {
  .param .b32 param0;
  st.param.b32 [param0], %r1;
  .param .b32 retval0;
  call.uni (retval0), square, (param0);
  ld.param.b32 %r3, [retval0];
  }
  add.s32 %r4, %r2, %r3;
  st.param.b32 [f_ret], %r4;
  ret;
}
.visible .entry calls(.param .u64 out)
{
  .reg .b32 %r<6>;
  .reg .b64 %rd<4>;
  .reg .pred %p;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  mov.u32 %r4, 7;
  and.b32 %r1, %r0, 1;
  setp.eq.u32 %p, %r1, 0;
  @%p bra SKIP;
  {
  .param .b32 param0;
  st.param.b32 [param0], %r0;
  .param .b32 param1;
  st.param.b32 [param1], 3;
  .param .b32 retval0;
  call (retval0), sum_of_squares, (param0, param1);
  ld.param.b32 %r4, [retval0];
  }
SKIP:
  mul.wide.u32 %rd1, %r0, 4;
  add.s64 %rd2, %rd0, %rd1;
  st.global.u32 [%rd2], %r4;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "calls");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32 * 4));
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  // Odd threads get t squared plus 3 squared, so thread 5 expects 34. Even threads skip the call
  // and must keep the 7 set before the branch, which shows that the call did not disturb registers
  // of inactive lanes.
  for (uint32_t t = 0; t < 32; ++t) EXPECT_EQ(out[t], t % 2 ? t * t + 9 : 7u) << "thread " << t;
}

// The predicate that guards exit also guards the store in negated form. Survivors have it false,
// so the store runs for all of them.
TEST(ControlFlow, ExitedThreadsLeaveTheOthersRunning) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry ex(.param .u64 out)
{
  .reg .b32 %r<4>;
  .reg .b64 %rd<4>;
  .reg .pred %p;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  setp.ge.u32 %p, %r0, 20;
  @%p exit;
  mul.wide.u32 %rd1, %r0, 4;
  add.s64 %rd2, %rd0, %rd1;
  @!%p st.global.u32 [%rd2], 1;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "ex");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32 * 4));
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  // Words 20 to 31 are never written, so this check relies on the launch buffer starting out as
  // zeros.
  for (uint32_t t = 0; t < 32; ++t) EXPECT_EQ(out[t], t < 20 ? 1u : 0u) << "thread " << t;
}

// The module itself must load; the fault is expected only when the recursive call is executed. The
// argument 3 matters, since with 0 the function would branch to BASE and never reach that call.
TEST(ControlFlow, RecursionIsRejectedAtTheCall) {
  auto m = load_or_die(ptx_module(R"(
.func (.param .b32 r_ret) rec(.param .b32 r_n)
{
  .reg .b32 %r<3>;
  .reg .pred %p;
  ld.param.b32 %r0, [r_n];
  setp.eq.u32 %p, %r0, 0;
  @%p bra BASE;
  sub.u32 %r1, %r0, 1;
  {
  .param .b32 param0;
  st.param.b32 [param0], %r1;
  .param .b32 retval0;
  call.uni (retval0), rec, (param0);
  ld.param.b32 %r2, [retval0];
  }
  add.u32 %r0, %r0, %r2;
BASE:
  st.param.b32 [r_ret], %r0;
  ret;
}
.visible .entry top()
{
  .reg .b32 %r;
  {
  .param .b32 param0;
  st.param.b32 [param0], 3;
  .param .b32 retval0;
  call.uni (retval0), rec, (param0);
  ld.param.b32 %r, [retval0];
  }
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "top");
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string("IllegalInstruction")) << r.report;
  EXPECT_NE(r.report.find("recursive call of rec"), std::string::npos) << r.report;
}

// Each thread stores its special registers in a 64-byte record placed by linear block and thread
// number, so the host can recompute the indices from the record's position.
TEST(SpecialRegisters, IndicesDimensionsLaneMasksAndClock) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry sr(.param .u64 out)
{
  .reg .b32 %r<16>;
  .reg .b64 %rd<8>;
  ld.param.u64 %rd0, [out];
  mov.u64 %rd5, %clock64;
  mov.u32 %r0, %tid.x;
  mov.u32 %r1, %tid.y;
  mov.u32 %r2, %tid.z;
  mov.u32 %r3, %ntid.x;
  mov.u32 %r4, %ntid.y;
  mov.u32 %r5, %ctaid.x;
  mov.u32 %r6, %ctaid.y;
  mov.u32 %r7, %nctaid.y;
  mov.u32 %r8, %laneid;
  mov.u32 %r9, %warpid;
  mov.u32 %r10, %lanemask_lt;
  mov.u32 %r11, %dynamic_smem_size;
  mov.u64 %rd6, %clock64;
  sub.s64 %rd6, %rd6, %rd5;
  cvt.u32.u64 %r12, %rd6;
  mov.u32 %r13, %nctaid.x;
  // linear thread t = x + 8*(y + 4*z); linear block b = ctaid.x + 2*ctaid.y
  mad.lo.s32 %r14, %r2, 4, %r1;
  mad.lo.s32 %r14, %r14, 8, %r0;
  mad.lo.s32 %r15, %r6, %r13, %r5;
  mad.lo.s32 %r15, %r15, 64, %r14;
  mul.wide.u32 %rd1, %r15, 64;
  add.s64 %rd2, %rd0, %rd1;
  st.global.v4.u32 [%rd2], {%r0, %r1, %r2, %r3};
  st.global.v4.u32 [%rd2+16], {%r4, %r5, %r6, %r7};
  st.global.v4.u32 [%rd2+32], {%r8, %r9, %r10, %r11};
  st.global.v4.u32 [%rd2+48], {%r12, %r14, %r13, %r13};
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "sr");
  // 6 blocks of 64 threads, with 16 words for each thread.
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(6 * 64 * 64));
  // The grid and block extents differ along the axes, so a swapped x and y shows up. The last
  // argument is the dynamic shared memory size that the kernel reads back as 96.
  LaunchResult r = l.run({2, 3, 1}, {8, 4, 2}, 96);
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (uint32_t b = 0; b < 6; ++b)
    for (uint32_t t = 0; t < 64; ++t) {
      // The same numbering as %r15 in the kernel, block * 64 + thread. Thread 45 has x = 5, y = 1,
      // z = 1, because 5 + 8 * (1 + 4 * 1) = 45.
      const uint32_t* o = out + 16 * (64 * b + t);
      uint32_t lane = t % 32;
      EXPECT_EQ(o[0], t % 8);
      EXPECT_EQ(o[1], (t / 8) % 4);
      EXPECT_EQ(o[2], t / 32);
      EXPECT_EQ(o[3], 8u);
      EXPECT_EQ(o[4], 4u);
      // x varies fastest across blocks: with two blocks per row, block 5 is at x = 1, y = 2.
      EXPECT_EQ(o[5], b % 2);
      EXPECT_EQ(o[6], b / 2);
      EXPECT_EQ(o[7], 3u);
      EXPECT_EQ(o[8], lane);
      // An 8 by 4 layer holds exactly 32 threads, so the warp number equals z in this shape.
      EXPECT_EQ(o[9], t / 32);
      // Bits of the lanes below this one: 0 for lane 0, 0x7FFFFFFF for lane 31. The shift stays
      // below 32, so it is defined.
      EXPECT_EQ(o[10], (1u << lane) - 1);
      EXPECT_EQ(o[11], 96u);
      EXPECT_GT(o[12], 0u);  // %clock64 advances
      EXPECT_EQ(o[14], 2u);
    }
}

// One way for a thread to stop the launch, with the fault kind and message it must produce.
struct Stop {
  const char* what;
  // Pasted where only thread 3 arrives. It may use %rd0 to %rd3, and execution falls through to
  // END if it does not stop.
  const char* code;
  FaultKind kind;
  const char* report_has;
};

class Stops : public ::testing::TestWithParam<Stop> {};

// Seven of the eight threads branch to END and only thread 3 runs the row's code. __assertfail is
// declared without a body, so the emulator has to supply its behaviour.
TEST_P(Stops, FaultWithKindAndMessage) {
  const Stop& s = GetParam();
  auto m = load_or_die(ptx_module(std::string(R"(
.extern .func __assertfail(.param .b64 a0, .param .b64 a1, .param .b32 a2, .param .b64 a3, .param .b64 a4);
.global .align 1 .b8 $msg[6] = {120, 32, 62, 32, 48, 0};
.global .align 1 .b8 $file[5] = {107, 46, 99, 117, 0};
.global .align 1 .b8 $fn[5] = {109, 97, 105, 110, 0};
.visible .entry stop()
{
  .reg .b32 %r<2>;
  .reg .b64 %rd<4>;
  .reg .pred %p;
  mov.u32 %r0, %tid.x;
  setp.ne.u32 %p, %r0, 3;
  @%p bra END;
)") + s.code + R"(
END:
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "stop");
  LaunchResult r = l.run({1, 1, 1}, {8, 1, 1});
  // Both kinds are turned into names, so a mismatch prints readable text rather than enum values.
  EXPECT_EQ(fault_name(r.fault), std::string(fault_name(s.kind))) << r.report;
  EXPECT_NE(r.report.find(s.report_has), std::string::npos) << r.report;
  // The report must name the thread that faulted, not merely the first of the warp.
  EXPECT_NE(r.report.find("thread (3,0,0)"), std::string::npos) << r.report;
}

const Stop kStops[] = {
    {"trap", "  trap;\n", FaultKind::Trap, "trap instruction"},
    {"brkpt", "  brkpt;\n", FaultKind::Trap, "brkpt"},
    {"assert",
     "  mov.u64 %rd0, $msg;\n  cvta.global.u64 %rd0, %rd0;\n  mov.u64 %rd1, $file;\n  cvta.global.u64 %rd1, %rd1;\n"
     "  mov.u64 %rd2, $fn;\n  cvta.global.u64 %rd2, %rd2;\n"
     "  { .param .b64 param0; st.param.b64 [param0], %rd0; .param .b64 param1; st.param.b64 [param1], %rd1;\n"
     "    .param .b32 param2; st.param.b32 [param2], 42; .param .b64 param3; st.param.b64 [param3], %rd2;\n"
     "    .param .b64 param4; st.param.b64 [param4], 1;\n"
     "    call.uni __assertfail, (param0, param1, param2, param3, param4); }\n",
     FaultKind::Assert, "k.cu:42: main: Assertion `x > 0` failed."},
};
INSTANTIATE_TEST_SUITE_P(Device, Stops, ::testing::ValuesIn(kStops));

}  // namespace
}  // namespace emu::test
