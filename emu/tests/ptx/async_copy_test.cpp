// cp.async (commit/wait groups, zero fill, the stale-read/hazard rule), mbarrier phases and
// cp.async.bulk completing on an mbarrier.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "ptx_harness.h"

namespace emu::test {
namespace {

// 64 threads; thread t copies 16 bytes in[4t..4t+3] into sh[16t] in two groups (t < 32: group
// 0, others group 1). %r0 = tid, %r5 = shared address of the thread's slot, %rd3 = its source.
std::string copy_kernel(const std::string& between, const std::string& after = "") {
  return ptx_module(R"(
.visible .entry cpa(.param .u64 in, .param .u64 out)
{
  .shared .align 16 .b8 sh[1024];
  .shared .align 16 .b8 other[16];
  .reg .b32 %r<12>;
  .reg .b64 %rd<8>;
  .reg .pred %p<3>;
  ld.param.u64 %rd0, [in];
  ld.param.u64 %rd1, [out];
  mov.u32 %r0, %tid.x;
  shl.b32 %r1, %r0, 4;
  mov.u32 %r5, sh;
  add.u32 %r5, %r5, %r1;
  cvt.u64.u32 %rd2, %r1;
  add.s64 %rd3, %rd0, %rd2;
  setp.lt.u32 %p0, %r0, 32;
  @!%p0 bra SECOND;
  cp.async.cg.shared.global [%r5], [%rd3], 16;
  cp.async.commit_group;
  cp.async.commit_group;
  bra.uni ISSUED;
SECOND:
  cp.async.commit_group;
  cp.async.cg.shared.global [%r5], [%rd3], 16;
  cp.async.commit_group;
ISSUED:
)" + between + R"(
  cp.async.wait_all;
  bar.sync 0;
)" + after + R"(
  ld.shared.v4.u32 {%r6, %r7, %r8, %r9}, [%r5];
  add.s64 %rd4, %rd1, %rd2;
  st.global.v4.u32 [%rd4], {%r6, %r7, %r8, %r9};
  ret;
}
)");
}

struct Step {
  const char* what;
  const char* between;  // runs after issuing, before cp.async.wait_all
  const char* fault;    // "None" or "Hazard"
  const char* report_has;
};

class CpAsyncRule : public ::testing::TestWithParam<Step> {};

TEST_P(CpAsyncRule, DataLandsAtTheCoveringWaitAndEarlyAccessIsAHazard) {
  const Step& s = GetParam();
  auto m = load_or_die(copy_kernel(s.between));
  ASSERT_NE(m, nullptr);
  std::vector<uint32_t> in(256);
  std::iota(in.begin(), in.end(), 1000u);
  Launch l(*m, "cpa");
  l.buffer_of(in);
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(1024));
  LaunchResult r = l.run({1, 1, 1}, {64, 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string(s.fault)) << s.what << "\n" << r.report;
  if (r.fault == FaultKind::None) {
    for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], in[i]) << s.what << " word " << i;
  } else {
    EXPECT_NE(r.report.find(s.report_has), std::string::npos) << s.what << "\n" << r.report;
  }
}

const Step kSteps[] = {
    {"wait then read", "", "None", ""},
    {"read own destination before the wait", "  ld.shared.u32 %r10, [%r5];\n", "Hazard", "cp.async hazard: shared read"},
    {"write own destination before the wait", "  st.shared.u32 [%r5+4], %r0;\n", "Hazard", "cp.async hazard: shared write"},
    {"another copy into a pending destination", "  cp.async.ca.shared.global [%r5], [%rd3], 4;\n", "Hazard", "pending"},
    {"access elsewhere is fine", "  mov.u32 %r10, other;\n  st.shared.u32 [%r10], %r0;\n  ld.shared.u32 %r11, [%r10];\n",
     "None", ""},
    // wait_group 1 lands group 0 only: threads < 32 see their data, threads >= 32 do not.
    {"wait_group 1 lands the older group", "  cp.async.wait_group 1;\n  @%p0 ld.shared.u32 %r10, [%r5];\n", "None", ""},
    {"wait_group 1 leaves the newer group pending", "  cp.async.wait_group 1;\n  ld.shared.u32 %r10, [%r5];\n",
     "Hazard", "thread (32,0,0)"},
};
INSTANTIATE_TEST_SUITE_P(Rule, CpAsyncRule, ::testing::ValuesIn(kSteps));

