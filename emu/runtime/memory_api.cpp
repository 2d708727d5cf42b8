// Allocation, pinned and registered host memory, memory pools and pointer attributes.
#include <cuda_runtime_api.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "allocation_table.h"
#include "api_support.h"
#include "capture_state.h"
#include "stream_table.h"

namespace emu::rt {
namespace {

// The one memory pool of each device: the default pool that stream-ordered allocation uses.
struct MemPool {
  int device = 0;
  // Kept for the attribute calls alone: no allocation or free in this code reads it.
  uint64_t release_threshold = 0;
  // Highest device_bytes_in_use figure sampled after a stream allocation since the last reset. It
  // answers for both the used and the reserved high watermark.
  uint64_t used_high = 0;
  // Indexed by attribute value minus one, since the three reuse attributes are numbered 1 to 3.
  // All start enabled, and the values are only stored and read back.
  int reuse_flags[3] = {1, 1, 1};
};

// The array is built once, on first use, and is not deleted, so a pool's address can serve as its
// public handle for the life of the process. The device must already be in range, as the index is
// not checked.
MemPool* default_pool(int device) {
  static MemPool* pools = [] {
    auto* p = new MemPool[kMaxDevices];
    for (int d = 0; d < kMaxDevices; ++d) p[d].device = d;
    return p;
  }();
  return &pools[device];
}

// Turns a handle back into a pool by comparing addresses and never dereferences it, so a null or
// made-up handle just yields nullptr. Only pools of devices below device_count() can match.
MemPool* find_pool(cudaMemPool_t handle) {
  for (int d = 0; d < device_count(); ++d) {
    if (reinterpret_cast<cudaMemPool_t>(default_pool(d)) == handle) return default_pool(d);
  }
  return nullptr;
}

// Shared by the plain, managed and pitched allocators. A size of zero is passed on to allocate as
// it is; callers that must refuse it do so first.
cudaError_t device_malloc(void** ptr, size_t size, MemoryKind kind) {
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  EMU_REQUIRE_HEALTHY_DEVICE();
  if (cudaError_t e = check_unsafe_call(); e != cudaSuccess) return fail(e);
  if (!allocate(kind, current_device(), size, 0, ptr)) return fail(cudaErrorMemoryAllocation);
  return cudaSuccess;
}

// The memory is allocated during the call, not when the stream reaches this point; the stream
// supplies the device and the capture check. per_thread goes to resolve_stream and is what
// separates the _ptsz entry points from the plain ones.
cudaError_t stream_malloc(void** ptr, size_t size, cudaStream_t stream, bool per_thread) {
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  EMU_REQUIRE_HEALTHY_DEVICE();
  std::shared_ptr<Stream> s;
  if (cudaError_t e = resolve_stream(stream, per_thread, &s); e != cudaSuccess) return fail(e);
  if (cudaError_t e = refuse_if_capturing(s); e != cudaSuccess) return fail(e);  // no allocation nodes
  if (size == 0) return fail(cudaErrorInvalidValue);
  if (!allocate(MemoryKind::Device, s->device(), size, 0, ptr)) return fail(cudaErrorMemoryAllocation);
  MemPool* pool = default_pool(s->device());
  // The peak is taken after the allocation so that it includes the new block. Example: with
  // used_high at 100 and 160 bytes now in use it becomes 160; a later reading of 120 leaves it
  // there.
  uint64_t used = device_bytes_in_use(s->device());
  if (used > pool->used_high) pool->used_high = used;
  return cudaSuccess;
}

// All checks run at call time, so a bad pointer is reported to the caller, while the release
// itself is queued.
cudaError_t stream_free(void* ptr, cudaStream_t stream, bool per_thread) {
  EMU_REQUIRE_HEALTHY_DEVICE();
  std::shared_ptr<Stream> s;
  if (cudaError_t e = resolve_stream(stream, per_thread, &s); e != cudaSuccess) return fail(e);
  if (cudaError_t e = refuse_if_capturing(s); e != cudaSuccess) return fail(e);  // no free nodes
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  Allocation a;
  // The pointer must be the start of the block: for a block based at 0x1000, 0x1010 is found but
  // refused because its base differs. Managed and host memory are refused too.
  if (!find(ptr, 0, &a) || a.base != reinterpret_cast<uint64_t>(ptr) || a.kind != MemoryKind::Device) {
    return fail(cudaErrorInvalidValue);
  }
  // Queued behind the work already submitted to the stream, which may still use the block. The
  // pointer is captured by value because the caller's frame is gone by then.
  submit(s, [ptr] { release(ptr, false, false); });
  return cudaSuccess;
}

}  // namespace
}  // namespace emu::rt

