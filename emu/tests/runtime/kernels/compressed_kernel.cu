// Built with nvcc's default compression: its PTX cannot be read by the emulator.
#include <cuda_runtime_api.h>

__global__ void compressed_store_kernel(int* p) { *p = 7; }

namespace test_kernels {
const void* compressed_store() { return reinterpret_cast<const void*>(&compressed_store_kernel); }
}  // namespace test_kernels
