// CUDA kernels compiled by nvcc for warp groups, independent thread scheduling, cooperative
// grids and virtual calls, run through the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>
#include <vector>

#include "ptx_harness.h"

namespace emu::test {
namespace {

const Module& programs() {
  static std::unique_ptr<Module> m = [] {
    std::ifstream f(EMU_WARP_PROGRAMS_PTX);
    std::stringstream ss;
    ss << f.rdbuf();
    return load_or_die(ss.str());
  }();
  return *m;
}

TEST(NvccWarpPrograms, TiledPartitionReducesEachTileSeparately) {
  ASSERT_NE(&programs(), nullptr);
  std::vector<int> in(64);
  for (int i = 0; i < 64; ++i) in[i] = i * 7 % 23;
  Launch l(programs(), "tile16_sum");
  l.buffer_of(in);
  int* sums = reinterpret_cast<int*>(l.buffer(64 * 4));
  uint32_t* ballots = reinterpret_cast<uint32_t*>(l.buffer(64 * 4));
  LaunchResult r = l.run({1, 1, 1}, {64, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int t = 0; t < 64; ++t) {
    int first = t / 16 * 16, want = 0;
    uint32_t bits = 0;
    for (int k = 0; k < 16; ++k) {
      want += in[first + k];
      bits |= static_cast<uint32_t>(in[first + k] % 3 == 0) << k;  // tile ballots are tile-relative
    }
    EXPECT_EQ(sums[t], want) << "thread " << t;
    EXPECT_EQ(ballots[t], bits) << "thread " << t;
  }
}

TEST(NvccWarpPrograms, CubRadixSortAndHalfWarpReduce) {
  std::vector<uint32_t> keys(512);
  uint32_t x = 12345;
  for (auto& k : keys) k = x = x * 1103515245u + 12345u;
  Launch sort(programs(), "cub_radix_sort");
  uint32_t* d = sort.buffer_of(keys);
  LaunchResult r = sort.run({1, 1, 1}, {128, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  std::sort(keys.begin(), keys.end());
  for (int i = 0; i < 512; ++i) ASSERT_EQ(d[i], keys[i]) << "position " << i;

  std::vector<int> in(64);
  for (int i = 0; i < 64; ++i) in[i] = (i * 37) % 101 - 50;
  Launch red(programs(), "cub_half_warp_sum");
  red.buffer_of(in);
  int* out = reinterpret_cast<int*>(red.buffer(4 * 4));
  r = red.run({1, 1, 1}, {64, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int g = 0; g < 4; ++g) EXPECT_EQ(out[g], std::accumulate(in.begin() + 16 * g, in.begin() + 16 * (g + 1), 0)) << g;
}

TEST(NvccWarpPrograms, EarlyReturnBeforeAFullMaskShuffle) {
  const int n = 70;  // the last warp keeps 6 of its 32 lanes
  std::vector<float> in(96);
  for (int i = 0; i < 96; ++i) in[i] = static_cast<float>(i);
  Launch l(programs(), "guarded_shuffle");
  l.buffer_of(in);
  float* out = reinterpret_cast<float*>(l.buffer(96 * 4));
  l.scalar(n);
  LaunchResult r = l.run({3, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int i = 0; i < 96; ++i) EXPECT_EQ(out[i], i < n ? static_cast<float>(i + (i ^ 1)) : 0.0f) << i;
}

TEST(NvccWarpPrograms, WarpSizeIsThirtyTwo) {
  Launch l(programs(), "warp_size_stride");
  int* out = reinterpret_cast<int*>(l.buffer(80 * 4));
  LaunchResult r = l.run({1, 1, 1}, {80, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int t = 0; t < 80; ++t) EXPECT_EQ(out[t], t % 32 + 100 * (t / 32)) << t;
}

TEST(NvccWarpPrograms, VirtualCallsGoThroughTheVtable) {
  std::vector<float> dims(32);
  for (int i = 0; i < 32; ++i) dims[i] = static_cast<float>(i + 1);
  Launch l(programs(), "virtual_areas");
  l.buffer_of(dims);
  float* out = reinterpret_cast<float*>(l.buffer(32 * 4));
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], (i & 1) ? dims[i] * 2.0f : dims[i] * dims[i]) << i;
}

TEST(NvccWarpPrograms, DeviceHeapNewDeleteAndBlocksThatOutliveTheKernel) {
  std::vector<float> dims(32);
  for (int i = 0; i < 32; ++i) dims[i] = static_cast<float>(i + 1);
  Launch make(programs(), "heap_objects");
  make.buffer_of(dims);
  float* areas = reinterpret_cast<float*>(make.buffer(32 * 4));
  uint64_t* keep = reinterpret_cast<uint64_t*>(make.buffer(32 * 8));
  LaunchResult r = make.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(areas[i], (i & 1) ? dims[i] * 3.0f : dims[i] * dims[i]) << i;
    EXPECT_NE(keep[i], 0u) << i;
    EXPECT_EQ(keep[i] % 16, 0u) << i;
    for (int k = 0; k < i; ++k) EXPECT_NE(keep[i], keep[k]) << i << " " << k;
  }
  Launch release(programs(), "heap_release");
  release.buffer(32 * 8, keep);  // the pointers the first kernel allocated
  int* sums = reinterpret_cast<int*>(release.buffer(32 * 4));
  r = release.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(sums[i], 40 * i + 6) << i;  // 4 * 10i + (0+1+2+3)
}

TEST(NvccWarpPrograms, DeviceHeapRunsOutAndRejectsADoubleFree) {
  for (int round = 0; round < 2; ++round) {  // everything freed: the same room the second time
    Launch l(programs(), "heap_exhaust");
    uint64_t* got = reinterpret_cast<uint64_t*>(l.buffer(8));
    LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    EXPECT_GE(*got, 6u << 20) << "round " << round;   // most of the 8 MiB heap
    EXPECT_LE(*got, 8u << 20) << "round " << round;
  }
  Launch l(programs(), "heap_double_free");
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string("Hazard")) << r.report;
  EXPECT_NE(r.report.find("free of 0x"), std::string::npos) << r.report;
}

// cuda::pipeline with producer and consumer roles (mbarrier try_wait with nanosleep back-off):
// split by warp, and split inside every warp, where a lane waits for lanes of its own warp.
TEST(NvccWarpPrograms, ProducerConsumerPipelineInOneBlock) {
  const int chunks = 9;
  std::vector<int> in(chunks * 32);
  std::iota(in.begin(), in.end(), 1);
  const int want = chunks * 32 * (chunks * 32 + 1) / 2;
  for (int split : {0, 1}) {
    Launch l(programs(), "pipeline_sum");
    l.buffer_of(in);
    int* out = reinterpret_cast<int*>(l.buffer(4));
    l.scalar(chunks);
    l.scalar(split);
    LaunchResult r = l.run({1, 1, 1}, {64, 1, 1});
    ASSERT_EQ(r.fault, FaultKind::None) << "split " << split << "\n" << r.report;
    EXPECT_EQ(*out, want) << "split " << split;
  }
}

// grid.sync() reads the grid workspace from %envreg1:%envreg2 and needs every block resident:
// more blocks than host workers, so blocks must take turns while others wait at the barrier.
TEST(NvccWarpPrograms, GridSyncInACooperativeLaunch) {
  const int blocks = 24;
  for (int workers : {1, 3}) {
    Launch l(programs(), "grid_exchange");
    int* slots = reinterpret_cast<int*>(l.buffer(blocks * 4));
    int* seen = reinterpret_cast<int*>(l.buffer(blocks * 4));
    l.cooperative(true);
    LaunchResult r = l.run({blocks, 1, 1}, {64, 1, 1}, 0, workers);
    ASSERT_EQ(r.fault, FaultKind::None) << "workers " << workers << "\n" << r.report;
    for (int b = 0; b < blocks; ++b) {
      EXPECT_EQ(seen[b], 1000 + (b + 1) % blocks) << "block " << b << ", workers " << workers;
      EXPECT_EQ(slots[b], 0) << "block " << b << ", workers " << workers;
    }
  }
}

// Without a cooperative launch there is no grid workspace: grid.sync() traps as on the device.
TEST(NvccWarpPrograms, GridSyncOutsideACooperativeLaunchTraps) {
  Launch l(programs(), "grid_exchange");
  l.buffer(4 * 4);
  l.buffer(4 * 4);
  LaunchResult r = l.run({4, 1, 1}, {32, 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string("Trap")) << r.report;
}

}  // namespace
}  // namespace emu::test
