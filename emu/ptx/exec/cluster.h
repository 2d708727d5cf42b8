// Thread-block clusters: the CTAs of a cluster run together on one host thread, reach each
// other's shared memory through shared::cluster addresses and meet at barrier.cluster.
//
// A shared::cluster address of the CTA of rank r is (r + 1) << kClusterRankShift | offset; a
// shared::cta offset (no rank bits) names the executing CTA, as on the device. Generic
// addresses carry the same bits inside the shared window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/engine.h"

namespace emu::ptx {

struct Block;
struct ExecCtx;

constexpr uint32_t kClusterRankShift = 24;  // above every offset of a CTA's shared memory
constexpr uint32_t kMaxClusterCtas = 16;

inline uint64_t cluster_shared_address(uint32_t rank, uint32_t offset) {
  return (static_cast<uint64_t>(rank) + 1) << kClusterRankShift | offset;
}

struct ClusterWaiter {
  Block* blk = nullptr;
  uint32_t warp = 0, lanes = 0, pc = 0;
};

struct Cluster {
  Dim3 dims;               // CTAs per cluster in each dimension
  Dim3 idx;                // %clusterid
  uint32_t size = 1;
  std::vector<Block*> ctas;  // by %cluster_ctarank
  // barrier.cluster: completed phases, arrivals on the current phase, waiting lanes.
  uint32_t bar_phase = 0;
  uint32_t bar_arrived = 0;
  std::vector<ClusterWaiter> bar_waiters;
  // Modeled time: the latest arrival's issue cycle on the current phase, and of each of the
  // last completed phases (by phase % 4).
  uint64_t bar_latest = 0;
  uint64_t bar_done[4] = {};
};

// Linear index of the block of rank `rank` in cluster `cluster` of a launch with that grid and
// cluster shape (clusters and ranks in x-fastest order).
inline uint64_t cluster_block_linear(const Dim3& grid, const Dim3& dims, uint64_t cluster, uint32_t rank) {
  const uint64_t ncx = grid.x / dims.x, ncy = grid.y / dims.y;
  const uint64_t cx = cluster % ncx, cy = (cluster / ncx) % ncy, cz = cluster / (ncx * ncy);
  const uint64_t x = cx * dims.x + rank % dims.x, y = cy * dims.y + (rank / dims.x) % dims.y,
                 z = cz * dims.z + rank / (dims.x * dims.y);
  return x + grid.x * (y + static_cast<uint64_t>(grid.y) * z);
}

// Non-exited threads of every CTA of the cluster.
uint32_t cluster_live_threads(const Cluster& c);
// Completes the barrier.cluster phase once every non-exited thread has arrived, releasing the
// waiters of every CTA.
void cluster_barrier_maybe_complete(Cluster& c);

// The CTA and offset that shared address addr names (for an access of n bytes). A rank other than the executing CTA's
// needs cluster_ok (a .shared::cluster or generic access) and a running CTA of the cluster;
// otherwise raises the fault and returns null.
Block* shared_target(ExecCtx& x, uint64_t addr, uint32_t n, bool write, bool cluster_ok, int lane, uint32_t* offset);

}  // namespace emu::ptx
