// Device management: count, selection, properties, attributes, limits, synchronisation, reset.
#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "allocation_table.h"
#include "api_support.h"
#include "capture_state.h"
#include "device_output.h"
#include "peer_access.h"
#include "stream_table.h"

namespace emu::rt {
namespace {

// Encoded as major * 1000 + minor * 10, so 13020 reads as 13.2.
constexpr int kRuntimeVersion = 13020;
constexpr int kDriverVersion = 13020;

// Settings kept per device and shared by all host threads; mu guards the arrays. Rows are indexed
// by current_device(), which stays below kMaxDevices because the configured device count is capped
// there. The 8 columns of limits hold the cudaLimit values 0 to 6 that known_limit() lets through.
struct DeviceSettings {
  std::mutex mu;
  unsigned flags[kMaxDevices] = {};
  size_t limits[kMaxDevices][8] = {};
  bool limits_set[kMaxDevices] = {};
  cudaFuncCache cache_config[kMaxDevices] = {};
};

// Allocated once and never deleted, so the mutex and arrays stay usable for calls that arrive
// while static objects are being destroyed.
DeviceSettings& settings() {
  static DeviceSettings* s = new DeviceSettings;
  return *s;
}

size_t default_limit(cudaLimit limit) {
  switch (limit) {
    case cudaLimitStackSize: return 1024;
    case cudaLimitPrintfFifoSize: return 1048576;
    case cudaLimitMallocHeapSize: return 8388608;
    case cudaLimitDevRuntimeSyncDepth: return 2;
    case cudaLimitDevRuntimePendingLaunchCount: return 2048;
    case cudaLimitMaxL2FetchGranularity: return 64;
    case cudaLimitPersistingL2CacheSize: return 0;
    default: return 0;
  }
}

bool known_limit(cudaLimit limit) { return limit >= cudaLimitStackSize && limit <= cudaLimitPersistingL2CacheSize; }

}  // namespace
}  // namespace emu::rt

using namespace emu::rt;

extern "C" {

// With no devices configured, *count is still set to 0 before the error is returned, so the caller
// gets both.
cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  *count = device_count();
  if (*count == 0) return fail(cudaErrorNoDevice);
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return fail(cudaErrorInvalidValue);
  if (device_count() == 0) return fail(cudaErrorNoDevice);
  *device = current_device();
  return cudaSuccess;
}

// The empty configuration is tested first, because valid_device() would then reject every ordinal
// and hide the more precise cudaErrorNoDevice. The choice applies to the calling thread alone.
cudaError_t cudaSetDevice(int device) {
  if (device_count() == 0) return fail(cudaErrorNoDevice);
  if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
  set_current_device(device);
  return cudaSuccess;
}

cudaError_t cudaInitDevice(int device, unsigned int deviceFlags, unsigned int flags) {
  (void)deviceFlags;
  (void)flags;
  if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
  return cudaSuccess;
}

// A null array is accepted when len is 0; otherwise one bad ordinal fails the entire call.
cudaError_t cudaSetValidDevices(int* device_arr, int len) {
  if (len < 0 || (len > 0 && device_arr == nullptr)) return fail(cudaErrorInvalidValue);
  for (int i = 0; i < len; ++i) {
    if (!valid_device(device_arr[i])) return fail(cudaErrorInvalidDevice);
  }
  return cudaSuccess;
}

// All ordinals report the same capabilities from one DeviceConfig, so device 0 is chosen whatever
// prop asks for; prop must still be non-null.
cudaError_t cudaChooseDevice(int* device, const struct cudaDeviceProp* prop) {
  if (device == nullptr || prop == nullptr) return fail(cudaErrorInvalidValue);
  if (device_count() == 0) return fail(cudaErrorNoDevice);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device) {
  if (prop == nullptr) return fail(cudaErrorInvalidValue);
  if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
  fill_properties(device, prop);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
  if (value == nullptr) return fail(cudaErrorInvalidValue);
  if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
  // device_attribute() leaves *value untouched for an attribute it does not know, and its error
  // code becomes the result here.
  return fail(device_attribute(device, attr, value));
}

