// Runs a launch: blocks spread over host threads, warps of a block scheduled cooperatively
// on one host thread, lanes of a warp executed together when they share a PC.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "exec/kernel_impl.h"
#include "exec/launch_stats.h"
#include "exec/state.h"
#include "exec/worker_pool.h"
#include "timing/block_timer.h"

namespace emu::ptx {
namespace {

thread_local LaunchStats g_last_stats;

constexpr int kSlice = 4096;  // instructions a warp runs before the next warp gets a turn
// With modeled time, warps take short turns so that their modeled clocks advance together
// (shared SM resources are then reserved in roughly time order).
constexpr int kTimedSlice = 32;

std::string dim_str(const Dim3& d) {
  return "(" + std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z) + ")";
}

bool check_locks(ExecCtx& x, const Inst& in, uint32_t mask) {
  const Warp& w = *x.w;
  const uint32_t* rw = x.prog->lists.data() + in.rw;
  for (uint32_t i = 0; i < in.nreads + in.nwrites; ++i) {
    uint32_t s = rw[i];
    bool write = i >= in.nreads;
    if (w.lock_rw[s] || (write && w.lock_w[s])) {
      raise_fault(x, FaultKind::Hazard, __builtin_ctz(mask),
                  std::string("wgmma hazard: ") + (write ? "write of" : "read of") +
                      " a register of an in-flight wgmma.mma_async before wgmma.wait_group");
      return false;
    }
  }
  return true;
}

// Runs warp w until it blocks, exits, yields or uses its slice. Returns instructions issued,
// or -1 on a fault.
int run_warp(ExecCtx& x) {
  Warp& w = *x.w;
  const Inst* code = x.prog->code.data();
  const uint32_t ncode = static_cast<uint32_t>(x.prog->code.size());
  int issued = 0;
  const int slice = x.timer ? kTimedSlice : kSlice;
  while (issued < slice) {
    uint32_t runnable = w.runnable();
    if (!runnable) break;
    uint32_t pc, active;
    if (w.uniform) {
      pc = w.upc;
      active = runnable;
    } else {
      // The lanes at the lowest PC run next.
      pc = 0xFFFFFFFFu;
      active = 0;
      for_lanes(runnable, [&](int l) {
        if (w.pc[l] < pc) {
          pc = w.pc[l];
          active = 1u << l;
        } else if (w.pc[l] == pc) {
          active |= 1u << l;
        }
      });
    }
    if (pc >= ncode) {
      raise_fault(x, FaultKind::InvalidPc, __builtin_ctz(active), "program counter outside the kernel");
      return -1;
    }
    const Inst& in = code[pc];
    uint32_t mask = active;
    if (in.guard != kNoSlot) {
      uint32_t pm = 0;
      const uint64_t* g = x.r + static_cast<size_t>(in.guard) * kLanes;
      for_lanes(active, [&](int l) { pm |= static_cast<uint32_t>(g[l] & 1) << l; });
      mask &= in.guard_neg ? ~pm : pm;
    }
    ++issued;
    ++w.steps;
    w.lane_steps += static_cast<uint32_t>(__builtin_popcount(active));
    x.pc = pc;
    x.active = active;
    x.advance = active;
    if (x.timer) x.timer->issue(x, in, mask);
    int st = kNext;
    if (mask) {
      if (w.nlocks && !in.hazard_exempt && !check_locks(x, in, mask)) return -1;
      if (in.control) w.materialize();
      st = in.fn(x, in, mask);
    }
    switch (st) {
      case kNext:
      case kYield:
      case kBlock:
        if (w.uniform && x.advance == runnable && st != kBlock) {
          ++w.upc;
        } else {
          if (w.uniform) {
            // Lanes that are not advancing stay at pc (blocked lanes were materialized by the handler).
            w.materialize();
          }
          for_lanes(x.advance, [&](int l) { w.pc[l] = pc + 1; });
          w.reconverge();
        }
        if (st == kYield || st == kBlock) return issued;
        break;
      case kControl:
        w.reconverge();
        break;
      case kFault: return -1;
    }
  }
  return issued;
}

std::string describe_waits(const Block& b, const LaunchState& L) {
  std::string s;
  for (int id = 0; id < 16; ++id) {
    const BarrierState& br = b.bars[id];
    if (!br.waiters.empty())
      s += "\n  barrier " + std::to_string(id) + ": " + std::to_string(br.arrived) + " of " +
           std::to_string(br.expected) + " threads arrived (PTX line " + std::to_string(L.prog->code[br.pc].line) + ")";
  }
  for (const Warp& w : b.warps) {
    if (w.coll_wait) {
      uint32_t l = __builtin_ctz(w.coll_wait);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08x", w.coll_wait);
      s += "\n  warp " + std::to_string(w.index) + ": lanes " + buf +
           " wait at a warp collective whose membermask names lanes that never arrive (PTX line " +
           std::to_string(L.prog->code[w.pc[l]].line) + ": " + L.prog->texts[L.prog->code[w.pc[l]].text] + ")";
    }
  }
  for (size_t g = 0; g < b.wgs.size(); ++g)
    if (b.wgs[g].arrived)
      s += "\n  warpgroup " + std::to_string(g) + ": not all of its 4 warps reached " +
           L.prog->texts[L.prog->code[b.wgs[g].pc].text] + " (PTX line " +
           std::to_string(L.prog->code[b.wgs[g].pc].line) + ")";
  return s;
}

void init_warp_registers(Block& b, Warp& w, const LaunchState& L) {
  const Program& P = *L.prog;
  const LaunchRequest& q = *L.req;
  uint64_t* r = w.r;
  std::memset(r, 0, static_cast<size_t>(P.nslots) * kLanes * sizeof(uint64_t));
  for (const auto& [slot, value] : P.constants)
    for (int l = 0; l < kLanes; ++l) r[static_cast<size_t>(slot) * kLanes + l] = value;
  auto set = [&](uint32_t slot, int l, uint64_t v) { r[static_cast<size_t>(slot) * kLanes + l] = v; };
  uint32_t bx = q.block.x, by = q.block.y;
  for (int l = 0; l < kLanes; ++l) {
    uint32_t t = w.index * kLanes + l;
    set(kSlotTidX, l, t % bx);
    set(kSlotTidY, l, (t / bx) % by);
    set(kSlotTidZ, l, t / (bx * by));
    set(kSlotNtidX, l, q.block.x);
    set(kSlotNtidY, l, q.block.y);
    set(kSlotNtidZ, l, q.block.z);
    set(kSlotCtaidX, l, b.idx.x);
    set(kSlotCtaidY, l, b.idx.y);
    set(kSlotCtaidZ, l, b.idx.z);
    set(kSlotNctaidX, l, q.grid.x);
    set(kSlotNctaidY, l, q.grid.y);
    set(kSlotNctaidZ, l, q.grid.z);
    set(kSlotLaneid, l, l);
    set(kSlotWarpid, l, w.index);
    set(kSlotNwarpid, l, L.nwarps);
    set(kSlotSmid, l, b.linear % static_cast<uint64_t>(std::max(1, q.device.sm_count)));
    set(kSlotNsmid, l, static_cast<uint64_t>(q.device.sm_count));
    set(kSlotGridid, l, 0);
    set(kSlotLanemaskEq, l, 1u << l);
    set(kSlotLanemaskLe, l, l == 31 ? 0xFFFFFFFFu : (2u << l) - 1);
    set(kSlotLanemaskLt, l, (1u << l) - 1);
    set(kSlotLanemaskGe, l, ~((1u << l) - 1) & 0xFFFFFFFFu);
    set(kSlotLanemaskGt, l, l == 31 ? 0u : (~((2u << l) - 1)) & 0xFFFFFFFFu);
    set(kSlotDynSmem, l, q.dynamic_shared_bytes);
    set(kSlotTotalSmem, l, L.smem_size);
    set(kSlotDynSmemBase, l, L.dyn_base);
    set(kSlotClusterNctaid, l, 1);
  }
}

// Runs one block to completion; returns false on a fault (b.fault, b.report set).
bool run_block(Block& b, uint64_t linear, timing::BlockTimer* timer) {
  LaunchState& L = *b.L;
  const LaunchRequest& q = *L.req;
  const Program& P = *L.prog;
  b.linear = linear;
  b.idx.x = static_cast<uint32_t>(linear % q.grid.x);
  b.idx.y = static_cast<uint32_t>((linear / q.grid.x) % q.grid.y);
  b.idx.z = static_cast<uint32_t>(linear / (static_cast<uint64_t>(q.grid.x) * q.grid.y));
  b.fault = FaultKind::None;
  b.report.clear();
  b.exited = 0;
  b.smem.assign(L.smem_size, 0);
  b.frames.assign(static_cast<size_t>(L.nthreads) * P.frame_bytes, 0);
  b.regs.resize(static_cast<size_t>(L.nwarps) * P.nslots * kLanes);
  if (b.warps.size() != L.nwarps) b.warps.resize(L.nwarps);
  for (auto& br : b.bars) br = BarrierState();
  b.wgs.assign((L.nwarps + 3) / 4, WarpgroupState());
  b.cp_shadow.assign((L.smem_size + 3) / 4 + 1, 0);
  b.cp_pending_total = 0;
  b.mma_shadow.assign(L.smem_size + 1, 0);
  b.mma_pending_total = 0;
  b.mbarriers.clear();
  b.printf_out.assign(L.nthreads, std::string());
  for (uint32_t i = 0; i < L.nwarps; ++i) {
    Warp& w = b.warps[i];
    w.reset(P.nslots);
    w.index = i;
    uint32_t n = std::min<uint32_t>(kLanes, L.nthreads - i * kLanes);
    w.present = n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1);
    w.live = w.present;
    w.upc = L.fn->entry_pc;
    w.r = b.regs.data() + static_cast<size_t>(i) * P.nslots * kLanes;
    init_warp_registers(b, w, L);
  }
  ExecCtx x;
  x.blk = &b;
  x.prog = &P;
  x.L = &L;
  x.timer = timer;
  uint64_t turns = 0;
  // Passes in which every warp that ran only spun on an mbarrier that nothing updated: after
  // this many the phases can never complete.
  constexpr int kSpinPassLimit = 20000;
  int spin_passes = 0;
  uint64_t mbar_seen = b.mbarrier_updates;
  while (true) {
    bool any_live = false, progress = false, all_spin = true;
    for (Warp& w : b.warps) {
      if (!w.live) continue;
      any_live = true;
      if (!w.runnable()) continue;
      x.w = &w;
      x.r = w.r;
      w.waiting_on_mbarrier = false;
      int n = run_warp(x);
      if (n < 0) return false;
      if (n > 0) progress = true;
      all_spin = all_spin && w.waiting_on_mbarrier;
    }
    if (!any_live) break;
    if (!progress) {
      b.fault = FaultKind::Hazard;
      b.report = "emulated device fault in kernel " + L.fn->name + ": deadlock in block " + dim_str(b.idx) +
                 ": every live thread waits" + describe_waits(b, L);
      return false;
    }
    if (all_spin && b.mbarrier_updates == mbar_seen) {
      if (++spin_passes >= kSpinPassLimit) {
        b.fault = FaultKind::Hazard;
        b.report = "emulated device fault in kernel " + L.fn->name + ": deadlock in block " + dim_str(b.idx) +
                   ": every running warp waits on an mbarrier phase that no thread can complete" +
                   describe_waits(b, L);
        return false;
      }
    } else {
      spin_passes = 0;
      mbar_seen = b.mbarrier_updates;
    }
    if ((++turns & 63) == 0 && linear > L.fault_block.load(std::memory_order_relaxed)) return true;
  }
  return true;
}

}  // namespace

