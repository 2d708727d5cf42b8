// Contexts: each device has one primary context, always active; the current context of a
// thread follows cuCtxSetCurrent / push / pop and the runtime's current device.
#include <vector>

#include "driver_support.h"

namespace emu::drv {
namespace {

constexpr int kMaxContexts = 64;

// A context handle is the address of its device's slot.
struct PrimaryContext {
  int device;
};

PrimaryContext* contexts() {
  static PrimaryContext* slots = [] {
    auto* s = new PrimaryContext[kMaxContexts];
    for (int d = 0; d < kMaxContexts; ++d) s[d].device = d;
    return s;
  }();
  return slots;
}

thread_local std::vector<CUcontext> t_stack;

bool valid_device(CUdevice dev) {
  int count = 0;
  cudaGetDeviceCount(&count);
  return dev >= 0 && dev < count && dev < kMaxContexts;
}

}  // namespace

CUcontext primary_context(int device) { return reinterpret_cast<CUcontext>(&contexts()[device]); }

int context_device(CUcontext ctx) {
  auto* p = reinterpret_cast<PrimaryContext*>(ctx);
  if (p < contexts() || p >= contexts() + kMaxContexts) return -1;
  return p->device;
}

}  // namespace emu::drv

using namespace emu::drv;

extern "C" {

CUresult CUDAAPI cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  if (flags == nullptr || active == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  *flags = 0;
  *active = 1;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  *pctx = primary_context(dev);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxRelease(CUdevice dev) {
  return valid_device(dev) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE;
}

CUresult CUDAAPI cuCtxGetCurrent(CUcontext* pctx) {
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!t_stack.empty()) {
    *pctx = t_stack.back();
    return CUDA_SUCCESS;
  }
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    *pctx = nullptr;
    return CUDA_SUCCESS;
  }
  *pctx = primary_context(device);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxSetCurrent(CUcontext ctx) {
  if (ctx == nullptr) {
    if (!t_stack.empty()) t_stack.pop_back();
    return CUDA_SUCCESS;
  }
  int device = context_device(ctx);
  if (device < 0) return CUDA_ERROR_INVALID_CONTEXT;
  if (t_stack.empty()) t_stack.push_back(ctx); else t_stack.back() = ctx;
  return from_runtime(cudaSetDevice(device));
}

CUresult CUDAAPI cuCtxPushCurrent(CUcontext ctx) {
  int device = context_device(ctx);
  if (device < 0) return CUDA_ERROR_INVALID_CONTEXT;
  t_stack.push_back(ctx);
  return from_runtime(cudaSetDevice(device));
}

CUresult CUDAAPI cuCtxPopCurrent(CUcontext* pctx) {
  if (t_stack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
  if (pctx) *pctx = t_stack.back();
  t_stack.pop_back();
  if (!t_stack.empty()) return from_runtime(cudaSetDevice(context_device(t_stack.back())));
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxGetDevice(CUdevice* device) {
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  CUcontext ctx = nullptr;
  cuCtxGetCurrent(&ctx);
  if (ctx == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  *device = context_device(ctx);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxSynchronize(void) { return from_runtime(cudaDeviceSynchronize()); }

CUresult CUDAAPI cuStreamGetCtx(CUstream hStream, CUcontext* pctx) {
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  int device = 0;
  if (cudaError_t e = cudaStreamGetDevice(reinterpret_cast<cudaStream_t>(hStream), &device); e != cudaSuccess) {
    return from_runtime(e);
  }
  *pctx = primary_context(device);
  return CUDA_SUCCESS;
}

}  // extern "C"
