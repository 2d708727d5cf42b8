// Driver entry points that PyTorch links against but that have no meaning without the
// driver's own linker: they answer CUDA_ERROR_NOT_SUPPORTED.
#include "driver_support.h"

extern "C" {

// Answers every call with CUDA_ERROR_NOT_SUPPORTED, whatever the arguments, and keeps no state.
// Output pointers are never written, so a caller must test the result before reading one. The
// multicast, green context, device resource and log functions have rows in the cuGetProcAddress
// table, so looking them up succeeds and the refusal appears only when they are called. The link
// functions and cuLaunchCooperativeKernel have no row there, so a lookup by name reports them as
// not found.
CUresult CUDAAPI cuLinkCreate(unsigned int, CUjit_option*, void**, CUlinkState*) { return CUDA_ERROR_NOT_SUPPORTED; }
CUresult CUDAAPI cuLinkAddData(CUlinkState, CUjitInputType, void*, size_t, const char*, unsigned int,
                               CUjit_option*, void**) {
  return CUDA_ERROR_NOT_SUPPORTED;
}
CUresult CUDAAPI cuLinkComplete(CUlinkState, void**, size_t*) { return CUDA_ERROR_NOT_SUPPORTED; }
// cuLinkCreate never hands out a state, so there is nothing to free.
CUresult CUDAAPI cuLinkDestroy(CUlinkState) { return CUDA_ERROR_NOT_SUPPORTED; }
// Nothing is queued on the stream, so a refused launch has no effect on later work.
CUresult CUDAAPI cuLaunchCooperativeKernel(CUfunction, unsigned int, unsigned int, unsigned int, unsigned int,
                                           unsigned int, unsigned int, unsigned int, CUstream, void**) {
  return CUDA_ERROR_NOT_SUPPORTED;
}

// Multicast objects, green contexts and driver logs have no emulated counterpart.
CUresult CUDAAPI cuMulticastCreate(CUmemGenericAllocationHandle*, const CUmulticastObjectProp*) {
  return CUDA_ERROR_NOT_SUPPORTED;
}
CUresult CUDAAPI cuMulticastAddDevice(CUmemGenericAllocationHandle, CUdevice) { return CUDA_ERROR_NOT_SUPPORTED; }
CUresult CUDAAPI cuMulticastBindMem(CUmemGenericAllocationHandle, size_t, CUmemGenericAllocationHandle, size_t, size_t,
                                    unsigned long long) {
  return CUDA_ERROR_NOT_SUPPORTED;
}
CUresult CUDAAPI cuMulticastUnbind(CUmemGenericAllocationHandle, CUdevice, size_t, size_t) {
  return CUDA_ERROR_NOT_SUPPORTED;
}
CUresult CUDAAPI cuGreenCtxCreate(CUgreenCtx*, CUdevResourceDesc, CUdevice, unsigned int) {
  return CUDA_ERROR_NOT_SUPPORTED;
}
// No green context can come from cuGreenCtxCreate, so there is none to tear down.
CUresult CUDAAPI cuGreenCtxDestroy(CUgreenCtx) { return CUDA_ERROR_NOT_SUPPORTED; }
CUresult CUDAAPI cuGreenCtxStreamCreate(CUstream*, CUgreenCtx, unsigned int, int) { return CUDA_ERROR_NOT_SUPPORTED; }
CUresult CUDAAPI cuCtxFromGreenCtx(CUcontext*, CUgreenCtx) { return CUDA_ERROR_NOT_SUPPORTED; }
CUresult CUDAAPI cuDeviceGetDevResource(CUdevice, CUdevResource*, CUdevResourceType) { return CUDA_ERROR_NOT_SUPPORTED; }
CUresult CUDAAPI cuDevSmResourceSplitByCount(CUdevResource*, unsigned int*, const CUdevResource*, CUdevResource*,
                                             unsigned int, unsigned int) {
  return CUDA_ERROR_NOT_SUPPORTED;
}
CUresult CUDAAPI cuDevResourceGenerateDesc(CUdevResourceDesc*, CUdevResource*, unsigned int) {
  return CUDA_ERROR_NOT_SUPPORTED;
}
CUresult CUDAAPI cuLogsRegisterCallback(CUlogsCallback, void*, CUlogsCallbackHandle*) { return CUDA_ERROR_NOT_SUPPORTED; }
// Registration never yields a handle, so no callback is ever held that would need removing.
CUresult CUDAAPI cuLogsUnregisterCallback(CUlogsCallbackHandle) { return CUDA_ERROR_NOT_SUPPORTED; }

}  // extern "C"
