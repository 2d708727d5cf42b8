// wgmma wiring (warpgroup issue, deferred completion at wait_group, register and shared-memory
// hazards) and ldmatrix/stmatrix fragments. Operands are all ones, so results do not depend on
// the operand layout (that is covered by the tensor-core tests).
#include <gtest/gtest.h>

#include <vector>

#include "ptx_harness.h"

namespace emu::test {
namespace {

// 128 threads fill sA (64x16 bf16) and sB (8x16 bf16) with 1.0, issue two m64n8k16 MMAs into
// {%f0..%f3} (group 0) and one into {%f4..%f7} (group 1), then run `between` and `tail`.
std::string wgmma_kernel(const std::string& before_commit, const std::string& between, const std::string& tail) {
  // Both predicates compare the thread id with 1000, which no thread reaches, so %p1 is true and
  // %p2 false for everyone. With %p1 the MMAs add to %f0..%f3, giving 0 + 16 + 16 = 32; with %p2
  // the starting 5.0 in %f4..%f7 is dropped and the result is 16. Thread ids are masked with 127,
  // so a second warpgroup stores the same ones to the same addresses. The bar.sync makes these
  // stores complete before an MMA can read them.
  return ptx_module(R"(
.visible .entry mma(.param .u64 out)
{
  .shared .align 128 .b8 sA[2048];
  .shared .align 128 .b8 sB[512];
  .shared .align 16 .b8 spare[16];
  .reg .b32 %r<16>;
  .reg .b64 %rd<8>;
  .reg .f32 %f<12>;
  .reg .pred %p<4>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  shr.u32 %r1, %r0, 5;
  mov.u32 %r2, 0x3F803F80;
  and.b32 %r3, %r0, 127;
  shl.b32 %r3, %r3, 4;
  mov.u32 %r4, sA;
  add.u32 %r4, %r4, %r3;
  st.shared.v4.u32 [%r4], {%r2, %r2, %r2, %r2};
  mov.u32 %r5, sB;
  setp.lt.u32 %p0, %r0, 32;
  add.u32 %r6, %r5, %r3;
  @%p0 st.shared.v4.u32 [%r6], {%r2, %r2, %r2, %r2};
  bar.sync 0;
  mov.u32 %r7, sA;
  shr.u32 %r7, %r7, 4;
  cvt.u64.u32 %rd1, %r7;
  or.b64 %rd1, %rd1, 0x0000001000080000;
  shr.u32 %r8, %r5, 4;
  cvt.u64.u32 %rd2, %r8;
  or.b64 %rd2, %rd2, 0x0000001000080000;
  mov.f32 %f0, 0f00000000;
  mov.f32 %f1, 0f00000000;
  mov.f32 %f2, 0f00000000;
  mov.f32 %f3, 0f00000000;
  mov.f32 %f4, 0f40A00000;
  mov.f32 %f5, 0f40A00000;
  mov.f32 %f6, 0f40A00000;
  mov.f32 %f7, 0f40A00000;
  setp.ne.u32 %p1, %r0, 1000;
  wgmma.fence.sync.aligned;
  wgmma.mma_async.sync.aligned.m64n8k16.f32.bf16.bf16 {%f0, %f1, %f2, %f3}, %rd1, %rd2, %p1, 1, 1, 0, 0;
  wgmma.mma_async.sync.aligned.m64n8k16.f32.bf16.bf16 {%f0, %f1, %f2, %f3}, %rd1, %rd2, %p1, 1, 1, 0, 0;
)" + before_commit + R"(
  wgmma.commit_group.sync.aligned;
  setp.eq.u32 %p2, %r0, 1000;
  wgmma.mma_async.sync.aligned.m64n8k16.f32.bf16.bf16 {%f4, %f5, %f6, %f7}, %rd1, %rd2, %p2, 1, 1, 0, 0;
  wgmma.commit_group.sync.aligned;
)" + between + R"(
  wgmma.wait_group.sync.aligned 1;
  mul.wide.u32 %rd3, %r0, 32;
  add.s64 %rd4, %rd0, %rd3;
  st.global.v4.f32 [%rd4], {%f0, %f1, %f2, %f3};
)" + tail + R"(
  wgmma.wait_group.sync.aligned 0;
  st.global.v4.f32 [%rd4+16], {%f4, %f5, %f6, %f7};
  ret;
}
)");
}

// One row of the wgmma table: three PTX fragments spliced into wgmma_kernel and the outcome they
// must give. An empty fragment leaves the kernel as it is.
struct MmaCase {
  const char* what;
  // Goes after the second group-0 MMA and ahead of the first commit_group, so it can upset how a
  // warpgroup issues its instructions. %r1 holds the warp number here.
  const char* before_commit;
  const char* between;  // after both commits, before wait_group 1
  const char* tail;     // after wait_group 1 (group 1 still in flight)
  // Block size: 128 is one warpgroup, 256 two, and 64 only half of one.
  int threads;
  // Compared as text with fault_name(), so "None" marks a case that must run to the end.
  const char* fault;
  // Substring the report must contain; it is read only when the launch faulted.
  const char* report_has;
};

class Wgmma : public ::testing::TestWithParam<MmaCase> {};

// Runs one row. The numeric results are checked only for clean launches, because a faulting kernel
// may stop before its global stores.
TEST_P(Wgmma, CompletesAtWaitGroupAndGuardsItsOperands) {
  const MmaCase& c = GetParam();
  auto m = load_or_die(wgmma_kernel(c.before_commit, c.between, c.tail));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "mma");
  // Sized for the largest case, 256 threads. Each thread owns 32 bytes: %f0..%f3 first, then
  // %f4..%f7.
  float* out = reinterpret_cast<float*>(l.buffer(256 * 32));
  LaunchResult r = l.run({1, 1, 1}, {static_cast<uint32_t>(c.threads), 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string(c.fault)) << c.what << "\n" << r.report;
  // An unexpected fault has already failed the comparison above; returning here keeps it from also
  // producing misleading value mismatches.
  if (r.fault != FaultKind::None) {
    EXPECT_NE(r.report.find(c.report_has), std::string::npos) << c.what << "\n" << r.report;
    return;
  }
  // Element i of thread t is at out[8 * t + i]. Each MMA has an inner dimension of 16 and all-ones
  // operands, so it contributes 16 to every element.
  for (int t = 0; t < c.threads; ++t) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(out[8 * t + i], 32.0f) << "thread " << t << " d" << i;  // 16 + 16
    for (int i = 4; i < 8; ++i) ASSERT_EQ(out[8 * t + i], 16.0f) << "thread " << t << " d" << i;  // scale-d off
  }
}

// wait_group 1 leaves the latest committed group pending, so in `tail` %f0..%f3 are free again
// while %f4..%f7 are not. In `between` both groups are pending and touching either set is a
// hazard. %r4 points into sA, an operand of all three MMAs, so storing there is legal only after
// wait_group 0; the row that does so adds its own wait before the kernel's final one. The skipping
// row sends warp 3, threads 96-127, around an extra fence, and the half-warp row predicates that
// fence to threads 0-15.
const MmaCase kMma[] = {
    {"two warpgroups, no interference", "", "", "", 256, "None", ""},
    {"unrelated shared store while in flight", "", "  mov.u32 %r9, spare;\n  st.shared.u32 [%r9], %r0;\n", "", 128,
     "None", ""},
    {"read of an accumulator before its wait", "", "  add.f32 %f8, %f1, %f1;\n", "", 128, "Hazard", "read of"},
    {"write of an accumulator before its wait", "", "  mov.f32 %f2, 0f3F800000;\n", "", 128, "Hazard", "write of"},
    {"group 1 still in flight after wait_group 1", "", "", "  mov.f32 %f9, %f5;\n", 128, "Hazard", "in-flight"},
    {"store into an operand before the wait", "", "  st.shared.u32 [%r4], %r0;\n", "", 128, "Hazard",
     "in-flight wgmma.mma_async"},
    {"store into an operand after the covering wait", "", "", "  wgmma.wait_group.sync.aligned 0;\n  st.shared.u32 [%r4], %r0;\n",
     128, "None", ""},
    {"a warp skips the instruction", "  setp.eq.u32 %p3, %r1, 3;\n  @%p3 bra SKIP;\n  wgmma.fence.sync.aligned;\nSKIP:\n", "",
     "", 128, "Hazard", "different instructions"},
    {"half a warp issues it", "  setp.lt.u32 %p3, %r0, 16;\n  @%p3 wgmma.fence.sync.aligned;\n", "", "", 128, "Hazard",
     "all 128 threads"},
    {"incomplete warpgroup", "", "", "", 64, "Hazard", "incomplete warpgroup"},
};
INSTANTIATE_TEST_SUITE_P(Async, Wgmma, ::testing::ValuesIn(kMma));

// Reuses the kernel with a single descriptor replaced. A plain TEST can share the name Wgmma
// because the parameterized suite is registered as Async/Wgmma.
TEST(Wgmma, OperandOutsideSharedMemoryIsReported) {
  // Descriptor start at 256 KiB (0x4000 in 16-byte units), beyond this block's shared memory.
  std::string k = wgmma_kernel("", "", "");
  // Must match the kernel text exactly: if it is not found, replace() throws std::out_of_range.
  // The %rd2 line differs in its register, so only the A descriptor changes.
  std::string from = "or.b64 %rd1, %rd1, 0x0000001000080000;";
  // A mov in place of the or, so the address of sA computed just before is discarded instead of
  // being merged in.
  k.replace(k.find(from), from.size(), "mov.b64 %rd1, 0x0000001000083FF0;");
  auto m = load_or_die(k);
  ASSERT_NE(m, nullptr);
  Launch l(*m, "mma");
  // The returned pointer is not needed, but the kernel still takes an `out` parameter.
  l.buffer(128 * 32);
  LaunchResult r = l.run({1, 1, 1}, {128, 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string("IllegalAddress")) << r.report;
}

// RS form: A comes from four registers per thread (all 1.0 pairs), B from shared memory.
struct RsCase {
  const char* what;
  // Runs while the MMA is pending, the only window in which the A registers are guarded.
  const char* between;  // after the commit, before the wait
  const char* fault;
};

class WgmmaRegisterA : public ::testing::TestWithParam<RsCase> {};

// Checks that A registers stay readable but not writable between issue and wait.
TEST_P(WgmmaRegisterA, ReadsARegistersAtCompletionAndForbidsWritingThem) {
  const RsCase& c = GetParam();
  // Each thread supplies four registers of two bf16 values, and 128 threads times 8 values fill
  // the 64x16 A matrix. The accumulators start at 1.0 and %p1 is true for every thread, so the old
  // value is kept and the result is 1 + 16 = 17.
  auto m = load_or_die(ptx_module(std::string(R"(
.visible .entry rs(.param .u64 out)
{
  .shared .align 128 .b8 sB[512];
  .reg .b32 %r<12>;
  .reg .b64 %rd<6>;
  .reg .f32 %f<6>;
  .reg .pred %p<2>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  mov.u32 %r1, 0x3F803F80;
  mov.u32 %r2, 0x3F803F80;
  mov.u32 %r3, 0x3F803F80;
  mov.u32 %r4, 0x3F803F80;
  mov.u32 %r5, sB;
  setp.lt.u32 %p0, %r0, 32;
  shl.b32 %r6, %r0, 4;
  add.u32 %r6, %r6, %r5;
  @%p0 st.shared.v4.u32 [%r6], {%r1, %r1, %r1, %r1};
  bar.sync 0;
  shr.u32 %r7, %r5, 4;
  cvt.u64.u32 %rd1, %r7;
  or.b64 %rd1, %rd1, 0x0000001000080000;
  mov.f32 %f0, 0f3F800000;
  mov.f32 %f1, 0f3F800000;
  mov.f32 %f2, 0f3F800000;
  mov.f32 %f3, 0f3F800000;
  setp.ne.u32 %p1, %r0, 1000;
  wgmma.fence.sync.aligned;
  wgmma.mma_async.sync.aligned.m64n8k16.f32.bf16.bf16 {%f0, %f1, %f2, %f3}, {%r1, %r2, %r3, %r4}, %rd1, %p1, 1, 1, 0;
  wgmma.commit_group.sync.aligned;
)") + c.between + R"(
  wgmma.wait_group.sync.aligned 0;
  mul.wide.u32 %rd2, %r0, 16;
  add.s64 %rd3, %rd0, %rd2;
  st.global.v4.f32 [%rd3], {%f0, %f1, %f2, %f3};
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "rs");
  // Four floats, 16 bytes, for each of the 128 threads.
  float* out = reinterpret_cast<float*>(l.buffer(128 * 16));
  LaunchResult r = l.run({1, 1, 1}, {128, 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string(c.fault)) << c.what << "\n" << r.report;
  if (r.fault == FaultKind::None)
    for (int i = 0; i < 128 * 4; ++i) ASSERT_EQ(out[i], 17.0f) << i;  // 1 + 16 products of 1*1
}

// The read uses %r2 and writes an unrelated %r8; the write hits %r3, which the pending MMA still
// needs.
const RsCase kRs[] = {
    {"plain", "", "None"},
    {"reading an A register is allowed", "  add.u32 %r8, %r2, 1;\n", "None"},
    {"writing an A register is a hazard", "  mov.u32 %r3, 0;\n", "Hazard"},
};
INSTANTIATE_TEST_SUITE_P(Async, WgmmaRegisterA, ::testing::ValuesIn(kRs));

// A 16x16 b16 matrix M[r][c] = 256*r + c in shared memory, row-major (32 bytes per row).
// ldmatrix.x4 with lane l pointing at row (l%8) of matrix l/8 (matrices: rows 0-7/8-15 x
// cols 0-7/8-15). Per the fragment layout, lane l's register i holds row l/4, columns
// 2*(l%4) and 2*(l%4)+1 of matrix i (transposed: rows 2*(l%4), +1 of column l/4).
std::string matrix_kernel(bool trans) {
  // The same suffix goes into ldmatrix and stmatrix; the round trip restores the matrix only when
  // both agree.
  std::string t = trans ? ".trans" : "";
  // The text uses %p0 but leaves its declaration to the caller. Worked addresses: lane 9 has q =
  // 1, so row 9, column 0, byte 9 * 32 = 288; lane 17 has q = 2, so row 1, column 8, byte 32 + 16
  // = 48. The first bar.warp.sync is needed because ldmatrix reads rows filled by other lanes, the
  // second because each lane then reads back bytes that other lanes stored.
  return ptx_module(R"(
.visible .entry lm(.param .u64 out)
{
  .shared .align 16 .b8 m[512];
  .shared .align 16 .b8 back[512];
  .reg .b32 %r<16>;
  .reg .b64 %rd<4>;
  .reg .b16 %h<2>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %laneid;
  // Each lane writes 8 elements: row = lane/2, cols 8*(lane%2) .. +7.
  shr.u32 %r1, %r0, 1;
  and.b32 %r2, %r0, 1;
  shl.b32 %r3, %r2, 3;
  mov.u32 %r4, 0;
FILL:
  add.u32 %r5, %r3, %r4;
  shl.b32 %r6, %r1, 8;
  add.u32 %r6, %r6, %r5;
  cvt.u16.u32 %h0, %r6;
  shl.b32 %r7, %r1, 5;
  shl.b32 %r8, %r5, 1;
  add.u32 %r7, %r7, %r8;
  mov.u32 %r9, m;
  add.u32 %r9, %r9, %r7;
  st.shared.b16 [%r9], %h0;
  add.u32 %r4, %r4, 1;
  setp.lt.u32 %p0, %r4, 8;
  @%p0 bra FILL;
  bar.warp.sync -1;
  // Row address: matrix q = lane/8 -> row offset 8*(q%2), column offset 8*(q/2).
  and.b32 %r1, %r0, 7;
  shr.u32 %r2, %r0, 3;
  and.b32 %r3, %r2, 1;
  shl.b32 %r3, %r3, 3;
  add.u32 %r1, %r1, %r3;
  shr.u32 %r2, %r2, 1;
  shl.b32 %r2, %r2, 4;
  shl.b32 %r1, %r1, 5;
  add.u32 %r1, %r1, %r2;
  mov.u32 %r9, m;
  add.u32 %r9, %r9, %r1;
  ldmatrix.sync.aligned.m8n8.x4)" + t + R"(.shared.b16 {%r10, %r11, %r12, %r13}, [%r9];
  mov.u32 %r14, back;
  add.u32 %r14, %r14, %r1;
  stmatrix.sync.aligned.m8n8.x4)" + t + R"(.shared.b16 [%r14], {%r10, %r11, %r12, %r13};
  bar.warp.sync -1;
  mul.wide.u32 %rd1, %r0, 16;
  add.s64 %rd2, %rd0, %rd1;
  st.global.v4.u32 [%rd2], {%r10, %r11, %r12, %r13};
  shl.b32 %r15, %r0, 4;
  mov.u32 %r9, back;
  add.u32 %r9, %r9, %r15;
  ld.shared.v4.u32 {%r10, %r11, %r12, %r13}, [%r9];
  st.global.v4.u32 [%rd2+512], {%r10, %r11, %r12, %r13};
  ret;
}
)");
}

class Ldmatrix : public ::testing::TestWithParam<bool> {};

// The parameter selects the .trans form.
TEST_P(Ldmatrix, FragmentsFollowTheLayoutAndStmatrixInverts) {
  bool trans = GetParam();
  std::string k = matrix_kernel(trans);
  // Adds the predicate register for the fill loop; 16 is the length of the text being replaced.
  k.replace(k.find(".reg .b16 %h<2>;"), 16, ".reg .b16 %h<2>;\n  .reg .pred %p<1>;");
  auto m = load_or_die(k);
  ASSERT_NE(m, nullptr);
  Launch l(*m, "lm");
  // The first 512 bytes take the lanes' four registers, the second 512 the matrix rebuilt by
  // stmatrix.
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(1024));
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  auto M = [](int row, int col) { return static_cast<uint32_t>(256 * row + col); };
  for (int lane = 0; lane < 32; ++lane)
    for (int i = 0; i < 4; ++i) {
      // Top-left corner of matrix i, in the same order as the kernel's row addresses: i = 1 is
      // rows 8-15 of columns 0-7, i = 2 is rows 0-7 of columns 8-15.
      int r0 = 8 * (i % 2), c0 = 8 * (i / 2);
      uint32_t lo, hi;
      // For lane 5 and i = 1, the plain form expects M(9,2) and M(9,3), packed as 0x09030902. The
      // transposed form expects M(10,1) and M(11,1), packed as 0x0B010A01.
      if (!trans) {
        lo = M(r0 + lane / 4, c0 + 2 * (lane % 4));
        hi = M(r0 + lane / 4, c0 + 2 * (lane % 4) + 1);
      } else {
        lo = M(r0 + 2 * (lane % 4), c0 + lane / 4);
        hi = M(r0 + 2 * (lane % 4) + 1, c0 + lane / 4);
      }
      EXPECT_EQ(out[4 * lane + i], lo | (hi << 16)) << "lane " << lane << " reg " << i;
    }
  // stmatrix with the same addresses and modifier writes the matrix back unchanged.
  const uint16_t* back = reinterpret_cast<const uint16_t*>(out + 128);
  // Lane l copied bytes 16 * l to 16 * l + 15 of `back`, so the output is already row-major, two
  // lanes to a row.
  for (int row = 0; row < 16; ++row)
    for (int col = 0; col < 16; ++col) ASSERT_EQ(back[16 * row + col], M(row, col)) << row << "," << col;
}

INSTANTIATE_TEST_SUITE_P(Forms, Ldmatrix, ::testing::Values(false, true));

}  // namespace
}  // namespace emu::test
