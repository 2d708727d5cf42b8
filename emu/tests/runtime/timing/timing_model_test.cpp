// The modeled H800 clock against its parameter table, measured the way a program on a GPU
// measures: kernels timed with CUDA events. Per-item figures use the difference of two run
// lengths, so launch gaps and setup cancel.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "timing/h800_parameters.h"
#include "timing_bench.h"

namespace {

using emu::ptx::timing::H800;
namespace tb = timing_bench;

double cycles(float ms) { return ms * 1e-3 * tb::clock_khz() * 1e3; }
double dram_peak() { return H800::kDramPeakBytesPerSecond; }
// The bytes one SM may have in flight: twice its share of peak DRAM bandwidth for a DRAM
// round trip.
double inflight_budget() {
  return H800::kInflightFactor * dram_peak() / tb::sm_count() / (tb::clock_khz() * 1e3) * H800::kLatDram;
}
// What an SM moves per cycle from L2 at that budget, half of the lines in each L2 half.
double l2_stream_rate() { return inflight_budget() / ((H800::kLatL2Near + H800::kLatL2Far) / 2.0); }

// Cycles per unit of work from runs of n and 2n units.
template <class F>
double per_unit(F run, int n) {
  const double a = cycles(run(n)), b = cycles(run(2 * n));
  return (b - a) / n;
}

#define EXPECT_WITHIN(value, expected, frac) \
  EXPECT_NEAR((value), (expected), (frac) * (expected)) << #value

TEST(TimingModel, FfmaChainLatencyAndIssueLimit) {
  // Dependent FFMAs: one per latency. Independent FFMAs from 32 warps: 128 lanes per clock.
  EXPECT_WITHIN(per_unit([](int n) { return tb::ffma_chain_ms(n); }, 64) / 64, H800::kLatFp32, 0.10);
  const double per_iter = per_unit([](int n) { return tb::ffma_throughput_ms(1, n); }, 16);
  const double fma_per_clk = 1024.0 * 32 / per_iter;
  EXPECT_WITHIN(fma_per_clk, 32.0 * H800::kSubPartitions / H800::kCostFp32, 0.10);
  EXPECT_LE(fma_per_clk, 32.0 * H800::kSubPartitions * 1.001) << "faster than the issue slots allow";
}

TEST(TimingModel, IssueTraceShowsEachInstructionsCycles) {
  // One traced block of a dependent FFMA chain: a header naming the kernel, then per issued
  // instruction its warp, ready and issue cycles, PTX line and text; chained FFMAs issue one
  // latency apart and their stall is issue minus ready. Only the chosen block is traced.
  const std::string path = ::testing::TempDir() + "issue_trace.txt";
  std::remove(path.c_str());
  setenv("HOPPER_EMU_TRACE", path.c_str(), 1);
  setenv("HOPPER_EMU_TRACE_BLOCK", "0", 1);
  tb::ffma_chain_ms(2);
  setenv("HOPPER_EMU_TRACE_BLOCK", "1", 1);  // the chain has one block: nothing more is written
  tb::ffma_chain_ms(2);
  unsetenv("HOPPER_EMU_TRACE");
  unsetenv("HOPPER_EMU_TRACE_BLOCK");
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("# ", 0), 0u);
  EXPECT_NE(lines[0].find("ffma_chain"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" block 0"), std::string::npos) << lines[0];
  int headers = 0, fmas = 0;
  long long prev_issue = -1;
  for (const std::string& l : lines) {
    if (l.rfind("# ", 0) == 0) {
      ++headers;
      continue;
    }
    unsigned warp = 0, line = 0;
    long long ready = 0, issue = 0;
    int used = 0;
    ASSERT_EQ(std::sscanf(l.c_str(), "%u %lld %lld %u %n", &warp, &ready, &issue, &line, &used), 4) << l;
    EXPECT_EQ(warp, 0u);
    EXPECT_LE(ready, issue) << l;
    EXPECT_GT(line, 0u) << l;
    if (l.compare(used, 10, "fma.rn.f32") != 0) {
      prev_issue = -1;
      continue;
    }
    if (prev_issue >= 0) {
      EXPECT_EQ(issue - prev_issue, H800::kLatFp32) << l;
      ++fmas;
    }
    prev_issue = issue;
  }
  EXPECT_EQ(headers, 1);
  EXPECT_GE(fmas, 2 * 64 - 2);
  std::remove(path.c_str());
}

TEST(TimingModel, DependentLatencyPerClass) {
  struct Case {
    const char* what;
    int cls, latency;
  };
  for (Case c : {Case{"add.s32", 0, H800::kLatInt}, Case{"fma.f64", 1, H800::kLatFp64},
                 Case{"ex2.approx", 2, H800::kLatMufu}, Case{"cvt.rzi.f32", 3, H800::kLatConvert},
                 Case{"shfl.sync", 4, H800::kLatShuffle}, Case{"div.s32", 5, H800::kLatIntDiv}})
    EXPECT_WITHIN(per_unit([&](int n) { return tb::chain_ms(c.cls, n); }, 16) / 64, c.latency, 0.10) << c.what;
}

