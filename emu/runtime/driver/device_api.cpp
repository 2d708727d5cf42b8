// Driver initialisation and device queries, answered by the emulated runtime.
#include <cstdio>
#include <cstring>

#include "driver_support.h"

extern "C" {

CUresult CUDAAPI cuInit(unsigned int Flags) { return Flags == 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE; }

CUresult CUDAAPI cuDriverGetVersion(int* driverVersion) {
  if (driverVersion == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return emu::drv::from_runtime(cudaDriverGetVersion(driverVersion));
}

CUresult CUDAAPI cuDeviceGetCount(int* count) {
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  cudaError_t e = cudaGetDeviceCount(count);
  return e == cudaErrorNoDevice ? CUDA_SUCCESS : emu::drv::from_runtime(e);
}

CUresult CUDAAPI cuDeviceGet(CUdevice* device, int ordinal) {
  int count = 0;
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  cudaGetDeviceCount(&count);
  if (ordinal < 0 || ordinal >= count) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  // CUdevice_attribute and cudaDeviceAttr share their numbering.
  return emu::drv::from_runtime(cudaDeviceGetAttribute(pi, static_cast<cudaDeviceAttr>(attrib), dev));
}

CUresult CUDAAPI cuDeviceGetName(char* name, int len, CUdevice dev) {
  cudaDeviceProp prop;
  if (name == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (cudaError_t e = cudaGetDeviceProperties(&prop, dev); e != cudaSuccess) return emu::drv::from_runtime(e);
  std::snprintf(name, static_cast<size_t>(len), "%s", prop.name);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
  cudaDeviceProp prop;
  if (uuid == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (cudaError_t e = cudaGetDeviceProperties(&prop, dev); e != cudaSuccess) return emu::drv::from_runtime(e);
  std::memcpy(uuid->bytes, prop.uuid.bytes, sizeof(uuid->bytes));
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceTotalMem(size_t* bytes, CUdevice dev) {
  cudaDeviceProp prop;
  if (bytes == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (cudaError_t e = cudaGetDeviceProperties(&prop, dev); e != cudaSuccess) return emu::drv::from_runtime(e);
  *bytes = prop.totalGlobalMem;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
  if (major == nullptr || minor == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (cudaError_t e = cudaDeviceGetAttribute(major, cudaDevAttrComputeCapabilityMajor, dev); e != cudaSuccess) {
    return emu::drv::from_runtime(e);
  }
  return emu::drv::from_runtime(cudaDeviceGetAttribute(minor, cudaDevAttrComputeCapabilityMinor, dev));
}

}  // extern "C"
