#include "allocation_table.h"

#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>

#include "device_model.h"
#include "peer_access.h"

namespace emu::rt {
namespace {

struct Table {
  std::mutex mu;
  std::map<uint64_t, Allocation> by_base;
  uint64_t device_in_use[kMaxDevices] = {};
};

Table& table() {
  static Table* t = new Table;  // outlives static destructors that free memory
  return *t;
}

bool overlaps(const Table& t, uint64_t base, uint64_t size) {
  auto it = t.by_base.lower_bound(base + size);
  if (it == t.by_base.begin()) return false;
  --it;
  return it->second.base + it->second.size > base;
}

bool counts_against_device(MemoryKind k) {
  return k == MemoryKind::Device || k == MemoryKind::Managed || k == MemoryKind::MappedDevice;
}

// Kinds cudaFree releases.
bool freed_by_cuda_free(MemoryKind k) { return k == MemoryKind::Device || k == MemoryKind::Managed; }

}  // namespace

bool allocate(MemoryKind kind, int device, size_t size, unsigned flags, void** out) {
  *out = nullptr;
  if (size == 0) return true;
  size_t rounded = (size + kDeviceAlignment - 1) / kDeviceAlignment * kDeviceAlignment;
  if (rounded < size) return false;
  Table& t = table();
  if (counts_against_device(kind)) {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.device_in_use[device] + rounded > kTotalGlobalMem) return false;
    t.device_in_use[device] += rounded;
  }
  void* p = std::aligned_alloc(kDeviceAlignment, rounded);
  std::lock_guard<std::mutex> lock(t.mu);
  if (p == nullptr) {
    if (counts_against_device(kind)) t.device_in_use[device] -= rounded;
    return false;
  }
  Allocation a;
  a.base = reinterpret_cast<uint64_t>(p);
  a.size = rounded;
  a.kind = kind;
  a.device = device;
  a.flags = flags;
  t.by_base[a.base] = a;
  *out = p;
  return true;
}

bool register_range(void* base, size_t size, int device, unsigned flags, MemoryKind kind) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  uint64_t b = reinterpret_cast<uint64_t>(base);
  if (size == 0 || overlaps(t, b, size)) return false;
  Allocation a;
  a.base = b;
  a.size = size;
  a.kind = kind;
  a.device = device;
  a.flags = flags;
  a.owned = false;
  t.by_base[b] = a;
  return true;
}

bool release(void* base, bool host_side, bool registered) {
  Table& t = table();
  void* to_free = nullptr;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.by_base.find(reinterpret_cast<uint64_t>(base));
    if (it == t.by_base.end()) return false;
    const Allocation& a = it->second;
    bool ok = registered ? a.kind == MemoryKind::RegisteredHost
              : host_side ? a.kind == MemoryKind::PinnedHost
                          : freed_by_cuda_free(a.kind);
    if (!ok) return false;
    if (counts_against_device(a.kind)) t.device_in_use[a.device] -= a.size;
    if (a.owned) to_free = base;
    t.by_base.erase(it);
  }
  std::free(to_free);
  return true;
}

bool add_mapping(void* base, size_t size, int device) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  uint64_t b = reinterpret_cast<uint64_t>(base);
  if (size == 0 || overlaps(t, b, size)) return false;
  if (t.device_in_use[device] + size > kTotalGlobalMem) return false;
  t.device_in_use[device] += size;
  Allocation a;
  a.base = b;
  a.size = size;
  a.kind = MemoryKind::MappedDevice;
  a.device = device;
  a.owned = false;
  t.by_base[b] = a;
  return true;
}

bool remove_mapping(void* base) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_base.find(reinterpret_cast<uint64_t>(base));
  if (it == t.by_base.end() || it->second.kind != MemoryKind::MappedDevice) return false;
  t.device_in_use[it->second.device] -= it->second.size;
  t.by_base.erase(it);
  return true;
}

bool covered(const void* addr, size_t len) {
  Table& t = table();
  uint64_t p = reinterpret_cast<uint64_t>(addr);
  const uint64_t end = p + len;
  if (end < p) return false;
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_base.upper_bound(p);
  if (it == t.by_base.begin()) return false;
  --it;
  if (p < it->second.base) return false;
  for (uint64_t reach = it->second.base + it->second.size; reach < end; reach = it->second.base + it->second.size) {
    ++it;
    if (it == t.by_base.end() || it->second.base != reach) return false;
  }
  return true;
}

bool find(const void* addr, size_t len, Allocation* out) {
  Table& t = table();
  uint64_t p = reinterpret_cast<uint64_t>(addr);
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_base.upper_bound(p);
  if (it == t.by_base.begin()) return false;
  --it;
  const Allocation& a = it->second;
  if (p < a.base || p + len > a.base + a.size || p + len < p) return false;
  if (out) *out = a;
  return true;
}

uint64_t device_bytes_in_use(int device) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.device_in_use[device];
}

void release_device(int device) {
  Table& t = table();
  std::vector<void*> to_free;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    for (auto it = t.by_base.begin(); it != t.by_base.end();) {
      if (it->second.device == device && freed_by_cuda_free(it->second.kind)) {
        t.device_in_use[device] -= it->second.size;
        to_free.push_back(reinterpret_cast<void*>(it->first));
        it = t.by_base.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (void* p : to_free) std::free(p);
}

std::vector<emu::MemRange> snapshot(int device, std::vector<emu::MemRange>* foreign) {
  bool reachable[kMaxDevices];
  for (int d = 0; d < kMaxDevices; ++d) reachable[d] = d < device_count() && peer_access_enabled(device, d);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::vector<emu::MemRange> out;
  out.reserve(t.by_base.size());
  for (const auto& [base, a] : t.by_base) {
    // Host, managed and module memory is reachable from every device; device memory from its
    // own device and from devices that enabled peer access to it.
    const bool device_owned = a.kind == MemoryKind::Device || a.kind == MemoryKind::MappedDevice;
    if (!device_owned || reachable[a.device]) {
      out.push_back({a.base, a.size});
    } else if (foreign) {
      foreign->push_back({a.base, a.size});
    }
  }
  return out;
}

}  // namespace emu::rt
