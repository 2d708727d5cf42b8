// Calls that steer where memory lives, what a profiler records, or graph memory. Emulated device memory is
// host memory seen at one address by host and device, and no profiler is attached, so after
// validation these have nothing to change.
#include <cuda_profiler_api.h>
#include <cuda_runtime_api.h>

#include <cstdint>
#include <memory>

#include "allocation_table.h"
#include "api_support.h"
#include "stream_table.h"

namespace emu::rt {
namespace {

cudaError_t check_range(const void* ptr, size_t count, bool managed_only) {
  Allocation a;
  if (ptr == nullptr || count == 0 || !find(ptr, count, &a)) return fail(cudaErrorInvalidValue);
  if (managed_only && a.kind != MemoryKind::Managed) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}

cudaError_t check_stream(cudaStream_t stream) {
  std::shared_ptr<Stream> s;
  cudaError_t e = resolve_stream(stream, false, &s);
  return e == cudaSuccess ? e : fail(e);
}

}  // namespace
}  // namespace emu::rt

using namespace emu::rt;

extern "C" {

cudaError_t cudaProfilerStart(void) { return cudaSuccess; }
cudaError_t cudaProfilerStop(void) { return cudaSuccess; }
cudaError_t cudaCtxResetPersistingL2Cache(void) { return device_health(); }

cudaError_t cudaMemAdvise(const void* devPtr, size_t count, enum cudaMemoryAdvise advice,
                          struct cudaMemLocation location) {
  (void)advice;
  (void)location;
  return check_range(devPtr, count, true);
}

cudaError_t cudaMemPrefetchAsync(const void* devPtr, size_t count, struct cudaMemLocation location,
                                 unsigned int flags, cudaStream_t stream) {
  (void)location;
  if (flags != 0) return fail(cudaErrorInvalidValue);
  if (cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
  return check_range(devPtr, count, true);
}

cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, void* devPtr, size_t length, unsigned int flags) {
  (void)flags;
  if (cudaError_t e = check_stream(stream); e != cudaSuccess) return e;
  return check_range(devPtr, length == 0 ? 1 : length, true);
}

}  // extern "C"

// Graphs are not emulated, so no memory ever belongs to a graph: every figure is zero.
extern "C" {

cudaError_t cudaDeviceGetGraphMemAttribute(int device, enum cudaGraphMemAttributeType attr, void* value) {
  if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
  if (value == nullptr || attr < cudaGraphMemAttrUsedMemCurrent || attr > cudaGraphMemAttrReservedMemHigh) {
    return fail(cudaErrorInvalidValue);
  }
  *static_cast<uint64_t*>(value) = 0;
  return cudaSuccess;
}

cudaError_t cudaDeviceSetGraphMemAttribute(int device, enum cudaGraphMemAttributeType attr, void* value) {
  if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
  // Only the high watermarks can be set, and only reset to zero.
  if (value == nullptr || (attr != cudaGraphMemAttrUsedMemHigh && attr != cudaGraphMemAttrReservedMemHigh) ||
      *static_cast<uint64_t*>(value) != 0) {
    return fail(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaDeviceGraphMemTrim(int device) {
  return valid_device(device) ? cudaSuccess : fail(cudaErrorInvalidDevice);
}

}  // extern "C"
