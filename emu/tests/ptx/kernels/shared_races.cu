// Kernels with a synchronisation fault that a flag switches off (fixed = 1), for the shared
// memory checks: a missing barrier, a named-barrier hand-off without a "buffer free" signal,
// a read of memory nobody wrote, lanes storing different values to one word, a cp.async
// consumed by another warp without a barrier, an mbarrier hand-off, and a float reduction
// whose result depends on the order in which warps run.
#include <cstdint>

__device__ __forceinline__ uint32_t smem_addr(const void* p) {
  return static_cast<uint32_t>(__cvta_generic_to_shared(p));
}

// Each thread reads the word the mirror thread (in another warp) stored.
extern "C" __global__ void mirror_exchange(int* out, int fixed) {
  __shared__ int s[64];
  s[threadIdx.x] = static_cast<int>(threadIdx.x) * 3;
  if (fixed) __syncthreads();
  out[threadIdx.x] = s[63 - threadIdx.x];
}

// Warps 0-1 produce two rounds into one buffer (barrier 1: full), warps 2-3 consume each
// round and signal that the buffer is free (barrier 2: empty). Signalling before reading lets
// round 2 overwrite data still being read.
extern "C" __global__ void named_handoff(int* out, int fixed) {
  __shared__ int buf[64];
  const int t = threadIdx.x;
  for (int round = 0; round < 2; ++round) {
    if (t < 64) {
      if (round > 0) asm volatile("bar.sync 2, 128;" ::: "memory");
      buf[t] = round * 100 + t;
      asm volatile("bar.arrive 1, 128;" ::: "memory");
    } else {
      asm volatile("bar.sync 1, 128;" ::: "memory");
      if (!fixed && round == 0) asm volatile("bar.arrive 2, 128;" ::: "memory");
      out[round * 64 + t - 64] = buf[127 - t];
      if (fixed && round == 0) asm volatile("bar.arrive 2, 128;" ::: "memory");
    }
  }
}

