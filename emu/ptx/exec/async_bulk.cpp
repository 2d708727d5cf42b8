#include "exec/async_bulk.h"

#include <cstdio>
#include <cstring>

#include "exec/state.h"

namespace emu::ptx {
namespace {

constexpr uint32_t kChunk = 16;

void mark_pending_write(Block& b, uint32_t off, int delta) {
  for (uint32_t g = off / 4; g < (off + kChunk) / 4; ++g) b.cp_shadow[g] = static_cast<uint16_t>(b.cp_shadow[g] + delta);
  b.cp_pending_total = static_cast<uint32_t>(static_cast<int>(b.cp_pending_total) + delta);
}

void mark_pending_read(Block& b, uint32_t off, int delta) {
  for (uint32_t i = off; i < off + kChunk; ++i) b.mma_shadow[i] = static_cast<uint16_t>(b.mma_shadow[i] + delta);
  b.mma_pending_total = static_cast<uint32_t>(static_cast<int>(b.mma_pending_total) + delta);
}

bool overlaps(const std::vector<uint32_t>& chunks, uint32_t off, uint32_t n) {
  for (uint32_t c : chunks)
    if (c < off + n && off < c + kChunk) return true;
  return false;
}

std::string hex(uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

}  // namespace

void queue_bulk_load(Block& b, PendingBulkLoad&& load) {
  for (uint32_t c : load.chunk_dst) mark_pending_write(b, c, +1);
  b.bulk.loads.push_back(std::move(load));
}

void land_bulk_loads(Block& b, uint32_t mbar) {
  auto& v = b.bulk.loads;
  size_t keep = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    PendingBulkLoad& p = v[i];
    if (p.mbar != mbar) {
      if (keep != i) v[keep] = std::move(p);
      ++keep;
      continue;
    }
    for (size_t c = 0; c < p.chunk_dst.size(); ++c) {
      std::memcpy(b.smem.data() + p.chunk_dst[c], p.data.data() + c * kChunk, kChunk);
      mark_pending_write(b, p.chunk_dst[c], -1);
    }
  }
  v.resize(keep);
}

void queue_bulk_store(Block& b, PendingBulkStore&& store) {
  for (uint32_t c : store.chunk_src) mark_pending_read(b, c, +1);
  b.bulk.stores.push_back(std::move(store));
}

void retire_bulk_stores(Block& b, uint32_t thread, uint32_t newest_retired) {
  auto& v = b.bulk.stores;
  size_t keep = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    PendingBulkStore& s = v[i];
    if (s.thread != thread || s.group == 0 || s.group > newest_retired) {
      if (keep != i) v[keep] = std::move(s);
      ++keep;
      continue;
    }
    for (uint32_t c : s.chunk_src) mark_pending_read(b, c, -1);
  }
  v.resize(keep);
}

std::string bulk_load_overlapping(const Block& b, uint32_t off, uint32_t n) {
  for (const PendingBulkLoad& p : b.bulk.loads)
    if (overlaps(p.chunk_dst, off, n))
      return "the bulk copy into it issued at PTX line " + std::to_string(p.line) +
             " is pending (wait for the phase of the mbarrier at shared offset " + hex(p.mbar) + " to complete first)";
  return {};
}

std::string bulk_store_overlapping(const Block& b, uint32_t off, uint32_t n) {
  for (const PendingBulkStore& s : b.bulk.stores)
    if (overlaps(s.chunk_src, off, n))
      return "the bulk copy from it issued at PTX line " + std::to_string(s.line) + " by thread " +
             std::to_string(s.thread) + " may still be reading it (wait with cp.async.bulk.wait_group.read first)";
  return {};
}

}  // namespace emu::ptx
