// Asynchronous copies and their completion mechanisms: cp.async (commit/wait groups),
// mbarrier (init/arrive/expect_tx/complete_tx/test_wait/try_wait). Bulk copies: bulk_copy.cpp.
//
// Rule for cp.async: a copy's data lands in shared memory when a covering
// cp.async.wait_group / wait_all of the issuing thread executes. Until then any access to its
// destination bytes by any thread of the block (load, store, atomic, ldmatrix, stmatrix,
// wgmma operand read, or another cp.async) is reported as a hazard, so a stale read can
// never pass silently.
#include <algorithm>
#include <cstring>

#include "decode/decode_ctx.h"
#include "exec/memory.h"
#include "exec/schedule_order.h"
#include "exec/shared_checks.h"
#include "isa/families.h"
#include "isa/lanes.h"
#include "isa/mbarrier.h"
#include "timing/block_timer.h"

namespace emu::ptx {

bool decode_bulk(DecodeCtx& dc);

namespace {

bool decode_cp_mbarrier_arrive(DecodeCtx& dc);

void shadow_add(Block& b, uint32_t off, uint32_t n, int delta) {
  for (uint32_t g = off / 4; g <= (off + n - 1) / 4; ++g) b.cp_shadow[g] = static_cast<uint16_t>(b.cp_shadow[g] + delta);
  b.cp_pending_total = static_cast<uint32_t>(static_cast<int>(b.cp_pending_total) + delta);
}

// Writes the copies of a thread into shared memory and clears their pending marks.
void land(Block& b, uint32_t thread, std::vector<AsyncCopy>& copies) {
  for (const AsyncCopy& c : copies) {
    if (b.checks) checks_async_land(b, thread, c.pc, c.dst, c.size);
    std::memcpy(b.smem.data() + c.dst, c.data, c.size);
    shadow_add(b, c.dst, c.size, -1);
  }
  copies.clear();
}

void land_all(Block& b, Warp& w, int l) {
  const uint32_t thread = w.index * kLanes + static_cast<uint32_t>(l);
  for (auto& g : w.cp_groups[l]) land(b, thread, g);
  w.cp_groups[l].clear();
  land(b, thread, w.cp_pending[l]);
}

void update_pending_lanes(Warp& w, int l) {
  bool any = !w.cp_pending[l].empty() || !w.cp_groups[l].empty();
  if (any) w.cp_lanes_pending |= 1u << l;
  else w.cp_lanes_pending &= ~(1u << l);
}

int h_cp_async(ExecCtx& x, const Inst& in, uint32_t m) {
  Warp& w = *x.w;
  const uint64_t* D = slot_ptr(x, in.a);
  const uint64_t* S = slot_ptr(x, in.b);
  const uint64_t* SZ = in.c == kNoSlot ? nullptr : slot_ptr(x, in.c);
  const uint64_t* IG = in.e == kNoSlot ? nullptr : slot_ptr(x, in.e);
  const uint32_t cp = static_cast<uint32_t>(in.target);
  int st = kNext;
  for_lanes(m, [&](int l) {
    if (st != kNext) return;
    uint32_t src_size = SZ ? static_cast<uint32_t>(SZ[l]) : cp;
    if (IG && (IG[l] & 1)) src_size = 0;
    if (src_size > cp) {
      st = raise_fault(x, FaultKind::IllegalInstruction, l,
                       "cp.async src-size " + std::to_string(src_size) + " exceeds cp-size " + std::to_string(cp));
      return;
    }
    Access dst = translate(x, Space::Shared, D[l] + static_cast<uint64_t>(in.imm), cp, true, l);
    if (!dst.ptr) {
      st = kFault;
      return;
    }
    AsyncCopy c;
    c.dst = dst.shared_off;
    c.size = cp;
    c.pc = x.pc;
    if (x.blk->checks) checks_async_issue(x, c.dst, cp, l);
    if (src_size) {
      Access src = translate(x, Space::Global, S[l] + static_cast<uint64_t>(in.imm2), src_size, false, l, cp);
      if (!src.ptr) {
        st = kFault;
        return;
      }
      if (x.blk->checks) checks_global_read(x, src.ptr, src_size, l);
      std::memcpy(c.data, src.ptr, src_size);
    }
    if (x.blk->early_landing && land_at_issue(&x.blk->early_landing)) {
      // A seeded schedule: the copy completes at once, as it may on hardware.
      if (x.blk->checks) checks_async_land(*x.blk, x.thread_of(l), x.pc, c.dst, c.size);
      std::memcpy(dst.ptr, c.data, c.size);
      return;
    }
    shadow_add(*x.blk, c.dst, c.size, +1);
    w.cp_pending[l].push_back(c);
    w.cp_lanes_pending |= 1u << l;
  });
  return st;
}

int h_cp_commit(ExecCtx& x, const Inst&, uint32_t m) {
  Warp& w = *x.w;
  for_lanes(m, [&](int l) {
    w.cp_groups[l].push_back(std::move(w.cp_pending[l]));
    w.cp_pending[l].clear();
  });
  return kNext;
}

// op 0: wait_group N (imm), op 1: wait_all.
int h_cp_wait(ExecCtx& x, const Inst& in, uint32_t m) {
  Warp& w = *x.w;
  Block& b = *x.blk;
  for_lanes(m & w.cp_lanes_pending, [&](int l) {
    if (in.op == 1) {
      land_all(b, w, l);
    } else {
      auto& groups = w.cp_groups[l];
      size_t retire = groups.size() > static_cast<size_t>(in.imm) ? groups.size() - static_cast<size_t>(in.imm) : 0;
      for (size_t i = 0; i < retire; ++i) land(b, w.index * kLanes + static_cast<uint32_t>(l), groups[i]);
      groups.erase(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(retire));
    }
    update_pending_lanes(w, l);
  });
  return kNext;
}

bool decode_cp(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (!dc.take("async")) return dc.fail("only cp.async forms are supported");
  if (dc.take("bulk")) return decode_bulk(dc);
  if (dc.take("commit_group")) {
    in.fn = &h_cp_commit;
    return dc.need_ops(0);
  }
  if (dc.take("wait_group")) {
    if (!dc.need_ops(1) || dc.op(0).kind != ast::Operand::Int) return dc.fail("wait_group needs an immediate");
    in.imm = dc.op(0).ival;
    in.fn = &h_cp_wait;
    return true;
  }
  if (dc.take("wait_all")) {
    in.op = 1;
    in.fn = &h_cp_wait;
    return dc.need_ops(0);
  }
  if (dc.take("mbarrier")) {
    if (!dc.take("arrive")) return dc.fail("only cp.async.mbarrier.arrive is supported");
    return decode_cp_mbarrier_arrive(dc);
  }
  int level = dc.take_one_of({"ca", "cg"});
  Space ds = dc.take_space();
  Space ss = dc.take_space();
  bool hint = dc.take("L2::cache_hint");
  dc.take_prefix("L2::", nullptr);
  if (level < 0 || ds != Space::Shared || ss != Space::Global) return dc.fail("cp.async needs .ca/.cg.shared.global");
  if (dc.nops() < 3) return dc.fail("cp.async needs [dst], [src], cp-size");
  const ast::Operand& sz = dc.op(2);
  if (sz.kind != ast::Operand::Int || (sz.ival != 4 && sz.ival != 8 && sz.ival != 16))
    return dc.fail("cp-size must be 4, 8 or 16");
  if (level == 1 && sz.ival != 16) return dc.fail("cp.async.cg needs cp-size 16");
  in.target = static_cast<uint32_t>(sz.ival);
  Space s = Space::Shared;
  if (!dc.address(1, &s)) return false;
  in.b = in.a;
  in.imm2 = in.imm;
  if (!dc.address(0, &s)) return false;
  size_t extra = dc.nops() - 3 - (hint ? 1 : 0);
  if (extra > 1) return dc.fail("too many operands");
  if (extra == 1) {
    bool neg = false;
    if (dc.slot_bits(dc.is_register(dc.op(3)) ? dc.src(3, Ty::U32) : kSlotZero) == 1) {
      in.e = dc.pred_src(3, &neg);  // ignore-src predicate
      if (neg) return dc.fail("negated ignore-src is not supported");
    } else {
      in.c = dc.src(3, Ty::U32);
    }
  }
  if (hint) dc.src(dc.nops() - 1, Ty::B64);
  in.fn = &h_cp_async;
  return true;
}

// ---- mbarrier ----------------------------------------------------------------------------


enum MbarOp : uint8_t { mInit, mArrive, mArriveTx, mExpectTx, mCompleteTx, mTestWait, mTryWait, mInval, mCpArrive };

int h_mbarrier(ExecCtx& x, const Inst& in, uint32_t m) {
  Block& b = *x.blk;
  int st = kNext;
  bool yield = false;
  uint64_t waited = 0;  // modeled: the latest completion a successful wait observed
  for_lanes(m, [&](int l) {
    if (st != kNext) return;
    Access a = translate(x, Space::Shared, R(x, in.a, l) + static_cast<uint64_t>(in.imm), 8, in.op != mTestWait && in.op != mTryWait, l);
    if (!a.ptr) {
      st = kFault;
      return;
    }
    uint32_t off = a.shared_off;
    Block& tb = *a.blk;  // another CTA's mbarrier through a shared::cluster address
    const bool remote = &tb != &b;
    // On another CTA's mbarrier only arrivals without a returned state and transactions.
    if (remote && !(((in.op == mArrive || in.op == mArriveTx) && in.d == kNoSlot) || in.op == mExpectTx ||
                    in.op == mCompleteTx)) {
      st = raise_fault(x, FaultKind::Hazard, l,
                       "mbarrier misuse: this mbarrier operation on CTA rank " + std::to_string(tb.rank) +
                           " of the cluster; only arrive (with the sink _ as state), expect_tx and complete_tx "
                           "reach another CTA's mbarrier");
      return;
    }
    MbarrierState* s = find_mbarrier(tb, off);
    if (in.op == mInit) {
      uint32_t count = static_cast<uint32_t>(R(x, in.b, l));
      if (!s) {
        b.mbarriers.push_back({off, {}});
        s = &b.mbarriers.back().second;
      }
      *s = MbarrierState();
      s->expected = count;
      s->pending = static_cast<int32_t>(count);
      std::memset(a.ptr, 0, 8);
      if (b.checks) checks_mbarrier_init(b, off);
      return;
    }
    if (!s) {
      st = raise_fault(x, FaultKind::Hazard, l,
                       "mbarrier operation on shared offset " + std::to_string(off) +
                           (remote ? " of CTA rank " + std::to_string(tb.rank) : std::string()) +
                           " that was never initialized");
      return;
    }
    // Racecheck orders a CTA's own threads only; another CTA's arrivals are not recorded.
    const bool checks = b.checks && !remote;
    // The CTAs of a cluster start together, so their modeled cycles share one origin.
    switch (in.op) {
      case mInval: *s = MbarrierState(); break;
      case mArrive:
      case mArriveTx:
      case mCpArrive: {
        if (in.op == mArriveTx) s->tx += static_cast<int64_t>(static_cast<uint32_t>(R(x, in.b, l)));
        uint64_t token = s->phase;
        if (in.op == mCpArrive) {
          // The thread's prior cp.async copies complete before its arrive-on takes effect.
          land_all(b, *x.w, l);
          update_pending_lanes(*x.w, l);
        }
        uint32_t cnt = (in.op == mArrive && in.c != kNoSlot) ? static_cast<uint32_t>(R(x, in.c, l))
                       : (in.op == mCpArrive && in.mod) ? 0 : 1;
        s->pending -= static_cast<int32_t>(cnt);
        if (x.timer) s->ready_cycle = std::max(s->ready_cycle, x.timer->effect_cycle());
        const uint32_t before = s->phase;
        mbarrier_maybe_complete(tb, off, *s);
        if (checks) checks_mbarrier_arrive(b, off, x.w->index, s->phase != before);
        if (in.d != kNoSlot) R(x, in.d, l) = token;
        break;
      }
      case mExpectTx: s->tx += static_cast<int64_t>(static_cast<uint32_t>(R(x, in.b, l))); break;
      case mCompleteTx: {
        const uint32_t before = s->phase;
        s->tx -= static_cast<int64_t>(static_cast<uint32_t>(R(x, in.b, l)));
        if (x.timer) s->ready_cycle = std::max(s->ready_cycle, x.timer->effect_cycle());
        mbarrier_maybe_complete(tb, off, *s);
        if (checks) checks_mbarrier_arrive(b, off, x.w->index, s->phase != before);
        break;
      }
      case mTestWait:
      case mTryWait: {
        uint64_t v = R(x, in.b, l);
        bool done = in.mod ? ((s->phase & 1) != (v & 1)) : (s->phase != v);
        R(x, in.d, l) = done;
        if (!done) yield = true;
        else if (b.checks) checks_mbarrier_acquire(b, off, x.w->index);
        if (done) waited = std::max(waited, s->complete_cycle);
        break;
      }
    }
    if (remote) ++tb.mbarrier_updates;  // progress for the other CTA's waiters
  });
  if (st != kNext) return st;
  if (waited && x.timer) x.timer->mbarrier_waited(x, in, waited);
  if (yield) {
    x.w->waiting_on_mbarrier = true;
    return kYield;
  }
  if (in.op != mTestWait && in.op != mTryWait) ++b.mbarrier_updates;
  return kNext;
}

bool decode_mbarrier(DecodeCtx& dc) {
  Inst& in = dc.inst();
  int op = dc.take_one_of({"init", "arrive", "expect_tx", "complete_tx", "test_wait", "try_wait", "inval"});
  if (op < 0) return dc.fail("unsupported mbarrier operation");
  static const uint8_t kMap[] = {mInit, mArrive, mExpectTx, mCompleteTx, mTestWait, mTryWait, mInval};
  in.op = kMap[op];
  if (in.op == mArrive && dc.take("expect_tx")) in.op = mArriveTx;
  if (dc.take("parity")) in.mod = 1;
  dc.take_cache_hints();
  dc.take("release");
  dc.take("acquire");
  Space sp = dc.take_space();
  if (sp != Space::Shared && sp != Space::Generic) return dc.fail("mbarrier needs shared memory");
  if (!dc.take("b64")) return dc.fail("mbarrier needs .b64");
  Space s = Space::Shared;
  switch (in.op) {
    case mInit:
      if (!dc.need_ops(2) || !dc.address(0, &s)) return false;
      in.b = dc.src(1, Ty::U32);
      break;
    case mInval:
      if (!dc.need_ops(1) || !dc.address(0, &s)) return false;
      break;
    case mArrive:
    case mArriveTx:
      if (!dc.need_ops(2, 3) || !dc.address(1, &s)) return false;
      if (dc.op(0).kind != ast::Operand::Sink) in.d = dc.dst(0);
      if (in.op == mArriveTx) {
        if (dc.nops() != 3) return dc.fail("arrive.expect_tx needs a tx count");
        in.b = dc.src(2, Ty::U32);
      } else if (dc.nops() == 3) {
        in.c = dc.src(2, Ty::U32);
      }
      break;
    case mExpectTx:
    case mCompleteTx:
      if (!dc.need_ops(2) || !dc.address(0, &s)) return false;
      in.b = dc.src(1, Ty::U32);
      break;
    default:  // test_wait / try_wait
      if (!dc.need_ops(3, 4) || !dc.address(1, &s)) return false;
      in.d = dc.dst(0);
      in.b = dc.src(2, Ty::B64);
      if (dc.nops() == 4) dc.src(3, Ty::U32);
      break;
  }
  in.fn = &h_mbarrier;
  return true;
}

// cp.async.mbarrier.arrive{.noinc}.shared.b64 [addr]
bool decode_cp_mbarrier_arrive(DecodeCtx& dc) {
  Inst& in = dc.inst();
  // Without .noinc the pending count is raised by one before the arrive-on: no net arrival.
  in.mod = dc.take("noinc") ? 0 : 1;
  Space s = Space::Shared;
  if (dc.take_space() != Space::Shared || !dc.take("b64") || !dc.need_ops(1) || !dc.address(0, &s))
    return dc.fail("cp.async.mbarrier.arrive needs .shared.b64 [addr]");
  in.op = mCpArrive;
  in.fn = &h_mbarrier;
  return true;
}

}  // namespace

MbarrierState* find_mbarrier(Block& b, uint32_t off) {
  for (auto& [o, s] : b.mbarriers)
    if (o == off) return &s;
  return nullptr;
}

void mbarrier_maybe_complete(Block& b, uint32_t off, MbarrierState& s) {
  if (s.pending <= 0 && s.tx == 0) {
    ++s.phase;
    s.complete_cycle = std::max(s.complete_cycle, s.ready_cycle);  // phases complete in order
    s.ready_cycle = 0;
    s.pending = static_cast<int32_t>(s.expected);
    if (!b.bulk.loads.empty()) land_bulk_loads(b, off);
  }
}

void register_async_family() {
  register_decoder("cp", &decode_cp);
  register_decoder("mbarrier", &decode_mbarrier);
}

}  // namespace emu::ptx
