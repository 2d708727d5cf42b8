// Memory spaces: loads and stores in every space and through generic addresses, the memory
// checker (out of bounds, misalignment, read-only parameters), and atomics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "ptx_harness.h"

namespace emu::test {
namespace {

// One thread moves the same four words through global, shared, local and const memory, reading
// shared and local back through generic addresses.
TEST(MemorySpaces, VectorAccessInEverySpaceAndGenericAddressing) {
  // The input lands at sh+16, so sh+20 holds 22 and sh+28 the fourth word; depot+8 and depot+12
  // hold 22 and 33. The three isspacep results are packed as bits 1, 2 and 4 of %r7, which lets a
  // wrong answer for one space be told from the others.
  auto m = load_or_die(ptx_module(R"(
.const .align 4 .u32 bias[2] = {1000, 2000};
.visible .entry k(.param .u64 in, .param .u64 out)
{
  .local .align 16 .b8 depot[32];
  .shared .align 16 .b8 sh[64];
  .reg .b32 %r<12>;
  .reg .b64 %rd<8>;
  .reg .pred %p<3>;
  .reg .b16 %h<2>;
  ld.param.u64 %rd0, [in];
  ld.param.u64 %rd1, [out];
  ld.global.nc.v4.u32 {%r0, %r1, %r2, %r3}, [%rd0];
  mov.u32 %r4, sh;
  st.shared.v4.u32 [%r4+16], {%r0, %r1, %r2, %r3};
  mov.u64 %rd2, depot;
  st.local.v2.u32 [%rd2+8], {%r1, %r2};
  mov.u64 %rd3, sh;
  cvta.shared.u64 %rd3, %rd3;
  ld.u32 %r5, [%rd3+20];
  cvta.local.u64 %rd4, %rd2;
  ld.u32 %r6, [%rd4+12];
  isspacep.shared %p0, %rd3;
  isspacep.global %p1, %rd3;
  isspacep.local %p2, %rd4;
  selp.u32 %r7, 1, 0, %p0;
  selp.u32 %r8, 2, 0, %p1;
  or.b32 %r7, %r7, %r8;
  selp.u32 %r8, 4, 0, %p2;
  or.b32 %r7, %r7, %r8;
  cvta.to.shared.u64 %rd5, %rd3;
  cvt.u32.u64 %r9, %rd5;
  ld.shared.u32 %r10, [%r9+28];
  ld.const.u32 %r11, [bias+4];
  ld.shared.s8 %h0, [%r4+31];
  st.global.v4.u32 [%rd1], {%r5, %r6, %r7, %r10};
  st.global.u32 [%rd1+16], %r11;
  st.global.b16 [%rd1+20], %h0;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "k");
  // The last word has its top bit set, so its highest byte, read at sh+31 by ld.s8, is 0x80 and
  // negative.
  std::vector<uint32_t> in = {11, 22, 33, 0x80000044};
  // Buffers are created in the order of the kernel's parameters: `in` first, then `out`.
  l.buffer_of(in);
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32));
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  EXPECT_EQ(out[0], 22u);       // generic read of shared
  EXPECT_EQ(out[1], 33u);       // generic read of local
  EXPECT_EQ(out[2], 1u | 4u);   // isspacep: shared yes, global no, local yes
  EXPECT_EQ(out[3], 0x80000044u);  // cvta.to.shared round trip
  EXPECT_EQ(out[4], 2000u);     // const space with symbol offset
  // The kernel stores only 16 bits here, so the upper half of the word is masked off. 0x80
  // sign-extended to 16 bits is 0xFF80.
  EXPECT_EQ(out[5] & 0xFFFF, 0xFF80u);  // ld.s8 sign-extends into a 16-bit register
}

// A .shared or .local variable named directly in a generic access stands for its generic
// address: the bytes written through the name are those the explicit space sees.
TEST(MemorySpaces, VariableNamedInAGenericAccessIsItsGenericAddress) {
  // Writes go through the bare names, and reads mostly through the explicit space, so a name
  // resolved to a raw offset would show up as a wrong word or a fault. The atomic returns the old
  // 11 and leaves 111 in `first`. The last two loads go the other way round, reading `second` by
  // name and through cvta.
  auto m = load_or_die(ptx_module(R"(
.extern .shared .align 16 .b8 dyn[];
.visible .entry k(.param .u64 out)
{
  .shared .align 4 .u32 first;
  .shared .align 8 .b8 second[16];
  .local .align 8 .b8 loc[16];
  .reg .b32 %r<12>;
  .reg .b64 %rd<4>;
  ld.param.u64 %rd0, [out];
  st.u32 [first], 11;
  st.v2.u32 [second+8], {22, 33};
  st.u32 [loc+4], 44;
  st.u32 [dyn+12], 55;
  atom.add.u32 %r0, [first], 100;
  mov.u32 %r1, first;
  ld.shared.u32 %r2, [%r1];
  mov.u32 %r1, second;
  ld.shared.v2.u32 {%r3, %r4}, [%r1+8];
  ld.local.u32 %r5, [loc+4];
  mov.u32 %r1, dyn;
  ld.shared.u32 %r6, [%r1+12];
  ld.u32 %r7, [second+12];
  mov.u64 %rd1, second;
  cvta.shared.u64 %rd1, %rd1;
  ld.u32 %r8, [%rd1+8];
  st.global.v4.u32 [%rd0], {%r0, %r2, %r3, %r4};
  st.global.v4.u32 [%rd0+16], {%r5, %r6, %r7, %r8};
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "k");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32));
  // The fourth argument is the dynamic shared memory in bytes, which backs `dyn`; the kernel
  // touches its bytes 12-15.
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1}, 64);
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  // In order: %r0 and %r2 to %r8, as the two vector stores lay them out.
  const uint32_t want[8] = {11, 111, 22, 33, 44, 55, 33, 22};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << "word " << i;
}

