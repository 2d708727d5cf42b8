// Shared helpers of the driver stub: CUresult from runtime errors and the runtime's
// private export table.
#pragma once

#include <cuda.h>
#include <cuda_runtime_api.h>

#include "export_table.h"

namespace emu::drv {

// Driver code for a runtime failure (the two enumerations share most numbers).
CUresult from_runtime(cudaError_t e);

// The runtime's private table, or null if the runtime is not the emulator's.
const emu::rt::EmuExportTable* runtime_table();

// Driver calls built on runtime calls leave the runtime's last error as they found it.
class KeepRuntimeLastError {
 public:
  KeepRuntimeLastError() : t_(runtime_table()) {
    if (t_) saved_ = t_->swap_last_error(cudaSuccess);
  }
  ~KeepRuntimeLastError() {
    if (t_) t_->swap_last_error(saved_);
  }
  KeepRuntimeLastError(const KeepRuntimeLastError&) = delete;
  KeepRuntimeLastError& operator=(const KeepRuntimeLastError&) = delete;

 private:
  const emu::rt::EmuExportTable* t_;
  cudaError_t saved_ = cudaSuccess;
};

// Device ordinal of a context handle, -1 if the handle is not a primary context.
int context_device(CUcontext ctx);
CUcontext primary_context(int device);

}  // namespace emu::drv
