// Device printf output reaches stdout when the host synchronises, not before.
#include <chrono>
#include <thread>

#include "test_kernels.h"
#include "test_support.h"

namespace {

int count_lines(const std::string& s, const std::string& needle) {
  int n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

// Waits for the stream without a synchronising call.
void poll_until_idle(cudaStream_t s) {
  while (cudaStreamQuery(s) == cudaErrorNotReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(DevicePrintf, BufferedUntilEachKindOfSynchronisation) {
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  cudaEvent_t e;
  ASSERT_CUDA(cudaEventCreate(&e));
  int* d = nullptr;
  ASSERT_CUDA(cudaMalloc(&d, sizeof(int)));
  int host = 0;
  const struct {
    const char* what;
    std::function<cudaError_t()> sync;
  } cases[] = {
      {"cudaDeviceSynchronize", [] { return cudaDeviceSynchronize(); }},
      {"cudaStreamSynchronize", [&] { return cudaStreamSynchronize(s); }},
      {"cudaEventSynchronize", [&] {
         cudaError_t r = cudaEventRecord(e, s);
         return r != cudaSuccess ? r : cudaEventSynchronize(e);
       }},
      {"blocking cudaMemcpy", [&] { return cudaMemcpy(&host, d, sizeof(int), cudaMemcpyDeviceToHost); }},
  };
  int tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++tag;
    int t = tag;
    void* args[] = {&t};
    testing::internal::CaptureStdout();
    ASSERT_CUDA(cudaLaunchKernel(test_kernels::say_hello(), dim3(2), dim3(3), args, 0, s));
    poll_until_idle(s);
    std::string before = testing::internal::GetCapturedStdout();
    EXPECT_EQ(before, "") << "printed before the host synchronised";
    testing::internal::CaptureStdout();
    ASSERT_CUDA(c.sync());
    std::string after = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines(after, "hello " + std::to_string(tag) + " from block"), 6) << after;
    EXPECT_EQ(count_lines(after, "hello " + std::to_string(tag) + " from block 1 thread 2\n"), 1) << after;
  }
  ASSERT_CUDA(cudaFree(d));
  ASSERT_CUDA(cudaEventDestroy(e));
  ASSERT_CUDA(cudaStreamDestroy(s));
}

}  // namespace