TEST(TimingModel, IntegerDivisionCostsItsDeviceSequence) {
  // A division by a register takes about 20 issue and integer-pipe slots: from 32 warps the
  // integer pipes bound the rate at 4 sub-partitions / (20 x cost) per clock.
  const double per_iter = per_unit([](int n) { return tb::div_throughput_ms(n); }, 4);
  const double divs_per_clk = 32.0 * 8 / per_iter;  // warp-divisions
  EXPECT_WITHIN(divs_per_clk, 4.0 / (H800::kIntDivInstructions * H800::kCostInt), 0.10);
}

TEST(TimingModel, MufuThroughput) {
  const double per_iter = per_unit([](int n) { return tb::mufu_throughput_ms(n); }, 8);
  EXPECT_WITHIN(1024.0 * 16 / per_iter, 32.0 * H800::kSubPartitions / H800::kCostMufu, 0.10);
}

TEST(TimingModel, SharedMemoryLatency) {
  EXPECT_WITHIN(per_unit([](int n) { return tb::shared_chase_ms(n); }, 1024), H800::kLatShared, 0.10);
}

TEST(TimingModel, SharedMemoryBandwidthFollowsBankConflicts) {
  // Lane stride in words -> ways of conflict: bytes per clock = 128 / ways.
  struct Case {
    int stride, ways;
  };
  for (Case c : {Case{1, 1}, Case{2, 2}, Case{8, 8}, Case{32, 32}}) {
    const double per_iter = per_unit([&](int n) { return tb::shared_bandwidth_ms(n, c.stride); }, 8);
    const double bytes_per_clk = 1024.0 * 8 * 4 / per_iter;
    EXPECT_WITHIN(bytes_per_clk, double(H800::kSharedWavefrontBytes) / c.ways, 0.10) << "stride " << c.stride;
  }
}

// A ring of pointers, one per line, in random order; returns the first element.
uint64_t* pointer_ring(size_t lines, size_t stride_bytes, unsigned seed, std::vector<uint64_t*>* keep) {
  const size_t words = lines * stride_bytes / 8;
  uint64_t* dev = nullptr;
  EXPECT_EQ(cudaMalloc(&dev, words * 8), cudaSuccess);
  std::vector<size_t> order(lines);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin() + 1, order.end(), std::mt19937(seed));
  std::vector<uint64_t> host(words, 0);
  const size_t step = stride_bytes / 8;
  for (size_t i = 0; i < lines; ++i)
    host[order[i] * step] = reinterpret_cast<uint64_t>(dev + order[(i + 1) % lines] * step);
  EXPECT_EQ(cudaMemcpy(dev, host.data(), words * 8, cudaMemcpyHostToDevice), cudaSuccess);
  keep->push_back(dev);
  return dev;
}

TEST(TimingModel, L2HitLatency) {
  // 4096 lines (512 KiB) fit in L2: after one warm pass every step hits, half in each L2 half.
  std::vector<uint64_t*> keep;
  uint64_t* ring = pointer_ring(4096, 128, 7, &keep);
  tb::global_chase_ms(ring, 4096);
  const double lat = per_unit([&](int n) { return tb::global_chase_ms(ring, n); }, 2048);
  EXPECT_WITHIN(lat, (H800::kLatL2Near + H800::kLatL2Far) / 2.0, 0.10);
  for (auto* p : keep) cudaFree(p);
}

TEST(TimingModel, EveryLineIsFarForHalfTheSms) {
  // One line that every SM reads over and over: whichever L2 half holds it, it is far for the
  // SMs attached to the other half, and they set the launch's time. Block 0 alone sees either.
  std::vector<uint64_t*> keep;
  int near_for_block0 = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t* line = pointer_ring(1, 128, 1, &keep);
    tb::global_chase_blocks_ms(line, 64, tb::sm_count());
    const double one = per_unit([&](int n) { return tb::global_chase_blocks_ms(line, n, 1); }, 256);
    const double all = per_unit([&](int n) { return tb::global_chase_blocks_ms(line, n, tb::sm_count()); }, 256);
    EXPECT_WITHIN(all, H800::kLatL2Far, 0.10) << "line " << i;
    if (one < (H800::kLatL2Near + H800::kLatL2Far) / 2.0) ++near_for_block0;
  }
  // Eight lines all in block 0's far half would be a 1-in-256 draw of the line hash.
  EXPECT_GT(near_for_block0, 0);
  for (auto* p : keep) cudaFree(p);
}

TEST(TimingModel, L1HitLatency) {
  // 256 lines (32 KiB) stay in L1 once loaded through it. A warm-up puts them in L2, so that
  // both measured runs pay the same first pass (L1 misses that hit L2).
  std::vector<uint64_t*> keep;
  uint64_t* ring = pointer_ring(256, 128, 3, &keep);
  tb::global_chase_ms(ring, 256, true);
  const double lat = per_unit([&](int n) { return tb::global_chase_ms(ring, n, true); }, 1024);
  EXPECT_WITHIN(lat, H800::kLatL1, 0.10);
  for (auto* p : keep) cudaFree(p);
}

