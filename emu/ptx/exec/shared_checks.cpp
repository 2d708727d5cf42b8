#include "exec/shared_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu::ptx {
namespace {

constexpr size_t kMaxFindings = 8;

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string dim(const Dim3& d) {
  return "(" + std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z) + ")";
}

std::string site(const Block& b, uint32_t thread, uint32_t pc) {
  const Program& P = *b.L->prog;
  std::string text = P.texts[P.code[pc].text];
  if (text.size() > 96) text = text.substr(0, 90) + " ...";
  return "thread " + dim(thread_index(*b.L, thread)) + " (warp " + std::to_string(thread / 32) + "), PTX line " +
         std::to_string(P.code[pc].line) + ": " + text;
}

// Whether to describe a finding: once per (kind, instruction pair), the first few of them.
bool new_finding(SharedChecks& c, uint64_t key) {
  if (!c.keys.insert(key).second) return false;
  if (c.findings.size() >= kMaxFindings) {
    ++c.suppressed;
    return false;
  }
  return true;
}

void report_conflicts(Block& b) {
  SharedChecks& c = *b.checks;
  for (const RaceConflict& r : c.conflicts) {
    uint64_t key = (static_cast<uint64_t>(r.kind) << 62) | (static_cast<uint64_t>(r.pc) << 31) | r.prev_pc;
    if (!new_finding(c, key)) continue;
    const char* what = r.kind == RaceKind::WriteWrite  ? "write after write"
                       : r.kind == RaceKind::ReadWrite ? "write after read"
                       : r.kind == RaceKind::WriteRead ? "read after write"
                                                       : "lanes of one instruction store different values";
    std::string s = std::string("racecheck: ") + what + (r.global ? " on global byte " : " on shared byte ") +
                    hex(r.offset);
    s += r.kind == RaceKind::LaneOrder ? " (the result depends on lane order)"
                                       : ", not ordered by any synchronisation";
    s += "\n    " + site(b, r.thread, r.pc) + "\n    " + site(b, r.prev_thread, r.prev_pc);
    c.findings.push_back(std::move(s));
  }
  c.conflicts.clear();
}

void report_uninitialized(Block& b, uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, int64_t first) {
  SharedChecks& c = *b.checks;
  if (!new_finding(c, (3ull << 62) | (1ull << 61) | pc)) return;
  c.findings.push_back("initcheck: " + std::to_string(n) + "-byte shared read at offset " + hex(off) +
                       " of memory the block never wrote (first unwritten byte " + hex(static_cast<uint64_t>(first)) +
                       ")\n    " + site(b, thread, pc));
}

// The global range holding [p, p + n), or null (local frames, kernel parameters).
const MemRange* global_range(ExecCtx& x, const uint8_t* p, uint32_t n) {
  const uint64_t a = reinterpret_cast<uintptr_t>(p);
  const auto& rs = x.L->ranges;
  size_t h = x.w->range_hint;  // the range of the warp's last global access
  if (h >= rs.size() || a < rs[h].base || a - rs[h].base >= rs[h].size) {
    auto it = std::upper_bound(rs.begin(), rs.end(), a, [](uint64_t v, const MemRange& r) { return v < r.base; });
    if (it == rs.begin()) return nullptr;
    h = static_cast<size_t>(it - rs.begin()) - 1;
  }
  const MemRange& r = rs[h];
  return a >= r.base && a + n <= r.base + r.size ? &r : nullptr;
}

// Racecheck of global memory within the block.
void global_racecheck(ExecCtx& x, const uint8_t* p, uint32_t n, SharedAccess kind, int lane, const uint8_t* data,
                      uint8_t order) {
  SharedChecks& c = *x.blk->checks;
  const uint64_t a = reinterpret_cast<uintptr_t>(p);
  const uint32_t thread = x.thread_of(lane), warp = x.w->index;
  const bool strong = order & kOrderStrong;
  if (kind == SharedAccess::Read) {
    c.shadow.global_read(thread, x.pc, a, n, strong, &c.conflicts);
    if (strong) c.shadow.strong_load(warp, RaceShadow::kGlobalKey | a / 4, order & kOrderAcquire);
  } else {
    if (strong && kind == SharedAccess::Atomic)
      c.shadow.strong_load(warp, RaceShadow::kGlobalKey | a / 4, order & kOrderAcquire);
    const uint64_t serial = (x.w->steps << 5 | x.w->index) + 1;
    c.shadow.global_write(thread, x.pc, a, n, serial, p, data, strong, &c.conflicts);
    if (strong) c.shadow.strong_store(warp, RaceShadow::kGlobalKey | a / 4, order & kOrderRelease);
  }
  if (!c.conflicts.empty()) report_conflicts(*x.blk);
}

