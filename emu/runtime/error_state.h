// Error state of the emulated runtime: the per-thread last error and the sticky error a
// device keeps after a fault in device work.
#pragma once

#include <driver_types.h>

namespace emu::rt {

// Records a failure as the calling thread's last error; returns the code unchanged.
cudaError_t record_error(cudaError_t code);

// Reads the calling thread's last error; take clears it (a sticky error is never cleared).
cudaError_t last_error(bool take);
// Replaces the calling thread's recorded last error (not the sticky one); returns the old one.
cudaError_t swap_last_error(cudaError_t code);

// The error a device keeps after a fault, cudaSuccess while it is healthy.
cudaError_t sticky_error(int device);
// Marks the device as faulted; the first fault wins.
void set_sticky_error(int device, cudaError_t code);
// cudaDeviceReset makes the device usable again.
void clear_sticky_error(int device);

}  // namespace emu::rt