TEST(TimingModel, LaterWavesFindTheLinesEarlierBlocksLeftInL1) {
  // One-thread blocks, 32 per SM, each chasing the same 32 lines twice (its share of L1 holds
  // 56). The first wave loads them from L2; every later block of an SM slot finds them in the
  // L1 its predecessor filled, so each extra wave costs 64 L1 hits per block.
  std::vector<uint64_t*> keep;
  uint64_t* ring = pointer_ring(32, 128, 5, &keep);
  const int wave = H800::kMaxBlocksPerSm * tb::sm_count();
  tb::global_chase_l1_blocks_ms(ring, 64, wave);
  const double one = cycles(tb::global_chase_l1_blocks_ms(ring, 64, wave));
  const double three = cycles(tb::global_chase_l1_blocks_ms(ring, 64, 3 * wave));
  EXPECT_WITHIN((three - one) / 2 / 64, H800::kLatL1, 0.15);
  // The first wave pays an L2 round trip per line.
  EXPECT_GT(one - cycles(tb::empty_kernels_ms(1)), 32.0 * H800::kLatL2Near);
  for (auto* p : keep) cudaFree(p);
}

// Writes twice the L2's size of other memory with cudaMemset: a fill passes through the L2 like
// any write, so every line that was there before is evicted.
void evict_l2() {
  int l2 = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&l2, cudaDevAttrL2CacheSize, 0), cudaSuccess);
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 2 * static_cast<size_t>(l2)), cudaSuccess);
  ASSERT_EQ(cudaMemset(p, 0, 2 * static_cast<size_t>(l2)), cudaSuccess);
  ASSERT_EQ(cudaFree(p), cudaSuccess);
}

TEST(TimingModel, DramLatency) {
  // Lines 16 KiB apart, evicted after their copy from the host: every step misses L2. Each run
  // walks its own ring.
  std::vector<uint64_t*> keep;
  uint64_t* a = pointer_ring(1024, 16384, 1, &keep);
  uint64_t* b = pointer_ring(2048, 16384, 2, &keep);
  evict_l2();
  const double lat = (cycles(tb::global_chase_ms(b, 2048)) - cycles(tb::global_chase_ms(a, 1024))) / 1024;
  EXPECT_WITHIN(lat, H800::kLatDram, 0.10);
  for (auto* p : keep) cudaFree(p);
}

TEST(TimingModel, AWarpWaitsForALineAnotherWarpIsStillFetching) {
  // Warp 0's miss puts the line in L1, but its data arrives a DRAM latency later; warp 1, which
  // asks for it right after, waits for that arrival and not just for an L1 hit.
  std::vector<uint64_t*> keep;
  uint64_t* line = pointer_ring(1, 128, 1, &keep);
  evict_l2();
  const double kernel = cycles(tb::second_reader_ms(line)) - cycles(tb::empty_kernels_ms(1));
  EXPECT_WITHIN(kernel, H800::kLatDram + 64 * 4, 0.15);
  for (auto* p : keep) cudaFree(p);
}

TEST(TimingModel, CopiesAndFillsGoThroughL2) {
  // A ring just copied from the host sits in L2 (the copy wrote it there); once twice the L2's
  // size of other memory has been filled, the same ring is read from DRAM.
  std::vector<uint64_t*> keep;
  uint64_t* ring = pointer_ring(2048, 16384, 4, &keep);
  const double warm = cycles(tb::global_chase_ms(ring, 2048)) / 2048;
  EXPECT_WITHIN(warm, (H800::kLatL2Near + H800::kLatL2Far) / 2.0, 0.10);
  evict_l2();
  const double cold = cycles(tb::global_chase_ms(ring, 2048)) / 2048;
  EXPECT_WITHIN(cold, H800::kLatDram, 0.10);
  for (auto* p : keep) cudaFree(p);
}

TEST(TimingModel, BulkPrefetchBringsLinesIntoL2WithoutWaiting) {
  // The cold rings of DramLatency, prefetched by a launch of their own: the chases then hit
  // L2, and the prefetching launch does not wait for the DRAM round trips it starts.
  std::vector<uint64_t*> keep;
  uint64_t* a = pointer_ring(1024, 16384, 5, &keep);
  uint64_t* b = pointer_ring(2048, 16384, 6, &keep);
  const double prefetch_us = tb::prefetch_lines_ms(b, 16384, 2048) * 1e3;
  tb::prefetch_lines_ms(a, 16384, 1024);
  EXPECT_LT(prefetch_us, H800::kLaunchGapNs / 1e3 + 0.2) << "the prefetches waited for DRAM";
  const double lat = (cycles(tb::global_chase_ms(b, 2048)) - cycles(tb::global_chase_ms(a, 1024))) / 1024;
  EXPECT_WITHIN(lat, (H800::kLatL2Near + H800::kLatL2Far) / 2.0, 0.10);
  for (auto* p : keep) cudaFree(p);
}