TEST(CpAsync, ZeroFillAndIgnoreSource) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry zf(.param .u64 in, .param .u64 out)
{
  .shared .align 16 .b8 sh[64];
  .reg .b32 %r<12>;
  .reg .b64 %rd<4>;
  .reg .pred %p;
  ld.param.u64 %rd0, [in];
  ld.param.u64 %rd1, [out];
  mov.u32 %r0, sh;
  mov.u32 %r1, 4;
  st.shared.v4.u32 [%r0], {%r1, %r1, %r1, %r1};
  st.shared.v4.u32 [%r0+16], {%r1, %r1, %r1, %r1};
  cp.async.cg.shared.global [%r0], [%rd0], 16, %r1;
  setp.eq.u32 %p, %r1, 4;
  cp.async.ca.shared.global [%r0+16], [%rd0], 8, %p;
  cp.async.ca.shared.global [%r0+24], [%rd0+8], 8;
  cp.async.wait_all;
  ld.shared.v4.u32 {%r2, %r3, %r4, %r5}, [%r0];
  ld.shared.v4.u32 {%r6, %r7, %r8, %r9}, [%r0+16];
  st.global.v4.u32 [%rd1], {%r2, %r3, %r4, %r5};
  st.global.v4.u32 [%rd1+16], {%r6, %r7, %r8, %r9};
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  std::vector<uint32_t> in = {0x11, 0x22, 0x33, 0x44};
  Launch l(*m, "zf");
  l.buffer_of(in);
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32));
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  std::vector<uint32_t> got(out, out + 8);
  EXPECT_EQ(got, (std::vector<uint32_t>{0x11, 0, 0, 0, 0, 0, 0x33, 0x44}));
}

struct BadCopy {
  const char* what;
  const char* copy;
  const char* fault;
};

class CpAsyncChecks : public ::testing::TestWithParam<BadCopy> {};