using namespace emu::rt;

extern "C" {

cudaError_t cudaMalloc(void** devPtr, size_t size) { return device_malloc(devPtr, size, MemoryKind::Device); }

cudaError_t cudaMallocManaged(void** devPtr, size_t size, unsigned int flags) {
  // Exactly one of the two flags is required, so zero or both combined is an error.
  if (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost) return fail(cudaErrorInvalidValue);
  if (size == 0) return fail(cudaErrorInvalidValue);
  return device_malloc(devPtr, size, MemoryKind::Managed);
}

cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
  if (pitch == nullptr) return fail(cudaErrorInvalidValue);
  // Rounds the row width up to a multiple of 512 bytes: 1000 gives 1511 / 512 = 2, so 1024, while
  // 512 stays 512. A width of zero would give a pitch of zero and is raised to 512 below.
  size_t p = (width + 511) / 512 * 512;
  if (p == 0) p = 512;
  cudaError_t e = device_malloc(devPtr, p * height, MemoryKind::Device);
  // The pitch is written only on success, so a failed call leaves the caller's value alone.
  if (e == cudaSuccess) *pitch = p;
  return e;
}

cudaError_t cudaFree(void* devPtr) {
  // Comes before the health check, so freeing null succeeds whatever state the device is in.
  if (devPtr == nullptr) return cudaSuccess;
  EMU_REQUIRE_HEALTHY_DEVICE();
  Allocation a;
  // Only the base address of a block is accepted, as in stream_free. The kind test that follows
  // also turns away host memory, mapped device memory and module globals.
  if (!find(devPtr, 0, &a) || a.base != reinterpret_cast<uint64_t>(devPtr)) return fail(cudaErrorInvalidValue);
  if (a.kind != MemoryKind::Device && a.kind != MemoryKind::Managed) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = check_unsafe_call(); e != cudaSuccess) return fail(e);
  synchronize_device(a.device);  // cudaFree waits for work that may still use the memory
  // Can fail although find succeeded above: a cudaFreeAsync of the same block that was still
  // queued runs during the wait and removes it first.
  if (!release(devPtr, false, false)) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}

cudaError_t cudaMallocAsync(void** devPtr, size_t size, cudaStream_t hStream) {
  return stream_malloc(devPtr, size, hStream, false);
}
cudaError_t cudaMallocAsync_ptsz(void** devPtr, size_t size, cudaStream_t hStream) {
  return stream_malloc(devPtr, size, hStream, true);
}
// The handle is only validated. The allocation then follows the stream's device, exactly as in
// cudaMallocAsync.
cudaError_t cudaMallocFromPoolAsync(void** ptr, size_t size, cudaMemPool_t memPool, cudaStream_t stream) {
  if (find_pool(memPool) == nullptr) return fail(cudaErrorInvalidValue);
  return stream_malloc(ptr, size, stream, false);
}
cudaError_t cudaMallocFromPoolAsync_ptsz(void** ptr, size_t size, cudaMemPool_t memPool, cudaStream_t stream) {
  if (find_pool(memPool) == nullptr) return fail(cudaErrorInvalidValue);
  return stream_malloc(ptr, size, stream, true);
}
cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t hStream) { return stream_free(devPtr, hStream, false); }
cudaError_t cudaFreeAsync_ptsz(void* devPtr, cudaStream_t hStream) { return stream_free(devPtr, hStream, true); }

