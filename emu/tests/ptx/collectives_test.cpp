// Warp collectives (shfl, vote, match, redux, elect, activemask) and block barriers
// (bar.sync with ids and counts, bar.arrive, bar.red, barrier.sync), including misuse that
// must be reported as a hazard.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ptx_harness.h"

namespace emu::test {
namespace {

// One row of the shuffle table. The mode is spliced into the opcode text, while b and c arrive as
// launch parameters, so the shuffle reads them from registers rather than as immediates.
struct Shfl {
  const char* mode;
  uint32_t b, c;
  // Expected source lane and predicate for a few lanes (value = 1000 + source lane).
  struct Lane {
    // When p is false the lane gets its own value back, so src must then equal lane, as in {31,
    // 31, false}.
    int lane, src;
    bool p;
  } lanes[4];
};

class Shuffle : public ::testing::TestWithParam<Shfl> {};

// Each lane shuffles 1000 plus its own index, so the word it receives tells which lane it came
// from. The predicate cannot be stored directly, so selp turns it into 1 or 0 first.
TEST_P(Shuffle, SourceLaneAndPredicateFollowTheIsa) {
  const Shfl& s = GetParam();
  auto m = load_or_die(ptx_module(std::string(R"(
.visible .entry sh(.param .u64 out, .param .u32 b, .param .u32 c)
{
  .reg .b32 %r<8>;
  .reg .b64 %rd<4>;
  .reg .pred %p;
  ld.param.u64 %rd0, [out];
  ld.param.u32 %r1, [b];
  ld.param.u32 %r2, [c];
  mov.u32 %r0, %laneid;
  add.u32 %r3, %r0, 1000;
  shfl.sync.)") + s.mode + R"(.b32 %r4|%p, %r3, %r1, %r2, -1;
  selp.u32 %r5, 1, 0, %p;
  mul.wide.u32 %rd1, %r0, 8;
  add.s64 %rd2, %rd0, %rd1;
  st.global.v2.u32 [%rd2], {%r4, %r5};
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "sh");
  // Two words per lane: the shuffled value at 2 * lane, the predicate at 2 * lane + 1. The buffer
  // and scalar calls follow the order of the entry's parameters: out, b, c.
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32 * 8));
  l.scalar(s.b);
  l.scalar(s.c);
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (const auto& e : s.lanes) {
    EXPECT_EQ(out[2 * e.lane], 1000u + e.src) << s.mode << " lane " << e.lane;
    EXPECT_EQ(out[2 * e.lane + 1], e.p ? 1u : 0u) << s.mode << " lane " << e.lane;
  }
}

// c = ((32 - width) << 8) | clamp, as __shfl_*_sync builds it.
const Shfl kShfl[] = {
    {"down", 1, 0x1F, {{0, 1, true}, {30, 31, true}, {31, 31, false}, {12, 13, true}}},
    {"up", 2, 0x00, {{0, 0, false}, {1, 1, false}, {2, 0, true}, {31, 29, true}}},
    {"bfly", 16, 0x1F, {{0, 16, true}, {17, 1, true}, {31, 15, true}, {5, 21, true}}},
    {"idx", 5, 0x1F, {{0, 5, true}, {31, 5, true}, {5, 5, true}, {9, 5, true}}},
    {"idx", 3, 0x181F, {{0, 3, true}, {9, 11, true}, {31, 27, true}, {20, 19, true}}},      // width 8
    {"down", 1, 0x181F, {{5, 6, true}, {7, 7, false}, {8, 9, true}, {15, 15, false}}},     // width 8
    {"up", 1, 0x1800, {{8, 8, false}, {9, 8, true}, {16, 16, false}, {0, 0, false}}},      // width 8
    {"bfly", 4, 0x081F, {{0, 4, true}, {27, 31, true}, {3, 7, true}, {16, 20, true}}},     // width 24: no effect
};
// The width bits of c mark the lane bits that stay fixed. For idx with b = 3 and c = 0x181F, lane
// 20 keeps 20 & 0x18 = 16 and takes 3 from b, giving source 19. For down by 1 with the same c,
// lane 7 can reach no higher than lane 7, so source 8 is out of range and the predicate is false.
INSTANTIATE_TEST_SUITE_P(Modes, Shuffle, ::testing::ValuesIn(kShfl));

// The operands derive from the lane index, so each expected word can be worked out by hand. The
// three vote predicates are packed into %r2: bit 0 for all, bit 1 for any, bit 2 for uni.
TEST(WarpCollectives, VoteMatchReduxElectActivemask) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry coll(.param .u64 out)
{
  .reg .b32 %r<16>;
  .reg .b64 %rd<4>;
  .reg .pred %p<6>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %laneid;
  setp.lt.u32 %p0, %r0, 20;
  vote.sync.ballot.b32 %r1, %p0, -1;
  vote.sync.all.pred %p1, %p0, -1;
  vote.sync.any.pred %p2, %p0, -1;
  vote.sync.uni.pred %p3, %p0, 0xFFFF;
  selp.u32 %r2, 1, 0, %p1;
  selp.u32 %r3, 2, 0, %p2;
  or.b32 %r2, %r2, %r3;
  selp.u32 %r3, 4, 0, %p3;
  or.b32 %r2, %r2, %r3;
  shr.u32 %r4, %r0, 3;
  match.sync.any.b32 %r5, %r4, -1;
  match.sync.all.b32 %r6|%p4, %r4, 0xFF;
  redux.sync.add.u32 %r7, %r0, -1;
  redux.sync.max.s32 %r8, %r0, 0x0000FFFF;
  sub.s32 %r9, 0, %r0;
  redux.sync.min.s32 %r9, %r9, -1;
  redux.sync.or.b32 %r10, %r0, 0xF0;
  elect.sync %r11|%p5, 0xFFFFFF00;
  selp.u32 %r12, 1, 0, %p5;
  setp.lt.u32 %p0, %r0, 10;
  mov.u32 %r13, 0;
  @!%p0 bra J;
  activemask.b32 %r13;
J:
  mul.wide.u32 %rd1, %r0, 48;
  add.s64 %rd2, %rd0, %rd1;
  st.global.v4.u32 [%rd2], {%r1, %r2, %r5, %r6};
  st.global.v4.u32 [%rd2+16], {%r7, %r8, %r9, %r10};
  st.global.v4.u32 [%rd2+32], {%r11, %r12, %r13, %r13};
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "coll");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32 * 48));
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (uint32_t l = 0; l < 32; ++l) {
    // 48 bytes per lane make 12 words. The last word repeats %r13 to fill the four-element store.
    const uint32_t* o = out + 12 * l;
    EXPECT_EQ(o[0], 0x000FFFFFu) << l;         // ballot of lane < 20
    // Lanes 0 to 19 vote true, so over the full warp all fails and any holds. The mask 0xFFFF
    // leaves out the false votes of lanes 20 to 31, which is what makes uni true.
    EXPECT_EQ(o[1], 2u | 4u) << l;             // not all, any, uniform over lanes 0..15
    // The match key is l >> 3, so lane 10 has key 1 and expects 0xFF << 8 = 0xFF00.
    EXPECT_EQ(o[2], 0xFFu << (8 * (l / 8))) << l;  // lanes with the same l/8
    EXPECT_EQ(o[3], 0xFFu) << l;               // all of lanes 0..7 agree
    EXPECT_EQ(o[4], 496u) << l;                // 0+1+...+31
    EXPECT_EQ(o[5], 15u) << l;                 // max over lanes 0..15
    // The inputs are 0, -1, down to -31, compared as signed. An unsigned minimum would pick the 0
    // of lane 0 instead.
    EXPECT_EQ(static_cast<int32_t>(o[6]), -31) << l;
    EXPECT_EQ(o[7], 4u | 5u | 6u | 7u) << l;   // or over lanes 4..7
    EXPECT_EQ(o[8], 8u) << l;                  // elected: lowest lane of the mask
    EXPECT_EQ(o[9], l == 8 ? 1u : 0u) << l;
    // %r13 is cleared before the branch, so lanes 10 to 31, which jump over activemask, store 0.
    EXPECT_EQ(o[10], l < 10 ? 0x3FFu : 0u) << l;  // active lanes inside the branch
  }
}