// A vector load may overwrite its own address register: every element comes from the address
// the lane had before the load, in shared and in global memory.
TEST(MemorySpaces, VectorLoadIntoItsOwnAddressRegister) {
  // Both loads put their first element in the register that holds the address. If the second
  // element's address were taken after that write, thread 3 would look near 103 in shared memory
  // instead of at its own slot. The global load repeats this with 64-bit elements and a 64-bit
  // address.
  auto m = load_or_die(ptx_module(R"(
.visible .entry k(.param .u64 in, .param .u64 out)
{
  .shared .align 16 .b8 sh[512];
  .reg .b32 %r<8>;
  .reg .b64 %rd<8>;
  ld.param.u64 %rd0, [in];
  ld.param.u64 %rd1, [out];
  mov.u32 %r0, %tid.x;
  shl.b32 %r1, %r0, 4;
  mov.u32 %r2, sh;
  add.u32 %r2, %r2, %r1;
  add.u32 %r3, %r0, 100;
  add.u32 %r4, %r0, 200;
  st.shared.v2.u32 [%r2+8], {%r3, %r4};
  ld.shared.v2.u32 {%r2, %r5}, [%r2+8];
  mul.wide.u32 %rd2, %r0, 16;
  add.s64 %rd3, %rd0, %rd2;
  ld.global.v2.u64 {%rd3, %rd4}, [%rd3];
  add.s64 %rd5, %rd1, %rd2;
  st.global.v4.u32 [%rd5], {%r2, %r5, 0, 0};
  cvt.u32.u64 %r6, %rd3;
  cvt.u32.u64 %r7, %rd4;
  st.global.v2.u32 [%rd5+8], {%r6, %r7};
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "k");
  std::vector<uint64_t> in(64);
  // Consecutive values make every element distinct, so a wrong address gives a wrong number. Each
  // thread reads two of them.
  for (int i = 0; i < 64; ++i) in[i] = 7000 + i;
  l.buffer_of(in);
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32 * 16));
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  // Thread 3 expects 103 and 203 from shared memory, then in[6] and in[7], 7006 and 7007.
  for (uint32_t t = 0; t < 32; ++t) {
    EXPECT_EQ(out[4 * t], t + 100) << t;
    EXPECT_EQ(out[4 * t + 1], t + 200) << t;
    EXPECT_EQ(out[4 * t + 2], 7000 + 2 * t) << t;
    EXPECT_EQ(out[4 * t + 3], 7001 + 2 * t) << t;
  }
}