LaunchStats last_launch_stats() { return g_last_stats; }

Dim3 thread_index(const LaunchState& L, uint32_t t) {
  const Dim3& bd = L.req->block;
  return Dim3{t % bd.x, (t / bd.x) % bd.y, t / (bd.x * bd.y)};
}

int raise_fault(ExecCtx& x, FaultKind kind, int lane, const std::string& what) {
  Block& b = *x.blk;
  if (b.fault != FaultKind::None) return kFault;
  const Inst& in = x.prog->code[x.pc];
  b.fault = kind;
  b.report = "emulated device fault in kernel " + x.L->fn->name + ": " + what + "\n  block " + dim_str(b.idx) +
             ", thread " + dim_str(thread_index(*x.L, x.thread_of(lane))) + ", PTX line " + std::to_string(in.line) +
             ": " + x.prog->texts[in.text];
  return kFault;
}

void release_lanes(Block& b, uint32_t warp, uint32_t lanes, uint32_t next_pc) {
  Warp& w = b.warps[warp];
  w.materialize();
  for_lanes(lanes, [&](int l) { w.pc[l] = next_pc; });
  w.blocked &= ~lanes;
  w.coll_wait &= ~lanes;
  if (!w.coll_wait) w.coll_member = 0;
  w.reconverge();
}

