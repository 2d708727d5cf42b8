// Kernel launches: validation as the hardware does it, parameter packing, and running the
// grid on the stream's worker through the engine.
#pragma once

#include <cuda_runtime_api.h>

#include <memory>

#include "kernel_registry.h"

namespace emu::rt {

struct LaunchShape {
  dim3 grid;
  dim3 block;
  size_t dynamic_shared = 0;
  bool cooperative = false;  // every block co-resident (grid-wide synchronization)
  dim3 cluster{1, 1, 1};     // CTAs per thread-block cluster in each dimension
};

// Validates and enqueues one launch. args holds one pointer per kernel parameter.
cudaError_t launch_kernel(FunctionRecord* fn, const LaunchShape& shape, void** args, cudaStream_t stream,
                          bool per_thread);

// Runs a validated launch on the calling (stream worker) thread; a fault becomes the
// device's sticky error. Graph replays run kernel nodes through it.
void run_launch(const std::shared_ptr<emu::LaunchRequest>& req);

// The dynamic shared memory limit the function currently allows.
int max_dynamic_shared(FunctionRecord* fn, const emu::Kernel& kernel);

// Resident blocks per SM for a block size and dynamic shared size (0 if it cannot run).
int occupancy_blocks_per_sm(const emu::Kernel& kernel, int block_size, size_t dynamic_shared);

// What cudaFuncGetAttributes reports for a register count the engine estimated.
int reported_registers(const emu::Kernel& kernel);

cudaFuncAttributes function_attributes(FunctionRecord* fn, const emu::Kernel& kernel);

}  // namespace emu::rt
