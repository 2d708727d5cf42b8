#include "exec/device_heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

namespace emu::ptx {
namespace {

// First fit over the free blocks, which are merged with their neighbours on free.
class Heap {
 public:
  Heap() {
    base_ = static_cast<uint8_t*>(std::aligned_alloc(256, kDeviceHeapBytes));
    std::memset(base_, 0, kDeviceHeapBytes);
    free_[0] = kDeviceHeapBytes;
  }
  MemRange range() const { return {reinterpret_cast<uint64_t>(base_), kDeviceHeapBytes}; }

  uint64_t allocate(uint64_t size) {
    uint64_t need = (std::max<uint64_t>(size, 1) + 15) & ~uint64_t{15};
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->second < need) continue;
      uint64_t at = it->first, left = it->second - need;
      free_.erase(it);
      if (left) free_[at + need] = left;
      used_[at] = need;
      return reinterpret_cast<uint64_t>(base_) + at;
    }
    return 0;
  }

  bool release(uint64_t p) {
    uint64_t b = reinterpret_cast<uint64_t>(base_);
    std::lock_guard<std::mutex> g(mu_);
    auto u = p >= b ? used_.find(p - b) : used_.end();
    if (u == used_.end()) return false;
    uint64_t at = u->first, size = u->second;
    used_.erase(u);
    auto next = free_.lower_bound(at);
    if (next != free_.end() && next->first == at + size) {
      size += next->second;
      next = free_.erase(next);
    }
    if (next != free_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == at) {
        prev->second += size;
        return true;
      }
    }
    free_[at] = size;
    return true;
  }

 private:
  uint8_t* base_ = nullptr;
  std::mutex mu_;
  std::map<uint64_t, uint64_t> free_;  // offset -> bytes
  std::map<uint64_t, uint64_t> used_;  // offset -> bytes
};

Heap& heap() {
  static Heap* h = new Heap;  // never destroyed: launches may run during static destruction
  return *h;
}

}  // namespace

MemRange device_heap_range() { return heap().range(); }
uint64_t device_malloc(uint64_t size) { return heap().allocate(size); }
bool device_free(uint64_t p) { return heap().release(p); }

}  // namespace emu::ptx
