// Launch entry points and the function attribute and occupancy queries.
#include <cuda_runtime_api.h>

#include <algorithm>

#include "api_support.h"
#include "capture_state.h"
#include "internal_entry_points.h"
#include "launch.h"

namespace emu::rt {
namespace {

// Resolves a host stub address (or, for the handle forms, a kernel handle) to its kernel.
cudaError_t lookup(const void* func, bool handle, FunctionRecord** fn, const emu::Kernel** kernel) {
  if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  *fn = handle ? find_function_handle(func) : find_function(func);
  if (*fn == nullptr) *fn = handle ? find_function(func) : find_function_handle(func);
  if (*fn == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  if (kernel == nullptr) return cudaSuccess;
  cudaError_t e = resolve_kernel(*fn, kernel);
  return e == cudaSuccess ? e : fail(e);
}

cudaError_t launch(const void* func, bool handle, dim3 grid, dim3 block, void** args, size_t shared,
                   cudaStream_t stream, bool per_thread, bool cooperative = false) {
  FunctionRecord* fn = nullptr;
  if (cudaError_t e = lookup(func, handle, &fn, nullptr); e != cudaSuccess) return e;
  return note_failure(stream, per_thread,
                      launch_kernel(fn, LaunchShape{grid, block, shared, cooperative}, args, stream, per_thread));
}

cudaError_t launch_ex(const cudaLaunchConfig_t* config, const void* func, void** args, bool per_thread) {
  if (config == nullptr || (config->numAttrs > 0 && config->attrs == nullptr)) return fail(cudaErrorInvalidValue);
  bool cooperative = false;
  for (unsigned i = 0; i < config->numAttrs; ++i) {
    const cudaLaunchAttribute& a = config->attrs[i];
    if (a.id == cudaLaunchAttributeClusterDimension) {
      const auto& c = a.val.clusterDim;
      if (c.x * c.y * c.z != 1) return fail(cudaErrorNotSupported);  // clusters are not emulated
    }
    if (a.id == cudaLaunchAttributeCooperative) cooperative = a.val.cooperative != 0;
  }
  return launch(func, false, config->gridDim, config->blockDim, args, config->dynamicSmemBytes,
                config->stream, per_thread, cooperative);
}

cudaError_t set_attribute(FunctionRecord* fn, const emu::Kernel& k, cudaFuncAttribute attr, int value) {
  std::lock_guard<std::mutex> lock(fn->mu);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      if (value < 0 || static_cast<size_t>(value) + k.static_shared_bytes() > kSharedPerBlockOptin) {
        return fail(cudaErrorInvalidValue);
      }
      fn->max_dynamic_shared = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) return fail(cudaErrorInvalidValue);
      fn->preferred_carveout = value;
      return cudaSuccess;
    case cudaFuncAttributeClusterDimMustBeSet:
      fn->attr_cluster_must_be_set = value;
      return cudaSuccess;
    case cudaFuncAttributeNonPortableClusterSizeAllowed:
      fn->attr_non_portable_cluster = value;
      return cudaSuccess;
    case cudaFuncAttributeClusterSchedulingPolicyPreference:
      fn->attr_cluster_policy = value;
      return cudaSuccess;
    default:
      return fail(cudaErrorInvalidValue);
  }
}

cudaError_t occupancy(int* blocks, const void* func, int block_size, size_t dynamic_shared, unsigned flags) {
  if (blocks == nullptr || (flags & ~cudaOccupancyDisableCachingOverride)) return fail(cudaErrorInvalidValue);
  FunctionRecord* fn = nullptr;
  const emu::Kernel* k = nullptr;
  if (cudaError_t e = lookup(func, false, &fn, &k); e != cudaSuccess) return e;
  if (block_size <= 0) return fail(cudaErrorInvalidValue);
  *blocks = occupancy_blocks_per_sm(*k, block_size, dynamic_shared);
  return cudaSuccess;
}

}  // namespace
}  // namespace emu::rt

using namespace emu::rt;

extern "C" {

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                             cudaStream_t stream) {
  return launch(func, false, gridDim, blockDim, args, sharedMem, stream, false);
}
cudaError_t cudaLaunchKernel_ptsz(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                                  cudaStream_t stream) {
  return launch(func, false, gridDim, blockDim, args, sharedMem, stream, true);
}
cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                               cudaStream_t stream) {
  return launch(kernel, true, gridDim, blockDim, args, sharedMem, stream, false);
}
cudaError_t __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                                    size_t sharedMem, cudaStream_t stream) {
  return launch(kernel, true, gridDim, blockDim, args, sharedMem, stream, true);
}
cudaError_t cudaLaunchCooperativeKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                        size_t sharedMem, cudaStream_t stream) {
  return launch(func, false, gridDim, blockDim, args, sharedMem, stream, false, true);
}
cudaError_t cudaLaunchCooperativeKernel_ptsz(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                             size_t sharedMem, cudaStream_t stream) {
  return launch(func, false, gridDim, blockDim, args, sharedMem, stream, true, true);
}
cudaError_t cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* func, void** args) {
  return launch_ex(config, func, args, false);
}
cudaError_t cudaLaunchKernelExC_ptsz(const cudaLaunchConfig_t* config, const void* func, void** args) {
  return launch_ex(config, func, args, true);
}

cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* hostFun) {
  FunctionRecord* fn = find_function(hostFun);
  if (kernel == nullptr || fn == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  *kernel = reinterpret_cast<cudaKernel_t>(fn);
  return cudaSuccess;
}
cudaError_t cudaGetKernel(cudaKernel_t* kernelPtr, const void* entryFuncAddr) {
  return __cudaGetKernel(kernelPtr, entryFuncAddr);
}
cudaError_t cudaGetFuncBySymbol(cudaFunction_t* functionPtr, const void* symbolPtr) {
  FunctionRecord* fn = find_function(symbolPtr);
  if (functionPtr == nullptr || fn == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  *functionPtr = reinterpret_cast<cudaFunction_t>(fn);
  return cudaSuccess;
}

cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, const void* func) {
  if (attr == nullptr) return fail(cudaErrorInvalidValue);
  FunctionRecord* fn = nullptr;
  const emu::Kernel* k = nullptr;
  if (cudaError_t e = lookup(func, false, &fn, &k); e != cudaSuccess) return e;
  *attr = function_attributes(fn, *k);
  return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value) {
  FunctionRecord* fn = nullptr;
  const emu::Kernel* k = nullptr;
  if (cudaError_t e = lookup(func, false, &fn, &k); e != cudaSuccess) return e;
  return set_attribute(fn, *k, attr, value);
}

cudaError_t cudaKernelSetAttributeForDevice(cudaKernel_t kernel, enum cudaFuncAttribute attr, int value,
                                            int device) {
  if (!valid_device(device)) return fail(cudaErrorInvalidDevice);
  FunctionRecord* fn = nullptr;
  const emu::Kernel* k = nullptr;
  if (cudaError_t e = lookup(kernel, true, &fn, &k); e != cudaSuccess) return e;
  return set_attribute(fn, *k, attr, value);
}

cudaError_t cudaFuncSetCacheConfig(const void* func, enum cudaFuncCache cacheConfig) {
  FunctionRecord* fn = nullptr;
  if (cudaError_t e = lookup(func, false, &fn, nullptr); e != cudaSuccess) return e;
  if (cacheConfig < cudaFuncCachePreferNone || cacheConfig > cudaFuncCachePreferEqual) {
    return fail(cudaErrorInvalidValue);
  }
  std::lock_guard<std::mutex> lock(fn->mu);
  fn->cache_config = cacheConfig;
  return cudaSuccess;
}

cudaError_t cudaFuncGetName(const char** name, const void* func) {
  if (name == nullptr) return fail(cudaErrorInvalidValue);
  FunctionRecord* fn = nullptr;
  if (cudaError_t e = lookup(func, false, &fn, nullptr); e != cudaSuccess) return e;
  *name = fn->device_name.c_str();
  return cudaSuccess;
}

cudaError_t cudaFuncGetParamInfo(const void* func, size_t paramIndex, size_t* paramOffset, size_t* paramSize) {
  FunctionRecord* fn = nullptr;
  const emu::Kernel* k = nullptr;
  if (cudaError_t e = lookup(func, false, &fn, &k); e != cudaSuccess) return e;
  if (paramIndex >= k->params().size()) return fail(cudaErrorInvalidValue);
  if (paramOffset) *paramOffset = k->params()[paramIndex].offset;
  if (paramSize) *paramSize = k->params()[paramIndex].size;
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                          size_t dynamicSMemSize) {
  return occupancy(numBlocks, func, blockSize, dynamicSMemSize, 0);
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func,
                                                                   int blockSize, size_t dynamicSMemSize,
                                                                   unsigned int flags) {
  return occupancy(numBlocks, func, blockSize, dynamicSMemSize, flags);
}

cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize, const void* func, int numBlocks,
                                                      int blockSize) {
  if (dynamicSmemSize == nullptr || numBlocks <= 0) return fail(cudaErrorInvalidValue);
  FunctionRecord* fn = nullptr;
  const emu::Kernel* k = nullptr;
  if (cudaError_t e = lookup(func, false, &fn, &k); e != cudaSuccess) return e;
  if (occupancy_blocks_per_sm(*k, blockSize, 0) < numBlocks) {
    *dynamicSmemSize = 0;
    return cudaSuccess;
  }
  const size_t per_block = kSharedPerSm / static_cast<size_t>(numBlocks);
  const size_t usable = per_block > kReservedSharedPerBlock ? per_block - kReservedSharedPerBlock : 0;
  const size_t limit = std::min(usable, kSharedPerBlockOptin);
  *dynamicSmemSize = limit > k->static_shared_bytes() ? limit - k->static_shared_bytes() : 0;
  return cudaSuccess;
}

}  // extern "C"
