// cudaGetDriverEntryPoint*: driver functions come from the emulator's libcuda.so.1 stub,
// which is loaded on first use and asked through its cuGetProcAddress.
#include <cuda_runtime_api.h>
#include <dlfcn.h>

#include <string>

#include "api_support.h"

namespace emu::rt {
namespace {

// cuGetProcAddress_v2 of the driver stub, with the driver API's types reduced to plain ones.
using GetProcAddress = int (*)(const char* symbol, void** pfn, int cuda_version, unsigned long long flags,
                               int* status);

// The stub is found by the library search path, else next to this library.
void* open_driver() {
  // RTLD_NOW makes unresolved functions fail the load here, not at a later call, and RTLD_GLOBAL
  // offers the stub's symbols to libraries loaded afterwards.
  if (void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_GLOBAL)) return lib;
  Dl_info info;
  // Asking for the address of this very function yields the path of the library that contains it.
  if (dladdr(reinterpret_cast<void*>(&open_driver), &info) == 0 || info.dli_fname == nullptr) return nullptr;
  std::string path(info.dli_fname);
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return nullptr;
  // Keeping the slash turns /opt/emu/librt.so into /opt/emu/libcuda.so.1.
  path = path.substr(0, slash + 1) + "libcuda.so.1";
  return dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
}

GetProcAddress driver_lookup() {
  // The static initializer runs once, even with concurrent first callers. A failed load is
  // remembered too, so a null result lasts for the life of the process. The library is never
  // closed, which keeps the returned addresses valid.
  static GetProcAddress fn = [] () -> GetProcAddress {
    void* lib = open_driver();
    if (lib == nullptr) return nullptr;
    return reinterpret_cast<GetProcAddress>(dlsym(lib, "cuGetProcAddress_v2"));
  }();
  return fn;
}

// An unknown symbol is not an error of the call: it returns cudaSuccess with *fn null, and the
// reason goes to status.
cudaError_t entry_point(const char* symbol, void** fn, unsigned version, unsigned long long flags,
                        cudaDriverEntryPointQueryResult* status) {
  if (symbol == nullptr || fn == nullptr) return fail(cudaErrorInvalidValue);
  *fn = nullptr;
  cudaDriverEntryPointQueryResult result = cudaDriverEntryPointSymbolNotFound;
  if (GetProcAddress lookup = driver_lookup()) {
    // Starting from not found covers a lookup that fails without writing a status.
    int driver_status = 1;  // CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND
    // Success needs both the zero result, CUDA_SUCCESS, and a non-null address.
    if (lookup(symbol, fn, static_cast<int>(version), flags, &driver_status) == 0 && *fn != nullptr) {
      result = cudaDriverEntryPointSuccess;
    } else if (driver_status == 2) {  // CU_GET_PROC_ADDRESS_VERSION_NOT_SUFFICIENT
      result = cudaDriverEntryPointVersionNotSufficent;
    }
  }
  // A stub that could not be loaded also ends here as symbol not found, so callers must check
  // status or the pointer.
  if (status) *status = result;
  return cudaSuccess;
}

}  // namespace
}  // namespace emu::rt

extern "C" {

// Passes on the runtime version this library was built with, whereas the ByVersion forms pass the
// caller's.
cudaError_t cudaGetDriverEntryPoint(const char* symbol, void** funcPtr, unsigned long long flags,
                                    enum cudaDriverEntryPointQueryResult* driverStatus) {
  return emu::rt::entry_point(symbol, funcPtr, CUDART_VERSION, flags, driverStatus);
}
// No stream is involved in a lookup, so the _ptsz forms do the same as the plain ones.
cudaError_t cudaGetDriverEntryPoint_ptsz(const char* symbol, void** funcPtr, unsigned long long flags,
                                         enum cudaDriverEntryPointQueryResult* driverStatus) {
  return emu::rt::entry_point(symbol, funcPtr, CUDART_VERSION, flags, driverStatus);
}
cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** funcPtr, unsigned int cudaVersion,
                                             unsigned long long flags,
                                             enum cudaDriverEntryPointQueryResult* driverStatus) {
  return emu::rt::entry_point(symbol, funcPtr, cudaVersion, flags, driverStatus);
}
cudaError_t cudaGetDriverEntryPointByVersion_ptsz(const char* symbol, void** funcPtr, unsigned int cudaVersion,
                                                  unsigned long long flags,
                                                  enum cudaDriverEntryPointQueryResult* driverStatus) {
  return emu::rt::entry_point(symbol, funcPtr, cudaVersion, flags, driverStatus);
}

}  // extern "C"
