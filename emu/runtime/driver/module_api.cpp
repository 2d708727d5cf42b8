// Modules and launches of the driver API over the runtime's libraries: a CUmodule is a
// cudaLibrary_t and a CUfunction a cudaKernel_t, so loading, launch checks, parameter
// packing and sticky faults are the runtime's own (library_api.cpp, launch.cpp).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver_support.h"

namespace {

using emu::drv::from_runtime;
using emu::drv::KeepRuntimeLastError;

CUresult launch_status(cudaError_t e) {
  switch (e) {
    case cudaErrorInvalidDeviceFunction: return CUDA_ERROR_INVALID_HANDLE;
    case cudaErrorInvalidConfiguration: return CUDA_ERROR_INVALID_VALUE;
    default: return from_runtime(e);
  }
}

// Pointers to each parameter inside a packed buffer (the CU_LAUNCH_PARAM_BUFFER_POINTER form).
CUresult unpack_extra(CUfunction f, void** extra, std::vector<void*>* args) {
  void* buffer = nullptr;
  size_t size = 0;
  bool have_size = false;
  for (size_t i = 0; extra[i] != CU_LAUNCH_PARAM_END; i += 2) {
    if (extra[i] == CU_LAUNCH_PARAM_BUFFER_POINTER) {
      buffer = extra[i + 1];
    } else if (extra[i] == CU_LAUNCH_PARAM_BUFFER_SIZE) {
      if (extra[i + 1] == nullptr) return CUDA_ERROR_INVALID_VALUE;
      size = *static_cast<size_t*>(extra[i + 1]);
      have_size = true;
    } else {
      return CUDA_ERROR_INVALID_VALUE;
    }
  }
  const emu::rt::EmuExportTable* t = emu::drv::runtime_table();
  if (t == nullptr) return CUDA_ERROR_NOT_INITIALIZED;
  size_t offset = 0, bytes = 0;
  for (size_t i = 0; t->kernel_param(f, i, &offset, &bytes); ++i) {
    if (buffer == nullptr || !have_size || offset + bytes > size) return CUDA_ERROR_INVALID_VALUE;
    args->push_back(static_cast<uint8_t*>(buffer) + offset);
  }
  return CUDA_SUCCESS;
}

// Launches through cudaLaunchKernelExC; attrs are the driver's launch attributes, whose ids
// and value layouts are the runtime's.
CUresult launch(CUfunction f, dim3 grid, dim3 block, unsigned shared, CUstream stream, void** params, void** extra,
                const CUlaunchAttribute* attrs = nullptr, unsigned num_attrs = 0) {
  static_assert(sizeof(CUlaunchAttribute) == sizeof(cudaLaunchAttribute));
  static_assert(offsetof(CUlaunchAttribute, value) == offsetof(cudaLaunchAttribute, val));
  if (f == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  if (params != nullptr && extra != nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::vector<void*> unpacked;
  if (extra != nullptr) {
    if (CUresult r = unpack_extra(f, extra, &unpacked); r != CUDA_SUCCESS) return r;
    params = unpacked.data();
  }
  std::vector<cudaLaunchAttribute> runtime_attrs(num_attrs);
  for (unsigned i = 0; i < num_attrs; ++i) {
    runtime_attrs[i].id = static_cast<cudaLaunchAttributeID>(attrs[i].id);
    std::memcpy(&runtime_attrs[i].val, &attrs[i].value, sizeof(runtime_attrs[i].val));
  }
  cudaLaunchConfig_t config = {};
  config.gridDim = grid;
  config.blockDim = block;
  config.dynamicSmemBytes = shared;
  config.stream = reinterpret_cast<cudaStream_t>(stream);
  config.attrs = runtime_attrs.empty() ? nullptr : runtime_attrs.data();
  config.numAttrs = num_attrs;
  return launch_status(cudaLaunchKernelExC(&config, reinterpret_cast<const void*>(f), params));
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int numOptions, CUjit_option* options,
                                    void** optionValues) {
  KeepRuntimeLastError keep;
  if (module == nullptr || image == nullptr) return CUDA_ERROR_INVALID_VALUE;
  cudaLibrary_t lib = nullptr;
  // CUjit_option and cudaJitOption share their values.
  cudaError_t e = cudaLibraryLoadData(&lib, image, reinterpret_cast<cudaJitOption*>(options), optionValues,
                                      numOptions, nullptr, nullptr, 0);
  if (e != cudaSuccess) return from_runtime(e);
  *module = reinterpret_cast<CUmodule>(lib);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuModuleLoadData(CUmodule* module, const void* image) {
  KeepRuntimeLastError keep;
  return cuModuleLoadDataEx(module, image, 0, nullptr, nullptr);
}

CUresult CUDAAPI cuModuleLoad(CUmodule* module, const char* fname) {
  KeepRuntimeLastError keep;
  if (module == nullptr || fname == nullptr) return CUDA_ERROR_INVALID_VALUE;
  cudaLibrary_t lib = nullptr;
  cudaError_t e = cudaLibraryLoadFromFile(&lib, fname, nullptr, nullptr, 0, nullptr, nullptr, 0);
  if (e == cudaErrorInvalidValue) return CUDA_ERROR_FILE_NOT_FOUND;
  if (e != cudaSuccess) return from_runtime(e);
  *module = reinterpret_cast<CUmodule>(lib);
  return CUDA_SUCCESS;
}

// A module is a runtime library underneath.
CUresult CUDAAPI cuModuleUnload(CUmodule module) { return cuLibraryUnload(reinterpret_cast<CUlibrary>(module)); }

CUresult CUDAAPI cuModuleGetFunction(CUfunction* hfunc, CUmodule module, const char* name) {
  KeepRuntimeLastError keep;
  if (hfunc == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  cudaKernel_t k = nullptr;
  cudaError_t e = cudaLibraryGetKernel(&k, reinterpret_cast<cudaLibrary_t>(module), name);
  if (e != cudaSuccess) return from_runtime(e);
  *hfunc = reinterpret_cast<CUfunction>(k);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuModuleGetGlobal(CUdeviceptr* dptr, size_t* bytes, CUmodule module, const char* name) {
  KeepRuntimeLastError keep;
  void* p = nullptr;
  cudaError_t e = cudaLibraryGetGlobal(&p, bytes, reinterpret_cast<cudaLibrary_t>(module), name);
  if (e != cudaSuccess) return from_runtime(e);
  if (dptr) *dptr = reinterpret_cast<CUdeviceptr>(p);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                                unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                                unsigned int sharedMemBytes, CUstream hStream, void** kernelParams, void** extra) {
  KeepRuntimeLastError keep;
  return launch(f, dim3(gridDimX, gridDimY, gridDimZ), dim3(blockDimX, blockDimY, blockDimZ), sharedMemBytes,
                hStream, kernelParams, extra);
}

CUresult CUDAAPI cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams, void** extra) {
  KeepRuntimeLastError keep;
  if (config == nullptr || (config->numAttrs > 0 && config->attrs == nullptr)) return CUDA_ERROR_INVALID_VALUE;
  return launch(f, dim3(config->gridDimX, config->gridDimY, config->gridDimZ),
                dim3(config->blockDimX, config->blockDimY, config->blockDimZ), config->sharedMemBytes,
                config->hStream, kernelParams, extra, config->attrs, config->numAttrs);
}

CUresult CUDAAPI cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction hfunc) {
  KeepRuntimeLastError keep;
  if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
  cudaFuncAttributes a;
  if (cudaError_t e = cudaFuncGetAttributes(&a, reinterpret_cast<const void*>(hfunc)); e != cudaSuccess)
    return launch_status(e);
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *pi = a.maxThreadsPerBlock; break;
    case CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES: *pi = static_cast<int>(a.sharedSizeBytes); break;
    case CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES: *pi = static_cast<int>(a.constSizeBytes); break;
    case CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES: *pi = static_cast<int>(a.localSizeBytes); break;
    case CU_FUNC_ATTRIBUTE_NUM_REGS: *pi = a.numRegs; break;
    case CU_FUNC_ATTRIBUTE_PTX_VERSION: *pi = a.ptxVersion; break;
    case CU_FUNC_ATTRIBUTE_BINARY_VERSION: *pi = a.binaryVersion; break;
    case CU_FUNC_ATTRIBUTE_CACHE_MODE_CA: *pi = a.cacheModeCA; break;
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: *pi = a.maxDynamicSharedSizeBytes; break;
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT: *pi = a.preferredShmemCarveout; break;
    case CU_FUNC_ATTRIBUTE_CLUSTER_SIZE_MUST_BE_SET: *pi = a.clusterDimMustBeSet; break;
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH: *pi = a.requiredClusterWidth; break;
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT: *pi = a.requiredClusterHeight; break;
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH: *pi = a.requiredClusterDepth; break;
    case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED: *pi = a.nonPortableClusterSizeAllowed; break;
    case CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE: *pi = a.clusterSchedulingPolicyPreference; break;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
  KeepRuntimeLastError keep;
  cudaFuncAttribute a;
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: a = cudaFuncAttributeMaxDynamicSharedMemorySize; break;
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT: a = cudaFuncAttributePreferredSharedMemoryCarveout; break;
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH: a = cudaFuncAttributeRequiredClusterWidth; break;
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT: a = cudaFuncAttributeRequiredClusterHeight; break;
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH: a = cudaFuncAttributeRequiredClusterDepth; break;
    case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED: a = cudaFuncAttributeNonPortableClusterSizeAllowed; break;
    case CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE:
      a = cudaFuncAttributeClusterSchedulingPolicyPreference;
      break;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
  return launch_status(cudaFuncSetAttribute(reinterpret_cast<const void*>(hfunc), a, value));
}

CUresult CUDAAPI cuFuncSetCacheConfig(CUfunction hfunc, CUfunc_cache config) {
  KeepRuntimeLastError keep;
  return launch_status(cudaFuncSetCacheConfig(reinterpret_cast<const void*>(hfunc), static_cast<cudaFuncCache>(config)));
}

CUresult CUDAAPI cuOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func, int blockSize,
                                                             size_t dynamicSMemSize) {
  KeepRuntimeLastError keep;
  return launch_status(
      cudaOccupancyMaxActiveBlocksPerMultiprocessor(numBlocks, reinterpret_cast<const void*>(func), blockSize,
                                                    dynamicSMemSize));
}

}  // extern "C"
