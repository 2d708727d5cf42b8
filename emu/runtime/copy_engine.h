// Validation and stream placement of copies and fills between host and emulated device memory.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>

namespace emu::rt {

// Copies height rows of width bytes, dpitch/spitch bytes apart (1D: height 1). sync: the call returns after the copy (cudaMemcpy*);
// otherwise the copy is ordered on stream, and runs before the call returns only when a
// host side is pageable memory.
cudaError_t copy(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                 size_t height, cudaMemcpyKind kind, cudaStream_t stream, bool per_thread,
                 bool sync);

// Fills width x height bytes of device memory with value, ordered on stream.
cudaError_t fill(void* dst, size_t pitch, int value, size_t width, size_t height,
                 cudaStream_t stream, bool per_thread);

}  // namespace emu::rt
