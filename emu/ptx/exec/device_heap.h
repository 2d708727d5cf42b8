// The heap behind device-side malloc and free: one region per process, shared by every launch
// (memory a kernel allocates stays valid for later kernels until it is freed).
#pragma once

#include <cstdint>

#include "emu/engine.h"

namespace emu::ptx {

constexpr uint64_t kDeviceHeapBytes = 8ull << 20;  // the runtime's default cudaLimitMallocHeapSize

// The heap's address range (created on first use), to be listed among a launch's ranges.
MemRange device_heap_range();
// A block of size bytes aligned to 16, or 0 when the heap has no room (malloc returns null).
uint64_t device_malloc(uint64_t size);
// Releases a block from device_malloc; false if p is not the start of a live block.
bool device_free(uint64_t p);

}  // namespace emu::ptx
