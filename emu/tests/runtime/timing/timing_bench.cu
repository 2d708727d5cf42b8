#include "timing_bench.h"

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>

namespace timing_bench {
namespace {

#define CHECK(expr)                                                                \
  do {                                                                             \
    cudaError_t e_ = (expr);                                                       \
    if (e_ != cudaSuccess) {                                                       \
      std::fprintf(stderr, "%s: %s\n", #expr, cudaGetErrorString(e_));            \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

template <class F>
float timed(F launch) {
  cudaEvent_t a, b;
  CHECK(cudaEventCreate(&a));
  CHECK(cudaEventCreate(&b));
  CHECK(cudaEventRecord(a));
  launch();
  CHECK(cudaGetLastError());
  CHECK(cudaEventRecord(b));
  CHECK(cudaEventSynchronize(b));
  float ms = 0;
  CHECK(cudaEventElapsedTime(&ms, a, b));
  CHECK(cudaEventDestroy(a));
  CHECK(cudaEventDestroy(b));
  return ms;
}

#define REP4(s) s s s s
#define REP16(s) REP4(REP4(s))
#define REP32(s) REP16(s) REP16(s)
#define REP64(s) REP32(s) REP32(s)

__global__ void ffma_chain(float* out, int iters, float a, float b) {
  float x = threadIdx.x;
  for (int i = 0; i < iters; ++i) asm volatile(REP64("fma.rn.f32 %0, %0, %1, %2;\n") : "+f"(x) : "f"(a), "f"(b));
  out[threadIdx.x] = x;
}

// One warp, 64 dependent instructions of one class per iteration.
template <int kClass>
__global__ void dependent_chain(unsigned* out, int iters) {
  unsigned u = threadIdx.x;
  float f = threadIdx.x * 1e-3f;
  double d = threadIdx.x;
  for (int i = 0; i < iters; ++i) {
    if constexpr (kClass == 0) asm volatile(REP64("add.s32 %0, %0, 3;\n") : "+r"(u));
    if constexpr (kClass == 1) asm volatile(REP64("fma.rn.f64 %0, %0, %0, %0;\n") : "+d"(d));
    if constexpr (kClass == 2) asm volatile(REP64("ex2.approx.f32 %0, %0;\n") : "+f"(f));
    if constexpr (kClass == 3) asm volatile(REP64("cvt.rzi.f32.f32 %0, %0;\n") : "+f"(f));
    if constexpr (kClass == 4) asm volatile(REP64("shfl.sync.bfly.b32 %0, %0, 1, 31, -1;\n") : "+r"(u));
    if constexpr (kClass == 5) asm volatile(REP64("div.s32 %0, %0, %1;\n") : "+r"(u) : "r"(iters | 1));
  }
  out[threadIdx.x] = u + static_cast<unsigned>(f) + static_cast<unsigned>(d);
}

// Eight independent FFMA chains, one step each.
__device__ __forceinline__ void ffma_step8(float (&x)[8], float a, float b) {
  asm volatile("fma.rn.f32 %0, %0, %8, %9;\n fma.rn.f32 %1, %1, %8, %9;\n fma.rn.f32 %2, %2, %8, %9;\n"
               " fma.rn.f32 %3, %3, %8, %9;\n fma.rn.f32 %4, %4, %8, %9;\n fma.rn.f32 %5, %5, %8, %9;\n"
               " fma.rn.f32 %6, %6, %8, %9;\n fma.rn.f32 %7, %7, %8, %9;\n"
               : "+f"(x[0]), "+f"(x[1]), "+f"(x[2]), "+f"(x[3]), "+f"(x[4]), "+f"(x[5]), "+f"(x[6]), "+f"(x[7])
               : "f"(a), "f"(b));
}

// Eight independent ld.shared.u32 of one address; returns their xor.
__device__ __forceinline__ unsigned shared_loads8(unsigned addr) {
  unsigned v0, v1, v2, v3, v4, v5, v6, v7;
  asm volatile(
      "ld.shared.u32 %0, [%8];\n ld.shared.u32 %1, [%8];\n ld.shared.u32 %2, [%8];\n ld.shared.u32 %3, [%8];\n"
      "ld.shared.u32 %4, [%8];\n ld.shared.u32 %5, [%8];\n ld.shared.u32 %6, [%8];\n ld.shared.u32 %7, [%8];\n"
      : "=r"(v0), "=r"(v1), "=r"(v2), "=r"(v3), "=r"(v4), "=r"(v5), "=r"(v6), "=r"(v7)
      : "r"(addr));
  return v0 ^ v1 ^ v2 ^ v3 ^ v4 ^ v5 ^ v6 ^ v7;
}

// A dependent FFMA chain that first triggers its programmatic dependents (if trigger).
__global__ void triggering_chain(float* out, int iters, int trigger) {
  if (trigger) asm volatile("griddepcontrol.launch_dependents;");
  float x = threadIdx.x, a = 0.999f, b = 0.001f;
  for (int i = 0; i < iters; ++i) {
    REP64(x = fmaf(x, a, b);)
  }
  out[threadIdx.x] = x;
}

// Waits for its prerequisite grid, then reads what it wrote.
__global__ void dependent_reader(const float* in, float* out) {
  asm volatile("griddepcontrol.wait;" ::: "memory");
  out[threadIdx.x] = in[threadIdx.x] + 1.0f;
}

__global__ void ffma_throughput(float* out, int iters, float a, float b) {
  float x[8];
#pragma unroll
  for (int j = 0; j < 8; ++j) x[j] = threadIdx.x + j;
  for (int i = 0; i < iters; ++i) {
    ffma_step8(x, a, b);
    ffma_step8(x, a, b);
    ffma_step8(x, a, b);
    ffma_step8(x, a, b);
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = x[0] + x[1] + x[2] + x[3] + x[4] + x[5] + x[6] + x[7];
}

// 32 warps, 8 independent integer divisions by a register per iteration each.
__global__ void div_throughput(unsigned* out, int iters, unsigned d) {
  unsigned x0 = threadIdx.x + 1000, x1 = x0 + 1, x2 = x0 + 2, x3 = x0 + 3, x4 = x0 + 4, x5 = x0 + 5, x6 = x0 + 6,
           x7 = x0 + 7;
  for (int i = 0; i < iters; ++i)
    asm volatile("div.u32 %0, %0, %8;\n div.u32 %1, %1, %8;\n div.u32 %2, %2, %8;\n div.u32 %3, %3, %8;\n"
                 " div.u32 %4, %4, %8;\n div.u32 %5, %5, %8;\n div.u32 %6, %6, %8;\n div.u32 %7, %7, %8;\n"
                 : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3), "+r"(x4), "+r"(x5), "+r"(x6), "+r"(x7)
                 : "r"(d));
  out[threadIdx.x] = x0 + x1 + x2 + x3 + x4 + x5 + x6 + x7;
}

__global__ void mufu_throughput(float* out, int iters) {
  float x0 = threadIdx.x * 1e-3f, x1 = x0 + 0.1f, x2 = x0 + 0.2f, x3 = x0 + 0.3f;
  for (int i = 0; i < iters; ++i)
    asm volatile(REP4("ex2.approx.f32 %0, %0;\n ex2.approx.f32 %1, %1;\n ex2.approx.f32 %2, %2;\n"
                      " ex2.approx.f32 %3, %3;\n")
                 : "+f"(x0), "+f"(x1), "+f"(x2), "+f"(x3));
  out[threadIdx.x] = x0 + x1 + x2 + x3;
}

// Blocks of 128 threads of two kinds, chosen per wave of sm_count blocks (so each SM holds
// both kinds when kinds == 2; 0: all FFMA, 1: all shared). The FFMA kind keeps each
// sub-partition's FMA pipe busy for 256 * n cycles; the shared kind makes 8-way-conflicted
// loads, 256 * n wavefronts of the SM's shared memory.
__global__ void mixed_blocks(int kinds, int n, float* out) {
  __shared__ unsigned words[1024];
  for (int i = threadIdx.x; i < 1024; i += blockDim.x) words[i] = i;
  __syncthreads();
  const int kind = kinds == 2 ? static_cast<int>(blockIdx.x / (gridDim.x / 8)) % 2 : kinds;
  float acc = 0;
  if (kind == 0) {
    float x[8];
#pragma unroll
    for (int j = 0; j < 8; ++j) x[j] = threadIdx.x + j;
    for (int i = 0; i < 32 * n; ++i) ffma_step8(x, 0.999f, 0.001f);
    acc = x[0] + x[1] + x[2] + x[3] + x[4] + x[5] + x[6] + x[7];
  } else {
    const unsigned addr = static_cast<unsigned>(__cvta_generic_to_shared(words)) + 4u * ((threadIdx.x % 32) * 8 % 1024);
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) sum += shared_loads8(addr);
    acc = static_cast<float>(sum);
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

constexpr int kChaseWords = 1024;

__global__ void shared_chase(unsigned* out, int steps) {
  __shared__ unsigned ring[kChaseWords];
  const unsigned base = static_cast<unsigned>(__cvta_generic_to_shared(ring));
  // A stride of 33 words visits every word (33 and 1024 are coprime).
  for (int i = 0; i < kChaseWords; ++i) ring[i] = base + 4u * ((i + 33) % kChaseWords);
  unsigned p = base;
  for (int i = 0; i < steps / 64; ++i) asm volatile(REP64("ld.shared.u32 %0, [%0];\n") : "+r"(p));
  out[0] = p;
}

constexpr int kBankWords = 8192;

__global__ void shared_bandwidth(unsigned* out, int iters, int stride) {
  __shared__ unsigned words[kBankWords];
  for (int i = threadIdx.x; i < kBankWords; i += blockDim.x) words[i] = i;
  __syncthreads();
  const unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  const unsigned addr = static_cast<unsigned>(__cvta_generic_to_shared(words)) +
                        4u * ((lane * stride + warp) % kBankWords);
  unsigned acc = 0;
  for (int i = 0; i < iters; ++i) acc += shared_loads8(addr);
  out[threadIdx.x] = acc;
}

__global__ void global_chase(const uint64_t* start, int steps, uint64_t* out) {
  uint64_t p = reinterpret_cast<uint64_t>(start);
  for (int i = 0; i < steps / 32; ++i) asm volatile(REP32("ld.global.cg.u64 %0, [%0];\n") : "+l"(p));
  out[0] = p;
}

__global__ void global_chase_l1(const uint64_t* start, int steps, uint64_t* out) {
  uint64_t p = reinterpret_cast<uint64_t>(start);
  for (int i = 0; i < steps / 32; ++i) asm volatile(REP32("ld.global.ca.u64 %0, [%0];\n") : "+l"(p));
  out[0] = p;
}

// Two warps load the same line through L1 at about the same time; warp 0 then ends, warp 1
// runs a chain of 64 dependent FFMAs on the value.
__global__ void second_reader(const uint64_t* line, float* out) {
  uint64_t v;
  asm volatile("ld.global.ca.u64 %0, [%1];\n" : "=l"(v) : "l"(line));
  if (threadIdx.x < 32) return;
  float f = static_cast<float>(v & 1);
  asm volatile(REP64("fma.rn.f32 %0, %0, %0, %0;\n") : "+f"(f));
  out[threadIdx.x] = f;
}

// Thread i brings the 128-byte line at base + i * stride into L2.
__global__ void prefetch_lines(const char* base, size_t stride, int lines) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < lines) asm volatile("cp.async.bulk.prefetch.L2.global [%0], 128;\n" ::"l"(base + i * stride) : "memory");
}

// One warp: prefetch.global.L1 (level 1) or .L2 (level 2) of the lines at base + i * stride,
// lane l taking lines l, l + 32, ..., then lane 0 chases `steps` dependent loads from base,
// through L1 (.ca) after an L1 prefetch and past it (.cg) after an L2 one.
__global__ void prefetch_then_chase(const char* base, size_t stride, int lines, int level, int steps,
                                    uint64_t* out) {
  for (int i = threadIdx.x; i < lines; i += 32) {
    if (level == 1) asm volatile("prefetch.global.L1 [%0];\n" ::"l"(base + i * stride) : "memory");
    else asm volatile("prefetch.global.L2 [%0];\n" ::"l"(base + i * stride) : "memory");
  }
  if (threadIdx.x != 0) return;
  uint64_t p = reinterpret_cast<uint64_t>(base);
  if (level == 1) {
    for (int i = 0; i < steps / 32; ++i) asm volatile(REP32("ld.global.ca.u64 %0, [%0];\n") : "+l"(p));
  } else {
    for (int i = 0; i < steps / 32; ++i) asm volatile(REP32("ld.global.cg.u64 %0, [%0];\n") : "+l"(p));
  }
  out[0] = p;
}

// One thread chases `steps` dependent loads from base, bringing each step's line into L2 with
// a bulk prefetch just before loading it.
__global__ void prefetch_each_chase(const char* base, int steps, uint64_t* out) {
  uint64_t p = reinterpret_cast<uint64_t>(base);
  for (int i = 0; i < steps / 32; ++i)
    asm volatile(REP32("cp.async.bulk.prefetch.L2.global [%0], 128;\nld.global.cg.u64 %0, [%0];\n") : "+l"(p));
  out[0] = p;
}

__global__ void copy_int4(const int4* in, int4* out, size_t n) {
  for (size_t i = blockIdx.x * static_cast<size_t>(blockDim.x) + threadIdx.x; i < n;
       i += static_cast<size_t>(gridDim.x) * blockDim.x)
    out[i] = in[i];
}

constexpr int kCpStages = 4;

__global__ void cp_async_stream(const int4* in, size_t n, int* out) {
  __shared__ int4 stage[kCpStages][256];
  const size_t step = static_cast<size_t>(gridDim.x) * blockDim.x;
  int acc = 0;
  for (size_t i = blockIdx.x * static_cast<size_t>(blockDim.x) + threadIdx.x; i < n; i += step * kCpStages) {
    for (int s = 0; s < kCpStages; ++s) {
      const size_t j = i + s * step < n ? i + s * step : i;
      const unsigned dst = static_cast<unsigned>(__cvta_generic_to_shared(&stage[s][threadIdx.x]));
      asm volatile("cp.async.cg.shared.global [%0], [%1], 16;\n" ::"r"(dst), "l"(in + j) : "memory");
    }
    asm volatile("cp.async.commit_group;\n cp.async.wait_group 0;\n" ::: "memory");
    acc += stage[kCpStages - 1][threadIdx.x].x;
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

// Each block reads its own window of `window` bytes `reps` times, kThreads x kStages x 16 bytes
// of cp.async per round (window a multiple of that; block b reads window b % 64).
template <int kThreads, int kStages>
__global__ void cp_async_window(const int4* in, size_t window, int reps, int* out) {
  __shared__ int4 stage[kStages][kThreads];
  const int4* base = in + (blockIdx.x % 64) * (window / sizeof(int4));
  const size_t round = kStages * kThreads;
  int acc = 0;
  for (int r = 0; r < reps; ++r) {
    for (size_t i = 0; i < window / sizeof(int4); i += round) {
      for (int s = 0; s < kStages; ++s) {
        const unsigned dst = static_cast<unsigned>(__cvta_generic_to_shared(&stage[s][threadIdx.x]));
        asm volatile("cp.async.cg.shared.global [%0], [%1], 16;\n" ::"r"(dst),
                     "l"(base + i + s * kThreads + threadIdx.x)
                     : "memory");
      }
      asm volatile("cp.async.commit_group;\n cp.async.wait_group 0;\n" ::: "memory");
      acc += stage[kStages - 1][threadIdx.x].x;
    }
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

// Descriptor of a no-swizzle K-major operand at shared address addr: 128-byte leading and
// 256-byte stride offsets (footprint: 2 KiB for A, N * 32 bytes for B).
__device__ uint64_t smem_desc(unsigned addr) {
  return static_cast<uint64_t>((addr >> 4) & 0x3FFF) | (static_cast<uint64_t>(128 >> 4) << 16) |
         (static_cast<uint64_t>(256 >> 4) << 32);
}

#define DL16(x) x "0, " x "1, " x "2, " x "3, " x "4, " x "5, " x "6, " x "7, " x "8, " x "9, " x "10, " x "11, " \
  x "12, " x "13, " x "14, " x "15"
#define ACC32 DL16("ra") ", " DL16("rb")
#define ACC64 ACC32 ", " DL16("rc") ", " DL16("rd")
#define ACC128 ACC64 ", " DL16("re") ", " DL16("rf") ", " DL16("rg") ", " DL16("rh")
#define ACC_DECL ".reg .f32 ra<16>, rb<16>, rc<16>, rd<16>, re<16>, rf<16>, rg<16>, rh<16>;\n .reg .pred p;\n"
#define SS(n, acc) "wgmma.mma_async.sync.aligned.m64n" #n "k16.f32.bf16.bf16 {" acc "}, %0, %1, p, 1, 1, 0, 0;\n"
#define RS(n, acc) "wgmma.mma_async.sync.aligned.m64n" #n "k16.f32.bf16.bf16 {" acc "}, {%3, %4, %5, %6}, %1, p, 1, 1, 0;\n"
#define WGMMA_BODY(inst)                                                                      \
  asm volatile("{\n" ACC_DECL "setp.ne.b32 p, %2, 0;\n wgmma.fence.sync.aligned;\n" REP32(inst)     \
               "wgmma.commit_group.sync.aligned;\n wgmma.wait_group.sync.aligned 0;\n}\n"             \
               ::"l"(da), "l"(db), "r"(scale), "r"(a0), "r"(a1), "r"(a2), "r"(a3)                     \
               : "memory")

template <int N, bool RS_FORM>
__global__ void wgmma_loop(int iters, int scale, unsigned* out) {
  __shared__ __align__(128) unsigned char operands[4096 + 256 * 32];
  for (int i = threadIdx.x; i < static_cast<int>(sizeof(operands)); i += blockDim.x) operands[i] = 0;
  asm volatile("fence.proxy.async.shared::cta;\n" ::: "memory");
  __syncthreads();
  const unsigned base = static_cast<unsigned>(__cvta_generic_to_shared(operands));
  const uint64_t da = smem_desc(base), db = smem_desc(base + 4096);
  const uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = threadIdx.x & 1;
  for (int i = 0; i < iters; ++i) {
    if constexpr (N == 64 && !RS_FORM) WGMMA_BODY(SS(64, ACC32));
    if constexpr (N == 64 && RS_FORM) WGMMA_BODY(RS(64, ACC32));
    if constexpr (N == 128 && !RS_FORM) WGMMA_BODY(SS(128, ACC64));
    if constexpr (N == 128 && RS_FORM) WGMMA_BODY(RS(128, ACC64));
    if constexpr (N == 256 && !RS_FORM) WGMMA_BODY(SS(256, ACC128));
    if constexpr (N == 256 && RS_FORM) WGMMA_BODY(RS(256, ACC128));
  }
  out[threadIdx.x] = iters;
}

// mbarrier helpers for one CTA: shared addresses of the barrier.
__device__ __forceinline__ uint32_t smem_u32(const void* p) {
  return static_cast<uint32_t>(__cvta_generic_to_shared(p));
}
__device__ __forceinline__ void mbar_init(uint32_t bar, uint32_t count) {
  asm volatile("mbarrier.init.shared::cta.b64 [%0], %1;" ::"r"(bar), "r"(count) : "memory");
}
__device__ __forceinline__ void mbar_arrive(uint32_t bar) {
  asm volatile("mbarrier.arrive.shared::cta.b64 _, [%0];" ::"r"(bar) : "memory");
}
__device__ __forceinline__ void mbar_arrive_expect_tx(uint32_t bar, uint32_t bytes) {
  asm volatile("mbarrier.arrive.expect_tx.shared::cta.b64 _, [%0], %1;" ::"r"(bar), "r"(bytes) : "memory");
}
__device__ __forceinline__ void mbar_wait(uint32_t bar, uint32_t parity) {
  uint32_t done = 0;
  while (!done)
    asm volatile("{\n .reg .pred p;\n mbarrier.try_wait.parity.shared::cta.b64 p, [%1], %2;\n selp.u32 %0, 1, 0, p;\n}"
                 : "=r"(done)
                 : "r"(bar), "r"(parity)
                 : "memory");
}
__device__ __forceinline__ void bulk_load(uint32_t dst, const void* src, uint32_t bytes, uint32_t bar) {
  asm volatile("cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes [%0], [%1], %2, [%3];" ::"r"(dst),
               "l"(src), "r"(bytes), "r"(bar)
               : "memory");
}

constexpr unsigned kBulkBytes = 4096;

// One copy of kBulkBytes into shared memory, then thread 0 waits for its mbarrier. Mode 0: a
// bulk copy from src by thread 0; mode 1: the 2D tensor copy of map's box at (x0, y0) by
// thread 0; mode 2: cp.async of 16 bytes per lane and instruction, each lane then arriving
// with cp.async.mbarrier.arrive.noinc.
__global__ void bulk_once(const __grid_constant__ CUtensorMap map, const char* src, int mode, int x0, int y0,
                          unsigned* out) {
  __shared__ alignas(128) unsigned char buf[kBulkBytes];
  __shared__ alignas(8) uint64_t bar;
  const uint32_t b = smem_u32(&bar);
  if (threadIdx.x == 0) mbar_init(b, mode == 2 ? 32 : 1);
  __syncwarp();
  if (mode == 2) {
#pragma unroll
    for (unsigned k = 0; k < kBulkBytes / 512; ++k) {
      const unsigned i = k * 512 + threadIdx.x * 16;
      asm volatile("cp.async.cg.shared.global [%0], [%1], 16;" ::"r"(smem_u32(buf + i)), "l"(src + i) : "memory");
    }
    asm volatile("cp.async.mbarrier.arrive.noinc.shared.b64 [%0];" ::"r"(b) : "memory");
  } else if (threadIdx.x == 0) {
    mbar_arrive_expect_tx(b, kBulkBytes);
    if (mode == 0) {
      bulk_load(smem_u32(buf), src, kBulkBytes, b);
    } else {
      asm volatile(
          "cp.async.bulk.tensor.2d.shared::cluster.global.tile.mbarrier::complete_tx::bytes [%0], [%1, {%2, %3}], "
          "[%4];" ::"r"(smem_u32(buf)),
          "l"(reinterpret_cast<uint64_t>(&map)), "r"(x0), "r"(y0), "r"(b)
          : "memory");
    }
  }
  if (threadIdx.x != 0) return;
  mbar_wait(b, 0);
  out[0] = buf[0];
}

// Thread 0 of each block streams `reps` passes over window (blockIdx % 64) of `window` bytes at
// in (a multiple of 16 KiB): per round four 4 KiB bulk copies on one mbarrier, then a wait.
__global__ void bulk_window(const char* in, size_t window, int reps, unsigned* out) {
  constexpr int kStages = 4;
  __shared__ alignas(128) unsigned char stage[kStages][kBulkBytes];
  __shared__ alignas(8) uint64_t bar;
  if (threadIdx.x != 0) return;
  const char* base = in + (blockIdx.x % 64) * window;
  const uint32_t b = smem_u32(&bar);
  mbar_init(b, 1);
  uint32_t phase = 0;
  for (int r = 0; r < reps; ++r) {
    for (size_t i = 0; i < window; i += kStages * kBulkBytes, phase ^= 1) {
      mbar_arrive_expect_tx(b, kStages * kBulkBytes);
      for (int s = 0; s < kStages; ++s) bulk_load(smem_u32(stage[s]), base + i + s * kBulkBytes, kBulkBytes, b);
      mbar_wait(b, phase);
    }
  }
  out[blockIdx.x] = stage[kStages - 1][0];
}

// Thread 0 stores `rounds` x 64 KiB from shared memory to out with bulk copies (one bulk
// async-group per round) and waits for them all; then the warp runs 64 x chain dependent FFMAs.
__global__ void bulk_store_stream(char* out, int rounds, int chain, float* result) {
  constexpr unsigned kStoreBytes = 16384;
  __shared__ alignas(128) unsigned char buf[kStoreBytes];
  for (unsigned i = threadIdx.x; i < kStoreBytes; i += blockDim.x) buf[i] = static_cast<unsigned char>(i);
  asm volatile("fence.proxy.async.shared::cta;" ::: "memory");
  __syncwarp();
  if (threadIdx.x == 0) {
    for (int r = 0; r < rounds; ++r) {
      for (int s = 0; s < 4; ++s)
        asm volatile("cp.async.bulk.global.shared::cta.bulk_group [%0], [%1], %2;" ::"l"(
                         out + (static_cast<size_t>(r) * 4 + s) * kStoreBytes),
                     "r"(smem_u32(buf)), "r"(kStoreBytes)
                     : "memory");
      asm volatile("cp.async.bulk.commit_group;" ::: "memory");
    }
    asm volatile("cp.async.bulk.wait_group.read 0;" ::: "memory");
  }
  __syncwarp();
  float f = threadIdx.x;
  for (int i = 0; i < chain; ++i) asm volatile(REP64("fma.rn.f32 %0, %0, %0, %0;\n") : "+f"(f));
  result[threadIdx.x] = f;
}

__device__ __forceinline__ float ffma_chain64(float f, int iters) {
  for (int i = 0; i < iters; ++i) asm volatile(REP64("fma.rn.f32 %0, %0, %0, %0;\n") : "+f"(f));
  return f;
}

// One warp per block, a chain of iters x 64 dependent FFMAs; block `slow` runs four times as many.
__global__ void one_slow_block(float* out, int iters, int slow) {
  const int n = static_cast<int>(blockIdx.x) == slow ? 4 * iters : iters;
  out[blockIdx.x * 32 + threadIdx.x] = ffma_chain64(threadIdx.x, n);
}

// Three warps, one mbarrier of 64 arrivals: warps 1 and 2 run a, b x 64 dependent FFMAs per
// iteration and then arrive (every lane); warp 0 runs c x 64, waits for the phase and runs 64 more.
__global__ void mbarrier_handoff(int iters, int a, int b, int c, float* out) {
  __shared__ alignas(8) uint64_t bar;
  const uint32_t addr = smem_u32(&bar);
  if (threadIdx.x == 0) mbar_init(addr, 64);
  __syncthreads();
  const int warp = threadIdx.x / 32;
  float f = threadIdx.x;
  if (warp == 0) {
    f = ffma_chain64(f, c * iters);
    mbar_wait(addr, 0);
    f = ffma_chain64(f, iters);
  } else {
    f = ffma_chain64(f, (warp == 1 ? a : b) * iters);
    mbar_arrive(addr);
  }
  out[threadIdx.x] = f;
}

// A cluster of `size` CTAs (launched with the cluster attribute): the ranks in `issuers` each
// copy `bytes` of in (rank r from offset r x bytes, into stage offset r x bytes) with 4 KiB
// multicast bulk copies to the CTAs of `mask`; thread 0 of each of those waits for all the
// issuers' bytes, then its warp runs 64 x chain dependent FFMAs.
__global__ void multicast_round(const char* in, unsigned bytes, unsigned issuers, unsigned mask, int chain,
                                float* out) {
  extern __shared__ __align__(128) unsigned char stage[];
  __shared__ alignas(8) uint64_t bar;
  unsigned rank;
  asm("mov.u32 %0, %%cluster_ctarank;" : "=r"(rank));
  const uint32_t b = smem_u32(&bar);
  const bool receives = (mask >> rank) & 1;
  if (threadIdx.x == 0 && receives) {
    mbar_init(b, 1);
    mbar_arrive_expect_tx(b, __popc(issuers) * bytes);
  }
  asm volatile("fence.mbarrier_init.release.cluster;\n barrier.cluster.arrive.aligned;\n barrier.cluster.wait.aligned;" ::
                   : "memory");
  if (threadIdx.x == 0 && ((issuers >> rank) & 1))
    for (unsigned i = 0; i < bytes; i += kBulkBytes)
      asm volatile(
          "cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes.multicast::cluster [%0], [%1], %2, [%3], %4;" ::"r"(
              smem_u32(stage + rank * bytes + i)),
          "l"(in + rank * bytes + i), "r"(kBulkBytes), "r"(b), "h"(static_cast<unsigned short>(mask))
          : "memory");
  float f = threadIdx.x;
  if (receives) {
    if (threadIdx.x == 0) mbar_wait(b, 0);
    __syncwarp();
    f = ffma_chain64(f, chain);
  }
  out[blockIdx.x * 32 + threadIdx.x] = f;
}

// A cluster of two: rank 1 runs a x 64 dependent FFMAs and then meets rank 0 at barrier.cluster;
// rank 0 meets it at once and then runs b x 64.
__global__ void cluster_barrier_handoff(int a, int b, float* out) {
  unsigned rank;
  asm("mov.u32 %0, %%cluster_ctarank;" : "=r"(rank));
  float f = threadIdx.x;
  if (rank == 1) f = ffma_chain64(f, a);
  asm volatile("barrier.cluster.arrive.aligned;\n barrier.cluster.wait.aligned;" ::: "memory");
  if (rank == 0) f = ffma_chain64(f, b);
  out[blockIdx.x * 32 + threadIdx.x] = f;
}

__global__ void empty_kernel() {}

template <class T>
T* scratch(size_t n) {
  static void* p = nullptr;
  static size_t have = 0;
  if (have < n * sizeof(T)) {
    if (p) CHECK(cudaFree(p));
    CHECK(cudaMalloc(&p, n * sizeof(T)));
    have = n * sizeof(T);
  }
  return static_cast<T*>(p);
}

}  // namespace

int clock_khz() {
  int v = 0;
  CHECK(cudaDeviceGetAttribute(&v, cudaDevAttrClockRate, 0));
  return v;
}

int sm_count() {
  int v = 0;
  CHECK(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 0));
  return v;
}

float empty_kernels_ms(int count) {
  return timed([&] {
    for (int i = 0; i < count; ++i) empty_kernel<<<1, 32>>>();
  });
}

float programmatic_pair_ms(int iters, bool trigger, bool programmatic, bool event_between, float* result) {
  float* a = scratch<float>(64);
  cudaEvent_t between;
  CHECK(cudaEventCreate(&between));
  cudaLaunchAttribute attr{};
  attr.id = cudaLaunchAttributeProgrammaticStreamSerialization;
  attr.val.programmaticStreamSerializationAllowed = programmatic ? 1 : 0;
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(1);
  config.blockDim = dim3(32);
  config.attrs = &attr;
  config.numAttrs = 1;
  const float ms = timed([&] {
    triggering_chain<<<1, 32>>>(a, iters, trigger ? 1 : 0);
    if (event_between) CHECK(cudaEventRecord(between));
    CHECK(cudaLaunchKernelEx(&config, dependent_reader, static_cast<const float*>(a), a + 32));
  });
  CHECK(cudaEventDestroy(between));
  float got[64];
  CHECK(cudaMemcpy(got, a, sizeof got, cudaMemcpyDeviceToHost));
  *result = got[32 + 5] - got[5];
  return ms;
}

float ffma_chain_ms(int iters) {
  float* out = scratch<float>(32);
  return timed([&] { ffma_chain<<<1, 32>>>(out, iters, 0.999f, 0.001f); });
}

float one_slow_block_ms(int blocks, int slow, int iters) {
  float* out = scratch<float>(static_cast<size_t>(blocks) * 32);
  return timed([&] { one_slow_block<<<blocks, 32>>>(out, iters, slow); });
}

float chain_ms(int cls, int iters) {
  unsigned* out = scratch<unsigned>(32);
  return timed([&] {
    switch (cls) {
      case 0: dependent_chain<0><<<1, 32>>>(out, iters); break;
      case 1: dependent_chain<1><<<1, 32>>>(out, iters); break;
      case 2: dependent_chain<2><<<1, 32>>>(out, iters); break;
      case 3: dependent_chain<3><<<1, 32>>>(out, iters); break;
      case 4: dependent_chain<4><<<1, 32>>>(out, iters); break;
      default: dependent_chain<5><<<1, 32>>>(out, iters); break;
    }
  });
}

float ffma_throughput_ms(int blocks, int iters) {
  float* out = scratch<float>(static_cast<size_t>(blocks) * 1024);
  return timed([&] { ffma_throughput<<<blocks, 1024>>>(out, iters, 0.999f, 0.001f); });
}

float div_throughput_ms(int iters) {
  unsigned* out = scratch<unsigned>(1024);
  return timed([&] { div_throughput<<<1, 1024>>>(out, iters, 1u); });
}

float mufu_throughput_ms(int iters) {
  float* out = scratch<float>(1024);
  return timed([&] { mufu_throughput<<<1, 1024>>>(out, iters); });
}

float mixed_blocks_ms(int kinds, int n) {
  const int blocks = 8 * sm_count();
  float* out = scratch<float>(static_cast<size_t>(blocks) * 128);
  return timed([&] { mixed_blocks<<<blocks, 128>>>(kinds, n, out); });
}

float shared_chase_ms(int steps) {
  unsigned* out = scratch<unsigned>(1);
  return timed([&] { shared_chase<<<1, 1>>>(out, steps); });
}

float shared_bandwidth_ms(int iters, int stride) {
  unsigned* out = scratch<unsigned>(1024);
  return timed([&] { shared_bandwidth<<<1, 1024>>>(out, iters, stride); });
}

float global_chase_blocks_ms(const uint64_t* start, int steps, int blocks) {
  uint64_t* out = scratch<uint64_t>(1);
  return timed([&] { global_chase<<<blocks, 1>>>(start, steps, out); });
}

float global_chase_ms(const uint64_t* start, int steps, bool cache_in_l1) {
  uint64_t* out = scratch<uint64_t>(1);
  return timed([&] {
    if (cache_in_l1) global_chase_l1<<<1, 1>>>(start, steps, out);
    else global_chase<<<1, 1>>>(start, steps, out);
  });
}

float global_chase_l1_blocks_ms(const uint64_t* start, int steps, int blocks) {
  uint64_t* out = scratch<uint64_t>(1);
  return timed([&] { global_chase_l1<<<blocks, 1>>>(start, steps, out); });
}

float second_reader_ms(const uint64_t* line) {
  float* out = scratch<float>(64);
  return timed([&] { second_reader<<<1, 64>>>(line, out); });
}

float prefetch_lines_ms(const void* base, size_t stride, int lines) {
  return timed([&] { prefetch_lines<<<(lines + 255) / 256, 256>>>(static_cast<const char*>(base), stride, lines); });
}

float prefetch_then_chase_ms(const void* base, size_t stride, int lines, int level, int steps) {
  uint64_t* out = scratch<uint64_t>(1);
  return timed([&] {
    prefetch_then_chase<<<1, 32>>>(static_cast<const char*>(base), stride, lines, level, steps, out);
  });
}

float prefetch_each_chase_ms(const void* base, int steps) {
  uint64_t* out = scratch<uint64_t>(1);
  return timed([&] { prefetch_each_chase<<<1, 1>>>(static_cast<const char*>(base), steps, out); });
}

float copy_ms(const void* in, void* out, size_t bytes, int blocks, int threads) {
  return timed([&] {
    copy_int4<<<blocks, threads>>>(static_cast<const int4*>(in), static_cast<int4*>(out), bytes / sizeof(int4));
  });
}

float cp_async_ms(const void* in, size_t bytes, int blocks) {
  int* out = scratch<int>(static_cast<size_t>(blocks) * 256);
  return timed([&] { cp_async_stream<<<blocks, 256>>>(static_cast<const int4*>(in), bytes / sizeof(int4), out); });
}

float cp_async_wide_block_ms(const void* in, size_t window, int reps) {
  int* out = scratch<int>(1024);
  return timed([&] { cp_async_window<1024, 2><<<1, 1024>>>(static_cast<const int4*>(in), window, reps, out); });
}

float cp_async_window_ms(const void* in, size_t window, int reps, int blocks) {
  int* out = scratch<int>(static_cast<size_t>(blocks) * 256);
  return timed([&] {
    cp_async_window<256, kCpStages><<<blocks, 256>>>(static_cast<const int4*>(in), window, reps, out);
  });
}

float wgmma_ms(int n, bool rs, int iters) {
  unsigned* out = scratch<unsigned>(128);
  return timed([&] {
    if (n == 64 && !rs) wgmma_loop<64, false><<<1, 128>>>(iters, 0, out);
    if (n == 64 && rs) wgmma_loop<64, true><<<1, 128>>>(iters, 0, out);
    if (n == 128 && !rs) wgmma_loop<128, false><<<1, 128>>>(iters, 0, out);
    if (n == 128 && rs) wgmma_loop<128, true><<<1, 128>>>(iters, 0, out);
    if (n == 256 && !rs) wgmma_loop<256, false><<<1, 128>>>(iters, 0, out);
    if (n == 256 && rs) wgmma_loop<256, true><<<1, 128>>>(iters, 0, out);
  });
}

float bulk_once_ms(const void* src, int mode, int x0, int y0) {
  // A 64 x 64 float tensor at src (256-byte rows), 32 x 32 boxes: 4 KiB in 32 rows of 128 bytes.
  alignas(64) CUtensorMap map;
  const cuuint64_t dims[2] = {64, 64};
  const cuuint64_t strides[1] = {64 * sizeof(float)};
  const cuuint32_t box[2] = {32, 32}, es[2] = {1, 1};
  if (cuTensorMapEncodeTiled(&map, CU_TENSOR_MAP_DATA_TYPE_FLOAT32, 2, const_cast<void*>(src), dims, strides, box, es,
                             CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_NONE, CU_TENSOR_MAP_L2_PROMOTION_NONE,
                             CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) != CUDA_SUCCESS) {
    std::fprintf(stderr, "cuTensorMapEncodeTiled failed\n");
    std::abort();
  }
  unsigned* out = scratch<unsigned>(1);
  return timed([&] { bulk_once<<<1, 32>>>(map, static_cast<const char*>(src), mode, x0, y0, out); });
}

float bulk_window_ms(const void* in, size_t window, int reps, int blocks) {
  unsigned* out = scratch<unsigned>(static_cast<size_t>(blocks));
  return timed([&] { bulk_window<<<blocks, 32>>>(static_cast<const char*>(in), window, reps, out); });
}

float bulk_store_ms(void* out, int rounds, int chain) {
  float* result = scratch<float>(32);
  return timed([&] { bulk_store_stream<<<1, 32>>>(static_cast<char*>(out), rounds, chain, result); });
}

float multicast_round_ms(const void* in, int cluster, unsigned bytes, unsigned issuers, unsigned mask, int chain) {
  float* out = scratch<float>(32 * 4);
  constexpr unsigned kStage = 64 << 10;
  CHECK(cudaFuncSetAttribute(multicast_round, cudaFuncAttributeMaxDynamicSharedMemorySize, kStage));
  cudaLaunchAttribute attr;
  attr.id = cudaLaunchAttributeClusterDimension;
  attr.val.clusterDim.x = static_cast<unsigned>(cluster);
  attr.val.clusterDim.y = attr.val.clusterDim.z = 1;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(static_cast<unsigned>(cluster));
  config.blockDim = dim3(32);
  config.dynamicSmemBytes = kStage;
  config.attrs = &attr;
  config.numAttrs = 1;
  const char* src = static_cast<const char*>(in);
  return timed([&] { CHECK(cudaLaunchKernelEx(&config, multicast_round, src, bytes, issuers, mask, chain, out)); });
}

float cluster_barrier_ms(int a, int b) {
  float* out = scratch<float>(64);
  cudaLaunchAttribute attr;
  attr.id = cudaLaunchAttributeClusterDimension;
  attr.val.clusterDim.x = 2;
  attr.val.clusterDim.y = attr.val.clusterDim.z = 1;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(2);
  config.blockDim = dim3(32);
  config.attrs = &attr;
  config.numAttrs = 1;
  return timed([&] { CHECK(cudaLaunchKernelEx(&config, cluster_barrier_handoff, a, b, out)); });
}

float mbarrier_handoff_ms(int iters, int a, int b, int c) {
  float* out = scratch<float>(96);
  return timed([&] { mbarrier_handoff<<<1, 96>>>(iters, a, b, c, out); });
}

}  // namespace timing_bench
