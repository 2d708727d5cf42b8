// Kernels run through the runtime: parameters, stream order, module variables.
#include <numeric>
#include <thread>
#include <vector>

#include "test_kernels.h"
#include "test_support.h"

namespace {

using LaunchExecution = emu_test::RuntimeTest;

TEST_F(LaunchExecution, ChevronAndLaunchKernelRunTheGrid) {
  constexpr int kN = 1000;
  std::vector<int> host(kN);
  std::iota(host.begin(), host.end(), 0);
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, kN * sizeof(int)));
  ASSERT_CUDA(cudaMemcpy(d, host.data(), kN * sizeof(int), cudaMemcpyHostToDevice));
  ASSERT_CUDA(test_kernels::add_one_chevron(d, kN, (kN + 127) / 128, 128, nullptr));
  int n = kN;
  void* args[] = {&d, &n};
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::add_one(), dim3(4), dim3(256), args, 0, nullptr));
  std::vector<int> back(kN);
  ASSERT_CUDA(cudaMemcpy(back.data(), d, kN * sizeof(int), cudaMemcpyDeviceToHost));
  for (int i = 0; i < kN; ++i) ASSERT_EQ(back[i], i + 2) << i;
  ASSERT_CUDA(cudaFree(d));
}

TEST_F(LaunchExecution, ExtendedLaunchConfiguration) {
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, 256 * sizeof(int)));
  ASSERT_CUDA(cudaMemset(d, 0, 256 * sizeof(int)));
  int n = 256;
  void* args[] = {&d, &n};
  cudaLaunchAttribute attrs[2] = {};
  attrs[0].id = cudaLaunchAttributePriority;
  attrs[0].val.priority = -2;
  attrs[1].id = cudaLaunchAttributeClusterDimension;
  attrs[1].val.clusterDim.x = 1;
  attrs[1].val.clusterDim.y = 1;
  attrs[1].val.clusterDim.z = 1;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(2);
  config.blockDim = dim3(128);
  config.attrs = attrs;
  config.numAttrs = 2;
  ASSERT_CUDA(cudaLaunchKernelExC(&config, test_kernels::add_one(), args));
  std::vector<int> back(256);
  ASSERT_CUDA(cudaMemcpy(back.data(), d, 256 * sizeof(int), cudaMemcpyDeviceToHost));
  for (int v : back) ASSERT_EQ(v, 1);
  config.attrs = nullptr;
  EXPECT_EQ(cudaLaunchKernelExC(&config, test_kernels::add_one(), args), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_CUDA(cudaFree(d));
}

TEST_F(LaunchExecution, LaunchesOnAStreamFollowItsOrder) {
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, 64 * sizeof(int)));
  ASSERT_CUDA(cudaMemsetAsync(d, 0, 64 * sizeof(int), s));
  for (int i = 0; i < 5; ++i) ASSERT_CUDA(test_kernels::add_one_chevron(d, 64, 1, 64, s));
  std::vector<int> back(64);
  ASSERT_CUDA(cudaMemcpyAsync(back.data(), d, 64 * sizeof(int), cudaMemcpyDeviceToHost, s));
  ASSERT_CUDA(cudaStreamSynchronize(s));
  for (int v : back) EXPECT_EQ(v, 5);
  ASSERT_CUDA(cudaFree(d));
  ASSERT_CUDA(cudaStreamDestroy(s));
}

TEST_F(LaunchExecution, HostThreadsLaunchConcurrentlyOnTheirOwnStreams) {
  constexpr int kThreads = 4, kLaunches = 10, kN = 512;
  std::vector<int*> bufs(kThreads);
  std::vector<std::thread> threads;
  std::vector<cudaError_t> status(kThreads, cudaErrorUnknown);
  for (int t = 0; t < kThreads; ++t) ASSERT_CUDA(cudaMalloc(&bufs[t], kN * sizeof(int)));
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      cudaStream_t s;
      cudaError_t e = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
      if (e == cudaSuccess) e = cudaMemsetAsync(bufs[t], 0, kN * sizeof(int), s);
      for (int i = 0; i < kLaunches && e == cudaSuccess; ++i) {
        e = test_kernels::add_one_chevron(bufs[t], kN, kN / 128, 128, s);
      }
      if (e == cudaSuccess) e = cudaStreamSynchronize(s);
      if (e == cudaSuccess) e = cudaStreamDestroy(s);
      status[t] = e;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(status[t], cudaSuccess) << "thread " << t;
    std::vector<int> back(kN);
    ASSERT_CUDA(cudaMemcpy(back.data(), bufs[t], kN * sizeof(int), cudaMemcpyDeviceToHost));
    for (int v : back) ASSERT_EQ(v, kLaunches) << "thread " << t;
    ASSERT_CUDA(cudaFree(bufs[t]));
  }
}

