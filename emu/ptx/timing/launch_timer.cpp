#include "timing/launch_timer.h"

#include <algorithm>
#include <queue>
#include <thread>
#include <tuple>

#include "exec/state.h"
#include "timing/h800_parameters.h"
#include "timing/l2_cache.h"

namespace emu::ptx::timing {

uint32_t resident_blocks(uint32_t threads, uint32_t registers_per_thread, uint32_t shared_bytes) {
  const uint32_t warps = (threads + 31) / 32;
  uint32_t n = H800::kMaxBlocksPerSm;
  n = std::min<uint32_t>(n, H800::kMaxThreadsPerSm / (warps * 32));
  if (registers_per_thread > 0 && registers_per_thread <= 255) {
    const uint32_t per_warp = (registers_per_thread * 32 + H800::kRegisterAllocUnit - 1) / H800::kRegisterAllocUnit *
                              H800::kRegisterAllocUnit;
    n = std::min<uint32_t>(n, H800::kRegistersPerSm / (per_warp * warps));
  }
  n = std::min<uint32_t>(n, H800::kSharedPerSm / (shared_bytes + H800::kSharedReservedPerBlock));
  return std::max<uint32_t>(n, 1);
}

LaunchTimer::LaunchTimer(const LaunchState& L) : L_(L) {
  const LaunchRequest& q = *L.req;
  classes_ = classes_of(*L.prog);
  l2_ = &L2Cache::of_device(q.device.ordinal);
  clock_ghz_ = static_cast<double>(q.device.clock_rate_khz) / 1e6;
  const int sms = std::max(1, q.device.sm_count);
  sms_ = sms;
  const double dram_per_sm_per_clk = H800::kDramPeakBytesPerSecond / (clock_ghz_ * 1e9) / sms;
  inflight_bytes_ = H800::kInflightFactor * dram_per_sm_per_clk * H800::kLatDram;
  nthreads_ = L.nthreads;
  // Registers as ptxas allocated them when the runtime knows (the SASS image), else the PTX
  // declarations when they are few enough to mean something (virtual registers beyond 255 say
  // nothing about the allocation and do not limit residency).
  blocks_per_sm_ = resident_blocks(L.nthreads, q.registers_per_thread ? q.registers_per_thread : L.fn->registers,
                                   L.smem_size);
  // The L1 is what shared memory leaves of the 256 KiB, split between the blocks that are
  // resident together (no more than the grid puts on one SM).
  const uint64_t nblocks = static_cast<uint64_t>(q.grid.x) * q.grid.y * q.grid.z;
  const uint64_t together = std::max<uint64_t>(
      1, std::min<uint64_t>(blocks_per_sm_, (nblocks + std::max(1, q.device.sm_count) - 1) / std::max(1, q.device.sm_count)));
  const int64_t l1 = static_cast<int64_t>(H800::kL1Bytes) -
                     static_cast<int64_t>(together) * (L.smem_size + H800::kSharedReservedPerBlock);
  l1_lines_ = static_cast<uint32_t>(std::max<int64_t>(0, l1) / static_cast<int64_t>(together) / H800::kLineBytes);
  blocks.assign(nblocks, BlockRecord());
  wave_ = static_cast<uint64_t>(blocks_per_sm_) * static_cast<uint64_t>(sms);
  if (nblocks > wave_ && l1_lines_) {
    slot_l1_.assign(wave_, std::vector<uint64_t>());
    slot_block_ = std::make_unique<std::atomic<uint64_t>[]>(wave_);
    for (uint64_t i = 0; i < wave_; ++i) slot_block_[i].store(0, std::memory_order_relaxed);
  }
}

void LaunchTimer::l1_at_start(uint64_t linear, std::vector<uint64_t>& l1) {
  l1.assign(l1_lines_, 0);
  if (!carry_ || !slot_block_ || linear < wave_) return;
  const uint64_t slot = linear % wave_, before = linear - wave_ + 1;
  // The predecessor was handed out earlier (blocks start in index order), so it ends without
  // waiting for this block.
  while (slot_block_[slot].load(std::memory_order_acquire) < before) std::this_thread::yield();
  const std::vector<uint64_t>& left = slot_l1_[slot];
  if (left.size() == l1.size()) l1 = left;
}

void LaunchTimer::l1_at_end(uint64_t linear, const std::vector<uint64_t>* l1) {
  if (!carry_ || !slot_block_) return;
  const uint64_t slot = linear % wave_;
  if (l1) slot_l1_[slot] = *l1;
  else slot_l1_[slot].clear();
  slot_block_[slot].store(linear + 1, std::memory_order_release);
}

namespace {

// The name of SM resource k in BlockRecord::busy (BlockTimer's order: shared wavefronts, bytes
// in flight, then per sub-partition its issue slot, tensor core and pipes).
const char* resource_name(ptrdiff_t k) {
  static const char* const kPipeNames[kPipeKinds] = {"fma", "alu", "sfu", "cvt", "fp64", "shfl"};
  if (k == 0) return "shared";
  if (k == 1) return "inflight";
  const ptrdiff_t j = (k - 2) % (2 + kPipeKinds);
  return j == 0 ? "issue" : j == 1 ? "tensor" : kPipeNames[j - 2];
}

}  // namespace

LaunchProfile LaunchTimer::finish() const {
  const LaunchRequest& q = *L_.req;
  const int sms = std::max(1, q.device.sm_count);
  LaunchProfile p;
  p.modeled = true;
  p.blocks_per_sm = blocks_per_sm_;
  // Blocks start in index order on the earliest free slot; a new wave fills every SM's first
  // slot before any second one.
  using Slot = std::tuple<uint64_t, uint32_t, int>;  // free cycle, slot level, SM
  std::priority_queue<Slot, std::vector<Slot>, std::greater<Slot>> free;
  for (uint32_t level = 0; level < blocks_per_sm_; ++level)
    for (int sm = 0; sm < sms; ++sm) free.emplace(0, level, sm);
  std::vector<uint64_t> sm_end(sms, 0);
  std::vector<double> sm_busy(static_cast<size_t>(sms) * kSmResources, 0);
  double issue_slots = 0;
  uint64_t trigger = 0;  // every block has triggered or ended
  uint64_t last_end = 0;
  // The CTAs of a cluster start together, on the earliest free slots (GPCs are not modeled),
  // and each frees its slot when it ends.
  const Dim3& cd = q.cluster;
  const uint32_t csize = cd.x * cd.y * cd.z;
  const uint64_t nclusters = blocks.size() / csize;
  std::vector<Slot> taken(csize);
  for (uint64_t c = 0; c < nclusters; ++c) {
    uint64_t start = 0;
    for (uint32_t r = 0; r < csize; ++r) {
      taken[r] = free.top();
      free.pop();
      start = std::max(start, std::get<0>(taken[r]));
    }
    for (uint32_t r = 0; r < csize; ++r) {
      const uint64_t linear = csize == 1 ? c : cluster_block_linear(q.grid, cd, c, r);
      const BlockRecord& b = blocks[linear];
      const auto [at, level, sm] = taken[r];
      const uint64_t end = start + std::max<uint64_t>(b.cycles, 1);
      sm_end[sm] = std::max(sm_end[sm], end);
      if (end > last_end) {
        last_end = end;
        p.last_block = static_cast<int64_t>(linear);
      }
      trigger = std::max(trigger, start + b.trigger);  // b.trigger <= b.cycles
      double* busy = sm_busy.data() + static_cast<size_t>(sm) * kSmResources;
      for (int k = 0; k < kSmResources; ++k) busy[k] += b.busy[k];
      issue_slots += b.issue_slots;
      free.emplace(end, level, sm);
    }
  }
  // Co-resident blocks share the SM: it is busy at least as long as the most loaded of its
  // resources needs for all of them.
  double busy_max = 0, busy_sum = 0;
  for (int sm = 0; sm < sms; ++sm) {
    const double* res = sm_busy.data() + static_cast<size_t>(sm) * kSmResources;
    const double* top = std::max_element(res, res + kSmResources);
    const double busy = std::max(static_cast<double>(sm_end[sm]), *top);
    if (busy > busy_max) {
      p.busiest_sm_bound = *top > static_cast<double>(sm_end[sm]) ? resource_name(top - res) : "blocks";
    }
    busy_max = std::max(busy_max, busy);
    busy_sum += busy;
  }
  const double dram_bytes = static_cast<double>(dram_read.load() + dram_write.load());
  const double dram_cycles = dram_bytes / (H800::kDramPeakBytesPerSecond * H800::kDramSustainedFraction) *
                             (clock_ghz_ * 1e9);
  const double cycles = std::max({busy_max, dram_cycles, 1.0});
  p.cycles = static_cast<uint64_t>(cycles + 0.5);
  p.microseconds = cycles / clock_ghz_ / 1e3;
  p.trigger_microseconds = static_cast<double>(trigger) / clock_ghz_ / 1e3;  // within the busiest SM's time
  p.dram_read_bytes = dram_read.load();
  p.dram_write_bytes = dram_write.load();
  const uint64_t hits = l2_hits.load(), misses = l2_misses.load();
  p.l2_hit_rate = hits + misses ? static_cast<double>(hits) / static_cast<double>(hits + misses) : 0;
  p.tensor_flops = tensor_flops.load();
  p.tensor_busy = static_cast<double>(p.tensor_flops) / (static_cast<double>(H800::kTensorFlopPerClkPerSm) * sms * cycles);
  p.issue_use = issue_slots / (static_cast<double>(H800::kSubPartitions) * sms * cycles);
  p.sm_busy_max_us = busy_max / clock_ghz_ / 1e3;
  p.sm_busy_mean_us = busy_sum / sms / clock_ghz_ / 1e3;
  p.last_block_end_us = static_cast<double>(last_end) / clock_ghz_ / 1e3;
  const double wc = std::max<double>(1.0, static_cast<double>(warp_cycles.load()));
  p.stall_wgmma = stalls[kStallWgmma].load() / wc;
  p.stall_memory = stalls[kStallMemory].load() / wc;
  p.stall_barrier = stalls[kStallBarrier].load() / wc;
  p.stall_register = stalls[kStallRegister].load() / wc;
  p.stall_pipe = stalls[kStallPipe].load() / wc;
  p.stall_issue = stalls[kStallIssue].load() / wc;
  return p;
}

}  // namespace emu::ptx::timing
