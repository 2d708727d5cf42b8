// Kernels reach their own device's memory, host and managed memory, and another device's
// memory only after cudaDeviceEnablePeerAccess (run with HOPPER_EMU_DEVICE_COUNT=2).
#include <string>

#include "test_kernels.h"
#include "test_support.h"

namespace {

class PeerAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    int n = 0;
    ASSERT_CUDA(cudaGetDeviceCount(&n));
    ASSERT_EQ(n, 2) << "run with HOPPER_EMU_DEVICE_COUNT=2";
    for (int d = 1; d >= 0; --d) {
      ASSERT_CUDA(cudaSetDevice(d));
      ASSERT_CUDA(cudaDeviceReset());
    }
  }
  void TearDown() override {
    for (int d = 1; d >= 0; --d) {
      cudaSetDevice(d);
      cudaDeviceReset();
    }
    cudaGetLastError();
  }

  // Runs store_42 on the current device against p; returns the synchronisation's status and
  // what the engine reported on stderr.
  static cudaError_t store_on_current_device(int* p, std::string* report) {
    void* args[] = {&p};
    testing::internal::CaptureStderr();
    cudaError_t launched = cudaLaunchKernel(test_kernels::store_42(), dim3(1), dim3(1), args, 0, nullptr);
    cudaError_t synced = cudaDeviceSynchronize();
    *report = testing::internal::GetCapturedStderr();
    return launched != cudaSuccess ? launched : synced;
  }
};

TEST_F(PeerAccess, KernelsReachOnlyMemoryTheirDeviceMayTouch) {
  ASSERT_CUDA(cudaSetDevice(1));
  int* on_device1 = nullptr;
  ASSERT_CUDA(cudaMalloc(&on_device1, sizeof(int)));
  ASSERT_CUDA(cudaSetDevice(0));
  int* pinned = nullptr;
  int* managed = nullptr;
  ASSERT_CUDA(cudaMallocHost(&pinned, sizeof(int)));
  ASSERT_CUDA(cudaMallocManaged(&managed, sizeof(int)));

  const struct {
    const char* what;
    int* target;
  } reachable[] = {{"pinned host memory", pinned}, {"managed memory", managed}};
  std::string report;
  for (const auto& c : reachable) {
    *c.target = 0;
    EXPECT_CUDA(store_on_current_device(c.target, &report)) << c.what << "\n" << report;
    EXPECT_EQ(*c.target, 42) << c.what;
  }
  ASSERT_CUDA(cudaFreeHost(pinned));
  ASSERT_CUDA(cudaFree(managed));

  EXPECT_EQ(store_on_current_device(on_device1, &report), cudaErrorIllegalAddress)
      << "device 0 wrote device 1's memory without peer access";
  EXPECT_NE(report.find("memory of another device"), std::string::npos) << report;
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << "the fault is sticky on device 0";
  ASSERT_CUDA(cudaSetDevice(1));
  EXPECT_CUDA(cudaDeviceSynchronize()) << "device 1 is unaffected";
  ASSERT_CUDA(cudaSetDevice(0));
  ASSERT_CUDA(cudaDeviceReset());  // clears the fault; device 1's allocation stays
  cudaGetLastError();

  ASSERT_CUDA(cudaDeviceEnablePeerAccess(1, 0));
  EXPECT_CUDA(store_on_current_device(on_device1, &report)) << report;
  int seen = 0;
  ASSERT_CUDA(cudaMemcpy(&seen, on_device1, sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(seen, 42);

  ASSERT_CUDA(cudaSetDevice(1));
  ASSERT_CUDA(cudaFree(on_device1));
}

TEST_F(PeerAccess, EnableAndDisableFollowTheRuntimeRules) {
  ASSERT_CUDA(cudaSetDevice(1));
  int* on_device1 = nullptr;
  ASSERT_CUDA(cudaMalloc(&on_device1, sizeof(int)));
  ASSERT_CUDA(cudaSetDevice(0));
  EXPECT_EQ(cudaDeviceDisablePeerAccess(1), cudaErrorPeerAccessNotEnabled);
  EXPECT_EQ(cudaGetLastError(), cudaErrorPeerAccessNotEnabled);
  ASSERT_CUDA(cudaDeviceEnablePeerAccess(1, 0));
  EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaErrorPeerAccessAlreadyEnabled);
  EXPECT_EQ(cudaGetLastError(), cudaErrorPeerAccessAlreadyEnabled);
  EXPECT_EQ(cudaDeviceEnablePeerAccess(0, 0), cudaErrorInvalidDevice) << "a device is not its own peer";
  cudaGetLastError();

  // Access is one-way: device 1 still cannot reach device 0's memory.
  int* on_device0 = nullptr;
  ASSERT_CUDA(cudaMalloc(&on_device0, sizeof(int)));
  ASSERT_CUDA(cudaSetDevice(1));
  std::string report;
  EXPECT_EQ(store_on_current_device(on_device0, &report), cudaErrorIllegalAddress);
  ASSERT_CUDA(cudaDeviceReset());  // frees on_device1
  cudaGetLastError();

  // Disabling, and a reset of the accessing device, withdraw access.
  ASSERT_CUDA(cudaMalloc(&on_device1, sizeof(int)));
  ASSERT_CUDA(cudaSetDevice(0));
  ASSERT_CUDA(cudaDeviceDisablePeerAccess(1));
  EXPECT_EQ(store_on_current_device(on_device1, &report), cudaErrorIllegalAddress);
  ASSERT_CUDA(cudaDeviceReset());  // frees on_device0
  cudaGetLastError();
  ASSERT_CUDA(cudaDeviceEnablePeerAccess(1, 0));
  ASSERT_CUDA(cudaDeviceReset());
  EXPECT_EQ(store_on_current_device(on_device1, &report), cudaErrorIllegalAddress)
      << "cudaDeviceReset dropped the peer mapping";
}

}  // namespace