// The block has four warps. All of them take part in the three reductions on barrier 0, then split
// into pairs on barriers 1 and 2. Afterwards only warps 0 and 3 use barrier 3; warps 1 and 2 go
// straight to DONE.
TEST(BlockBarriers, ReductionsNamedBarriersAndArrive) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry bars(.param .u64 out)
{
  .shared .align 4 .b8 mail[8];
  .reg .b32 %r<12>;
  .reg .b64 %rd<4>;
  .reg .pred %p<4>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  shr.u32 %r1, %r0, 5;
  and.b32 %r2, %r0, 3;
  setp.eq.u32 %p0, %r2, 0;
  bar.red.popc.u32 %r3, 0, %p0;
  setp.lt.u32 %p1, %r0, 128;
  bar.red.and.pred %p2, 0, %p1;
  setp.eq.u32 %p1, %r0, 77;
  bar.red.or.pred %p3, 0, %p1;
  selp.u32 %r4, 1, 0, %p2;
  selp.u32 %r5, 1, 0, %p3;
  // Warps 0-1 and warps 2-3 synchronize separately on barriers 1 and 2.
  setp.lt.u32 %p1, %r1, 2;
  @%p1 bra LOW;
  bar.sync 2, 64;
  bra.uni MAIL;
LOW:
  bar.sync 1, 64;
MAIL:
  // Warp 0 posts a value and arrives; warp 3 waits on barrier 3 and reads it.
  setp.eq.u32 %p1, %r1, 0;
  @!%p1 bra CONSUMER;
  mov.u32 %r6, 4242;
  st.shared.u32 [mail], %r6;
  bar.arrive 3, 64;
  bra.uni DONE;
CONSUMER:
  setp.ne.u32 %p1, %r1, 3;
  @%p1 bra DONE;
  bar.sync 3, 64;
  ld.shared.u32 %r7, [mail];
  st.global.u32 [%rd0+12], %r7;
DONE:
  setp.ne.u32 %p1, %r0, 0;
  @%p1 bra END;
  st.global.v2.u32 [%rd0], {%r3, %r4};
  st.global.u32 [%rd0+8], %r5;
END:
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "bars");
  // Thread 0 writes words 0 to 2. Word 3 is written by all lanes of warp 3 with the same value, so
  // their order does not matter.
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(16));
  // The barrier counts are in threads, not warps: 64 is two warps of 32. On barrier 3 it is made
  // up of 32 arrivals from warp 0 and 32 waiting threads of warp 3, so a launch of another size
  // would not fit the kernel.
  LaunchResult r = l.run({1, 1, 1}, {128, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  EXPECT_EQ(out[0], 32u);    // every 4th of 128 threads
  EXPECT_EQ(out[1], 1u);     // all tid < 128
  EXPECT_EQ(out[2], 1u);     // thread 77
  // The store to mail comes before bar.arrive, and warp 3 loads only after its bar.sync. Swapping
  // either pair would let the load see an unwritten value.
  EXPECT_EQ(out[3], 4242u);  // read after bar.sync 3 completed by warp 0's arrive
}

// Lanes 0 to 15 of warp 0 wait at the barrier.sync under A, while its other lanes and all of warp
// 1 wait at the first one. Both instructions name barrier 0, so they must count as one barrier.
TEST(BlockBarriers, NonAlignedBarrierAcceptsDivergedWarps) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry nb(.param .u64 out)
{
  .shared .align 4 .b8 v[256];
  .reg .b32 %r<6>;
  .reg .b64 %rd<4>;
  .reg .pred %p;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  shl.b32 %r1, %r0, 2;
  mov.u32 %r2, v;
  add.u32 %r2, %r2, %r1;
  st.shared.u32 [%r2], %r0;
  setp.lt.u32 %p, %r0, 16;
  @%p bra A;
  barrier.sync 0;
  bra.uni B;
A:
  barrier.sync 0;
B:
  xor.b32 %r3, %r0, 63;
  shl.b32 %r3, %r3, 2;
  mov.u32 %r4, v;
  add.u32 %r4, %r4, %r3;
  ld.shared.u32 %r5, [%r4];
  mul.wide.u32 %rd1, %r0, 4;
  add.s64 %rd2, %rd0, %rd1;
  st.global.u32 [%rd2], %r5;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "nb");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(64 * 4));
  LaunchResult r = l.run({1, 1, 1}, {64, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  // t ^ 63 is 63 - t, a thread of the other warp: thread 0 reads the slot of thread 63. The value
  // is there only if the barrier held both warps until the stores were done.
  for (uint32_t t = 0; t < 64; ++t) EXPECT_EQ(out[t], t ^ 63u);
}

struct Misuse {
  const char* what;
  const char* code;  // runs in a 128-thread block; %r0 = tid, %r1 = warp, %r2 = lane
  // Text that must occur somewhere in the report, so a hazard raised for a different reason does
  // not pass.
  const char* report_has;
};

class BarrierMisuse : public ::testing::TestWithParam<Misuse> {};

// The row's code is pasted after the index registers are set and before the final ret, so a row
// may use %r0 to %r2 at once and must leave its labels in front of an instruction.
TEST_P(BarrierMisuse, IsReportedAsHazard) {
  const Misuse& c = GetParam();
  auto m = load_or_die(ptx_module(std::string(R"(
.visible .entry mis()
{
  .reg .b32 %r<8>;
  .reg .pred %p<4>;
  mov.u32 %r0, %tid.x;
  shr.u32 %r1, %r0, 5;
  and.b32 %r2, %r0, 31;
)") + c.code + R"(
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "mis");
  LaunchResult r = l.run({1, 1, 1}, {128, 1, 1});
  // One side is a std::string, so the names are compared by content and a failure prints the fault
  // that did occur.
  EXPECT_EQ(fault_name(r.fault), std::string("Hazard")) << c.what << "\n" << r.report;
  EXPECT_NE(r.report.find(c.report_has), std::string::npos) << c.what << "\n" << r.report;
}

const Misuse kMisuse[] = {
    {"bar.sync by a diverged warp", "  setp.lt.u32 %p0, %r2, 16;\n  @%p0 bar.sync 0;\n", "diverged warp"},
    {"mismatched thread counts",
     "  setp.eq.u32 %p0, %r1, 0;\n  @%p0 bra A;\n  bar.sync 1, 96;\n  bra.uni B;\nA:\n  bar.sync 1, 64;\nB:\n",
     "thread count"},
    {"exit while others wait at the block barrier", "  setp.eq.u32 %p0, %r1, 2;\n  @%p0 exit;\n  bar.sync 0;\n",
     "exit"},
    {"named barrier count never reached", "  setp.lt.u32 %p0, %r1, 2;\n  @%p0 bar.sync 1, 128;\n", "deadlock"},
    {"barrier id out of range", "  bar.sync 16;\n", "barrier id 16"},
    {"shfl membermask names lanes on another path",
     "  setp.ge.u32 %p0, %r2, 16;\n  @%p0 bra OTHER;\n  shfl.sync.bfly.b32 %r3, %r0, 1, 31, -1;\n  bra.uni J;\n"
     "OTHER:\n  shfl.sync.bfly.b32 %r3, %r0, 2, 31, -1;\nJ:\n",
     "never arrive"},
};
// The counts are chosen to fail. In the deadlock row warps 0 and 1 bring 64 threads to a barrier
// that wants 128. In the mismatch row warp 0 asks for 64 and the others for 96. In the shuffle row
// the two halves of a warp wait at different instructions, each naming all 32 lanes.
INSTANTIATE_TEST_SUITE_P(Hazards, BarrierMisuse, ::testing::ValuesIn(kMisuse));

// Lanes that reach a collective together but name different membermasks form separate groups:
// each lane's result comes from the lanes of its own mask only.
struct Tiles {
  const char* what;
  const char* mask;  // PTX computing %r9 = this lane's membermask from %r0 = lane
  // Must divide 32 and match the mask code, since the expected values are computed from it alone.
  uint32_t width;    // lanes per group
};

class PartialMasks : public ::testing::TestWithParam<Tiles> {};

// The mask code runs first and leaves the membermask in %r9, which all the collectives and
// bar.warp.sync then share. The reduced value is the square of the lane index, so sums of
// different groups differ.
TEST_P(PartialMasks, EachGroupReducesItsOwnLanes) {
  const Tiles& c = GetParam();
  auto m = load_or_die(ptx_module(std::string(R"(
.visible .entry tiles(.param .u64 out)
{
  .reg .b32 %r<24>;
  .reg .b64 %rd<4>;
  .reg .pred %p<4>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %laneid;
)") + c.mask + R"(
  mul.lo.u32 %r1, %r0, %r0;
  redux.sync.add.u32 %r2, %r1, %r9;
  redux.sync.min.u32 %r3, %r0, %r9;
  and.b32 %r4, %r0, 1;
  setp.eq.u32 %p0, %r4, 1;
  vote.sync.ballot.b32 %r5, %p0, %r9;
  vote.sync.all.pred %p1, %p0, %r9;
  selp.u32 %r6, 1, 0, %p1;
  shr.u32 %r7, %r0, 2;
  match.sync.any.b32 %r8, %r7, %r9;
  elect.sync %r10|%p2, %r9;
  shfl.sync.idx.b32 %r11, %r0, 0, 31, %r9;
  bar.warp.sync %r9;
  mul.wide.u32 %rd1, %r0, 32;
  add.s64 %rd2, %rd0, %rd1;
  st.global.v4.u32 [%rd2], {%r2, %r3, %r5, %r6};
  st.global.v4.u32 [%rd2+16], {%r8, %r10, %r11, %r9};
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "tiles");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32 * 32));
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (uint32_t lane = 0; lane < 32; ++lane) {
    const uint32_t* o = out + 8 * lane;
    // Rounds down to the group's first lane: lane 21 with width 4 gives 20, and the group mask is
    // 0xF << 20.
    uint32_t first = lane / c.width * c.width;
    // The 64-bit one keeps the shift defined for width 32, where the mask becomes 0xFFFFFFFF.
    uint32_t group = static_cast<uint32_t>(((1ull << c.width) - 1) << first);
    uint32_t squares = 0, odd = 0;
    for (uint32_t k = first; k < first + c.width; ++k) {
      squares += k * k;
      // The voted predicate is true in odd lanes, so the ballot has bit k set for each odd k of
      // the group.
      odd |= (k & 1) << k;
    }
    // The mask itself is checked first, because the other expectations hold only if the PTX built
    // the same group.
    EXPECT_EQ(o[7], group) << c.what << " lane " << lane;
    EXPECT_EQ(o[0], squares) << c.what << " redux.add, lane " << lane;
    EXPECT_EQ(o[1], first) << c.what << " redux.min, lane " << lane;
    EXPECT_EQ(o[2], odd) << c.what << " ballot, lane " << lane;
    // Each group holds even lanes as well, so the vote for all can never succeed.
    EXPECT_EQ(o[3], 0u) << c.what << " vote.all, lane " << lane;
    // The key is lane / 4, so lane 21 matches lanes 20 to 23. The group mask then drops matches
    // outside the group.
    EXPECT_EQ(o[4], (0xFu << (lane & ~3u)) & group) << c.what << " match.any, lane " << lane;
    EXPECT_EQ(o[5], first) << c.what << " elect, lane " << lane;
    // The index counts from the start of the warp, not of the group, so lane 21 also expects the 0
    // held by lane 0.
    EXPECT_EQ(o[6], 0u) << c.what << " shfl.idx 0 (lane 0 of the warp), lane " << lane;
  }
}

const Tiles kTiles[] = {
    {"halves", "  shr.u32 %r9, %r0, 4;\n  shl.b32 %r9, %r9, 4;\n  mov.u32 %r10, 0xFFFF;\n  shl.b32 %r9, %r10, %r9;", 16},
    {"eighths", "  shr.u32 %r9, %r0, 2;\n  shl.b32 %r9, %r9, 2;\n  mov.u32 %r10, 0xF;\n  shl.b32 %r9, %r10, %r9;", 4},
    {"whole warp", "  mov.u32 %r9, -1;", 32},
};
// For lane 21 the "halves" code computes (21 >> 4) << 4 = 16 and shifts 0xFFFF by it, giving
// 0xFFFF0000. %r10 is scratch here and is overwritten later by elect.
INSTANTIATE_TEST_SUITE_P(Groups, PartialMasks, ::testing::ValuesIn(kTiles));

// Exited lanes are not waited for (sm_70 and later), whether they exit before the collective
// or while other lanes already wait at it.
TEST(WarpCollectives, MembermaskMayNameExitedLanes) {
  // Lanes from n upward exit at the start. Of the rest, lanes 20 and up detour through LATE, where
  // 24 and up exit and 20 to 23 jump back to join the shuffle.
  auto m = load_or_die(ptx_module(R"(
.visible .entry ex(.param .u64 out, .param .u32 n)
{
  .reg .b32 %r<8>;
  .reg .b64 %rd<4>;
  .reg .pred %p<4>;
  ld.param.u64 %rd0, [out];
  ld.param.u32 %r7, [n];
  mov.u32 %r0, %laneid;
  setp.ge.u32 %p0, %r0, %r7;
  @%p0 exit;
  setp.ge.u32 %p1, %r0, 20;
  @%p1 bra LATE;
SHFL:
  shfl.sync.bfly.b32 %r1, %r0, 1, 31, -1;
  redux.sync.add.u32 %r2, %r0, -1;
  mul.wide.u32 %rd1, %r0, 8;
  add.s64 %rd2, %rd0, %rd1;
  st.global.v2.u32 [%rd2], {%r1, %r2};
  ret;
LATE:
  // Lanes 20.. pass a higher PC first, so lanes below 20 wait at the shuffle when they exit.
  setp.ge.u32 %p2, %r0, 24;
  @%p2 exit;
  bra.uni SHFL;
}
)"));
  ASSERT_NE(m, nullptr);
  // With 32 all early exits are skipped and lanes 24 to 31 leave at LATE. With 30 both kinds of
  // exit occur. With 10 no lane reaches LATE.
  for (uint32_t n : {32u, 30u, 10u}) {
    Launch l(*m, "ex");
    uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32 * 8));
    l.scalar(n);
    LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
    ASSERT_EQ(r.fault, FaultKind::None) << "n " << n << "\n" << r.report;
    // The sum is that of 0 to live - 1: 276 for 24 live lanes, 45 for 10.
    uint32_t live = std::min(n, 24u), sum = live * (live - 1) / 2;
    for (uint32_t lane = 0; lane < live; ++lane) {
      // live is even for each n used, so the partner lane ^ 1 is alive too. An odd count would
      // leave the last lane reading from an exited one.
      EXPECT_EQ(out[2 * lane], lane ^ 1u) << "n " << n << " lane " << lane;
      EXPECT_EQ(out[2 * lane + 1], sum) << "n " << n << " lane " << lane;
    }
  }
}

// Lanes that were never created are treated differently from exited ones: naming them in the mask
// is an error.
TEST(WarpCollectives, MembermaskBeyondAPartialWarpIsAHazard) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry pw()
{
  .reg .b32 %r<2>;
  .reg .pred %p<2>;
  mov.u32 %r0, %tid.x;
  setp.lt.u32 %p0, %r0, 40;
  vote.sync.any.pred %p1, %p0, -1;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "pw");
  LaunchResult r = l.run({1, 1, 1}, {48, 1, 1});  // warp 1 has lanes 0..15 only
  EXPECT_EQ(fault_name(r.fault), std::string("Hazard")) << r.report;
  EXPECT_NE(r.report.find("do not exist"), std::string::npos) << r.report;
  // Thread 32 is lane 0 of warp 1. Warp 0 is full, so the same mask is valid there and the report
  // must point at the second warp.
  EXPECT_NE(r.report.find("thread (32,0,0)"), std::string::npos) << r.report;
}

}  // namespace
}  // namespace emu::test
