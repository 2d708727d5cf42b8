// The emulator's private interface between libcudart.so.13 and the libcuda.so.1 stub,
// reached the way CUDA's own libraries share internals: cudaGetExportTable with an id.
#pragma once

#include <driver_types.h>

#include <cstddef>

namespace emu::rt {

// cudaGetExportTable id of EmuExportTable.
constexpr cudaUUID_t kEmuExportTableId = {{'h', 'o', 'p', 'p', 'e', 'r', '-', 'e', 'm', 'u', '-', 'r', 't', 0, 0, 1}};

struct EmuExportTable {
  size_t size;  // sizeof(EmuExportTable), for compatibility checks
  // The allocation that holds ptr: its base, size, device and cudaMemoryType.
  // Returns false if ptr is not in any allocation.
  bool (*find_allocation)(const void* ptr, void** base, size_t* size, int* device, int* memory_type);
  // Memory the driver stub maps itself (virtual memory management) becomes device memory of
  // a device, or stops being it. add_mapping fails if the range overlaps a known one or the
  // device's memory is exhausted; remove_mapping if base is not a mapping.
  bool (*add_mapping)(void* base, size_t size, int device);
  bool (*remove_mapping)(void* base);
  // Offset and size of parameter index of a kernel handle (cudaKernel_t), without touching
  // the last error. False past the last parameter or for an unknown or unloadable kernel.
  bool (*kernel_param)(const void* kernel, size_t index, size_t* offset, size_t* size);
  // Replaces the calling thread's runtime last error, returning the previous one: driver calls
  // built on runtime calls leave it as they found it.
  cudaError_t (*swap_last_error)(cudaError_t code);
};

}  // namespace emu::rt
