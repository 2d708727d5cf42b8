// Block-level named barriers that hand tiles between the two warpgroups.
#pragma once

#include <cstdint>

namespace tesso {

// Barrier 0 is __syncthreads.
enum class MlaBarrier : uint32_t {
  kProbsLowReady = 1,       // warpgroup 0 has stored P of the current page's keys 0..31
  kNextPageReady = 2,       // warpgroup 1's copies of the next page's rows 0..31 have landed
  kFactorsReady = 3,        // warpgroup 0 has stored the exponent offsets after keys 0..31
  kProbsHighReady = 4,      // warpgroup 1 has stored P of keys 32..63 and the offsets after them
  kSecondHalfWarpgroup = 5, // the four warps of warpgroup 1 alone
  kFirstScoresIssued = 6,   // warpgroup 0 has issued its scores (of a piece's first page), or
                            // its second output product with the next page's rows 32..63 landed
  kFirstHalfWarpgroup = 7,  // the four warps of warpgroup 0 alone
  kSumsReady = 8,           // both warpgroups have published a piece's row sums
};

// Waits until kThreads threads have reached barrier id (the caller counts among them).
template <int kThreads>
__device__ __forceinline__ void named_barrier_sync(MlaBarrier id) {
  asm volatile("bar.sync %0, %1;\n" ::"r"(static_cast<uint32_t>(id)), "n"(kThreads) : "memory");
}

// Signals arrival at barrier id without waiting for the other threads.
template <int kThreads>
__device__ __forceinline__ void named_barrier_arrive(MlaBarrier id) {
  asm volatile("bar.arrive %0, %1;\n" ::"r"(static_cast<uint32_t>(id)), "n"(kThreads) : "memory");
}

// Whether pred holds in any of the kThreads threads at barrier id (all of them call it).
template <int kThreads>
__device__ __forceinline__ bool named_barrier_any(MlaBarrier id, bool pred) {
  uint32_t any;
  asm volatile(
      "{\n .reg .pred p, q;\n setp.ne.u32 p, %1, 0;\n bar.red.or.pred q, %2, %3, p;\n selp.u32 %0, 1, 0, q;\n}\n"
      : "=r"(any)
      : "r"(static_cast<uint32_t>(pred)), "r"(static_cast<uint32_t>(id)), "n"(kThreads)
      : "memory");
  return any != 0;
}

}  // namespace tesso
