// The driver's library and kernel handles over the runtime's: a CUlibrary is a cudaLibrary_t,
// and a CUkernel, its CUfunction and the library's CUmodule are the runtime's handles, so
// module_api.cpp's launch and attribute calls accept all of them.
#include <cstddef>

#include "driver_support.h"

using emu::drv::from_runtime;
using emu::drv::KeepRuntimeLastError;

extern "C" {

CUresult CUDAAPI cuLibraryLoadData(CUlibrary* library, const void* code, CUjit_option* jitOptions,
                                   void** jitOptionsValues, unsigned int numJitOptions, CUlibraryOption* libraryOptions,
                                   void** libraryOptionValues, unsigned int numLibraryOptions) {
  KeepRuntimeLastError keep;
  return from_runtime(cudaLibraryLoadData(reinterpret_cast<cudaLibrary_t*>(library), code,
                                          reinterpret_cast<cudaJitOption*>(jitOptions), jitOptionsValues,
                                          numJitOptions, reinterpret_cast<cudaLibraryOption*>(libraryOptions),
                                          libraryOptionValues, numLibraryOptions));
}

CUresult CUDAAPI cuLibraryLoadFromFile(CUlibrary* library, const char* fileName, CUjit_option* jitOptions,
                                       void** jitOptionsValues, unsigned int numJitOptions,
                                       CUlibraryOption* libraryOptions, void** libraryOptionValues,
                                       unsigned int numLibraryOptions) {
  KeepRuntimeLastError keep;
  cudaError_t e = cudaLibraryLoadFromFile(reinterpret_cast<cudaLibrary_t*>(library), fileName,
                                          reinterpret_cast<cudaJitOption*>(jitOptions), jitOptionsValues, numJitOptions,
                                          reinterpret_cast<cudaLibraryOption*>(libraryOptions), libraryOptionValues,
                                          numLibraryOptions);
  return e == cudaErrorInvalidValue && fileName != nullptr ? CUDA_ERROR_FILE_NOT_FOUND : from_runtime(e);
}

CUresult CUDAAPI cuLibraryUnload(CUlibrary library) {
  KeepRuntimeLastError keep;
  cudaError_t e = cudaLibraryUnload(reinterpret_cast<cudaLibrary_t>(library));
  return e == cudaErrorInvalidValue ? CUDA_ERROR_INVALID_HANDLE : from_runtime(e);
}

CUresult CUDAAPI cuLibraryGetKernel(CUkernel* pKernel, CUlibrary library, const char* name) {
  KeepRuntimeLastError keep;
  return from_runtime(cudaLibraryGetKernel(reinterpret_cast<cudaKernel_t*>(pKernel),
                                           reinterpret_cast<cudaLibrary_t>(library), name));
}

CUresult CUDAAPI cuLibraryGetModule(CUmodule* pMod, CUlibrary library) {
  if (pMod == nullptr || library == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pMod = reinterpret_cast<CUmodule>(library);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuLibraryGetGlobal(CUdeviceptr* dptr, size_t* bytes, CUlibrary library, const char* name) {
  KeepRuntimeLastError keep;
  void* p = nullptr;
  cudaError_t e = cudaLibraryGetGlobal(&p, bytes, reinterpret_cast<cudaLibrary_t>(library), name);
  if (e == cudaSuccess && dptr) *dptr = reinterpret_cast<CUdeviceptr>(p);
  return from_runtime(e);
}

CUresult CUDAAPI cuKernelGetFunction(CUfunction* pFunc, CUkernel kernel) {
  if (pFunc == nullptr || kernel == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pFunc = reinterpret_cast<CUfunction>(kernel);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuFuncGetParamInfo(CUfunction func, size_t paramIndex, size_t* paramOffset, size_t* paramSize) {
  const emu::rt::EmuExportTable* t = emu::drv::runtime_table();
  if (t == nullptr) return CUDA_ERROR_NOT_INITIALIZED;
  size_t offset = 0, size = 0;
  if (func == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  if (!t->kernel_param(func, paramIndex, &offset, &size)) return CUDA_ERROR_INVALID_VALUE;
  if (paramOffset) *paramOffset = offset;
  if (paramSize) *paramSize = size;
  return CUDA_SUCCESS;
}

}  // extern "C"
