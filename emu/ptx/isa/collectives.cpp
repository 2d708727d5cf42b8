// Block barriers (bar / barrier: sync, arrive, red) and warp collectives (bar.warp.sync,
// shfl.sync, vote.sync, match.sync, redux.sync, activemask, elect.sync).
#include "decode/decode_ctx.h"
#include "exec/shared_checks.h"
#include "isa/families.h"
#include "isa/lanes.h"

namespace emu::ptx {
namespace {

enum BarKind : uint8_t { kSync, kArrive, kRedPopc, kRedAnd, kRedOr };

std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

void block_lanes(Warp& w, uint32_t lanes, uint32_t pc) {
  w.materialize();
  for_lanes(lanes, [&](int l) { w.pc[l] = pc; });
  w.blocked |= lanes;
}

int h_bar(ExecCtx& x, const Inst& in, uint32_t m) {
  Warp& w = *x.w;
  Block& b = *x.blk;
  int l0 = __builtin_ctz(m);
  uint32_t id = static_cast<uint32_t>(R(x, in.a, l0));
  if (id >= 16) return raise_fault(x, FaultKind::Hazard, l0, "barrier misuse: barrier id " + std::to_string(id) + " is not in 0..15");
  bool aligned = in.mod & 1;
  if (aligned && m != w.live)
    return diverged_aligned_barrier(x, m, std::string(in.op == kArrive ? "arrive" : "sync") + " on barrier " +
                                              std::to_string(id));
  bool has_count = in.b != kNoSlot;
  uint32_t count = has_count ? static_cast<uint32_t>(R(x, in.b, l0)) : x.L->nthreads;
  if (has_count && (count == 0 || count % 32 != 0))
    return raise_fault(x, FaultKind::Hazard, l0,
                       "barrier misuse: thread count " + std::to_string(count) + " is not a positive multiple of 32");
  BarrierState& br = b.bars[id];
  if (br.expected == 0) {
    br.expected = count;
    br.whole_block = !has_count;
    br.pc = x.pc;
  } else if (br.expected != count) {
    return raise_fault(x, FaultKind::Hazard, l0,
                       "barrier misuse: barrier " + std::to_string(id) + " used with thread count " +
                           std::to_string(count) + " while " + std::to_string(br.arrived) +
                           " threads wait with count " + std::to_string(br.expected));
  }
  if (!has_count && b.exited)
    return raise_fault(x, FaultKind::Hazard, l0,
                       "barrier misuse: barrier " + std::to_string(id) + " waits for the whole block but " +
                           std::to_string(b.exited) + " threads have exited (deadlock)");
  uint32_t n = static_cast<uint32_t>(__builtin_popcount(m));
  br.arrived += n;
  if (b.checks) checks_barrier_arrive(b, id, w.index);
  if (in.op >= kRedPopc) {
    const bool neg = in.imm != 0;
    for_lanes(m, [&](int l) {
      bool p = (R(x, in.c, l) & 1) != neg;
      br.red_popc += p;
      br.red_and = br.red_and && p;
      br.red_or = br.red_or || p;
    });
  }
  if (br.arrived >= br.expected) {
    uint64_t result = in.op == kRedPopc ? br.red_popc : in.op == kRedAnd ? br.red_and : br.red_or;
    std::vector<BarrierWaiter> waiters = std::move(br.waiters);
    br = BarrierState();
    for (const BarrierWaiter& wt : waiters) {
      const Inst& wi = x.prog->code[wt.pc];
      if (wi.op >= kRedPopc) {
        Warp& ww = b.warps[wt.warp];
        for_lanes(wt.lanes, [&](int l) { ww.r[static_cast<size_t>(wi.d) * kLanes + l] = result; });
      }
      release_lanes(b, wt.warp, wt.lanes, wt.pc + 1);
    }
    if (b.checks) {
      for (const BarrierWaiter& wt : waiters) checks_barrier_acquire(b, id, wt.warp);
      if (in.op != kArrive) checks_barrier_acquire(b, id, w.index);
      checks_barrier_done(b, id);
    }
    if (in.op >= kRedPopc) for_lanes(m, [&](int l) { R(x, in.d, l) = result; });
    return kNext;
  }
  if (in.op == kArrive) return kNext;
  br.waiters.push_back({w.index, m, x.pc});
  block_lanes(w, m, x.pc);
  x.advance = x.active & ~m;
  return kBlock;
}

bool decode_bar(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (dc.base() == "barrier" && dc.take("cluster")) return decode_barrier_cluster(dc);
  dc.take("cta");
  bool aligned = dc.base() == "bar" || dc.take("aligned");
  int kind = dc.take_one_of({"sync", "arrive", "red"});
  if (kind < 0) return dc.fail("needs .sync, .arrive or .red");
  in.mod = aligned ? 1 : 0;
  if (kind == 2) {
    int r = dc.take_one_of({"popc", "and", "or"});
    Ty t = dc.take_type();
    if (r < 0 || (r == 0 && t != Ty::U32) || (r > 0 && t != Ty::Pred)) return dc.fail("bar.red needs .popc.u32 or .and/.or.pred");
    in.op = static_cast<uint8_t>(kRedPopc + r);
    if (!dc.need_ops(3, 4)) return false;
    in.a = dc.src(1, Ty::U32);
    if (dc.nops() == 4) in.b = dc.src(2, Ty::U32);
    bool neg;
    in.c = dc.pred_src(dc.nops() - 1, &neg);
    in.imm = neg;
    in.d = dc.dst(0);
  } else {
    in.op = kind == 0 ? kSync : kArrive;
    if (!dc.need_ops(kind == 1 ? 2 : 1, 2)) return false;
    in.a = dc.src(0, Ty::U32);
    if (dc.nops() == 2) in.b = dc.src(1, Ty::U32);
  }
  in.fn = &h_bar;
  return true;
}

// ---- warp collectives --------------------------------------------------------------------

// Gathers the lanes of a .sync collective at x.pc: the executing lanes m and those parked
// there earlier. Every lane belongs to the group its own membermask names; a group completes
// when each of its non-exited lanes has arrived (exited lanes are not waited for). Lanes of
// completed groups are returned in *ready (parked ones released); the executing lanes of
// incomplete groups are parked. Returns kNext, kBlock when some executing lanes were parked,
// or kFault.
int gather(ExecCtx& x, uint32_t m, uint32_t member_slot, uint32_t* ready) {
  Warp& w = *x.w;
  const uint64_t* M = x.r + static_cast<size_t>(member_slot) * kLanes;
  uint32_t waiting = 0;
  for_lanes(w.coll_wait, [&](int l) { waiting |= (w.pc[l] == x.pc ? 1u : 0u) << l; });
  const uint32_t g = m | waiting;
  uint32_t bad = 0;
  for_lanes(m, [&](int l) { bad |= static_cast<uint32_t>(M[l]) & ~w.present; });
  if (bad)
    return raise_fault(x, FaultKind::Hazard, __builtin_ctz(m),
                       "warp collective misuse: membermask " + hex32(static_cast<uint32_t>(M[__builtin_ctz(m)])) +
                           " names lanes that do not exist in this warp");
  uint32_t done = 0;
  for_lanes(g, [&](int l) {
    if ((static_cast<uint32_t>(M[l]) & w.live & ~g) == 0) done |= 1u << l;
  });
  *ready = done;
  if (uint32_t released = waiting & done) {
    w.materialize();
    w.blocked &= ~released;
    w.coll_wait &= ~released;
    x.advance |= released;
  }
  uint32_t park = m & ~done;
  if (!park) return kNext;
  block_lanes(w, park, x.pc);
  w.coll_wait |= park;
  x.advance &= ~park;
  return kBlock;
}

// The lanes that take part in lane l's collective: its membermask among the completed lanes.
inline uint32_t members(const ExecCtx& x, uint32_t member_slot, int l, uint32_t ready) {
  return static_cast<uint32_t>(x.r[static_cast<size_t>(member_slot) * kLanes + l]) & ready;
}

int h_warp_sync(ExecCtx& x, const Inst& in, uint32_t m) {
  uint32_t g;
  return gather(x, m, in.a, &g);
}

enum ShflMode : uint8_t { kUp, kDown, kBfly, kIdx };

int h_shfl(ExecCtx& x, const Inst& in, uint32_t m) {
  uint32_t g;
  int st = gather(x, m, in.e, &g);
  if (st == kFault) return st;
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t* B = slot_ptr(x, in.b);
  const uint64_t* C = slot_ptr(x, in.c);
  uint64_t val[kLanes];
  bool pv[kLanes];
  for_lanes(g, [&](int l) {
    uint32_t bval = static_cast<uint32_t>(B[l]) & 31;
    uint32_t cv = static_cast<uint32_t>(C[l]);
    uint32_t clamp = cv & 31, seg = (cv >> 8) & 31;
    int maxl = static_cast<int>((static_cast<uint32_t>(l) & seg) | (clamp & ~seg));
    int minl = static_cast<int>(static_cast<uint32_t>(l) & seg);
    int j = l;
    bool p = false;
    switch (in.op) {
      case kUp: j = l - static_cast<int>(bval); p = j >= maxl; break;
      case kDown: j = l + static_cast<int>(bval); p = j <= maxl; break;
      case kBfly: j = l ^ static_cast<int>(bval); p = j <= maxl; break;
      case kIdx: j = minl | static_cast<int>(bval & ~seg); p = j <= maxl; break;
    }
    if (!p) j = l;
    val[l] = A[j] & 0xFFFFFFFFu;
    pv[l] = p;
  });
  uint64_t* D = slot_ptr_w(x, in.d);
  uint64_t* P = in.d2 == kNoSlot ? nullptr : slot_ptr_w(x, in.d2);
  for_lanes(g, [&](int l) {
    D[l] = val[l];
    if (P) P[l] = pv[l];
  });
  return st;
}

enum VoteMode : uint8_t { kAll, kAny, kUni, kBallot };

int h_vote(ExecCtx& x, const Inst& in, uint32_t m) {
  uint32_t g;
  int st = gather(x, m, in.e, &g);
  if (st == kFault) return st;
  const uint64_t* A = slot_ptr(x, in.a);
  const bool neg = in.imm != 0;
  uint32_t votes = 0;  // predicate of every completed lane
  for_lanes(g, [&](int l) { votes |= static_cast<uint32_t>(((A[l] & 1) != 0) != neg) << l; });
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(g, [&](int l) {
    uint32_t part = members(x, in.e, l, g);
    uint32_t ballot = votes & part;
    uint64_t r = 0;
    switch (in.op) {
      case kAll: r = ballot == part; break;
      case kAny: r = ballot != 0; break;
      case kUni: r = ballot == 0 || ballot == part; break;
      case kBallot: r = ballot; break;
    }
    D[l] = r;
  });
  return st;
}

int h_match(ExecCtx& x, const Inst& in, uint32_t m) {
  uint32_t g;
  int st = gather(x, m, in.e, &g);
  if (st == kFault) return st;
  const uint64_t* A = slot_ptr(x, in.a);
  const uint64_t wm = width_mask(in.dbits);
  uint64_t* D = slot_ptr_w(x, in.d);
  uint64_t* P = in.d2 == kNoSlot ? nullptr : slot_ptr_w(x, in.d2);
  uint32_t res[kLanes] = {};
  bool all[kLanes] = {};
  for_lanes(g, [&](int l) {
    uint32_t part = members(x, in.e, l, g);
    auto equal_to = [&](int j) {
      uint32_t s = 0;
      for_lanes(part, [&](int k) { s |= static_cast<uint32_t>((A[k] & wm) == (A[j] & wm)) << k; });
      return s;
    };
    all[l] = !part || equal_to(__builtin_ctz(part)) == part;
    res[l] = in.op == 0 ? equal_to(l) : (all[l] ? part : 0);
  });
  for_lanes(g, [&](int l) {
    D[l] = res[l];
    if (P) P[l] = all[l];
  });
  return st;
}

enum ReduxOp : uint8_t { rAdd, rMin, rMax, rAnd, rOr, rXor };

uint32_t redux_over(const Inst& in, const uint64_t* A, uint32_t part) {
  bool sgn = in.type == Ty::S32;
  uint32_t acc = in.op == rAnd ? 0xFFFFFFFFu : (in.op == rMin ? (sgn ? 0x7FFFFFFFu : 0xFFFFFFFFu) : (in.op == rMax && sgn ? 0x80000000u : 0));
  for_lanes(part, [&](int l) {
    uint32_t v = static_cast<uint32_t>(A[l]);
    switch (in.op) {
      case rAdd: acc += v; break;
      case rMin: acc = sgn ? static_cast<uint32_t>(std::min(static_cast<int32_t>(acc), static_cast<int32_t>(v))) : std::min(acc, v); break;
      case rMax: acc = sgn ? static_cast<uint32_t>(std::max(static_cast<int32_t>(acc), static_cast<int32_t>(v))) : std::max(acc, v); break;
      case rAnd: acc &= v; break;
      case rOr: acc |= v; break;
      case rXor: acc ^= v; break;
    }
  });
  return acc;
}

int h_redux(ExecCtx& x, const Inst& in, uint32_t m) {
  uint32_t g;
  int st = gather(x, m, in.e, &g);
  if (st == kFault) return st;
  const uint64_t* A = slot_ptr(x, in.a);
  uint64_t* D = slot_ptr_w(x, in.d);
  uint32_t acc[kLanes];
  for_lanes(g, [&](int l) {
    uint32_t part = members(x, in.e, l, g);
    int first = part ? __builtin_ctz(part) : l;  // lanes of one group share the result
    acc[l] = first < l && ((g >> first) & 1) && members(x, in.e, first, g) == part ? acc[first] : redux_over(in, A, part);
  });
  for_lanes(g, [&](int l) { D[l] = acc[l]; });
  return st;
}

int h_elect(ExecCtx& x, const Inst& in, uint32_t m) {
  uint32_t g;
  int st = gather(x, m, in.e, &g);
  if (st == kFault) return st;
  uint64_t* D = in.d == kNoSlot ? nullptr : slot_ptr_w(x, in.d);
  uint64_t* P = in.d2 == kNoSlot ? nullptr : slot_ptr_w(x, in.d2);
  for_lanes(g, [&](int l) {
    uint32_t part = members(x, in.e, l, g);
    int leader = part ? __builtin_ctz(part) : -1;
    if (D) D[l] = static_cast<uint32_t>(leader);
    if (P) P[l] = l == leader;
  });
  return st;
}

int h_activemask(ExecCtx& x, const Inst& in, uint32_t m) {
  uint64_t* D = slot_ptr_w(x, in.d);
  for_lanes(m, [&](int l) { D[l] = x.active; });
  return kNext;
}

void set_dests(DecodeCtx& dc, const ast::Operand& d) {
  Inst& in = dc.inst();
  if (d.kind == ast::Operand::Pair) {
    in.d = d.items[0].kind == ast::Operand::Sink ? kNoSlot : dc.dst_op(d.items[0]);
    in.d2 = d.items[1].kind == ast::Operand::Sink ? kNoSlot : dc.dst_op(d.items[1]);
  } else {
    in.d = dc.dst_op(d);
  }
}

bool decode_warp_sync_bar(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (dc.base() == "bar" && !dc.mods().empty() && dc.mods()[0] == "warp") {
    dc.take("warp");
    if (!dc.take("sync") || !dc.need_ops(1)) return dc.fail("bar.warp.sync needs a membermask");
    in.a = dc.src(0, Ty::B32);
    in.collective = true;
    in.fn = &h_warp_sync;
    return true;
  }
  return decode_bar(dc);
}

bool decode_shfl(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (!dc.take("sync")) return dc.fail("only shfl.sync is supported");
  int mode = dc.take_one_of({"up", "down", "bfly", "idx"});
  if (mode < 0 || !dc.take("b32") || !dc.need_ops(5)) return dc.fail("shfl.sync needs a mode, .b32 and 5 operands");
  in.op = static_cast<uint8_t>(mode);
  set_dests(dc, dc.op(0));
  in.a = dc.src(1, Ty::B32);
  in.b = dc.src(2, Ty::B32);
  in.c = dc.src(3, Ty::B32);
  in.e = dc.src(4, Ty::B32);
  in.collective = true;
  in.fn = &h_shfl;
  return true;
}

bool decode_vote(DecodeCtx& dc) {
  Inst& in = dc.inst();
  bool sync = dc.take("sync");
  int mode = dc.take_one_of({"all", "any", "uni", "ballot"});
  Ty t = dc.take_type();
  if (mode < 0 || (mode == kBallot ? t != Ty::B32 : t != Ty::Pred)) return dc.fail("vote needs .all/.any/.uni.pred or .ballot.b32");
  if (!dc.need_ops(sync ? 3 : 2)) return false;
  in.op = static_cast<uint8_t>(mode);
  in.d = dc.dst(0);
  bool neg;
  in.a = dc.pred_src(1, &neg);
  in.imm = neg;
  in.e = sync ? dc.src(2, Ty::B32) : dc.const_slot(0xFFFFFFFFu);
  in.collective = true;
  in.fn = &h_vote;
  return true;
}

bool decode_match(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (!dc.take("sync")) return dc.fail("match needs .sync");
  int mode = dc.take_one_of({"any", "all"});
  Ty t = dc.take_type();
  if (mode < 0 || (t != Ty::B32 && t != Ty::B64) || !dc.need_ops(3)) return dc.fail("match.sync needs .any/.all and .b32/.b64");
  in.op = static_cast<uint8_t>(mode);
  in.dbits = static_cast<uint8_t>(ty_bits(t));
  set_dests(dc, dc.op(0));
  in.a = dc.src(1, t);
  in.e = dc.src(2, Ty::B32);
  in.collective = true;
  in.fn = &h_match;
  return true;
}

bool decode_redux(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (!dc.take("sync")) return dc.fail("redux needs .sync");
  int op = dc.take_one_of({"add", "min", "max", "and", "or", "xor"});
  Ty t = dc.take_type();
  bool ok = op >= 0 && (op <= rMax ? (t == Ty::U32 || t == Ty::S32) : t == Ty::B32);
  if (!ok || !dc.need_ops(3)) return dc.fail("redux.sync needs add/min/max.u32/.s32 or and/or/xor.b32");
  in.op = static_cast<uint8_t>(op);
  in.type = t;
  in.d = dc.dst(0);
  in.a = dc.src(1, t);
  in.e = dc.src(2, Ty::B32);
  in.collective = true;
  in.fn = &h_redux;
  return true;
}

bool decode_elect(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (!dc.take("sync") || !dc.need_ops(2)) return dc.fail("elect.sync needs d|p, membermask");
  set_dests(dc, dc.op(0));
  in.e = dc.src(1, Ty::B32);
  in.collective = true;
  in.fn = &h_elect;
  return true;
}

bool decode_activemask(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (!dc.take("b32") || !dc.need_ops(1)) return dc.fail("activemask.b32 needs a destination");
  in.d = dc.dst(0);
  in.fn = &h_activemask;
  return true;
}

}  // namespace

int diverged_aligned_barrier(ExecCtx& x, uint32_t m, const std::string& what) {
  return raise_fault(x, FaultKind::Hazard, __builtin_ctz(m),
                     "barrier misuse: " + what + " by a diverged warp (lanes " + hex32(m) + " of live " +
                         hex32(x.w->live) + "); the .aligned form needs every thread of the warp");
}

void register_collective_family() {
  register_decoder("bar", &decode_warp_sync_bar);
  register_decoder("barrier", &decode_bar);
  register_decoder("shfl", &decode_shfl);
  register_decoder("vote", &decode_vote);
  register_decoder("match", &decode_match);
  register_decoder("redux", &decode_redux);
  register_decoder("elect", &decode_elect);
  register_decoder("activemask", &decode_activemask);
}

}  // namespace emu::ptx
