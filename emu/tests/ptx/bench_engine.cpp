// Throughput of the PTX engine in thread-instructions per second per host core, on a large
// arithmetic grid and on a small one-warp kernel (shared memory, shuffles, votes, branches).
// Usage: emu_ptx_bench [workers]   (default 1: per-core figures)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exec/launch_stats.h"
#include "ptx_harness.h"

namespace {

const char* kArith = R"(
.visible .entry arith(.param .u64 out, .param .u32 iters)
{
  .reg .f32 %f<8>;
  .reg .b32 %r<8>;
  .reg .b64 %rd<4>;
  .reg .pred %p;
  ld.param.u64 %rd0, [out];
  ld.param.u32 %r1, [iters];
  mov.u32 %r0, %tid.x;
  mov.u32 %r3, %ctaid.x;
  mad.lo.s32 %r4, %r3, 256, %r0;
  cvt.rn.f32.u32 %f0, %r0;
  mov.f32 %f1, 0f3F800000;
  mov.f32 %f2, 0f3F000000;
  mov.u32 %r2, 0;
  mov.u32 %r5, 0;
LOOP:
  fma.rn.f32 %f1, %f1, %f2, %f0;
  mul.f32 %f3, %f1, 0f3F7FBE77;
  add.f32 %f2, %f3, 0fBF000000;
  fma.rn.f32 %f4, %f2, %f2, %f1;
  max.f32 %f2, %f4, 0f3C23D70A;
  xor.b32 %r5, %r5, %r2;
  shl.b32 %r6, %r5, 3;
  add.u32 %r5, %r6, %r4;
  add.u32 %r2, %r2, 1;
  setp.lt.u32 %p, %r2, %r1;
  @%p bra LOOP;
  mul.wide.u32 %rd1, %r4, 8;
  add.s64 %rd2, %rd0, %rd1;
  st.global.f32 [%rd2], %f2;
  st.global.u32 [%rd2+4], %r5;
  ret;
}
)";

const char* kWarp = R"(
.visible .entry onewarp(.param .u64 out, .param .u32 iters)
{
  .shared .align 4 .b8 counts[128];
  .shared .align 4 .b8 hist[128];
  .reg .b32 %r<16>;
  .reg .b64 %rd<4>;
  .reg .pred %p<3>;
  ld.param.u64 %rd0, [out];
  ld.param.u32 %r1, [iters];
  mov.u32 %r0, %laneid;
  shl.b32 %r3, %r0, 2;
  mov.u32 %r4, counts;
  add.u32 %r4, %r4, %r3;
  mov.u32 %r5, hist;
  add.u32 %r5, %r5, %r3;
  st.shared.u32 [%r4], %r0;
  st.shared.u32 [%r5], 0;
  mov.u32 %r2, 0;
LOOP:
  ld.shared.u32 %r6, [%r4];
  add.u32 %r6, %r6, %r2;
  shfl.sync.bfly.b32 %r7, %r6, 1, 31, -1;
  add.u32 %r6, %r6, %r7;
  and.b32 %r8, %r6, 7;
  setp.eq.u32 %p0, %r8, 0;
  vote.sync.ballot.b32 %r9, %p0, -1;
  popc.b32 %r10, %r9;
  @!%p0 bra SKIP;
  ld.shared.u32 %r11, [%r5];
  add.u32 %r11, %r11, %r10;
  st.shared.u32 [%r5], %r11;
SKIP:
  st.shared.u32 [%r4], %r6;
  add.u32 %r2, %r2, 1;
  setp.lt.u32 %p1, %r2, %r1;
  @%p1 bra LOOP;
  ld.shared.u32 %r12, [%r5];
  mul.wide.u32 %rd1, %r0, 4;
  add.s64 %rd2, %rd0, %rd1;
  st.global.u32 [%rd2], %r12;
  ret;
}
)";

void run(const char* name, const char* body, emu::Dim3 grid, emu::Dim3 block, uint32_t iters, int workers) {
  std::string err;
  auto m = emu::load_module(emu::test::ptx_module(body), &err);
  if (!m) {
    std::fprintf(stderr, "%s: %s\n", name, err.c_str());
    std::exit(1);
  }
  emu::test::Launch l(*m, name);
  l.buffer(static_cast<size_t>(grid.x) * block.x * 8);
  l.scalar(iters);
  emu::LaunchResult r = l.run(grid, block, 0, workers);
  if (r.fault != emu::FaultKind::None) {
    std::fprintf(stderr, "%s: %s\n", name, r.report.c_str());
    std::exit(1);
  }
  emu::ptx::LaunchStats s = emu::ptx::last_launch_stats();
  double tips = s.thread_instructions / s.seconds;
  std::printf("%-9s grid %5u x %4u  workers %2d  %.3f s  %.3g thread-instr  %.3g warp-instr  "
              "%.1f M thread-instr/s (%.1f M per core)  %.1f M warp-instr/s per core\n",
              name, grid.x, block.x, s.workers, s.seconds, static_cast<double>(s.thread_instructions),
              static_cast<double>(s.warp_instructions), tips / 1e6, tips / 1e6 / s.workers,
              s.warp_instructions / s.seconds / 1e6 / s.workers);
}

}  // namespace

int main(int argc, char** argv) {
  int workers = argc > 1 ? std::atoi(argv[1]) : 1;
  run("arith", kArith, {workers * 32u, 1, 1}, {256, 1, 1}, 400, workers);
  run("onewarp", kWarp, {1, 1, 1}, {32, 1, 1}, 200000, 1);
  return 0;
}