cudaError_t cudaDeviceGetPCIBusId(char* pciBusId, int len, int device) {
  if (pciBusId == nullptr || len <= 0) return fail(cudaErrorInvalidValue);
  if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
  pci_bus_id(device, pciBusId, len);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetByPCIBusId(int* device, const char* pciBusId) {
  if (device == nullptr || pciBusId == nullptr) return fail(cudaErrorInvalidValue);
  for (int d = 0; d < device_count(); ++d) {
    char id[32];
    pci_bus_id(d, id, sizeof(id));
    // Accept the short form "bb:dd.f" and a domain of any width.
    const char* tail = std::strchr(id, ':') + 1;
    size_t n = std::strlen(pciBusId), m = std::strlen(tail);
    // For device 0 the id is "0000:18:00.0" and the tail "18:00.0" has 7 characters. An input of
    // "00000000:18:00.0" has 16, so its last 7, from offset 9, are compared and match; n >= m
    // keeps that pointer inside the string.
    if (strcasecmp(id, pciBusId) == 0 || (n >= m && strcasecmp(pciBusId + n - m, tail) == 0)) {
      *device = d;
      return cudaSuccess;
    }
  }
  return fail(cudaErrorInvalidDevice);
}

// Waits for the device's work before flushing, so that output from that work is included, and
// flushes before the health check so that the output appears even if the check ends the call.
cudaError_t cudaDeviceSynchronize(void) {
  if (cudaError_t e = check_unsafe_call(); e != cudaSuccess) return fail(e);
  int device = current_device();
  synchronize_device(device);
  flush_device_output();
  EMU_REQUIRE_HEALTHY_DEVICE();
  return cudaSuccess;
}

// Streams are reset before release_device() takes away what their work may use, with the output
// flushed in between. No health check stands in the way: a device with a sticky error has to get
// here to have it cleared.
cudaError_t cudaDeviceReset(void) {
  int device = current_device();
  reset_device_streams(device);
  flush_device_output();
  release_device(device);
  clear_peer_access(device);
  clear_sticky_error(device);
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  constexpr unsigned kKnown = cudaDeviceScheduleMask | cudaDeviceMapHost | cudaDeviceLmemResizeToMax |
                              cudaDeviceSyncMemops;
  // The accepted bits add up to 0x9f, so a value containing 0x20 or 0x40 is refused as a whole and
  // the stored flags stay as they were.
  if (flags & ~kKnown) return fail(cudaErrorInvalidValue);
  DeviceSettings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  s.flags[current_device()] = flags;
  return cudaSuccess;
}

// Host mapping is reported as on even if it was never set: stored flags of 0 read back as
// cudaDeviceMapHost. The stored value itself is not changed.
cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
  if (flags == nullptr) return fail(cudaErrorInvalidValue);
  DeviceSettings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  *flags = s.flags[current_device()] | cudaDeviceMapHost;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetLimit(size_t* pValue, enum cudaLimit limit) {
  if (pValue == nullptr || !known_limit(limit)) return fail(cudaErrorUnsupportedLimit);
  DeviceSettings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  // limits_set covers the whole device, not a single limit. After only the stack size has been
  // set, the other entries are still zero, and the nonzero test sends them to their defaults: the
  // printf FIFO still reads 1048576.
  int d = current_device();
  *pValue = s.limits_set[d] && s.limits[d][limit] ? s.limits[d][limit] : default_limit(limit);
  return cudaSuccess;
}

cudaError_t cudaDeviceSetLimit(enum cudaLimit limit, size_t value) {
  if (!known_limit(limit)) return fail(cudaErrorUnsupportedLimit);
  DeviceSettings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  int d = current_device();
  s.limits[d][limit] = value;
  s.limits_set[d] = true;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetCacheConfig(enum cudaFuncCache* pCacheConfig) {
  if (pCacheConfig == nullptr) return fail(cudaErrorInvalidValue);
  DeviceSettings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  *pCacheConfig = s.cache_config[current_device()];
  return cudaSuccess;
}

cudaError_t cudaDeviceSetCacheConfig(enum cudaFuncCache cacheConfig) {
  if (cacheConfig < cudaFuncCachePreferNone || cacheConfig > cudaFuncCachePreferEqual) {
    return fail(cudaErrorInvalidValue);
  }
  DeviceSettings& s = settings();
  std::lock_guard<std::mutex> lock(s.mu);
  s.cache_config[current_device()] = cacheConfig;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
  if (leastPriority) *leastPriority = kLeastStreamPriority;
  if (greatestPriority) *greatestPriority = kGreatestStreamPriority;
  return cudaSuccess;
}

// Any two different valid devices can be peers; a device is not its own peer. The answer does not
// depend on whether access has been enabled.
cudaError_t cudaDeviceCanAccessPeer(int* canAccessPeer, int device, int peerDevice) {
  if (canAccessPeer == nullptr) return fail(cudaErrorInvalidValue);
  if (!valid_device(device) || !valid_device(peerDevice)) return fail(cudaErrorInvalidDevice);
  *canAccessPeer = device != peerDevice ? 1 : 0;
  return cudaSuccess;
}

// Turning on access that is already on is an error rather than a no-op, as is turning it off twice
// below.
cudaError_t cudaDeviceEnablePeerAccess(int peerDevice, unsigned int flags) {
  if (flags != 0) return fail(cudaErrorInvalidValue);
  if (!valid_device(peerDevice) || peerDevice == current_device()) return fail(cudaErrorInvalidDevice);
  if (!enable_peer_access(current_device(), peerDevice)) return fail(cudaErrorPeerAccessAlreadyEnabled);
  return cudaSuccess;
}

cudaError_t cudaDeviceDisablePeerAccess(int peerDevice) {
  if (!valid_device(peerDevice) || peerDevice == current_device()) return fail(cudaErrorInvalidDevice);
  if (!disable_peer_access(current_device(), peerDevice)) return fail(cudaErrorPeerAccessNotEnabled);
  return cudaSuccess;
}

// The answers are the same for every pair of distinct devices; an unlisted attribute leaves *value
// unwritten.
cudaError_t cudaDeviceGetP2PAttribute(int* value, enum cudaDeviceP2PAttr attr, int srcDevice, int dstDevice) {
  if (value == nullptr) return fail(cudaErrorInvalidValue);
  if (!valid_device(srcDevice) || !valid_device(dstDevice) || srcDevice == dstDevice) {
    return fail(cudaErrorInvalidDevice);
  }
  switch (attr) {
    case cudaDevP2PAttrPerformanceRank: *value = 0; break;
    case cudaDevP2PAttrAccessSupported: *value = 1; break;
    case cudaDevP2PAttrNativeAtomicSupported: *value = 1; break;
    case cudaDevP2PAttrCudaArrayAccessSupported: *value = 1; break;
    default: return fail(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* driverVersion) {
  if (driverVersion == nullptr) return fail(cudaErrorInvalidValue);
  *driverVersion = kDriverVersion;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
  if (runtimeVersion == nullptr) return fail(cudaErrorInvalidValue);
  *runtimeVersion = kRuntimeVersion;
  return cudaSuccess;
}

}  // extern "C"
