#include "timing/l2_cache.h"

#include <mutex>

#include "emu/engine.h"
#include "timing/h800_parameters.h"

namespace emu::ptx::timing {
namespace {

uint64_t mix(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdull;
  v ^= v >> 33;
  return v;
}

}  // namespace

uint64_t L2Cache::hash(uint64_t line) { return mix(line); }

L2Cache::L2Cache(uint64_t bytes) {
  sets_ = bytes / H800::kLineBytes / kWays;
  storage_.reset(new std::atomic<uint32_t>[sets_ * kWays + 16]);
  const uintptr_t p = reinterpret_cast<uintptr_t>(storage_.get());
  ways_ = storage_.get() + ((64 - p % 64) % 64) / sizeof(std::atomic<uint32_t>);
  victim_.reset(new std::atomic<uint8_t>[sets_]);
  for (auto& lock : locks_) lock.clear(std::memory_order_relaxed);
  clear();
}

void L2Cache::clear() {
  for (uint64_t i = 0; i < sets_ * kWays; ++i) ways_[i].store(0, std::memory_order_relaxed);
  for (uint64_t i = 0; i < sets_; ++i) victim_[i].store(0, std::memory_order_relaxed);
}

bool L2Cache::far_half(uint64_t addr) { return (mix(addr / H800::kLineBytes) >> 17) & 1; }

uint8_t L2Cache::access_line(uint64_t addr, uint8_t sectors) {
  const uint64_t line = addr / H800::kLineBytes;
  const uint64_t h = mix(line);
  const uint64_t set = h % sets_;
  const uint32_t tag = (static_cast<uint32_t>(h >> 36) | 1u) << 4;
  std::atomic<uint32_t>* w = &ways_[set * kWays];
  int way = find_way(w, tag);
  if (way >= 0) {
    if ((w[way].load(std::memory_order_relaxed) & sectors) == sectors) return sectors;
    return static_cast<uint8_t>(w[way].fetch_or(sectors, std::memory_order_relaxed) & sectors);
  }
  // A miss installs the line under its set's stripe lock, after looking again: of two threads
  // that miss the same line at once, the second finds the first one's fill (one DRAM read, one
  // way), as a second request merges with a miss in flight.
  std::atomic_flag& lock = locks_[set % kLockStripes];
  while (lock.test_and_set(std::memory_order_acquire)) {
  }
  uint8_t hit = 0;
  way = find_way(w, tag);
  if (way >= 0) {
    hit = static_cast<uint8_t>(w[way].fetch_or(sectors, std::memory_order_relaxed) & sectors);
  } else {
    const uint8_t k = victim_[set].fetch_add(1, std::memory_order_relaxed) % kWays;
    w[k].store(tag | sectors, std::memory_order_relaxed);
  }
  lock.clear(std::memory_order_release);
  return hit;
}

int L2Cache::find_way(const std::atomic<uint32_t>* w, uint32_t tag) {
  for (int i = 0; i < kWays; ++i)
    if ((w[i].load(std::memory_order_relaxed) & ~0xFu) == tag) return i;
  return -1;
}

L2Cache::RangeAccess L2Cache::access_range(uint64_t addr, uint64_t bytes, std::vector<uint64_t>* missed) {
  constexpr uint64_t kSector = H800::kSectorBytes, kLine = H800::kLineBytes;
  RangeAccess r;
  if (!bytes) return r;
  const uint64_t first = addr / kSector, last = (addr + bytes - 1) / kSector;
  for (uint64_t s = first; s <= last;) {
    const uint64_t line = s * kSector / kLine;
    uint8_t want = 0;
    for (; s <= last && s * kSector / kLine == line; ++s) want |= static_cast<uint8_t>(1u << (s % (kLine / kSector)));
    const int hits = __builtin_popcount(access_line(line * kLine, want));
    r.sectors += static_cast<uint64_t>(__builtin_popcount(want));
    r.hits += static_cast<uint64_t>(hits);
    if (missed && hits < __builtin_popcount(want)) missed->push_back(line);
  }
  return r;
}

L2Cache& L2Cache::of_device(int ordinal) {
  static std::mutex mu;
  static std::unique_ptr<L2Cache> caches[64];
  std::lock_guard<std::mutex> lock(mu);
  int i = ordinal >= 0 && ordinal < 64 ? ordinal : 0;
  if (!caches[i]) caches[i] = std::make_unique<L2Cache>(H800::kL2Bytes);
  return *caches[i];
}

}  // namespace emu::ptx::timing

namespace emu {

void note_l2_traffic(int device_ordinal, const void* address, size_t bytes) {
  ptx::timing::L2Cache::of_device(device_ordinal).access_range(reinterpret_cast<uint64_t>(address), bytes);
}

}  // namespace emu