// Initcheck of device allocations that carry a written-bytes shadow: reads check, writes mark.
void global_initcheck(ExecCtx& x, const MemRange& r, const uint8_t* p, uint32_t n, SharedAccess kind, int lane) {
  const uint64_t a = reinterpret_cast<uintptr_t>(p);
  if (!r.initialized) return;
  uint8_t* shadow = r.initialized + (a - r.base);
  if (kind != SharedAccess::Write) {
    for (uint32_t i = 0; i < n; ++i)
      if (!__atomic_load_n(shadow + i, __ATOMIC_RELAXED)) {
        Block& b = *x.blk;
        if (new_finding(*b.checks, (3ull << 62) | (1ull << 60) | x.pc))
          b.checks->findings.push_back("initcheck: " + std::to_string(n) + "-byte global read at " + hex(a) +
                                       " of device memory never written or copied to (offset " +
                                       hex(a - r.base + i) + " of the " + std::to_string(r.size) +
                                       "-byte allocation at " + hex(r.base) + ")\n    " +
                                       site(b, x.thread_of(lane), x.pc));
        break;
      }
  }
  if (kind != SharedAccess::Read)
    for (uint32_t i = 0; i < n; ++i) __atomic_store_n(shadow + i, 1, __ATOMIC_RELAXED);
}

}  // namespace

void checks_global_read(ExecCtx& x, const uint8_t* p, uint32_t n, int lane) {
  SharedChecks& c = *x.blk->checks;
  const MemRange* r = global_range(x, p, n);
  if (!r) return;
  if (c.init) global_initcheck(x, *r, p, n, SharedAccess::Read, lane);
  if (c.race) global_racecheck(x, p, n, SharedAccess::Read, lane, nullptr, 0);
}

void checks_begin_block(Block& b, const LaunchChecks& lc) {
  if (!lc.racecheck && !lc.initcheck) {
    b.checks = nullptr;
    return;
  }
  if (!b.checks_storage) b.checks_storage = std::make_shared<SharedChecks>();
  SharedChecks& c = *b.checks_storage;
  b.checks = &c;
  c.race = lc.racecheck;
  c.init = lc.initcheck;
  if (c.race) c.shadow.reset(b.L->nwarps, b.L->smem_size);
  if (c.init) c.written.reset(b.L->smem_size);
  c.conflicts.clear();
  c.findings.clear();
  c.keys.clear();
  c.suppressed = 0;
}

bool checks_end_block(Block& b) {
  if (!b.checks || b.checks->findings.empty()) return b.fault == FaultKind::None;
  SharedChecks& c = *b.checks;
  const uint64_t n = c.findings.size() + c.suppressed;
  std::string s = std::to_string(n) + " shared-memory finding" + (n == 1 ? "" : "s") + " in block " + dim(b.idx);
  for (const std::string& f : c.findings) s += "\n  " + f;
  if (c.suppressed) s += "\n  (" + std::to_string(c.suppressed) + " more pairs of instructions not shown)";
  if (b.fault != FaultKind::None) {
    b.report += "\n  also: " + s;
  } else {
    b.fault = FaultKind::Hazard;
    b.report = "emulated device fault in kernel " + b.L->fn->name + ": " + s;
  }
  return false;
}

void checks_access(ExecCtx& x, const uint8_t* p, uint32_t n, SharedAccess kind, int lane, const uint8_t* data,
                   uint8_t order) {
  Block& b = *x.blk;
  const uint8_t* base = b.smem.data();
  SharedChecks& c = *b.checks;
  if (p < base || p >= base + b.smem.size()) {
    const MemRange* r = global_range(x, p, n);
    if (!r) return;
    if (c.init) global_initcheck(x, *r, p, n, kind, lane);
    if (c.race) global_racecheck(x, p, n, kind, lane, data, order);
    return;
  }
  const uint32_t off = static_cast<uint32_t>(p - base);
  const uint32_t thread = x.thread_of(lane);
  if (c.init) {
    if (kind != SharedAccess::Write) {
      int64_t first = c.written.first_unwritten(off, n);
      if (first >= 0) report_uninitialized(b, thread, x.pc, off, n, first);
    }
    if (kind != SharedAccess::Read) c.written.mark(off, n);
  }
  if (c.race && (order & kOrderStrong)) {
    const uint32_t warp = x.w->index;
    if (kind == SharedAccess::Read) {
      c.shadow.check_strong_read(thread, x.pc, off, n, &c.conflicts);
      c.shadow.strong_load(warp, off / 4, order & kOrderAcquire);
    } else {
      if (kind == SharedAccess::Atomic) c.shadow.strong_load(warp, off / 4, order & kOrderAcquire);
      c.shadow.atomic(thread, x.pc, off, n, &c.conflicts);
      c.shadow.strong_store(warp, off / 4, order & kOrderRelease);
    }
    if (!c.conflicts.empty()) report_conflicts(b);
  } else if (c.race) {
    switch (kind) {
      case SharedAccess::Read: c.shadow.read(thread, x.pc, off, n, &c.conflicts); break;
      case SharedAccess::Write: {
        const uint64_t serial = (x.w->steps << 5 | x.w->index) + 1;
        c.shadow.write(thread, x.pc, off, n, serial, p, data, &c.conflicts);
        break;
      }
      case SharedAccess::Atomic: c.shadow.atomic(thread, x.pc, off, n, &c.conflicts); break;
    }
    if (!c.conflicts.empty()) report_conflicts(b);
  }
}

