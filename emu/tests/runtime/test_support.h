// Helpers shared by the runtime API tests.
#pragma once

#include <cuda_runtime.h>  // the typed cudaMalloc overloads
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#define ASSERT_CUDA(expr) ASSERT_EQ((expr), cudaSuccess) << #expr
#define EXPECT_CUDA(expr) EXPECT_EQ((expr), cudaSuccess) << #expr

namespace emu_test {

// Clears the thread's last error before and checks none is left after each test.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { cudaGetLastError(); }
  void TearDown() override { EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess); }
};

// Real runtime libraries to compare against (may be empty).
std::vector<std::string> real_runtime_libraries();

}  // namespace emu_test
