// A PTX file made by nvcc, loaded and launched through the driver API the way a JIT user
// does: cuModuleLoad, a tensor map from cuTensorMapEncodeTiled passed by value as a
// __grid_constant__ parameter, and cuLaunchKernel in both parameter forms.
#include <cuda.h>
#include <cuda_runtime.h>  // the typed cudaMalloc overloads
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr const char* kClusterPtx = R"(
.version 8.0
.target sm_90a
.address_size 64
.visible .entry plain() { ret; }
.visible .entry pair() .explicitcluster .reqnctapercluster 2, 1, 1 { ret; }
)";

// Cluster attributes and launch attributes pass through to the runtime's launch path.
TEST(DriverModule, ClusterLaunchesAndAttributes) {
  ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
  CUmodule mod = nullptr;
  ASSERT_EQ(cuModuleLoadData(&mod, kClusterPtx), CUDA_SUCCESS);
  CUfunction plain = nullptr, pair = nullptr;
  ASSERT_EQ(cuModuleGetFunction(&plain, mod, "plain"), CUDA_SUCCESS);
  ASSERT_EQ(cuModuleGetFunction(&pair, mod, "pair"), CUDA_SUCCESS);

  const struct {
    const char* what;
    CUfunction f;
    CUfunction_attribute attr;
    int want;
  } reported[] = {
      {"pair must be set", pair, CU_FUNC_ATTRIBUTE_CLUSTER_SIZE_MUST_BE_SET, 1},
      {"pair width", pair, CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH, 2},
      {"pair height", pair, CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT, 1},
      {"pair depth", pair, CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH, 1},
      {"plain must be set", plain, CU_FUNC_ATTRIBUTE_CLUSTER_SIZE_MUST_BE_SET, 0},
      {"plain width", plain, CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH, 0},
  };
  for (const auto& r : reported) {
    int v = -1;
    ASSERT_EQ(cuFuncGetAttribute(&v, r.attr, r.f), CUDA_SUCCESS) << r.what;
    EXPECT_EQ(v, r.want) << r.what;
  }
  EXPECT_EQ(cuFuncSetAttribute(pair, CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH, 2), CUDA_ERROR_NOT_PERMITTED);
  EXPECT_EQ(cuFuncSetAttribute(plain, CU_FUNC_ATTRIBUTE_CLUSTER_SIZE_MUST_BE_SET, 1), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(cuFuncSetAttribute(plain, CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT, 4), CUDA_SUCCESS);
  int height = 0;
  ASSERT_EQ(cuFuncGetAttribute(&height, CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT, plain), CUDA_SUCCESS);
  EXPECT_EQ(height, 4);
  ASSERT_EQ(cuFuncSetAttribute(plain, CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT, 0), CUDA_SUCCESS);

  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  CUlaunchAttribute attrs[2] = {};
  attrs[0].id = CU_LAUNCH_ATTRIBUTE_CLUSTER_DIMENSION;
  attrs[0].value.clusterDim.x = 2;
  attrs[0].value.clusterDim.y = 1;
  attrs[0].value.clusterDim.z = 1;
  attrs[1].id = CU_LAUNCH_ATTRIBUTE_COOPERATIVE;
  attrs[1].value.cooperative = 1;
  CUlaunchConfig config = {};
  config.gridDimX = 3;
  config.gridDimY = config.gridDimZ = 1;
  config.blockDimX = 32;
  config.blockDimY = config.blockDimZ = 1;
  config.hStream = reinterpret_cast<CUstream>(stream);
  config.attrs = attrs;
  config.numAttrs = 1;
  EXPECT_EQ(cuLaunchKernelEx(&config, plain, nullptr, nullptr), CUDA_ERROR_INVALID_CLUSTER_SIZE) << "grid of 3";
  EXPECT_EQ(cuLaunchKernel(pair, 3, 1, 1, 32, 1, 1, 0, config.hStream, nullptr, nullptr),
            CUDA_ERROR_INVALID_CLUSTER_SIZE)
      << "the required shape applies without an attribute";
  attrs[0].value.clusterDim.x = 1;
  config.gridDimX = 4;
  EXPECT_EQ(cuLaunchKernelEx(&config, pair, nullptr, nullptr), CUDA_ERROR_INVALID_CLUSTER_SIZE)
      << "an attribute against the required shape";

  // Cooperative clusters are not run by the emulated device.
  attrs[0].value.clusterDim.x = 2;
  config.numAttrs = 2;
  EXPECT_EQ(cuLaunchKernelEx(&config, plain, nullptr, nullptr), CUDA_ERROR_NOT_SUPPORTED);
  // Valid launches, recorded by capture rather than run: a node holds each attribute given.
  auto captured = [&](cudaLaunchAttributeID id, cudaLaunchAttributeValue* v) {
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeRelaxed), cudaSuccess);
    EXPECT_EQ(cuLaunchKernelEx(&config, plain, nullptr, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
    cudaGraphNode_t node = nullptr;
    size_t count = 1;
    ASSERT_EQ(cudaGraphGetNodes(graph, &node, &count), cudaSuccess);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(cudaGraphKernelNodeGetAttribute(node, id, v), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  };
  cudaLaunchAttributeValue v = {};
  config.numAttrs = 1;
  captured(cudaLaunchAttributeClusterDimension, &v);
  EXPECT_EQ(v.clusterDim.x, 2u);
  EXPECT_EQ(v.clusterDim.y, 1u);
  EXPECT_EQ(v.clusterDim.z, 1u);
  attrs[0].value.clusterDim.x = 1;
  config.numAttrs = 2;
  captured(cudaLaunchAttributeCooperative, &v);
  EXPECT_EQ(v.cooperative, 1);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(cuModuleUnload(mod), CUDA_SUCCESS);
}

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
