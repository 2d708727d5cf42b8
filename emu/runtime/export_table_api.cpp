// cudaGetExportTable: serves the emulator's private table to the driver stub.
#include <cuda_runtime_api.h>

#include <cstring>

#include "allocation_table.h"
#include "api_support.h"
#include "export_table.h"
#include "kernel_registry.h"

namespace emu::rt {
namespace {

bool find_allocation(const void* ptr, void** base, size_t* size, int* device, int* memory_type) {
  Allocation a;
  if (!find(ptr, 1, &a)) return false;
  if (base) *base = reinterpret_cast<void*>(a.base);
  if (size) *size = a.size;
  if (device) *device = a.device;
  if (memory_type) {
    switch (a.kind) {
      case MemoryKind::Device:
      case MemoryKind::MappedDevice:
      case MemoryKind::ModuleGlobal: *memory_type = cudaMemoryTypeDevice; break;
      case MemoryKind::Managed: *memory_type = cudaMemoryTypeManaged; break;
      case MemoryKind::PinnedHost:
      case MemoryKind::RegisteredHost: *memory_type = cudaMemoryTypeHost; break;
    }
  }
  return true;
}

bool kernel_param(const void* kernel, size_t index, size_t* offset, size_t* size) {
  FunctionRecord* fn = find_function_handle(kernel);
  const emu::Kernel* k = nullptr;
  if (fn == nullptr || resolve_kernel(fn, &k) != cudaSuccess || index >= k->params().size()) return false;
  *offset = k->params()[index].offset;
  *size = k->params()[index].size;
  return true;
}

const EmuExportTable kTable = {sizeof(EmuExportTable), &find_allocation, &add_mapping, &remove_mapping,
                               &kernel_param, &swap_last_error};

}  // namespace
}  // namespace emu::rt

extern "C" cudaError_t cudaGetExportTable(const void** ppExportTable, const cudaUUID_t* pExportTableId) {
  if (ppExportTable == nullptr || pExportTableId == nullptr) return emu::rt::fail(cudaErrorInvalidValue);
  if (std::memcmp(pExportTableId, &emu::rt::kEmuExportTableId, sizeof(cudaUUID_t)) != 0) {
    *ppExportTable = nullptr;
    return emu::rt::fail(cudaErrorInvalidValue);
  }
  *ppExportTable = &emu::rt::kTable;
  return cudaSuccess;
}