TEST_P(CpAsyncChecks, BoundsAndAlignment) {
  const BadCopy& c = GetParam();
  auto m = load_or_die(ptx_module(std::string(R"(
.visible .entry bad(.param .u64 in)
{
  .shared .align 16 .b8 sh[64];
  .reg .b32 %r<2>;
  .reg .b64 %rd<2>;
  ld.param.u64 %rd0, [in];
  mov.u32 %r0, sh;
)") + c.copy + R"(
  cp.async.wait_all;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "bad");
  l.buffer(64);
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string(c.fault)) << c.what << "\n" << r.report;
}

const BadCopy kBadCopies[] = {
    {"in bounds", "  cp.async.cg.shared.global [%r0+48], [%rd0+48], 16;\n", "None"},
    {"shared destination past the end", "  cp.async.cg.shared.global [%r0+64], [%rd0], 16;\n", "IllegalAddress"},
    {"global source past the end", "  cp.async.cg.shared.global [%r0], [%rd0+64], 16;\n", "IllegalAddress"},
    {"misaligned destination", "  cp.async.cg.shared.global [%r0+8], [%rd0], 16;\n", "MisalignedAddress"},
    {"misaligned source", "  cp.async.ca.shared.global [%r0], [%rd0+4], 8;\n", "MisalignedAddress"},
    {"zero-fill reads nothing", "  cp.async.cg.shared.global [%r0], [%rd0+64], 16, 0;\n", "None"},
};
INSTANTIATE_TEST_SUITE_P(Copies, CpAsyncChecks, ::testing::ValuesIn(kBadCopies));

// Warp 1 publishes data and arrives on an mbarrier; warp 0 spins on try_wait.parity.
TEST(Mbarrier, PhaseCompletesOnArrivalAndBulkCopyTransactions) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry mb(.param .u64 in, .param .u64 out)
{
  .shared .align 8 .b8 bar0[8];
  .shared .align 8 .b8 bar1[8];
  .shared .align 16 .b8 data[16];
  .shared .align 128 .b8 bulk[256];
  .reg .b32 %r<12>;
  .reg .b64 %rd<8>;
  .reg .pred %p<4>;
  ld.param.u64 %rd0, [in];
  ld.param.u64 %rd1, [out];
  mov.u32 %r0, %tid.x;
  setp.ne.u32 %p0, %r0, 0;
  @%p0 bra SYNC;
  mbarrier.init.shared::cta.b64 [bar0], 1;
  mbarrier.init.shared::cta.b64 [bar1], 1;
SYNC:
  bar.sync 0;
  setp.eq.u32 %p1, %r0, 32;
  @!%p1 bra CONSUME;
  mov.u32 %r1, 777;
  st.shared.u32 [data], %r1;
  mbarrier.arrive.release.cta.shared::cta.b64 %rd2, [bar0];
  // Bulk copy of 256 bytes completing on bar1.
  mbarrier.arrive.expect_tx.shared::cta.b64 %rd3, [bar1], 256;
  mov.u32 %r2, bulk;
  mov.u32 %r3, bar1;
  cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes [%r2], [%rd0], 256, [%r3];
  bra.uni END;
CONSUME:
  setp.ne.u32 %p2, %r0, 0;
  @%p2 bra END;
WAIT0:
  mbarrier.try_wait.parity.shared::cta.b64 %p3, [bar0], 0;
  @!%p3 bra WAIT0;
  ld.shared.u32 %r4, [data];
WAIT1:
  mbarrier.try_wait.parity.shared::cta.b64 %p3, [bar1], 0;
  @!%p3 bra WAIT1;
  ld.shared.u32 %r5, [bulk+252];
  // The phase has flipped: parity 0 is complete, parity 1 is not.
  mbarrier.test_wait.parity.shared::cta.b64 %p3, [bar0], 1;
  selp.u32 %r6, 1, 0, %p3;
  st.global.v4.u32 [%rd1], {%r4, %r5, %r6, %r6};
END:
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  std::vector<uint32_t> in(64);
  std::iota(in.begin(), in.end(), 5u);
  Launch l(*m, "mb");
  l.buffer_of(in);
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(16));
  LaunchResult r = l.run({1, 1, 1}, {64, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  EXPECT_EQ(out[0], 777u);
  EXPECT_EQ(out[1], 5u + 63);
  EXPECT_EQ(out[2], 0u);
}

TEST(Mbarrier, WaitingOnAPhaseNoThreadCompletesIsADeadlock) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry stuck()
{
  .shared .align 8 .b8 bar0[8];
  .reg .b32 %r;
  .reg .b64 %rd;
  .reg .pred %p<2>;
  mov.u32 %r, %tid.x;
  setp.eq.u32 %p0, %r, 0;
  @%p0 mbarrier.init.shared::cta.b64 [bar0], 2;
  bar.sync 0;
  @%p0 mbarrier.arrive.shared::cta.b64 %rd, [bar0];
WAIT:
  mbarrier.try_wait.parity.shared::cta.b64 %p1, [bar0], 0;
  @!%p1 bra WAIT;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "stuck");
  LaunchResult r = l.run({1, 1, 1}, {64, 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string("Hazard")) << r.report;
  EXPECT_NE(r.report.find("mbarrier phase that no thread can complete"), std::string::npos) << r.report;
}

}  // namespace
}  // namespace emu::test
