// Several emulated devices (run with HOPPER_EMU_DEVICE_COUNT=2): each has its own legacy
// stream, memory budget and current-device state per host thread.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

class MultiDevice : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so with another device count the
  // tests stop here instead of failing on device 1. Selecting device 0 gives each test the same
  // start.
  void SetUp() override {
    int n = 0;
    ASSERT_CUDA(cudaGetDeviceCount(&n));
    ASSERT_EQ(n, 2) << "run with HOPPER_EMU_DEVICE_COUNT=2";
    ASSERT_CUDA(cudaSetDevice(0));
  }
  void TearDown() override {
    // Waits for both devices, whichever one the test left current, so no queued work carries over
    // into the next test.
    for (int d = 0; d < 2; ++d) {
      EXPECT_CUDA(cudaSetDevice(d));
      EXPECT_CUDA(cudaDeviceSynchronize());
    }
    cudaSetDevice(0);
  }
};

TEST_F(MultiDevice, MemoryBelongsToTheCurrentDevice) {
  size_t free0_before, free1_before, free_after, total;
  ASSERT_CUDA(cudaMemGetInfo(&free0_before, &total));
  ASSERT_CUDA(cudaSetDevice(1));
  ASSERT_CUDA(cudaMemGetInfo(&free1_before, &total));
  void* p = nullptr;
  ASSERT_CUDA(cudaMalloc(&p, 1 << 20));
  cudaPointerAttributes a;
  ASSERT_CUDA(cudaPointerGetAttributes(&a, p));
  EXPECT_EQ(a.device, 1);
  ASSERT_CUDA(cudaMemGetInfo(&free_after, &total));
  EXPECT_EQ(free1_before - free_after, size_t{1} << 20);
  ASSERT_CUDA(cudaSetDevice(0));
  ASSERT_CUDA(cudaMemGetInfo(&free_after, &total));
  EXPECT_EQ(free_after, free0_before) << "device 0's budget is untouched";
  // Device 0 is current but the memory belongs to device 1; the free finds the owner from the
  // address.
  ASSERT_CUDA(cudaFree(p));
}

TEST_F(MultiDevice, CurrentDeviceIsPerHostThread) {
  ASSERT_CUDA(cudaSetDevice(1));
  int seen = -1;
  // The join makes the write to seen visible before it is read. The parent has device 1 selected,
  // so a result of 0 shows that the setting is not inherited.
  std::thread([&] { cudaGetDevice(&seen); }).join();
  EXPECT_EQ(seen, 0) << "a new thread starts on device 0";
  int mine = -1;
  ASSERT_CUDA(cudaGetDevice(&mine));
  EXPECT_EQ(mine, 1);
}

TEST_F(MultiDevice, EachDeviceHasItsOwnLegacyStream) {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // This host function blocks device 0's default stream until open is set further down. The lambda
  // has no captures, since it must convert to a plain function pointer, so its state comes in
  // through the argument.
  ASSERT_CUDA(cudaLaunchHostFunc(nullptr, [](void* f) { static_cast<std::shared_future<void>*>(f)->wait(); },
                                 &opened));
  ASSERT_CUDA(cudaSetDevice(1));
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  ASSERT_CUDA(cudaLaunchHostFunc(nullptr, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ran));
  // The gate is still closed at this point. If both devices shared a stream, the second function
  // could not run and the wait would end after 5 seconds with a timeout instead of hanging.
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "device 1 waited for device 0";
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreate(&s));
  int dev = -1;
  ASSERT_CUDA(cudaStreamGetDevice(s, &dev));
  EXPECT_EQ(dev, 1);
  ASSERT_CUDA(cudaStreamDestroy(s));
  open.set_value();
  // The host function still reads `opened` while it returns: wait for it before the frame goes.
  ASSERT_CUDA(cudaSetDevice(0));
  ASSERT_CUDA(cudaDeviceSynchronize());
}

TEST_F(MultiDevice, PeerCopies) {
  std::vector<int> host(256), back(256, 0);
  for (int i = 0; i < 256; ++i) host[i] = i * 3;
  void *a = nullptr, *b = nullptr;
  ASSERT_CUDA(cudaMalloc(&a, 1024));
  ASSERT_CUDA(cudaSetDevice(1));
  ASSERT_CUDA(cudaMalloc(&b, 1024));
  ASSERT_CUDA(cudaMemcpy(b, host.data(), 1024, cudaMemcpyHostToDevice));
  // The arguments are destination, its device, source, its device, so this copies from device 1 to
  // device 0 while device 1 is current.
  ASSERT_CUDA(cudaMemcpyPeer(a, 0, b, 1, 1024));
  ASSERT_CUDA(cudaSetDevice(0));
  ASSERT_CUDA(cudaMemcpy(back.data(), a, 1024, cudaMemcpyDeviceToHost));
  EXPECT_EQ(back, host);
  int can = 0;
  ASSERT_CUDA(cudaDeviceCanAccessPeer(&can, 0, 1));
  EXPECT_EQ(can, 1);
  // With two devices the valid numbers are 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(cudaMemcpyPeer(a, 0, b, 2, 4), cudaErrorInvalidDevice);
  cudaGetLastError();
  ASSERT_CUDA(cudaFree(a));
  ASSERT_CUDA(cudaSetDevice(1));
  ASSERT_CUDA(cudaFree(b));
}

}  // namespace
