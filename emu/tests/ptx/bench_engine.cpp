// Throughput of the PTX engine in thread-instructions per second per host core, on a large
// arithmetic grid, on a tiled matrix multiply staging 16x16 tiles in shared memory (nvcc's code
// for the classic kernel) and on a small one-warp kernel (shared memory, shuffles, votes,
// branches).
// Usage: emu_ptx_bench [workers]   (default 1: per-core figures)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// C = A * B for n x n floats, one 16x16 thread block per 16x16 tile of C (nvcc -arch=sm_90a).
const char* kTiledMm = R"(
.visible .entry tiled_mm(
  .param .u64 tiled_mm_param_0,
  .param .u64 tiled_mm_param_1,
  .param .u64 tiled_mm_param_2,
  .param .u32 tiled_mm_param_3
)
{
  .reg .pred   %p<3>;
  .reg .f32   %f<57>;
  .reg .b32   %r<29>;
  .reg .b64   %rd<20>;
  // demoted variable
  .shared .align 4 .b8 _ZZ8tiled_mmE2As[1024];
  // demoted variable
  .shared .align 4 .b8 _ZZ8tiled_mmE2Bs[1024];

  ld.param.u64   %rd8, [tiled_mm_param_0];
  ld.param.u64   %rd9, [tiled_mm_param_1];
  ld.param.u64   %rd10, [tiled_mm_param_2];
  ld.param.u32   %r11, [tiled_mm_param_3];
  mov.u32   %r12, %ctaid.y;
  shl.b32   %r13, %r12, 4;
  mov.u32   %r1, %tid.y;
  add.s32   %r14, %r13, %r1;
  mov.u32   %r15, %ctaid.x;
  shl.b32   %r2, %r15, 4;
  mov.u32   %r3, %tid.x;
  mul.lo.s32   %r4, %r14, %r11;
  setp.lt.s32   %p1, %r11, 1;
  mov.f32   %f56, 0f00000000;
  @%p1 bra   $L__BB0_3;

  shl.b32   %r17, %r1, 6;
  mov.u32   %r18, _ZZ8tiled_mmE2As;
  add.s32   %r7, %r18, %r17;
  shl.b32   %r19, %r3, 2;
  add.s32   %r5, %r7, %r19;
  mov.u32   %r20, _ZZ8tiled_mmE2Bs;
  add.s32   %r21, %r20, %r17;
  add.s32   %r6, %r21, %r19;
  add.s32   %r8, %r20, %r19;
  mad.lo.s32   %r22, %r1, %r11, %r3;
  add.s32   %r23, %r22, %r2;
  cvta.to.global.u64   %rd11, %rd9;
  mul.wide.s32   %rd12, %r23, 4;
  add.s64   %rd19, %rd11, %rd12;
  shl.b32   %r24, %r11, 4;
  mul.wide.s32   %rd2, %r24, 4;
  add.s32   %r25, %r3, %r4;
  cvta.to.global.u64   %rd13, %rd8;
  mul.wide.s32   %rd14, %r25, 4;
  add.s64   %rd18, %rd13, %rd14;
  mov.f32   %f56, 0f00000000;
  mov.u32   %r28, 0;

$L__BB0_2:
  ld.global.f32   %f6, [%rd18];
  st.shared.f32   [%r5], %f6;
  ld.global.f32   %f7, [%rd19];
  st.shared.f32   [%r6], %f7;
  bar.sync   0;
  ld.shared.f32   %f8, [%r8];
  ld.shared.f32   %f9, [%r7];
  fma.rn.f32   %f10, %f9, %f8, %f56;
  ld.shared.f32   %f11, [%r8+64];
  ld.shared.f32   %f12, [%r7+4];
  fma.rn.f32   %f13, %f12, %f11, %f10;
  ld.shared.f32   %f14, [%r8+128];
  ld.shared.f32   %f15, [%r7+8];
  fma.rn.f32   %f16, %f15, %f14, %f13;
  ld.shared.f32   %f17, [%r8+192];
  ld.shared.f32   %f18, [%r7+12];
  fma.rn.f32   %f19, %f18, %f17, %f16;
  ld.shared.f32   %f20, [%r8+256];
  ld.shared.f32   %f21, [%r7+16];
  fma.rn.f32   %f22, %f21, %f20, %f19;
  ld.shared.f32   %f23, [%r8+320];
  ld.shared.f32   %f24, [%r7+20];
  fma.rn.f32   %f25, %f24, %f23, %f22;
  ld.shared.f32   %f26, [%r8+384];
  ld.shared.f32   %f27, [%r7+24];
  fma.rn.f32   %f28, %f27, %f26, %f25;
  ld.shared.f32   %f29, [%r8+448];
  ld.shared.f32   %f30, [%r7+28];
  fma.rn.f32   %f31, %f30, %f29, %f28;
  ld.shared.f32   %f32, [%r8+512];
  ld.shared.f32   %f33, [%r7+32];
  fma.rn.f32   %f34, %f33, %f32, %f31;
  ld.shared.f32   %f35, [%r8+576];
  ld.shared.f32   %f36, [%r7+36];
  fma.rn.f32   %f37, %f36, %f35, %f34;
  ld.shared.f32   %f38, [%r8+640];
  ld.shared.f32   %f39, [%r7+40];
  fma.rn.f32   %f40, %f39, %f38, %f37;
  ld.shared.f32   %f41, [%r8+704];
  ld.shared.f32   %f42, [%r7+44];
  fma.rn.f32   %f43, %f42, %f41, %f40;
  ld.shared.f32   %f44, [%r8+768];
  ld.shared.f32   %f45, [%r7+48];
  fma.rn.f32   %f46, %f45, %f44, %f43;
  ld.shared.f32   %f47, [%r8+832];
  ld.shared.f32   %f48, [%r7+52];
  fma.rn.f32   %f49, %f48, %f47, %f46;
  ld.shared.f32   %f50, [%r8+896];
  ld.shared.f32   %f51, [%r7+56];
  fma.rn.f32   %f52, %f51, %f50, %f49;
  ld.shared.f32   %f53, [%r8+960];
  ld.shared.f32   %f54, [%r7+60];
  fma.rn.f32   %f56, %f54, %f53, %f52;
  bar.sync   0;
  add.s64   %rd19, %rd19, %rd2;
  add.s64   %rd18, %rd18, 64;
  add.s32   %r28, %r28, 16;
  setp.lt.s32   %p2, %r28, %r11;
  @%p2 bra   $L__BB0_2;

$L__BB0_3:
  add.s32   %r26, %r2, %r3;
  add.s32   %r27, %r4, %r26;
  cvta.to.global.u64   %rd15, %rd10;
  mul.wide.s32   %rd16, %r27, 4;
  add.s64   %rd17, %rd15, %rd16;
  st.global.f32   [%rd17], %f56;
  ret;

}
)";

