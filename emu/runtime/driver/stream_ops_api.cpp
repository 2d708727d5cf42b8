// Stream-ordered writes of the driver API, run as host work items of the emulated stream.
#include <cstdint>

#include "driver_support.h"

namespace emu::drv {
namespace {

struct Fill32 {
  uint32_t* dst;
  uint32_t value;
  size_t count;
};

bool device_range(CUdeviceptr p, size_t bytes) {
  const emu::rt::EmuExportTable* rt = runtime_table();
  void* base = nullptr;
  size_t size = 0;
  if (rt == nullptr || !rt->find_allocation(reinterpret_cast<const void*>(p), &base, &size, nullptr, nullptr)) {
    return false;
  }
  return p + bytes <= reinterpret_cast<uintptr_t>(base) + size;
}

CUresult enqueue_fill(CUdeviceptr dst, uint32_t value, size_t count, CUstream stream) {
  if (dst % 4 != 0) return CUDA_ERROR_INVALID_VALUE;
  if (count == 0) return CUDA_SUCCESS;
  if (!device_range(dst, count * 4)) return CUDA_ERROR_INVALID_VALUE;
  auto* job = new Fill32{reinterpret_cast<uint32_t*>(dst), value, count};
  cudaError_t e = cudaLaunchHostFunc(reinterpret_cast<cudaStream_t>(stream), [](void* p) {
    auto* f = static_cast<Fill32*>(p);
    for (size_t i = 0; i < f->count; ++i) f->dst[i] = f->value;
    delete f;
  }, job);
  if (e != cudaSuccess) delete job;
  return from_runtime(e);
}

}  // namespace
}  // namespace emu::drv

extern "C" {

CUresult CUDAAPI cuMemsetD32Async(CUdeviceptr dstDevice, unsigned int ui, size_t N, CUstream hStream) {
  return emu::drv::enqueue_fill(dstDevice, ui, N, hStream);
}

CUresult CUDAAPI cuStreamWriteValue32(CUstream stream, CUdeviceptr addr, cuuint32_t value, unsigned int flags) {
  (void)flags;  // ordering flags: every item of an emulated stream is already ordered
  return emu::drv::enqueue_fill(addr, value, 1, stream);
}

}  // extern "C"
