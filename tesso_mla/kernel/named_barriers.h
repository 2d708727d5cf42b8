// Block-level named barriers that hand tiles between the two warpgroups.
#pragma once

#include <cstdint>

namespace tesso {

// Barrier 0 is __syncthreads.
enum class MlaBarrier : uint32_t {
  kProbsLowReady = 1,  // warpgroup 0 has stored P of the current page's keys 0..31
  kRowInvReady = 2, // warpgroup 0 has stored the per-row 1/sum of the finished piece
  kNextPageReady = 3, // warpgroup 1's copies of the next page have landed
  kFactorsReady = 4,  // warpgroup 0 has stored the rescale factors of the current page
  kProbsHighReady = 5, // warpgroup 0 has stored P of the current page's keys 32..63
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

}  // namespace tesso
