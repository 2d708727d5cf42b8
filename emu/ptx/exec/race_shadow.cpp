#include "exec/race_shadow.h"

#include <algorithm>

namespace emu::ptx {

void RaceShadow::reset(uint32_t nwarps, uint32_t smem_bytes) {
  nwarps_ = nwarps;
  clocks_.assign(static_cast<size_t>(nwarps) * nwarps, 0);
  for (uint32_t w = 0; w < nwarps; ++w) vc(w)[w] = 1;
  cells_.assign(smem_bytes, Cell());
  readers_.clear();
  free_sets_.clear();
  for (auto& b : bars_) b.assign(nwarps, 0);
  mbars_.clear();
  fenced_.assign(clocks_.size(), 0);
  observed_.assign(clocks_.size(), 0);
  published_.clear();
  global_.clear();
}

void RaceShadow::global_read(uint32_t thread, uint32_t pc, uint64_t addr, uint32_t n, bool strong,
                             std::vector<RaceConflict>* out) {
  if (global_.empty()) return;
  const uint32_t warp = thread / 32;
  for (uint64_t a = addr; a < addr + n; ++a) {
    auto it = global_.find(a);
    RaceConflict r;
    if (it != global_.end() && !(strong && it->second.watomic) && check_read_cell(it->second, warp, &r)) {
      r.offset = a;
      r.global = true;
      r.thread = thread;
      r.pc = pc;
      out->push_back(r);
      return;
    }
  }
}

void RaceShadow::global_write(uint32_t thread, uint32_t pc, uint64_t addr, uint32_t n, uint64_t serial,
                              const uint8_t* old_bytes, const uint8_t* data, bool atomic,
                              std::vector<RaceConflict>* out) {
  const uint32_t warp = thread / 32;
  bool reported = false;
  for (uint32_t i = 0; i < n; ++i) {
    Cell& c = global_[addr + i];
    RaceConflict r;
    if (!reported) {
      if (!atomic && c.wclock && c.wserial == serial && c.wthread != thread && data && old_bytes[i] != data[i]) {
        r.kind = RaceKind::LaneOrder;
        r.prev_thread = c.wthread;
        r.prev_pc = c.wpc;
        reported = true;
      } else if (check_write_cell(c, warp, atomic, &r)) {
        reported = true;
      }
      if (reported) {
        r.offset = addr + i;
        r.global = true;
        r.thread = thread;
        r.pc = pc;
        out->push_back(r);
      }
    }
    set_write(c, thread, pc, atomic ? 0 : serial, atomic);
  }
}

void RaceShadow::join(uint32_t* into, const uint32_t* from) {
  for (uint32_t i = 0; i < nwarps_; ++i) into[i] = std::max(into[i], from[i]);
}

bool RaceShadow::check_write_cell(const Cell& c, uint32_t warp, bool atomic, RaceConflict* r) const {
  if (c.wclock && !(atomic && c.watomic) && !ordered(warp, c.wthread, c.wclock)) {
    r->kind = RaceKind::WriteWrite;
    r->prev_thread = c.wthread;
    r->prev_pc = c.wpc;
    return true;
  }
  if (c.rshared) {
    const ReadEpoch* rs = &readers_[static_cast<size_t>(c.rclock) * nwarps_];
    for (uint32_t u = 0; u < nwarps_; ++u)
      if (rs[u].clock && !ordered(warp, rs[u].thread, rs[u].clock)) {
        r->kind = RaceKind::ReadWrite;
        r->prev_thread = rs[u].thread;
        r->prev_pc = rs[u].pc;
        return true;
      }
  } else if (c.rclock && !ordered(warp, c.rthread, c.rclock)) {
    r->kind = RaceKind::ReadWrite;
    r->prev_thread = c.rthread;
    r->prev_pc = c.rpc;
    return true;
  }
  return false;
}

bool RaceShadow::check_read_cell(const Cell& c, uint32_t warp, RaceConflict* r) const {
  if (c.wclock && !ordered(warp, c.wthread, c.wclock)) {
    r->kind = RaceKind::WriteRead;
    r->prev_thread = c.wthread;
    r->prev_pc = c.wpc;
    return true;
  }
  return false;
}

void RaceShadow::add_read(Cell& c, uint32_t thread, uint32_t pc) {
  const uint32_t warp = thread / 32;
  const uint32_t now = clocks_[static_cast<size_t>(warp) * nwarps_ + warp];
  if (c.rshared) {
    readers_[static_cast<size_t>(c.rclock) * nwarps_ + warp] = {now, pc, thread};
    return;
  }
  if (!c.rclock || ordered(warp, c.rthread, c.rclock)) {
    c.rclock = now;
    c.rpc = pc;
    c.rthread = static_cast<uint16_t>(thread);
    return;
  }
  // A second, concurrent reader: keep a clock per warp.
  new_read_set(c)[warp] = {now, pc, thread};
}

RaceShadow::ReadEpoch* RaceShadow::new_read_set(Cell& c) {
  uint32_t set;
  if (!free_sets_.empty()) {
    set = free_sets_.back();
    free_sets_.pop_back();
    std::fill_n(readers_.begin() + static_cast<std::ptrdiff_t>(set) * nwarps_, nwarps_, ReadEpoch());
  } else {
    set = static_cast<uint32_t>(readers_.size() / nwarps_);
    readers_.resize(readers_.size() + nwarps_);
  }
  ReadEpoch* rs = &readers_[static_cast<size_t>(set) * nwarps_];
  // Keeping a single earlier read that is ordered before the new ones is redundant, not wrong.
  if (c.rclock) rs[c.rthread / 32] = {c.rclock, c.rpc, c.rthread};
  c.rshared = 1;
  c.rclock = set;
  return rs;
}

void RaceShadow::record_group_read(uint32_t first_warp, uint32_t count, uint32_t pc, uint32_t off, uint32_t n) {
  for (uint32_t i = off; i < off + n; ++i) {
    Cell& c = cells_[i];
    ReadEpoch* rs = c.rshared ? &readers_[static_cast<size_t>(c.rclock) * nwarps_] : new_read_set(c);
    for (uint32_t w = first_warp; w < first_warp + count; ++w)
      rs[w] = {clocks_[static_cast<size_t>(w) * nwarps_ + w], pc, w * 32};
  }
}

void RaceShadow::set_write(Cell& c, uint32_t thread, uint32_t pc, uint64_t serial, bool atomic) {
  const uint32_t warp = thread / 32;
  if (c.rshared) free_sets_.push_back(c.rclock);
  c.rshared = 0;
  c.rclock = 0;
  c.wclock = clocks_[static_cast<size_t>(warp) * nwarps_ + warp];
  c.wpc = pc;
  c.wthread = static_cast<uint16_t>(thread);
  c.wserial = serial;
  c.watomic = atomic;
}

void RaceShadow::read(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, std::vector<RaceConflict>* out) {
  const uint32_t warp = thread / 32;
  bool reported = false;
  for (uint32_t i = off; i < off + n; ++i) {
    Cell& c = cells_[i];
    RaceConflict r;
    if (!reported && check_read_cell(c, warp, &r)) {
      r.offset = i;
      r.thread = thread;
      r.pc = pc;
      out->push_back(r);
      reported = true;
    }
    add_read(c, thread, pc);
  }
}

void RaceShadow::write(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, uint64_t serial,
                       const uint8_t* old_bytes, const uint8_t* data, std::vector<RaceConflict>* out) {
  const uint32_t warp = thread / 32;
  bool reported = false;
  for (uint32_t i = 0; i < n; ++i) {
    Cell& c = cells_[off + i];
    RaceConflict r;
    if (!reported) {
      if (c.wclock && c.wserial == serial && c.wthread != thread && data && old_bytes[i] != data[i]) {
        r.kind = RaceKind::LaneOrder;
        r.prev_thread = c.wthread;
        r.prev_pc = c.wpc;
        reported = true;
      } else if (check_write_cell(c, warp, false, &r)) {
        reported = true;
      }
      if (reported) {
        r.offset = off + i;
        r.thread = thread;
        r.pc = pc;
        out->push_back(r);
      }
    }
    set_write(c, thread, pc, serial, false);
  }
}

void RaceShadow::atomic(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, std::vector<RaceConflict>* out) {
  const uint32_t warp = thread / 32;
  bool reported = false;
  for (uint32_t i = off; i < off + n; ++i) {
    Cell& c = cells_[i];
    RaceConflict r;
    if (!reported && check_write_cell(c, warp, true, &r)) {
      r.offset = i;
      r.thread = thread;
      r.pc = pc;
      out->push_back(r);
      reported = true;
    }
    set_write(c, thread, pc, 0, true);
  }
}

void RaceShadow::check_write(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, std::vector<RaceConflict>* out) {
  const uint32_t warp = thread / 32;
  for (uint32_t i = off; i < off + n; ++i) {
    RaceConflict r;
    if (check_write_cell(cells_[i], warp, false, &r)) {
      r.offset = i;
      r.thread = thread;
      r.pc = pc;
      out->push_back(r);
      return;
    }
  }
}

void RaceShadow::check_strong_read(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n,
                                   std::vector<RaceConflict>* out) {
  const uint32_t warp = thread / 32;
  for (uint32_t i = off; i < off + n; ++i) {
    const Cell& c = cells_[i];
    RaceConflict r;
    if (!c.watomic && check_read_cell(c, warp, &r)) {
      r.offset = i;
      r.thread = thread;
      r.pc = pc;
      out->push_back(r);
      return;
    }
  }
}

void RaceShadow::fence(uint32_t warp) {
  uint32_t* seen = &observed_[static_cast<size_t>(warp) * nwarps_];
  join(vc(warp), seen);
  std::fill_n(seen, nwarps_, 0);
  std::copy_n(vc(warp), nwarps_, &fenced_[static_cast<size_t>(warp) * nwarps_]);
  tick(warp);
}

void RaceShadow::strong_store(uint32_t warp, uint64_t sync_key, bool release) {
  std::vector<uint32_t>& p = published_[sync_key];
  if (p.empty()) p.assign(nwarps_, 0);
  if (release) {
    join(p.data(), vc(warp));
    tick(warp);
  } else {
    join(p.data(), &fenced_[static_cast<size_t>(warp) * nwarps_]);
  }
}

void RaceShadow::strong_load(uint32_t warp, uint64_t sync_key, bool acquire) {
  auto it = published_.find(sync_key);
  if (it == published_.end()) return;
  join(acquire ? vc(warp) : &observed_[static_cast<size_t>(warp) * nwarps_], it->second.data());
}

void RaceShadow::check_read(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n, std::vector<RaceConflict>* out) {
  const uint32_t warp = thread / 32;
  for (uint32_t i = off; i < off + n; ++i) {
    RaceConflict r;
    if (check_read_cell(cells_[i], warp, &r)) {
      r.offset = i;
      r.thread = thread;
      r.pc = pc;
      out->push_back(r);
      return;
    }
  }
}

void RaceShadow::record_write(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n) {
  for (uint32_t i = off; i < off + n; ++i) set_write(cells_[i], thread, pc, 0, false);
}

void RaceShadow::record_read(uint32_t thread, uint32_t pc, uint32_t off, uint32_t n) {
  for (uint32_t i = off; i < off + n; ++i) add_read(cells_[i], thread, pc);
}

void RaceShadow::barrier_release(uint32_t id, uint32_t warp) {
  join(bars_[id].data(), vc(warp));
  tick(warp);
}

void RaceShadow::barrier_acquire(uint32_t id, uint32_t warp) { join(vc(warp), bars_[id].data()); }

void RaceShadow::barrier_clear(uint32_t id) { std::fill(bars_[id].begin(), bars_[id].end(), 0); }

RaceShadow::SyncClock& RaceShadow::mbar(uint32_t off) {
  for (SyncClock& s : mbars_)
    if (s.off == off) return s;
  mbars_.push_back({off, std::vector<uint32_t>(nwarps_, 0), std::vector<uint32_t>(nwarps_, 0)});
  return mbars_.back();
}

void RaceShadow::mbarrier_init(uint32_t off) {
  SyncClock& s = mbar(off);
  std::fill(s.pending.begin(), s.pending.end(), 0);
  std::fill(s.done.begin(), s.done.end(), 0);
}

void RaceShadow::mbarrier_release(uint32_t off, uint32_t warp) {
  join(mbar(off).pending.data(), vc(warp));
  tick(warp);
}

void RaceShadow::mbarrier_phase_complete(uint32_t off) {
  SyncClock& s = mbar(off);
  join(s.done.data(), s.pending.data());
  std::fill(s.pending.begin(), s.pending.end(), 0);
}

void RaceShadow::mbarrier_acquire(uint32_t off, uint32_t warp) { join(vc(warp), mbar(off).done.data()); }

}  // namespace emu::ptx
