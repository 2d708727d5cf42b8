// Virtual memory management (what PyTorch's expandable segments use) over host memory:
// a reservation is an inaccessible anonymous mapping, a physical allocation a memfd, and
// mapping one into the other with access granted makes device memory of the emulator.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "driver_support.h"

namespace emu::drv {
namespace {

// Keeps one process-wide record of reserved address ranges and of the memory mapped into them,
// guarded by a single mutex. Reserving addresses and creating memory are independent steps;
// cuMemMap joins them, and cuMemSetAccess then opens the pages and registers them with the
// runtime. cuMemUnmap undoes both, and cuMemAddressFree refuses a range that still holds a
// mapping. Memory lives until its handles and its mappings are all gone, so a handle may be
// released while the memory is still mapped. Reservation and allocation sizes must be multiples of
// this constant, 2 << 20 = 2097152 bytes.
constexpr size_t kGranularity = size_t{2} << 20;

// Handles given to callers are pointers to this object. Both counts change only under Vmm::mu,
// while fd, size and device stay fixed once cuMemCreate returns.
struct Physical {
  int fd = -1;
  size_t size = 0;
  int device = 0;
  int refs = 1;  // the creating handle plus one per retain; the mappings hold the memory too
  int mappings = 0;
};

// One cuMemMap call, keyed in Vmm::mappings by its start address. The pointer to the memory is
// backed by one count in Physical::mappings.
struct Mapping {
  size_t size = 0;
  Physical* physical = nullptr;
  bool accessible = false;  // registered with the runtime as device memory
};

// Both maps are keyed by start address. Mappings never overlap, and each lies inside a single
// reservation; the neighbour lookups below depend on that.
struct Vmm {
  std::mutex mu;
  std::map<uintptr_t, size_t> reservations;
  std::map<uintptr_t, Mapping> mappings;
};

// The object is never deleted, so it remains usable by calls made while the process is shutting
// down.
Vmm& vmm() {
  static Vmm* v = new Vmm;
  return *v;
}

// A plain cast with no lookup, so the handle must be one that cuMemCreate or
// cuMemRetainAllocationHandle returned and that is still live.
Physical* as_physical(CUmemGenericAllocationHandle h) { return reinterpret_cast<Physical*>(h); }

// Call with Vmm::mu held, after lowering either count. The object may be gone on return, so p must
// not be used again.
void drop_if_unused(Physical* p) {
  if (p->refs == 0 && p->mappings == 0) {
    close(p->fd);
    delete p;
  }
}

bool inside_reservation(const Vmm& v, uintptr_t ptr, size_t size) {
  // upper_bound gives the first reservation starting beyond ptr, so the one before it is the only
  // one that can contain ptr. If there is none before it, ptr lies below every reservation.
  auto it = v.reservations.upper_bound(ptr);
  if (it == v.reservations.begin()) return false;
  --it;
  return ptr >= it->first && ptr + size <= it->first + it->second;
}

}  // namespace
}  // namespace emu::drv

using namespace emu::drv;