TEST(TimingModel, PrefetchedLinesAreFoundInTheirCacheLevel) {
  // 64 cold lines (8 KiB, within the SM's bytes in flight), prefetched by the chasing warp
  // itself, 32 lines per instruction: a chase step then costs an L1 hit after prefetch.L1 and an
  // L2 hit after prefetch.L2, where without the prefetch it costs a DRAM round trip. The first step waits for the
  // prefetched line's arrival, which the two chase lengths share.
  std::vector<uint64_t*> keep;
  uint64_t* ring = pointer_ring(64, 128, 9, &keep);
  auto cold_run = [&](int lines, int level, int steps) {
    evict_l2();
    return tb::prefetch_then_chase_ms(ring, 128, lines, level, steps);
  };
  const double l1 = per_unit([&](int n) { return cold_run(64, 1, n); }, 64);
  EXPECT_WITHIN(l1, H800::kLatL1, 0.15);
  const double l2 = per_unit([&](int n) { return cold_run(64, 2, n); }, 64);
  EXPECT_WITHIN(l2, (H800::kLatL2Near + H800::kLatL2Far) / 2.0, 0.15);
  const double none = cycles(cold_run(0, 2, 64)) / 64;
  EXPECT_WITHIN(none, H800::kLatDram, 0.15);
  // The prefetches do not make the warp wait: two of them and 64 L1 hits take about one DRAM
  // round trip more than the hits alone.
  const double whole = cycles(cold_run(64, 1, 64)) - cycles(tb::empty_kernels_ms(1));
  EXPECT_LT(whole, H800::kLatDram + 64 * H800::kLatL1 + 200);
  for (auto* p : keep) cudaFree(p);
}

TEST(TimingModel, LoadsWaitForTheL2FillThatAPrefetchStarted) {
  // Each chase step prefetches its line into L2 and loads it at once: the load finds the line
  // still on its way from DRAM and waits for that fill, so a cold step costs a DRAM round trip;
  // once the ring is in L2, the same steps cost L2 hits.
  std::vector<uint64_t*> keep;
  uint64_t* ring = pointer_ring(64, 16384, 11, &keep);
  const double cold = per_unit([&](int n) {
    evict_l2();
    return tb::prefetch_each_chase_ms(ring, n);
  }, 32);
  EXPECT_WITHIN(cold, H800::kLatDram, 0.10);
  tb::prefetch_each_chase_ms(ring, 64);
  const double warm = per_unit([&](int n) { return tb::prefetch_each_chase_ms(ring, n); }, 32);
  EXPECT_WITHIN(warm, (H800::kLatL2Near + H800::kLatL2Far) / 2.0, 0.15);
  for (auto* p : keep) cudaFree(p);
}

struct Buffers {
  void* in = nullptr;
  void* out = nullptr;
  explicit Buffers(size_t bytes) {
    EXPECT_EQ(cudaMalloc(&in, bytes), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&out, bytes), cudaSuccess);
  }
  ~Buffers() {
    cudaFree(in);
    cudaFree(out);
  }
};

TEST(TimingModel, StreamingCopyBoundByDram) {
  // All SMs copying cold data: DRAM at its sustained rate, never above peak; twice the bytes
  // take twice the time.
  const size_t bytes = size_t{16} << 20;
  const int blocks = tb::sm_count() * 8;
  Buffers small(bytes), large(2 * bytes);
  const double t1 = tb::copy_ms(small.in, small.out, bytes, blocks, 256) * 1e-3;
  const double t2 = tb::copy_ms(large.in, large.out, 2 * bytes, blocks, 256) * 1e-3;
  const double bw = 2.0 * bytes / (t2 - t1);  // read + write of the extra bytes
  EXPECT_WITHIN(bw, dram_peak() * H800::kDramSustainedFraction, 0.10);
  EXPECT_LE(2.0 * bytes / t1, dram_peak()) << "a copy faster than DRAM peak";
  EXPECT_LE(4.0 * bytes / t2, dram_peak()) << "a copy faster than DRAM peak";
  EXPECT_NEAR(t2 / t1, 2.0, 0.2) << "doubling the work";
}

TEST(TimingModel, OneBlockCannotReachDeviceBandwidth) {
  const size_t bytes = size_t{2} << 20;
  Buffers buf(bytes);
  const double t = tb::copy_ms(buf.in, buf.out, bytes, 1, 1024) * 1e-3;
  EXPECT_LT(2.0 * bytes / t, 0.05 * dram_peak());
}

TEST(TimingModel, CpAsyncStreamReachesDram) {
  const size_t bytes = size_t{32} << 20;
  const int blocks = tb::sm_count() * 8;
  Buffers a(bytes), b(2 * bytes);
  const double t1 = tb::cp_async_ms(a.in, bytes, blocks) * 1e-3;
  const double t2 = tb::cp_async_ms(b.in, 2 * bytes, blocks) * 1e-3;
  EXPECT_WITHIN(bytes / (t2 - t1), dram_peak() * H800::kDramSustainedFraction, 0.10);
  EXPECT_LE(2.0 * bytes / t2, dram_peak());
}