// Pinned memory is recorded against the current device, but unlike device_malloc this path makes
// no health or capture check.
cudaError_t cudaMallocHost(void** ptr, size_t size) {
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  if (!allocate(MemoryKind::PinnedHost, current_device(), size, cudaHostAllocDefault, ptr)) {
    return fail(cudaErrorMemoryAllocation);
  }
  return cudaSuccess;
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  constexpr unsigned kKnown = cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
  // Any bit outside the three known flags fails the call; combinations of known ones are accepted
  // and stored with the allocation for cudaHostGetFlags.
  if (pHost == nullptr || (flags & ~kKnown)) return fail(cudaErrorInvalidValue);
  if (!allocate(MemoryKind::PinnedHost, current_device(), size, flags, pHost)) {
    return fail(cudaErrorMemoryAllocation);
  }
  return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
  if (ptr == nullptr) return cudaSuccess;
  // The flag pair tells release what the caller expects: true and false here for pinned memory,
  // true and true for a registered range, false and false for device or managed memory.
  if (!release(ptr, true, false)) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  constexpr unsigned kKnown = cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory |
                              cudaHostRegisterReadOnly;
  if (ptr == nullptr || size == 0 || (flags & ~kKnown)) return fail(cudaErrorInvalidValue);
  // Tests the first and last byte of the range against everything tracked. For 0x100 bytes at
  // 0x1000 these are 0x1000 and 0x10FF, so a neighbour starting at 0x1100 is no conflict. The
  // zero-size check above keeps size - 1 from wrapping.
  if (find(ptr, 1, nullptr) || find(static_cast<char*>(ptr) + size - 1, 1, nullptr)) {
    return fail(cudaErrorHostMemoryAlreadyRegistered);
  }
  if (!register_range(ptr, size, current_device(), flags)) return fail(cudaErrorHostMemoryAlreadyRegistered);
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
  // Null is an error here, whereas cudaFreeHost accepts it.
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  if (!release(ptr, true, true)) return fail(cudaErrorHostMemoryNotRegistered);
  return cudaSuccess;
}

