// The timing model's L2: lines that several host threads miss at the same time are fetched
// once, as blocks of one launch running on different worker threads often do.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "timing/l2_cache.h"

namespace {

using emu::ptx::timing::L2Cache;

TEST(L2Cache, SimultaneousMissesOfALineReadItOnce) {
  constexpr int kThreads = 8, kLines = 4096, kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    L2Cache l2(4u << 20);  // room for every line: nothing is evicted
    std::atomic<int> ready{0};
    std::atomic<uint64_t> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        uint64_t mine = 0;
        for (int i = 0; i < kLines; ++i) mine += 4 - __builtin_popcount(l2.access_line(static_cast<uint64_t>(i) * 128, 0xF));
        misses.fetch_add(mine);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(misses.load(), uint64_t{kLines} * 4) << "round " << round;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(l2.access_line(static_cast<uint64_t>(i) * 128, 0xF), 0xF) << "line " << i;
  }
}

}  // namespace