// Sums s[0..n) after the block stored s[0..written).
extern "C" __global__ void partial_fill(int* out, int written) {
  __shared__ int s[32];
  if (static_cast<int>(threadIdx.x) < written) s[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  if (threadIdx.x == 0) {
    int sum = 0;
    for (int i = 0; i < 32; ++i) sum += s[i];
    *out = sum;
  }
}

// Every lane stores to the same word: the same value (fixed) or its lane number.
extern "C" __global__ void lanes_store_one_word(int* out, int fixed) {
  __shared__ int s[1];
  s[0] = fixed ? 7 : static_cast<int>(threadIdx.x);
  __syncwarp();
  *out = s[0];
}

// Warp 0 copies in[] into shared memory with cp.async and waits; warp 1 reads it.
extern "C" __global__ void async_copy_consumer(const int4* in, int* out, int fixed) {
  __shared__ int4 s[32];
  if (threadIdx.x < 32) {
    asm volatile("cp.async.cg.shared.global [%0], [%1], 16;" ::"r"(smem_addr(&s[threadIdx.x])), "l"(in + threadIdx.x)
                 : "memory");
    asm volatile("cp.async.commit_group;" ::: "memory");
    asm volatile("cp.async.wait_group 0;" ::: "memory");
  }
  if (fixed) __syncthreads();
  if (threadIdx.x >= 32) out[threadIdx.x - 32] = s[threadIdx.x - 32].x;
}

// Warp 0 stores and arrives on an mbarrier; warp 1 waits for the phase (fixed) or not.
extern "C" __global__ void mbarrier_handoff(int* out, int fixed) {
  __shared__ uint64_t bar;
  __shared__ int s[32];
  const uint32_t b = smem_addr(&bar);
  if (threadIdx.x == 0) asm volatile("mbarrier.init.shared.b64 [%0], 32;" ::"r"(b) : "memory");
  __syncthreads();
  if (threadIdx.x < 32) {
    s[threadIdx.x] = static_cast<int>(threadIdx.x) + 5;
    asm volatile("mbarrier.arrive.shared.b64 _, [%0];" ::"r"(b) : "memory");
  } else {
    if (fixed) {
      uint32_t done = 0;
      while (!done)
        asm volatile("{ .reg .pred p; mbarrier.try_wait.parity.shared.b64 p, [%1], 0; selp.u32 %0, 1, 0, p; }"
                     : "=r"(done) : "r"(b) : "memory");
    }
    out[threadIdx.x - 32] = s[63 - threadIdx.x];
  }
}

// One float per warp added into a shared total: with atomics (order-dependent rounding) or
// from per-warp slots summed in warp order (fixed).
extern "C" __global__ void warp_order_sum(const float* in, float* out, int fixed) {
  __shared__ float total;
  __shared__ float part[32];
  const int warp = threadIdx.x / 32;
  if (threadIdx.x == 0) total = 0.0f;
  __syncthreads();
  if (threadIdx.x % 32 == 0) {
    if (fixed) part[warp] = in[warp];
    else atomicAdd(&total, in[warp]);
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    if (fixed)
      for (int w = 0; w < static_cast<int>(blockDim.x / 32); ++w) total += part[w];
    *out = total;
  }
}

// Warp 0 stores data and raises a volatile flag; warp 1 spins on the flag, then reads. Only
// the fences on both sides (fixed) make the hand-off a synchronisation.
extern "C" __global__ void flag_handoff(int* out, int fixed) {
  __shared__ int data[32];
  __shared__ volatile int flag;
  if (threadIdx.x == 0) flag = 0;
  __syncthreads();
  if (threadIdx.x < 32) {
    data[threadIdx.x] = static_cast<int>(threadIdx.x) * 7;
    if (fixed) __threadfence_block();
    if (threadIdx.x == 0) flag = 1;
  } else {
    while (flag == 0) {
    }
    if (fixed) __threadfence_block();
    out[threadIdx.x - 32] = data[63 - threadIdx.x];
  }
}

// The mbarrier expects 64 arrivals but only warp 0 arrives: warp 1 waits forever.
extern "C" __global__ void mbarrier_never_completes(int* out) {
  __shared__ uint64_t bar;
  const uint32_t b = smem_addr(&bar);
  if (threadIdx.x == 0) asm volatile("mbarrier.init.shared.b64 [%0], 64;" ::"r"(b) : "memory");
  __syncthreads();
  if (threadIdx.x < 32) {
    asm volatile("mbarrier.arrive.shared.b64 _, [%0];" ::"r"(b) : "memory");
  } else {
    uint32_t done = 0;
    while (!done)
      asm volatile("{ .reg .pred p; mbarrier.try_wait.parity.shared.b64 p, [%1], 0; selp.u32 %0, 1, 0, p; }"
                   : "=r"(done) : "r"(b) : "memory");
    *out = 1;
  }
}

// Thread 0 fills s[] from in[] with a bulk copy completing on an mbarrier; warp 1 reads s[]
// after waiting for the phase (fixed) or at once.
extern "C" __global__ void bulk_copy_consumer(const int4* in, int* out, int fixed) {
  __shared__ uint64_t bar;
  __shared__ __align__(16) int4 s[32];
  const uint32_t b = smem_addr(&bar);
  if (threadIdx.x == 0) asm volatile("mbarrier.init.shared.b64 [%0], 1;" ::"r"(b) : "memory");
  __syncthreads();
  if (threadIdx.x == 0) {
    asm volatile("mbarrier.arrive.expect_tx.shared.b64 _, [%0], %1;" ::"r"(b), "r"(512u) : "memory");
    asm volatile("cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes [%0], [%1], %2, [%3];"
                 ::"r"(smem_addr(s)), "l"(in), "r"(512u), "r"(b) : "memory");
  } else if (threadIdx.x >= 32) {
    if (fixed) {
      uint32_t done = 0;
      while (!done)
        asm volatile("{ .reg .pred p; mbarrier.try_wait.parity.shared.b64 p, [%1], 0; selp.u32 %0, 1, 0, p; }"
                     : "=r"(done) : "r"(b) : "memory");
    }
    out[threadIdx.x - 32] = s[threadIdx.x - 32].x;
  }
}

// The mirror exchange through global memory: out[t] by thread t, then out[63 - t] read back.
extern "C" __global__ void global_mirror(int* out, int fixed) {
  out[threadIdx.x] = static_cast<int>(threadIdx.x) * 3;
  if (fixed) __syncthreads();
  const int v = out[63 - threadIdx.x];
  __syncthreads();
  out[64 + threadIdx.x] = v;
}