TEST(TimingModel, L2ResidentStreamIsBoundByBytesInFlightAtEachSectorsLatency) {
  // Four blocks per SM stream 64 KiB windows that are already in L2, 16 KiB each per round:
  // more than an SM may have in flight. Every 512-byte warp access spans four lines, mostly of
  // both L2 halves: each sector holds the budget for its own line's round trip, so an SM moves
  // budget / mean(near, far) bytes per cycle. Charging every sector the slowest line's latency
  // would give about budget / far; L1 hits (cp.async.cg caches at L2 only, though some of each
  // window would stay in a block's L1 share) would give far more.
  const size_t window = size_t{64} << 10;
  const int per_sm = 4, blocks = tb::sm_count() * per_sm;
  Buffers buf(64 * window);
  tb::cp_async_window_ms(buf.in, window, 1, 64);
  const double c1 = cycles(tb::cp_async_window_ms(buf.in, window, 8, blocks));
  const double c2 = cycles(tb::cp_async_window_ms(buf.in, window, 16, blocks));
  const double rate = 8.0 * window * per_sm / (c2 - c1);
  EXPECT_WITHIN(rate, l2_stream_rate(), 0.10);
}

TEST(TimingModel, OneBlockQueuesBehindItsOwnBytesInFlight) {
  // One block copies 32 KiB rounds of L2-resident data, twice what its SM may have in flight:
  // the second half of each round waits for budget that the first half holds. An SM can then
  // never move more than budget / mean(near, far) bytes per cycle (a round also ends with the
  // latency of its last requests, so it moves less), and twice the rounds take twice as long.
  const size_t window = size_t{256} << 10;
  Buffers buf(window);
  tb::cp_async_wide_block_ms(buf.in, window, 1);
  const double c1 = cycles(tb::cp_async_wide_block_ms(buf.in, window, 4));
  const double c2 = cycles(tb::cp_async_wide_block_ms(buf.in, window, 8));
  const double c3 = cycles(tb::cp_async_wide_block_ms(buf.in, window, 12));
  const double rate = 4.0 * window / (c2 - c1);
  EXPECT_LE(rate, 1.02 * l2_stream_rate());
  EXPECT_GE(rate, 0.5 * l2_stream_rate());
  EXPECT_WITHIN(c3 - c2, c2 - c1, 0.05);
}

TEST(TimingModel, BulkCopyLandsAfterItsSlowestSector) {
  // One 4 KiB copy (32 lines) and a wait on its mbarrier. A tensor box that lies wholly outside
  // its tensor reads no memory: that kernel costs its instructions and the shared write. A
  // copy that reads adds the round trip of its slowest line: DRAM when the buffer is cold, the
  // far L2 half (some line is there) once a first copy has left it in L2. cp.async followed by
  // cp.async.mbarrier.arrive completes the phase when its copies land, as well (its eight
  // copies per lane issue over about a hundred cycles, hence the wider margin).
  void* buf = nullptr;
  ASSERT_EQ(cudaMalloc(&buf, 64 * 64 * sizeof(float)), cudaSuccess);
  const double empty = cycles(tb::empty_kernels_ms(1));
  const double base = cycles(tb::bulk_once_ms(buf, 1, 64, 0)) - empty;
  EXPECT_GE(base, H800::kLatShared);
  EXPECT_LT(base, H800::kLatL2Near) << "a box outside the tensor waited for memory";
  struct Case {
    const char* what;
    int mode, x0;
    bool cold;
    double latency, margin;
  };
  for (Case c : {Case{"bulk, DRAM", 0, 0, true, H800::kLatDram, 0.05},
                 Case{"bulk, L2", 0, 0, false, H800::kLatL2Far, 0.05},
                 Case{"tensor, DRAM", 1, 0, true, H800::kLatDram, 0.05},
                 Case{"tensor, L2", 1, 32, false, H800::kLatL2Far, 0.05},
                 Case{"cp.async, DRAM", 2, 0, true, H800::kLatDram, 0.20}}) {
    if (c.cold) evict_l2();
    else tb::bulk_once_ms(buf, c.mode, c.x0, 0);
    const double kernel = cycles(tb::bulk_once_ms(buf, c.mode, c.x0, 0)) - empty;
    EXPECT_GE(kernel, c.latency + H800::kLatShared) << c.what;
    EXPECT_WITHIN(kernel - base, c.latency, c.margin) << c.what;
  }
  cudaFree(buf);
}

TEST(TimingModel, BulkCopyStreamIsBoundByBytesInFlight) {
  // As the cp.async stream above, with one thread per block issuing 16 KiB of bulk copies per
  // round: four blocks per SM over L2-resident 64 KiB windows move budget / mean(near, far)
  // bytes per cycle and SM.
  const size_t window = size_t{64} << 10;
  const int per_sm = 4, blocks = tb::sm_count() * per_sm;
  Buffers buf(64 * window);
  tb::bulk_window_ms(buf.in, window, 1, 64);
  const double c1 = cycles(tb::bulk_window_ms(buf.in, window, 8, blocks));
  const double c2 = cycles(tb::bulk_window_ms(buf.in, window, 16, blocks));
  const double rate = 8.0 * window * per_sm / (c2 - c1);
  EXPECT_WITHIN(rate, l2_stream_rate(), 0.10);
}

