#include "exec/cluster.h"

#include "exec/state.h"

namespace emu::ptx {

uint32_t cluster_live_threads(const Cluster& c) {
  uint32_t n = 0;
  for (const Block* b : c.ctas) n += b->L->nthreads - b->exited;
  return n;
}

void cluster_barrier_maybe_complete(Cluster& c) {
  if (c.bar_arrived == 0 || c.bar_arrived < cluster_live_threads(c)) return;
  c.bar_done[c.bar_phase & 3] = c.bar_latest;
  c.bar_latest = 0;
  ++c.bar_phase;
  c.bar_arrived = 0;
  std::vector<ClusterWaiter> waiters = std::move(c.bar_waiters);
  c.bar_waiters.clear();
  for (const ClusterWaiter& wt : waiters) {
    for (uint32_t m = wt.lanes; m; m &= m - 1) wt.blk->cluster_arrival[wt.warp * kLanes + __builtin_ctz(m)] = 0;
    release_lanes(*wt.blk, wt.warp, wt.lanes, wt.pc + 1);
  }
}

}  // namespace emu::ptx
