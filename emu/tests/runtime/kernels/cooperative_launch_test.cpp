// Cooperative launches: grid.sync() works through cudaLaunchCooperativeKernel and through
// cudaLaunchKernelEx with the cooperative attribute; a grid larger than the device holds at
// once is refused as the runtime does.
#include <vector>

#include "cooperative_kernels.h"
#include "test_support.h"

namespace {

using CooperativeLaunch = emu_test::RuntimeTest;

void expect_rounds(const int* d_slots, const int* d_out, int blocks) {
  std::vector<int> out(blocks), slots(blocks);
  ASSERT_CUDA(cudaMemcpy(out.data(), d_out, blocks * sizeof(int), cudaMemcpyDeviceToHost));
  ASSERT_CUDA(cudaMemcpy(slots.data(), d_slots, blocks * sizeof(int), cudaMemcpyDeviceToHost));
  const int total = blocks * (blocks + 1) / 2;
  for (int b = 0; b < blocks; ++b) {
    EXPECT_EQ(out[b], ((b + 1) % blocks + 1) * 100000 + total) << "block " << b;
    EXPECT_EQ(slots[b], -1) << "block " << b;
  }
}

TEST_F(CooperativeLaunch, GridSyncThroughBothLaunchCalls) {
  int supported = 0;
  ASSERT_CUDA(cudaDeviceGetAttribute(&supported, cudaDevAttrCooperativeLaunch, 0));
  ASSERT_EQ(supported, 1);
  const int blocks = 40;
  int *slots = nullptr, *out = nullptr;
  ASSERT_CUDA(cudaMalloc(&slots, blocks * sizeof(int)));
  ASSERT_CUDA(cudaMalloc(&out, blocks * sizeof(int)));
  void* args[] = {&slots, &out};

  ASSERT_CUDA(cudaMemset(out, 0, blocks * sizeof(int)));
  ASSERT_CUDA(cudaLaunchCooperativeKernel(cooperative_kernels::grid_rounds(), dim3(blocks), dim3(96), args, 0, nullptr));
  ASSERT_CUDA(cudaDeviceSynchronize());
  expect_rounds(slots, out, blocks);

  ASSERT_CUDA(cudaMemset(out, 0, blocks * sizeof(int)));
  cudaLaunchAttribute attr = {};
  attr.id = cudaLaunchAttributeCooperative;
  attr.val.cooperative = 1;
  cudaLaunchConfig_t cfg = {};
  cfg.gridDim = dim3(blocks);
  cfg.blockDim = dim3(64);
  cfg.attrs = &attr;
  cfg.numAttrs = 1;
  ASSERT_CUDA(cudaLaunchKernelExC(&cfg, cooperative_kernels::grid_rounds(), args));
  ASSERT_CUDA(cudaDeviceSynchronize());
  expect_rounds(slots, out, blocks);
  ASSERT_CUDA(cudaFree(slots));
  ASSERT_CUDA(cudaFree(out));
}

TEST_F(CooperativeLaunch, GridLargerThanTheDeviceHoldsIsRefused) {
  int per_sm = 0, sms = 0;
  const int threads = 256;
  ASSERT_CUDA(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_sm, cooperative_kernels::grid_rounds(), threads, 0));
  ASSERT_CUDA(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0));
  ASSERT_GT(per_sm, 0);
  int *slots = nullptr, *out = nullptr;
  void* args[] = {&slots, &out};
  EXPECT_EQ(cudaLaunchCooperativeKernel(cooperative_kernels::grid_rounds(), dim3(per_sm * sms + 1), dim3(threads), args,
                                        0, nullptr),
            cudaErrorCooperativeLaunchTooLarge);
  EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // not sticky
}

}  // namespace