void report(const char* name, emu::Dim3 grid, emu::Dim3 block) {
  emu::ptx::LaunchStats s = emu::ptx::last_launch_stats();
  double tips = s.thread_instructions / s.seconds;
  std::printf("%-9s grid %5u x %4u  workers %2d  %.3f s  %.3g thread-instr  %.3g warp-instr  "
              "%.1f M thread-instr/s (%.1f M per core)  %.1f M warp-instr/s per core\n",
              name, grid.x * grid.y, block.x * block.y, s.workers, s.seconds, static_cast<double>(s.thread_instructions),
              static_cast<double>(s.warp_instructions), tips / 1e6, tips / 1e6 / s.workers,
              s.warp_instructions / s.seconds / 1e6 / s.workers);
}

void run_tiled_mm(uint32_t n, int workers) {
  std::string err;
  auto m = emu::load_module(emu::test::ptx_module(kTiledMm), &err);
  if (!m) {
    std::fprintf(stderr, "tiled_mm: %s\n", err.c_str());
    std::exit(1);
  }
  emu::test::Launch l(*m, "tiled_mm");
  std::vector<float> a(n * n), b(n * n);
  for (uint32_t i = 0; i < n * n; ++i) {
    a[i] = static_cast<float>(i % 7);
    b[i] = static_cast<float>(i % 5);
  }
  const float* da = l.buffer_of(a);
  const float* db = l.buffer_of(b);
  float* dc = reinterpret_cast<float*>(l.buffer(n * n * 4));
  l.scalar(static_cast<int32_t>(n));
  emu::Dim3 grid{n / 16, n / 16, 1}, block{16, 16, 1};
  emu::LaunchResult r = l.run(grid, block, 0, workers);
  if (r.fault != emu::FaultKind::None) {
    std::fprintf(stderr, "tiled_mm: %s\n", r.report.c_str());
    std::exit(1);
  }
  for (uint32_t i : {0u, n + 3, n * n - 1}) {  // small integers: exact sums
    uint32_t row = i / n, col = i % n;
    float want = 0;
    for (uint32_t k = 0; k < n; ++k) want += da[row * n + k] * db[k * n + col];
    if (dc[i] != want) {
      std::fprintf(stderr, "tiled_mm: C[%u] = %g, want %g\n", i, dc[i], want);
      std::exit(1);
    }
  }
  report("tiled_mm", grid, block);
}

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
  report(name, grid, block);
}

}  // namespace

int main(int argc, char** argv) {
  int workers = argc > 1 ? std::atoi(argv[1]) : 1;
  run("arith", kArith, {workers * 32u, 1, 1}, {256, 1, 1}, 400, workers);
  run_tiled_mm(256 * static_cast<uint32_t>(workers > 4 ? 2 : 1), workers);
  run("onewarp", kWarp, {1, 1, 1}, {32, 1, 1}, 200000, 1);
  return 0;
}
