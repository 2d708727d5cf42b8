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

// Device ordinal of a context handle, -1 if the handle is not a primary context.
int context_device(CUcontext ctx);
CUcontext primary_context(int device);

}  // namespace emu::drv
