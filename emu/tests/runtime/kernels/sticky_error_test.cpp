// A fault in device work poisons the device for every later call until cudaDeviceReset.
#include "test_kernels.h"
#include "test_support.h"

namespace {

TEST(StickyError, FaultPoisonsEveryLaterCallUntilReset) {
  cudaGetLastError();
  int* bad = reinterpret_cast<int*>(0x10);
  void* args[] = {&bad};
  testing::internal::CaptureStderr();
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::store_42(), dim3(1), dim3(1), args, 0, nullptr))
      << "the fault happens later, on the device";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(report.empty()) << "the engine's fault report goes to stderr";

  void* p = nullptr;
  cudaStream_t s;
  cudaEvent_t e;
  int host = 0;
  const struct {
    const char* what;
    std::function<cudaError_t()> call;
  } calls[] = {
      {"cudaGetLastError", [] { return cudaGetLastError(); }},
      {"cudaGetLastError again", [] { return cudaGetLastError(); }},
      {"cudaPeekAtLastError", [] { return cudaPeekAtLastError(); }},
      {"cudaMalloc", [&] { return cudaMalloc(&p, 16); }},
      {"cudaMemcpy", [&] { return cudaMemcpy(&host, &host, 4, cudaMemcpyHostToHost); }},
      {"cudaMemset", [&] { return cudaMemset(nullptr, 0, 0); }},
      {"cudaStreamCreate", [&] { return cudaStreamCreate(&s); }},
      {"cudaEventCreate", [&] { return cudaEventCreate(&e); }},
      {"cudaStreamSynchronize", [] { return cudaStreamSynchronize(nullptr); }},
      {"cudaLaunchKernel", [&] {
         int* good = nullptr;
         void* a[] = {&good};
         return cudaLaunchKernel(test_kernels::store_42(), dim3(1), dim3(1), a, 0, nullptr);
       }},
      {"cudaDeviceSynchronize", [] { return cudaDeviceSynchronize(); }},
  };
  for (const auto& c : calls) EXPECT_EQ(c.call(), cudaErrorIllegalAddress) << c.what;

  ASSERT_CUDA(cudaDeviceReset());
  cudaGetLastError();  // the thread's record of the failed calls above
  EXPECT_CUDA(cudaGetLastError()) << "the reset cleared the device's error";
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, sizeof(int)));
  ASSERT_CUDA(test_kernels::add_one_chevron(d, 0, 1, 1, nullptr));
  void* ok_args[] = {&d};
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::store_42(), dim3(1), dim3(1), ok_args, 0, nullptr));
  ASSERT_CUDA(cudaMemcpy(&host, d, sizeof(int), cudaMemcpyDeviceToHost));
  EXPECT_EQ(host, 42) << "the device works again after the reset";
  ASSERT_CUDA(cudaFree(d));
}

TEST(StickyError, ConfigurationErrorsAreNotSticky) {
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, sizeof(int)));
  void* args[] = {&d};
  EXPECT_EQ(cudaLaunchKernel(test_kernels::store_42(), dim3(0), dim3(1), args, 0, nullptr),
            cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::store_42(), dim3(1), dim3(1), args, 0, nullptr));
  ASSERT_CUDA(cudaDeviceSynchronize());
  ASSERT_CUDA(cudaFree(d));
}

}  // namespace
