// cp.async.bulk (contiguous bulk copies), the bulk async-groups (cp.async.bulk.commit_group,
// cp.async.bulk.wait_group{.read}) and the decoding of every cp.async.bulk form; the tensor
// forms are in bulk_tensor.cpp.
//
// A global-to-shared copy reads global memory at issue, completes its bytes on the mbarrier
// at once and lands when that mbarrier's phase completes (exec/async_bulk.h). A
// shared-to-global copy reads shared memory and writes global memory at issue; its source
// stays protected against writes until its group is waited for.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decode/decode_ctx.h"
#include "exec/memory.h"
#include "exec/shared_checks.h"
#include "isa/bulk_copy.h"
#include "isa/lanes.h"
#include "isa/mbarrier.h"
#include "timing/block_timer.h"

namespace emu::ptx {

bool decode_bulk(DecodeCtx& dc);

namespace {

std::string hex_mask(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

}  // namespace

bool check_bulk_chunks(ExecCtx& x, const std::vector<uint32_t>& chunks, bool write, int lane, Block* target) {
  Block& b = target ? *target : *x.blk;
  if (!b.cp_pending_total && !(write && b.mma_pending_total)) return true;
  for (uint32_t c : chunks)
    if (!check_shared_hazard(x, c, 16, write, lane, &b)) return false;
  return true;
}

int deliver_bulk_load(ExecCtx& x, int lane, Block& dst, uint32_t mbar_off, PendingBulkLoad&& load, uint32_t bytes,
                      uint64_t landing) {
  MbarrierState* ms = find_mbarrier(dst, mbar_off);
  if (!ms)
    return raise_fault(x, FaultKind::Hazard, lane,
                       "bulk copy completes on an mbarrier that was never initialized (shared offset " +
                           std::to_string(mbar_off) +
                           (&dst == x.blk ? std::string() : " of CTA rank " + std::to_string(dst.rank)) + ")");
  if (!check_bulk_chunks(x, load.chunk_dst, true, lane, &dst)) return kFault;
  const bool own = &dst == x.blk;
  if (own && dst.checks) {
    // Racecheck records the copy's writes at issue; its readers acquire through the mbarrier.
    for (uint32_t c : load.chunk_dst) {
      checks_async_issue(x, c, 16, lane);
      checks_async_land(dst, x.thread_of(lane), x.pc, c, 16);
    }
  }
  load.mbar = mbar_off;
  load.line = x.prog->code[x.pc].line;
  queue_bulk_load(dst, std::move(load));
  if (x.timer) ms->ready_cycle = std::max(ms->ready_cycle, landing);
  ms->tx -= bytes;
  const uint32_t before = ms->phase;
  mbarrier_maybe_complete(dst, mbar_off, *ms);
  if (own && dst.checks) checks_mbarrier_arrive(dst, mbar_off, x.w->index, ms->phase != before);
  ++dst.mbarrier_updates;
  return kNext;
}

int complete_bulk_load(ExecCtx& x, int lane, uint64_t mbar_addr, PendingBulkLoad&& load, uint32_t bytes, Block* dst) {
  Access mb = translate(x, Space::Shared, mbar_addr, 8, true, lane);
  if (!mb.ptr) return kFault;
  Block& d = dst ? *dst : *x.blk;
  if (mb.blk != &d)
    return raise_fault(x, FaultKind::IllegalAddress, lane,
                       "bulk copy: its destination (CTA rank " + std::to_string(d.rank) + ") and its mbarrier (CTA rank " +
                           std::to_string(mb.blk->rank) + ") are in different CTAs");
  return deliver_bulk_load(x, lane, d, mb.shared_off, std::move(load), bytes, x.timer ? x.timer->bulk_copy(false) : 0);
}

int multicast_bulk_load(ExecCtx& x, int lane, uint32_t mask, uint64_t mbar_addr, PendingBulkLoad&& load, uint32_t bytes) {
  std::vector<Block*> targets;
  if (!multicast_targets(x, lane, mask, &targets)) return kFault;
  // The copy lands at the same CTA-relative offsets in every CTA of the mask and completes on
  // the mbarrier at the mbarrier's CTA-relative offset there.
  Access mb = translate(x, Space::Shared, mbar_addr, 8, true, lane);
  if (!mb.ptr) return kFault;
  const uint64_t landing = x.timer ? x.timer->bulk_copy(false) : 0;  // one read of L2 for every CTA
  for (Block* t : targets) {
    PendingBulkLoad copy = load;
    if (int st = deliver_bulk_load(x, lane, *t, mb.shared_off, std::move(copy), bytes, landing); st != kNext) return st;
  }
  return kNext;
}

bool multicast_targets(ExecCtx& x, int l, uint32_t mask, std::vector<Block*>* targets) {
  const Cluster& c = *x.blk->cluster;
  if (mask == 0) {
    raise_fault(x, FaultKind::IllegalInstruction, l, "multicast ctaMask 0x0 names no CTA");
    return false;
  }
  for (uint32_t m = mask; m; m &= m - 1) {
    const uint32_t rank = static_cast<uint32_t>(__builtin_ctz(m));
    if (rank >= c.size) {
      raise_fault(x, FaultKind::IllegalInstruction, l,
                  "multicast ctaMask " + hex_mask(mask) + " names CTA rank " + std::to_string(rank) +
                      ", outside the cluster of " + std::to_string(c.size) + " CTAs");
      return false;
    }
    Block* t = c.ctas[rank];
    if (t->finished) {
      raise_fault(x, FaultKind::IllegalAddress, l,
                  "multicast ctaMask " + hex_mask(mask) + " names CTA rank " + std::to_string(rank) + ", which has exited");
      return false;
    }
    targets->push_back(t);
  }
  return true;
}

int start_bulk_store(ExecCtx& x, int lane, PendingBulkStore&& store) {
  store.thread = x.thread_of(lane);
  store.group = 0;
  store.line = x.prog->code[x.pc].line;
  if (x.timer) x.timer->bulk_copy(true);
  queue_bulk_store(*x.blk, std::move(store));
  return kNext;
}

namespace {

enum BulkOp : uint8_t { kLoad, kStore, kPrefetchL2 };

int h_bulk(ExecCtx& x, const Inst& in, uint32_t m) {
  int st = kNext;
  for_lanes(m, [&](int l) {
    if (st != kNext) return;
    uint32_t size = static_cast<uint32_t>(R(x, in.c, l));
    if (size % 16 || size == 0) {
      st = raise_fault(x, FaultKind::MisalignedAddress, l,
                       "cp.async.bulk size " + std::to_string(size) + " is not a positive multiple of 16");
      return;
    }
    const bool load = in.op == kLoad;
    Access g = translate(x, Space::Global, R(x, load ? in.b : in.a, l) + static_cast<uint64_t>(load ? in.imm2 : in.imm),
                         size, !load && in.op == kStore, l, 16);
    if (!g.ptr) { st = kFault; return; }
    if (in.op == kPrefetchL2) return;
    if (x.timer) x.timer->bulk_range(R(x, load ? in.b : in.a, l) + static_cast<uint64_t>(load ? in.imm2 : in.imm), size);
    Access s = translate(x, Space::Shared, R(x, load ? in.a : in.b, l) + static_cast<uint64_t>(load ? in.imm : in.imm2),
                         size, load, l, 16);
    if (!s.ptr) { st = kFault; return; }
    if (!load && s.blk != x.blk) {
      st = raise_fault(x, FaultKind::IllegalAddress, l, "cp.async.bulk: a shared-to-global copy reads the CTA's own shared memory");
      return;
    }
    std::vector<uint32_t> chunks(size / 16);
    for (uint32_t i = 0; i < size / 16; ++i) chunks[i] = s.shared_off + 16 * i;
    if (load) {
      if (x.blk->checks) checks_global_read(x, g.ptr, size, l);
      PendingBulkLoad p;
      p.chunk_dst = std::move(chunks);
      p.data.assign(g.ptr, g.ptr + size);
      if (in.d2 == kNoSlot) {
        st = complete_bulk_load(x, l, R(x, in.e, l) + in.target, std::move(p), size, s.blk);
        return;
      }
      st = multicast_bulk_load(x, l, static_cast<uint16_t>(R(x, in.d2, l)), R(x, in.e, l) + in.target, std::move(p),
                               size);
    } else {
      if (!check_bulk_chunks(x, chunks, false, l)) { st = kFault; return; }
      if (x.blk->checks) checks_access(x, s.ptr, size, SharedAccess::Read, l, nullptr);
      std::memcpy(g.ptr, s.ptr, size);
      PendingBulkStore p;
      p.chunk_src = std::move(chunks);
      st = start_bulk_store(x, l, std::move(p));
    }
  });
  return st;
}

std::vector<uint32_t>& commits_of(Block& b) {
  if (b.bulk.commits.size() != b.L->nthreads) b.bulk.commits.assign(b.L->nthreads, 0);
  return b.bulk.commits;
}

int h_bulk_commit(ExecCtx& x, const Inst&, uint32_t m) {
  Block& b = *x.blk;
  auto& commits = commits_of(b);
  for_lanes(m, [&](int l) {
    uint32_t t = x.thread_of(l);
    ++commits[t];
    for (PendingBulkStore& s : b.bulk.stores)
      if (s.thread == t && s.group == 0) s.group = commits[t];
  });
  return kNext;
}

// wait_group{.read} N: every group but the N most recent is complete. Writes to global
// memory happen at issue, so .read and the full wait retire the same groups.
int h_bulk_wait(ExecCtx& x, const Inst& in, uint32_t m) {
  Block& b = *x.blk;
  if (b.bulk.stores.empty()) return kNext;
  auto& commits = commits_of(b);
  for_lanes(m, [&](int l) {
    uint32_t t = x.thread_of(l);
    uint32_t keep = static_cast<uint32_t>(in.imm);
    if (commits[t] > keep) retire_bulk_stores(b, t, commits[t] - keep);
  });
  return kNext;
}

}  // namespace

bool decode_bulk(DecodeCtx& dc) {
  Inst& in = dc.inst();
  if (dc.take("commit_group")) {
    in.fn = &h_bulk_commit;
    return dc.need_ops(0);
  }
  if (dc.take("wait_group")) {
    dc.take("read");
    if (!dc.need_ops(1) || dc.op(0).kind != ast::Operand::Int || dc.op(0).ival < 0 || dc.op(0).ival > 63)
      return dc.fail("cp.async.bulk.wait_group needs an immediate 0..63");
    in.imm = dc.op(0).ival;
    in.fn = &h_bulk_wait;
    return true;
  }
  if (dc.take("tensor")) return decode_bulk_tensor(dc);
  if (dc.take("reduce")) return dc.fail("only the tensor form of cp.reduce.async.bulk is supported");
  Space s = Space::Shared;
  if (dc.take("prefetch")) {
    if (!dc.take("L2") || dc.take_space() != Space::Global) return dc.fail("cp.async.bulk.prefetch needs .L2.global");
    bool hint = dc.take("L2::cache_hint");
    if (!dc.need_ops(hint ? 3 : 2) || !dc.address(0, &s)) return false;
    in.op = kPrefetchL2;
    in.c = dc.src(1, Ty::U32);
    if (hint) dc.src(2, Ty::B64);
    in.fn = &h_bulk;
    return true;
  }
  Space ds = dc.take_space();
  Space ss = dc.take_space();
  bool hint = dc.take("L2::cache_hint");
  if (ds == Space::Global && ss == Space::Shared && dc.take("bulk_group")) {
    if (!dc.need_ops(hint ? 4 : 3) || !dc.address(1, &s)) return false;
    in.b = in.a;
    in.imm2 = in.imm;
    if (!dc.address(0, &s)) return false;
    in.c = dc.src(2, Ty::U32);
    if (hint) dc.src(3, Ty::B64);
    in.op = kStore;
    in.fn = &h_bulk;
    return true;
  }
  bool mb = dc.take("mbarrier::complete_tx::bytes");
  if (ds != Space::Shared || ss != Space::Global || !mb)
    return dc.fail("cp.async.bulk needs .shared::cluster.global.mbarrier::complete_tx::bytes or .global.shared::cta.bulk_group");
  const bool multicast = dc.take("multicast::cluster");
  const size_t nops = 4 + (multicast ? 1 : 0) + (hint ? 1 : 0);
  if (!dc.need_ops(nops)) return false;
  if (!dc.address(3, &s)) return false;
  in.e = in.a;
  in.target = static_cast<uint32_t>(in.imm);
  if (!dc.address(1, &s)) return false;
  in.b = in.a;
  in.imm2 = in.imm;
  if (!dc.address(0, &s)) return false;
  in.c = dc.src(2, Ty::U32);
  if (multicast) in.d2 = dc.src(4, Ty::U16);  // ctaMask (this form writes no register)
  if (hint) dc.src(nops - 1, Ty::B64);
  in.op = kLoad;
  in.fn = &h_bulk;
  return true;
}

}  // namespace emu::ptx
