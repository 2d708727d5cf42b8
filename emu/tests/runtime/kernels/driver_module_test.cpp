// A PTX file made by nvcc, loaded and launched through the driver API the way a JIT user
// does: cuModuleLoad, a tensor map from cuTensorMapEncodeTiled passed by value as a
// __grid_constant__ parameter, and cuLaunchKernel in both parameter forms.
#include <cuda.h>
#include <cuda_runtime.h>  // the typed cudaMalloc overloads
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(DriverModule, NvccPtxWithATensorMapParameterRunsInBothLaunchForms) {
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  CUmodule mod = nullptr;
  ASSERT_EQ(cuModuleLoad(&mod, EMU_TMA_MODULE_PTX), CUDA_SUCCESS);
  CUfunction f = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&f, mod, "tma_tile_twice"), CUDA_SUCCESS);

  // A 40 x 20 float tensor with element (x, y) = 100 y + x, rows padded to 48 floats.
  const int w = 40, h = 20, pitch = 48;
  std::vector<float> host(size_t(pitch) * h, -1.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) host[size_t(y) * pitch + x] = float(100 * y + x);
  float *tensor = nullptr, *out = nullptr;
  ASSERT_EQ(cudaMalloc(&tensor, host.size() * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out, 256 * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(tensor, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  alignas(64) CUtensorMap map;
  const cuuint64_t dims[2] = {cuuint64_t(w), cuuint64_t(h)};
  const cuuint64_t strides[1] = {pitch * sizeof(float)};
  const cuuint32_t box[2] = {16, 16}, es[2] = {1, 1};
  ASSERT_EQ(cuTensorMapEncodeTiled(&map, CU_TENSOR_MAP_DATA_TYPE_FLOAT32, 2, tensor, dims, strides, box, es,
                                   CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_NONE,
                                   CU_TENSOR_MAP_L2_PROMOTION_NONE, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
            CUDA_SUCCESS);

  auto check = [&](int x0, int y0, const char* form) {
    std::vector<float> got(256);
    ASSERT_EQ(cudaMemcpy(got.data(), out, got.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i = 0; i < 256; ++i) {
      const int x = x0 + i % 16, y = y0 + i / 16;
      const float want = (x >= 0 && x < w && y >= 0 && y < h) ? 2.0f * float(100 * y + x) : 0.0f;
      ASSERT_EQ(got[i], want) << form << ": box element " << i;
    }
  };

  int x0 = 30, y0 = -3;  // past the right edge and above the top: zero fill
  void* params[] = {&map, &out, &x0, &y0};
  ASSERT_EQ(cuLaunchKernel(f, 1, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  check(x0, y0, "kernelParams");

  // Packed: the map at 0 (its parameter is 128-byte aligned), out at 128, x0 at 136, y0 at 140.
  alignas(128) unsigned char packed[144];
  x0 = 4;
  y0 = 10;
  std::memcpy(packed, &map, 128);
  std::memcpy(packed + 128, &out, 8);
  std::memcpy(packed + 136, &x0, 4);
  std::memcpy(packed + 140, &y0, 4);
  size_t size = sizeof packed;
  void* extra[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, packed, CU_LAUNCH_PARAM_BUFFER_SIZE, &size, CU_LAUNCH_PARAM_END};
  ASSERT_EQ(cuLaunchKernel(f, 1, 1, 1, 256, 1, 1, 0, nullptr, nullptr, extra), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  check(x0, y0, "packed buffer");

  // A map whose bytes were changed after encoding faults the launch, and the fault is sticky.
  reinterpret_cast<unsigned char*>(&map)[40] ^= 1;
  ASSERT_EQ(cuLaunchKernel(f, 1, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_ILLEGAL_INSTRUCTION);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalInstruction);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

}  // namespace
