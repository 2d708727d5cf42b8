// Runs with HOPPER_EMU_RACECHECK=1, HOPPER_EMU_INITCHECK=1 and HOPPER_EMU_SCHEDULE_SEED=5 (see
// CMakeLists.txt): a race leaves a sticky error with its report on stderr; correct kernels
// run as usual.
#include <string>

#include "test_kernels.h"
#include "test_support.h"

namespace {

TEST(ChecksFromEnvironment, CorrectKernelRunsClean) {
  const int n = 64;
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, n * sizeof(int)));
  void* args[] = {&d};
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::reverse_in_dynamic(), dim3(2), dim3(n), args, n * sizeof(int), nullptr));
  int host[n];
  ASSERT_CUDA(cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) EXPECT_EQ(host[i], (n - 1 - i) * 2) << i;
  ASSERT_CUDA(cudaFree(d));
}

TEST(ChecksFromEnvironment, RaceLeavesAStickyErrorAndAReport) {
  const int n = 64;
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, n * sizeof(int)));
  void* args[] = {&d};
  testing::internal::CaptureStderr();
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::reverse_unsynced(), dim3(2), dim3(n), args, n * sizeof(int), nullptr));
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("reverse_unsynced_kernel"), std::string::npos) << report;
  EXPECT_NE(report.find("racecheck: "), std::string::npos) << report;
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), 4), cudaErrorIllegalAddress) << "the error is sticky";
  ASSERT_CUDA(cudaDeviceReset());
  cudaGetLastError();
}

}  // namespace
