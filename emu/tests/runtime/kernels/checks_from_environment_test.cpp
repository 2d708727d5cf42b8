// Runs with HOPPER_EMU_RACECHECK=1, HOPPER_EMU_INITCHECK=1 and HOPPER_EMU_SCHEDULE_SEED=5 (see
// CMakeLists.txt): a race leaves a sticky error with its report on stderr; correct kernels
// run as usual.
#include <string>
#include <vector>

#include "test_kernels.h"
#include "test_support.h"

namespace {

// Runs correct and faulty kernels with the checks switched on by the environment and looks at both
// the error code and the report on stderr. A kernel fault is sticky: later calls keep failing
// until the device is reset, so the tests that provoke one end with cudaDeviceReset and then clear
// the last error. Correct kernels must still give their normal results.
TEST(ChecksFromEnvironment, CorrectKernelRunsClean) {
  const int n = 64;
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, n * sizeof(int)));
  void* args[] = {&d};
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::reverse_in_dynamic(), dim3(2), dim3(n), args, n * sizeof(int), nullptr));
  int host[n];
  ASSERT_CUDA(cudaMemcpy(host, d, sizeof host, cudaMemcpyDeviceToHost));
  // With n = 64 the values run from 126 at index 0 down to 0 at index 63.
  for (int i = 0; i < n; ++i) EXPECT_EQ(host[i], (n - 1 - i) * 2) << i;
  ASSERT_CUDA(cudaFree(d));
}

TEST(ChecksFromEnvironment, RaceLeavesAStickyErrorAndAReport) {
  const int n = 64;
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, n * sizeof(int)));
  void* args[] = {&d};
  // Capturing has to start before the launch, since the report may be written at any time until
  // the synchronize returns.
  testing::internal::CaptureStderr();
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::reverse_unsynced(), dim3(2), dim3(n), args, n * sizeof(int), nullptr));
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("reverse_unsynced_kernel"), std::string::npos) << report;
  EXPECT_NE(report.find("racecheck: "), std::string::npos) << report;
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), 4), cudaErrorIllegalAddress) << "the error is sticky";
  // The reset also discards the allocation, so there is no cudaFree on this path.
  ASSERT_CUDA(cudaDeviceReset());
  cudaGetLastError();
}

}  // namespace

namespace {

// add_one over n ints of a fresh allocation whose first `copied` ints were copied in.
cudaError_t add_one_after_copying(int n, int copied, std::string* report) {
  int* d = nullptr;
  if (cudaError_t e = cudaMalloc(&d, n * sizeof(int)); e != cudaSuccess) return e;
  std::vector<int> host(n, 5);
  if (copied) EXPECT_EQ(cudaMemcpy(d, host.data(), copied * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  testing::internal::CaptureStderr();
  // The launch itself may already see the fault of the kernel it queued (a sticky error).
  const cudaError_t launched = test_kernels::add_one_chevron(d, n, 1, n, nullptr);
  cudaError_t e = cudaDeviceSynchronize();
  // A fault already returned by the launch takes precedence over the result of the synchronize.
  if (launched != cudaSuccess) e = launched;
  *report = testing::internal::GetCapturedStderr();
  // After a fault neither the copy nor the free could succeed, so both are skipped and the caller
  // must reset the device.
  if (e == cudaSuccess) {
    EXPECT_EQ(cudaMemcpy(host.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i = 0; i < n; ++i) EXPECT_EQ(host[i], 6) << i;
    EXPECT_EQ(cudaFree(d), cudaSuccess);
  }
  return e;
}

TEST(ChecksFromEnvironment, DeviceMemoryReadBeforeAnyWriteIsReported) {
  std::string report;
  ASSERT_EQ(add_one_after_copying(64, 64, &report), cudaSuccess) << report;
  // Copying 32 of 64 ints initialises 128 of 256 bytes, so the first unwritten byte is at offset
  // 0x80, as the report must say.
  ASSERT_EQ(add_one_after_copying(64, 32, &report), cudaErrorIllegalAddress);
  EXPECT_NE(report.find("initcheck: 4-byte global read"), std::string::npos) << report;
  EXPECT_NE(report.find("never written or copied to (offset 0x80 of the 256-byte allocation"), std::string::npos)
      << report;
  ASSERT_CUDA(cudaDeviceReset());
  cudaGetLastError();
}

// Neither buffer is filled by a host copy: one gets its values from cudaMemset, the other from a
// kernel. add_one reads before it writes, so it would fault if either did not count; the results
// are 0 + 1 and 42 + 1.
TEST(ChecksFromEnvironment, FillsAndKernelStoresCountAsWrites) {
  int *filled = nullptr, *stored = nullptr;
  ASSERT_CUDA(cudaMalloc(&filled, 64 * sizeof(int)));
  ASSERT_CUDA(cudaMalloc(&stored, sizeof(int)));
  ASSERT_CUDA(cudaMemset(filled, 0, 64 * sizeof(int)));
  void* args[] = {&stored};
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::store_42(), dim3(1), dim3(1), args, 0, nullptr));
  ASSERT_CUDA(test_kernels::add_one_chevron(filled, 64, 1, 64, nullptr));
  ASSERT_CUDA(test_kernels::add_one_chevron(stored, 1, 1, 1, nullptr));
  int a[64], b = 0;
  ASSERT_CUDA(cudaMemcpy(a, filled, sizeof a, cudaMemcpyDeviceToHost));
  ASSERT_CUDA(cudaMemcpy(&b, stored, sizeof b, cudaMemcpyDeviceToHost));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(a[i], 1) << i;
  EXPECT_EQ(b, 43);
  ASSERT_CUDA(cudaFree(filled));
  ASSERT_CUDA(cudaFree(stored));
}

}  // namespace
