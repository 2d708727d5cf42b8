// Microbenchmark programs for the modeled H800 clock: each runs one kernel between two CUDA
// events and returns the elapsed time in milliseconds, as a program on a GPU would measure it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace timing_bench {

int clock_khz();
int sm_count();
float empty_kernels_ms(int count);               // back-to-back launches of an empty kernel
float ffma_chain_ms(int iters);                 // one warp, 64 dependent FFMAs per iteration
// `blocks` one-warp blocks of iters x 64 dependent FFMAs; block `slow` runs four times as many.
float one_slow_block_ms(int blocks, int slow, int iters);
// A one-warp FFMA chain (iters x 64, launch_dependents at its start if trigger), then a kernel
// that waits for it (griddepcontrol.wait) and adds 1 to what it wrote, launched with
// programmatic stream serialization if programmatic, an event recorded between them if
// event_between. *result: the second kernel's value minus the first's (1 when ordered).
float programmatic_pair_ms(int iters, bool trigger, bool programmatic, bool event_between, float* result);
// One warp, 64 dependent instructions per iteration: 0 IADD, 1 DFMA, 2 MUFU.EX2, 3 F2F, 4 SHFL,
// 5 integer division by a register.
float chain_ms(int cls, int iters);
float ffma_throughput_ms(int blocks, int iters);  // 1024 threads per block, 8 chains of FFMA per iteration
float div_throughput_ms(int iters);                // one block of 1024 threads, 8 div.u32 chains per iteration
float mufu_throughput_ms(int iters);            // one block of 1024 threads, 4 ex2 chains per iteration
// 8 waves of sm_count blocks of 128 threads: kinds 0 all FFMA-bound, 1 all bound by shared
// wavefronts, 2 alternating per wave, so every SM holds four blocks of each kind.
float mixed_blocks_ms(int kinds, int n);
float shared_chase_ms(int steps);               // one thread, dependent ld.shared
float shared_bandwidth_ms(int iters, int stride);  // 1024 threads, 8 ld.shared.u32 per iteration
// One thread, dependent loads: ld.global.cg (L2 and beyond), or ld.global.ca (cached in L1).
float global_chase_ms(const uint64_t* start, int steps, bool cache_in_l1 = false);
// The same ld.global.cg chase in each of `blocks` one-thread blocks (one per SM for sm_count).
float global_chase_blocks_ms(const uint64_t* start, int steps, int blocks);
// The same ld.global.ca chase in each of `blocks` one-thread blocks.
float global_chase_l1_blocks_ms(const uint64_t* start, int steps, int blocks);
// Warps 0 and 1 of one block load the same line (ld.global.ca); warp 1 then runs 64 dependent
// FFMAs on it.
float second_reader_ms(const uint64_t* line);
// One thread per line: cp.async.bulk.prefetch.L2 of the 128 bytes at base + i * stride.
float prefetch_lines_ms(const void* base, size_t stride, int lines);
// One warp: prefetch.global.L1 (level 1) or .L2 (level 2) of `lines` lines at base + i * stride,
// 32 lines per instruction; then lane 0 runs `steps` dependent loads from base (multiple of 32):
// ld.global.ca after L1, .cg after L2.
float prefetch_then_chase_ms(const void* base, size_t stride, int lines, int level, int steps);
float prefetch_each_chase_ms(const void* base, int steps);
float copy_ms(const void* in, void* out, size_t bytes, int blocks, int threads);  // int4 grid-stride copy
float cp_async_ms(const void* in, size_t bytes, int blocks);  // global->shared with cp.async, 16 B per thread
// 256 threads per block, each block `reps` passes over window (blockIdx % 64) of `window` bytes
// (a multiple of 16 KiB) at in, 16 KiB of cp.async per round.
float cp_async_window_ms(const void* in, size_t window, int reps, int blocks);
// One block of 1024 threads, `reps` passes over `window` bytes (a multiple of 32 KiB) at in,
// 32 KiB of cp.async per round.
float cp_async_wide_block_ms(const void* in, size_t window, int reps);
// One warp copies 4 KiB into shared memory and thread 0 waits on the copy's mbarrier: mode 0
// a bulk copy from src, mode 1 a tensor copy of the 32 x 32 float box at (x0, y0) of the
// 64 x 64 float tensor at src, mode 2 cp.async from src followed by cp.async.mbarrier.arrive.
float bulk_once_ms(const void* src, int mode, int x0, int y0);
// Thread 0 of each block: `reps` passes over window (blockIdx % 64) of `window` bytes (a
// multiple of 16 KiB) at in, 16 KiB of bulk copies per round, each round waited for.
float bulk_window_ms(const void* in, size_t window, int reps, int blocks);
// One warp: thread 0 bulk-stores `rounds` x 64 KiB of shared memory to out (one bulk
// async-group per round), waits for all groups, then the warp runs 64 x chain dependent FFMAs.
float bulk_store_ms(void* out, int rounds, int chain);
// Warps 1 and 2 run a and b x 64 dependent FFMAs per iteration and arrive on an mbarrier;
// warp 0 runs c x 64, waits for the phase, then 64 more.
float mbarrier_handoff_ms(int iters, int a, int b, int c);
// One cluster of `cluster` CTAs of one warp: the ranks in `issuers` each copy `bytes` of in
// with multicast bulk copies to the CTAs of `mask`, which wait for all of it and then run
// 64 x chain dependent FFMAs.
float multicast_round_ms(const void* in, int cluster, unsigned bytes, unsigned issuers, unsigned mask, int chain);
// A cluster of two warps: rank 1 runs a x 64 dependent FFMAs before barrier.cluster, rank 0
// b x 64 after it.
float cluster_barrier_ms(int a, int b);
float wgmma_ms(int n, bool a_in_registers, int iters);  // one warpgroup, 32 m64nNk16 bf16 per iteration

}  // namespace timing_bench
