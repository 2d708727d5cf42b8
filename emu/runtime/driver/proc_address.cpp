// cuGetProcAddress: the driver stub's own entry points by their unversioned names.
#include <cstring>

#include "driver_support.h"

namespace {

// Resolves a driver function name to the address of the stub's implementation by a linear scan
// over a constant table of name and pointer pairs. cuGetProcAddress_v2 is the table's one reader,
// and because the rows are const it needs no lock. The lookup function has a row of its own, so a
// caller can fetch it through itself. A function without a row is reported as not found even when
// the stub defines it, so a new entry point needs a row here as well as a definition.
struct Entry {
  const char* name;  // as callers ask for it, without a _vN suffix
  // The signature is erased here, so the caller must cast the pointer back to the function's real
  // type before calling it.
  void* fn;
};

// Fits only where the requested name and the symbol are spelled alike. The versioned functions
// have their rows written out, since #sym on cuMemGetInfo_v2 would yield "cuMemGetInfo_v2" and a
// request for "cuMemGetInfo" would miss it.
#define EMU_ENTRY(sym) {#sym, reinterpret_cast<void*>(&sym)}

// The first match wins, so row order is free as long as names stay unique; a second row with the
// same name would never be reached.
const Entry kEntries[] = {
    EMU_ENTRY(cuInit),
    EMU_ENTRY(cuDriverGetVersion),
    EMU_ENTRY(cuDeviceGet),
    EMU_ENTRY(cuDeviceGetCount),
    EMU_ENTRY(cuDeviceGetAttribute),
    EMU_ENTRY(cuDeviceGetName),
    EMU_ENTRY(cuDeviceComputeCapability),
    {"cuDeviceGetUuid", reinterpret_cast<void*>(&cuDeviceGetUuid_v2)},
    {"cuDeviceTotalMem", reinterpret_cast<void*>(&cuDeviceTotalMem_v2)},
    EMU_ENTRY(cuDevicePrimaryCtxGetState),
    EMU_ENTRY(cuDevicePrimaryCtxRetain),
    {"cuDevicePrimaryCtxRelease", reinterpret_cast<void*>(&cuDevicePrimaryCtxRelease_v2)},
    EMU_ENTRY(cuCtxGetCurrent),
    EMU_ENTRY(cuCtxSetCurrent),
    {"cuCtxPushCurrent", reinterpret_cast<void*>(&cuCtxPushCurrent_v2)},
    {"cuCtxPopCurrent", reinterpret_cast<void*>(&cuCtxPopCurrent_v2)},
    EMU_ENTRY(cuCtxGetDevice),
    EMU_ENTRY(cuCtxSynchronize),
    EMU_ENTRY(cuStreamGetCtx),
    EMU_ENTRY(cuGetErrorName),
    EMU_ENTRY(cuGetErrorString),
    EMU_ENTRY(cuPointerGetAttribute),
    {"cuMemGetAddressRange", reinterpret_cast<void*>(&cuMemGetAddressRange_v2)},
    {"cuMemGetInfo", reinterpret_cast<void*>(&cuMemGetInfo_v2)},
    {"cuGetProcAddress", reinterpret_cast<void*>(&cuGetProcAddress_v2)},
    EMU_ENTRY(cuMemGetAllocationGranularity),
    EMU_ENTRY(cuMemAddressReserve),
    EMU_ENTRY(cuMemAddressFree),
    EMU_ENTRY(cuMemCreate),
    EMU_ENTRY(cuMemRelease),
    EMU_ENTRY(cuMemMap),
    EMU_ENTRY(cuMemUnmap),
    EMU_ENTRY(cuMemSetAccess),
    EMU_ENTRY(cuMemRetainAllocationHandle),
    EMU_ENTRY(cuMemGetAllocationPropertiesFromHandle),
    EMU_ENTRY(cuMemExportToShareableHandle),
    EMU_ENTRY(cuMemImportFromShareableHandle),
    EMU_ENTRY(cuMemsetD32Async),
    {"cuStreamWriteValue32", reinterpret_cast<void*>(&cuStreamWriteValue32_v2)},
    EMU_ENTRY(cuModuleLoad),
    EMU_ENTRY(cuModuleLoadData),
    EMU_ENTRY(cuModuleLoadDataEx),
    EMU_ENTRY(cuModuleUnload),
    EMU_ENTRY(cuModuleGetFunction),
    {"cuModuleGetGlobal", reinterpret_cast<void*>(&cuModuleGetGlobal_v2)},
    EMU_ENTRY(cuLaunchKernel),
    EMU_ENTRY(cuLaunchKernelEx),
    EMU_ENTRY(cuFuncGetAttribute),
    EMU_ENTRY(cuFuncSetAttribute),
    EMU_ENTRY(cuFuncSetCacheConfig),
    EMU_ENTRY(cuOccupancyMaxActiveBlocksPerMultiprocessor),
    EMU_ENTRY(cuFuncGetParamInfo),
    EMU_ENTRY(cuLibraryLoadData),
    EMU_ENTRY(cuLibraryLoadFromFile),
    EMU_ENTRY(cuLibraryUnload),
    EMU_ENTRY(cuLibraryGetKernel),
    EMU_ENTRY(cuLibraryGetModule),
    EMU_ENTRY(cuLibraryGetGlobal),
    EMU_ENTRY(cuKernelGetFunction),
    EMU_ENTRY(cuTensorMapEncodeTiled),
    EMU_ENTRY(cuTensorMapEncodeIm2col),
    EMU_ENTRY(cuTensorMapReplaceAddress),
    // Present so that callers resolving them all succeed; each reports CUDA_ERROR_NOT_SUPPORTED.
    EMU_ENTRY(cuMulticastCreate),
    EMU_ENTRY(cuMulticastAddDevice),
    EMU_ENTRY(cuMulticastBindMem),
    EMU_ENTRY(cuMulticastUnbind),
    EMU_ENTRY(cuGreenCtxCreate),
    EMU_ENTRY(cuGreenCtxDestroy),
    EMU_ENTRY(cuGreenCtxStreamCreate),
    EMU_ENTRY(cuCtxFromGreenCtx),
    EMU_ENTRY(cuDeviceGetDevResource),
    EMU_ENTRY(cuDevSmResourceSplitByCount),
    EMU_ENTRY(cuDevResourceGenerateDesc),
    EMU_ENTRY(cuLogsRegisterCallback),
    EMU_ENTRY(cuLogsUnregisterCallback),
};

#undef EMU_ENTRY

}  // namespace

// The version and flags play no part in the choice: a name gives the same address for every
// cudaVersion, and the status is either success or symbol not found.
extern "C" CUresult CUDAAPI cuGetProcAddress_v2(const char* symbol, void** pfn, int cudaVersion, cuuint64_t flags,
                                               CUdriverProcAddressQueryResult* symbolStatus) {
  (void)cudaVersion;
  (void)flags;
  // symbolStatus is optional and so is not checked; on this return no output is written.
  if (symbol == nullptr || pfn == nullptr) return CUDA_ERROR_INVALID_VALUE;
  for (const Entry& e : kEntries) {
    // The match is exact and case-sensitive.
    if (std::strcmp(e.name, symbol) == 0) {
      *pfn = e.fn;
      if (symbolStatus) *symbolStatus = CU_GET_PROC_ADDRESS_SUCCESS;
      return CUDA_SUCCESS;
    }
  }
  *pfn = nullptr;
  // The pointer is already null here, so a caller that looks only at *pfn also sees the miss.
  if (symbolStatus) *symbolStatus = CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND;
  return CUDA_ERROR_NOT_FOUND;
}