TEST_F(LaunchExecution, DynamicSharedMemoryReachesTheKernel) {
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, 256 * sizeof(int)));
  void* args[] = {&d};
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::reverse_in_dynamic(), dim3(1), dim3(256), args, 256 * sizeof(int),
                               nullptr));
  std::vector<int> back(256);
  ASSERT_CUDA(cudaMemcpy(back.data(), d, 256 * sizeof(int), cudaMemcpyDeviceToHost));
  for (int i = 0; i < 256; ++i) EXPECT_EQ(back[i], (255 - i) * 2) << i;
  ASSERT_CUDA(cudaFree(d));
}

TEST_F(LaunchExecution, ModuleVariablesThroughSymbols) {
  const int value = 1234;
  ASSERT_CUDA(cudaMemcpyToSymbol(test_kernels::counter_symbol(), &value, sizeof(value), 0, cudaMemcpyHostToDevice));
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, sizeof(int)));
  void* args[] = {&d};
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::read_counter(), dim3(1), dim3(1), args, 0, nullptr));
  int got = 0;
  ASSERT_CUDA(cudaMemcpy(&got, d, sizeof(got), cudaMemcpyDeviceToHost));
  EXPECT_EQ(got, value);
  void* addr = nullptr;
  size_t size = 0;
  ASSERT_CUDA(cudaGetSymbolAddress(&addr, test_kernels::counter_symbol()));
  ASSERT_CUDA(cudaGetSymbolSize(&size, test_kernels::counter_symbol()));
  EXPECT_EQ(size, sizeof(int));
  got = 0;
  ASSERT_CUDA(cudaMemcpy(&got, addr, sizeof(got), cudaMemcpyDeviceToHost));
  EXPECT_EQ(got, value);
  ASSERT_CUDA(cudaMemcpyFromSymbol(&got, test_kernels::counter_symbol(), sizeof(got), 0, cudaMemcpyDeviceToHost));
  EXPECT_EQ(got, value);
  EXPECT_EQ(cudaMemcpyToSymbol(test_kernels::counter_symbol(), &value, sizeof(value), 1, cudaMemcpyHostToDevice),
            cudaErrorInvalidValue)
      << "past the end of the variable";
  cudaGetLastError();
  ASSERT_CUDA(cudaFree(d));
}

TEST_F(LaunchExecution, CompressedPtxIsNotAnImage) {
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, sizeof(int)));
  void* args[] = {&d};
  testing::internal::CaptureStderr();
  EXPECT_EQ(cudaLaunchKernel(test_kernels::compressed_store(), dim3(1), dim3(1), args, 0, nullptr),
            cudaErrorNoKernelImageForDevice);
  EXPECT_EQ(cudaLaunchKernel(test_kernels::compressed_store(), dim3(1), dim3(1), args, 0, nullptr),
            cudaErrorNoKernelImageForDevice);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("compressed PTX"), std::string::npos) << err;
  EXPECT_EQ(err.find("compressed PTX"), err.rfind("compressed PTX")) << "said once: " << err;
  cudaGetLastError();
  ASSERT_CUDA(cudaFree(d));
}

// On a device other than compute capability 9.0 the sm_90a image has nothing to offer.
TEST(OtherCapability, LaunchFailsWithoutAnImage) {
  cudaDeviceProp p;
  ASSERT_CUDA(cudaGetDeviceProperties(&p, 0));
  if (p.major == 9 && p.minor == 0) GTEST_SKIP() << "runs with HOPPER_EMU_CC set to another capability";
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, sizeof(int)));
  void* args[] = {&d};
  EXPECT_EQ(cudaLaunchKernel(test_kernels::store_42(), dim3(1), dim3(1), args, 0, nullptr),
            cudaErrorNoKernelImageForDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoKernelImageForDevice);
  EXPECT_EQ(test_kernels::add_one_chevron(d, 1, 1, 1, nullptr), cudaErrorNoKernelImageForDevice);
  cudaFuncAttributes a;
  EXPECT_EQ(cudaFuncGetAttributes(&a, test_kernels::store_42()), cudaErrorNoKernelImageForDevice);
  cudaGetLastError();
  EXPECT_CUDA(cudaDeviceSynchronize()) << "a missing image is not a device fault";
  ASSERT_CUDA(cudaFree(d));
}

}  // namespace
