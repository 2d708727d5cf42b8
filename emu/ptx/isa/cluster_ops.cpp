// Thread-block cluster instructions: mapa and getctarank (shared::cluster addresses of the
// cluster's CTAs) and barrier.cluster.arrive / wait.
#include <string>

#include "decode/decode_ctx.h"
#include "exec/cluster.h"
#include "exec/state.h"
#include "isa/families.h"
#include "isa/lanes.h"

namespace emu::ptx {
namespace {

constexpr uint64_t kOffsetMask = (1ull << kClusterRankShift) - 1;

uint32_t cluster_size(const Block& b) { return b.cluster ? b.cluster->size : 1; }

// mapa{.shared::cluster}.u32/u64 d, a, rank: the address of a's offset in the CTA of rank
// (generic form: a and d are generic addresses in the shared window).
int h_mapa(ExecCtx& x, const Inst& in, uint32_t m) {
  const bool generic = in.space == Space::Generic;
  int st = kNext;
  for_lanes(m, [&](int l) {
    if (st != kNext) return;
    const uint64_t a = R(x, in.a, l);
    const uint32_t rank = static_cast<uint32_t>(R(x, in.b, l));
    if (rank >= cluster_size(*x.blk)) {
      st = raise_fault(x, FaultKind::IllegalAddress, l,
                       "mapa: CTA rank " + std::to_string(rank) + " is outside the cluster of " +
                           std::to_string(cluster_size(*x.blk)) + " CTAs");
      return;
    }
    if (generic && (a < kSharedWindow || a >= kSharedWindow + kWindowSize)) {
      st = raise_fault(x, FaultKind::IllegalAddress, l, "mapa: generic address is not in the shared window");
      return;
    }
    const uint64_t off = (generic ? a - kSharedWindow : a) & kOffsetMask;
    const uint64_t d = cluster_shared_address(rank, static_cast<uint32_t>(off));
    R(x, in.d, l) = generic ? kSharedWindow + d : (in.type == Ty::U32 ? d & 0xFFFFFFFFu : d);
  });
  return st;
}

// getctarank{.shared::cluster}.u32 d, a: the rank of the CTA whose shared memory a names.
int h_getctarank(ExecCtx& x, const Inst& in, uint32_t m) {
  const bool generic = in.space == Space::Generic;
  int st = kNext;
  for_lanes(m, [&](int l) {
    if (st != kNext) return;
    const uint64_t a = R(x, in.a, l);
    if (generic && (a < kSharedWindow || a >= kSharedWindow + kWindowSize)) {
      st = raise_fault(x, FaultKind::IllegalAddress, l, "getctarank: generic address is not in the shared window");
      return;
    }
    const uint64_t field = (generic ? a - kSharedWindow : a) >> kClusterRankShift;
    R(x, in.d, l) = field == 0 ? x.blk->rank : field - 1;
  });
  return st;
}

bool decode_mapa(DecodeCtx& dc) {
  Inst& in = dc.inst();
  in.space = dc.take_space();
  if (in.space != Space::Generic && !in.cluster_shared) return dc.fail("mapa maps generic or .shared::cluster addresses");
  in.type = dc.take_type();
  if ((in.type != Ty::U32 && in.type != Ty::U64) || (in.space == Space::Generic && in.type != Ty::U64))
    return dc.fail("mapa needs .u64 (generic) or .shared::cluster.u32/.u64");
  if (!dc.need_ops(3)) return false;
  in.d = dc.dst(0);
  in.a = dc.src(1, in.type);
  in.b = dc.src(2, Ty::U32);
  in.fn = &h_mapa;
  return true;
}

bool decode_getctarank(DecodeCtx& dc) {
  Inst& in = dc.inst();
  in.space = dc.take_space();
  if (in.space != Space::Generic && !in.cluster_shared)
    return dc.fail("getctarank takes generic or .shared::cluster addresses");
  const Ty t = dc.take_type();
  if (t != Ty::U32 && t != Ty::U64) return dc.fail("getctarank needs .u32 or .u64");
  if (!dc.need_ops(2)) return false;
  in.d = dc.dst(0);
  in.a = dc.src(1, in.space == Space::Generic ? Ty::U64 : t);
  in.fn = &h_getctarank;
  return true;
}

enum ClusterBarOp : uint8_t { kArrive, kWait };

// barrier.cluster.arrive marks the thread's arrival on the current phase; barrier.cluster.wait
// waits until every non-exited thread of the cluster has arrived on the phase the thread
// arrived on. Each wait needs an arrive of its own before it, and an arrive needs the wait
// of the thread's previous arrival first.
int h_barrier_cluster(ExecCtx& x, const Inst& in, uint32_t m) {
  Block& b = *x.blk;
  Warp& w = *x.w;
  const char* what = in.op == kArrive ? "barrier.cluster.arrive" : "barrier.cluster.wait";
  if ((in.mod & 1) && m != w.live) return diverged_aligned_barrier(x, m, std::string(what) + ".aligned");
  Cluster& c = *b.cluster;
  if (b.cluster_arrival.size() != b.L->nthreads) b.cluster_arrival.assign(b.L->nthreads, 0);
  uint32_t blocked = 0;
  int st = kNext;
  for_lanes(m, [&](int l) {
    if (st != kNext) return;
    uint32_t& arrival = b.cluster_arrival[x.thread_of(l)];
    if (in.op == kArrive) {
      if (arrival != 0) {
        st = raise_fault(x, FaultKind::Hazard, l,
                         "barrier misuse: barrier.cluster.arrive again before the barrier.cluster.wait of the "
                         "thread's previous arrival");
        return;
      }
      arrival = c.bar_phase + 1;
      ++c.bar_arrived;
      return;
    }
    if (arrival == 0) {
      st = raise_fault(x, FaultKind::Hazard, l,
                       "barrier misuse: barrier.cluster.wait without a barrier.cluster.arrive before it");
      return;
    }
    if (arrival <= c.bar_phase) arrival = 0;  // its phase has completed
    else blocked |= 1u << l;
  });
  if (st != kNext) return st;
  if (in.op == kArrive) {
    cluster_barrier_maybe_complete(c);
    return kNext;
  }
  if (!blocked) return kNext;
  c.bar_waiters.push_back({&b, w.index, blocked, x.pc});
  w.materialize();
  for_lanes(blocked, [&](int l) { w.pc[l] = x.pc; });
  w.blocked |= blocked;
  x.advance = x.active & ~blocked;
  return kBlock;
}

}  // namespace

// barrier.cluster.arrive{.release|.relaxed}{.aligned} / barrier.cluster.wait{.acquire}{.aligned}
bool decode_barrier_cluster(DecodeCtx& dc) {
  Inst& in = dc.inst();
  const int kind = dc.take_one_of({"arrive", "wait"});
  if (kind < 0) return dc.fail("barrier.cluster needs .arrive or .wait");
  in.op = kind == 0 ? kArrive : kWait;
  if (kind == 0) {
    dc.take("release") || dc.take("relaxed");
  } else {
    dc.take("acquire");
  }
  in.mod = dc.take("aligned") ? 1 : 0;
  if (!dc.need_ops(0)) return false;
  in.fn = &h_barrier_cluster;
  return true;
}

void register_cluster_family() {
  register_decoder("mapa", &decode_mapa);
  register_decoder("getctarank", &decode_getctarank);
}

}  // namespace emu::ptx