TEST(TimingModel, BulkStoresHoldBytesInFlightUntilTheirWait) {
  // Stores retire at L2: each sector holds the budget for a near round trip, so 64 KiB rounds
  // take 64 KiB x near / budget cycles each. The wait for the groups covers them all: FFMAs
  // after it add their whole chain to the kernel.
  const int rounds = 16;
  void* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, size_t{2} * rounds << 16), cudaSuccess);
  const double per_round = per_unit([&](int n) { return tb::bulk_store_ms(out, n, 0); }, rounds);
  EXPECT_WITHIN(per_round, 65536.0 * H800::kLatL2Near / inflight_budget(), 0.10);
  const int chain = 64;
  const double after = cycles(tb::bulk_store_ms(out, rounds, chain)) - cycles(tb::bulk_store_ms(out, rounds, 0));
  EXPECT_WITHIN(after, chain * 64.0 * H800::kLatFp32, 0.10);
  cudaFree(out);
}

TEST(TimingModel, MbarrierPhaseCompletesAtItsLastArrival) {
  // Warps 1 and 2 arrive after chains of a and b units, warp 0 waits after c units and then
  // runs one more: the kernel takes max(a, b, c) + 1 units, whichever warp arrives last, and a
  // wait issued after the phase completed costs nothing.
  struct Case {
    int a, b, c;
  };
  for (Case k : {Case{1, 0, 0}, Case{0, 2, 0}, Case{2, 1, 0}, Case{1, 0, 2}}) {
    const double per_iter = per_unit([&](int n) { return tb::mbarrier_handoff_ms(n, k.a, k.b, k.c); }, 8);
    EXPECT_WITHIN(per_iter, (std::max({k.a, k.b, k.c}) + 1) * 64.0 * H800::kLatFp32, 0.10)
        << "a " << k.a << " b " << k.b << " c " << k.c;
  }
}

TEST(TimingModel, MulticastCopyHoldsOnlyTheIssuingSmsBytesInFlight) {
  // An L2-resident copy multicast to a cluster holds bytes in flight on the issuing SM alone
  // and lands in every receiver when the issuer's copy of it would: rank 0 multicasting 64 KiB
  // to ranks 1..3 (and not waiting itself) takes as long as one CTA copying 64 KiB for itself,
  // and four ranks multicasting 16 KiB each to all take as long as one CTA copying 16 KiB.
  Buffers buf(size_t{64} << 10);
  auto copy_cycles = [&](int cluster, unsigned bytes, unsigned issuers, unsigned mask) {
    tb::multicast_round_ms(buf.in, cluster, bytes, issuers, mask, 1);  // L2-resident from here
    return cycles(tb::multicast_round_ms(buf.in, cluster, bytes, issuers, mask, 1)) -
           cycles(tb::multicast_round_ms(buf.in, cluster, 0, issuers, mask, 1));
  };
  const double alone64 = copy_cycles(1, 64 << 10, 0x1, 0x1), alone16 = copy_cycles(1, 16 << 10, 0x1, 0x1);
  EXPECT_GT(alone64, 2.0 * alone16) << "64 KiB from L2 is bound by the SM's bytes in flight";
  EXPECT_WITHIN(copy_cycles(4, 64 << 10, 0x1, 0xE), alone64, 0.10);
  EXPECT_WITHIN(copy_cycles(4, 16 << 10, 0xF, 0xF), alone16, 0.10);
}

TEST(TimingModel, ClusterBarrierReleasesAtItsLastArrival) {
  // Rank 0 waits at barrier.cluster for rank 1's chain of a units and then runs b: the kernel
  // takes a + b units, not max(a, b).
  for (auto [a, b] : {std::pair{2, 1}, std::pair{1, 2}, std::pair{0, 3}}) {
    const double unit = 64.0 * 64 * H800::kLatFp32;
    const double run = cycles(tb::cluster_barrier_ms(64 * a, 64 * b)) - cycles(tb::cluster_barrier_ms(0, 0));
    EXPECT_WITHIN(run, (a + b) * unit, 0.05) << "a " << a << " b " << b;
  }
}

TEST(TimingModel, WarpgroupMmaThroughput) {
  // One warpgroup, 32 back-to-back m64nNk16 per iteration: N/2 cycles each, the tensor peak.
  for (int n : {64, 128, 256}) {
    for (bool rs : {false, true}) {
      const double per_iter = per_unit([&](int k) { return tb::wgmma_ms(n, rs, k); }, 2);
      const double flop_per_clk = 32.0 * 2 * 64 * n * 16 / per_iter;
      EXPECT_WITHIN(flop_per_clk, double(H800::kTensorFlopPerClkPerSm), 0.10) << "N " << n << (rs ? " RS" : " SS");
      EXPECT_LE(flop_per_clk, H800::kTensorFlopPerClkPerSm * 1.001) << "above the tensor peak";
    }
  }
}

TEST(TimingModel, FullDeviceComputeDoublesWithWork) {
  const int blocks = tb::sm_count() * 2;
  const double t1 = tb::ffma_throughput_ms(blocks, 64), t2 = tb::ffma_throughput_ms(2 * blocks, 64);
  EXPECT_NEAR(t2 / t1, 2.0, 0.2);
}