extern "C" {

CUresult CUDAAPI cuMemGetAllocationGranularity(size_t* granularity, const CUmemAllocationProp* prop,
                                               CUmemAllocationGranularity_flags option) {
  (void)option;
  if (granularity == nullptr || prop == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *granularity = kGranularity;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemAddressReserve(CUdeviceptr* ptr, size_t size, size_t alignment, CUdeviceptr addr,
                                     unsigned long long flags) {
  (void)addr;  // a hint only
  if (ptr == nullptr || size == 0 || flags != 0 || size % kGranularity != 0) return CUDA_ERROR_INVALID_VALUE;
  const size_t align = alignment > kGranularity ? alignment : kGranularity;
  // mmap promises only page alignment, so the request is enlarged by align and the excess trimmed.
  // For 4 MiB at 2 MiB alignment, 6 MiB are mapped; if they start at 0x7f0000100000, base becomes
  // 0x7f0000200000, and 1 MiB is returned at each end.
  void* raw = mmap(nullptr, size + align, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return CUDA_ERROR_OUT_OF_MEMORY;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t base = (start + align - 1) / align * align;
  if (base > start) munmap(raw, base - start);
  if (base + size < start + size + align) munmap(reinterpret_cast<void*>(base + size), start + size + align - base - size);
  Vmm& v = vmm();
  std::lock_guard<std::mutex> lock(v.mu);
  v.reservations[base] = size;
  *ptr = static_cast<CUdeviceptr>(base);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemAddressFree(CUdeviceptr ptr, size_t size) {
  Vmm& v = vmm();
  std::lock_guard<std::mutex> lock(v.mu);
  auto it = v.reservations.find(static_cast<uintptr_t>(ptr));
  // A reservation is freed whole: the address must be its start and the size must match exactly.
  if (it == v.reservations.end() || it->second != size) return CUDA_ERROR_INVALID_VALUE;
  // Mappings stay within one reservation, so the first one at or after its start settles whether
  // the range is empty.
  auto m = v.mappings.lower_bound(it->first);
  if (m != v.mappings.end() && m->first < it->first + size) return CUDA_ERROR_INVALID_VALUE;  // still mapped
  munmap(reinterpret_cast<void*>(ptr), size);
  v.reservations.erase(it);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemCreate(CUmemGenericAllocationHandle* handle, size_t size, const CUmemAllocationProp* prop,
                             unsigned long long flags) {
  if (handle == nullptr || prop == nullptr || flags != 0 || size == 0 || size % kGranularity != 0) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  if (prop->type != CU_MEM_ALLOCATION_TYPE_PINNED || prop->location.type != CU_MEM_LOCATION_TYPE_DEVICE) {
    return CUDA_ERROR_NOT_SUPPORTED;
  }
  int count = 0;
  cudaGetDeviceCount(&count);
  if (prop->location.id < 0 || prop->location.id >= count) return CUDA_ERROR_INVALID_DEVICE;
  int fd = memfd_create("hopper-emu-device-memory", MFD_CLOEXEC);
  if (fd < 0) return CUDA_ERROR_OUT_OF_MEMORY;
  // A new memfd has length zero, so it must be given its size before its pages can be used through
  // a mapping.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return CUDA_ERROR_OUT_OF_MEMORY;
  }
  auto* p = new Physical;
  p->fd = fd;
  p->size = size;
  p->device = prop->location.id;
  *handle = reinterpret_cast<CUmemGenericAllocationHandle>(p);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemRelease(CUmemGenericAllocationHandle handle) {
  if (handle == 0) return CUDA_ERROR_INVALID_VALUE;
  Vmm& v = vmm();
  std::lock_guard<std::mutex> lock(v.mu);
  Physical* p = as_physical(handle);
  // While mappings keep the object alive its handle count can already be zero; another release is
  // then refused instead of driving the count negative.
  if (p->refs <= 0) return CUDA_ERROR_INVALID_VALUE;
  --p->refs;
  drop_if_unused(p);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemMap(CUdeviceptr ptr, size_t size, size_t offset, CUmemGenericAllocationHandle handle,
                          unsigned long long flags) {
  if (handle == 0 || flags != 0 || size == 0) return CUDA_ERROR_INVALID_VALUE;
  Vmm& v = vmm();
  std::lock_guard<std::mutex> lock(v.mu);
  Physical* p = as_physical(handle);
  const auto base = static_cast<uintptr_t>(ptr);
  if (offset + size > p->size || !inside_reservation(v, base, size)) return CUDA_ERROR_INVALID_VALUE;
  // With no overlaps among existing mappings, two neighbours are enough to check: the next must
  // not start before the new end, and the previous must not reach past the new start.
  auto next = v.mappings.lower_bound(base);
  if (next != v.mappings.end() && next->first < base + size) return CUDA_ERROR_INVALID_VALUE;
  if (next != v.mappings.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size > base) return CUDA_ERROR_INVALID_VALUE;
  }
  // Inaccessible until cuMemSetAccess, as on the device.
  void* m = mmap(reinterpret_cast<void*>(base), size, PROT_NONE, MAP_SHARED | MAP_FIXED, p->fd,
                 static_cast<off_t>(offset));
  if (m == MAP_FAILED) return CUDA_ERROR_OUT_OF_MEMORY;
  // This count keeps the memory alive if the caller releases its handle right after mapping.
  ++p->mappings;
  v.mappings[base] = Mapping{size, p, false};
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemSetAccess(CUdeviceptr ptr, size_t size, const CUmemAccessDesc* desc, size_t count) {
  if (desc == nullptr || count == 0) return CUDA_ERROR_INVALID_VALUE;
  const emu::rt::EmuExportTable* rt = runtime_table();
  if (rt == nullptr) return CUDA_ERROR_NOT_INITIALIZED;
  bool read_write = false;
  for (size_t i = 0; i < count; ++i) {
    if (desc[i].location.type != CU_MEM_LOCATION_TYPE_DEVICE) return CUDA_ERROR_INVALID_VALUE;
    // The host pages have one protection for all devices, so a single descriptor asking for read
    // and write makes the whole range writable.
    read_write = read_write || desc[i].flags == CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
  }
  Vmm& v = vmm();
  std::lock_guard<std::mutex> lock(v.mu);
  const auto base = static_cast<uintptr_t>(ptr);
  // The range must be covered by mappings laid end to end.
  auto it = v.mappings.find(base);
  uintptr_t reach = base;
  // With 2 MiB mappings at base and base + 2 MiB, a 4 MiB request moves reach to base + 4 MiB and
  // passes; a gap between them stops the walk early and the call fails.
  for (auto m = it; m != v.mappings.end() && reach < base + size && m->first == reach; ++m) reach += m->second.size;
  if (it == v.mappings.end() || reach < base + size) return CUDA_ERROR_INVALID_VALUE;
  if (mprotect(reinterpret_cast<void*>(base), size, read_write ? PROT_READ | PROT_WRITE : PROT_READ) != 0) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  for (auto m = it; m != v.mappings.end() && m->first < base + size; ++m) {
    // A repeated call may change the protection, but a mapping already known to the runtime must
    // not be registered twice.
    if (m->second.accessible) continue;
    if (!rt->add_mapping(reinterpret_cast<void*>(m->first), m->second.size, m->second.physical->device)) {
      return CUDA_ERROR_OUT_OF_MEMORY;
    }
    // Set only after its own registration succeeds, so if a later mapping fails the flags still
    // match what the runtime knows.
    m->second.accessible = true;
  }
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemUnmap(CUdeviceptr ptr, size_t size) {
  const emu::rt::EmuExportTable* rt = runtime_table();
  Vmm& v = vmm();
  std::lock_guard<std::mutex> lock(v.mu);
  const auto base = static_cast<uintptr_t>(ptr);
  auto it = v.mappings.find(base);
  if (it == v.mappings.end()) return CUDA_ERROR_INVALID_VALUE;
  // Device work that may still use the memory finishes first.
  cudaDeviceSynchronize();
  while (it != v.mappings.end() && it->first < base + size) {
    // The runtime forgets the range before its pages are replaced. Mappings that never got access
    // were never registered.
    if (it->second.accessible && rt != nullptr) rt->remove_mapping(reinterpret_cast<void*>(it->first));
    Physical* p = it->second.physical;
    // Mapping inaccessible anonymous memory over the same addresses drops the shared pages yet
    // keeps the range occupied, so the reservation stays intact and can be mapped again.
    mmap(reinterpret_cast<void*>(it->first), it->second.size, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    --p->mappings;
    drop_if_unused(p);
    it = v.mappings.erase(it);
  }
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemRetainAllocationHandle(CUmemGenericAllocationHandle* handle, void* addr) {
  if (handle == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Vmm& v = vmm();
  std::lock_guard<std::mutex> lock(v.mu);
  const auto a = reinterpret_cast<uintptr_t>(addr);
  // Finds the mapping that contains addr, which may point anywhere inside it: the last one
  // starting at or below addr, provided addr lies before its end.
  auto it = v.mappings.upper_bound(a);
  if (it == v.mappings.begin()) return CUDA_ERROR_INVALID_VALUE;
  --it;
  if (a >= it->first + it->second.size) return CUDA_ERROR_INVALID_VALUE;
  // The returned handle is the same pointer as the original, with one more count, so it needs its
  // own cuMemRelease.
  ++it->second.physical->refs;
  *handle = reinterpret_cast<CUmemGenericAllocationHandle>(it->second.physical);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemGetAllocationPropertiesFromHandle(CUmemAllocationProp* prop,
                                                        CUmemGenericAllocationHandle handle) {
  if (prop == nullptr || handle == 0) return CUDA_ERROR_INVALID_VALUE;
  *prop = CUmemAllocationProp{};
  // These are constants because cuMemCreate accepts no other kind of memory; only the device
  // differs.
  prop->type = CU_MEM_ALLOCATION_TYPE_PINNED;
  prop->location.type = CU_MEM_LOCATION_TYPE_DEVICE;
  prop->location.id = as_physical(handle)->device;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemExportToShareableHandle(void*, CUmemGenericAllocationHandle, CUmemAllocationHandleType,
                                              unsigned long long) {
  return CUDA_ERROR_NOT_SUPPORTED;
}

CUresult CUDAAPI cuMemImportFromShareableHandle(CUmemGenericAllocationHandle*, void*, CUmemAllocationHandleType) {
  return CUDA_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
