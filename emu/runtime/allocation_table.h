// Every memory range kernels and copies may touch: device allocations (host memory handed
// out as device memory), pinned host allocations and registered host memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu/engine.h"

namespace emu::rt {

enum class MemoryKind { Device, PinnedHost, RegisteredHost, Managed, ModuleGlobal, MappedDevice };

struct Allocation {
  uint64_t base = 0;
  uint64_t size = 0;
  MemoryKind kind = MemoryKind::Device;
  int device = 0;
  unsigned flags = 0;
  bool owned = true;  // false for registered memory, which the caller owns
};

constexpr size_t kDeviceAlignment = 256;

// Allocates size bytes aligned to kDeviceAlignment (size 0 yields null and true).
// Returns false when the device's memory budget or the host is exhausted.
bool allocate(MemoryKind kind, int device, size_t size, unsigned flags, void** out);
// Adds memory the table does not own (cudaHostRegister, module variables); false if it
// overlaps a known range.
bool register_range(void* base, size_t size, int device, unsigned flags,
                    MemoryKind kind = MemoryKind::RegisteredHost);
// Removes and releases an allocation by its base address, checking its kind class:
// device-side frees accept Device and Managed, host frees PinnedHost, unregister
// RegisteredHost. False if base is not such an allocation.
bool release(void* base, bool host_side, bool registered);

// Device memory mapped by the driver stub over memory it owns; counts against the device.
bool add_mapping(void* base, size_t size, int device);
bool remove_mapping(void* base);

// The allocation that holds [addr, addr + len), if any.
bool find(const void* addr, size_t len, Allocation* out);
// Whether [addr, addr + len) lies in allocations laid end to end (mappings side by side).
bool covered(const void* addr, size_t len);
// Bytes of device memory in use on a device.
uint64_t device_bytes_in_use(int device);
// Frees every allocation of a device (cudaDeviceReset).
void release_device(int device);
// Sorted snapshot of the ranges a launch on device may touch; ranges of other devices it may
// not touch (no peer access) go to foreign, sorted, when given.
std::vector<emu::MemRange> snapshot(int device, std::vector<emu::MemRange>* foreign = nullptr);

}  // namespace emu::rt
