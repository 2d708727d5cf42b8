// Kernel nodes: captured launches keep the arguments of the capture, replay through the
// same launch path as ordinary launches, and fault like them.
#include <string>
#include <vector>

#include "test_kernels.h"
#include "test_support.h"

namespace {

using KernelNodes = emu_test::RuntimeTest;

std::vector<int> read(const int* d, int n) {
  std::vector<int> out(n);
  EXPECT_CUDA(cudaMemcpy(out.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost));
  return out;
}

TEST_F(KernelNodes, ArgumentsAreThoseOfTheCapture) {
  constexpr int kN = 300;
  int *a = nullptr, *b = nullptr;
  ASSERT_CUDA(cudaMalloc(&a, kN * sizeof(int)));
  ASSERT_CUDA(cudaMalloc(&b, kN * sizeof(int)));
  ASSERT_CUDA(cudaMemset(a, 0, kN * sizeof(int)));
  ASSERT_CUDA(cudaMemset(b, 0, kN * sizeof(int)));
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));

  int* ptr = a;
  int n = 200;
  void* args[] = {&ptr, &n};
  ASSERT_CUDA(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal));
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::add_one(), dim3(2), dim3(128), args, 0, s));
  ASSERT_CUDA(test_kernels::add_one_chevron(ptr, n / 2, 1, 128, s));
  cudaGraph_t graph;
  ASSERT_CUDA(cudaStreamEndCapture(s, &graph));
  // Changed on the host after the capture: the nodes keep what they were given.
  ptr = b;
  n = kN;

  size_t count = 0;
  ASSERT_CUDA(cudaGraphGetNodes(graph, nullptr, &count));
  ASSERT_EQ(count, 2u);
  std::vector<cudaGraphNode_t> nodes(count);
  ASSERT_CUDA(cudaGraphGetNodes(graph, nodes.data(), &count));
  cudaKernelNodeParams p{};
  ASSERT_CUDA(cudaGraphKernelNodeGetParams(nodes[0], &p));
  EXPECT_EQ(p.func, test_kernels::add_one());
  EXPECT_EQ(p.gridDim.x, 2u);
  EXPECT_EQ(p.blockDim.x, 128u);
  EXPECT_EQ(*static_cast<int**>(p.kernelParams[0]), a);
  EXPECT_EQ(*static_cast<int*>(p.kernelParams[1]), 200);
  ASSERT_CUDA(cudaGraphKernelNodeGetParams(nodes[1], &p));
  EXPECT_EQ(*static_cast<int*>(p.kernelParams[1]), 100);
  EXPECT_EQ(read(a, kN), std::vector<int>(kN, 0)) << "nothing runs at capture";

  cudaGraphExec_t exec;
  ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
  for (int replay = 1; replay <= 3; ++replay) ASSERT_CUDA(cudaGraphLaunch(exec, s));
  ASSERT_CUDA(cudaStreamSynchronize(s));
  std::vector<int> got = read(a, kN);
  for (int i = 0; i < kN; ++i) {
    const int want = i < 100 ? 6 : i < 200 ? 3 : 0;
    ASSERT_EQ(got[i], want) << "element " << i;
  }
  EXPECT_EQ(read(b, kN), std::vector<int>(kN, 0));
  ASSERT_CUDA(cudaGraphExecDestroy(exec));
  ASSERT_CUDA(cudaGraphDestroy(graph));
  ASSERT_CUDA(cudaStreamDestroy(s));
  ASSERT_CUDA(cudaFree(a));
  ASSERT_CUDA(cudaFree(b));
}

TEST(KernelNodeFaults, LaunchChecksAtCaptureAndStickyFaultsAtReplay) {
  cudaGetLastError();
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  int* bad = reinterpret_cast<int*>(0x10);
  void* args[] = {&bad};
  cudaGraph_t graph = nullptr;
  ASSERT_CUDA(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal));
  EXPECT_EQ(cudaLaunchKernel(test_kernels::store_42(), dim3(1), dim3(2048), args, 0, s),
            cudaErrorInvalidConfiguration) << "the launch checks run when the launch is captured";
  EXPECT_EQ(cudaStreamEndCapture(s, &graph), cudaErrorStreamCaptureInvalidated)
      << "a refused launch invalidates the capture";
  EXPECT_EQ(graph, nullptr);
  cudaGetLastError();

  ASSERT_CUDA(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal));
  ASSERT_CUDA(cudaLaunchKernel(test_kernels::store_42(), dim3(1), dim3(1), args, 0, s));
  ASSERT_CUDA(cudaStreamEndCapture(s, &graph));
  cudaGraphExec_t exec;
  ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
  testing::internal::CaptureStderr();
  ASSERT_CUDA(cudaGraphLaunch(exec, s)) << "the fault happens on the device";
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalAddress);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("store_42"), std::string::npos) << report;
  EXPECT_EQ(cudaGraphLaunch(exec, s), cudaErrorIllegalAddress) << "the device keeps the error";
  ASSERT_CUDA(cudaDeviceReset());
  cudaGetLastError();
}

}  // namespace
