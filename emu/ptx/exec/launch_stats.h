// Counters of the most recent launch made by the calling thread (for benchmarks and tools).
#pragma once

#include <cstdint>

namespace emu::ptx {

struct LaunchStats {
  uint64_t warp_instructions = 0;    // instructions issued by warps (one per group of lanes)
  uint64_t thread_instructions = 0;  // lanes that executed them
  int workers = 0;                   // host threads used
  double seconds = 0;                // wall time of the launch
};

LaunchStats last_launch_stats();

}  // namespace emu::ptx