// Ordering, scope, cache and eviction qualifiers are accepted and leave the data path as is.
TEST(MemorySpaces, QualifiedLoadsStoresFencesAndHints) {
  // Each load has its own destination register, so a qualifier that disturbed the data shows up at
  // one output position. %r11 is first the address of sh and then the value loaded from it,
  // sending the first word through shared memory before it reaches `out`.
  auto m = load_or_die(ptx_module(R"(
.visible .entry q(.param .u64 in, .param .u64 out)
{
  .shared .align 16 .b8 sh[16];
  .reg .b32 %r<12>;
  .reg .b64 %rd<4>;
  ld.param.u64 %rd0, [in];
  ld.param.u64 %rd1, [out];
  createpolicy.fractional.L2::evict_last.b64 %rd2, 1.0;
  ld.volatile.global.u32 %r0, [%rd0];
  ld.relaxed.gpu.global.u32 %r1, [%rd0+4];
  ld.acquire.sys.global.u32 %r2, [%rd0+8];
  ld.global.nc.L1::no_allocate.v4.u32 {%r4, %r5, %r6, %r7}, [%rd0];
  ld.global.L2::128B.u32 %r3, [%rd0+12];
  ld.global.L2::cache_hint.u32 %r8, [%rd0], %rd2;
  ld.global.cs.u32 %r9, [%rd0+4];
  ldu.global.u32 %r10, [%rd0+8];
  prefetch.global.L2 [%rd0];
  prefetch.global.L2::evict_last [%rd0+4];
  prefetch.L1 [%rd0+8];
  prefetch.global.L1 [%rd1];
  membar.gl;
  fence.acq_rel.gpu;
  fence.proxy.async.shared::cta;
  mov.u32 %r11, sh;
  st.volatile.shared.u32 [%r11], %r0;
  ld.volatile.shared.u32 %r11, [%r11];
  st.relaxed.sys.global.u32 [%rd1], %r11;
  st.release.gpu.global.u32 [%rd1+4], %r1;
  st.global.wb.v2.u32 [%rd1+8], {%r2, %r3};
  st.global.cs.v4.u32 [%rd1+16], {%r4, %r5, %r6, %r7};
  st.global.L2::cache_hint.v4.u32 [%rd1+32], {%r8, %r9, %r10, %r10}, %rd2;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "q");
  std::vector<uint32_t> in = {10, 20, 30, 40};
  l.buffer_of(in);
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(48));
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  std::vector<uint32_t> got(out, out + 12);
  // Words 0-3 come from the differently qualified scalar loads, 4-7 from the vector load, and 8-11
  // from the cache-hint, .cs and ldu loads, the last register being stored twice.
  EXPECT_EQ(got, (std::vector<uint32_t>{10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 30}));
}

// The load before the store uses the same generic address and must pass, so the fault is about
// writing and not about the address itself.
TEST(MemorySpaces, ConstantMemoryIsReadOnly) {
  auto m = load_or_die(ptx_module(R"(
.const .align 4 .u32 table[4] = {1, 2, 3, 4};
.visible .entry wc()
{
  .reg .b64 %rd;
  .reg .b32 %r;
  mov.u64 %rd, table;
  cvta.const.u64 %rd, %rd;
  ld.u32 %r, [%rd+4];
  st.u32 [%rd+4], %r;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "wc");
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string("IllegalAddress")) << r.report;
  EXPECT_NE(r.report.find("read-only"), std::string::npos) << r.report;
  EXPECT_NE(r.report.find("PTX line 14: st.u32"), std::string::npos) << r.report;
}

// One memory access and the fault it must raise.
struct Violation {
  const char* what;
  const char* access;  // PTX using %rd0 (64-byte buffer), sh (256 bytes), dyn (128 bytes), depot
  // None means the access must succeed; such rows pin down the last valid position next to a
  // failing one.
  FaultKind kind;
  // Substring of the report, ignored when kind is None.
  const char* report_has;
};

class MemoryChecker : public ::testing::TestWithParam<Violation> {};

// Runs one access in a fixed frame and checks that the report names the kernel, block, thread and
// source line.
TEST_P(MemoryChecker, ReportsFaultWithContext) {
  const Violation& v = GetParam();
  // The two guarded branches let only thread 5 of block 1 reach the access, so the coordinates in
  // the report are known in advance. The access text is pasted right after the preamble and must
  // end in a newline, with the faulting statement last, for the line computed below to be right.
  std::string body = std::string(R"(
.extern .shared .align 16 .b8 dyn[];
.visible .entry memk(.param .u64 buf)
{
  .local .align 8 .b8 depot[16];
  .shared .align 16 .b8 sh[256];
  .reg .b32 %r<4>;
  .reg .b64 %rd<4>;
  .reg .pred %p;
  ld.param.u64 %rd0, [buf];
  mov.u32 %r0, %tid.x;
  mov.u32 %r1, %ctaid.x;
  setp.ne.u32 %p, %r0, 5;
  @%p bra DONE;
  setp.ne.u32 %p, %r1, 1;
  @%p bra DONE;
)") + v.access + R"(
DONE:
  ret;
}
)";
  auto m = load_or_die(ptx_module(body));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "memk");
  l.buffer(64);
  // Two blocks and more than five threads are needed to reach the access. The 128 bytes of dynamic
  // shared memory set the limit that the `dyn` rows probe.
  LaunchResult r = l.run({2, 1, 1}, {32, 1, 1}, 128);
  EXPECT_EQ(fault_name(r.fault), std::string(fault_name(v.kind))) << v.what << "\n" << r.report;
  // A successful access has no report to inspect.
  if (v.kind != FaultKind::None) {
    EXPECT_NE(r.report.find(v.report_has), std::string::npos) << v.what << "\n" << r.report;
    EXPECT_NE(r.report.find("memk"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("block (1,0,0)"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("thread (5,0,0)"), std::string::npos) << r.report;
    // The access is the last line of v.access; the kernel's preamble ends at line 20.
    int line = 20 + static_cast<int>(std::count(v.access, v.access + std::strlen(v.access), '\n'));
    EXPECT_NE(r.report.find("PTX line " + std::to_string(line) + ":"), std::string::npos) << r.report;
  }
}

// Shared accesses are checked against the block's whole shared memory, not per variable: sh+256 is
// past sh but falls in the dynamic bytes, so it passes, while dyn+128 is past everything and
// dyn+124 is the last valid word. The misaligned vector at sh+8 would suit 8-byte data, but a
// v4.u32 needs 16. The wrap-around rows read 4 bytes at 2^64 - 4, where address plus size
// overflows to 0, a sum that a plain upper-bound comparison would accept.
const Violation kViolations[] = {
    {"last word of the buffer", "  ld.global.u32 %r2, [%rd0+60];\n", FaultKind::None, ""},
    {"global read past the end", "  ld.global.u32 %r2, [%rd0+64];\n", FaultKind::IllegalAddress, "4-byte global read"},
    {"global write far away", "  st.global.u32 [%rd0+4096], %r0;\n", FaultKind::IllegalAddress, "global write"},
    {"null pointer", "  ld.global.u32 %r2, [0];\n", FaultKind::IllegalAddress, "at 0x0"},
    {"vector straddles the end", "  ld.global.v4.u32 {%r0, %r1, %r2, %r3}, [%rd0+64];\n", FaultKind::IllegalAddress, "16-byte"},
    {"misaligned word", "  ld.global.u32 %r2, [%rd0+2];\n", FaultKind::MisalignedAddress, "4-byte alignment"},
    {"misaligned vector", "  mov.u32 %r2, sh;\n  st.shared.v4.u32 [%r2+8], {%r0, %r0, %r0, %r0};\n",
     FaultKind::MisalignedAddress, "16-byte alignment"},
    {"shared past static size", "  mov.u32 %r2, sh;\n  st.shared.u32 [%r2+256], %r0;\n", FaultKind::None, ""},
    {"shared past dynamic size", "  mov.u32 %r2, dyn;\n  st.shared.u32 [%r2+128], %r0;\n", FaultKind::IllegalAddress,
     "shared write"},
    {"last dynamic word", "  mov.u32 %r2, dyn;\n  st.shared.u32 [%r2+124], %r0;\n", FaultKind::None, ""},
    {"generic shared past the end", "  mov.u64 %rd1, dyn;\n  cvta.shared.u64 %rd1, %rd1;\n  ld.u8 %r2, [%rd1+128];\n",
     FaultKind::IllegalAddress, "shared read"},
    {"local frame overrun", "  mov.u64 %rd1, depot;\n  ld.local.u32 %r2, [%rd1+1048576];\n", FaultKind::IllegalAddress,
     "local read"},
    {"shared address that would wrap around", "  mov.u64 %rd1, -4;\n  ld.shared.u32 %r2, [%rd1];\n",
     FaultKind::IllegalAddress, "shared read"},
    {"global address that would wrap around", "  mov.u64 %rd1, -4;\n  ld.global.u32 %r2, [%rd1];\n",
     FaultKind::IllegalAddress, "global read"},
    {"kernel parameters are read-only", "  mov.u64 %rd1, buf;\n  cvta.param.u64 %rd1, %rd1;\n  st.u32 [%rd1], %r0;\n",
     FaultKind::IllegalAddress, "read-only"},
};
INSTANTIATE_TEST_SUITE_P(Accesses, MemoryChecker, ::testing::ValuesIn(kViolations));

TEST(Atomics, GlobalAtomicsAcrossBlocksAndWorkers) {
  // %r2 numbers the threads across the grid, 0 to 64 * 128 - 1 = 8191, which fixes the maximum,
  // the negated minimum and the 64-bit sum. Each operation has its own word or doubleword, and the
  // order of threads does not affect any final value.
  auto m = load_or_die(ptx_module(R"(
.visible .entry atomics(.param .u64 out)
{
  .reg .b32 %r<8>;
  .reg .b64 %rd<4>;
  .reg .f32 %f<2>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  mov.u32 %r1, %ctaid.x;
  mad.lo.s32 %r2, %r1, 128, %r0;
  atom.global.add.u32 %r3, [%rd0], 1;
  atom.global.max.s32 %r3, [%rd0+4], %r2;
  neg.s32 %r4, %r2;
  atom.global.min.s32 %r3, [%rd0+8], %r4;
  mov.f32 %f0, 0f3F000000;
  red.global.add.f32 [%rd0+12], %f0;
  cvt.u64.u32 %rd1, %r2;
  red.global.add.u64 [%rd0+16], %rd1;
  atom.global.or.b32 %r3, [%rd0+24], 0x100;
  atom.global.inc.u32 %r3, [%rd0+28], 9;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  // The same totals must come out with one worker and with four. Each pass makes its own Launch
  // and buffer, so counts do not carry over.
  for (int workers : {1, 4}) {
    Launch l(*m, "atomics");
    uint8_t* out = l.buffer(32);
    LaunchResult r = l.run({64, 1, 1}, {128, 1, 1}, 0, workers);
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    const uint32_t* u = reinterpret_cast<const uint32_t*>(out);
    EXPECT_EQ(u[0], 8192u);
    EXPECT_EQ(static_cast<int32_t>(u[1]), 8191);
    EXPECT_EQ(static_cast<int32_t>(u[2]), -8191);
    // 8192 additions of 0.5. Every partial sum is a multiple of 0.5 that a float holds exactly, so
    // rounding cannot make the result depend on order.
    EXPECT_EQ(reinterpret_cast<const float*>(out)[3], 4096.0f);
    // The sum of 0 to 8191 is 33550336; the doubleword starts at byte 16, which meets its 8-byte
    // alignment.
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(out + 16), 8191ull * 8192 / 2);
    EXPECT_EQ(u[6], 0x100u);
    // With a bound of 9 the counter cycles through ten values, so 8192 increments end at 2.
    EXPECT_EQ(u[7], 8192u % 10);  // inc wraps to 0 after reaching 9
  }
}

// Launches from several host threads at once (as streams do) share the worker threads.
TEST(Atomics, ConcurrentLaunchesFromSeveralHostThreads) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry count(.param .u64 out)
{
  .reg .b32 %r;
  .reg .b64 %rd;
  ld.param.u64 %rd, [out];
  atom.global.add.u32 %r, [%rd], 1;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  constexpr int kLaunchers = 4;
  std::vector<uint32_t*> counters(kLaunchers);
  // All launches and their buffers are set up before a thread starts. The host threads share only
  // the module; each has its own Launch and counter.
  std::vector<std::unique_ptr<Launch>> launches;
  for (int i = 0; i < kLaunchers; ++i) {
    launches.push_back(std::make_unique<Launch>(*m, "count"));
    counters[i] = reinterpret_cast<uint32_t*>(launches[i]->buffer(4));
  }
  // One element per host thread, so the threads never write the same object; the assertions wait
  // until after the joins.
  std::vector<FaultKind> faults(kLaunchers, FaultKind::None);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunchers; ++i)
    threads.emplace_back([&, i] {
      // The repetitions reuse one buffer without clearing it, so the counter accumulates over all
      // five.
      for (int rep = 0; rep < 5; ++rep) {
        LaunchResult r = launches[i]->run({50, 1, 1}, {64, 1, 1}, 0, 3);
        if (r.fault != FaultKind::None) faults[i] = r.fault;
      }
    });
  // The counters and faults may be read only once every thread has finished.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kLaunchers; ++i) {
    EXPECT_EQ(faults[i], FaultKind::None);
    // 5 runs of 50 blocks with 64 threads each add up to 16000.
    EXPECT_EQ(*counters[i], 5u * 50 * 64) << "launcher " << i;
  }
}

TEST(Atomics, SharedCasExchAndReturnedOldValues) {
  // Thread 0 clears both variables, and the first bar.sync keeps the others from taking a ticket
  // before that. A CAS succeeds only when slot equals the thread's ticket: if thread 5 draws
  // ticket 0, slot can go from 0 to 5, and the holder of ticket 5 may then replace it. The second
  // bar.sync lets all CAS operations finish before thread 0, the only one with %p false, exchanges
  // the value.
  auto m = load_or_die(ptx_module(R"(
.visible .entry satom(.param .u64 out)
{
  .shared .align 4 .u32 slot;
  .shared .align 4 .u32 ticket;
  .reg .b32 %r<8>;
  .reg .b64 %rd<4>;
  .reg .pred %p;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  setp.ne.u32 %p, %r0, 0;
  @%p bra WAIT;
  st.shared.u32 [slot], 0;
  st.shared.u32 [ticket], 0;
WAIT:
  bar.sync 0;
  atom.shared.add.u32 %r1, [ticket], 1;
  atom.shared.cas.b32 %r2, [slot], %r1, %r0;
  bar.sync 0;
  mul.wide.u32 %rd1, %r0, 4;
  add.s64 %rd2, %rd0, %rd1;
  st.global.u32 [%rd2], %r1;
  @%p bra END;
  atom.shared.exch.b32 %r3, [slot], 77;
  ld.shared.u32 %r4, [slot];
  st.global.u32 [%rd0+256], %r3;
  st.global.u32 [%rd0+260], %r4;
END:
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "satom");
  // 64 tickets, then two words at bytes 256 and 260 for the exchanged value and the final slot: 66
  // words in all.
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(264));
  LaunchResult r = l.run({1, 1, 1}, {64, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  // Each thread got a distinct ticket 0..63.
  std::vector<bool> seen(64, false);
  // The range check is an ASSERT because the value is used as an index into `seen`. With 64 values
  // below 64 and no repeats, every ticket was handed out exactly once.
  for (int i = 0; i < 64; ++i) {
    ASSERT_LT(out[i], 64u);
    EXPECT_FALSE(seen[out[i]]);
    seen[out[i]] = true;
  }
  // exch returns the value the CAS chain left in slot (a tid) and stores 77.
  EXPECT_EQ(out[65], 77u);
  // Which tid remains depends on the order in which the CAS operations ran, so only its range can
  // be checked.
  EXPECT_LT(out[64], 64u);
}

}  // namespace
}  // namespace emu::test
