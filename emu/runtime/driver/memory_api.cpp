// Pointer and address-range queries over the emulated runtime's allocations.
#include <cstdint>

#include "driver_support.h"

namespace emu::drv {

const emu::rt::EmuExportTable* runtime_table() {
  static const emu::rt::EmuExportTable* table = [] {
    const void* t = nullptr;
    if (cudaGetExportTable(&t, &emu::rt::kEmuExportTableId) != cudaSuccess) return static_cast<const emu::rt::EmuExportTable*>(nullptr);
    auto* et = static_cast<const emu::rt::EmuExportTable*>(t);
    return et->size >= sizeof(emu::rt::EmuExportTable) ? et : nullptr;
  }();
  return table;
}

namespace {

CUmemorytype driver_memory_type(int runtime_type) {
  switch (runtime_type) {
    case cudaMemoryTypeHost: return CU_MEMORYTYPE_HOST;
    case cudaMemoryTypeManaged: return CU_MEMORYTYPE_UNIFIED;
    default: return CU_MEMORYTYPE_DEVICE;
  }
}

}  // namespace
}  // namespace emu::drv

using namespace emu::drv;

extern "C" {

CUresult CUDAAPI cuMemGetAddressRange(CUdeviceptr* pbase, size_t* psize, CUdeviceptr dptr) {
  const emu::rt::EmuExportTable* t = runtime_table();
  if (t == nullptr) return CUDA_ERROR_NOT_INITIALIZED;
  void* base = nullptr;
  size_t size = 0;
  if (!t->find_allocation(reinterpret_cast<const void*>(dptr), &base, &size, nullptr, nullptr)) {
    return CUDA_ERROR_NOT_FOUND;
  }
  if (pbase) *pbase = reinterpret_cast<CUdeviceptr>(base);
  if (psize) *psize = size;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemGetInfo(size_t* free, size_t* total) { return from_runtime(cudaMemGetInfo(free, total)); }

CUresult CUDAAPI cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
  const emu::rt::EmuExportTable* t = runtime_table();
  if (data == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (t == nullptr) return CUDA_ERROR_NOT_INITIALIZED;
  void* base = nullptr;
  size_t size = 0;
  int device = 0, type = 0;
  const bool known = t->find_allocation(reinterpret_cast<const void*>(ptr), &base, &size, &device, &type);
  if (attribute == CU_POINTER_ATTRIBUTE_MAPPED) {
    *static_cast<int*>(data) = known ? 1 : 0;
    return CUDA_SUCCESS;
  }
  if (!known) return CUDA_ERROR_INVALID_VALUE;
  switch (attribute) {
    case CU_POINTER_ATTRIBUTE_CONTEXT: *static_cast<CUcontext*>(data) = primary_context(device); break;
    case CU_POINTER_ATTRIBUTE_MEMORY_TYPE:
      *static_cast<unsigned*>(data) = static_cast<unsigned>(driver_memory_type(type));
      break;
    case CU_POINTER_ATTRIBUTE_DEVICE_POINTER:
    case CU_POINTER_ATTRIBUTE_HOST_POINTER: *static_cast<CUdeviceptr*>(data) = ptr; break;
    case CU_POINTER_ATTRIBUTE_IS_MANAGED: *static_cast<int*>(data) = type == cudaMemoryTypeManaged; break;
    case CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL: *static_cast<int*>(data) = device; break;
    case CU_POINTER_ATTRIBUTE_RANGE_START_ADDR:
      *static_cast<CUdeviceptr*>(data) = reinterpret_cast<CUdeviceptr>(base);
      break;
    case CU_POINTER_ATTRIBUTE_RANGE_SIZE: *static_cast<size_t*>(data) = size; break;
    case CU_POINTER_ATTRIBUTE_BUFFER_ID:
      *static_cast<unsigned long long*>(data) = reinterpret_cast<uintptr_t>(base);
      break;
    default: return CUDA_ERROR_NOT_SUPPORTED;
  }
  return CUDA_SUCCESS;
}

}  // extern "C"