void checks_store(ExecCtx& x, const uint8_t* p, int esz, int n, const uint32_t* el, int lane, uint8_t order) {
  uint8_t data[64];
  const int bytes = std::min(esz * n, 64);
  for (int i = 0; i < n && (i + 1) * esz <= bytes; ++i) {
    uint64_t v = x.r[static_cast<size_t>(el[i]) * kLanes + lane];
    std::memcpy(data + i * esz, &v, static_cast<size_t>(esz));
  }
  checks_access(x, p, static_cast<uint32_t>(bytes), SharedAccess::Write, lane, data, order);
}

void checks_fence(ExecCtx& x) {
  if (x.blk->checks->race) x.blk->checks->shadow.fence(x.w->index);
}

void checks_async_issue(ExecCtx& x, uint32_t off, uint32_t n, int lane) {
  SharedChecks& c = *x.blk->checks;
  if (!c.race) return;
  c.shadow.check_write(x.thread_of(lane), x.pc, off, n, &c.conflicts);
  if (!c.conflicts.empty()) report_conflicts(*x.blk);
}

void checks_async_land(Block& b, uint32_t thread, uint32_t pc, uint32_t off, uint32_t n) {
  SharedChecks& c = *b.checks;
  if (c.init) c.written.mark(off, n);
  if (c.race) c.shadow.record_write(thread, pc, off, n);
}

void checks_matrix(ExecCtx& x, const uint32_t* rows, int nrows, bool store) {
  Block& b = *x.blk;
  SharedChecks& c = *b.checks;
  for (int l = 0; l < nrows; ++l) {
    const uint32_t thread = x.thread_of(l);
    if (c.init) {
      if (store) {
        c.written.mark(rows[l], 16);
      } else {
        int64_t first = c.written.first_unwritten(rows[l], 16);
        if (first >= 0) report_uninitialized(b, thread, x.pc, rows[l], 16, first);
      }
    }
    if (c.race) {
      if (store) c.shadow.write(thread, x.pc, rows[l], 16, 0, nullptr, nullptr, &c.conflicts);
      else c.shadow.read(thread, x.pc, rows[l], 16, &c.conflicts);
    }
  }
  if (!c.conflicts.empty()) report_conflicts(b);
}

void checks_mma_issue(ExecCtx& x, uint32_t g, uint32_t pc, uint32_t lo, uint32_t hi) {
  SharedChecks& c = *x.blk->checks;
  if (!c.race) return;
  for (uint32_t i = 0; i < 4; ++i) c.shadow.check_read((g * 4 + i) * 32, pc, lo, hi - lo, &c.conflicts);
  if (!c.conflicts.empty()) report_conflicts(*x.blk);
}

void checks_mma_retire(ExecCtx& x, uint32_t g, uint32_t pc, uint32_t lo, uint32_t hi) {
  Block& b = *x.blk;
  SharedChecks& c = *b.checks;
  if (c.init) {
    int64_t first = c.written.first_unwritten(lo, hi - lo);
    if (first >= 0) report_uninitialized(b, g * 128, pc, lo, hi - lo, first);
  }
  if (c.race) c.shadow.record_group_read(g * 4, 4, pc, lo, hi - lo);
}

void checks_barrier_arrive(Block& b, uint32_t id, uint32_t warp) {
  if (b.checks->race) b.checks->shadow.barrier_release(id, warp);
}

void checks_barrier_acquire(Block& b, uint32_t id, uint32_t warp) {
  if (b.checks->race) b.checks->shadow.barrier_acquire(id, warp);
}

void checks_barrier_done(Block& b, uint32_t id) {
  if (b.checks->race) b.checks->shadow.barrier_clear(id);
}

void checks_mbarrier_init(Block& b, uint32_t off) {
  SharedChecks& c = *b.checks;
  if (c.init) c.written.mark(off, 8);
  if (c.race) c.shadow.mbarrier_init(off);
}

void checks_mbarrier_arrive(Block& b, uint32_t off, uint32_t warp, bool phase_completed) {
  SharedChecks& c = *b.checks;
  if (!c.race) return;
  c.shadow.mbarrier_release(off, warp);
  if (phase_completed) c.shadow.mbarrier_phase_complete(off);
}

void checks_mbarrier_acquire(Block& b, uint32_t off, uint32_t warp) {
  if (b.checks->race) b.checks->shadow.mbarrier_acquire(off, warp);
}

}  // namespace emu::ptx
