// Launch checks the hardware and runtime make before any block runs.
#include <vector>

#include "test_kernels.h"
#include "test_support.h"

namespace {

class LaunchValidation : public emu_test::RuntimeTest {
 protected:
  void SetUp() override {
    emu_test::RuntimeTest::SetUp();
    ASSERT_CUDA(cudaMalloc(&buf_, 4096));
    ASSERT_CUDA(cudaMemset(buf_, 0, 4096));
  }
  void TearDown() override {
    emu_test::RuntimeTest::TearDown();
    EXPECT_CUDA(cudaFree(buf_));
  }
  cudaError_t launch(const void* fn, dim3 grid, dim3 block, size_t smem) {
    int* out = static_cast<int*>(buf_);
    int n = 0;
    void* add_args[] = {&out, &n};
    void* one_arg[] = {&out};
    return cudaLaunchKernel(fn, grid, block, fn == test_kernels::add_one() ? add_args : one_arg, smem, nullptr);
  }
  void* buf_ = nullptr;
};

TEST_F(LaunchValidation, GridAndBlockShapes) {
  const struct {
    const char* what;
    dim3 grid, block;
    cudaError_t want;
  } cases[] = {
      {"one thread", dim3(1), dim3(1), cudaSuccess},
      {"full block", dim3(2), dim3(1024), cudaSuccess},
      {"largest z block", dim3(1), dim3(1, 1, 64), cudaSuccess},
      {"zero grid x", dim3(0), dim3(32), cudaErrorInvalidConfiguration},
      {"zero grid z", dim3(1, 1, 0), dim3(32), cudaErrorInvalidConfiguration},
      {"zero block", dim3(1), dim3(0), cudaErrorInvalidConfiguration},
      {"1025 threads", dim3(1), dim3(1025), cudaErrorInvalidConfiguration},
      {"2048 threads over two dims", dim3(1), dim3(32, 32, 2), cudaErrorInvalidConfiguration},
      {"block z of 65", dim3(1), dim3(1, 1, 65), cudaErrorInvalidConfiguration},
      {"block x of 1025 alone", dim3(1), dim3(1025, 1, 1), cudaErrorInvalidConfiguration},
      {"grid y of 65536", dim3(1, 65536, 1), dim3(1), cudaErrorInvalidConfiguration},
      {"grid z of 65536", dim3(1, 1, 65536), dim3(1), cudaErrorInvalidConfiguration},
  };
  for (const auto& c : cases) {
    cudaGetLastError();
    EXPECT_EQ(launch(test_kernels::add_one(), c.grid, c.block, 0), c.want) << c.what;
    EXPECT_EQ(cudaGetLastError(), c.want) << c.what;
  }
  EXPECT_CUDA(cudaDeviceSynchronize()) << "configuration errors are not sticky";
}

TEST_F(LaunchValidation, LaunchBoundsLimitTheBlock) {
  EXPECT_CUDA(launch(test_kernels::bounded(), dim3(1), dim3(test_kernels::kBoundedThreads), 0));
  EXPECT_EQ(launch(test_kernels::bounded(), dim3(1), dim3(test_kernels::kBoundedThreads + 1), 0),
            cudaErrorInvalidConfiguration);
  cudaFuncAttributes a;
  ASSERT_CUDA(cudaFuncGetAttributes(&a, test_kernels::bounded()));
  EXPECT_LE(a.maxThreadsPerBlock, test_kernels::kBoundedThreads);
  cudaGetLastError();
}

TEST_F(LaunchValidation, DynamicSharedMemoryLimit) {
  const void* fn = test_kernels::reverse_in_dynamic();
  EXPECT_CUDA(launch(fn, dim3(1), dim3(32), 48 * 1024));
  EXPECT_EQ(launch(fn, dim3(1), dim3(32), 48 * 1024 + 1), cudaErrorInvalidValue) << "above the default 48 KiB";
  ASSERT_CUDA(cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, 200000));
  EXPECT_CUDA(launch(fn, dim3(1), dim3(32), 200000));
  EXPECT_EQ(launch(fn, dim3(1), dim3(32), 200001), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, 232449), cudaErrorInvalidValue)
      << "above the device's opt-in limit";
  ASSERT_CUDA(cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, 232448));
  EXPECT_CUDA(launch(fn, dim3(1), dim3(32), 232448));
  cudaFuncAttributes a;
  ASSERT_CUDA(cudaFuncGetAttributes(&a, fn));
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 232448);
  EXPECT_EQ(a.sharedSizeBytes, 0u);
  cudaGetLastError();
}

TEST_F(LaunchValidation, StaticSharedMemoryCountsAgainstTheLimits) {
  const void* fn = test_kernels::static_shared();
  const int static_bytes = test_kernels::kStaticSharedInts * 4;
  cudaFuncAttributes a;
  ASSERT_CUDA(cudaFuncGetAttributes(&a, fn));
  EXPECT_EQ(a.sharedSizeBytes, static_cast<size_t>(static_bytes));
  EXPECT_EQ(a.maxDynamicSharedSizeBytes, 48 * 1024 - static_bytes);
  EXPECT_CUDA(launch(fn, dim3(1), dim3(64), 48 * 1024 - static_bytes));
  EXPECT_EQ(launch(fn, dim3(1), dim3(64), 48 * 1024 - static_bytes + 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, 232448 - static_bytes + 1),
            cudaErrorInvalidValue);
  ASSERT_CUDA(cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, 232448 - static_bytes));
  EXPECT_CUDA(launch(fn, dim3(1), dim3(64), 232448 - static_bytes));
  cudaGetLastError();
}

TEST_F(LaunchValidation, UnknownFunctionsAndStreams) {
  int not_a_kernel = 0;
  int* out = static_cast<int*>(buf_);
  void* args[] = {&out};
  EXPECT_EQ(cudaLaunchKernel(&not_a_kernel, dim3(1), dim3(1), args, 0, nullptr), cudaErrorInvalidDeviceFunction);
  cudaFuncAttributes a;
  EXPECT_EQ(cudaFuncGetAttributes(&a, &not_a_kernel), cudaErrorInvalidDeviceFunction);
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreate(&s));
  ASSERT_CUDA(cudaStreamDestroy(s));
  EXPECT_EQ(cudaLaunchKernel(test_kernels::store_42(), dim3(1), dim3(1), args, 0, s),
            cudaErrorInvalidResourceHandle);
  cudaGetLastError();
}

TEST_F(LaunchValidation, OccupancyFollowsTheResourceLimits) {
  int blocks = -1;
  ASSERT_CUDA(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, test_kernels::add_one(), 1024, 0));
  EXPECT_GE(blocks, 1);
  EXPECT_LE(blocks, 2) << "2048 threads per SM";
  ASSERT_CUDA(cudaFuncSetAttribute(test_kernels::reverse_in_dynamic(),
                                   cudaFuncAttributeMaxDynamicSharedMemorySize, 200000));
  ASSERT_CUDA(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, test_kernels::reverse_in_dynamic(), 32,
                                                            200000));
  EXPECT_EQ(blocks, 1) << "one 200 KB block fills the SM's shared memory";
  ASSERT_CUDA(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, test_kernels::reverse_in_dynamic(), 32, 0));
  EXPECT_EQ(blocks, 32) << "the per-SM block limit";
}

}  // namespace