// Host and device see this memory at the same address, so the answer is pHost itself. An interior
// pointer works and keeps its offset; managed and device memory are refused.
cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags) {
  if (pDevice == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
  Allocation a;
  if (!find(pHost, 1, &a) || (a.kind != MemoryKind::PinnedHost && a.kind != MemoryKind::RegisteredHost)) {
    return fail(cudaErrorInvalidValue);
  }
  *pDevice = pHost;
  return cudaSuccess;
}

cudaError_t cudaHostGetFlags(unsigned int* pFlags, void* pHost) {
  if (pFlags == nullptr) return fail(cudaErrorInvalidValue);
  Allocation a;
  // Only memory pinned by allocation has these flags; registered ranges are refused. The mapped
  // bit is added to the stored flags, because cudaHostGetDevicePointer works for pinned memory
  // whether or not mapping was requested.
  if (!find(pHost, 1, &a) || a.kind != MemoryKind::PinnedHost) return fail(cudaErrorInvalidValue);
  *pFlags = a.flags | cudaHostAllocMapped;
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
  if (free == nullptr || total == nullptr) return fail(cudaErrorInvalidValue);
  // The subtraction below is unsigned, so the in-use figure must not exceed kTotalGlobalMem.
  EMU_REQUIRE_HEALTHY_DEVICE();
  *total = kTotalGlobalMem;
  *free = kTotalGlobalMem - device_bytes_in_use(current_device());
  return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(struct cudaPointerAttributes* attributes, const void* ptr) {
  if (attributes == nullptr) return fail(cudaErrorInvalidValue);
  // Zeroing first leaves hostPointer null for device memory, which sets only devicePointer.
  std::memset(attributes, 0, sizeof(*attributes));
  Allocation a;
  // An unknown or null pointer is a valid question, not an error: it is reported as unregistered
  // with device -2, the runtime's invalid device number.
  if (ptr == nullptr || !find(ptr, 1, &a)) {
    attributes->type = cudaMemoryTypeUnregistered;
    attributes->device = -2;
    return cudaSuccess;
  }
  // The caller's pointer is returned rather than the base of the block, so an offset into an
  // allocation is preserved.
  void* p = const_cast<void*>(ptr);
  attributes->device = a.device;
  switch (a.kind) {
    case MemoryKind::Device:
    case MemoryKind::MappedDevice:
    case MemoryKind::ModuleGlobal:
      attributes->type = cudaMemoryTypeDevice;
      attributes->devicePointer = p;
      break;
    case MemoryKind::Managed:
      attributes->type = cudaMemoryTypeManaged;
      attributes->devicePointer = p;
      attributes->hostPointer = p;
      break;
    case MemoryKind::PinnedHost:
    case MemoryKind::RegisteredHost:
      attributes->type = cudaMemoryTypeHost;
      attributes->devicePointer = p;
      attributes->hostPointer = p;
      break;
  }
  return cudaSuccess;
}

cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t* memPool, int device) {
  if (memPool == nullptr) return fail(cudaErrorInvalidValue);
  if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
  *memPool = reinterpret_cast<cudaMemPool_t>(default_pool(device));
  return cudaSuccess;
}

// The current pool cannot differ from the default one, because cudaDeviceSetMemPool accepts no
// other.
cudaError_t cudaDeviceGetMemPool(cudaMemPool_t* memPool, int device) {
  return cudaDeviceGetDefaultMemPool(memPool, device);
}

cudaError_t cudaDeviceSetMemPool(int device, cudaMemPool_t memPool) {
  if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
  MemPool* p = find_pool(memPool);
  // A device takes only its own pool, which it already uses, so success changes nothing.
  if (p == nullptr || p->device != device) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}

cudaError_t cudaMemPoolTrimTo(cudaMemPool_t memPool, size_t minBytesToKeep) {
  (void)minBytesToKeep;
  if (find_pool(memPool) == nullptr) return fail(cudaErrorInvalidValue);
  return cudaSuccess;  // frees return memory at once; nothing is held back
}

// Every device reaches every allocation (host memory at one address), so access is always
// read-write; setting it only validates the request.
cudaError_t cudaMemPoolSetAccess(cudaMemPool_t memPool, const struct cudaMemAccessDesc* descList, size_t count) {
  // A null list is allowed when count is zero.
  if (find_pool(memPool) == nullptr || (count > 0 && descList == nullptr)) return fail(cudaErrorInvalidValue);
  for (size_t i = 0; i < count; ++i) {
    if (descList[i].location.type != cudaMemLocationTypeDevice || !valid_device(descList[i].location.id)) {
      return fail(cudaErrorInvalidDevice);
    }
  }
  return cudaSuccess;
}

cudaError_t cudaMemPoolGetAccess(enum cudaMemAccessFlags* flags, cudaMemPool_t memPool,
                                 struct cudaMemLocation* location) {
  if (flags == nullptr || location == nullptr || find_pool(memPool) == nullptr) return fail(cudaErrorInvalidValue);
  if (location->type != cudaMemLocationTypeDevice || !valid_device(location->id)) return fail(cudaErrorInvalidDevice);
  *flags = cudaMemAccessFlagsProtReadWrite;
  return cudaSuccess;
}

// The attribute decides how value is read: an int for the reuse flags, a uint64_t for the rest.
// The current-usage attributes are read-only and fall to the default case.
cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t memPool, enum cudaMemPoolAttr attr, void* value) {
  MemPool* p = find_pool(memPool);
  if (p == nullptr || value == nullptr) return fail(cudaErrorInvalidValue);
  switch (attr) {
    case cudaMemPoolReuseFollowEventDependencies:
    case cudaMemPoolReuseAllowOpportunistic:
    case cudaMemPoolReuseAllowInternalDependencies:
      p->reuse_flags[attr - 1] = *static_cast<int*>(value);
      return cudaSuccess;
    case cudaMemPoolAttrReleaseThreshold:
      p->release_threshold = *static_cast<uint64_t*>(value);
      return cudaSuccess;
    case cudaMemPoolAttrReservedMemHigh:
    case cudaMemPoolAttrUsedMemHigh:
      // A watermark can only be reset. Both attributes share used_high, so resetting one resets
      // the other, and the next stream allocation raises it to the usage at that time.
      if (*static_cast<uint64_t*>(value) != 0) return fail(cudaErrorInvalidValue);
      p->used_high = 0;
      return cudaSuccess;
    default:
      return fail(cudaErrorInvalidValue);
  }
}

cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t memPool, enum cudaMemPoolAttr attr, void* value) {
  MemPool* p = find_pool(memPool);
  if (p == nullptr || value == nullptr) return fail(cudaErrorInvalidValue);
  switch (attr) {
    case cudaMemPoolReuseFollowEventDependencies:
    case cudaMemPoolReuseAllowOpportunistic:
    case cudaMemPoolReuseAllowInternalDependencies:
      *static_cast<int*>(value) = p->reuse_flags[attr - 1];
      return cudaSuccess;
    case cudaMemPoolAttrReleaseThreshold:
      *static_cast<uint64_t*>(value) = p->release_threshold;
      return cudaSuccess;
    // Reserved and used are the same figure because the pool keeps no freed memory back.
    case cudaMemPoolAttrReservedMemCurrent:
    case cudaMemPoolAttrUsedMemCurrent:
      *static_cast<uint64_t*>(value) = device_bytes_in_use(p->device);
      return cudaSuccess;
    case cudaMemPoolAttrReservedMemHigh:
    case cudaMemPoolAttrUsedMemHigh:
      *static_cast<uint64_t*>(value) = p->used_high;
      return cudaSuccess;
    default:
      return fail(cudaErrorInvalidValue);
  }
}

}  // extern "C"