TEST(TimingModel, CoResidentBlocksShareEachResourceSeparately) {
  // Eight blocks per SM, each kind alone saturating one resource (the FMA pipes or the shared
  // wavefronts). Four of each kind on one SM overlap, as the SM runs both resources at once:
  // the mix takes about as long as four blocks of either kind, not the sum of the two.
  const int n = 4;
  const double fma = per_unit([](int k) { return tb::mixed_blocks_ms(0, k); }, n);
  const double shared = per_unit([](int k) { return tb::mixed_blocks_ms(1, k); }, n);
  const double mixed = per_unit([](int k) { return tb::mixed_blocks_ms(2, k); }, n);
  // Per unit of n, eight blocks of one kind need at least 8 x 256 cycles of their resource
  // (the FFMA kind also spends issue slots on its loop).
  EXPECT_WITHIN(shared, 8.0 * 256, 0.15);
  EXPECT_GE(fma, 8.0 * 256 * 0.98);
  EXPECT_LT(fma, 8.0 * 256 * 1.25);
  EXPECT_WITHIN(mixed, 0.5 * std::max(fma, shared), 0.15);
  EXPECT_LT(mixed, 0.7 * std::max(fma, shared)) << "co-resident blocks of different kinds serialised";
}

TEST(TimingModel, LaunchGapBetweenKernels) {
  // An empty kernel is modeled at a few cycles: consecutive launches cost the launch gap.
  const double per_launch_us = (tb::empty_kernels_ms(32) - tb::empty_kernels_ms(16)) * 1e3 / 16;
  EXPECT_WITHIN(per_launch_us, H800::kLaunchGapNs / 1e3, 0.10);
}

TEST(TimingModel, ProgrammaticLaunchOverlapsTheLaunchGap) {
  // A kernel launched with programmatic stream serialization after one that triggers at its
  // start has its launch gap hidden behind that kernel; it still starts after the kernel ends
  // (the release of the dependency), so the pair costs the release instead of a gap. Without
  // the trigger (it happens as the kernel ends), without the attribute, or with an event
  // between them, the pair costs the full gap. The first kernel runs about 4 us.
  const int iters = 32;
  const double gap_us = H800::kLaunchGapNs / 1e3, release_us = H800::kDependencyReleaseNs / 1e3;
  struct Case {
    const char* what;
    bool trigger, programmatic, event_between;
    double saved_us;
  };
  float plain_value = 0;
  const double plain = tb::programmatic_pair_ms(iters, false, false, false, &plain_value) * 1e3;
  EXPECT_EQ(plain_value, 1.0f);
  for (const Case& c : {Case{"triggered at its start", true, true, false, gap_us - release_us},
                        Case{"no trigger", false, true, false, 0.0}, Case{"no attribute", true, false, false, 0.0},
                        Case{"event between", true, true, true, 0.0}}) {
    float value = 0;
    const double us = tb::programmatic_pair_ms(iters, c.trigger, c.programmatic, c.event_between, &value) * 1e3;
    EXPECT_EQ(value, 1.0f) << c.what << ": the dependent read what its prerequisite wrote";
    EXPECT_NEAR(plain - us, c.saved_us, 0.02) << c.what;
  }
}

TEST(TimingModel, CopiesAndFillsAtTheirBandwidth) {
  const size_t bytes = size_t{8} << 20;
  void* dev_a = nullptr;
  void* dev_b = nullptr;
  void* pinned = nullptr;
  ASSERT_EQ(cudaMalloc(&dev_a, bytes), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dev_b, bytes), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&pinned, bytes), cudaSuccess);
  std::vector<char> pageable(bytes);
  const double dram = dram_peak() * H800::kDramSustainedFraction;
  struct Case {
    const char* what;
    void* dst;
    const void* src;  // null: a fill of dst
    double seconds;   // expected, beyond the fixed setup of about 1 us
  };
  for (Case c : {Case{"host to device (pinned)", dev_a, pinned, bytes / H800::kPcieBytesPerSecond},
                 Case{"device to host (pageable)", pageable.data(), dev_a, bytes / H800::kPcieBytesPerSecond},
                 Case{"device to device", dev_b, dev_a, 2.0 * bytes / dram},
                 Case{"fill", dev_a, nullptr, bytes / dram}}) {
    cudaEvent_t a, b;
    ASSERT_EQ(cudaEventCreate(&a), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&b), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(a), cudaSuccess);
    if (c.src) ASSERT_EQ(cudaMemcpyAsync(c.dst, c.src, bytes, cudaMemcpyDefault), cudaSuccess);
    else ASSERT_EQ(cudaMemsetAsync(c.dst, 1, bytes), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(b), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(b), cudaSuccess);
    float ms = 0;
    ASSERT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
    EXPECT_WITHIN(ms * 1e-3, c.seconds + 1e-6, 0.10) << c.what;
    cudaEventDestroy(a);
    cudaEventDestroy(b);
  }
  cudaFree(dev_a);
  cudaFree(dev_b);
  cudaFreeHost(pinned);
}