int exit_lanes(ExecCtx& x, uint32_t lanes) {
  Warp& w = *x.w;
  lanes &= w.live;
  w.live &= ~lanes;
  x.blk->exited += static_cast<uint32_t>(__builtin_popcount(lanes));
  for (int id = 0; id < 16; ++id) {
    const BarrierState& br = x.blk->bars[id];
    if (br.whole_block && !br.waiters.empty())
      return raise_fault(x, FaultKind::Hazard, __builtin_ctz(lanes),
                         "barrier misuse: thread exits while " + std::to_string(br.arrived) +
                             " threads wait at barrier " + std::to_string(id) + " for the whole block (deadlock)");
  }
  if (w.coll_wait && (lanes & w.coll_member)) {
    return raise_fault(x, FaultKind::Hazard, __builtin_ctz(lanes),
                       "warp collective misuse: lane exits while lanes of its warp wait for it at a .sync collective");
  }
  return kControl;
}

}  // namespace emu::ptx

namespace emu {

LaunchResult launch(const LaunchRequest& req) {
  using namespace ptx;
  LaunchResult res;
  const auto* k = dynamic_cast<const KernelImpl*>(req.kernel);
  if (!k) {
    res.fault = FaultKind::IllegalInstruction;
    res.report = "emulated device: launch of a kernel that the PTX engine did not load";
    return res;
  }
  LaunchState L;
  L.req = &req;
  L.prog = &k->program();
  L.fn = &k->function();
  uint64_t nthreads = static_cast<uint64_t>(req.block.x) * req.block.y * req.block.z;
  uint64_t nblocks = static_cast<uint64_t>(req.grid.x) * req.grid.y * req.grid.z;
  auto config_error = [&](const std::string& m) {
    res.fault = FaultKind::IllegalInstruction;
    res.report = "emulated device: invalid launch of " + L.fn->name + ": " + m;
    return res;
  };
  if (nthreads == 0 || nblocks == 0) return config_error("empty grid or block");
  if (nthreads > L.fn->max_threads || nthreads > req.device.max_threads_per_block)
    return config_error(std::to_string(nthreads) + " threads per block exceed the limit of " +
                        std::to_string(std::min<uint64_t>(L.fn->max_threads, req.device.max_threads_per_block)));
  if (req.params.size() < L.fn->param_bytes)
    return config_error("parameter buffer has " + std::to_string(req.params.size()) + " bytes, kernel needs " +
                        std::to_string(L.fn->param_bytes));
  L.nthreads = static_cast<uint32_t>(nthreads);
  L.nwarps = (L.nthreads + kLanes - 1) / kLanes;
  uint32_t align = std::max<uint32_t>(16, L.prog->dyn_shared_align);
  L.dyn_base = (L.fn->shared_bytes + align - 1) / align * align;
  L.smem_size = L.dyn_base + req.dynamic_shared_bytes;
  if (req.dynamic_shared_bytes == 0) L.smem_size = L.fn->shared_bytes;
  if (L.smem_size > req.device.max_shared_per_block_optin)
    return config_error(std::to_string(L.smem_size) + " bytes of shared memory exceed the device limit of " +
                        std::to_string(req.device.max_shared_per_block_optin));
  L.ranges = req.global_ranges;
  L.ranges.insert(L.ranges.end(), L.prog->globals->ranges.begin(), L.prog->globals->ranges.end());
  std::sort(L.ranges.begin(), L.ranges.end(), [](const MemRange& a, const MemRange& b) { return a.base < b.base; });

  int workers = req.worker_threads > 0 ? req.worker_threads : static_cast<int>(std::thread::hardware_concurrency());
  workers = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(static_cast<uint64_t>(std::max(workers, 1)), nblocks)));
  std::vector<std::string> out(nblocks);
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t>& fault_block = L.fault_block;
  std::mutex mu;
  FaultKind fault = FaultKind::None;
  std::string report;
  std::atomic<uint64_t> warp_instr{0}, lane_instr{0};
  std::unique_ptr<timing::LaunchTimer> timer;
  if (req.model_time) {
    timer = std::make_unique<timing::LaunchTimer>(L);
    L.timer = timer.get();
  }
  auto t0 = std::chrono::steady_clock::now();
  auto work = [&](int) {
    // Each host thread keeps its block buffers across launches.
    thread_local Block b;
    thread_local timing::BlockTimer bt;
    timing::BlockTimer* timer = L.timer ? &bt : nullptr;
    b.L = &L;
    uint64_t wi = 0, li = 0;
    while (true) {
      uint64_t i = next.fetch_add(1);
      if (i >= nblocks || i > fault_block.load()) break;
      if (timer) timer->begin(*L.timer, b);
      bool ok = run_block(b, i, timer);
      if (timer && ok) timer->end(i);
      for (const Warp& w : b.warps) {
        wi += w.steps;
        li += w.lane_steps;
      }
      std::string text;
      for (auto& s : b.printf_out) text += s;
      out[i] = std::move(text);
      if (!ok) {
        std::lock_guard<std::mutex> g(mu);
        if (i < fault_block.load()) {
          fault_block.store(i);
          fault = b.fault;
          report = b.report;
        }
      }
    }
    warp_instr += wi;
    lane_instr += li;
  };
  run_on_workers(workers, work);
  g_last_stats.warp_instructions = warp_instr.load();
  g_last_stats.thread_instructions = lane_instr.load();
  g_last_stats.workers = workers;
  if (timer && fault == FaultKind::None) res.profile = timer->finish();
  g_last_stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  static const bool print_stats = std::getenv("HOPPER_EMU_ENGINE_STATS") != nullptr;
  char modeled[48] = "";
  if (print_stats && res.profile.modeled)
    std::snprintf(modeled, sizeof modeled, "; modeled %.2f us", res.profile.microseconds);
  if (print_stats)
    std::fprintf(stderr, "[emu engine] %s grid (%u,%u,%u) block (%u,%u,%u) dynamic smem %u: %llu warp-instr, "
                 "%llu thread-instr, %.3f s on %d workers (%.1f M thread-instr/s per worker)%s\n",
                 L.fn->name.c_str(), req.grid.x, req.grid.y, req.grid.z, req.block.x, req.block.y, req.block.z,
                 req.dynamic_shared_bytes,
                 static_cast<unsigned long long>(g_last_stats.warp_instructions),
                 static_cast<unsigned long long>(g_last_stats.thread_instructions), g_last_stats.seconds, workers,
                 g_last_stats.thread_instructions / std::max(g_last_stats.seconds, 1e-9) / 1e6 / workers, modeled);
  uint64_t last = fault == FaultKind::None ? nblocks : fault_block.load() + 1;
  for (uint64_t i = 0; i < last && i < nblocks; ++i) res.printf_output += out[i];
  res.fault = fault;
  res.report = report;
  return res;
}

}  // namespace emu
