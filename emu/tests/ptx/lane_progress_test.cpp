// Independent thread scheduling inside a warp: a lane spinning on a value that another lane
// of its own warp produces at a higher PC must let that lane run (with or without a yield in
// the loop), and a spin that can never end is reported as a deadlock, also when its loop backs
// off with nanosleep.
#include <gtest/gtest.h>

#include <string>

#include "ptx_harness.h"

namespace emu::test {
namespace {

struct Spin {
  const char* what;
  const char* backoff;  // instruction in the waiting loop
};

class LaneProgress : public ::testing::TestWithParam<Spin> {};

// Lanes 0-15 wait for a flag per lane that lanes 16-31 set after a long path (higher PCs).
TEST_P(LaneProgress, WaiterLetsTheProducingLanesOfItsWarpRun) {
  auto m = load_or_die(ptx_module(std::string(R"(
.visible .entry spin(.param .u64 out)
{
  .shared .align 4 .b8 flag[64];
  .reg .b32 %r<10>;
  .reg .b64 %rd<4>;
  .reg .pred %p<3>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %laneid;
  and.b32 %r1, %r0, 15;
  shl.b32 %r2, %r1, 2;
  mov.u32 %r3, flag;
  add.u32 %r3, %r3, %r2;
  setp.ge.u32 %p0, %r0, 16;
  @%p0 bra PRODUCE;
WAIT:
  )") + GetParam().backoff + R"(
  ld.volatile.shared.u32 %r4, [%r3];
  setp.eq.u32 %p1, %r4, 0;
  @%p1 bra WAIT;
  bra.uni DONE;
PRODUCE:
  mov.u32 %r5, 0;
WORK:
  add.u32 %r5, %r5, 1;
  setp.lt.u32 %p2, %r5, 100;
  @%p2 bra WORK;
  add.u32 %r6, %r0, %r5;
  st.volatile.shared.u32 [%r3], %r6;
  mov.u32 %r4, 0;
DONE:
  mul.wide.u32 %rd1, %r0, 4;
  add.s64 %rd2, %rd0, %rd1;
  st.global.u32 [%rd2], %r4;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "spin");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32 * 4));
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << GetParam().what << "\n" << r.report;
  for (uint32_t lane = 0; lane < 16; ++lane) EXPECT_EQ(out[lane], lane + 16 + 100) << GetParam().what << " lane " << lane;
}

const Spin kSpins[] = {
    {"busy spin", "add.u32 %r9, %r9, 1;"},
    {"nanosleep back-off", "nanosleep.u32 20;"},
};
INSTANTIATE_TEST_SUITE_P(Loops, LaneProgress, ::testing::ValuesIn(kSpins));

// Every thread waits for a phase that needs two arrivals while only one arrives; the loop backs
// off with nanosleep between failed waits, as cuda::pipeline and cuda::barrier compile to.
TEST(LaneProgress, BackOffLoopOnAnIncompletePhaseIsADeadlock) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry stuck()
{
  .shared .align 8 .b8 bar0[8];
  .reg .b32 %r<4>;
  .reg .b64 %rd;
  .reg .pred %p<3>;
  mov.u32 %r0, %tid.x;
  setp.eq.u32 %p0, %r0, 0;
  @%p0 mbarrier.init.shared::cta.b64 [bar0], 2;
  bar.sync 0;
  @%p0 mbarrier.arrive.shared::cta.b64 %rd, [bar0];
  mov.u32 %r1, 0;
WAIT:
  mbarrier.try_wait.parity.shared::cta.b64 %p1, [bar0], 0;
  @%p1 bra DONE;
  add.u32 %r1, %r1, 1;
  setp.lt.u32 %p2, %r1, 4;
  @%p2 bra WAIT;
  nanosleep.u32 100;
  bra.uni WAIT;
DONE:
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "stuck");
  LaunchResult r = l.run({1, 1, 1}, {64, 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string("Hazard")) << r.report;
  EXPECT_NE(r.report.find("mbarrier phase that no thread can complete"), std::string::npos) << r.report;
}

// cp.async.mbarrier.arrive raises the pending count before its arrive-on (no net arrival);
// with .noinc the arrive-on counts as one of the expected arrivals.
TEST(LaneProgress, CpAsyncArriveCountsOnlyWithNoinc) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry cparrive(.param .u64 out)
{
  .shared .align 8 .b8 bar0[8];
  .shared .align 8 .b8 bar1[8];
  .reg .b32 %r<4>;
  .reg .b64 %rd<4>;
  .reg .pred %p<4>;
  ld.param.u64 %rd0, [out];
  mbarrier.init.shared::cta.b64 [bar0], 1;
  mbarrier.init.shared::cta.b64 [bar1], 1;
  cp.async.mbarrier.arrive.shared.b64 [bar0];
  mbarrier.test_wait.parity.shared::cta.b64 %p0, [bar0], 0;
  mbarrier.arrive.shared::cta.b64 %rd1, [bar0];
  mbarrier.test_wait.parity.shared::cta.b64 %p1, [bar0], 0;
  cp.async.mbarrier.arrive.noinc.shared.b64 [bar1];
  mbarrier.test_wait.parity.shared::cta.b64 %p2, [bar1], 0;
  selp.u32 %r0, 1, 0, %p0;
  selp.u32 %r1, 1, 0, %p1;
  selp.u32 %r2, 1, 0, %p2;
  st.global.v4.u32 [%rd0], {%r0, %r1, %r2, %r2};
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "cparrive");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(16));
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  EXPECT_EQ(out[0], 0u);  // plain cp.async arrive: phase still open
  EXPECT_EQ(out[1], 1u);  // completed by the thread's own arrive
  EXPECT_EQ(out[2], 1u);  // .noinc arrive-on completes the single expected arrival
}

}  // namespace
}  // namespace emu::test