TEST(TimingModel, ProfileRecordsEachLaunch) {
  const std::string path = ::testing::TempDir() + "timing_profile.jsonl";
  std::remove(path.c_str());
  setenv("HOPPER_EMU_PROFILE", path.c_str(), 1);  // read at the first launch of the process
  const size_t bytes = size_t{4} << 20;
  Buffers buf(bytes);
  tb::copy_ms(buf.in, buf.out, bytes, tb::sm_count(), 256);
  tb::wgmma_ms(64, false, 1);
  const int slow = tb::sm_count() + 5;  // a block of the second wave of one-block-per-SM launches
  tb::one_slow_block_ms(2 * tb::sm_count(), slow, 8);
  tb::mixed_blocks_ms(0, 2);
  tb::mixed_blocks_ms(1, 2);
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("\"kernel\": \"timing_bench::(anonymous namespace)::copy_int4("), std::string::npos) << lines[0];
  auto field = [](const std::string& l, const std::string& key) {
    size_t p = l.find("\"" + key + "\": ");
    return p == std::string::npos ? -1.0 : std::atof(l.c_str() + p + key.size() + 4);
  };
  EXPECT_GE(field(lines[0], "dram_read_bytes"), double(bytes));
  EXPECT_GE(field(lines[0], "dram_write_bytes"), double(bytes));
  EXPECT_EQ(field(lines[0], "tensor_flops"), 0);
  EXPECT_EQ(field(lines[1], "tensor_flops"), 32.0 * 2 * 64 * 64 * 16);
  EXPECT_GT(field(lines[1], "stalls\": {\"wgmma"), 0.0) << "the final wait_group waits on the tensor core";
  const double tensor_peak = double(H800::kTensorFlopPerClkPerSm) * tb::sm_count() * tb::clock_khz() * 1e3;
  for (const auto& l : lines) {
    EXPECT_GT(field(l, "cycles"), 0);
    // Bounds no launch beats: its DRAM bytes at peak, its tensor FLOPs at peak, all issue slots.
    const double us = field(l, "us");
    EXPECT_GE(us * 1e-6, (field(l, "dram_read_bytes") + field(l, "dram_write_bytes")) / dram_peak());
    EXPECT_GE(us * 1e-6, field(l, "tensor_flops") / tensor_peak);
    EXPECT_LE(field(l, "issue_use"), 1.0);
    EXPECT_LE(field(l, "tensor_busy"), 1.0);
    // Registers as ptxas allocated them, read from the fat binary's sm_90a image.
    EXPECT_GT(field(l, "registers"), 0);
    EXPECT_LT(field(l, "registers"), 128);
  }
  // 256 threads, few registers, no shared memory: eight blocks by threads; the MMA block's
  // 12 KiB of shared memory and 128 threads allow 16.
  EXPECT_EQ(field(lines[0], "blocks_per_sm"), 8);
  EXPECT_EQ(field(lines[1], "blocks_per_sm"), 16);

  // What ends each launch: the block that ends last, and whether the busiest SM is bound by
  // its blocks' ends or by a resource that its co-resident blocks share.
  auto text = [](const std::string& l, const std::string& key) {
    const size_t p = l.find("\"" + key + "\": \"");
    if (p == std::string::npos) return std::string("(missing)");
    const size_t b = p + key.size() + 5;
    return l.substr(b, l.find('"', b) - b);
  };
  EXPECT_EQ(field(lines[2], "last_block"), slow) << lines[2];
  EXPECT_NEAR(field(lines[2], "last_block_end_us"), field(lines[2], "us"), 0.002) << lines[2];
  EXPECT_EQ(text(lines[2], "busiest_sm_bound"), "blocks") << lines[2];
  // Co-resident blocks, each bound by one resource: the SM by their summed load. The FFMA
  // kind issues one instruction per FFMA and a few for its loop, so its issue slots bound it.
  EXPECT_EQ(text(lines[3], "busiest_sm_bound"), "issue") << lines[3];
  EXPECT_EQ(text(lines[4], "busiest_sm_bound"), "shared") << lines[4];
  EXPECT_LT(field(lines[4], "last_block_end_us"), 0.5 * field(lines[4], "us")) << lines[4];
}

// Runs only with HOPPER_EMU_TIMING=0 (its own CTest entry).
TEST(TimingOff, EventsReadHostTimeAndNoProfileIsWritten) {
  const std::string path = ::testing::TempDir() + "timing_off_profile.jsonl";
  std::remove(path.c_str());
  setenv("HOPPER_EMU_PROFILE", path.c_str(), 1);
  // A kernel modeled at well under a microsecond takes far longer on the host.
  const float ms = tb::ffma_chain_ms(4096);
  EXPECT_GT(ms, 0.0f);
  EXPECT_GT(cycles(ms), 2.0 * 4096 * 64 * H800::kLatFp32) << "looks like modeled time";
  std::ifstream f(path);
  EXPECT_FALSE(f.good()) << "profile written with timing off";
}

}  // namespace
